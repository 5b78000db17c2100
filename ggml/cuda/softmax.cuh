// SOFT_MAX: soft-max over each row of scale x plus an optional mask (F32 or F16) weighted by the
// head's ALiBi slope; the launcher and the host-side choices (threads, shared memory, instance).
#pragma once

#include "device-maths.cuh"
#include "ggml.h"

#include <stddef.h>

struct ggml_backend_cuda_context;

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

// The heads the ALiBi slopes are spread over: src0's dimension 2. Dimension 3 holds sequences
// (batch entries) of the same heads, which take the same slopes.
inline int soft_max_head_count(const ggml_tensor * src0) {
    return (int) src0->ne[2];
}

// The ALiBi head of row `row`, of a node whose matrices cycle through n_head heads.
GGML_CUDA_HD uint32_t soft_max_head(int row, int rows_per_head, int n_head) {
    return (uint32_t) ((row / rows_per_head) % n_head);
}

// One logit of the row before the soft-max: scale x plus the slope-weighted mask value.
GGML_CUDA_HD float soft_max_logit(float x, float scale, float slope, float mask) {
    return alibi_masked_score(x * scale, slope, mask);
}

// A row whose largest logit is -infinity has every column masked and no distribution: its weights
// are zeros, as the CPU backend writes, not the NaN of exp(-inf - -inf) / 0, which would reach
// every later row that reads this one's result.
GGML_CUDA_HD bool soft_max_row_is_masked(float max_logit) {
    return max_logit == -INFINITY;
}
