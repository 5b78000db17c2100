// Activation quantisation to q8_1 on the device: rows of floats become rows of block_q8_1, zero
// padded to the padded row length, one warp per block. The block maths is here as host-callable
// code; the kernel runs it with the lanes of a warp.
#pragma once

#include "device-maths.cuh"
#include "quant-device.cuh"

#include <math.h>

// One lane's code of a block whose largest magnitude is amax; halves round away from zero.
static __host__ __device__ __forceinline__ int8_t quantize_q8_1_code(float x, float amax) {
    const float d = amax / 127.0f;
    return amax == 0.0f ? (int8_t) 0 : (int8_t) cuda_quant_code(x / d);
}

// The block as one warp writes it from the 32 values of its lanes (padding lanes hold 0): the same
// butterfly maximum (fmaxf, which passes over NaN) and sum the shuffles form, d = amax / 127 and
// s = the sum of the inputs.
static inline void quantize_q8_1_block_host(const float (&x)[32], block_q8_1 & y) {
    float amax[32], sum[32];
    for (int i = 0; i < 32; ++i) {
        amax[i] = fabsf(x[i]);
        sum[i] = x[i];
    }
    ggml_cuda_warp_emulate(amax, [](float a, float b) { return fmaxf(a, b); });
    ggml_cuda_warp_emulate(sum, [](float a, float b) { return a + b; });
    for (int i = 0; i < 32; ++i) {
        y.qs[i] = quantize_q8_1_code(x[i], amax[i]);
    }
    y.d = ggml_cuda_fp32_to_fp16(amax[0] / 127.0f);
    y.s = ggml_cuda_fp32_to_fp16(sum[0]);
}

// Rows of the launch that starts at row0 of ky: the grid's y extent holds one row per block, so
// taller activations (a large batch or image) take several launches.
static inline int64_t quantize_q8_1_launch_rows(int64_t ky, int64_t row0) {
    return ky - row0 < CUDA_MAX_GRID_YZ ? ky - row0 : CUDA_MAX_GRID_YZ;
}

// ky rows of kx floats (rows kx apart) -> ky rows of kx_padded / 32 blocks; kx_padded is a multiple
// of 32 and at least kx.
void quantize_row_q8_1_cuda(const float * x, void * vy, int64_t kx, int64_t ky, int64_t kx_padded, cudaStream_t stream);
