// The row routines the v2 kernels are built from: dot products in blocks of 32 with four 8-lane
// fused accumulators, scaling, maximum, double-precision sums and the element-wise row loops.
// Rows are contiguous; n is an element count.
#pragma once

#include "ggml_v2-impl.h"
#include "simd-avx2.h"

#include <cmath>

using v2simd = simd::avx2;

// The four accumulators of a 32-element block step folded into one float:
// (a0 + a2) + (a1 + a3), then the lanes (upper half onto lower, pairwise).
inline float ggml_v2_reduce4(__m256 a0, __m256 a1, __m256 a2, __m256 a3) {
    return v2simd::hsum(v2simd::add(v2simd::add(a0, a2), v2simd::add(a1, a3)));
}

// *s = sum x[i]*y[i]: the blocked part in four accumulators, the tail fused onto the reduced sum.
inline void ggml_v2_vec_dot_f32(const int n, float * s, const float * x, const float * y) {
    const int np  = n & ~31;
    __m256    acc[4] = { v2simd::zero(), v2simd::zero(), v2simd::zero(), v2simd::zero() };
    for (int i = 0; i < np; i += 32) {
        for (int a = 0; a < 4; ++a) {
            acc[a] = v2simd::fma(v2simd::load(x + i + 8 * a), v2simd::load(y + i + 8 * a), acc[a]);
        }
    }
    float sum = ggml_v2_reduce4(acc[0], acc[1], acc[2], acc[3]);
    for (int i = np; i < n; ++i) {
        sum = std::fma(x[i], y[i], sum);
    }
    *s = sum;
}

// Half-precision rows widened exactly; the blocked sum is widened to double and the tail's
// single-precision products are added in double.
inline void ggml_v2_vec_dot_f16(const int n, float * s, const ggml_v2_fp16_t * x, const ggml_v2_fp16_t * y) {
    const int np  = n & ~31;
    __m256    acc[4] = { v2simd::zero(), v2simd::zero(), v2simd::zero(), v2simd::zero() };
    for (int i = 0; i < np; i += 32) {
        for (int a = 0; a < 4; ++a) {
            acc[a] = v2simd::fma(v2simd::load_f16(x + i + 8 * a), v2simd::load_f16(y + i + 8 * a), acc[a]);
        }
    }
    double sum = ggml_v2_reduce4(acc[0], acc[1], acc[2], acc[3]);
    for (int i = np; i < n; ++i) {
        sum += static_cast<double>(ggml_v2_lookup_fp16(x[i]) * ggml_v2_lookup_fp16(y[i]));
    }
    *s = static_cast<float>(sum);
}

// Two rows of x (the second xs bytes after the first) against one y; each result equals
// ggml_v2_vec_dot_f16 of that row.
inline void ggml_v2_vec_dot_f16_unroll(const int n, const size_t xs, float * s, const ggml_v2_fp16_t * x,
                                       const ggml_v2_fp16_t * y) {
    const auto * x1 = reinterpret_cast<const ggml_v2_fp16_t *>(reinterpret_cast<const char *>(x) + xs);
    ggml_v2_vec_dot_f16(n, s + 0, x, y);
    ggml_v2_vec_dot_f16(n, s + 1, x1, y);
}

inline void ggml_v2_vec_scale_f32(const int n, float * y, const float v) {
    const int    np = n & ~7;
    const __m256 vv = v2simd::set1(v);
    for (int i = 0; i < np; i += 8) {
        v2simd::store(y + i, v2simd::mul(v2simd::load(y + i), vv));
    }
    for (int i = np; i < n; ++i) {
        y[i] *= v;
    }
}

// Maximum from minus infinity with max(a, b) = a > b ? a : b.
inline void ggml_v2_vec_max_f32(const int n, float * s, const float * x) {
    float max = -INFINITY;
    for (int i = 0; i < n; ++i) {
        max = max > x[i] ? max : x[i];
    }
    *s = max;
}

// The sum of a row in double precision (the same sum serves SUM, SUM_ROWS and MEAN).
inline double ggml_v2_vec_sum_ggf(const int n, const float * x) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        sum += static_cast<double>(x[i]);
    }
    return sum;
}

inline void ggml_v2_vec_sum_f32(const int n, float * s, const float * x) {
    *s = static_cast<float>(ggml_v2_vec_sum_ggf(n, x));
}

inline void ggml_v2_vec_cpy_f32(const int n, float * y, const float * x) {
    for (int i = 0; i < n; ++i) {
        y[i] = x[i];
    }
}

// z = x + y
inline void ggml_v2_vec_add_f32(const int n, float * z, const float * x, const float * y) {
    for (int i = 0; i < n; ++i) {
        z[i] = x[i] + y[i];
    }
}

// y += x
inline void ggml_v2_vec_acc_f32(const int n, float * y, const float * x) {
    for (int i = 0; i < n; ++i) {
        y[i] += x[i];
    }
}
