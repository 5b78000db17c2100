// The few 256-bit operations the tiled kernels share: the fixed-order horizontal sum that makes
// results independent of tile shape and thread count, and the exact widening of 8 float-like
// values (F32, F16, BF16) to single precision. AVX2/FMA/F16C only.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "ggml.h"

namespace qlfn::sgemm {

// s_q = lane q + lane q+4, then (s_0 + s_2) + (s_1 + s_3). The scalar reference adds in this order.
inline float horizontal_sum(__m256 x) {
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1));
    const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehdup_ps(t)));
}

inline __m256 load8(const float * p) { return _mm256_loadu_ps(p); }

inline __m256 load8(const ggml_fp16_t * p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// bfloat16 is the upper half of a float, so widening is a 16-bit shift.
inline __m256 load8(const ggml_bf16_t * p) {
    const __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    return _mm256_castsi256_ps(_mm256_slli_epi32(w, 16));
}

} // namespace qlfn::sgemm
