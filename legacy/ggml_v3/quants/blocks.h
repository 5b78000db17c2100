// The helpers the v3 block formats' routines share (quants/*.cpp only); the byte layouts are in
// block-layouts.h.
// Every routine is a pure function of its arguments and processes whole blocks only.
#pragma once

#include "quants/block-layouts.h"
#include "quants/iq2-tables.h"
#include "quants/quants.h"

#include <immintrin.h>
#include <array>
#include <stdint.h>

namespace ggml_v3 {

// Half-precision fields are read through the library's table (filled by the first context) and
// written by the processor's conversion, nearest with ties to even.
inline float h2f(ggml_v3_fp16_t h) { return ggml_v3_table_f32_f16[h]; }
inline ggml_v3_fp16_t f2h(float f) { return _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT); }
inline float half_round(float f) { return h2f(f2h(f)); }

// Truncation toward zero by the processor, INT_MIN for not-a-number and out-of-range values (the
// products of infinite or not-a-number inputs), where a plain conversion would be undefined.
inline int trunc_int(float v) { return _mm_cvtt_ss2si(_mm_set_ss(v)); }

// Nearest integer with halves to the even neighbour, exact below 2^22 in magnitude: the sum with
// 1.5 * 2^23 leaves the integer in the low mantissa bits. nearest_even_fma(a, b) rounds a * b
// without rounding the product first.
inline int nearest_even(float x) {
    const float v = x + 12582912.0f;
    int32_t i;
    __builtin_memcpy(&i, &v, sizeof(i));
    return (i & 0x007fffff) - 0x00400000;
}
inline int nearest_even_fma(float a, float b) {
    const float v = __builtin_fmaf(a, b, 12582912.0f);
    int32_t i;
    __builtin_memcpy(&i, &v, sizeof(i));
    return (i & 0x007fffff) - 0x00400000;
}

// Signed value of largest magnitude, first of equals (0 for an all-zero run); amax its magnitude.
inline float signed_max(const float * x, int n, float & amax) {
    amax = 0.0f;
    float max = 0.0f;
    for (int j = 0; j < n; ++j) {
        const float a = x[j] < 0 ? -x[j] : x[j];
        if (a > amax) {
            amax = a;
            max = x[j];
        }
    }
    return max;
}

// The dots' integer lanes: 32 bytes loaded, eight 32-bit lanes summed.
inline __m256i load32(const void * p) { return _mm256_loadu_si256(static_cast<const __m256i *>(p)); }
inline int hsum_i32(__m256i v) {
    __m128i r = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    r = _mm_add_epi32(r, _mm_unpackhi_epi64(r, r));
    r = _mm_add_epi32(r, _mm_shuffle_epi32(r, 1));
    return _mm_cvtsi128_si32(r);
}

} // namespace ggml_v3


// Scalar references of the dot products: plain loops over the formulas, in the order written. They
// are the oracle of the vector routines (which add in another order) and of their tests.
namespace ggml_v3 {
#define GGML_V3_DECLARE_VEC_DOT_REF(t) float vec_dot_##t##_ref(int n, const void * x, const void * y);
GGML_V3_VEC_DOTS(GGML_V3_DECLARE_VEC_DOT_REF)
#undef GGML_V3_DECLARE_VEC_DOT_REF
} // namespace ggml_v3
