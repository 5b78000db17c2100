// The fold of the 512-bit tiles' accumulators into C, shared by the float and the 8-bit tiles.
// Only for sources built with AVX-512 flags; internal linkage, so no copy reaches the AVX2 code.
#pragma once

#include <immintrin.h>

namespace qlfn::sgemm {
namespace {

// Each half folded as the AVX2 tiles fold one accumulator (lane q + lane q+4, then
// (s0 + s2) + (s1 + s3)); every addition pairs the same operands, so the sums are identical. The
// accumulators v0 .. v3 of four consecutive A rows against one B row pair are folded together, so
// lo and hi each take the four rows' results in one store (one thread, 2048 x 2048 * 512: the
// last panel's folds and scalar stores took 1.5 % of the float call; a prompt's small 8-bit
// products, whose k is a few blocks, spent a quarter of their tiles in scalar folds).
inline void store_pair_sums(__m512 v0, __m512 v1, __m512 v2, __m512 v3, float * lo, float * hi) {
    // Lane q + lane q+4 of each half: blocks [v0 lo, v0 hi, v1 lo, v1 hi], the same of v2 and v3.
    const __m512 u01 = _mm512_add_ps(_mm512_shuffle_f32x4(v0, v1, 0x88),
                                     _mm512_shuffle_f32x4(v0, v1, 0xDD));
    const __m512 u23 = _mm512_add_ps(_mm512_shuffle_f32x4(v2, v3, 0x88),
                                     _mm512_shuffle_f32x4(v2, v3, 0xDD));
    // s0 + s2 and s1 + s3 of each block, u01's beside u23's.
    const __m512 w =
        _mm512_add_ps(_mm512_shuffle_ps(u01, u23, 0x44), _mm512_shuffle_ps(u01, u23, 0xEE));
    // (s0 + s2) + (s1 + s3), gathered as rows 0 .. 3 of lo, then of hi.
    const __m512i r0 = _mm512_setr_epi32(0, 8, 2, 10, 4, 12, 6, 14, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m512i r1 = _mm512_setr_epi32(1, 9, 3, 11, 5, 13, 7, 15, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m512  f  = _mm512_add_ps(_mm512_permutexvar_ps(r0, w), _mm512_permutexvar_ps(r1, w));
    _mm_storeu_ps(lo, _mm512_castps512_ps128(f));
    _mm_storeu_ps(hi, _mm512_extractf32x4_ps(f, 1));
}

} // namespace
} // namespace qlfn::sgemm
