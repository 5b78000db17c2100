// SOFT_MAX: soft-max over each row of scale x plus an optional mask (F32 or F16) weighted by the
// head's ALiBi slope; the launcher and the host-side choices (threads, shared memory, instance).
#pragma once

#include "device-maths.cuh"

#include <stddef.h>

struct ggml_backend_cuda_context;
struct ggml_tensor;

void ggml_cuda_op_soft_max(ggml_backend_cuda_context & ctx, ggml_tensor * dst);

// Threads per row: the smallest power of two not below ncols, from 32 to 1024.
inline int soft_max_block_size(int ncols) {
    int n = 32;
    while (n < ncols && n < 1024) {
        n *= 2;
    }
    return n;
}

// Dynamic shared memory with the row in shared memory: the 32 reduction slots, then the row padded
// to a multiple of 32 floats.
inline size_t soft_max_shared_bytes(int ncols) {
    return (size_t) (((ncols + 31) / 32) * 32 + 32) * sizeof(float);
}

// Which kernel instance a row length takes: a fixed power-of-two length from 32 to 4096, the
// generic shared-memory instance (0), or the global-memory instance (-1) when the row does not fit.
inline int soft_max_instance(int ncols, size_t smpb) {
    if (soft_max_shared_bytes(ncols) >= smpb) {
        return -1;
    }
    for (int n = 32; n <= 4096; n *= 2) {
        if (ncols == n) {
            return n;
        }
    }
    return 0;
}

// One logit of the row before the soft-max: scale x plus the slope-weighted mask value.
GGML_CUDA_HD float soft_max_logit(float x, float scale, float slope, float mask) {
    return x * scale + slope * mask;
}
