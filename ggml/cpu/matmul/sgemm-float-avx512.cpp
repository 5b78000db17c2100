// Wide float tiles of the tiled product for processors with AVX-512: A in F32, F16 or BF16, B in
// F32, result F32, k a multiple of 8. A 512-bit register holds the eight-lane accumulators of one
// A row against two neighbouring B rows, so each lane still sees the fused multiply-adds of one
// result in increasing k, and the halves are summed by the same fixed fold as the AVX2 tiles: the
// results equal sgemm_ref bit for bit. A tile is 4 A rows x up to 12 B rows: 24 registers of
// accumulators beside six B pairs and one A vector. The walk: sgemm-wide-walk.h, or passes over a
// B packed once for all the tasks of a call (their record is kept by sgemm-float.cpp).
//
// Compiled with -mavx512f and called only after has_wide_tiles(): nothing here may be shared with
// the AVX2 code (no inline helper of another header is left out of line here, so no AVX-512 copy
// of one can be picked by the linker for the rest of the library).

// GCC 12's AVX-512 headers pass an undefined vector as the unused source of unmasked operations
// and then warn that it may be uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "ggml.h"
#include "sgemm-pair-sums-avx512.h"
#include "sgemm-wide-walk.h"

namespace qlfn::sgemm {
namespace {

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

struct avx512_kernel {
    static constexpr int  rows          = 4;
    static constexpr bool fetches_ahead  = true;
    static constexpr bool groups_b_tiles = true;

