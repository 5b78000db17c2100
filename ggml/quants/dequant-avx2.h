// AVX2 stores of dequantised values: sixteen signed byte codes times a float factor, plus or minus
// an offset, each product and sum rounded on its own (as the scalar definitions of the formats).
#pragma once

#include <immintrin.h>

enum quant_offset { QUANT_NO_OFFSET, QUANT_ADD_OFFSET, QLFN_SUB_OFFSET };

template <quant_offset op>
static inline void quant_store16(__m128i codes, float f, float m, float * y) {
    const __m256 vf = _mm256_set1_ps(f);
    const __m256 vm = _mm256_set1_ps(m);
    for (int h = 0; h < 2; ++h) {
        const __m256i c = _mm256_cvtepi8_epi32(h ? _mm_srli_si128(codes, 8) : codes);
        __m256 v = _mm256_mul_ps(_mm256_cvtepi32_ps(c), vf);
        if (op == QUANT_ADD_OFFSET) {
            v = _mm256_add_ps(v, vm);
        } else if (op == QLFN_SUB_OFFSET) {
            v = _mm256_sub_ps(v, vm);
        }
        _mm256_storeu_ps(y + 8 * h, v);
    }
}

// Thirty-two codes (value order) with one factor and offset.
template <quant_offset op>
static inline void quant_store32(__m256i codes, float f, float m, float * y) {
    quant_store16<op>(_mm256_castsi256_si128(codes), f, m, y);
    quant_store16<op>(_mm256_extracti128_si256(codes, 1), f, m, y + 16);
}
