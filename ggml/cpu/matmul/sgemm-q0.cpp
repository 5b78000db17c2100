// 8-bit tiles of the tiled product: A in Q8_0 or Q4_0 blocks, B in Q8_0 blocks, result F32.
// Each block pair is an exact integer dot product in eight 32-bit lanes (elements 4q..4q+3 in lane
// q), scaled by d_a * d_b and accumulated with one fused multiply-add, so results equal sgemm_ref
// bit for bit. Relies on the Q8_0/Q4_0 block layouts and the half-precision table of the base layer.
// Processors with AVX-512 VNNI run the same tiles with the bodies of sgemm-q0-avx512.cpp.
#include "dot-avx512.h"
#include "ggml-base.h"
#include "ggml-quants-blocks.h"
#include "sgemm-q0-avx512.h"
#include "sgemm-tiling.h"
#include "simd-avx2.h"

#include <type_traits>

namespace qlfn::sgemm {
namespace {

// The 32 signed values of an A block in element order.
inline __m256i load_values(const block_q8_0 * b) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b->qs));
}

// Byte e holds element e in its low nibble and element e + 16 in its high nibble, both offset by 8.
inline __m256i load_values(const block_q4_0 * b) {
    const __m128i x  = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b->qs));
    const __m256i xx = _mm256_set_m128i(_mm_srli_epi16(x, 4), x);
    return _mm256_sub_epi8(_mm256_and_si256(xx, _mm256_set1_epi8(15)), _mm256_set1_epi8(8));
}

template <class TA>
struct sgemm_q0_tiler {
    // Packed panels hold Q8_0 blocks: Q4_0 nibbles are unpacked once per panel (exactly, scale
    // kept) instead of once per tile that reads them.
    using packed_t                         = block_q8_0;
    static constexpr int64_t a_bytes_per_k = sizeof(block_q8_0);
    static constexpr int64_t b_bytes_per_k = sizeof(block_q8_0);
    static constexpr int64_t k_step        = 1;
    static constexpr int64_t panel_bytes      = kL1PanelBytes;
    static constexpr int     max_tile_results = kMaxWideAccumulators;
    static constexpr bool    is_always_packed = false;

    static const TA * a_row(const gemm_args & g, int64_t ii, int64_t l0) {
        return static_cast<const TA *>(g.A) + ii * g.lda + l0;
    }

