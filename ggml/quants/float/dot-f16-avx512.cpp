// The sixteen-lane held-row F16 dot (see dot-f16-avx512.h). Compiled with -mavx512f and called only
// where quant_has_avx512f() holds: everything here has internal linkage, so no inline function of
// this file can stand in for one the rest of the library calls.

// GCC 12's AVX-512 headers pass an undefined vector as the unused source of unmasked operations
// and then warn that it may be uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "dot-f16-avx512.h"

#include <immintrin.h>

namespace {

// Eight half values of row a and eight of row b at element i, widened: a in lanes 0-7, b in 8-15.
inline __m512 load_row_pair(const uint16_t * a, const uint16_t * b, int i) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i));
    return _mm512_cvtph_ps(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1));
}

// Eight floats in both halves.
inline __m512 load_twice(const float * p) {
    return _mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_loadu_pd(reinterpret_cast<const double *>(p))));
}

// The eight-lane form's first join of hsum_each for rows q and q + 4: [q.lo + q.hi, (q+4).lo + (q+4).hi].
inline __m256 join_halves(__m512 v) {
    const __m512 lo = _mm512_shuffle_f32x4(v, v, 0x08); // 128-bit quarters 0 and 2 first
    const __m512 hi = _mm512_shuffle_f32x4(v, v, 0x0d); // quarters 1 and 3
    return _mm256_add_ps(_mm512_castps512_ps256(lo), _mm512_castps512_ps256(hi));
}

// Two register pairs of rows (q, q + 4 and q + 1, q + 5) at a time: each column's y registers
// are loaded once for both.
template <int NC, int C>
void held_rows(const uint16_t * x, size_t bx, const float * y, size_t by, float * s, size_t bs) {
    __m512 lanes[C][4]; // lanes[c][q]: the joined chains of rows q (low half) and q + 4 (high half)
    const auto row = [x, bx](int r) {
        return reinterpret_cast<const uint16_t *>(reinterpret_cast<const char *>(x) + r * bx);
    };
    for (int q = 0; q < 4; q += 2) {
        __m512 xv[2][4 * NC];
        for (int p = 0; p < 2; ++p) {
            for (int i = 0; i < 4 * NC; ++i) {
                xv[p][i] = load_row_pair(row(q + p), row(q + p + 4), 8 * i);
            }
        }
        for (int c = 0; c < C; ++c) {
            const float * yc = y + c * by;
            __m512        a[2][4];
            for (int p = 0; p < 2; ++p) {
                for (int j = 0; j < 4; ++j) {
                    a[p][j] = _mm512_setzero_ps();
                }
            }
            for (int t = 0; t < NC; ++t) {
                for (int j = 0; j < 4; ++j) {
                    const __m512 yv = load_twice(yc + 8 * (4 * t + j));
                    for (int p = 0; p < 2; ++p) {
                        a[p][j] = _mm512_fmadd_ps(xv[p][4 * t + j], yv, a[p][j]);
                    }
                }
            }
            for (int p = 0; p < 2; ++p) {
                lanes[c][q + p] = _mm512_add_ps(_mm512_add_ps(a[p][0], a[p][1]), _mm512_add_ps(a[p][2], a[p][3]));
            }
        }
    }
    for (int c = 0; c < C; ++c) {
        const __m256 h0 = join_halves(lanes[c][0]), h1 = join_halves(lanes[c][1]);
        const __m256 h2 = join_halves(lanes[c][2]), h3 = join_halves(lanes[c][3]);
        _mm256_storeu_ps(s + c * bs, _mm256_hadd_ps(_mm256_hadd_ps(h0, h1), _mm256_hadd_ps(h2, h3)));
    }
}

using held_rows_fn = void (*)(const uint16_t *, size_t, const float *, size_t, float *, size_t);

constexpr held_rows_fn k_forms[2][8] = {
    {held_rows<1, 1>, held_rows<1, 2>, held_rows<1, 3>, held_rows<1, 4>, held_rows<1, 5>, held_rows<1, 6>,
     held_rows<1, 7>, held_rows<1, 8>},
    {held_rows<2, 1>, held_rows<2, 2>, held_rows<2, 3>, held_rows<2, 4>, held_rows<2, 5>, held_rows<2, 6>,
     held_rows<2, 7>, held_rows<2, 8>},
};

} // namespace

void ggml_vec_dot_f16_held_rows_avx512(int steps, int n_cols, const uint16_t * x, size_t bx, const float * y,
                                       size_t by, float * s, size_t bs) {
    k_forms[steps - 1][n_cols - 1](x, bx, y, by, s, bs);
}
