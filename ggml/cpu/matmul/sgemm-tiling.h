// How the tiled product walks its m x n result: the choice of tile shapes by rows left, the
// recursion over the leftovers, each thread's contiguous run of tiles, and the cache-blocked order
// in which a thread visits its run. Shared by the float and the 8-bit tilers, which supply the
// shape table and the tile bodies. The walk depends only on m and n, so every thread takes the same
// sequence of steps.
#pragma once

#include "simd-avx2.h"

#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace qlfn::sgemm {

// Argument record of one call (lives on the caller's stack). The element types of A and B are the
// tiler's business; C is always single precision.
struct gemm_args {
    const void * A;
    const void * B;
    float *      C;
    int64_t      k;
    int64_t      lda;
    int64_t      ldb;
    int64_t      ldc;
    int32_t      ith;
    int32_t      nth;
};

// A tile's accumulators around one k panel [l0, l1): zero at the first panel, else what the previous
// panel parked; afterwards parked again while k goes on, or summed into the tile's results of C.
template <int RM, int RN>
inline void resume_accumulators(__m256 (&acc)[RN][RM], int64_t l0, const float * park) {
    for (int j = 0; j < RN; ++j) {
        for (int i = 0; i < RM; ++i) {
            acc[j][i] = l0 == 0 ? _mm256_setzero_ps() : _mm256_load_ps(park + 8 * (j * RM + i));
        }
    }
}

template <int RM, int RN>
inline void park_or_store(const gemm_args & g, __m256 (&acc)[RN][RM], int64_t ii, int64_t jj, int64_t l1,
                          float * park) {
    if (l1 < g.k) {
        for (int j = 0; j < RN; ++j) {
            for (int i = 0; i < RM; ++i) {
                _mm256_store_ps(park + 8 * (j * RM + i), acc[j][i]);
            }
        }
        return;
    }
    for (int j = 0; j < RN; ++j) {
        float * c = g.C + (jj + j) * g.ldc + ii;
        for (int i = 0; i < RM; ++i) {
            c[i] = simd::avx2::hsum_fold(acc[j][i]);
        }
    }
}

// Tiles [start, end) of the current step for this thread.
struct tile_run {
    int64_t start;
    int64_t end;
};

inline tile_run thread_share(int64_t tiles, int ith, int nth) {
    const int64_t duty  = (tiles + nth - 1) / nth;
    const int64_t start = duty * ith;
    return {start, std::min(tiles, start + duty)};
}

// One step covers the RM x RN tiles that fit into A rows [m0, m1) and B rows [n0, n1).
using tile_step_fn = void (*)(const gemm_args & g, int64_t m0, int64_t m1, int64_t n0, int64_t n1);

struct tile_shape {
    int          rm;
    int          rn;
    tile_step_fn step;
};

// Cache budgets of the blocked walk: the B rows of one column block stay in the per-core L2 (three
// quarters of it, leaving room for the A panels passing through) while the thread's tile rows go
// by, and one k panel of a tile's A rows stays in L1 while the block's tiles reuse it. The budgets
// only order the work; results do not depend on them.
inline int64_t l2_budget_bytes() {
    static const int64_t budget = [] {
        const long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
        return l2 > 0 ? (int64_t) l2 / 4 * 3 : (int64_t) 512 * 1024;
    }();
    return budget;
}
constexpr int64_t kL1PanelBytes    = 8 * 1024;
constexpr int64_t kMaxBlockTiles   = 32;
constexpr int     kMaxAccumulators = 12; // of an AVX2 tile: the rest of the 16 registers hold operands
constexpr int     kMaxWideAccumulators = 16; // results of a tile with AVX-512 bodies (eight registers)
// Packing reads a panel once and writes it: for two tiles that costs about what their own second
// read of the rows costs (a decoding step's values times its eight soft-max rows, two tiles of
// three columns per row, ran a quarter faster unpacked). Three or more tiles gain from it.
constexpr int64_t kMinTilesPerPack = 3;

