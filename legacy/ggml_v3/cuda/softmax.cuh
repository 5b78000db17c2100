// SOFT_MAX on the main device: each row of src0 * scale + mask turned into exp(v - max) / sum, one
// block per row. The row is kept in dynamic shared memory when it fits the device's per-block
// limit (instances compiled for the common power-of-two row lengths), otherwise in the destination
// row. The launch plan and each thread's share of the three passes are host-callable.
#pragma once

#include "v3-cuda-rows.cuh"

#include <cstddef>

void ggml_v3_cuda_op_soft_max(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                              const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream);

namespace v3_cuda {

struct soft_max_plan {
    int    block_size;     // threads per block: a power of two from 32 to 1024
    size_t shmem_bytes;    // dynamic shared memory of the launch
    bool   use_shared;     // the row lives in shared memory (else in the destination)
    int    instance_ncols; // the instance's compiled row length; 0: taken from the arguments
    int    instance_block; // the instance's compiled block size; 0: taken from the launch
};

// smpb: the main device's shared memory per block, in bytes.
inline soft_max_plan soft_max_plan_for(int ncols, size_t smpb) {
    soft_max_plan p;
    p.block_size = WARP_SIZE;
    while (p.block_size < ncols && p.block_size < 1024) {
        p.block_size *= 2;
    }
    const size_t shmem = (size_t(ncols + WARP_SIZE - 1) / WARP_SIZE * WARP_SIZE + WARP_SIZE) * sizeof(float);
    p.use_shared = shmem < smpb;
    p.shmem_bytes = p.use_shared ? shmem : WARP_SIZE * sizeof(float);
    p.instance_ncols = 0;
    p.instance_block = 0;
    if (p.use_shared) {
        switch (ncols) {
            case 32: case 64: case 128: case 256: case 512: case 1024: case 2048: case 4096:
                p.instance_ncols = ncols;
                p.instance_block = ncols < 1024 ? ncols : 1024;
                break;
            default:
                break;
        }
    }
    return p;
}

// Pass 1 of thread tid: its columns' v = x * scale + mask into vals, and their maximum.
static __host__ __device__ __forceinline__ float soft_max_thread_values(const float * x_row, const float * mask_row,
                                                                        float * vals, int ncols, float scale, int tid,
                                                                        int block_size) {
    float max_val = -INFINITY;
    for (int col = tid; col < ncols; col += block_size) {
        const float v = x_row[col] * scale + (mask_row != nullptr ? mask_row[col] : 0.0f);
        vals[col] = v;
        max_val = fmaxf(max_val, v);
    }
    return max_val;
}

// Pass 2: exp(v - max) in place, and their sum.
static __host__ __device__ __forceinline__ float soft_max_thread_exp(float * vals, int ncols, float max_val, int tid,
                                                                     int block_size) {
    float sum = 0.0f;
    for (int col = tid; col < ncols; col += block_size) {
        const float e = fast_expf(vals[col] - max_val);
        vals[col] = e;
        sum += e;
    }
    return sum;
}

// Pass 3: the normalised values into the destination row (which may be vals itself).
static __host__ __device__ __forceinline__ void soft_max_thread_store(const float * vals, float * dst_row, int ncols,
                                                                      float sum, int tid, int block_size) {
    const float inv_sum = 1.0f / sum;
    for (int col = tid; col < ncols; col += block_size) {
        dst_row[col] = vals[col] * inv_sum;
    }
}

} // namespace v3_cuda
