// The block formats as the device kernels read them: the CPU library's block records (same bytes on
// both sides), half-precision conversion, 32-bit word loads from blocks and the 4-lane byte dot
// product. Everything here is __host__ __device__, so the decoders built on it run in host tests.
#pragma once

#include <cuda_runtime.h>
#include <cuda_fp16.h>

#include <stdint.h>
#include <math.h>
#include <string.h>

#include "ggml-quants-blocks.h"
#include "iq/iq-blocks.h"

// Half <-> single precision of the raw 16-bit fields. Half to single is exact; single to half rounds
// to nearest even on both sides.
static __host__ __device__ __forceinline__ float qd_half(ggml_fp16_t h) {
    return __half2float(__ushort_as_half(h));
}

static __host__ __device__ __forceinline__ ggml_fp16_t qd_to_half(float f) {
    return __half_as_ushort(__float2half_rn(f));
}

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

// dot4(a, b) + c: the four signed byte products of two words added to c.
static __host__ __device__ __forceinline__ int qd_dp4a(int a, int b, int c) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 610
    return __dp4a(a, b, c);
#else
    const int8_t * a8 = (const int8_t *) &a;
    const int8_t * b8 = (const int8_t *) &b;
    return c + a8[0] * b8[0] + a8[1] * b8[1] + a8[2] * b8[2] + a8[3] * b8[3];
#endif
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
    return {qd_half(b.d), qd_half(b.s)};
}

// Two decoded values of a 32-value block (first, second).
struct qd_pair {
    float x;
    float y;
};

// The butterfly reduction of a warp as the shuffles compute it, for the host: in each of the steps
// with lane distance 16, 8, 4, 2, 1 lane i adds (or keeps the larger of) its value and lane i ^ m's.
// The device kernels do the same additions in the same order with __shfl_xor_sync.
template <typename Op> static inline void qd_host_butterfly(float (&v)[32], Op op) {
    for (int m = 16; m >= 1; m >>= 1) {
        float next[32];
        for (int i = 0; i < 32; ++i) {
            next[i] = op(v[i], v[i ^ m]);
        }
        memcpy(v, next, sizeof(next));
    }
}

static __host__ __device__ __forceinline__ int qd_q3_K_scale(const uint8_t * sc, int j) {
    const int lo = j < 8 ? sc[j] & 0xF : sc[j - 8] >> 4;
    const int hi = (sc[8 + j % 4] >> (2 * (j / 4))) & 3;
    return (lo | (hi << 4)) - 32;
}

// The shift of the ternary formats' points: +1/8, or -1/8 where its sign bit is set.
#define QD_IQ1_DELTA 0.125f

// The super-block scale of IQ1_M: the top nibbles of its four 16-bit scale words.
static __host__ __device__ __forceinline__ float qd_iq1_m_scale(const uint16_t * sc) {
    return qd_half((ggml_fp16_t) ((sc[0] >> 12) | ((sc[1] >> 8) & 0x00F0) | ((sc[2] >> 4) & 0x0F00) | (sc[3] & 0xF000)));
}
