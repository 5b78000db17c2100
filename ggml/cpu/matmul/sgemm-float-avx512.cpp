// Wide float tiles of the tiled product for processors with AVX-512: A in F32, F16 or BF16, B in
// F32, result F32, k a multiple of 8. A 512-bit register holds the eight-lane accumulators of one
// A row against two neighbouring B rows, so each lane still sees the fused multiply-adds of one
// result in increasing k, and the halves are summed by the same fixed fold as the AVX2 tiles: the
// results equal sgemm_ref bit for bit. A tile is 4 A rows x up to 12 B rows: 24 registers of
// accumulators beside six B pairs and one A vector. Covers whole tiles only; sgemm-float.cpp
// covers the rest.
//
// Compiled with -mavx512f and called only after has_wide_tiles(): nothing here may be shared with
// the AVX2 code (no inline helper of another header is left out of line here, so no AVX-512 copy
// of one can be picked by the linker for the rest of the library).

// GCC 12's AVX-512 headers pass an undefined vector as the unused source of unmasked operations
// and then warn that it may be uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "ggml.h"
#include "sgemm-tiling.h"

namespace qlfn::sgemm {
namespace {

constexpr int kMaxPairs = kWideCols / 2;

// Eight A values, widened exactly, in both halves.
inline __m512 broadcast8(__m256 v) { return _mm512_castpd_ps(_mm512_broadcast_f64x4(_mm256_castps_pd(v))); }
inline __m512 broadcast8(const float * p) { return broadcast8(_mm256_loadu_ps(p)); }
inline __m512 broadcast8(const ggml_fp16_t * p) {
    return broadcast8(_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))));
}
inline __m512 broadcast8(const ggml_bf16_t * p) {
    const __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    return broadcast8(_mm256_castsi256_ps(_mm256_slli_epi32(w, 16)));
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

// Half of L1: a packed panel of B stays while the A rows of a block stream past it.
constexpr int64_t kPanelBytes = 24 * 1024;

// The B rows jj .. jj + 2P - 1 over k range [l0, l1), packed for the tiles: for each step of eight
// k, the P row pairs one after another, each as [eight values of the even row, eight of the odd],
// so a tile reads its B operands of a step as consecutive 512-bit vectors.
template <int P>
void pack_b(const gemm_args & g, int64_t jj, int64_t l0, int64_t l1, float * dst) {
    const float * src = static_cast<const float *>(g.B) + jj * g.ldb + l0;
    // Step by step across the rows (not row by row): the 2P rows are read as parallel streams,
    // which keeps many misses in flight when B comes from the last-level cache or memory.
    for (int64_t l = 0; l < l1 - l0; l += 8) {
        for (int j = 0; j < 2 * P; ++j, dst += 8) {
            _mm256_store_ps(dst, _mm256_loadu_ps(src + j * g.ldb + l));
        }
    }
}

// Accumulates k range [l0, l1) of the tile at A row ii, B row jj from the packed panel b: from
// zero at the first panel, else from park; parks again while k goes on, else stores the results.
template <class TA, int P>
void tile(const gemm_args & g, const float * b, int64_t ii, int64_t jj, int64_t l0, int64_t l1, float * park) {
    constexpr int R = kWideRows;
    const TA *    A = static_cast<const TA *>(g.A) + ii * g.lda + l0;
    __m512        acc[R][P];
    for (int i = 0; i < R; ++i) {
        for (int p = 0; p < P; ++p) {
            acc[i][p] = l0 == 0 ? _mm512_setzero_ps() : _mm512_load_ps(park + 16 * (i * P + p));
        }
    }
    for (int64_t l = 0; l < l1 - l0; l += 8, b += P * 16) {
        __m512 bv[P];
        for (int p = 0; p < P; ++p) {
            bv[p] = _mm512_load_ps(b + 16 * p);
        }
        for (int i = 0; i < R; ++i) {
            const __m512 a = broadcast8(A + i * g.lda + l);
            for (int p = 0; p < P; ++p) {
                acc[i][p] = _mm512_fmadd_ps(a, bv[p], acc[i][p]);
            }
        }
    }
    if (l1 < g.k) {
        for (int i = 0; i < R; ++i) {
            for (int p = 0; p < P; ++p) {
                _mm512_store_ps(park + 16 * (i * P + p), acc[i][p]);
            }
        }
        return;
    }
    for (int i = 0; i < R; ++i) {
        for (int p = 0; p < P; ++p) {
            float * c = g.C + (jj + 2 * p) * g.ldc + ii + i;
            store_pair_sums(acc[i][p], c, c + g.ldc);
        }
    }
}

// This thread's share of the tiles of R A rows x 2P B rows over A rows [0, m) and B rows [n0, n1),
// numbered along B rows first as in walk_tiles, so a thread owns whole runs of A rows. The walk
// keeps a block of A rows close (L2 and a share of the last-level cache; read from memory once)
// while B goes past it in packed panels of L1 size: for each B tile and k panel, the panel serves
// every tile of the block, so the larger the block, the less B is packed again. A tile that spans several panels parks its accumulators in between, so
// each result still sees one unbroken sequence of multiply-adds in increasing k.
template <class TA, int P>
void walk(const gemm_args & g, int64_t m, int64_t n0, int64_t n1) {
    constexpr int R      = kWideRows;
    const int64_t ytiles = m / R;
    const int64_t xtiles = (n1 - n0) / (2 * P);
    const tile_run run   = thread_share(ytiles * xtiles, g.ith, g.nth);
    if (run.start >= run.end) {
        return;
    }
    const int64_t a_block_bytes = R * g.k * (int64_t) sizeof(TA) > 0 ? R * g.k * (int64_t) sizeof(TA) : 1;
    int64_t       block         = wide_block_budget_bytes(g.nth) / a_block_bytes;
    block                       = block < 1 ? 1 : block > kMaxBlockTiles ? kMaxBlockTiles : block;
    // Panels of equal length (a multiple of 8) within the L1 budget, so none is a sliver.
    const int64_t panel_max     = kPanelBytes / (2 * P * (int64_t) sizeof(float)) / 8 * 8;
    const int64_t panels        = g.k > 0 ? (g.k + panel_max - 1) / panel_max : 1;
    const int64_t panel         = ((g.k + panels - 1) / panels + 7) / 8 * 8;

    alignas(64) float park[kMaxBlockTiles][R * P * 16];
    alignas(64) float packed[kPanelBytes / sizeof(float)];
    const int64_t y_first = run.start / xtiles;
    const int64_t y_last  = (run.end - 1) / xtiles;
    for (int64_t yb = y_first; yb <= y_last; yb += block) {
        const int64_t y_stop = yb + block < y_last + 1 ? yb + block : y_last + 1;
        for (int64_t x = 0; x < xtiles; ++x) {
            // The rows of the block whose tile in this column belongs to the run.
            const int64_t y0 = yb * xtiles + x < run.start ? yb + 1 : yb;
            const int64_t y1 = (y_stop - 1) * xtiles + x >= run.end ? y_stop - 1 : y_stop;
            if (y0 >= y1) {
                continue;
            }
            const int64_t jj = n0 + x * 2 * P;
            int64_t       l0 = 0;
            do {
                const int64_t l1 = l0 + panel < g.k ? l0 + panel : g.k;
                pack_b<P>(g, jj, l0, l1, packed);
                for (int64_t y = y0; y < y1; ++y) {
                    tile<TA, P>(g, packed, y * R, jj, l0, l1, park[y - yb]);
                }
                l0 = l1;
            } while (l0 < g.k);
        }
    }
}

// Whole tiles of [0, m / R * R) x [0, n): twelve B rows at a time, then one narrower tile column
// for the even number of rows left; an odd last row is left to the caller.
template <class TA>
void gemm_wide(const gemm_args & g, int64_t m, int64_t n) {
    const int64_t n12 = n / kWideCols * kWideCols;
    walk<TA, kMaxPairs>(g, m, 0, n12);
    switch ((n - n12) / 2) {
    case 5: walk<TA, 5>(g, m, n12, n); break;
    case 4: walk<TA, 4>(g, m, n12, n); break;
    case 3: walk<TA, 3>(g, m, n12, n); break;
    case 2: walk<TA, 2>(g, m, n12, n); break;
    case 1: walk<TA, 1>(g, m, n12, n); break;
    default: break;
    }
}

} // namespace

void gemm_wide_f32_f32(const gemm_args & g, int64_t m, int64_t n) { gemm_wide<float>(g, m, n); }
void gemm_wide_f16_f32(const gemm_args & g, int64_t m, int64_t n) { gemm_wide<ggml_fp16_t>(g, m, n); }
void gemm_wide_bf16_f32(const gemm_args & g, int64_t m, int64_t n) { gemm_wide<ggml_bf16_t>(g, m, n); }

} // namespace qlfn::sgemm
