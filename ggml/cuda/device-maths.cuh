// Twins of the fast device intrinsics the element-wise kernels use, callable from host code too, so
// that each kernel's arithmetic can be checked on a machine without a GPU. On the device they are
// the approximate forms the kernels are built for; on the host the ordinary library functions.
#pragma once

#include <cuda_runtime.h>
#include <cuda_fp16.h>

#include <math.h>
#include <stdint.h>

#define GGML_CUDA_HD __host__ __device__ __forceinline__

GGML_CUDA_HD float cuda_expf(float x) {
#ifdef __CUDA_ARCH__
    return __expf(x);
#else
    return expf(x);
#endif
}

GGML_CUDA_HD float cuda_rsqrtf(float x) {
#ifdef __CUDA_ARCH__
    return rsqrtf(x);
#else
    return 1.0f / sqrtf(x);
#endif
}

GGML_CUDA_HD float cuda_fdividef(float a, float b) {
#ifdef __CUDA_ARCH__
    return __fdividef(a, b);
#else
    return a / b;
#endif
}

// An 8-bit quantiser's code: x (within +-127.5 by the scale) rounded to the nearest integer,
// halves away from zero. The quotient of a NaN input, or of an infinite one by its infinite scale,
// is NaN and codes as 0: what the device's conversion gives and how the CPU quantisers code it,
// where a plain cast would be undefined on the host.
GGML_CUDA_HD int cuda_quant_code(float x) {
    const float r = roundf(x);
    return isnan(r) ? 0 : (int) r;
}

// A flat launch over n elements in blocks of block_size threads: its block count, and the element
// of thread t of block b. In 64 bits: the attention weights of a high-resolution image reach 2^31
// elements, where an int count wrapped to a negative grid and an int index to writes before the
// destination.
inline int64_t cuda_flat_block_count(int64_t n, int block_size) {
    return (n + block_size - 1) / block_size;
}
GGML_CUDA_HD int64_t cuda_flat_index(uint32_t b, uint32_t block_dim, uint32_t t) {
    return (int64_t) b * block_dim + t;
}

// A half value stored as its bits (the block formats' scales).
GGML_CUDA_HD float fp16_bits_to_float(uint16_t bits) {
    __half_raw r;
    r.x = bits;
    return __half2float(half(r));
}

// The ALiBi slope of head h: with max_bias > 0, m0^(h + 1) for the first n_head_log2 heads and
// m1^(2 (h - n_head_log2) + 1) for the rest; 1 without ALiBi. n_head_log2 is the largest power of
// two not above the head count.
GGML_CUDA_HD float alibi_slope(float max_bias, uint32_t h, uint32_t n_head_log2, float m0, float m1) {
    if (max_bias <= 0.0f) {
        return 1.0f;
    }
    const float base = h < n_head_log2 ? m0 : m1;
    const int   exph = h < n_head_log2 ? (int) h + 1 : 2 * (int) (h - n_head_log2) + 1;
    return powf(base, (float) exph);
}

// Score s plus the slope-weighted mask value m. A masked position (m = -inf) stays -inf whatever
// s and the slope: maximum biases past about 149 make some slopes 0 in single precision, and
// 0 * -inf would make the whole row NaN.
GGML_CUDA_HD float alibi_masked_score(float s, float slope, float m) {
    return m == -INFINITY ? -INFINITY : s + slope * m;
}

// The host half of the ALiBi set-up: the bases m0, m1 and n_head_log2 for a head count.
struct alibi_bases {
    uint32_t n_head_log2;
    float    m0;
    float    m1;
};

inline alibi_bases alibi_bases_for(uint32_t n_head, float max_bias) {
    alibi_bases b;
    b.n_head_log2 = n_head == 0 ? 1u : 1u << (uint32_t) floorf(log2f((float) n_head));
    b.m0 = powf(2.0f, -(max_bias) / (float) b.n_head_log2);
    b.m1 = powf(2.0f, -(max_bias / 2.0f) / (float) b.n_head_log2);
    return b;
}
