// Float tiles of the tiled product: A in F32, F16 or BF16, B in F32, result F32, k a multiple of 8.
// Every result is eight lanes of fused multiply-adds in increasing k, then the fixed horizontal
// sum, so it equals sgemm_ref bit for bit whatever tile covered it. Walk: sgemm-tiling.h.
#include "ggml.h"
#include "ggml-cpu.h"
#include "sgemm-shared-call.h"
#include "sgemm-tiling.h"
#include "sgemm-wide-walk.h"
#include "vec.h"
#include "simd-avx2.h"

#include <sched.h>
#include <sys/mman.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <fstream>
#include <string>
#include <type_traits>

namespace qlfn::sgemm {
namespace {

// Eight consecutive elements widened to single precision (exact for every type).
inline __m256 load8(const float * p) { return simd::avx2::load(p); }
inline __m256 load8(const ggml_fp16_t * p) { return simd::avx2::load_f16(p); }
inline __m256 load8(const ggml_bf16_t * p) { return simd::avx2::load_bf16(&p->bits); }

template <class TA>
struct sgemm_float_tiler {
    // Packed panels are widened to single precision (exact), so the tiles that share them load
    // floats whatever A's type.
    using packed_t                         = float;
    static constexpr int64_t a_bytes_per_k = sizeof(float);
    static constexpr int64_t b_bytes_per_k = sizeof(float);
    static constexpr int64_t k_step        = 8;
    static constexpr int64_t panel_bytes      = kL1PanelBytes;
    static constexpr int     max_tile_results = kMaxAccumulators;
    static constexpr bool    is_always_packed = false;

    static const TA * a_row(const gemm_args & g, int64_t ii, int64_t l0) {
        return static_cast<const TA *>(g.A) + ii * g.lda + l0;
    }

    static void pack_a(const gemm_args & g, int rm, int64_t ii, int64_t l0, int64_t l1, float * dst) {
        for (int i = 0; i < rm; ++i) {
            const TA * src = a_row(g, ii + i, l0);
            for (int64_t l = 0; l < l1 - l0; l += 8) {
                _mm256_store_ps(dst + l, load8(src + l));
            }
            dst += l1 - l0;
        }
    }

    // Accumulates k range [l0, l1) of the RM x RN tile at A row ii, B row jj (see walk_tiles).
    // The smaller side's vectors stay loaded for a step and the other side streams through, so the
    // 12 accumulators of the largest shapes plus the operands fit the 16 vector registers.
    template <int RM, int RN, class PA>
    static void tile(const gemm_args & g, const PA * A, int64_t lda, int64_t ii, int64_t jj, int64_t l0,
                     int64_t l1, float * park) {
        const float * B = static_cast<const float *>(g.B) + jj * g.ldb + l0;
        __m256 acc[RN][RM];
        resume_accumulators(acc, l0, park);
        for (int64_t l = 0; l < l1 - l0; l += 8) {
            if constexpr (RN <= RM) {
                __m256 b[RN];
                for (int j = 0; j < RN; ++j) {
                    b[j] = load8(B + j * g.ldb + l);
                }
                for (int i = 0; i < RM; ++i) {
                    const __m256 a = load8(A + i * lda + l);
                    for (int j = 0; j < RN; ++j) {
                        acc[j][i] = _mm256_fmadd_ps(a, b[j], acc[j][i]);
                    }
                }
            } else {
                __m256 a[RM];
                for (int i = 0; i < RM; ++i) {
                    a[i] = load8(A + i * lda + l);
                }
                for (int j = 0; j < RN; ++j) {
                    const __m256 b = load8(B + j * g.ldb + l);
                    for (int i = 0; i < RM; ++i) {
                        acc[j][i] = _mm256_fmadd_ps(a[i], b, acc[j][i]);
                    }
                }
            }
        }
        park_or_store(g, acc, ii, jj, l1, park);
    }

    template <int RM, int RN>
    static void step(const gemm_args & g, int64_t m0, int64_t m1, int64_t n0, int64_t n1) {
        walk_tiles<sgemm_float_tiler, RM, RN>(g, m0, m1, n0, n1);
    }

    template <int RM, int RN>
    static constexpr tile_shape shape() { return {RM, RN, &step<RM, RN>}; }

    // By (A rows left, B rows left), each capped at 5: never more than 12 accumulators.
    static constexpr tile_shape shapes[5][5] = {
        {shape<1, 1>(), shape<1, 2>(), shape<1, 3>(), shape<1, 4>(), shape<1, 5>()},
        {shape<2, 1>(), shape<2, 2>(), shape<2, 3>(), shape<2, 4>(), shape<2, 5>()},
        {shape<3, 1>(), shape<3, 2>(), shape<3, 3>(), shape<3, 4>(), shape<3, 4>()},
        {shape<4, 1>(), shape<4, 2>(), shape<4, 3>(), shape<4, 3>(), shape<4, 3>()},
        {shape<5, 1>(), shape<5, 2>(), shape<4, 3>(), shape<4, 3>(), shape<4, 3>()},
    };
};

// Wide tiles for AVX2: 3 A rows x 4 B rows, twelve accumulators beside the A vector, the B
// operands read from the packed panel (see sgemm-wide-walk.h).
struct avx2_kernel {
    static constexpr int  rows          = 3;
    static constexpr bool fetches_ahead  = false;
    static constexpr bool groups_b_tiles = false;

    template <class TA, int C, bool /* Ahead: never */>
    static void tile(const gemm_args & g, const float * b, int64_t ii, int64_t jj, int64_t l0, int64_t l1,
                     float * park, const TA * /* next: not fetched */) {
        constexpr int R = rows;
        const TA *    A = static_cast<const TA *>(g.A) + ii * g.lda + l0;
        __m256        acc[C][R];
        resume_accumulators(acc, l0, park);
        for (int64_t l = 0; l < l1 - l0; l += 8, b += C * 8) {
            for (int i = 0; i < R; ++i) {
                const __m256 a = load8(A + i * g.lda + l);
                for (int j = 0; j < C; ++j) {
                    acc[j][i] = _mm256_fmadd_ps(a, _mm256_load_ps(b + 8 * j), acc[j][i]);
                }
            }
        }
        park_or_store(g, acc, ii, jj, l1, park);
    }

    // The same over single-precision A rows copied into a packed panel: row i at a + i * a_stride.
    template <int C>
    static void tile_packed(const gemm_args & g, const float * a, int64_t a_stride, const float * b, int64_t ii,
                            int64_t jj, int64_t l0, int64_t l1, float * park) {
        constexpr int R = rows;
        __m256        acc[C][R];
        resume_accumulators(acc, l0, park);
        for (int64_t l = 0; l < l1 - l0; l += 8, b += C * 8) {
            for (int i = 0; i < R; ++i) {
                const __m256 av = _mm256_load_ps(a + i * a_stride + l);
                for (int j = 0; j < C; ++j) {
                    acc[j][i] = _mm256_fmadd_ps(av, _mm256_load_ps(b + 8 * j), acc[j][i]);
                }
            }
        }
        park_or_store(g, acc, ii, jj, l1, park);
    }

