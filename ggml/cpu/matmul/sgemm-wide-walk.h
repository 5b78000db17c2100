// The walk of the wide float tiles (A in F32, F16 or BF16, B and C in F32, k a multiple of 8),
// shared by their AVX-512 and AVX2 kernels. A thread owns runs of A rows (tiles numbered along B
// rows first, as in walk_tiles) and keeps a block of them close (L2 and a share of the last-level
// cache; read from memory once) while B goes past in packed panels of L1 size: for each B tile
// and k panel, the panel serves every tile of the block, so the larger the block, the less B is
// packed again. A tile that spans several panels parks its accumulators in between, so each
// result still sees one unbroken sequence of multiply-adds in increasing k.
//
// Everything here is in an unnamed namespace on purpose: the including files are built for
// different instruction sets, and one shared out-of-line copy of a helper could be linked in its
// AVX-512 form for the AVX2 code too.
#pragma once

#include "sgemm-tiling.h"

#include <cstdlib>

namespace qlfn::sgemm {
namespace {

// Half of L1: a packed panel of B stays while the A rows of a block stream past it.
constexpr int64_t kWidePanelBytes = 24 * 1024;
// The parked accumulators of a block x group of B tiles (see walk_wide), beside the block's A
// rows of one k panel in L2.
constexpr int64_t kWideParkBytes = 384 * 1024;

// Room for the parked accumulators of the calling thread's walks, kept between calls and grown when
// a call needs more; null when the system refuses the memory (the walk then parks on its stack).
inline float * wide_park_scratch(int64_t floats) {
    struct buffer {
        float * data  = nullptr;
        int64_t count = 0;
        ~buffer() { std::free(data); }
    };
    static thread_local buffer buf;
    if (floats > buf.count) {
        std::free(buf.data);
        const size_t bytes = ((size_t) floats * sizeof(float) + 63) / 64 * 64;
        buf.data           = static_cast<float *>(std::aligned_alloc(64, bytes));
        buf.count          = buf.data != nullptr ? floats : 0;
    }
    return buf.data;
}

// The B rows jj .. jj + C - 1 over k range [l0, l1), packed step by step: for each step of eight
// k, the eight values of each row one after another, so a tile reads a step's B operands as
// consecutive vectors (for 512-bit kernels, row pairs). Read across the rows (not row by row):
// the C rows are parallel streams, which keeps many misses in flight when B comes from the
// last-level cache or memory.
template <int C>
void pack_b_panel(const gemm_args & g, int64_t jj, int64_t l0, int64_t l1, float * dst) {
    const float * src = static_cast<const float *>(g.B) + jj * g.ldb + l0;
    for (int64_t l = 0; l < l1 - l0; l += 8) {
        for (int j = 0; j < C; ++j, dst += 8) {
            _mm256_store_ps(dst, _mm256_loadu_ps(src + j * g.ldb + l));
        }
    }
}

// Moves the B rows of the panel a block takes next towards L2 a few lines at a time while the
// block's tiles compute on the current one (rows [jj, jj + rows) over k range [l0, l1)), so that
// packing it does not wait on the last-level cache or memory: one call per tile.
struct next_panel_fetch {
    const char * base;
    int64_t      stride_bytes;
    int64_t      rows, lines; // lines per row
    int64_t      per_call;
    int64_t      done = 0;

    next_panel_fetch(const gemm_args & g, int64_t rows_, int64_t jj, int64_t l0, int64_t l1, int64_t calls)
        : base(reinterpret_cast<const char *>(static_cast<const float *>(g.B) + jj * g.ldb + l0)),
          stride_bytes(g.ldb * (int64_t) sizeof(float)), rows(rows_),
          lines(((l1 - l0) * (int64_t) sizeof(float) + 63) / 64),
          per_call(calls > 0 ? (rows_ * lines + calls - 1) / calls : 0) {}