// Starts moving the A rows of the panel that follows [.., l1) of tile row ii towards L2 (the next
// panel of the same rows, or the first panel of the next tile row), so that packing it does not
// wait on memory: A streams from memory once per column block.
template <class Tiler, int RM>
inline void prefetch_next_panel(const gemm_args & g, int64_t ii, int64_t l1, int64_t panel, int64_t m1) {
    const bool    same_rows = l1 < g.k;
    const int64_t next_ii   = same_rows ? ii : ii + RM;
    const int64_t next_l0   = same_rows ? l1 : 0;
    const int64_t next_l1   = std::min(g.k, next_l0 + panel);
    if (next_ii + RM > m1) {
        return;
    }
    for (int i = 0; i < RM; ++i) {
        const char * begin = (const char *) Tiler::a_row(g, next_ii + i, next_l0);
        const char * end   = (const char *) Tiler::a_row(g, next_ii + i, next_l1);
        for (const char * p = begin; p < end; p += 64) {
            _mm_prefetch(p, _MM_HINT_T1);
        }
    }
}

// Runs this thread's share of one step: tiles are numbered along B rows first and the thread takes
// a contiguous run of them. Within the run it visits them blocked for the caches: column blocks of
// tiles, the run's tile rows, k panels (only when the block has several tiles in the row), then the
// tiles of the block. A tile that spans several
// panels parks its accumulators between them, so each result still sees one unbroken sequence of
// multiply-adds in increasing k and the blocking cannot change a bit of it.
//
// When a panel of A rows serves kMinTilesPerPack tiles or more it is first copied into a
// contiguous buffer (widened to the kernel's element type where the tiler does that exactly):
// rows of power-of-two length otherwise map the same k offset of every row to one L1 set, and the
// panel is evicted by the B rows streaming past it.
//
// Tiler provides:
//   packed_t                               the element of a packed A panel;
//   a_bytes_per_k, b_bytes_per_k, k_step   bytes per unit of k of a packed A row and of a B row,
//                                          and the k granularity of its loop;
//   panel_bytes, max_tile_results          the L1 budget of a packed panel, the largest RM x RN;
//   is_always_packed                       whether tiles read packed panels only (their own layout);
//   a_row(g, ii, l0) -> const T *          the unpacked A panel of rows from ii (stride lda);
//   pack_a(g, rm, ii, l0, l1, P * dst)     copies rm rows of k range [l0, l1) to dst (back to back,
//                                          unless the tiler reads a layout of its own);
//   tile<RM, RN>(g, a, a_stride, ii, jj, l0, l1, park)
//                                          accumulates k range [l0, l1) of the tile at A row ii and
//                                          B row jj from panel a (row i at a + i * a_stride), from
//                                          zero when l0 is 0 else from park, and writes C when l1
//                                          reaches k (else parks).
template <class Tiler, int RM, int RN>
void walk_tiles(const gemm_args & g, int64_t m0, int64_t m1, int64_t n0, int64_t n1) {
    static_assert(RM * RN <= Tiler::max_tile_results, "tile holds too many accumulators");
    using packed_t       = typename Tiler::packed_t;
    const int64_t ytiles = (m1 - m0) / RM;
    const int64_t xtiles = (n1 - n0) / RN;
    const tile_run run   = thread_share(ytiles * xtiles, g.ith, g.nth);
    if (run.start >= run.end) {
        return;
    }
    const int64_t b_block_bytes = std::max<int64_t>(1, RN * g.k * Tiler::b_bytes_per_k);
    const int64_t block_tiles   = std::clamp<int64_t>(l2_budget_bytes() / b_block_bytes, 1, kMaxBlockTiles);
    int64_t       panel         = Tiler::panel_bytes / (RM * Tiler::a_bytes_per_k);
    panel                       = std::max<int64_t>(Tiler::k_step, panel / Tiler::k_step * Tiler::k_step);

    alignas(64) float    park[kMaxBlockTiles][RM * RN * 8];
    alignas(64) packed_t packed[Tiler::panel_bytes / sizeof(packed_t) + 1];
    const int64_t y_first = run.start / xtiles;
    const int64_t y_last  = (run.end - 1) / xtiles;
    for (int64_t xb = 0; xb < xtiles; xb += block_tiles) {
        for (int64_t y = y_first; y <= y_last; ++y) {
            const int64_t x_begin = std::max(xb, run.start - y * xtiles);
            const int64_t x_end   = std::min({xb + block_tiles, xtiles, run.end - y * xtiles});
            const int64_t ii      = m0 + y * RM;
            const bool    reuse_a = Tiler::is_always_packed || x_end - x_begin >= kMinTilesPerPack;
            // A panel that serves one tile gains nothing from L1 and would only park in between.
            const int64_t step    = reuse_a ? panel : std::max<int64_t>(g.k, 1);
            int64_t       l0      = 0;
            do {
                const int64_t l1 = std::min(g.k, l0 + step);
                if (reuse_a) {
                    Tiler::pack_a(g, RM, ii, l0, l1, packed);
                    prefetch_next_panel<Tiler, RM>(g, ii, l1, panel, m1);
                    for (int64_t x = x_begin; x < x_end; ++x) {
                        Tiler::template tile<RM, RN>(g, packed, l1 - l0, ii, n0 + x * RN, l0, l1, park[x - x_begin]);
                    }
                } else {
                    for (int64_t x = x_begin; x < x_end; ++x) {
                        Tiler::template tile<RM, RN>(g, Tiler::a_row(g, ii, l0), g.lda, ii, n0 + x * RN, l0, l1,
                                                     park[x - x_begin]);
                    }
                }
                l0 = l1;
            } while (l0 < g.k);
        }
    }
}