    // tile_packed for the first A tile of a B panel: the B rows are read where they lie and stored
    // into the packed panel b as they go by (the later tiles of the panel read it from there), so
    // packing costs no pass of its own. The three A vectors of a step stay loaded and each B vector
    // passes through once: twelve accumulators, three A vectors and one B vector fill the sixteen
    // registers.
    template <int C>
    static void tile_packing(const gemm_args & g, const float * a, int64_t a_stride, float * b, int64_t ii,
                             int64_t jj, int64_t l0, int64_t l1, float * park) {
        constexpr int R   = rows;
        const float * src = static_cast<const float *>(g.B) + jj * g.ldb + l0;
        __m256        acc[C][R];
        resume_accumulators(acc, l0, park);
        for (int64_t l = 0; l < l1 - l0; l += 8, b += C * 8) {
            __m256 av[R];
            for (int i = 0; i < R; ++i) {
                av[i] = _mm256_load_ps(a + i * a_stride + l);
            }
            for (int j = 0; j < C; ++j) {
                const __m256 bv = _mm256_loadu_ps(src + j * g.ldb + l);
                _mm256_store_ps(b + 8 * j, bv);
                for (int i = 0; i < R; ++i) {
                    acc[j][i] = _mm256_fmadd_ps(av[i], bv, acc[j][i]);
                }
            }
        }
        park_or_store(g, acc, ii, jj, l1, park);
    }
};

// Budgets of the packed walk below: a B panel fills half of L1, the packed A panels of a block
// five eighths of the L2 budget, and the parked accumulators of a block x group at most 1 MiB.
constexpr int64_t kPackedBPanelBytes = 16 * 1024;
constexpr int64_t kParkBytes         = 1024 * 1024;

// Scratch of the calling thread, kept between calls and grown when a call needs more: buffer
// `which` (0: packed A, 1: parked accumulators, 2: packed B). A buffer of a megabyte or more is
// taken in whole 2 MiB pages where the system gives them: the packed B of a call spans megabytes,
// more than the 4 KiB pages of the translation buffers reach. Null when the system refuses the
// memory: the walks run on pool workers, where an exception would end the process, so each takes
// its scratch before it writes anything and covers its share with the table's tiles without it.
class scratch_buffer {
  public:
    scratch_buffer() = default;
    scratch_buffer(const scratch_buffer &) = delete;
    scratch_buffer & operator=(const scratch_buffer &) = delete;
    ~scratch_buffer() { release(); }

    float * get(int64_t floats) {
        const size_t bytes = (size_t) floats * sizeof(float);
        if (bytes > bytes_ || map_ == nullptr) {
            release();
            const bool   large = bytes >= kLargeBytes;
            const size_t page  = large ? kLargePage : kPage;
            const size_t need  = (bytes + page - 1) / page * page + page; // + page: room to align
            void *       p     = mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) {
                return nullptr;
            }
            map_    = p;
            mapped_ = need;
            data_   = reinterpret_cast<float *>((reinterpret_cast<uintptr_t>(p) + page - 1) & ~(uintptr_t) (page - 1));
            bytes_  = need - page;
#ifdef MADV_HUGEPAGE
            if (large) {
                madvise(data_, bytes_, MADV_HUGEPAGE); // advice only: without it the pages are small
            }
#endif
        }
        return data_;
    }

  private:
    static constexpr size_t kPage       = 4096;
    static constexpr size_t kLargePage  = (size_t) 2 << 20;
    static constexpr size_t kLargeBytes = (size_t) 1 << 20;

    void release() {
        if (map_ != nullptr) {
            munmap(map_, mapped_);
        }
        map_   = nullptr;
        data_  = nullptr;
        bytes_ = mapped_ = 0;
    }

