// What the element-wise, row and position kernels of the v3 GPU path share: host twins of the fast
// device intrinsics (so a kernel's arithmetic can be run on the host) and the warp and block
// reductions of the row kernels (the warp butterflies of v3-cuda-warp.cuh, then one slot per warp).
#pragma once

#include "v3-cuda-common.cuh"
#include "v3-cuda-warp.cuh"

#include <cuda_fp16.h>

#include <math.h>

namespace v3_cuda {

constexpr int WARP_SIZE = 32;

// On the device the approximate forms the kernels are built for; on the host the library functions.
static __host__ __device__ __forceinline__ float fast_expf(float x) {
#if defined(__CUDA_ARCH__)
    return __expf(x);
#else
    return expf(x);
#endif
}

static __host__ __device__ __forceinline__ float fast_rsqrtf(float x) {
#if defined(__CUDA_ARCH__)
    return rsqrtf(x);
#else
    return 1.0f / sqrtf(x);
#endif
}

static __host__ __device__ __forceinline__ float fast_fdividef(float a, float b) {
#if defined(__CUDA_ARCH__)
    return __fdividef(a, b);
#else
    return a / b;
#endif
}

// Element loads and stores of the two floating row types; half results round to nearest even.
static __host__ __device__ __forceinline__ float load_f32(const float * x, int i) { return x[i]; }
static __host__ __device__ __forceinline__ float load_f32(const __half * x, int i) { return __half2float(x[i]); }
static __host__ __device__ __forceinline__ void store_f32(float * y, int i, float v) { y[i] = v; }
static __host__ __device__ __forceinline__ void store_f32(__half * y, int i, float v) { y[i] = __float2half_rn(v); }

#if defined(__CUDACC__)

// The total over a block of block_size threads (a multiple of 32, at most 1024), seen by every
// thread: warp totals pass through 32 slots of shared memory, which absent warps leave at `empty`.
template <typename T, typename Warp>
static __device__ __forceinline__ T row_block_reduce(T x, T empty, Warp warp, int block_size, T * slots) {
    x = warp(x);
    if (block_size > WARP_SIZE) {
        const int warp_id = threadIdx.x / WARP_SIZE;
        const int lane    = threadIdx.x % WARP_SIZE;
        __syncthreads(); // an earlier reduction of the block has read its slots
        if (warp_id == 0) {
            slots[lane] = empty;
        }
        __syncthreads();
        if (lane == 0) {
            slots[warp_id] = x;
        }
        __syncthreads();
        x = warp(slots[lane]);
    }
    return x;
}

struct row_sum_warp {
    __device__ float operator()(float x) const { return warp_sum(x); }
    __device__ float2 operator()(float2 x) const { return warp_sum(x); }
};
struct row_max_warp {
    __device__ float operator()(float x) const { return warp_max(x); }
};

#endif // __CUDACC__

} // namespace v3_cuda
