// Wide float tiles of the tiled product for processors with AVX-512: A in F32, F16 or BF16, B in
// F32, result F32, k a multiple of 8. A 512-bit register holds the eight-lane accumulators of two
// neighbouring A rows against one B row, so each lane still sees the fused multiply-adds of one
// result in increasing k, and the halves are summed by the same fixed fold as the AVX2 tiles: the
// results equal sgemm_ref bit for bit. 12 A rows x 4 B rows keep 24 registers of accumulators
// beside six A pairs and one B vector. Covers whole tiles only; sgemm-float.cpp covers the rest.
//
// Compiled with -mavx512f and called only after has_wide_tiles(): nothing here may be shared with
// the AVX2 code (no inline helpers of other headers are used, so no AVX-512 copy of one can be
// picked by the linker for the rest of the library).
// GCC 12's AVX-512 headers pass an undefined vector as the unused source of unmasked operations
// and then warn that it may be uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "ggml.h"
#include "sgemm-tiling.h"

namespace qlfn::sgemm {
namespace {

constexpr int kPairs = kWideRows / 2;

inline __m256 widen8(const float * p) { return _mm256_loadu_ps(p); }
inline __m256 widen8(const ggml_fp16_t * p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}
inline __m256 widen8(const ggml_bf16_t * p) {
    const __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    return _mm256_castsi256_ps(_mm256_slli_epi32(w, 16));
}

// Eight B values in both halves.
inline __m512 broadcast8(const float * p) {
    return _mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_castps_pd(_mm256_loadu_ps(p))));
}

// Each half folded as the AVX2 tiles fold one accumulator (lane q + lane q+4, then
// (s0 + s2) + (s1 + s3)); every addition pairs the same operands, so the sums are identical.
inline void store_pair_sums(__m512 v, float * lo, float * hi) {
    const __m512 s = _mm512_add_ps(v, _mm512_shuffle_f32x4(v, v, 0xB1)); // 128-bit blocks swapped
    const __m512 r = _mm512_add_ps(s, _mm512_permute_ps(s, 0x4E));      // lanes 2, 3 onto 0, 1
    const __m512 f = _mm512_add_ps(r, _mm512_permute_ps(r, 0xB1));      // lane 1 onto 0
    *lo            = _mm512_cvtss_f32(f);
    *hi            = _mm_cvtss_f32(_mm512_extractf32x4_ps(f, 2));
}

template <class TA>
struct wide_float_tiler {
    using packed_t                          = float;
    static constexpr int64_t a_bytes_per_k  = sizeof(float);
    static constexpr int64_t b_bytes_per_k  = sizeof(float);
    static constexpr int64_t k_step         = 8;
    // Half of L1: the panel stays while the block's B rows stream past it from L2.
    static constexpr int64_t panel_bytes      = 24 * 1024;
    static constexpr int     max_tile_results = kWideRows * kWideCols;
    static constexpr bool    is_always_packed = true;

    static const TA * a_row(const gemm_args & g, int64_t ii, int64_t l0) {
        return static_cast<const TA *>(g.A) + ii * g.lda + l0;
    }

    // Packed panel, widened to single precision: for each step of eight k, the rm / 2 row pairs
    // one after another, each pair as [eight values of the even row, eight of the odd row], so a
    // tile reads its A operands of a step as consecutive 512-bit vectors.
    static void pack_a(const gemm_args & g, int rm, int64_t ii, int64_t l0, int64_t l1, float * dst) {
        const int pairs = rm / 2;
        for (int i = 0; i < rm; ++i) {
            const TA * src = a_row(g, ii + i, l0);
            float *    out = dst + (i / 2) * 16 + (i % 2) * 8;
            for (int64_t l = 0; l < l1 - l0; l += 8, out += pairs * 16) {
                _mm256_store_ps(out, widen8(src + l));
            }
        }
    }

    template <int RM, int RN, class PA>
    static void tile(const gemm_args & g, const PA * A, int64_t /*a_stride*/, int64_t ii, int64_t jj, int64_t l0,
                     int64_t l1, float * park) {
        static_assert(RM % 2 == 0, "wide tiles hold row pairs");
        constexpr int P = RM / 2;
        const float * B = static_cast<const float *>(g.B) + jj * g.ldb + l0;
        __m512 acc[RN][P];
        for (int j = 0; j < RN; ++j) {
            for (int p = 0; p < P; ++p) {
                acc[j][p] = l0 == 0 ? _mm512_setzero_ps() : _mm512_load_ps(park + 16 * (j * P + p));
            }
        }
        for (int64_t l = 0; l < l1 - l0; l += 8, A += P * 16) {
            __m512 a[P];
            for (int p = 0; p < P; ++p) {
                a[p] = _mm512_load_ps(A + 16 * p);
            }
            for (int j = 0; j < RN; ++j) {
                const __m512 b = broadcast8(B + j * g.ldb + l);
                for (int p = 0; p < P; ++p) {
                    acc[j][p] = _mm512_fmadd_ps(a[p], b, acc[j][p]);
                }
            }
        }
        if (l1 < g.k) {
            for (int j = 0; j < RN; ++j) {
                for (int p = 0; p < P; ++p) {
                    _mm512_store_ps(park + 16 * (j * P + p), acc[j][p]);
                }
            }
            return;
        }
        for (int j = 0; j < RN; ++j) {
            float * c = g.C + (jj + j) * g.ldc + ii;
            for (int p = 0; p < P; ++p) {
                store_pair_sums(acc[j][p], c + 2 * p, c + 2 * p + 1);
            }
        }
    }
};

} // namespace

void gemm_wide_f32_f32(const gemm_args & g, int64_t m, int64_t n) {
    walk_tiles<wide_float_tiler<float>, kWideRows, kWideCols>(g, 0, m, 0, n);
}

void gemm_wide_f16_f32(const gemm_args & g, int64_t m, int64_t n) {
    walk_tiles<wide_float_tiler<ggml_fp16_t>, kWideRows, kWideCols>(g, 0, m, 0, n);
}

void gemm_wide_bf16_f32(const gemm_args & g, int64_t m, int64_t n) {
    walk_tiles<wide_float_tiler<ggml_bf16_t>, kWideRows, kWideCols>(g, 0, m, 0, n);
}

} // namespace qlfn::sgemm