    void *  map_    = nullptr;
    size_t  mapped_ = 0;
    float * data_   = nullptr;
    size_t  bytes_  = 0; // usable from data_
};

float * thread_scratch(int which, int64_t floats) {
    static thread_local scratch_buffer buf[3];
    return buf[which].get(floats);
}

// C rows [m0, m1) x B rows [n0, n1) on this thread alone with the tiles of the table, which need no
// scratch: the share of a walk whose scratch is refused, with the same bits.
template <class TA>
void cover_alone(const gemm_args & g, int64_t m0, int64_t m1, int64_t n0, int64_t n1) {
    gemm_args alone = g;
    alone.ith       = 0;
    alone.nth       = 1;
    cover_with_tiles(alone, sgemm_float_tiler<TA>::shapes, m0, m1, n0, n1);
}

// Bytes of the last-level cache the calling thread shares with the others, as the system lists its
// caches (on some virtual machines the processor reports the whole package's instead).
int64_t shared_cache_bytes() {
    for (int index = 0; index < 8; ++index) {
        const std::string dir   = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/";
        std::ifstream     level(dir + "level"), size(dir + "size");
        int               l     = 0;
        int64_t           bytes = 0;
        std::string       unit;
        if (!(level >> l) || l != 3 || !(size >> bytes)) {
            continue;
        }
        size >> unit;
        return unit == "K" ? bytes << 10 : unit == "M" ? bytes << 20 : bytes;
    }
    const long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
    return l3 > 0 ? (int64_t) l3 : (int64_t) 8 * 1024 * 1024;
}

// Bytes of packed B a thread may keep for a whole call: a share of the last-level cache, so that
// the copies of all threads stay there.
int64_t prepacked_b_budget_bytes(int nth) {
    static const int64_t llc = shared_cache_bytes();
    return llc / (2 * (int64_t) (nth > 0 ? nth : 1));
}

// The AVX2 walk over this thread's share of the tiles of 3 A rows x C B rows (numbered along B rows
// first, as in walk_wide). Unpacked A panels of a block would share a quarter of the L2 sets when
// rows have a power-of-two length, and the A rows over all of k (walk_wide) outgrow L2, so here a
// block of A rows is copied one k panel at a time into a packed buffer (rows back to back, padded
// by a line) and serves a whole group of B tiles (all of them for a batch of a few hundred tokens)
// before the next panel. Between panels every tile of the block x group parks its accumulators, so
// each result still sees one unbroken sequence of multiply-adds in increasing k. F16 and BF16 rows,
// and products where the threads should own B rows, take walk_wide.
//
// Every block reads the B tiles again, from the last-level cache. When the thread's B rows fit its
// share of that cache they are packed once for the call, each tile over all of k as one run (a
// tile's panel is then one sequential stream, which the hardware fetches ahead far better than C
// rows a power of two apart); otherwise the first A tile of each B tile's panel packs it into L1 as
// it computes.
template <class TA, int C>
void walk_wide_packed(const gemm_args & g, int64_t m, int64_t n0, int64_t n1) {
    using K              = avx2_kernel;
    constexpr int R      = K::rows;
    constexpr int P      = R * C * 8; // floats parked per tile
    const int64_t ytiles = m / R;
    const int64_t xtiles = (n1 - n0) / C;
    const int64_t panel_max = kPackedBPanelBytes / (C * (int64_t) sizeof(float)) / 8 * 8;
    const int64_t panels    = g.k > 0 ? (g.k + panel_max - 1) / panel_max : 1;
    const int64_t panel     = ((g.k + panels - 1) / panels + 7) / 8 * 8;
    const int64_t a_stride  = panel + 16;
    const int64_t block     = std::max<int64_t>(1, l2_budget_bytes() * 5 / 8 / (R * a_stride * (int64_t) sizeof(float)));
    // Half-precision rows are read narrow, and widened packed panels would double their traffic.
    if (!std::is_same_v<TA, float> || threads_own_b_rows(ytiles * R, xtiles * C, g.k, sizeof(TA), block * R, g.nth)) {
        walk_wide<K, TA, C>(g, m, n0, n1);
        return;
    }
    const tile_run run = thread_share(ytiles * xtiles, g.ith, g.nth);
    if (run.start >= run.end) {
        return;
    }
    const int64_t group   = std::clamp<int64_t>(kParkBytes / (block * P * (int64_t) sizeof(float)), 1, xtiles);
    const int64_t y_first = run.start / xtiles;
    const int64_t y_last  = (run.end - 1) / xtiles;
    // For B tile x, the rows [y_lo, y_hi) of the run.
    auto          y_lo    = [&](int64_t x) { return (run.start - x + xtiles - 1) / xtiles; };
    auto          y_hi    = [&](int64_t x) { return (run.end - x + xtiles - 1) / xtiles; };
    const int64_t blocked = std::min(block, y_last + 1 - y_first); // tile rows of the largest block
    float *       a_pack  = thread_scratch(0, blocked * R * a_stride);
    float *       parks   = thread_scratch(1, blocked * group * P);
    if (a_pack == nullptr || parks == nullptr) {
        // The run's tiles, numbered along B rows first: a part of each of its tile rows.
        for (int64_t y = y_first; y <= y_last; ++y) {
            const int64_t x0 = std::max<int64_t>(0, run.start - y * xtiles);
            const int64_t x1 = std::min<int64_t>(xtiles, run.end - y * xtiles);
            cover_alone<TA>(g, y * R, (y + 1) * R, n0 + x0 * C, n0 + x1 * C);
        }
        return;
    }

    // The B tiles the run touches: [x_first, x_last], all of them unless it lies in one tile row.
    // Without room for their packed copy, each tile's panel is packed into L1 as it is computed.
    const int64_t x_first   = y_first == y_last ? run.start % xtiles : 0;
    const int64_t x_last    = y_first == y_last ? (run.end - 1) % xtiles : xtiles - 1;
    const int64_t tile_k    = C * g.k; // floats of one packed B tile over all of k
    float *       b_pack    = (x_last + 1 - x_first) * tile_k * (int64_t) sizeof(float) <= prepacked_b_budget_bytes(g.nth)
                                  ? thread_scratch(2, (x_last + 1 - x_first) * tile_k)
                                  : nullptr;
    const bool    prepacked = b_pack != nullptr;
    if (prepacked) {
        for (int64_t x = x_first; x <= x_last; ++x) {
            pack_b_panel<C>(g, n0 + x * C, 0, g.k, b_pack + (x - x_first) * tile_k);
        }
    }

    alignas(64) float packed[kPackedBPanelBytes / sizeof(float)];
    for (int64_t yb = y_first; yb <= y_last; yb += block) {
        const int64_t y_stop = std::min(yb + block, y_last + 1);
        const int64_t nrows  = (y_stop - yb) * R;
        for (int64_t xg = 0; xg < xtiles; xg += group) {
            const int64_t xg_stop = std::min(xg + group, xtiles);
            int64_t       l0      = 0;
            do {
                const int64_t l1 = std::min(l0 + panel, g.k);
                for (int64_t r = 0; r < nrows; ++r) {
                    const TA * src = static_cast<const TA *>(g.A) + (yb * R + r) * g.lda + l0;
                    float *    dst = a_pack + r * a_stride;
                    for (int64_t l = 0; l < l1 - l0; l += 8) {
                        _mm256_store_ps(dst + l, load8(src + l));
                    }
                }
                for (int64_t x = xg; x < xg_stop; ++x) {
                    const int64_t y0 = std::max(yb, y_lo(x));
                    const int64_t y1 = std::min(y_stop, y_hi(x));
                    if (y0 >= y1) {
                        continue;
                    }
                    const int64_t jj = n0 + x * C;
                    // The panel of this B tile (rows of k step by step, as pack_b_panel lays them).
                    const float * b = prepacked ? b_pack + (x - x_first) * tile_k + l0 * C : packed;
                    // Parks of one B tile lie by A tile, so the next tile's come in while this one runs.
                    float * park = parks + ((x - xg) * (y_stop - yb) + (y0 - yb)) * P;
                    for (int64_t y = y0; y < y1; ++y, park += P) {
                        for (int q = 0; q < P; q += 16) {
                            _mm_prefetch(reinterpret_cast<const char *>(park + P + q), _MM_HINT_T0);
                        }
                        const float * a = a_pack + (y - yb) * R * a_stride;
                        if (!prepacked && y == y0) {
                            K::tile_packing<C>(g, a, a_stride, packed, y * R, jj, l0, l1, park);
                        } else {
                            K::tile_packed<C>(g, a, a_stride, b, y * R, jj, l0, l1, park);
                        }
                    }
                }
                l0 = l1;
            } while (l0 < g.k);
        }
    }
}

// Lane-split walk (AVX2). Lane q of a result is a chain of multiply-adds of its own, over
// k = q, q + 8, ... in increasing k, and the result is the fixed sum of the eight chains: nothing
// ties a chain to the other lanes of the vector it was computed in. So here a vector holds lane q
// of sixteen results (sixteen A rows) and the multiplier is one B value broadcast: a tile of 16 A
// rows x 6 B rows keeps twelve accumulators and per step loads two vectors and six scalars, where
// the tiles above load seven vectors for the same twelve multiply-adds. Both operands are packed by
// lane (for lane q, step t holds the values at k = 8t + q: sixteen of A, six of B), so a chain runs
// through each as one sequential stream.
//
// Each task owns whole panels of 16 A rows. B is packed once for the call: by the tasks together,
// into one copy they all read, for products of some size (gemm_lanes_shared), else by each thread
// for itself where its copy fits its share of the last-level cache. A pass takes a few panels (as
// many as the thread's cache share holds, see lane_plan); in it the lanes run one
// after another in the order the fixed sum folds them, ((0 + 4) + (2 + 6)) + ((1 + 5) + (3 + 7)), so
// three partial sums wait per tile, and each lane runs in chunks of steps, the accumulators parked
// between chunks. The B tiles go by in slabs whose chunk stays in L2 while every panel of the pass
// takes it, each panel's chunk staying in L1 for the slab. A rows past m and B rows past n are
// packed as zeros; their results are never stored.
constexpr int     kLaneRows          = 16;
constexpr int     kLaneCols          = 6;
// At most 192 steps a chunk: a panel's chunk of A (12 KB at most) and the B chunks going by leave
// room in L1, and at k = 2048, 4096 or 11008 the chunks of 512 B rows fit one slab (one thread,
// 256 steps ran 0.1-0.2% slower against OpenBLAS over ten alternated rounds, 0.5-1.5% in the same
// process).
constexpr int64_t kLaneChunkSteps    = 192;
constexpr int64_t kLaneMaxPassPanels = 4;
constexpr int64_t kLaneMinPassPanels = 2;
constexpr int64_t kLanePrefetchSteps = 32; // B is read this far ahead (from L2, past the first panel)
// Elements ahead of the step being packed that the rows are fetched (six lines of F32): they come
// from memory or the last-level cache, up to sixteen streams a power of two apart, and fetched
// ahead packing took half the time at k = 11008.
constexpr int64_t kLanePackAhead     = 96;
constexpr int     kLaneOrder[8]      = {0, 4, 2, 6, 1, 5, 3, 7};
constexpr int     kLaneTileFloats    = 12 * 8; // the twelve accumulators of a tile
constexpr int     kLaneSums          = 3;      // partial sums waiting per tile

// Transposes eight rows of eight: afterwards v[q] holds element q of each input row, in row order.
inline void transpose8(__m256 (&v)[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpackhi_ps(v[0], v[1]);
    const __m256 t2 = _mm256_unpacklo_ps(v[2], v[3]), t3 = _mm256_unpackhi_ps(v[2], v[3]);
    const __m256 t4 = _mm256_unpacklo_ps(v[4], v[5]), t5 = _mm256_unpackhi_ps(v[4], v[5]);
    const __m256 t6 = _mm256_unpacklo_ps(v[6], v[7]), t7 = _mm256_unpackhi_ps(v[6], v[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    v[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    v[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    v[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    v[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    v[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    v[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    v[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    v[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Floats from one lane's run to the next in a packed panel: a line more than the run, so that the
// eight runs (and the stores that fill them) do not all fall into one set of L1 when a run spans a
// power of two.
inline int64_t lane_run_stride(int64_t steps, int per_step) { return steps * per_step + 16; }

// A rows [i0, i0 + 16) by lane, widened: dst[q * lane_run_stride + t * 16 + r] = A[i0 + r][8t + q],
// zero for rows past m. Both halves of a step go out together, so each line of the panel is
// written whole while it is in L1 (half by half, each line was fetched twice).
template <class TA>
void pack_lane_a(const gemm_args & g, int64_t m, int64_t i0, int64_t steps, float * dst) {
    const int64_t run = lane_run_stride(steps, kLaneRows);
    const TA *    rows[kLaneRows];
    bool          live[kLaneRows];
    for (int r = 0; r < kLaneRows; ++r) {
        live[r] = i0 + r < m;
        rows[r] = static_cast<const TA *>(g.A) + (live[r] ? i0 + r : 0) * g.lda;
    }
    auto pack = [&](auto is_full) {
        for (int64_t t = 0; t < steps; ++t) {
            for (int r = 0; t % 2 == 0 && r < kLaneRows; ++r) {
                const TA * ahead = rows[r] + 8 * t + kLanePackAhead;
                _mm_prefetch(reinterpret_cast<const char *>(ahead), _MM_HINT_T0);
            }
            for (int r0 = 0; r0 < kLaneRows; r0 += 8) {
                __m256 v[8];
                for (int r = 0; r < 8; ++r) {
                    v[r] = is_full || live[r0 + r] ? load8(rows[r0 + r] + 8 * t) : _mm256_setzero_ps();
                }
                transpose8(v);
                for (int q = 0; q < 8; ++q) {
                    _mm256_store_ps(dst + q * run + t * kLaneRows + r0, v[q]);
                }
            }
        }
    };
    if (i0 + kLaneRows <= m) {
        pack(std::true_type{});
    } else {
        pack(std::false_type{});
    }
}

// B rows [j0, j0 + 6) by lane: dst[q * lane_run_stride + t * 6 + c] = B[j0 + c][8t + q], zero for
// rows past n.
inline void pack_lane_b(const gemm_args & g, int64_t n, int64_t j0, int64_t steps, float * dst) {
    const int64_t run = lane_run_stride(steps, kLaneCols);
    const float * rows[kLaneCols];
    bool          live[kLaneCols];
    for (int c = 0; c < kLaneCols; ++c) {
        live[c] = j0 + c < n;
        rows[c] = static_cast<const float *>(g.B) + (live[c] ? j0 + c : 0) * g.ldb;
    }
    for (int64_t t = 0; t < steps; ++t) {
        __m256 v[8];
        for (int c = 0; t % 2 == 0 && c < kLaneCols; ++c) {
            _mm_prefetch(reinterpret_cast<const char *>(rows[c] + 8 * t + kLanePackAhead),
                         _MM_HINT_T0);
        }
        for (int c = 0; c < 8; ++c) {
            v[c] = c < kLaneCols && live[c] ? _mm256_loadu_ps(rows[c] + 8 * t) : _mm256_setzero_ps();
        }
        transpose8(v);
        for (int q = 0; q < 8; ++q) {
            float * d = dst + q * run + t * kLaneCols;
            _mm_storeu_ps(d, _mm256_castps256_ps128(v[q]));
            _mm_storel_pi(reinterpret_cast<__m64 *>(d + 4), _mm256_extractf128_ps(v[q], 1));
        }
    }
}

// Runs step(a, b) over steps [0, steps) of a lane tile, A and B advancing a step at a time and B
// fetched `ahead` floats on: two steps read 48 bytes of B, so one prefetch per pair touches every
// line ahead.
template <class Step>
inline __attribute__((always_inline)) void lane_steps(const float * a, const float * b, int64_t steps,
                                                      int64_t ahead, Step & step) {
    int64_t t = 0;
    for (; t + 2 <= steps; t += 2, a += 2 * kLaneRows, b += 2 * kLaneCols) {
        _mm_prefetch(reinterpret_cast<const char *>(b + ahead), _MM_HINT_T0);
        step(a, b);
        step(a + kLaneRows, b + kLaneCols);
    }
    if (t < steps) {
        step(a, b);
    }
}

// Steps [0, steps) of one lane of the 16 x 6 tile (a: 16 floats a step, b: 6), the accumulators
// starting from zero or from park, and parked again afterwards: vector 2c + h holds A rows
// 8h .. 8h + 7 times B row c. B is fetched `ahead` floats past what a step reads.
inline void lane_tile(const float * a, const float * b, int64_t steps, bool resume, float * park, int64_t ahead) {
    __m256 c0, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11;
    if (resume) {
        c0 = _mm256_load_ps(park + 0), c1 = _mm256_load_ps(park + 8), c2 = _mm256_load_ps(park + 16);
        c3 = _mm256_load_ps(park + 24), c4 = _mm256_load_ps(park + 32), c5 = _mm256_load_ps(park + 40);
        c6 = _mm256_load_ps(park + 48), c7 = _mm256_load_ps(park + 56), c8 = _mm256_load_ps(park + 64);
        c9 = _mm256_load_ps(park + 72), c10 = _mm256_load_ps(park + 80), c11 = _mm256_load_ps(park + 88);
    } else {
        c0 = c1 = c2 = c3 = c4 = c5 = c6 = c7 = c8 = c9 = c10 = c11 = _mm256_setzero_ps();
    }
    auto step = [&](const float * as, const float * bs) __attribute__((always_inline)) {
        const __m256 a0 = _mm256_load_ps(as), a1 = _mm256_load_ps(as + 8);
        __m256       bv = _mm256_broadcast_ss(bs + 0);
        c0 = _mm256_fmadd_ps(a0, bv, c0), c1 = _mm256_fmadd_ps(a1, bv, c1);
        bv = _mm256_broadcast_ss(bs + 1);
        c2 = _mm256_fmadd_ps(a0, bv, c2), c3 = _mm256_fmadd_ps(a1, bv, c3);
        bv = _mm256_broadcast_ss(bs + 2);
        c4 = _mm256_fmadd_ps(a0, bv, c4), c5 = _mm256_fmadd_ps(a1, bv, c5);
        bv = _mm256_broadcast_ss(bs + 3);
        c6 = _mm256_fmadd_ps(a0, bv, c6), c7 = _mm256_fmadd_ps(a1, bv, c7);
        bv = _mm256_broadcast_ss(bs + 4);
        c8 = _mm256_fmadd_ps(a0, bv, c8), c9 = _mm256_fmadd_ps(a1, bv, c9);
        bv = _mm256_broadcast_ss(bs + 5);
        c10 = _mm256_fmadd_ps(a0, bv, c10), c11 = _mm256_fmadd_ps(a1, bv, c11);
    };
    lane_steps(a, b, steps, ahead, step);
    _mm256_store_ps(park + 0, c0), _mm256_store_ps(park + 8, c1), _mm256_store_ps(park + 16, c2);
    _mm256_store_ps(park + 24, c3), _mm256_store_ps(park + 32, c4), _mm256_store_ps(park + 40, c5);
    _mm256_store_ps(park + 48, c6), _mm256_store_ps(park + 56, c7), _mm256_store_ps(park + 64, c8);
    _mm256_store_ps(park + 72, c9), _mm256_store_ps(park + 80, c10), _mm256_store_ps(park + 88, c11);
}

// The same for a last B tile of C <= 2 live rows (the rest are packed zeros) over NP panels at
// once, a panel's A run `a_next` floats after the previous one and its park `park_next` after the
// previous one's: only the accumulators of live rows are computed and parked (the others are
// never stored). Two panels keep eight chains going, enough for both FMA pipes; the full tile
// would spend six columns' time on the two that count (n = 512: 0.8% of the product).
template <int C, int NP>
inline void lane_tile_narrow(const float * a, int64_t a_next, const float * b, int64_t steps,
                             bool resume, float * park, int64_t park_next, int64_t ahead) {
    static_assert(C >= 1 && C <= 2 && NP >= 1 && NP <= 2, "eight accumulators at most");
    __m256 acc[NP][2 * C];
#pragma GCC unroll 2
    for (int p = 0; p < NP; ++p) {
#pragma GCC unroll 4
        for (int v = 0; v < 2 * C; ++v) {
            acc[p][v] = resume ? _mm256_load_ps(park + p * park_next + 8 * v) : _mm256_setzero_ps();
        }
    }
    auto step = [&](const float * as, const float * bs) __attribute__((always_inline)) {
        __m256 av[NP][2];
#pragma GCC unroll 2
        for (int p = 0; p < NP; ++p) {
            av[p][0] = _mm256_load_ps(as + p * a_next);
            av[p][1] = _mm256_load_ps(as + p * a_next + 8);
        }
#pragma GCC unroll 2
        for (int c = 0; c < C; ++c) {
            const __m256 bv = _mm256_broadcast_ss(bs + c);
#pragma GCC unroll 2
            for (int p = 0; p < NP; ++p) {
                acc[p][2 * c]     = _mm256_fmadd_ps(av[p][0], bv, acc[p][2 * c]);
                acc[p][2 * c + 1] = _mm256_fmadd_ps(av[p][1], bv, acc[p][2 * c + 1]);
            }
        }
    };
    lane_steps(a, b, steps, ahead, step);
#pragma GCC unroll 2
    for (int p = 0; p < NP; ++p) {
#pragma GCC unroll 4
        for (int v = 0; v < 2 * C; ++v) {
            _mm256_store_ps(park + p * park_next + 8 * v, acc[p][v]);
        }
    }
}

using lane_narrow_fn = void (*)(const float *, int64_t, const float *, int64_t, bool, float *,
                                int64_t, int64_t);

// By (live B rows - 1, panels - 1).
constexpr lane_narrow_fn kLaneNarrow[2][2] = {{lane_tile_narrow<1, 1>, lane_tile_narrow<1, 2>},
                                              {lane_tile_narrow<2, 1>, lane_tile_narrow<2, 2>}};

// Folds a finished lane (the o-th of kLaneOrder) into a tile's partial sums as the fixed sum
// orders them; after the last lane sums[0] holds the results.
inline void fold_lane(int o, const float * lane, float * sums) {
    float * s0  = sums;
    float * s1  = sums + kLaneTileFloats;
    float * s2  = sums + 2 * kLaneTileFloats;
    auto    add = [](float * dst, const float * x, const float * y) {
        for (int e = 0; e < kLaneTileFloats; e += 8) {
            _mm256_store_ps(dst + e, _mm256_add_ps(_mm256_load_ps(x + e), _mm256_load_ps(y + e)));
        }
    };
    auto copy = [](float * dst, const float * x) {
        for (int e = 0; e < kLaneTileFloats; e += 8) {
            _mm256_store_ps(dst + e, _mm256_load_ps(x + e));
        }
    };
    switch (o) {
    case 0: copy(s0, lane); break;                      // lane 0
    case 1: add(s0, s0, lane); break;                   // 0 + 4
    case 2: copy(s1, lane); break;                      // lane 2
    case 3: add(s1, s1, lane), add(s0, s0, s1); break;  // 2 + 6, then (0 + 4) + (2 + 6)
    case 4: copy(s1, lane); break;                      // lane 1
    case 5: add(s1, s1, lane); break;                   // 1 + 5
    case 6: copy(s2, lane); break;                      // lane 3
    default:                                            // 3 + 7, (1 + 5) + (3 + 7), then the total
        add(s2, s2, lane), add(s1, s1, s2), add(s0, s0, s1);
        break;
    }
}

// Stores a tile's results: A row i0 + r, B row j0 + c is element r % 8 of vector 2c + r / 8.
inline void store_lane_tile(const gemm_args & g, int64_t m, int64_t n, int64_t i0, int64_t j0, const float * sums) {
    for (int c = 0; c < kLaneCols && j0 + c < n; ++c) {
        float *       dst = g.C + (j0 + c) * g.ldc + i0;
        const float * src = sums + 2 * 8 * c;
        if (i0 + kLaneRows <= m) {
            _mm256_storeu_ps(dst, _mm256_load_ps(src));
            _mm256_storeu_ps(dst + 8, _mm256_load_ps(src + 8));
        } else {
            for (int64_t r = 0; r < m - i0; ++r) {
                dst[r] = src[r];
            }
        }
    }
}

// Whether a thread's copy of B packed by lane fits its share of the last-level cache. Depends only
// on the shapes and the thread count, so every thread decides the same. (Half-precision A rows are
// widened as their panel is packed, once per pass over all of B.)
inline bool lanes_fit(int64_t n, int64_t k, int nth) {
    const int64_t b_bytes = (n + kLaneCols - 1) / kLaneCols * kLaneCols * k * (int64_t) sizeof(float);
    return b_bytes <= prepacked_b_budget_bytes(nth);
}

// Products that go through one packed B for all their tasks (see gemm_lanes_shared): its copy
// fits the last-level cache, and each task has enough multiply-adds (about a fifth of a
// millisecond) that its two visits to the record's lock are lost in them. The copy need not stay
// in the cache for the passes to run at full speed, each B value being used for a whole pass of
// A rows; it bounds the record's buffer. (At k = 11008 and 512 B rows, 22.5 MB, this ran a tenth
// faster than the previous walk at one thread and at fifteen.) Not where memory lies on several
// nodes: there each thread keeps its own rows and its own copy of B, near it.
constexpr int64_t kSharedMinFmasPerTask = (int64_t) 1 << 24;

inline bool lanes_share_b(int64_t m, int64_t n, int64_t k, int nth) {
    const int64_t b_bytes = (n + kLaneCols - 1) / kLaneCols * kLaneCols * k * (int64_t) sizeof(float);
    return b_bytes <= last_level_cache_bytes() && m * n * k >= kSharedMinFmasPerTask * nth && !ggml_is_numa();
}

// What every pass of a lane-split product and every task of it share: panels of A rows, steps of
// eight k, B tiles, the packed layouts, chunks and slabs.
struct lane_plan {
    int64_t panels, steps, groups;
    int64_t a_run, b_run, a_panel, b_group;
    int64_t chunk, slab;
    int64_t pass; // panels per pass

    lane_plan(const gemm_args & g, int64_t m, int64_t n)
        : panels((m + kLaneRows - 1) / kLaneRows), steps(g.k / 8), groups((n + kLaneCols - 1) / kLaneCols),
          a_run(lane_run_stride(steps, kLaneRows)), b_run(lane_run_stride(steps, kLaneCols)), a_panel(8 * a_run),
          b_group(8 * b_run) {
        const int64_t chunks = std::max<int64_t>(1, (steps + kLaneChunkSteps - 1) / kLaneChunkSteps);
        chunk                = (steps + chunks - 1) / chunks;
        // B tiles per slab: a slab's chunk of B stays in L2 while the pass's panels go over it.
        slab = std::max<int64_t>(1, l2_budget_bytes() / 2 / (kLaneCols * chunk * (int64_t) sizeof(float) + 1));
        // A pass's packed A rows and partial sums stay within the thread's L2 and a share of the
        // last-level cache (fifteen threads of six panels crowded it out: a third slower), in at
        // least two panels (one reads B from that cache twice as often) and at most four: at one
        // thread, passes of six ran 1-2% slower, their A rows spilling from L2 to that cache.
        const int64_t panel_bytes = (a_panel + groups * (kLaneSums + 1) * kLaneTileFloats) * (int64_t) sizeof(float);
        const int64_t budget      = l2_budget_bytes() + last_level_cache_bytes() / (2 * (int64_t) std::max(1, g.nth));
        pass                      = std::clamp(budget / panel_bytes, kLaneMinPassPanels, kLaneMaxPassPanels);
    }
};

// Brings the A rows of the next pass towards the caches a few lines at a time while this pass
// computes (evicted from L2 they wait in the last-level cache), so that packing them does not
// wait on memory (at one thread that packing took a fifth less time): rows [row, row_end) (one
// row for a contiguous span). Asked for into L1: one thread ran 0.3-0.9% faster against OpenBLAS
// than with the hint for L2.
struct next_rows_fetch {
    const char * base;
    int64_t      row_bytes, stride_bytes;
    int64_t      row, row_end, offset = 0;
    int64_t      lines_per_call;

    void step() {
        for (int64_t i = 0; i < lines_per_call && row < row_end; ++i) {
            _mm_prefetch(base + row * stride_bytes + offset, _MM_HINT_T0);
            offset += 64;
            if (offset >= row_bytes) {
                offset = 0;
                ++row;
            }
        }
    }
};

// One pass: panels [pb, pb + np) against all of B (packed at bpack), the rows of panels next
// fetched meanwhile. ready(x1) returns once B tiles [0, x1) are packed.
template <class TA, class Ready>
void lane_pass(const gemm_args & g, int64_t m, int64_t n, const lane_plan & L, const float * bpack, int64_t pb,
               int64_t np, unit_run next, Ready && ready) {
    // The next pass's rows (panels [next.lo, next.hi)), spread over the pass's tile calls.
    const int64_t   chunks    = L.chunk > 0 ? (L.steps + L.chunk - 1) / L.chunk : 1;
    const int64_t   calls     = std::max<int64_t>(1, 8 * chunks * np * L.groups);
    const int64_t   rows0     = std::min(m, next.lo * kLaneRows), rows1 = std::min(m, next.hi * kLaneRows);
    const int64_t   row_bytes = g.k * (int64_t) sizeof(TA);
    const int64_t   lines     = std::max<int64_t>(0, rows1 - rows0) * ((row_bytes + 63) / 64);
    next_rows_fetch fetch{static_cast<const char *>(g.A), row_bytes, g.lda * (int64_t) sizeof(TA), rows0, rows1, 0,
                          (lines + calls - 1) / calls};
    // Taken for a whole pass before the product started (lane_scratch_taken).
    float * apack = thread_scratch(0, np * L.a_panel);
    float * sums  = thread_scratch(1, np * L.groups * (kLaneSums + 1) * kLaneTileFloats);
    GGML_ASSERT(apack != nullptr && sums != nullptr);
    float * parks = sums + np * L.groups * kLaneSums * kLaneTileFloats;
    for (int64_t p = 0; p < np; ++p) {
        pack_lane_a<TA>(g, m, (pb + p) * kLaneRows, L.steps, apack + p * L.a_panel);
    }
    // A last B tile of one or two live rows takes the narrow tiles, two panels at a time.
    const int64_t narrow_live = n - (L.groups - 1) * kLaneCols;
    const int64_t narrow_x    = narrow_live <= 2 ? L.groups - 1 : -1;
    const int64_t park_next   = L.groups * kLaneTileFloats;
    // Over the tiles of panel p in slab [x0, x1) of lane o's chunk [t0, t0 + len): the packed A
    // chunk the tiles take next (the next panel's, else the first panel's of the next slab, chunk
    // or lane). A pass's packed A outgrows L2 at long k (2.8 MB at k = 11008), and the first tiles
    // of each chunk waited on it from the last-level cache.
    auto next_a_fetch = [&](int o, int64_t t0, int64_t len, int64_t x0, int64_t x1, int64_t p) {
        int     no = o;
        int64_t nt0 = t0, np0 = p + 1;
        if (np0 == np) {
            np0 = 0;
            if (x1 < L.groups) {
                nt0 = t0; // the next slab
            } else if (t0 + len < L.steps) {
                nt0 = t0 + len;
            } else {
                nt0 = 0;
                ++no;
            }
        }
        next_rows_fetch f{reinterpret_cast<const char *>(apack), 0, 0, 0, 0, 0, 0};
        if (no < 8) {
            const int64_t nlen = std::min(L.chunk, L.steps - nt0);
            const int64_t skip = np0 * L.a_panel + kLaneOrder[no] * L.a_run + nt0 * kLaneRows;
            f.base             = reinterpret_cast<const char *>(apack + skip);
            f.row_bytes        = nlen * kLaneRows * (int64_t) sizeof(float); // a step is one line
            f.row_end          = 1;
            f.lines_per_call   = (nlen + (x1 - x0) - 1) / (x1 - x0);
        }
        return f;
    };
    for (int o = 0; o < 8; ++o) {
        const int q  = kLaneOrder[o];
        int64_t   t0 = 0;
        do { // once at least, so that k = 0 parks zeros
            const int64_t len  = std::min(L.chunk, L.steps - t0);
            const bool    last = t0 + len >= L.steps;
            for (int64_t x0 = 0; x0 < L.groups; x0 += L.slab) {
                const int64_t x1 = std::min(L.groups, x0 + L.slab);
                ready(x1);
                for (int64_t p = 0; p < np; ++p) {
                    const float *   a      = apack + p * L.a_panel + q * L.a_run + t0 * kLaneRows;
                    next_rows_fetch next_a = next_a_fetch(o, t0, len, x0, x1, p);
                    for (int64_t x = x0; x < x1; ++x) {
                        const int64_t tile = p * L.groups + x;
                        float *       park = parks + tile * kLaneTileFloats;
                        for (int e = 0; e < kLaneTileFloats; e += 16) {
                            _mm_prefetch(reinterpret_cast<const char *>(park + kLaneTileFloats + e), _MM_HINT_T0);
                        }
                        const float * b = bpack + x * L.b_group + q * L.b_run + t0 * kLaneCols;
                        fetch.step();
                        next_a.step();
                        // The first panel reads the slab's chunk from the last-level cache, so
                        // there each tile fetches the next tile's chunk, a whole tile ahead (a
                        // few steps ahead were too close for that cache).
                        const int64_t ahead = p == 0 && x + 1 < x1 ? L.b_group : kLanePrefetchSteps * kLaneCols;
                        // The lane is done with panel pp's tile: fold it while it is in L1.
                        auto finish = [&](int64_t pp) {
                            const int64_t t     = pp * L.groups + x;
                            float *       tsums = sums + t * kLaneSums * kLaneTileFloats;
                            fold_lane(o, parks + t * kLaneTileFloats, tsums);
                            if (o == 7) {
                                const int64_t i0 = (pb + pp) * kLaneRows;
                                store_lane_tile(g, m, n, i0, x * kLaneCols, tsums);
                            }
                        };
                        if (x != narrow_x) {
                            lane_tile(a, b, len, t0 > 0, park, ahead);
                        } else if (p % 2 == 1) {
                            continue; // done with the panel before
                        } else { // with the next panel's
                            const bool two = p + 1 < np;
                            kLaneNarrow[narrow_live - 1][two](a, L.a_panel, b, len, t0 > 0, park,
                                                              park_next, ahead);
                            if (last && two) {
                                finish(p + 1);
                            }
                        }
                        if (last) {
                            finish(p);
                        }
                    }
                }
            }
            t0 += len;
        } while (t0 < L.steps);
    }
}

// Whether this thread holds the scratch of a pass of L's largest size, so that no pass of the
// product asks for more.
bool lane_scratch_taken(const lane_plan & L) {
    return thread_scratch(0, L.pass * L.a_panel) != nullptr &&
           thread_scratch(1, L.pass * L.groups * (kLaneSums + 1) * kLaneTileFloats) != nullptr;
}

// This thread's panels [P * ith / nth, P * (ith + 1) / nth) of the P panels of A rows.
template <class TA>
void cover_own_panels_alone(const gemm_args & g, int64_t m, int64_t n, const lane_plan & L) {
    const int64_t p0 = L.panels * g.ith / g.nth;
    const int64_t p1 = L.panels * (g.ith + 1) / g.nth;
    cover_alone<TA>(g, std::min(m, p0 * kLaneRows), std::min(m, p1 * kLaneRows), 0, n);
}

// The whole [0, m) x [0, n) product on the lane-split tiles (k a multiple of 8), each thread on
// its own panels with its own copy of B.
template <class TA>
void gemm_lanes(const gemm_args & g, int64_t m, int64_t n) {
    const lane_plan L(g, m, n);
    const int64_t   p0 = L.panels * g.ith / g.nth;
    const int64_t   p1 = L.panels * (g.ith + 1) / g.nth;
    if (p0 >= p1 || n <= 0) {
        return;
    }
    float * bpack = thread_scratch(2, L.groups * L.b_group);
    if (bpack == nullptr || !lane_scratch_taken(L)) {
        cover_own_panels_alone<TA>(g, m, n, L);
        return;
    }
    for (int64_t x = 0; x < L.groups; ++x) {
        pack_lane_b(g, n, x * kLaneCols, L.steps, bpack + x * L.b_group);
    }
    for (int64_t pb = p0; pb < p1; pb += L.pass) {
        const unit_run next{pb + L.pass, std::min(p1, pb + 2 * L.pass)};
        lane_pass<TA>(g, m, n, L, bpack, pb, std::min(L.pass, p1 - pb), next, [](int64_t) {});
    }
}

// The same with one packed B for all the tasks inside one record (sgemm-shared-call.h): each
// packs the B tiles nobody has claimed yet, then takes passes of its own panels and, when they are
// gone, passes from the back of the others'. A task that needs a B tile another is still packing
// packs unclaimed ones meanwhile, and waits (yielding after a while) only when none are left.
// The packed B lives in the record (one copy, at most the last-level cache's size); A panels and
// partial sums stay per thread, as above. At fifteen threads on the benchmark's shapes this ran
// 1.3-1.6 times the previous walk, one thread as fast as a thread's own copy.

constexpr int kSpinsBeforeYield = 4096;

// Packs B groups no task has claimed yet, at most max of them, pack(x) packing group x into the
// record's buffer; the number packed.
template <class Pack>
int64_t pack_claimed(shared_call * call, int64_t max, Pack && pack) {
    int64_t done = 0;
    for (int64_t x; done < max && (x = call->claim_group()) >= 0; ++done) {
        pack(x);
        call->publish_group(x);
    }
    return done;
}

// Returns once B groups [0, x1) are packed; groups [0, confirmed) are known to be.
template <class Pack>
void await_groups(shared_call * call, int64_t & confirmed, int64_t x1, Pack && pack) {
    for (; confirmed < x1; ++confirmed) {
        for (int spins = 0; !call->is_ready(confirmed);) {
            if (pack_claimed(call, 1, pack) > 0) {
                continue;
            }
            if (++spins < kSpinsBeforeYield) {
                _mm_pause();
            } else {
                sched_yield(); // the packer may have lost its core
            }
        }
    }
}

int64_t lane_pack_claimed(shared_call * call, const gemm_args & g, int64_t n, const lane_plan & L, int64_t max) {
    return pack_claimed(call, max, [&](int64_t x) {
        pack_lane_b(g, n, x * kLaneCols, L.steps, call->packed_b() + x * L.b_group);
    });
}

void lane_await_b(shared_call * call, const gemm_args & g, int64_t n, const lane_plan & L, int64_t & confirmed,
                  int64_t x1) {
    await_groups(call, confirmed, x1, [&](int64_t x) {
        pack_lane_b(g, n, x * kLaneCols, L.steps, call->packed_b() + x * L.b_group);
    });
}

template <class TA>
void lane_compute(shared_call * call, const gemm_args & g, int64_t m, int64_t n, const lane_plan & L,
                  int64_t max_passes) {
    int64_t         confirmed = 0;
    auto            ready     = [&](int64_t x1) { lane_await_b(call, g, n, L, confirmed, x1); };
    for (int64_t pass = 0; pass < max_passes; ++pass) {
        const unit_run r = call->take(g.ith, L.pass);
        if (r.lo >= r.hi) {
            return;
        }
        const unit_run own = call->peek(g.ith);
        lane_pass<TA>(g, m, n, L, call->packed_b(), r.lo, r.hi - r.lo, {own.lo, std::min(own.hi, own.lo + L.pass)},
                      ready);
    }
}

shared_call * lane_join(const gemm_args & g, int64_t m, int64_t n, const lane_plan & L, int atype) {
    const call_key  key{g.A, g.B, g.C, m, n, g.k, g.lda, g.ldb, g.ldc, g.nth, atype};
    return shared_call::join(key, g.ith, L.panels * g.ith / g.nth, L.panels * (g.ith + 1) / g.nth, L.groups,
                             L.groups * L.b_group);
}

template <class TA>
void gemm_lanes_shared(const gemm_args & g, int64_t m, int64_t n, int atype) {
    if (n <= 0) {
        return;
    }
    const lane_plan L(g, m, n);
    if (!lane_scratch_taken(L)) {
        // Without joining: the others never wait for it or take its panels.
        cover_own_panels_alone<TA>(g, m, n, L);
        return;
    }
    shared_call *   call = lane_join(g, m, n, L, atype);
    if (call == nullptr) {
        gemm_lanes<TA>(g, m, n);
        return;
    }
    struct leave_on_exit {
        shared_call * call;
        ~leave_on_exit() { shared_call::leave(call); }
    } leave{call};
    lane_pack_claimed(call, g, n, L, INT64_MAX);
    lane_compute<TA>(call, g, m, n, L, INT64_MAX);
}

// The 512-bit wide tiles with one packed B for the tasks inside one record, as the lane-split
// tiles above share theirs: the B tiles of 12 rows are the record's groups, each packed over all
// of k as pack_b_panel lays it out (a k panel of it is what a tile reads), and the units are tile
// rows of 4 A rows, taken in passes of one block (as many as walk_wide keeps close). A pass reads
// the packed B tile after tile from the last-level cache; alone, each thread packs all of B again
// for every block of its rows. The even number of columns past the last whole B tile of 12 go
// through the same passes, read from B itself; an odd last column is the caller's.
struct wide_shared_plan {
    int64_t ytiles, xtiles, pass;

    wide_shared_plan(const gemm_args & g, int64_t m, int64_t n, int atype)
        : ytiles(m / kWideSharedRows), xtiles(n / kWideSharedCols) {
        const int64_t a_elem  = atype == GGML_TYPE_F32 ? sizeof(float) : sizeof(ggml_fp16_t);
        // A pass keeps its A rows of one k panel close, not of all of k (wide_pass takes the panels
        // outside groups of B tiles): with long rows, short passes would read the packed B again
        // and again (4096 x 11008 at fifteen threads: 1.15 times as fast with whole passes).
        const int64_t panel   = kWidePanelBytes / (kWideSharedCols * (int64_t) sizeof(float));
        const int64_t near    = std::min<int64_t>(g.k, panel);
        const int64_t a_block = std::max<int64_t>(1, kWideSharedRows * near * a_elem);
        pass                  = std::clamp<int64_t>(wide_block_budget_bytes(g.nth) / a_block, 1, kMaxBlockTiles);
    }
};

void pack_wide_group(const gemm_args & g, shared_call * call, int64_t x) {
    pack_b_panel<kWideSharedCols>(g, x * kWideSharedCols, 0, g.k, call->packed_b() + x * kWideSharedCols * g.k);
}

shared_call * wide_join(const gemm_args & g, int64_t m, int64_t n, const wide_shared_plan & W, int atype) {
    const call_key key{g.A, g.B, g.C, m, n, g.k, g.lda, g.ldb, g.ldc, g.nth, atype};
    return shared_call::join(key, g.ith, W.ytiles * g.ith / g.nth, W.ytiles * (g.ith + 1) / g.nth, W.xtiles,
                             W.xtiles * kWideSharedCols * g.k);
}

int64_t wide_pack_claimed(shared_call * call, const gemm_args & g, int64_t max) {
    return pack_claimed(call, max, [&](int64_t x) { pack_wide_group(g, call, x); });
}

struct wide_ready_context {
    shared_call *     call;
    const gemm_args * g;
    int64_t           confirmed;
};

void wide_ready(void * ctx, int64_t x1) {
    auto * r = static_cast<wide_ready_context *>(ctx);
    await_groups(r->call, r->confirmed, x1, [&](int64_t x) { pack_wide_group(*r->g, r->call, x); });
}

// packs_first: B is not packed yet and the first pass packs it (the caller has claimed every B
// tile), panel by panel as it takes them while the B rows of the panel after come in.
void wide_compute(shared_call * call, const gemm_args & g, const wide_shared_plan & W, wide_pass_fn pass_fn,
                  int64_t max_passes, int64_t rest_cols, bool packs_first = false) {
    wide_ready_context ctx{call, &g, 0};
    for (int64_t pass = 0; pass < max_passes; ++pass) {
        const unit_run r = call->take(g.ith, W.pass);
        if (r.lo >= r.hi) {
            break;
        }
        const bool packs = packs_first && pass == 0;
        const wide_ready_fn ready = packs ? nullptr : wide_ready;
        pass_fn(g, call->packed_b(), W.xtiles, rest_cols, r.lo, r.hi, ready, &ctx);
        for (int64_t x = 0; packs && x < W.xtiles; ++x) {
            call->publish_group(x);
        }
    }
}

wide_pass_fn wide_pass_of(int atype) {
    switch (atype) {
    case GGML_TYPE_F16:  return wide_pass_avx512_f16_f32;
    case GGML_TYPE_BF16: return wide_pass_avx512_bf16_f32;
    default:             return wide_pass_avx512_f32_f32;
    }
}

// Products that share one packed B between the tasks of the 512-bit tiles: as lanes_share_b, and at
// one thread too (B then packed once for the call instead of once for every block of A rows: the
// LLM shapes ran 1.05 to 1.1 times as fast).
inline bool wide_share_b(int64_t m, int64_t n, int64_t k, int nth) {
    const int64_t b_bytes = n / kWideSharedCols * kWideSharedCols * k * (int64_t) sizeof(float);
    return n >= kWideSharedCols && b_bytes <= last_level_cache_bytes() &&
           m * n * k >= kSharedMinFmasPerTask * nth && !ggml_is_numa();
}

// Whole tiles of [0, m / 4 * 4) x [0, n / 2 * 2) on the 512-bit tiles, the B tiles of 12 through one
// shared packed B and the even number of columns after them in the same passes (a task that
// finds no record does them alone, packing its own B panels).
wide_cover gemm_wide_shared(const gemm_args & g, int64_t m, int64_t n, int atype,
                            wide_cover (*wide_avx512)(const gemm_args &, int64_t, int64_t)) {
    const wide_shared_plan W(g, m, n, atype);
    shared_call *          call = wide_join(g, m, n, W, atype);
    if (call == nullptr) {
        return wide_avx512(g, m, n);
    }
    struct leave_on_exit {
        shared_call * call;
        ~leave_on_exit() { shared_call::leave(call); }
    } leave{call};
    const int64_t rest_cols = n / 2 * 2 - W.xtiles * kWideSharedCols;
    if (g.nth == 1) {
        // Alone, the first pass packs B as it goes: packed before the walk, B waits on memory
        // while nothing computes (4096 x 11008 * 512: a thirtieth of the call).
        int64_t first = -1, claimed = 0;
        for (int64_t x; (x = call->claim_group()) >= 0; ++claimed) {
            first = first < 0 ? x : first;
        }
        const bool packs_first = first == 0 && claimed == W.xtiles;
        for (int64_t x = first; !packs_first && x >= 0 && x < first + claimed; ++x) {
            pack_wide_group(g, call, x);
            call->publish_group(x);
        }
        wide_compute(call, g, W, wide_pass_of(atype), INT64_MAX, rest_cols, packs_first);
        return {W.ytiles * kWideSharedRows, n / 2 * 2};
    }
    wide_pack_claimed(call, g, INT64_MAX);
    wide_compute(call, g, W, wide_pass_of(atype), INT64_MAX, rest_cols);
    return {W.ytiles * kWideSharedRows, n / 2 * 2};
}

// Whole tiles of [0, m / 3 * 3) x [0, n): four B rows at a time, then one narrower tile column.
template <class TA>
wide_cover gemm_wide_avx2(const gemm_args & g, int64_t m, int64_t n) {
    using K          = avx2_kernel;
    const int64_t n4 = n / 4 * 4;
    walk_wide_packed<TA, 4>(g, m, 0, n4);
    switch (n - n4) {
    case 3: walk_wide_packed<TA, 3>(g, m, n4, n); break;
    case 2: walk_wide_packed<TA, 2>(g, m, n4, n); break;
    case 1: walk_wide_packed<TA, 1>(g, m, n4, n); break;
    default: break;
    }
    return {m / K::rows * K::rows, n};
}

// Products large enough for many wide tiles go through them (the 512-bit ones where the processor
// has AVX-512); the rows and columns they leave take the tiles of the table above, which alone
// cover smaller products. Every result has the same bits whichever tile covered it, so the choice
// (and the machine) only changes the speed.
constexpr int64_t kWideMinRows = 16;
constexpr int64_t kWideMinCols = 24;

template <class TA>
constexpr int type_of() {
    return std::is_same_v<TA, float> ? GGML_TYPE_F32 : std::is_same_v<TA, ggml_fp16_t> ? GGML_TYPE_F16 : GGML_TYPE_BF16;
}

template <class TA>
void gemm_float(const gemm_args & g, int64_t m, int64_t n,
                wide_cover (*wide_avx512)(const gemm_args &, int64_t, int64_t)) {
    const auto & shapes = sgemm_float_tiler<TA>::shapes;
    wide_cover   w{0, 0};
    switch (float_walk_of(m, n, g.k, g.nth)) {
    case float_walk::table:        break;
    case float_walk::lanes_shared: gemm_lanes_shared<TA>(g, m, n, type_of<TA>()); return;
    case float_walk::lanes:        gemm_lanes<TA>(g, m, n); return;
    case float_walk::wide_avx2:    w = gemm_wide_avx2<TA>(g, m, n); break;
    case float_walk::wide_avx512:  w = wide_avx512(g, m, n); break;
    case float_walk::wide_avx512_shared:
        w = gemm_wide_shared(g, m, n, type_of<TA>(), wide_avx512);
        break;
    }
    cover_with_tiles(g, shapes, w.m, m, 0, n);
    cover_with_tiles(g, shapes, 0, w.m, w.n, n);
}

} // namespace

namespace {
std::atomic<bool> wide_tiles_allowed{true};
} // namespace

bool has_wide_tiles() {
    return vec_has_avx512() && wide_tiles_allowed.load(std::memory_order_relaxed);
}

void allow_wide_tiles(bool allowed) {
    wide_tiles_allowed.store(allowed, std::memory_order_relaxed);
}

float_walk float_walk_of(int64_t m, int64_t n, int64_t k, int nth) {
    if (m < kWideMinRows || n < kWideMinCols) {
        return float_walk::table;
    }
    if (has_wide_tiles()) {
        const bool shared = wide_share_b(m, n, k, nth);
        return shared ? float_walk::wide_avx512_shared : float_walk::wide_avx512;
    }
    // One thread has no one to share B with: where its own copy fits it skips the record.
    if ((nth > 1 || !lanes_fit(n, k, nth)) && lanes_share_b(m, n, k, nth)) {
        return float_walk::lanes_shared;
    }
    return lanes_fit(n, k, nth) ? float_walk::lanes : float_walk::wide_avx2;
}

int64_t wide_block_budget_bytes(int nth) {
    static const int64_t llc = shared_cache_bytes();
    return l2_budget_bytes() + llc / (4 * (nth > 0 ? nth : 1));
}

int64_t last_level_cache_bytes() {
    static const int64_t llc = shared_cache_bytes();
    return llc;
}

wide_cover gemm_lanes_avx2_f32_f32(const gemm_args & g, int64_t m, int64_t n) {
    gemm_lanes<float>(g, m, n);
    return {m, n};
}
wide_cover gemm_lanes_avx2_f16_f32(const gemm_args & g, int64_t m, int64_t n) {
    gemm_lanes<ggml_fp16_t>(g, m, n);
    return {m, n};
}
wide_cover gemm_lanes_avx2_bf16_f32(const gemm_args & g, int64_t m, int64_t n) {
    gemm_lanes<ggml_bf16_t>(g, m, n);
    return {m, n};
}

shared_call * lanes_join_avx2(const gemm_args & g, int64_t m, int64_t n, int atype) {
    return lane_join(g, m, n, lane_plan(g, m, n), atype);
}

int64_t lanes_pack_avx2(shared_call * call, const gemm_args & g, int64_t m, int64_t n, int64_t max_tiles) {
    return lane_pack_claimed(call, g, n, lane_plan(g, m, n), max_tiles);
}

void lanes_compute_avx2(shared_call * call, const gemm_args & g, int64_t m, int64_t n, int atype, int64_t max_passes) {
    const lane_plan L(g, m, n);
    switch (atype) {
    case GGML_TYPE_F16:  lane_compute<ggml_fp16_t>(call, g, m, n, L, max_passes); break;
    case GGML_TYPE_BF16: lane_compute<ggml_bf16_t>(call, g, m, n, L, max_passes); break;
    default:             lane_compute<float>(call, g, m, n, L, max_passes); break;
    }
}

void lanes_leave(shared_call * call) { shared_call::leave(call); }

shared_call * wide_join_avx512(const gemm_args & g, int64_t m, int64_t n, int atype) {
    return wide_join(g, m, n, wide_shared_plan(g, m, n, atype), atype);
}

int64_t wide_pack_avx512(shared_call * call, const gemm_args & g, int64_t max_tiles) {
    return wide_pack_claimed(call, g, max_tiles);
}

void wide_compute_avx512(shared_call * call, const gemm_args & g, int64_t m, int64_t n, int atype, int64_t max_passes) {
    wide_compute(call, g, wide_shared_plan(g, m, n, atype), wide_pass_of(atype), max_passes, 0);
}

wide_cover gemm_wide_avx2_f32_f32(const gemm_args & g, int64_t m, int64_t n) { return gemm_wide_avx2<float>(g, m, n); }
wide_cover gemm_wide_avx2_f16_f32(const gemm_args & g, int64_t m, int64_t n) {
    return gemm_wide_avx2<ggml_fp16_t>(g, m, n);
}
wide_cover gemm_wide_avx2_bf16_f32(const gemm_args & g, int64_t m, int64_t n) {
    return gemm_wide_avx2<ggml_bf16_t>(g, m, n);
}

void gemm_f32_f32(const gemm_args & g, int64_t m, int64_t n) {
    gemm_float<float>(g, m, n, gemm_wide_avx512_f32_f32);
}

void gemm_f16_f32(const gemm_args & g, int64_t m, int64_t n) {
    gemm_float<ggml_fp16_t>(g, m, n, gemm_wide_avx512_f16_f32);
}

void gemm_bf16_f32(const gemm_args & g, int64_t m, int64_t n) {
    gemm_float<ggml_bf16_t>(g, m, n, gemm_wide_avx512_bf16_f32);
}

} // namespace qlfn::sgemm