    static void pack_a(const gemm_args & g, int rm, int64_t ii, int64_t l0, int64_t l1, block_q8_0 * dst) {
        for (int i = 0; i < rm; ++i) {
            const TA * src = a_row(g, ii + i, l0);
            for (int64_t l = 0; l < l1 - l0; ++l, ++dst) {
                dst->d = src[l].d;
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst->qs), load_values(&src[l]));
            }
        }
    }

    // Accumulates blocks [l0, l1) of the RM x RN tile at A row ii, B row jj (see walk_tiles).
    template <int RM, int RN, class PA>
    static void tile(const gemm_args & g, const PA * A, int64_t lda, int64_t ii, int64_t jj, int64_t l0,
                     int64_t l1, float * park) {
        const block_q8_0 * B = static_cast<const block_q8_0 *>(g.B) + jj * g.ldb + l0;
        // The AVX-512 body of the same tile (sgemm-q0-avx512.cpp) where the processor has it.
        static const q0_tile_fn wide =
            quant_has_avx512_dots() ? q0_tile_avx512(RM, RN, std::is_same_v<PA, block_q4_0>) : nullptr;
        if (wide) {
            wide(A, lda, B, g.ldb, g.C + jj * g.ldc + ii, g.ldc, g.k, l0, l1, park);
            return;
        }
        __m256 acc[RN][RM];
        resume_accumulators(acc, l0, park);
        const __m256i min8 = _mm256_set1_epi8(-128);
        for (int64_t l = 0; l < l1 - l0; ++l) {
            __m256i bq[RN];
            float   bd[RN];
            __m256i has_min = _mm256_setzero_si256();
            for (int j = 0; j < RN; ++j) {
                const block_q8_0 * b = B + j * g.ldb + l;
                bq[j]   = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b->qs));
                bd[j]   = GGML_FP16_TO_FP32(b->d);
                has_min = _mm256_or_si256(has_min, _mm256_cmpeq_epi8(bq[j], min8));
            }
            // Quantised activations never hold -128, so the widened form is the rare path.
            const bool use_sign_trick = _mm256_testz_si256(has_min, has_min);
            for (int i = 0; i < RM; ++i) {
                const PA *    a_blk = A + i * lda + l;
                const __m256i a     = load_values(a_blk);
                const __m256i abs_a = _mm256_abs_epi8(a);
                const float   ad    = GGML_FP16_TO_FP32(a_blk->d);
                for (int j = 0; j < RN; ++j) {
                    const __m256i w = __builtin_expect(use_sign_trick, 1)
                                          ? simd::avx2::dot_i8_sign_trick(abs_a, a, bq[j])
                                          : simd::avx2::dot_i8_widened(a, bq[j]);
                    acc[j][i] = _mm256_fmadd_ps(_mm256_set1_ps(ad * bd[j]), _mm256_cvtepi32_ps(w), acc[j][i]);
                }
            }
        }
        park_or_store(g, acc, ii, jj, l1, park);
    }

    template <int RM, int RN>
    static void step(const gemm_args & g, int64_t m0, int64_t m1, int64_t n0, int64_t n1) {
        walk_tiles<sgemm_q0_tiler, RM, RN>(g, m0, m1, n0, n1);
    }

    template <int RM, int RN>
    static constexpr tile_shape shape() { return {RM, RN, &step<RM, RN>}; }

    // By (A rows left, B rows left), each capped at 4: never more than 8 accumulators.
    static constexpr tile_shape shapes[4][4] = {
        {shape<1, 1>(), shape<1, 2>(), shape<1, 3>(), shape<1, 4>()},
        {shape<2, 1>(), shape<2, 2>(), shape<2, 3>(), shape<2, 4>()},
        {shape<3, 1>(), shape<3, 2>(), shape<3, 2>(), shape<2, 4>()},
        {shape<4, 1>(), shape<4, 2>(), shape<4, 2>(), shape<4, 2>()},
    };
    // The same for the AVX-512 bodies, whose 32 registers hold four rows against two B pairs: each
    // A block is loaded, offset and scaled once for four B rows instead of two (a prompt's
    // products at one thread: a sixth of their time). Which tile covers a result changes none of
    // its bits.
    static constexpr tile_shape wide_shapes[4][4] = {
        {shape<1, 1>(), shape<1, 2>(), shape<1, 3>(), shape<1, 4>()},
        {shape<2, 1>(), shape<2, 2>(), shape<2, 3>(), shape<2, 4>()},
        {shape<3, 1>(), shape<3, 2>(), shape<3, 3>(), shape<3, 4>()},
        {shape<4, 1>(), shape<4, 2>(), shape<4, 3>(), shape<4, 4>()},
    };

    static void cover(const gemm_args & g, int64_t m, int64_t n) {
        cover_with_tiles(g, has_wide_q0_tiles() ? wide_shapes : shapes, 0, m, 0, n);
    }
};

} // namespace

bool has_wide_q0_tiles() {
    return quant_has_avx512_dots() && has_wide_tiles();
}

void gemm_q8_0_q8_0(const gemm_args & g, int64_t m, int64_t n) {
    sgemm_q0_tiler<block_q8_0>::cover(g, m, n);
}

void gemm_q4_0_q8_0(const gemm_args & g, int64_t m, int64_t n) {
    sgemm_q0_tiler<block_q4_0>::cover(g, m, n);
}

} // namespace qlfn::sgemm
