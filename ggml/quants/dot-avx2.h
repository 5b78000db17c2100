// AVX2 building blocks of the block dot products. The lane model they implement: within a block,
// lane k (0..7) of a 32-value group sums the products of positions 4k..4k+3 exactly in 32 bits;
// once per block the lanes are scaled into float accumulators with one FMA each; the row ends with
// the fixed reductions hsum8 / hsum4, so every call gives the same bits.
#pragma once

#include "ggml-base.h"

#include <immintrin.h>
#include <string.h>

// 16 bytes of nibble pairs as 32 codes: low nibbles give values 0..15, high nibbles 16..31.
static inline __m256i qlfn_nibbles_32(const uint8_t * qs) {
    const __m128i t = _mm_loadu_si128((const __m128i *) qs);
    const __m256i b = _mm256_set_m128i(_mm_srli_epi16(t, 4), t);
    return _mm256_and_si256(b, _mm256_set1_epi8(15));
}

// The same with one broadcast load: each 128-bit half holds the 16 bytes, the upper one shifted
// right by 4 within its dwords; the mask drops what the shift brings in from the next byte.
static inline __m256i qlfn_nibbles_32_fast(const uint8_t * qs) {
    const __m256i b = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) qs));
    return _mm256_and_si256(_mm256_srlv_epi32(b, _mm256_setr_epi32(0, 0, 0, 0, 4, 4, 4, 4)), _mm256_set1_epi8(15));
}

// The 32 bits of a little-endian word as 32 bytes: 0xFF where bit j is set.
static inline __m256i qlfn_bits_32(const uint8_t * p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    const __m256i spread = _mm256_shuffle_epi8(_mm256_set1_epi32((int) v),
        _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202, 0x0101010101010101, 0x0000000000000000));
    const __m256i probe = _mm256_or_si256(spread, _mm256_set1_epi64x(0x7fbfdfeff7fbfdfe));
    return _mm256_cmpeq_epi8(probe, _mm256_set1_epi64x(-1));
}

// Pairs of unsigned-by-signed byte products as 16 16-bit sums.
static inline __m256i qlfn_pairs_u8_i8(__m256i u, __m256i s) {
    return _mm256_maddubs_epi16(u, s);
}

// Signed-by-signed pair sums: the sign of x moves onto y (y must not be -128).
static inline __m256i qlfn_pairs_i8_i8(__m256i x, __m256i y) {
    return _mm256_maddubs_epi16(_mm256_sign_epi8(x, x), _mm256_sign_epi8(y, x));
}

// The same lanes from products widened to 16 bits: exact for every pair of codes.
static inline __m256i qlfn_lanes_i8_i8_widened(__m256i x, __m256i y) {
    const __m256i lo = _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm256_castsi256_si128(x)),
                                         _mm256_cvtepi8_epi16(_mm256_castsi256_si128(y)));
    const __m256i hi = _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm256_extracti128_si256(x, 1)),
                                         _mm256_cvtepi8_epi16(_mm256_extracti128_si256(y, 1)));
    // hadd gives lanes 0 1 4 5 | 2 3 6 7; the permute restores 0..7.
    return _mm256_permute4x64_epi64(_mm256_hadd_epi32(lo, hi), _MM_SHUFFLE(3, 1, 2, 0));
}

// Eight 32-bit lanes, lane k = sum of the products of positions 4k..4k+3. The sign trick cannot
// negate a y of -128; the library's activations never hold it, but a row from elsewhere may, so
// such a block takes the widened form (same lanes wherever the trick is right).
static inline __m256i qlfn_lanes_i8_i8(__m256i x, __m256i y) {
    const __m256i has_min = _mm256_cmpeq_epi8(y, _mm256_set1_epi8(-128));
    if (__builtin_expect(!_mm256_testz_si256(has_min, has_min), 0)) {
        return qlfn_lanes_i8_i8_widened(x, y);
    }
    return _mm256_madd_epi16(qlfn_pairs_i8_i8(x, y), _mm256_set1_epi16(1));
}

static inline __m256i qlfn_lanes_u8_i8(__m256i u, __m256i y) {
    return _mm256_madd_epi16(qlfn_pairs_u8_i8(u, y), _mm256_set1_epi16(1));
}

// ((a4 + a0) + (a6 + a2)) + ((a5 + a1) + (a7 + a3)).
static inline float qlfn_hsum8(__m256 a) {
    __m128 s = _mm_add_ps(_mm256_extractf128_ps(a, 1), _mm256_castps256_ps128(a));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// (a0 + a2) + (a1 + a3).
static inline float qlfn_hsum4(__m128 a) {
    __m128 s = _mm_add_ps(a, _mm_movehl_ps(a, a));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}