// Covers the m0..m1 x n0..n1 block of C with tiles (the tiles pack their own panels).
// SHAPES is a MAX x MAX table indexed by (rows left - 1, B rows left - 1), each capped at MAX.
// After the largest fitting block, the A rows left below it are covered recursively and the B rows
// left beside it (over all A rows) by the loop, which keeps the nesting shallow.
template <int MAX>
void cover_with_tiles(const gemm_args & g, const tile_shape (&shapes)[MAX][MAX],
                int64_t m0, int64_t m1, int64_t n0, int64_t n1) {
    for (;;) {
        const int64_t r = std::min<int64_t>(m1 - m0, MAX);
        const int64_t c = std::min<int64_t>(n1 - n0, MAX);
        if (r <= 0 || c <= 0) {
            return;
        }
        const tile_shape & s = shapes[r - 1][c - 1];
        s.step(g, m0, m1, n0, n1);
        const int64_t mp = m0 + (m1 - m0) / s.rm * s.rm;
        const int64_t np = n0 + (n1 - n0) / s.rn * s.rn;
        cover_with_tiles(g, shapes, mp, m1, n0, np);
        n0 = np;
    }
}

// Wide float tiles (sgemm-wide-walk.h), for products large enough to fill many of them: the
// region [0, m) x [0, n) of C they covered (whole tiles only; the rest is the caller's). The
// AVX-512 ones (sgemm-float-avx512.cpp) only where has_wide_tiles() says the processor runs them.
struct wide_cover {
    int64_t m;
    int64_t n;
};
bool       has_wide_tiles();
// Whether products may take the 512-bit tiles where the processor has them (so by default).
// Refused, every product takes the AVX2 tiles, as on a processor without AVX-512 (the 8-bit ones
// the AVX2 tiles' walk, on whichever bodies): for tests and benchmarks that compare the two on one
// machine. Only while no product runs.
void       allow_wide_tiles(bool allowed);
// Whether the 8-bit products walk the four-by-four tiles of their AVX-512 bodies.
bool       has_wide_q0_tiles();
wide_cover gemm_wide_avx512_f32_f32(const gemm_args & g, int64_t m, int64_t n);
wide_cover gemm_wide_avx512_f16_f32(const gemm_args & g, int64_t m, int64_t n);
wide_cover gemm_wide_avx512_bf16_f32(const gemm_args & g, int64_t m, int64_t n);
wide_cover gemm_wide_avx2_f32_f32(const gemm_args & g, int64_t m, int64_t n);
wide_cover gemm_wide_avx2_f16_f32(const gemm_args & g, int64_t m, int64_t n);
wide_cover gemm_wide_avx2_bf16_f32(const gemm_args & g, int64_t m, int64_t n);
// Bytes of A rows a thread keeps close while B goes past them: its L2 and a share of the
// last-level cache (the wide walk's reuse of each packed B panel grows with the block).
int64_t wide_block_budget_bytes(int nth);
// The last-level cache one thread shares with the others, as the system lists it.
int64_t last_level_cache_bytes();
// The AVX2 lane-split tiles (sgemm-float.cpp) over the whole [0, m) x [0, n), whatever the cache
// budget: A rows in F32, F16 or BF16, k a multiple of 8, each thread with its own copy of B. The
// float products take them when that copy fits the thread's share of the last-level cache and the
// product is too small to share one copy between its tasks (below).
wide_cover gemm_lanes_avx2_f32_f32(const gemm_args & g, int64_t m, int64_t n);
wide_cover gemm_lanes_avx2_f16_f32(const gemm_args & g, int64_t m, int64_t n);
wide_cover gemm_lanes_avx2_bf16_f32(const gemm_args & g, int64_t m, int64_t n);
// The same with one packed B for the tasks of a call that run at the same time (they meet in a
// record, sgemm-shared-call.h), in the steps a task takes, so that a test can interleave tasks:
// join the call's record (null: the task would run alone), pack up to max_tiles B tiles of 6 rows
// nobody has claimed (returns how many), compute up to max_passes passes of 16-row panels (its own
// first, then from the back of other tasks' inside), leave. A task alone goes through all four.
class shared_call;
shared_call * lanes_join_avx2(const gemm_args & g, int64_t m, int64_t n, int atype);
int64_t       lanes_pack_avx2(shared_call * call, const gemm_args & g, int64_t m, int64_t n, int64_t max_tiles);
void lanes_compute_avx2(shared_call * call, const gemm_args & g, int64_t m, int64_t n, int atype, int64_t max_passes);
void lanes_leave(shared_call * call);

