// What the quantised kernels add to common.cuh for reading the block formats (the CPU library's
// records, same bytes on both sides): output stores, 32-bit word loads from blocks, per-byte
// saturating subtraction and the scale fields shared by several formats. Everything here is
// __host__ __device__, so the decoders built on it run in host tests.
#pragma once

#include "common.cuh"

#include <math.h>
#include <stdint.h>
#include <string.h>

// Output element of the conversion kernels.
template <typename T> static __host__ __device__ __forceinline__ T qd_store(float v);
template <> __host__ __device__ __forceinline__ float qd_store<float>(float v) {
    return v;
}
template <> __host__ __device__ __forceinline__ half qd_store<half>(float v) {
    return __float2half_rn(v);
}

// Word i of a block whose size is not a multiple of 4 bytes (the quants of block_q4_0 start at byte
// 2): two aligned 16-bit loads joined, never an unaligned 32-bit one.
static __host__ __device__ __forceinline__ int qd_word_u16(const void * x, int i) {
    const uint16_t * x16 = (const uint16_t *) x;
    return (int) ((uint32_t) x16[2 * i] | ((uint32_t) x16[2 * i + 1] << 16));
}

// Word i of 4-byte aligned data (blocks of a multiple of 4 bytes, q8_1 activations).
static __host__ __device__ __forceinline__ int qd_word(const void * x, int i) {
    return ((const int *) x)[i];
}

// Per-byte a - b with signed saturation (the 2- and 3-bit codes minus their offset).
static __host__ __device__ __forceinline__ int qd_vsubss4(int a, int b) {
#if defined(__CUDA_ARCH__)
    return __vsubss4(a, b);
#else
    const int8_t * a8 = (const int8_t *) &a;
    const int8_t * b8 = (const int8_t *) &b;
    int r = 0;
    for (int k = 0; k < 4; ++k) {
        int v = a8[k] - b8[k];
        v = v > 127 ? 127 : (v < -128 ? -128 : v);
        r |= (int) ((uint32_t) (uint8_t) (int8_t) v << (8 * k));
    }
    return r;
#endif
}

// The activation block's (d, s) as floats.
struct qd_ds {
    float d;
    float s;
};

static __host__ __device__ __forceinline__ qd_ds qd_q8_1_ds(const block_q8_1 & b) {
    return {ggml_cuda_fp16_to_fp32(b.d), ggml_cuda_fp16_to_fp32(b.s)};
}

// Two decoded values of a 32-value block (first, second).
struct qd_pair {
    float x;
    float y;
};

static __host__ __device__ __forceinline__ int qd_q3_K_scale(const uint8_t * sc, int j) {
    const int lo = j < 8 ? sc[j] & 0xF : sc[j - 8] >> 4;
    const int hi = (sc[8 + j % 4] >> (2 * (j / 4))) & 3;
    return (lo | (hi << 4)) - 32;
}

// The shift of the ternary formats' points: +1/8, or -1/8 where its sign bit is set.
#define QD_IQ1_DELTA 0.125f

// The super-block scale of IQ1_M: the top nibbles of its four 16-bit scale words.
static __host__ __device__ __forceinline__ float qd_iq1_m_scale(const uint16_t * sc) {
    return ggml_cuda_fp16_to_fp32((ggml_fp16_t) ((sc[0] >> 12) | ((sc[1] >> 8) & 0x00F0) | ((sc[2] >> 4) & 0x0F00) | (sc[3] & 0xF000)));
}
