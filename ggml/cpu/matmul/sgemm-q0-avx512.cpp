// 8-bit tiles of the tiled product for processors with AVX-512 VNNI. A 512-bit register holds the
// eight-lane accumulators of one A row against two B rows. The integer dot of each block pair is
// exact for every byte value without the sign trick: A's bytes offset by 128 are unsigned, so
// vpdpbusd forms sum (a + 128) b in each lane, started from -128 sum b (the same instruction on the
// B values alone, made once a block for each B pair and shared by the tile's rows). The scale, the
// conversion, the fused multiply-add and the final fold are those of the AVX2 tiles
// (sgemm-q0.cpp), so every result has their bits.
//
// Built with AVX-512 flags and called only where quant_has_avx512_dots() holds: everything here
// has internal linkage except the lookup, so no AVX-512 copy of a helper can serve the AVX2 code.

// GCC 12's AVX-512 headers pass an undefined vector as the unused source of unmasked operations
// and then warn that it may be uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "sgemm-q0-avx512.h"

#include "ggml-base.h"
#include "sgemm-pair-sums-avx512.h"

#include <immintrin.h>

namespace qlfn::sgemm {
namespace {

// The 32 signed values of an A block in element order, in both halves.
inline __m512i values_twice(const block_q8_0 * b) {
    return _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(b->qs)));
}

// Byte e holds element e in its low nibble and element e + 16 in its high nibble, both offset by 8.
inline __m512i values_twice(const block_q4_0 * b) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b->qs));
    const __m256i v = _mm256_and_si256(_mm256_set_m128i(_mm_srli_epi16(x, 4), x), _mm256_set1_epi8(15));
    return _mm512_broadcast_i64x4(_mm256_sub_epi8(v, _mm256_set1_epi8(8)));
}

// ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)), the fold of the AVX2 tiles.
inline float fold8(__m256 v) {
    const __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 r = _mm_add_ps(h, _mm_movehl_ps(h, h));
    return _mm_cvtss_f32(_mm_add_ss(r, _mm_movehdup_ps(r)));
}

inline __m256 low_half(__m512 v) { return _mm512_castps512_ps256(v); }
inline __m256 high_half(__m512 v) { return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)); }
inline __m512 halves(__m256 lo, __m256 hi) {
    return _mm512_castpd_ps(_mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(lo)), _mm256_castps_pd(hi), 1));
}

// B rows 2p and 2p + 1 share register p; with an odd RN the last register pairs the last row with
// itself and its upper half is never parked or stored.
template <int RM, int RN, class PA>
void tile(const void * a_void, int64_t lda, const block_q8_0 * b, int64_t ldb, float * c, int64_t ldc, int64_t k,
          int64_t l0, int64_t l1, float * park) {
    constexpr int P    = (RN + 1) / 2;
    const PA *    a    = static_cast<const PA *>(a_void);
    const __m512i bias = _mm512_set1_epi8((char) 0x80);
    __m512        acc[P][RM];
    for (int p = 0; p < P; ++p) {
        const bool has_pair = 2 * p + 1 < RN;
        for (int i = 0; i < RM; ++i) {
            acc[p][i] = l0 == 0 ? _mm512_setzero_ps()
                                : halves(_mm256_load_ps(park + 8 * (2 * p * RM + i)),
                                         has_pair ? _mm256_load_ps(park + 8 * ((2 * p + 1) * RM + i)) : _mm256_setzero_ps());
        }
    }
    for (int64_t l = 0; l < l1 - l0; ++l) {
        __m512i bq[P];
        __m512i offset[P];
        __m512  bd[P];
        for (int p = 0; p < P; ++p) {
            const block_q8_0 * b0 = b + 2 * p * ldb + l;
            const block_q8_0 * b1 = 2 * p + 1 < RN ? b0 + ldb : b0;
            const __m512i      v  = _mm512_inserti64x4(
                _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(b0->qs))),
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b1->qs)), 1);
            bq[p]     = v;
            offset[p] = _mm512_sub_epi32(_mm512_setzero_si512(), _mm512_dpbusd_epi32(_mm512_setzero_si512(), bias, v));
            bd[p] = halves(_mm256_set1_ps(GGML_FP16_TO_FP32(b0->d)), _mm256_set1_ps(GGML_FP16_TO_FP32(b1->d)));
        }
        for (int i = 0; i < RM; ++i) {
            const PA *    blk = a + i * lda + l;
            const __m512i au  = _mm512_xor_si512(values_twice(blk), bias);
            const __m512  ad  = _mm512_set1_ps(GGML_FP16_TO_FP32(blk->d));
            for (int p = 0; p < P; ++p) {
                const __m512i w = _mm512_dpbusd_epi32(offset[p], au, bq[p]);
                acc[p][i] = _mm512_fmadd_ps(_mm512_mul_ps(ad, bd[p]), _mm512_cvtepi32_ps(w), acc[p][i]);
            }
        }
    }
    for (int p = 0; p < P; ++p) {
        const bool has_pair = 2 * p + 1 < RN;
        // Four rows against a pair of B rows, finished: all eight folds at once, the same sums.
        if constexpr (RM == 4) {
            if (has_pair && l1 >= k) {
                store_pair_sums(acc[p][0], acc[p][1], acc[p][2], acc[p][3], c + 2 * p * ldc, c + (2 * p + 1) * ldc);
                continue;
            }
        }
        for (int i = 0; i < RM; ++i) {
            if (l1 < k) {
                _mm256_store_ps(park + 8 * (2 * p * RM + i), low_half(acc[p][i]));
                if (has_pair) _mm256_store_ps(park + 8 * ((2 * p + 1) * RM + i), high_half(acc[p][i]));
            } else {
                c[2 * p * ldc + i] = fold8(low_half(acc[p][i]));
                if (has_pair) c[(2 * p + 1) * ldc + i] = fold8(high_half(acc[p][i]));
            }
        }
    }
}

template <class PA>
q0_tile_fn pick(int rm, int rn) {
    static constexpr q0_tile_fn table[4][4] = {
        {tile<1, 1, PA>, tile<1, 2, PA>, tile<1, 3, PA>, tile<1, 4, PA>},
        {tile<2, 1, PA>, tile<2, 2, PA>, tile<2, 3, PA>, tile<2, 4, PA>},
        {tile<3, 1, PA>, tile<3, 2, PA>, tile<3, 3, PA>, tile<3, 4, PA>},
        {tile<4, 1, PA>, tile<4, 2, PA>, tile<4, 3, PA>, tile<4, 4, PA>},
    };
    return table[rm - 1][rn - 1];
}

} // namespace

q0_tile_fn q0_tile_avx512(int rm, int rn, bool is_q4_0) {
    return is_q4_0 ? pick<block_q4_0>(rm, rn) : pick<block_q8_0>(rm, rn);
}

} // namespace qlfn::sgemm