// The 512-bit tiles with one packed B for the tasks of a call that run at the same time (where
// lanes_share_b's conditions hold at more than one thread): B tiles of kWideSharedCols rows, each
// packed over all of k (pack_b_panel's layout), are the record's groups; tile rows of
// kWideSharedRows A rows its units. wide_pass_avx512_*: one pass, tile rows [lo, hi) (at most
// kMaxBlockTiles) against B tiles [0, xtiles), B tile x at bpack + x * kWideSharedCols * k,
// calling ready(ctx, x + 1) before it reads tile x (ready null: B is not packed yet, and the
// pass packs each panel of tile x into bpack as it first takes it); then, where rest_cols > 0,
// against the rest_cols B rows after the last B tile (an even number below kWideSharedCols, read
// from B itself). A whole call's passes take the columns [n / 12 * 12, n / 2 * 2) as that rest.
// The test steps, as the lanes' above: join (null: alone), pack up to max_tiles B tiles nobody
// claimed, compute up to max_passes passes (over the B tiles only), lanes_leave.
constexpr int kWideSharedRows = 4;
constexpr int kWideSharedCols = 12;
using wide_ready_fn = void (*)(void * ctx, int64_t x1);
using wide_pass_fn  = void (*)(const gemm_args & g, float * bpack, int64_t xtiles, int64_t rest_cols, int64_t lo,
                              int64_t hi, wide_ready_fn ready, void * ctx);
void       wide_pass_avx512_f32_f32(const gemm_args & g, float * bpack, int64_t xtiles, int64_t rest_cols,
                                    int64_t lo, int64_t hi, wide_ready_fn ready, void * ctx);
void       wide_pass_avx512_f16_f32(const gemm_args & g, float * bpack, int64_t xtiles, int64_t rest_cols,
                                    int64_t lo, int64_t hi, wide_ready_fn ready, void * ctx);
void       wide_pass_avx512_bf16_f32(const gemm_args & g, float * bpack, int64_t xtiles, int64_t rest_cols,
                                     int64_t lo, int64_t hi, wide_ready_fn ready, void * ctx);
shared_call * wide_join_avx512(const gemm_args & g, int64_t m, int64_t n, int atype);
int64_t       wide_pack_avx512(shared_call * call, const gemm_args & g, int64_t max_tiles);
void wide_compute_avx512(shared_call * call, const gemm_args & g, int64_t m, int64_t n, int atype, int64_t max_passes);

// The walk a float product of m x n results over k takes with nth tasks on this processor: the
// tiles of the table alone (small products), the AVX2 lane-split tiles over B packed by each
// thread or shared by the tasks, the AVX2 wide tiles, or the 512-bit ones alone or sharing B. The
// rows and columns a wide walk leaves go to the table's tiles.
enum class float_walk { table, lanes, lanes_shared, wide_avx2, wide_avx512, wide_avx512_shared };
float_walk float_walk_of(int64_t m, int64_t n, int64_t k, int nth);

// The five handled operand pairs (the result is always F32).
void gemm_f32_f32(const gemm_args & g, int64_t m, int64_t n);
void gemm_f16_f32(const gemm_args & g, int64_t m, int64_t n);
void gemm_bf16_f32(const gemm_args & g, int64_t m, int64_t n);
void gemm_q8_0_q8_0(const gemm_args & g, int64_t m, int64_t n);
void gemm_q4_0_q8_0(const gemm_args & g, int64_t m, int64_t n);

} // namespace qlfn::sgemm
