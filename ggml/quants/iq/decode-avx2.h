// Eight values of a lattice row at a time, for the dequantisers: grid bytes widened to floats, times
// the group step, negated where the sign byte says (or shifted first, for the signed IQ1 grid).
// Each value is the single product (or sum then product) the format defines, so results equal the
// plain per-value loop.
#pragma once

#include <immintrin.h>
#include <stdint.h>

// Bit j of sign as the float sign bit of lane j.
static inline __m256 iq_sign_bits(uint8_t sign) {
    const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    const __m256i set = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(sign), bit), bit);
    return _mm256_castsi256_ps(_mm256_and_si256(set, _mm256_set1_epi32((int) 0x80000000u)));
}

// y[j] = db x byte j of row (unsigned), negated when bit j of sign is set.
static inline void iq_decode8(uint64_t row, uint8_t sign, float db, float * y) {
    const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128((long long) row)));
    _mm256_storeu_ps(y, _mm256_xor_ps(_mm256_mul_ps(_mm256_set1_ps(db), v), iq_sign_bits(sign)));
}

// y[j] = (signed byte j of row + delta) x dl.
static inline void iq1_decode8(uint64_t row, float delta, float dl, float * y) {
    const __m256 g = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_cvtsi64_si128((long long) row)));
    _mm256_storeu_ps(y, _mm256_mul_ps(_mm256_add_ps(g, _mm256_set1_ps(delta)), _mm256_set1_ps(dl)));
}
