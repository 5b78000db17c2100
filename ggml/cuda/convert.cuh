// Conversion of contiguous device arrays of any weight type to half or single precision: one
// launcher per type and output precision, handed out by type. Quantised types are dequantised
// block by block (dequantize.cuh); the launch shapes are fixed by convert_launch_shape.
#pragma once

#include "quant-device.cuh"

#include "ggml.h"

// Launchers: (source, destination, k values, stream); one kernel, no waiting, no launch check.
typedef void (*to_fp16_cuda_t)(const void * x, half * y, int64_t k, cudaStream_t stream);
typedef void (*to_fp32_cuda_t)(const void * x, float * y, int64_t k, cudaStream_t stream);

// Null for a type without a launcher (F16 to half, F32 to single, Q8_1, Q8_K, BF16, integers, ...).
// The half launcher of Q8_0 depends on the current device: the paired-half fast path from compute
// capability 600 on.
to_fp16_cuda_t ggml_get_to_fp16_cuda(ggml_type type);
to_fp32_cuda_t ggml_get_to_fp32_cuda(ggml_type type);

// Threads per CUDA block and CUDA blocks of the conversion of k values of a type; threads 0 when
// the type has no kernel. q8_0_fast selects the Q8_0 half-precision fast path (2048 values per
// CUDA block); q8_0_checked says whether it needs its bounds-checked instance.
struct convert_shape {
    int     threads;
    int64_t blocks;
    bool    q8_0_checked;
};

static inline convert_shape convert_launch_shape(ggml_type type, int64_t k, bool q8_0_fast) {
    switch (type) {
        case GGML_TYPE_F32:
        case GGML_TYPE_F16:
            return {256, (k + 255) / 256, false};
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_IQ4_NL:
        case GGML_TYPE_IQ4_XS:
            return {32, (k + 255) / 256, false};
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1:
            return {256, (k + 511) / 512, false};
        case GGML_TYPE_Q8_0:
            if (q8_0_fast) {
                return {32, (k + 2047) / 2048, k % 2048 != 0};
            }
            return {256, (k + 511) / 512, false};
        case GGML_TYPE_Q2_K:
        case GGML_TYPE_Q3_K:
        case GGML_TYPE_Q5_K:
        case GGML_TYPE_Q6_K:
            return {64, k / 256, false};
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_IQ2_XXS:
        case GGML_TYPE_IQ2_XS:
        case GGML_TYPE_IQ2_S:
        case GGML_TYPE_IQ3_XXS:
        case GGML_TYPE_IQ3_S:
        case GGML_TYPE_IQ1_S:
        case GGML_TYPE_IQ1_M:
            return {32, k / 256, false};
        default:
            return {0, 0, false};
    }
}