    void step() {
        for (int64_t e = 0; e < per_call && done < rows * lines; ++e, ++done) {
            _mm_prefetch(base + (done % rows) * stride_bytes + (done / rows) * 64, _MM_HINT_T1);
        }
    }
};

// Bytes moved when the threads own runs of A rows (each packs all of B again for every block of
// its rows) against runs of B rows (each reads all of A, block by block). Depends only on the
// shapes and the thread count, so every thread picks the same.
inline bool threads_own_b_rows(int64_t m, int64_t n, int64_t k, int64_t a_elem_bytes, int64_t block_rows, int nth) {
    if (nth <= 1) {
        return false;
    }
    const double  a_bytes  = (double) m * k * a_elem_bytes, b_bytes = (double) n * k * sizeof(float);
    const int64_t rows_per = (m + nth - 1) / nth;
    const double  own_a    = a_bytes + nth * b_bytes * (double) ((rows_per + block_rows - 1) / block_rows);
    const double  own_b    = nth * a_bytes + b_bytes * (double) ((m + block_rows - 1) / block_rows);
    return own_b < own_a;
}

// This thread's share of the tiles of Kernel::rows A rows x C B rows over A rows [0, m) and B
// rows [n0, n1). Kernel::tile<TA, C>(g, panel, ii, jj, l0, l1, park, next) accumulates k range
// [l0, l1) of the tile at A row ii, B row jj: from zero when l0 is 0, else from park (RM x C x 8
// floats); then parks again while k goes on, or stores the results. next is the panel of A rows
// the walk takes after this tile (row i at next + i * lda), which the tile brings in meanwhile
// when Ahead is true.
//
// Fetching ahead is for blocks of A rows well past L2, whose rows come from the last-level cache
// at every B panel (one thread: 1.1 times as fast); a block that mostly stays in L2 only loses
// load slots and cache room to it (fifteen threads ran a tenth slower), so there, and for
// kernels without Kernel::fetches_ahead (AVX2), neither A nor the next B panel is fetched.
//
// The tiles are numbered along B rows first (as in walk_tiles: the threads own runs of A rows),
// or along A rows first when that moves fewer bytes (few A rows, many B rows: a convolution's
// columns), and each thread takes its contiguous run of them.
template <class Kernel, class TA, int C>
void walk_wide(const gemm_args & g, int64_t m, int64_t n0, int64_t n1) {
    constexpr int R      = Kernel::rows;
    const int64_t ytiles = m / R;
    const int64_t xtiles = (n1 - n0) / C;
    const tile_run run   = thread_share(ytiles * xtiles, g.ith, g.nth);
    if (run.start >= run.end) {
        return;
    }
    const int64_t a_block_bytes = R * g.k * (int64_t) sizeof(TA) > 0 ? R * g.k * (int64_t) sizeof(TA) : 1;
    // The grouped walk parks in scratch, so its block is bounded by the cache budget alone; the
    // walk that parks on the stack holds at most kMaxBlockTiles tiles.
    int64_t       wide_block    = wide_block_budget_bytes(g.nth) / a_block_bytes;
    wide_block                  = wide_block < 1 ? 1 : wide_block;
    const int64_t block         = wide_block > kMaxBlockTiles ? kMaxBlockTiles : wide_block;
    // Panels of equal length (a multiple of 8) within the L1 budget, so none is a sliver.
    const int64_t panel_max     = kWidePanelBytes / (C * (int64_t) sizeof(float)) / 8 * 8;
    const int64_t panels        = g.k > 0 ? (g.k + panel_max - 1) / panel_max : 1;
    const int64_t panel         = ((g.k + panels - 1) / panels + 7) / 8 * 8;
    const bool    own_b         = threads_own_b_rows(ytiles * R, xtiles * C, g.k, sizeof(TA), block * R, g.nth);

    // Tile (y, x) is number y * xtiles + x, or x * ytiles + y when the threads own B rows: the
    // run's tile rows and columns, and for column x the rows [y_lo, y_hi) of the run.
    const int64_t y_first = own_b ? 0 : run.start / xtiles;
    const int64_t y_last  = own_b ? ytiles - 1 : (run.end - 1) / xtiles;
    const int64_t x_first = own_b ? run.start / ytiles : 0;
    const int64_t x_last  = own_b ? (run.end - 1) / ytiles : xtiles - 1;
    auto          y_lo    = [&](int64_t x) {
        return own_b ? run.start - x * ytiles : (run.start - x + xtiles - 1) / xtiles;
    };
    auto y_hi = [&](int64_t x) { return own_b ? run.end - x * ytiles : (run.end - x + xtiles - 1) / xtiles; };
    const int64_t blocked = y_last + 1 - y_first < block ? y_last + 1 - y_first : block; // its largest block
    const bool    ahead   = Kernel::fetches_ahead && blocked * a_block_bytes >= 2 * l2_budget_bytes();

    // Kernel::groups_b_tiles: the k panels go outside groups of B tiles, so the block's A rows of
    // one panel stay in L2 while the group's B tiles go by, instead of every B tile reading the
    // block's rows over all of k again from the last-level cache (one thread: 1.05 times as fast).
    // Each tile of the block x group parks its accumulators between panels. The last B tile of a
    // group fetches the A rows of the panel after, and each tile a few lines of the next B panel.
    constexpr int64_t P      = R * C * 8; // floats parked per tile
    int64_t           group  = 1;
    float *           parked = nullptr;
    // The grouped walk's block, past kMaxBlockTiles while the parks of two B tiles fit: every block
    // packs all of its B tiles again, and the B of a convolution's columns comes from memory (one
    // thread, 64x64 map, 320 -> 320 channels 3x3: all 80 tile rows in one block instead of three
    // read the columns once, 1.07 times as fast). Measured at one thread only, so only there.
    const int64_t     pcap     = g.nth == 1 ? kWideParkBytes / (2 * P * (int64_t) sizeof(float)) : block;
    const int64_t     gblock   = wide_block < pcap ? wide_block : pcap > block ? pcap : block;
    const int64_t     gblocked = y_last + 1 - y_first < gblock ? y_last + 1 - y_first : gblock;
    if constexpr (Kernel::groups_b_tiles) {
        if (panels > 1) {
            group  = kWideParkBytes / (gblocked * P * (int64_t) sizeof(float));
            group  = group < 1 ? 1 : group > x_last + 1 - x_first ? x_last + 1 - x_first : group;
            parked = group > 1 ? wide_park_scratch(gblocked * group * P) : nullptr;
            group  = parked != nullptr ? group : 1; // refused: one B tile at a time, parked below
        }
    }
    alignas(64) float park[kMaxBlockTiles][P];
    alignas(64) float packed[kWidePanelBytes / sizeof(float)];
    if constexpr (Kernel::groups_b_tiles) {
        if (group > 1) {
            const TA * A = static_cast<const TA *>(g.A);
            for (int64_t yb = y_first; yb <= y_last; yb += gblock) {
                const int64_t y_stop = yb + gblock < y_last + 1 ? yb + gblock : y_last + 1;
                for (int64_t xg = x_first; xg <= x_last; xg += group) {
                    const int64_t xg_stop = xg + group < x_last + 1 ? xg + group : x_last + 1;
                    int64_t       l0      = 0;
                    do {
                        const int64_t l1   = l0 + panel < g.k ? l0 + panel : g.k;
                        const bool    more = l1 < g.k;
                        const int64_t nl0  = more ? l1 : 0;
                        const int64_t nl1  = nl0 + panel < g.k ? nl0 + panel : g.k;
                        for (int64_t x = xg; x < xg_stop; ++x) {
                            const int64_t y0 = yb > y_lo(x) ? yb : y_lo(x);
                            const int64_t y1 = y_stop < y_hi(x) ? y_stop : y_hi(x);
                            if (y0 >= y1) {
                                continue;
                            }
                            const int64_t jj = n0 + x * C;
                            pack_b_panel<C>(g, jj, l0, l1, packed);
                            // The B panel after this one: the group's next tile's, else the group's
                            // first at the next panel, else the next group's first.
                            const bool       inner = x + 1 < xg_stop;
                            const int64_t    nx    = inner ? x + 1 : more ? xg : xg_stop;
                            const int64_t    f0    = inner ? l0 : nl0, f1 = inner ? l1 : nl1;
                            const int64_t    calls = nx <= x_last ? y1 - y0 : 0;
                            next_panel_fetch fetch(g, C, n0 + nx * C, f0, f1, calls);
                            const bool       ahead_a = !inner && (more || xg_stop <= x_last);
                            float *          tpark   = parked + (x - xg) * gblocked * P;
                            // The park of the tile after the column's last: the first row's of the
                            // group's next B tile, else of its first at the next panel (none where
                            // the next tile starts from zeros).
                            const int64_t    xn      = inner ? x + 1 : xg;
                            const int64_t    yn      = yb > y_lo(xn) ? yb : y_lo(xn);
                            float *          last_np = inner || more ? parked + ((xn - xg) * gblocked + yn - yb) * P
                                                                     : nullptr;
                            for (int64_t y = y0; y < y1; ++y) {
                                fetch.step();
                                float *       tp   = tpark + (y - yb) * P;
                                const TA *    next = A + y * R * g.lda + nl0;
                                const int64_t ii   = y * R;
                                // As in the shared passes: the tile's last steps fetch the next
                                // tile's park into L1, where its first multiply-adds want it.
                                const float * np   = y + 1 < y1 ? tp + P : last_np;
                                if (ahead_a) {
                                    Kernel::template tile<TA, C, true>(g, packed, ii, jj, l0, l1, tp, next, np);
                                } else {
                                    Kernel::template tile<TA, C, false>(g, packed, ii, jj, l0, l1, tp, next, np);
                                }
                            }
                        }
                        l0 = l1;
                    } while (l0 < g.k);
                }
            }
            return;
        }
    }
    for (int64_t yb = y_first; yb <= y_last; yb += block) {
        const int64_t y_stop = yb + block < y_last + 1 ? yb + block : y_last + 1;
        for (int64_t x = x_first; x <= x_last; ++x) {
            const int64_t y0 = yb > y_lo(x) ? yb : y_lo(x);
            const int64_t y1 = y_stop < y_hi(x) ? y_stop : y_hi(x);
            if (y0 >= y1) {
                continue;
            }
            const int64_t jj = n0 + x * C;
            const TA *    A  = static_cast<const TA *>(g.A);
            int64_t       l0 = 0;
            do {
                const int64_t l1 = l0 + panel < g.k ? l0 + panel : g.k;
                pack_b_panel<C>(g, jj, l0, l1, packed);
                // The panel after this one: the next k range of this B tile, else the first of the
                // next B tile of the run (none after the last: its rows fetch nothing).
                const bool    more = l1 < g.k;
                const int64_t nl0  = more ? l1 : 0;
                const int64_t nl1  = nl0 + panel < g.k ? nl0 + panel : g.k;
                const bool    has  = ahead && (more || x < x_last);
                next_panel_fetch fetch(g, C, has && !more ? jj + C : jj, nl0, nl1, has ? y1 - y0 : 0);
                int64_t       ny0  = y0; // the first tile row of the panel after
                if (!more && x < x_last) {
                    ny0 = yb > y_lo(x + 1) ? yb : y_lo(x + 1);
                }
                for (int64_t y = y0; y < y1; ++y) {
                    fetch.step();
                    const TA * next = y + 1 < y1 ? A + (y + 1) * R * g.lda + l0 : A + ny0 * R * g.lda + nl0;
                    if (ahead) {
                        Kernel::template tile<TA, C, Kernel::fetches_ahead>(g, packed, y * R, jj, l0, l1, park[y - yb],
                                                                            next);
                    } else {
                        Kernel::template tile<TA, C, false>(g, packed, y * R, jj, l0, l1, park[y - yb], next);
                    }
                }
                l0 = l1;
            } while (l0 < g.k);
        }
    }
}

} // namespace
} // namespace qlfn::sgemm
