// The floating-point row primitives of the v1 matrix product and feed-forward: dot products and
// multiply-adds over F32 and F16 rows, on 256-bit vectors. The dot products use four independent
// accumulators over 32-element steps and a fixed reduction order, so their results do not depend
// on the caller; the tail is added in double precision.
#include "ggml_v1-impl.h"

#include <immintrin.h>

#include <cmath>

namespace {

// (A0 + A1) + (A2 + A3) lane by lane, then lanes 0..3 plus 4..7, then (C0 + C1) + (C2 + C3).
float reduce(__m256 a0, __m256 a1, __m256 a2, __m256 a3) {
    const __m256 b = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
    const __m128 c = _mm_add_ps(_mm256_castps256_ps128(b), _mm256_extractf128_ps(b, 1));
    alignas(16) float l[4];
    _mm_store_ps(l, c);
    return (l[0] + l[1]) + (l[2] + l[3]);
}

__m256 load8(const float * p) { return _mm256_loadu_ps(p); }
__m256 load8(const ggml_v1_fp16_t * p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))); }
float  widen(float x) { return x; }
float  widen(ggml_v1_fp16_t h) { return ggml_v1_lookup_fp16(h); }

template <typename T> void vec_dot(int n, float * s, const T * x, const T * y) {
    const int np = n & ~31;
    __m256    acc[4] = { _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps() };
    for (int i = 0; i < np; i += 32) {
        for (int j = 0; j < 4; ++j) {
            acc[j] = _mm256_fmadd_ps(load8(x + i + 8 * j), load8(y + i + 8 * j), acc[j]);
        }
    }
    double sum = reduce(acc[0], acc[1], acc[2], acc[3]);
    for (int i = np; i < n; ++i) {
        sum += static_cast<double>(widen(x[i]) * widen(y[i]));
    }
    *s = static_cast<float>(sum);
}

} // namespace

void ggml_v1_vec_dot_f32(int n, float * s, const float * x, const float * y) { vec_dot(n, s, x, y); }

void ggml_v1_vec_dot_f16(int n, float * s, const ggml_v1_fp16_t * x, const ggml_v1_fp16_t * y) { vec_dot(n, s, x, y); }

void ggml_v1_vec_mad_f32(int n, float * y, const float * x, float v) {
    const int    np = n & ~7;
    const __m256 vv = _mm256_set1_ps(v);
    for (int i = 0; i < np; i += 8) {
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(_mm256_loadu_ps(x + i), vv, _mm256_loadu_ps(y + i)));
    }
    for (int i = np; i < n; ++i) {
        y[i] = std::fma(x[i], v, y[i]);
    }
}

// Halves in steps of 32 only: the by-columns F16 product needs rows of whole steps.
void ggml_v1_vec_mad_f16(int n, ggml_v1_fp16_t * y, const ggml_v1_fp16_t * x, float v) {
    const int    np = n & ~31;
    const __m256 vv = _mm256_set1_ps(v);
    for (int i = 0; i < np; i += 8) {
        const __m256 r = _mm256_fmadd_ps(load8(x + i), vv, load8(y + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(y + i), _mm256_cvtps_ph(r, _MM_FROUND_TO_NEAREST_INT));
    }
    if (np != n) {
        GGML_V1_ASSERT(false);
    }
}