    // With Ahead each step also fetches one line of two of the next tile's A rows (a line holds two
    // steps of a row), so the next tile finds its rows in L2 instead of waiting on the last-level
    // cache.
    // next_park, where not null, holds the parked accumulators of the tile the walk takes next: the
    // last steps fetch them into L1, so that tile's first multiply-adds do not wait on L2 for them
    // (one thread: 1.015 to 1.02 times as fast).
    template <class TA, int C, bool Ahead>
    static void tile(const gemm_args & g, const float * b, int64_t ii, int64_t jj, int64_t l0, int64_t l1,
                     float * park, const TA * next, const float * next_park = nullptr) {
        static_assert(C % 2 == 0, "B rows go in pairs");
        constexpr int R = rows;
        constexpr int P = C / 2;
        const TA *    A = static_cast<const TA *>(g.A) + ii * g.lda + l0;
        // The loops over rows and pairs are unrolled by hand: left rolled, GCC kept the
        // accumulators in an array on the stack, storing and loading all of them around the step
        // loop (one thread: 1.05 to 1.1 times as fast unrolled). A k range from zero starts from
        // zeros read like a park, for the same reason.
        alignas(64) static const float zeros[R * P * 16] = {};
        const float * from = l0 == 0 ? zeros : park;
        __m512        acc[R][P];
        #pragma GCC unroll 16
        for (int i = 0; i < R; ++i) {
            #pragma GCC unroll 16
            for (int p = 0; p < P; ++p) {
                acc[i][p] = _mm512_load_ps(from + 16 * (i * P + p));
            }
        }
        auto step = [&](int64_t l) __attribute__((always_inline)) {
            if constexpr (Ahead) {
                const TA * ahead = next + ((l >> 3) & 1) * 2 * g.lda + (l & ~(int64_t) 15);
                _mm_prefetch(reinterpret_cast<const char *>(ahead), _MM_HINT_T1);
                _mm_prefetch(reinterpret_cast<const char *>(ahead + g.lda), _MM_HINT_T1);
            }
            __m512 bv[P];
            #pragma GCC unroll 16
            for (int p = 0; p < P; ++p) {
                bv[p] = _mm512_load_ps(b + 16 * p);
            }
            #pragma GCC unroll 16
            for (int i = 0; i < R; ++i) {
                const __m512 a = broadcast8(A + i * g.lda + l);
                #pragma GCC unroll 16
                for (int p = 0; p < P; ++p) {
                    acc[i][p] = _mm512_fmadd_ps(a, bv[p], acc[i][p]);
                }
            }
            b += C * 8;
        };
        // One line of 64 bytes every other step (16 floats of k) through the last 2 * R * P steps,
        // the first line before them (without a next park, a line of b). One loop without a test:
        // split in two at the first fetch, the loops passed the accumulators through the stack.
        constexpr int64_t park_lines = R * P;
        const int64_t     len        = l1 - l0;
        const int64_t     fetch_at   = next_park != nullptr ? len - 16 * park_lines : len;
        const float *     fetch_base = next_park != nullptr ? next_park : b;
        const char *      fetched    = reinterpret_cast<const char *>(fetch_base);
        for (int64_t l = 0; l < len; l += 8) {
            const int64_t ahead = l - fetch_at > 0 ? l - fetch_at : 0;
            _mm_prefetch(fetched + (ahead & ~(int64_t) 15) * (int64_t) sizeof(float), _MM_HINT_T0);
            step(l);
        }
        if (l1 < g.k) {
            #pragma GCC unroll 16
            for (int i = 0; i < R; ++i) {
                #pragma GCC unroll 16
                for (int p = 0; p < P; ++p) {
                    _mm512_store_ps(park + 16 * (i * P + p), acc[i][p]);
                }
            }
            return;
        }
        static_assert(R == 4, "the results of a B row pair are stored four rows at a time");
        #pragma GCC unroll 16
        for (int p = 0; p < P; ++p) {
            float * c = g.C + (jj + 2 * p) * g.ldc + ii;
            store_pair_sums(acc[0][p], acc[1][p], acc[2][p], acc[3][p], c, c + g.ldc);
        }
    }
};

// The tiles of the even number of B rows left beside the B tiles of twelve: one narrower tile column.
template <class TA>
wide_cover gemm_wide_rest(const gemm_args & g, int64_t m, int64_t n) {
    using K           = avx512_kernel;
    const int64_t n12 = n / 12 * 12;
    switch ((n - n12) / 2) {
    case 5: walk_wide<K, TA, 10>(g, m, n12, n); break;
    case 4: walk_wide<K, TA, 8>(g, m, n12, n); break;
    case 3: walk_wide<K, TA, 6>(g, m, n12, n); break;
    case 2: walk_wide<K, TA, 4>(g, m, n12, n); break;
    case 1: walk_wide<K, TA, 2>(g, m, n12, n); break;
    default: break;
    }
    return {m / K::rows * K::rows, n / 2 * 2};
}

// Whole tiles of [0, m / 4 * 4) x [0, n / 2 * 2): twelve B rows at a time, then the rest.
template <class TA>
wide_cover gemm_wide(const gemm_args & g, int64_t m, int64_t n) {
    walk_wide<avx512_kernel, TA, 12>(g, m, 0, n / 12 * 12);
    return gemm_wide_rest<TA>(g, m, n);
}

// One pass over B packed once for the call (see wide_pass_avx512_f32_f32): B tile by B tile, each k
// panel serving every tile row of the pass, as walk_wide visits a block. After the B tiles of 12,
// the rest columns (fewer, an even number) go as one narrower B tile through the same pass, packed
// a panel at a time from B itself: walked apart they would read all of A once more from memory
// for a few columns (one thread, n 512: 1.003 to 1.027 times as fast).
static_assert(kWideSharedRows == avx512_kernel::rows, "the shared walk's units are the tile's rows");

// The tile of `cols` B rows (12 or fewer, even) at A row ii, B row jj.
template <class TA, bool Ahead>
void column_tile(int64_t cols, const gemm_args & g, const float * b, int64_t ii, int64_t jj, int64_t l0,
                 int64_t l1, float * park, const TA * next, const float * next_park = nullptr) {
    using K = avx512_kernel;
    switch (cols) {
    case 12: K::tile<TA, 12, Ahead>(g, b, ii, jj, l0, l1, park, next, next_park); break;
    case 10: K::tile<TA, 10, Ahead>(g, b, ii, jj, l0, l1, park, next, next_park); break;
    case 8:  K::tile<TA, 8, Ahead>(g, b, ii, jj, l0, l1, park, next, next_park); break;
    case 6:  K::tile<TA, 6, Ahead>(g, b, ii, jj, l0, l1, park, next, next_park); break;
    case 4:  K::tile<TA, 4, Ahead>(g, b, ii, jj, l0, l1, park, next, next_park); break;
    case 2:  K::tile<TA, 2, Ahead>(g, b, ii, jj, l0, l1, park, next, next_park); break;
    default: break;
    }
}

// B rows [jj, jj + cols) over k range [l0, l1) in pack_b_panel's layout.
void pack_rest_panel(const gemm_args & g, int64_t cols, int64_t jj, int64_t l0, int64_t l1, float * dst) {
    const float * src = static_cast<const float *>(g.B) + jj * g.ldb + l0;
    for (int64_t l = 0; l < l1 - l0; l += 8) {
        for (int64_t j = 0; j < cols; ++j, dst += 8) {
            _mm256_store_ps(dst, _mm256_loadu_ps(src + j * g.ldb + l));
        }
    }
}

template <class TA>
void wide_pass(const gemm_args & g, float * bpack, int64_t xtiles, int64_t rest_cols, int64_t lo, int64_t hi,
               wide_ready_fn ready, void * ctx) {
    using K                 = avx512_kernel;
    constexpr int C         = kWideSharedCols;
    constexpr int R         = K::rows;
    const int64_t panel_max = kWidePanelBytes / (C * (int64_t) sizeof(float)) / 8 * 8;
    const int64_t panels    = g.k > 0 ? (g.k + panel_max - 1) / panel_max : 1;
    const int64_t panel     = ((g.k + panels - 1) / panels + 7) / 8 * 8;
    // As in walk_wide: a pass well past L2 fetches each next tile's A rows while a tile computes.
    const bool        ahead = (hi - lo) * R * g.k * (int64_t) sizeof(TA) >= 2 * l2_budget_bytes();
    const TA *        A     = static_cast<const TA *>(g.A);
    // B tile x < xtiles is the shared one; x == xtiles, where rest_cols > 0, the rest columns.
    const int64_t     xall  = xtiles + (rest_cols > 0 ? 1 : 0);
    alignas(64) float rest_b[kWidePanelBytes / sizeof(float)];
    // Tile x's B at k panel [l0, l1): the shared copy (packed here first where ready is null), or
    // the rest columns packed here.
    auto b_of = [&](int64_t x, int64_t l0, int64_t l1) -> const float * {
        if (x < xtiles) {
            float * b = bpack + x * C * g.k + l0 * C;
            if (ready == nullptr) {
                pack_b_panel<C>(g, x * C, l0, l1, b);
            } else {
                ready(ctx, x + 1);
            }
            return b;
        }
        pack_rest_panel(g, rest_cols, xtiles * C, l0, l1, rest_b);
        return rest_b;
    };
    auto cols_of = [&](int64_t x) { return x < xtiles ? (int64_t) C : rest_cols; };
    // As in walk_wide: the k panels outside groups of B tiles, so the pass's A rows of one panel
    // stay in L2 while the group's B tiles go by; the last B tile of a group fetches the rows of
    // the panel after, and each tile a few lines of the next packed B panel (one thread, against
    // the walk above: 1.05 to 1.1 times as fast).
    constexpr int64_t P      = R * C * 8; // floats parked per tile
    const int64_t     rows   = hi - lo;
    int64_t           group  = 1;
    float *           parked = nullptr;
    if (panels > 1) {
        group  = kWideParkBytes / (rows * P * (int64_t) sizeof(float));
        group  = group < 1 ? 1 : group > xall ? xall : group;
        parked = group > 1 ? wide_park_scratch(rows * group * P) : nullptr;
        group  = parked != nullptr ? group : 1; // refused: one B tile at a time, parked below
    }
    if (group > 1) {
        for (int64_t xg = 0; xg < xall; xg += group) {
            const int64_t xg_stop = xg + group < xall ? xg + group : xall;
            int64_t       l0      = 0;
            do {
                const int64_t l1   = l0 + panel < g.k ? l0 + panel : g.k;
                const bool    more = l1 < g.k;
                const int64_t nl0  = more ? l1 : 0;
                for (int64_t x = xg; x < xg_stop; ++x) {
                    const float * b       = b_of(x, l0, l1);
                    const int64_t cols    = cols_of(x);
                    float *       tpark   = parked + (x - xg) * rows * P;
                    const bool    inner   = x + 1 < xg_stop;
                    const bool    ahead_a = !inner && (more || xg_stop < xall);
                    // The pass's first B tile at its first panel is the first to read the pass's A
                    // rows, which no tile before fetched: alone, each of its tiles fetches the rows
                    // of the next (one thread, 2048 x 2048 * 512: 1.005 times as fast; at fifteen
                    // threads, where the rows share the memory's bandwidth, no faster).
                    const bool    first   = g.nth == 1 && xg == 0 && x == 0 && l0 == 0;
                    // The packed B panel after this one: the group's next tile's, else the group's
                    // first at the next panel, else the next group's first (only a hint: another
                    // task may still be packing that one; none for the rest columns).
                    const int64_t nx     = inner ? x + 1 : more ? xg : xg_stop;
                    const float * nbf    = bpack + nx * C * g.k + (inner ? l0 : nl0) * C;
                    const char *  nb     = reinterpret_cast<const char *>(nbf);
                    const int64_t lines  = nx < xtiles ? (l1 - l0) * C * 4 / 64 : 0; // of 64 bytes
                    const int64_t per    = (lines + rows - 1) / rows;
                    // Packing here, the B rows of that panel too: the lines of the copy are fetched
                    // all the same, or each store of the packing waits on memory for its line.
                    const int64_t    f0    = inner ? l0 : nl0;
                    const int64_t    f1    = f0 + panel < g.k ? f0 + panel : g.k;
                    const int64_t    calls = ready == nullptr && nx < xtiles ? rows : 0;
                    next_panel_fetch rows_ahead(g, C, nx * C, f0, f1, calls);
                    for (int64_t y = lo; y < hi; ++y) {
                        const int64_t e1 = (y - lo + 1) * per < lines ? (y - lo + 1) * per : lines;
                        for (int64_t e = (y - lo) * per; e < e1; ++e) {
                            _mm_prefetch(nb + e * 64, _MM_HINT_T1);
                        }
                        rows_ahead.step();
                        // The group's parks lie in the order the tiles are visited.
                        float *       tp = tpark + (y - lo) * P;
                        const float * np = x + 1 < xg_stop || y + 1 < hi ? tp + P : more ? parked : nullptr;
                        if (ahead_a) {
                            const TA * next = A + y * R * g.lda + nl0;
                            column_tile<TA, true>(cols, g, b, y * R, x * C, l0, l1, tp, next, np);
                        } else if (first && y + 1 < hi) {
                            const TA * next = A + (y + 1) * R * g.lda;
                            column_tile<TA, true>(cols, g, b, y * R, x * C, l0, l1, tp, next, np);
                        } else {
                            column_tile<TA, false>(cols, g, b, y * R, x * C, l0, l1, tp, nullptr, np);
                        }
                    }
                }
                l0 = l1;
            } while (l0 < g.k);
        }
        return;
    }
    alignas(64) float park[kMaxBlockTiles][R * C * 8];
    for (int64_t x = 0; x < xall; ++x) {
        const int64_t cols = cols_of(x);
        int64_t       l0   = 0;
        do {
            const int64_t l1  = l0 + panel < g.k ? l0 + panel : g.k;
            const int64_t nl0 = l1 < g.k ? l1 : 0; // the panel after: of this B tile, else of the next
            const float * b   = b_of(x, l0, l1);
            for (int64_t y = lo; y < hi; ++y) {
                if (ahead) {
                    const TA * next = y + 1 < hi ? A + (y + 1) * R * g.lda + l0 : A + lo * R * g.lda + nl0;
                    column_tile<TA, true>(cols, g, b, y * R, x * C, l0, l1, park[y - lo], next);
                } else {
                    column_tile<TA, false>(cols, g, b, y * R, x * C, l0, l1, park[y - lo], nullptr);
                }
            }
            l0 = l1;
        } while (l0 < g.k);
    }
}

} // namespace

wide_cover gemm_wide_avx512_f32_f32(const gemm_args & g, int64_t m, int64_t n) { return gemm_wide<float>(g, m, n); }
wide_cover gemm_wide_avx512_f16_f32(const gemm_args & g, int64_t m, int64_t n) {
    return gemm_wide<ggml_fp16_t>(g, m, n);
}
wide_cover gemm_wide_avx512_bf16_f32(const gemm_args & g, int64_t m, int64_t n) {
    return gemm_wide<ggml_bf16_t>(g, m, n);
}

void wide_pass_avx512_f32_f32(const gemm_args & g, float * bpack, int64_t xtiles, int64_t rest_cols,
                              int64_t lo, int64_t hi, wide_ready_fn ready, void * ctx) {
    wide_pass<float>(g, bpack, xtiles, rest_cols, lo, hi, ready, ctx);
}
void wide_pass_avx512_f16_f32(const gemm_args & g, float * bpack, int64_t xtiles, int64_t rest_cols,
                              int64_t lo, int64_t hi, wide_ready_fn ready, void * ctx) {
    wide_pass<ggml_fp16_t>(g, bpack, xtiles, rest_cols, lo, hi, ready, ctx);
}
void wide_pass_avx512_bf16_f32(const gemm_args & g, float * bpack, int64_t xtiles, int64_t rest_cols,
                               int64_t lo, int64_t hi, wide_ready_fn ready, void * ctx) {
    wide_pass<ggml_bf16_t>(g, bpack, xtiles, rest_cols, lo, hi, ready, ctx);
}

} // namespace qlfn::sgemm
