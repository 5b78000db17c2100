// The warp reductions of every v3 GPU kernel: 32-lane xor butterflies over distances 16, 8, 4, 2, 1,
// after which every lane holds the result, and a host twin of the sum that adds in the same order,
// so host checks of the per-lane partial sums see the device's rounding.
#pragma once

#if defined(__CUDACC__)
#include <cuda_runtime.h>
#endif

namespace v3_cuda {

template <typename T>
static inline T warp_sum_host(const T (&lanes)[32]) {
    T v[32];
    for (int i = 0; i < 32; ++i) {
        v[i] = lanes[i];
    }
    for (int offset = 16; offset > 0; offset >>= 1) {
        T next[32];
        for (int i = 0; i < 32; ++i) {
            next[i] = v[i] + v[i ^ offset];
        }
        for (int i = 0; i < 32; ++i) {
            v[i] = next[i];
        }
    }
    return v[0];
}

#if defined(__CUDACC__)
static __device__ __forceinline__ float warp_sum(float x) {
#pragma unroll
    for (int offset = 16; offset > 0; offset >>= 1) {
        x += __shfl_xor_sync(0xffffffff, x, offset, 32);
    }
    return x;
}

static __device__ __forceinline__ int warp_sum(int x) {
#pragma unroll
    for (int offset = 16; offset > 0; offset >>= 1) {
        x += __shfl_xor_sync(0xffffffff, x, offset, 32);
    }
    return x;
}

// Both halves in one pass (the norms' mean and variance).
static __device__ __forceinline__ float2 warp_sum(float2 a) {
#pragma unroll
    for (int offset = 16; offset > 0; offset >>= 1) {
        a.x += __shfl_xor_sync(0xffffffff, a.x, offset, 32);
        a.y += __shfl_xor_sync(0xffffffff, a.y, offset, 32);
    }
    return a;
}

static __device__ __forceinline__ float warp_max(float x) {
#pragma unroll
    for (int offset = 16; offset > 0; offset >>= 1) {
        x = fmaxf(x, __shfl_xor_sync(0xffffffff, x, offset, 32));
    }
    return x;
}
#endif // __CUDACC__

} // namespace v3_cuda
