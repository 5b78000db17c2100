// tiled_sgemm: acceptance rules, phases, the tile walk and thread split, and results that equal the
// scalar reference bit for bit (and a double-precision product within rounding) for every operand
// pair, thread count and shape, including the byte values the 8-bit sign trick gets wrong.
#include "ggml-sgemm.h"

#include "failing-requests.h"
#include "ggml-base.h"
#include "ggml-quants-blocks.h"
#include "matmul/sgemm-ref.h"
#include "matmul/sgemm-shared-call.h"
#include "matmul/sgemm-tiling.h"
#include "test-names.h"
#include "test-sanitizers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int kInit    = 0;
constexpr int kCompute = 1;
constexpr float kUnwritten = -12345.0f;

// The kernels read block scales through the half-precision table.
const bool kTablesReady = (ggml_fp16_table_init(), true);

// Operands of one product in every element type, built from the same random values so that the
// F32, F16 and BF16 forms of A hold identical numbers.
struct Operands {
    int64_t m, n, k, lda, ldb, ldc;
    int     atype, btype;
    std::vector<float>       a_f32, b_f32;
    std::vector<ggml_fp16_t> a_f16;
    std::vector<ggml_bf16_t> a_bf16;
    std::vector<block_q8_0>  a_q8, b_q8;
    std::vector<block_q4_0>  a_q4;

    const void * a() const {
        switch (atype) {
        case GGML_TYPE_F16:  return a_f16.data();
        case GGML_TYPE_BF16: return a_bf16.data();
        case GGML_TYPE_Q8_0: return a_q8.data();
        case GGML_TYPE_Q4_0: return a_q4.data();
        default:             return a_f32.data();
        }
    }
    const void * b() const { return btype == GGML_TYPE_Q8_0 ? (const void *) b_q8.data() : b_f32.data(); }
    bool quantised() const { return btype == GGML_TYPE_Q8_0; }

    // Value e of row i of A and of row j of B, as the kernels read them.
    double a_value(int64_t i, int64_t e) const {
        if (atype == GGML_TYPE_Q8_0) {
            const block_q8_0 & blk = a_q8[i * lda + e / 32];
            return (double) ggml_fp16_to_fp32(blk.d) * blk.qs[e % 32];
        }
        if (atype == GGML_TYPE_Q4_0) {
            const block_q4_0 & blk = a_q4[i * lda + e / 32];
            const int          v   = e % 32 < 16 ? blk.qs[e % 32] & 15 : blk.qs[e % 32 - 16] >> 4;
            return (double) ggml_fp16_to_fp32(blk.d) * (v - 8);
        }
        return a_f32[i * lda + e];
    }
    double b_value(int64_t j, int64_t e) const {
        if (quantised()) {
            const block_q8_0 & blk = b_q8[j * ldb + e / 32];
            return (double) ggml_fp16_to_fp32(blk.d) * blk.qs[e % 32];
        }
        return b_f32[j * ldb + e];
    }
    int64_t elems_per_row() const { return quantised() ? 32 * k : k; }
};

Operands make_operands(int atype, int64_t m, int64_t n, int64_t k, int64_t pad = 0, uint32_t seed = 1) {
    Operands o{m, n, k, k + pad, k + pad, m + pad, atype,
               atype == GGML_TYPE_Q8_0 || atype == GGML_TYPE_Q4_0 ? GGML_TYPE_Q8_0 : GGML_TYPE_F32,
               {}, {}, {}, {}, {}, {}, {}};
    std::mt19937                          rng(seed);
    std::uniform_real_distribution<float> val(-1.0f, 1.0f);
    std::uniform_real_distribution<float> scale(0.001f, 0.02f);
    std::uniform_int_distribution<int>    byte(-128, 127);
    const int64_t a_len = std::max<int64_t>(1, m * o.lda), b_len = std::max<int64_t>(1, n * o.ldb);
    if (o.quantised()) {
        o.a_q8.resize(a_len);
        o.a_q4.resize(a_len);
        o.b_q8.resize(b_len);
        for (auto & b : o.a_q8) {
            b.d = ggml_fp32_to_fp16(scale(rng));
            for (auto & q : b.qs) q = (int8_t) byte(rng);
        }
        for (auto & b : o.a_q4) {
            b.d = ggml_fp32_to_fp16(scale(rng));
            for (auto & q : b.qs) q = (uint8_t) byte(rng);
        }
        for (auto & b : o.b_q8) {
            b.d = ggml_fp32_to_fp16(scale(rng));
            for (auto & q : b.qs) q = (int8_t) std::max(-127, byte(rng)); // as the quantiser makes them
        }
    } else {
        // Values with 8 significant bits are exact in F32, F16 and BF16 alike.
        o.a_f32.resize(a_len);
        o.a_f16.resize(a_len);
        o.a_bf16.resize(a_len);
        o.b_f32.resize(b_len);
        for (int64_t e = 0; e < a_len; ++e) {
            o.a_bf16[e] = ggml_fp32_to_bf16(val(rng));
            o.a_f32[e]  = ggml_bf16_to_fp32(o.a_bf16[e]);
            o.a_f16[e]  = ggml_fp32_to_fp16(o.a_f32[e]);
        }
        for (auto & b : o.b_f32) b = val(rng);
    }
    return o;
}

std::vector<float> run_tiled(const Operands & o, int nth, int task = kCompute, bool threaded = false) {
    std::vector<float> c(std::max<int64_t>(1, o.n * o.ldc), kUnwritten);
    auto call = [&](int ith) {
        return tiled_sgemm(o.m, o.n, o.k, o.a(), o.lda, o.b(), o.ldb, c.data(), o.ldc, ith, nth, task,
                           o.atype, o.btype, GGML_TYPE_F32);
    };
    if (threaded) {
        std::vector<std::thread> pool;
        for (int ith = 0; ith < nth; ++ith) pool.emplace_back([&, ith] { EXPECT_TRUE(call(ith)); });
        for (auto & t : pool) t.join();
    } else {
        for (int ith = 0; ith < nth; ++ith) EXPECT_TRUE(call(ith));
    }
    return c;
}

std::vector<float> run_ref(const Operands & o) {
    std::vector<float> c(std::max<int64_t>(1, o.n * o.ldc), kUnwritten);
    EXPECT_TRUE(qlfn::sgemm::sgemm_ref(o.m, o.n, o.k, o.a(), o.lda, o.b(), o.ldb, c.data(), o.ldc,
                                       o.atype, o.btype, GGML_TYPE_F32));
    return c;
}

bool same_bits(float x, float y) { return std::memcmp(&x, &y, sizeof(float)) == 0; }

// ---- acceptance ----

struct AcceptCase {
    const char * what;
    int          atype, btype, ctype;
    int64_t      k;
    bool         accepted;
};

TEST_ROW_NAME(AcceptCase, what)

class Acceptance : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(Acceptance, DecidesByTypesAndK) {
    const AcceptCase & p = GetParam();
    std::vector<uint8_t> a(4096, 0), b(4096, 0);
    float c[4] = {kUnwritten, kUnwritten, kUnwritten, kUnwritten};
    EXPECT_EQ(tiled_sgemm(2, 2, p.k, a.data(), p.k, b.data(), p.k, c, 2, 0, 1, kCompute, p.atype, p.btype, p.ctype),
              p.accepted);
    for (float v : c) {
        if (p.accepted) {
            EXPECT_EQ(v, 0.0f);
        } else {
            EXPECT_EQ(v, kUnwritten) << "a refused product writes nothing";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Types, Acceptance, ::testing::Values(
    AcceptCase{"f32_k16", GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32, 16, true},
    AcceptCase{"f32_k12_not_multiple_of_8", GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32, 12, false},
    AcceptCase{"f32_result_f16", GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F16, 16, false},
    AcceptCase{"f16_f32", GGML_TYPE_F16, GGML_TYPE_F32, GGML_TYPE_F32, 8, true},
    AcceptCase{"f16_k4", GGML_TYPE_F16, GGML_TYPE_F32, GGML_TYPE_F32, 4, false},
    AcceptCase{"f16_f16", GGML_TYPE_F16, GGML_TYPE_F16, GGML_TYPE_F32, 16, false},
    AcceptCase{"f32_f16", GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_F32, 16, false},
    AcceptCase{"f16_q8_0", GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_F32, 16, false},
    AcceptCase{"bf16_f32", GGML_TYPE_BF16, GGML_TYPE_F32, GGML_TYPE_F32, 24, true},
    AcceptCase{"bf16_bf16", GGML_TYPE_BF16, GGML_TYPE_BF16, GGML_TYPE_F32, 24, false},
    AcceptCase{"q8_0_k1", GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, GGML_TYPE_F32, 1, true},
    AcceptCase{"q4_0_k3", GGML_TYPE_Q4_0, GGML_TYPE_Q8_0, GGML_TYPE_F32, 3, true},
    AcceptCase{"q4_0_f32", GGML_TYPE_Q4_0, GGML_TYPE_F32, GGML_TYPE_F32, 8, false},
    AcceptCase{"q4_1_q8_0", GGML_TYPE_Q4_1, GGML_TYPE_Q8_0, GGML_TYPE_F32, 8, false},
    AcceptCase{"q8_0_q8_1", GGML_TYPE_Q8_0, GGML_TYPE_Q8_1, GGML_TYPE_F32, 8, false},
    AcceptCase{"q4_k_q8_k", GGML_TYPE_Q4_K, GGML_TYPE_Q8_K, GGML_TYPE_F32, 1, false}),
    test_names::param_name);

TEST(TiledSgemm, InitPhaseAcceptsWithoutWriting) {
    for (int atype : {GGML_TYPE_F32, GGML_TYPE_Q8_0}) {
        const Operands o = make_operands(atype, 6, 5, atype == GGML_TYPE_F32 ? 16 : 2);
        for (float v : run_tiled(o, 3, kInit)) EXPECT_EQ(v, kUnwritten);
    }
}

TEST(TiledSgemm, EmptyResultAcceptedAndUntouched) {
    float c = kUnwritten;
    float a[8] = {}, b[8] = {};
    EXPECT_TRUE(tiled_sgemm(0, 3, 8, a, 8, b, 8, &c, 1, 0, 1, kCompute, GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32));
    EXPECT_TRUE(tiled_sgemm(3, 0, 1, a, 1, b, 1, &c, 3, 0, 1, kCompute, GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, GGML_TYPE_F32));
    EXPECT_EQ(c, kUnwritten);
}

TEST(TiledSgemm, ZeroLengthRowsGivePositiveZero) {
    for (int atype : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q4_0}) {
        const Operands o = make_operands(atype, 7, 6, 0);
        for (float v : run_tiled(o, 2)) {
            EXPECT_TRUE(same_bits(v, 0.0f)) << "A type " << atype;
        }
    }
}

// ---- results ----

struct ShapeCase {
    const char * what;
    int          atype;
    int64_t      m, n, k, pad;
};

TEST_ROW_NAME(ShapeCase, what)

class Results : public ::testing::TestWithParam<ShapeCase> {};

// Every result equals the reference bit for bit, for any thread count, and columns of C beyond m
// stay untouched.
TEST_P(Results, MatchReferenceForEveryThreadCount) {
    const ShapeCase & p = GetParam();
    const Operands o = make_operands(p.atype, p.m, p.n, p.k, p.pad);
    const std::vector<float> ref = run_ref(o);
    for (int nth : {1, 2, 3, 7, 64}) {
        const std::vector<float> c = run_tiled(o, nth);
        for (int64_t j = 0; j < o.n; ++j) {
            for (int64_t i = 0; i < o.ldc; ++i) {
                const float got = c[j * o.ldc + i], want = ref[j * o.ldc + i];
                ASSERT_TRUE(same_bits(got, want)) << "nth " << nth << " i " << i << " j " << j << ": " << got
                                                  << " vs " << want;
            }
        }
    }
}

// Against the exact product in double precision: the error stays within single-precision rounding
// of a k-term sum, measured against the sum of |products| (a well-conditioned scale; the result
// itself may cancel towards zero).
TEST_P(Results, CloseToDoublePrecision) {
    const ShapeCase & p = GetParam();
    const Operands o = make_operands(p.atype, p.m, p.n, p.k, p.pad, 7);
    const std::vector<float> c = run_tiled(o, 4);
    for (int64_t j = 0; j < o.n; ++j) {
        for (int64_t i = 0; i < o.m; ++i) {
            double exact = 0, magnitude = 0;
            for (int64_t e = 0; e < o.elems_per_row(); ++e) {
                exact += o.a_value(i, e) * o.b_value(j, e);
                magnitude += std::fabs(o.a_value(i, e) * o.b_value(j, e));
            }
            ASSERT_LE(std::fabs(c[j * o.ldc + i] - exact), 1e-5 * magnitude + 1e-30) << "i " << i << " j " << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, Results, ::testing::Values(
    ShapeCase{"f32_10x7", GGML_TYPE_F32, 10, 7, 64, 0},
    ShapeCase{"f32_64x3", GGML_TYPE_F32, 64, 3, 32, 0},
    ShapeCase{"f32_13x1_strided", GGML_TYPE_F32, 13, 1, 40, 5},
    ShapeCase{"f32_5x5", GGML_TYPE_F32, 5, 5, 8, 3},
    ShapeCase{"f32_37x29_long", GGML_TYPE_F32, 37, 29, 1024, 8},
    ShapeCase{"f32_13x1_long_single_tile_rows", GGML_TYPE_F32, 13, 1, 1104, 8},
    ShapeCase{"f32_7x45_wide", GGML_TYPE_F32, 7, 45, 1040, 0},
    // Large enough for the wide tiles where the processor has them, with rows and columns left over.
    ShapeCase{"f32_100x37_wide_tiles_and_edges", GGML_TYPE_F32, 100, 37, 1040, 8},
    ShapeCase{"f32_96x32_wide_tiles_only", GGML_TYPE_F32, 96, 32, 2048, 0},
    ShapeCase{"f32_16x35_ten_columns_left", GGML_TYPE_F32, 16, 35, 16, 0},
    ShapeCase{"f32_22x150_threads_own_b_rows", GGML_TYPE_F32, 22, 150, 32, 2},
    ShapeCase{"f32_17x26_two_columns_left", GGML_TYPE_F32, 17, 26, 8, 1},
    ShapeCase{"f32_70x50_lane_tiles_uneven_chunks", GGML_TYPE_F32, 70, 50, 2056, 4},
    // Two tasks or more of this size share one packed B (one at a time here: each alone).
    ShapeCase{"f32_200x42_lane_tiles_shared_b", GGML_TYPE_F32, 200, 42, 4096, 0},
    ShapeCase{"f16_61x31_wide_tiles_strided", GGML_TYPE_F16, 61, 31, 520, 3},
    ShapeCase{"bf16_48x28_one_wide_block", GGML_TYPE_BF16, 48, 28, 64, 0},
    ShapeCase{"f16_10x7", GGML_TYPE_F16, 10, 7, 64, 0},
    ShapeCase{"f16_9x8_many_panels", GGML_TYPE_F16, 9, 8, 1536, 0},
    ShapeCase{"f16_31x17_strided", GGML_TYPE_F16, 31, 17, 96, 4},
    ShapeCase{"bf16_10x7", GGML_TYPE_BF16, 10, 7, 64, 0},
    ShapeCase{"bf16_23x9_strided", GGML_TYPE_BF16, 23, 9, 40, 2},
    ShapeCase{"q8_0_10x7", GGML_TYPE_Q8_0, 10, 7, 4, 0},
    ShapeCase{"q8_0_64x3", GGML_TYPE_Q8_0, 64, 3, 2, 0},
    ShapeCase{"q8_0_33x19_strided", GGML_TYPE_Q8_0, 33, 19, 9, 3},
    ShapeCase{"q8_0_5x5_one_block", GGML_TYPE_Q8_0, 5, 5, 1, 0},
    ShapeCase{"q8_0_9x11_many_panels", GGML_TYPE_Q8_0, 9, 11, 130, 1},
    ShapeCase{"q8_0_5x23_wide", GGML_TYPE_Q8_0, 5, 23, 70, 0},
    // A prompt's feed-forward product (four rows against four B rows where the processor has the
    // 512-bit bodies, then two B rows left), and every tile of three and four rows and columns.
    ShapeCase{"q8_0_512x38_prompt", GGML_TYPE_Q8_0, 512, 38, 6, 0},
    ShapeCase{"q8_0_192x38_prompt_long_rows", GGML_TYPE_Q8_0, 192, 38, 16, 0},
    ShapeCase{"q8_0_11x15_three_and_four_row_tiles", GGML_TYPE_Q8_0, 11, 15, 3, 2},
    ShapeCase{"q4_0_10x7", GGML_TYPE_Q4_0, 10, 7, 4, 0},
    ShapeCase{"q4_0_6x5_many_panels", GGML_TYPE_Q4_0, 6, 5, 250, 0},
    ShapeCase{"q4_0_3x3", GGML_TYPE_Q4_0, 3, 3, 2, 1},
    ShapeCase{"q4_0_41x13_strided", GGML_TYPE_Q4_0, 41, 13, 6, 2},
    ShapeCase{"q4_0_15x11_three_and_four_row_tiles", GGML_TYPE_Q4_0, 15, 11, 5, 1}),
    test_names::param_name);

// ---- the wide tiles of each instruction set, called directly ----

struct WideCase {
    const char * what;
    int          atype;
    int64_t      m, n, k, pad;
};

using wide_fn = qlfn::sgemm::wide_cover (*)(const qlfn::sgemm::gemm_args &, int64_t, int64_t);

wide_fn wide_of(int atype, bool avx512) {
    using namespace qlfn::sgemm;
    switch (atype) {
    case GGML_TYPE_F16:  return avx512 ? gemm_wide_avx512_f16_f32 : gemm_wide_avx2_f16_f32;
    case GGML_TYPE_BF16: return avx512 ? gemm_wide_avx512_bf16_f32 : gemm_wide_avx2_bf16_f32;
    default:             return avx512 ? gemm_wide_avx512_f32_f32 : gemm_wide_avx2_f32_f32;
    }
}

// Whole tiles of the region they report, each result the reference's bits, for any thread count;
// nothing outside the region is written (the plain tiles cover the rest).
TEST(WideTiles, CoverWholeTilesWithTheReferenceBits) {
    const WideCase cases[] = {
        {"f32_37x29_panels_and_leftovers", GGML_TYPE_F32, 37, 29, 1040, 8},
        {"f32_12x5_narrow", GGML_TYPE_F32, 12, 5, 16, 0},
        {"f32_16x24_k0", GGML_TYPE_F32, 16, 24, 0, 0},
        {"f16_25x31_strided", GGML_TYPE_F16, 25, 31, 64, 3},
        {"bf16_16x26", GGML_TYPE_BF16, 16, 26, 8, 1},
        {"f16_16x200_threads_own_b_rows", GGML_TYPE_F16, 16, 200, 64, 0},
        // With a 512 KB L2: two blocks of A rows, two groups of B tiles and three k panels (the
        // parked accumulators of each tile cross both), B rows left over for a narrower tile.
        {"f32_100x390_blocks_groups_panels", GGML_TYPE_F32, 100, 390, 2056, 0},
        {"bf16_70x45_panels_strided", GGML_TYPE_BF16, 70, 45, 2064, 5},
        // More A rows than one block of the 512-bit walk (32 tiles of 4 rows), several B tiles and
        // k panels, the block twice the L2 budget at one thread: each tile fetches the rows of the
        // one after it, the block the next B panel, and the last tile of a panel the first of the
        // next panel or of the next B tile (with more threads the blocks are small and fetch none).
        {"f32_140x30_two_blocks_fetched_ahead", GGML_TYPE_F32, 140, 30, 3080, 2},
        {"f16_136x26_two_blocks_fetched_ahead", GGML_TYPE_F16, 136, 26, 6152, 1},
    };
    for (bool avx512 : {false, true}) {
        if (avx512 && !qlfn::sgemm::has_wide_tiles()) {
            continue; // this processor never takes them
        }
        for (const WideCase & p : cases) {
            SCOPED_TRACE(std::string(p.what) + (avx512 ? " avx512" : " avx2"));
            const Operands           o   = make_operands(p.atype, p.m, p.n, p.k, p.pad);
            const std::vector<float> ref = run_ref(o);
            const int64_t            rows = avx512 ? 4 : 3, cols = avx512 ? o.n / 2 * 2 : o.n;
            for (int nth : {1, 3, 7}) {
                std::vector<float>       c(o.n * o.ldc, kUnwritten);
                qlfn::sgemm::wide_cover w{};
                for (int ith = 0; ith < nth; ++ith) {
                    const qlfn::sgemm::gemm_args g{o.a(), o.b(), c.data(), o.k, o.lda, o.ldb, o.ldc, ith, nth};
                    w = wide_of(p.atype, avx512)(g, o.m, o.n);
                }
                ASSERT_EQ(w.m, o.m / rows * rows);
                ASSERT_EQ(w.n, cols);
                for (int64_t j = 0; j < o.n; ++j) {
                    for (int64_t i = 0; i < o.ldc; ++i) {
                        const float got = c[j * o.ldc + i];
                        const float want = i < w.m && j < w.n ? ref[j * o.ldc + i] : kUnwritten;
                        ASSERT_TRUE(same_bits(got, want)) << "nth " << nth << " i " << i << " j " << j;
                    }
                }
            }
        }
    }
}

// The AVX2 walk packs B either once for the whole call (a thread whose B rows fit its share of the
// last-level cache, all of them or only those of a run inside one tile row) or panel by panel
// while the first A tile of each panel computes; every result must keep the reference's bits
// whichever did, with several k panels, blocks of A rows and groups of B tiles, and B rows left
// over for a narrower tile.
TEST(WideTiles, PackedBGivesTheReferenceBits) {
    struct Case {
        const char * what;
        int64_t      m, n, k;
        int          nth;
    };
    const Case cases[] = {
        {"whole_b_packed_once", 100, 390, 2056, 1},
        {"runs_inside_one_tile_row", 24, 402, 1040, 16},
        // Sixteen copies of B would crowd the last-level cache: packed panel by panel.
        {"panels_packed_by_the_first_tile", 300, 62, 8200, 16},
        {"one_tile_row_per_thread", 9, 30, 3000, 3},
    };
    for (const Case & p : cases) {
        SCOPED_TRACE(p.what);
        const Operands           o   = make_operands(GGML_TYPE_F32, p.m, p.n, p.k);
        const std::vector<float> ref = run_ref(o);
        std::vector<float>       c(o.n * o.ldc, kUnwritten);
        qlfn::sgemm::wide_cover  w{};
        for (int ith = 0; ith < p.nth; ++ith) {
            const qlfn::sgemm::gemm_args g{o.a(), o.b(), c.data(), o.k, o.lda, o.ldb, o.ldc, ith, p.nth};
            w = qlfn::sgemm::gemm_wide_avx2_f32_f32(g, o.m, o.n);
        }
        ASSERT_EQ(w.m, o.m / 3 * 3);
        ASSERT_EQ(w.n, o.n);
        for (int64_t j = 0; j < o.n; ++j) {
            for (int64_t i = 0; i < o.ldc; ++i) {
                const float want = i < w.m ? ref[j * o.ldc + i] : kUnwritten;
                ASSERT_TRUE(same_bits(c[j * o.ldc + i], want)) << "i " << i << " j " << j;
            }
        }
    }
}

// The lane-split tiles: panels of 16 A rows per thread, B packed by lane for the call, each lane's
// steps in chunks (parked in between), B tiles in slabs and the eight lanes folded in the fixed
// order. Every result keeps the reference's bits, with rows and B rows left over (packed as zeros,
// never stored), chunks of unequal length, several passes of panels and slabs, strided operands,
// half-precision A rows (widened as they are packed) and threads without a panel; each thread
// writes exactly the rows of its own panels.
TEST(LaneTiles, EveryResultHasTheReferenceBits) {
    struct Case {
        const char * what;
        int          atype;
        int64_t      m, n, k, pad;
    };
    const Case cases[] = {
        {"one_tile", GGML_TYPE_F32, 16, 6, 8, 0},
        {"rows_and_columns_left_two_chunks", GGML_TYPE_F32, 37, 29, 1040, 8},
        {"four_unequal_chunks", GGML_TYPE_F32, 50, 13, 3080, 0},
        {"several_passes", GGML_TYPE_F32, 200, 20, 64, 3},
        {"two_slabs_of_b_tiles", GGML_TYPE_F32, 20, 400, 2056, 0},
        {"fewer_panels_than_threads", GGML_TYPE_F32, 16, 30, 16, 1},
        {"single_row_and_column", GGML_TYPE_F32, 1, 1, 24, 0},
        {"fifteen_rows_left", GGML_TYPE_F32, 31, 8, 40, 2},
        {"k0", GGML_TYPE_F32, 20, 7, 0, 0},
        {"f16_rows_left_two_chunks_strided", GGML_TYPE_F16, 45, 14, 2064, 3},
        {"bf16_several_passes", GGML_TYPE_BF16, 120, 9, 40, 1},
        // A last B tile of one or two rows goes two panels at a time: an odd panel count leaves
        // one alone, a one-step k takes only the odd step, and 512 columns end on two.
        {"two_rows_left_odd_panels_two_chunks", GGML_TYPE_F32, 48, 26, 2056, 3},
        {"one_row_left_five_panels", GGML_TYPE_F32, 80, 13, 520, 0},
        {"two_rows_left_one_step", GGML_TYPE_F32, 40, 8, 8, 1},
        {"one_row_left_odd_steps_rows_left", GGML_TYPE_F32, 33, 7, 24, 0},
        {"columns_of_a_512_token_batch", GGML_TYPE_F32, 64, 512, 64, 0},
        {"f16_two_rows_left_odd_panels", GGML_TYPE_F16, 47, 20, 136, 2},
        // More B tiles than a slab holds (with up to 2 MB of L2), a last tile of two rows and an
        // odd number of panels.
        {"slabs_two_rows_left_odd_panels", GGML_TYPE_F32, 40, 1100, 3072, 1},
    };
    for (const Case & p : cases) {
        SCOPED_TRACE(p.what);
        const auto lanes = p.atype == GGML_TYPE_F16    ? qlfn::sgemm::gemm_lanes_avx2_f16_f32
                           : p.atype == GGML_TYPE_BF16 ? qlfn::sgemm::gemm_lanes_avx2_bf16_f32
                                                       : qlfn::sgemm::gemm_lanes_avx2_f32_f32;
        const Operands           o   = make_operands(p.atype, p.m, p.n, p.k, p.pad);
        const std::vector<float> ref = run_ref(o);
        const int64_t            panels = (o.m + 15) / 16;
        for (int nth : {1, 3, 7, 8}) {
            std::vector<float> c(o.n * o.ldc, kUnwritten);
            for (int ith = 0; ith < nth; ++ith) {
                std::vector<float>             own(o.n * o.ldc, kUnwritten);
                const qlfn::sgemm::gemm_args g{o.a(), o.b(), own.data(), o.k, o.lda, o.ldb, o.ldc, ith, nth};
                const qlfn::sgemm::wide_cover w = lanes(g, o.m, o.n);
                ASSERT_EQ(w.m, o.m);
                ASSERT_EQ(w.n, o.n);
                const int64_t row0 = panels * ith / nth * 16, row1 = std::min(o.m, panels * (ith + 1) / nth * 16);
                for (int64_t j = 0; j < o.n; ++j) {
                    for (int64_t i = 0; i < o.ldc; ++i) {
                        const float got = own[j * o.ldc + i];
                        if (i >= row0 && i < row1) {
                            ASSERT_TRUE(same_bits(got, ref[j * o.ldc + i]))
                                << "nth " << nth << " ith " << ith << " i " << i << " j " << j;
                            c[j * o.ldc + i] = got;
                        } else {
                            ASSERT_TRUE(same_bits(got, kUnwritten))
                                << "nth " << nth << " ith " << ith << " wrote i " << i << " j " << j;
                        }
                    }
                }
            }
            for (int64_t j = 0; j < o.n; ++j) {
                for (int64_t i = 0; i < o.ldc; ++i) {
                    const float want = i < o.m ? ref[j * o.ldc + i] : kUnwritten;
                    ASSERT_TRUE(same_bits(c[j * o.ldc + i], want)) << "nth " << nth << " i " << i << " j " << j;
                }
            }
        }
    }
}

// The lane-split tiles with one packed B for the tasks of a call that are inside its record at
// the same time, driven step by step from one thread so that each interleaving is the same every
// run: B tiles packed a few at a time by turns (or all by the first task that needs them), passes
// taken by turns by the first `computing` tasks only (the others' panels must be taken from the
// back of their shares), tasks that join only after the others have computed everything. Every
// result keeps the reference's bits and nothing past m is written.
struct SharedCase {
    const char * what;
    int          atype;
    int64_t      m, n, k, pad;
    int          nth;
    int64_t      pack_turn; // B tiles each task packs per turn before any computes; 0: none
    int64_t      pass_turn; // passes each computing task takes per turn
    int          computing; // tasks that take passes by turns
    int          late;      // tasks that join after the others have computed
};

TEST_ROW_NAME(SharedCase, what)

class SharedLanes : public ::testing::TestWithParam<SharedCase> {};

void expect_reference(const Operands & o, const std::vector<float> & c, const std::vector<float> & ref) {
    for (int64_t j = 0; j < o.n; ++j) {
        for (int64_t i = 0; i < o.ldc; ++i) {
            const float want = i < o.m ? ref[j * o.ldc + i] : kUnwritten;
            ASSERT_TRUE(same_bits(c[j * o.ldc + i], want)) << "i " << i << " j " << j;
        }
    }
}

// The steps of one shared-B form, so that both forms are driven through the same interleavings.
struct SharedSteps {
    qlfn::sgemm::shared_call * (*join)(const qlfn::sgemm::gemm_args &, int64_t m, int64_t n, int atype);
    int64_t (*pack)(qlfn::sgemm::shared_call *, const qlfn::sgemm::gemm_args &, int64_t m, int64_t n, int64_t max_tiles);
    void (*compute)(qlfn::sgemm::shared_call *, const qlfn::sgemm::gemm_args &, int64_t m, int64_t n, int atype,
                    int64_t max_passes);
    int64_t turns; // compute turns after which every pass has been taken
};

// Runs case p into c through the steps: joins, packing by turns, passes by turns by the first
// `computing` tasks, then the late tasks one after another.
void run_interleaving(const SharedCase & p, const Operands & o, std::vector<float> & c, const SharedSteps & s) {
    using namespace qlfn::sgemm;
    auto args = [&](int ith) { return gemm_args{o.a(), o.b(), c.data(), o.k, o.lda, o.ldb, o.ldc, ith, p.nth}; };
    const int early = p.nth - p.late;
    ASSERT_LE(p.computing, early);
    std::vector<shared_call *> calls(p.nth, nullptr);
    for (int ith = 0; ith < early; ++ith) {
        calls[ith] = s.join(args(ith), o.m, o.n, p.atype);
        ASSERT_NE(calls[ith], nullptr);
        ASSERT_EQ(calls[ith], calls[0]) << "one record for the tasks inside at once";
    }
    EXPECT_EQ(s.join(args(0), o.m, o.n, p.atype), nullptr) << "a task inside already runs alone";
    for (int64_t packed = 1; p.pack_turn > 0 && packed > 0;) {
        packed = 0;
        for (int ith = 0; ith < early; ++ith) {
            packed += s.pack(calls[ith], args(ith), o.m, o.n, p.pack_turn);
        }
    }
    for (int64_t turn = 0; turn <= s.turns; ++turn) {
        for (int ith = 0; ith < p.computing; ++ith) {
            s.compute(calls[ith], args(ith), o.m, o.n, p.atype, p.pass_turn);
        }
    }
    for (int ith = early; ith < p.nth; ++ith) {
        calls[ith] = s.join(args(ith), o.m, o.n, p.atype);
        ASSERT_EQ(calls[ith], calls[0]);
        s.pack(calls[ith], args(ith), o.m, o.n, INT64_MAX);
        s.compute(calls[ith], args(ith), o.m, o.n, p.atype, INT64_MAX);
    }
    for (shared_call * call : calls) {
        lanes_leave(call);
    }
}

TEST_P(SharedLanes, EveryResultHasTheReferenceBits) {
    using namespace qlfn::sgemm;
    const SharedCase &       p   = GetParam();
    const Operands           o   = make_operands(p.atype, p.m, p.n, p.k, p.pad);
    const std::vector<float> ref = run_ref(o);
    std::vector<float>       c(o.n * o.ldc, kUnwritten);
    const SharedSteps        steps{lanes_join_avx2, lanes_pack_avx2, lanes_compute_avx2, (o.m + 15) / 16};
    ASSERT_NO_FATAL_FAILURE(run_interleaving(p, o, c, steps));
    expect_reference(o, c, ref);
}

INSTANTIATE_TEST_SUITE_P(Interleavings, SharedLanes, ::testing::Values(
    SharedCase{"first_to_compute_packs_and_takes_all", GGML_TYPE_F32, 100, 50, 1040, 8, 4, 0, 100, 1, 0},
    SharedCase{"packed_by_turns_passes_by_turns", GGML_TYPE_F32, 300, 40, 2056, 4, 3, 2, 1, 3, 0},
    SharedCase{"two_of_five_take_the_others_panels", GGML_TYPE_F32, 260, 31, 64, 0, 5, 1, 1, 2, 0},
    SharedCase{"more_tasks_than_panels", GGML_TYPE_F32, 40, 30, 64, 0, 7, 1, 1, 7, 0},
    SharedCase{"late_task_does_its_own_panels", GGML_TYPE_F32, 200, 26, 136, 1, 3, 3, 2, 2, 1},
    SharedCase{"k0", GGML_TYPE_F32, 20, 25, 0, 0, 2, 1, 1, 1, 0},
    SharedCase{"f16_rows_left_steals_strided", GGML_TYPE_F16, 45, 30, 2064, 3, 4, 1, 1, 2, 0},
    SharedCase{"bf16_late_task", GGML_TYPE_BF16, 120, 26, 40, 1, 3, 3, 2, 2, 1}),
    test_names::param_name);

// A task that comes after the others have left opens a record of its own and computes its own
// panels only, packing all of B itself: run one after another, each task adds exactly its rows.
TEST(SharedLanes, TaskAfterTheOthersLeftDoesItsOwnPanels) {
    using namespace qlfn::sgemm;
    const Operands           o   = make_operands(GGML_TYPE_F32, 150, 28, 520, 2);
    const std::vector<float> ref = run_ref(o);
    const int                nth = 3;
    const int64_t            panels = (o.m + 15) / 16;
    std::vector<float>       c(o.n * o.ldc, kUnwritten);
    for (int ith = 0; ith < nth; ++ith) {
        const gemm_args g{o.a(), o.b(), c.data(), o.k, o.lda, o.ldb, o.ldc, ith, nth};
        shared_call *   call = lanes_join_avx2(g, o.m, o.n, GGML_TYPE_F32);
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(lanes_pack_avx2(call, g, o.m, o.n, INT64_MAX), (o.n + 5) / 6);
        lanes_compute_avx2(call, g, o.m, o.n, GGML_TYPE_F32, INT64_MAX);
        lanes_leave(call);
        const int64_t rows = std::min(o.m, panels * (ith + 1) / nth * 16);
        for (int64_t j = 0; j < o.n; ++j) {
            for (int64_t i = 0; i < o.ldc; ++i) {
                const float want = i < rows ? ref[j * o.ldc + i] : kUnwritten;
                ASSERT_TRUE(same_bits(c[j * o.ldc + i], want)) << "after task " << ith << ": i " << i << " j " << j;
            }
        }
    }
}

// A record that cannot be allocated is no record: the task runs alone, as when every slot is in
// use, instead of the failure leaving a pool worker; the next task still opens one.
TEST(SharedLanes, RecordWithoutMemoryLetsTheTaskRunAlone) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs an operator new of its own, which AddressSanitizer keeps";
#else
    using namespace qlfn::sgemm;
    const Operands     o = make_operands(GGML_TYPE_F32, 150, 28, 520, 2);
    std::vector<float> c(o.n * o.ldc, kUnwritten);
    const gemm_args g0{o.a(), o.b(), c.data(), o.k, o.lda, o.ldb, o.ldc, 0, 2};
    failing_requests::only_thread  = std::this_thread::get_id();
    failing_requests::next_of_size = sizeof(shared_call);
    shared_call * call = nullptr;
    EXPECT_NO_THROW(call = lanes_join_avx2(g0, o.m, o.n, GGML_TYPE_F32));
    EXPECT_EQ(call, nullptr);
    EXPECT_EQ(failing_requests::next_of_size.exchange(0), 0u) << "no record was allocated";
    failing_requests::only_thread = std::thread::id();

    const gemm_args g1{o.a(), o.b(), c.data(), o.k, o.lda, o.ldb, o.ldc, 1, 2};
    call = lanes_join_avx2(g1, o.m, o.n, GGML_TYPE_F32);
    ASSERT_NE(call, nullptr);
    lanes_leave(call);
#endif
}

// Fifteen threads at once through the four steps, a few times over so that the interleavings
// differ: whoever packs a B tile and whoever computes a panel, the bits stay the reference's.
TEST(SharedLanes, RealThreadsGiveTheReferenceBits) {
    using namespace qlfn::sgemm;
    const Operands           o   = make_operands(GGML_TYPE_F32, 500, 70, 1032, 0);
    const std::vector<float> ref = run_ref(o);
    const int                nth = 15;
    for (int round = 0; round < 3; ++round) {
        std::vector<float>       c(o.n * o.ldc, kUnwritten);
        std::vector<std::thread> pool;
        for (int ith = 0; ith < nth; ++ith) {
            pool.emplace_back([&, ith] {
                const gemm_args g{o.a(), o.b(), c.data(), o.k, o.lda, o.ldb, o.ldc, ith, nth};
                shared_call *   call = lanes_join_avx2(g, o.m, o.n, GGML_TYPE_F32);
                EXPECT_NE(call, nullptr);
                if (call != nullptr) {
                    lanes_pack_avx2(call, g, o.m, o.n, INT64_MAX);
                    lanes_compute_avx2(call, g, o.m, o.n, GGML_TYPE_F32, INT64_MAX);
                    lanes_leave(call);
                }
            });
        }
        for (auto & t : pool) t.join();
        expect_reference(o, c, ref);
    }
}

// The 512-bit tiles over one packed B shared by the tasks of a call, in the same interleavings:
// B tiles of 12 rows are packed by turns, passes of tile rows (4 A rows) taken by turns, from the
// back of others' shares, or by tasks that join late. The steps cover the whole tiles of
// [0, m / 4 * 4) x [0, n / 12 * 12), each result with the reference's bits, and nothing else.
class SharedWide : public ::testing::TestWithParam<SharedCase> {};

void expect_shared_wide_region(const Operands & o, const std::vector<float> & c, const std::vector<float> & ref) {
    for (int64_t j = 0; j < o.n; ++j) {
        for (int64_t i = 0; i < o.ldc; ++i) {
            const bool  inside = i < o.m / 4 * 4 && j < o.n / 12 * 12;
            const float want   = inside ? ref[j * o.ldc + i] : kUnwritten;
            ASSERT_TRUE(same_bits(c[j * o.ldc + i], want)) << "i " << i << " j " << j;
        }
    }
}

TEST_P(SharedWide, EveryResultHasTheReferenceBits) {
    using namespace qlfn::sgemm;
    if (!has_wide_tiles()) {
        GTEST_SKIP() << "no AVX-512 on this processor";
    }
    const SharedCase &       p   = GetParam();
    const Operands           o   = make_operands(p.atype, p.m, p.n, p.k, p.pad);
    const std::vector<float> ref = run_ref(o);
    std::vector<float>       c(o.n * o.ldc, kUnwritten);
    auto pack = [](shared_call * call, const gemm_args & g, int64_t, int64_t, int64_t max_tiles) {
        return wide_pack_avx512(call, g, max_tiles);
    };
    const SharedSteps steps{wide_join_avx512, pack, wide_compute_avx512, o.m / 4};
    ASSERT_NO_FATAL_FAILURE(run_interleaving(p, o, c, steps));
    expect_shared_wide_region(o, c, ref);
}

// Passes are a block of tile rows (up to 32), so the larger cases take several passes per task
// and steal from each other.
INSTANTIATE_TEST_SUITE_P(Interleavings, SharedWide, ::testing::Values(
    SharedCase{"first_to_compute_packs_and_takes_all", GGML_TYPE_F32, 150, 50, 1040, 8, 4, 0, 100, 1, 0},
    SharedCase{"packed_by_turns_passes_by_turns", GGML_TYPE_F32, 301, 40, 20488, 4, 3, 2, 1, 3, 0},
    SharedCase{"two_of_five_take_the_others_rows", GGML_TYPE_F32, 1030, 31, 64, 0, 5, 1, 1, 2, 0},
    SharedCase{"more_tasks_than_tile_rows", GGML_TYPE_F32, 14, 30, 64, 0, 7, 1, 1, 7, 0},
    SharedCase{"late_task_does_its_own_rows", GGML_TYPE_F32, 200, 26, 136, 1, 3, 3, 2, 2, 1},
    SharedCase{"k0", GGML_TYPE_F32, 20, 25, 0, 0, 2, 1, 1, 1, 0},
    SharedCase{"f16_rows_left_steals_strided", GGML_TYPE_F16, 47, 37, 2064, 3, 4, 1, 1, 2, 0},
    SharedCase{"bf16_late_task", GGML_TYPE_BF16, 122, 24, 40, 1, 3, 3, 2, 2, 1}),
    test_names::param_name);

// A task that comes after the others have left packs all of B itself and computes its own tile
// rows only.
TEST(SharedWide, TaskAfterTheOthersLeftDoesItsOwnRows) {
    using namespace qlfn::sgemm;
    if (!has_wide_tiles()) {
        GTEST_SKIP() << "no AVX-512 on this processor";
    }
    const Operands           o   = make_operands(GGML_TYPE_F32, 150, 28, 520, 2);
    const std::vector<float> ref = run_ref(o);
    const int                nth = 3;
    const int64_t            tile_rows = o.m / 4;
    std::vector<float>       c(o.n * o.ldc, kUnwritten);
    for (int ith = 0; ith < nth; ++ith) {
        const gemm_args g{o.a(), o.b(), c.data(), o.k, o.lda, o.ldb, o.ldc, ith, nth};
        shared_call *   call = wide_join_avx512(g, o.m, o.n, GGML_TYPE_F32);
        ASSERT_NE(call, nullptr);
        EXPECT_EQ(wide_pack_avx512(call, g, INT64_MAX), o.n / 12);
        wide_compute_avx512(call, g, o.m, o.n, GGML_TYPE_F32, INT64_MAX);
        lanes_leave(call);
        const int64_t rows = tile_rows * (ith + 1) / nth * 4;
        for (int64_t j = 0; j < o.n; ++j) {
            for (int64_t i = 0; i < o.ldc; ++i) {
                const float want = i < rows && j < o.n / 12 * 12 ? ref[j * o.ldc + i] : kUnwritten;
                ASSERT_TRUE(same_bits(c[j * o.ldc + i], want)) << "after task " << ith << ": i " << i << " j " << j;
            }
        }
    }
}

// Whole products large enough for the shared B at three and fifteen threads (each task with at
// least 2^24 multiply-adds), on real threads: every result (the shared tiles', the narrower column's and the edges') has the reference's bits.
TEST(SharedWide, ProductsOnRealThreadsGiveTheReferenceBits) {
    struct Case {
        int     atype;
        int64_t m, n, k, pad;
        int     nth;
    };
    for (const Case & p : {Case{GGML_TYPE_F32, 130, 50, 8200, 0, 3}, Case{GGML_TYPE_BF16, 131, 50, 8208, 3, 3},
                           Case{GGML_TYPE_F32, 258, 131, 8000, 1, 15}}) {
        SCOPED_TRACE("m " + std::to_string(p.m) + " nth " + std::to_string(p.nth));
        const Operands           o   = make_operands(p.atype, p.m, p.n, p.k, p.pad);
        const std::vector<float> ref = run_ref(o);
        for (int round = 0; round < 2; ++round) {
            expect_reference(o, run_tiled(o, p.nth, kCompute, true), ref);
        }
    }
}

// The cache size the budgets are taken from is the one the system lists for the last level, not
// the processor's report (a whole package's on some virtual machines): at least an L2's worth and
// far below a gigabyte, and the wide walk's block budget is built from it.
TEST(CacheBudgets, LastLevelCacheIsPlausible) {
    const int64_t llc = qlfn::sgemm::last_level_cache_bytes();
    EXPECT_GE(llc, qlfn::sgemm::l2_budget_bytes());
    EXPECT_LE(llc, (int64_t) 1 << 30);
    for (int nth : {1, 4, 15}) {
        EXPECT_EQ(qlfn::sgemm::wide_block_budget_bytes(nth), qlfn::sgemm::l2_budget_bytes() + llc / (4 * nth));
    }
}

// The float walks keep scratch per thread, grown by mapping memory. Runs in a death test's child:
// with the address space limited to little more than the process holds, a walk gets no new
// scratch and covers its share with the table's tiles instead (an exception would leave a pool
// worker and end the process), every result with the reference's bits. Exit code 0: every bit
// right; 1: a result differs; 2: the limit left the memory to be had.
[[noreturn]] void products_without_scratch() {
    using namespace qlfn::sgemm;
    struct walk {
        const char * what;
        int64_t      m, n, k;
        int          nth;
        wide_cover (*run)(const gemm_args &, int64_t, int64_t); // null: through tiled_sgemm
    };
    const walk walks[] = {
        {"lanes", 64, 400, 2056, 1, gemm_lanes_avx2_f32_f32},
        {"lanes_three_threads", 70, 400, 2056, 3, gemm_lanes_avx2_f32_f32},
        {"wide_packed", 100, 390, 2056, 1, gemm_wide_avx2_f32_f32},
        {"wide_packed_runs_inside_tile_rows", 24, 402, 1040, 16, gemm_wide_avx2_f32_f32},
        // A packed A and parked sums of a few hundred kilobytes, a packed B of more than a megabyte.
        {"wide_packed_without_packed_b", 24, 40, 8192, 1, gemm_wide_avx2_f32_f32},
        {"shared_lanes", 128, 512, 1024, 2, nullptr},
    };
    // Operands, references, results and the kernels' statics come before the limit.
    std::vector<Operands>           ops;
    std::vector<std::vector<float>> refs, outs;
    for (const walk & w : walks) {
        ops.push_back(make_operands(GGML_TYPE_F32, w.m, w.n, w.k));
        refs.push_back(run_ref(ops.back()));
        outs.emplace_back(ops.back().n * ops.back().ldc, kUnwritten);
    }
    run_tiled(make_operands(GGML_TYPE_F32, 20, 30, 16), 1);

    long pages = 0;
    FILE * statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) {
        std::exit(2);
    }
    fclose(statm);
    const rlim_t  held = (rlim_t) pages * (rlim_t) sysconf(_SC_PAGESIZE);
    const rlimit  lim  = { held + (1 << 20), held + (1 << 20) };
    setrlimit(RLIMIT_AS, &lim);
    void * probe = mmap(nullptr, (size_t) 8 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe != MAP_FAILED) {
        std::exit(2);
    }

    bool ok = true;
    for (size_t c = 0; c < ops.size(); ++c) {
        const Operands & o = ops[c];
        wide_cover       covered{o.m, o.n};
        for (int ith = 0; ith < walks[c].nth; ++ith) {
            const gemm_args g{o.a(), o.b(), outs[c].data(), o.k, o.lda, o.ldb, o.ldc, ith, walks[c].nth};
            if (walks[c].run != nullptr) {
                covered = walks[c].run(g, o.m, o.n);
            } else {
                ok = tiled_sgemm(o.m, o.n, o.k, o.a(), o.lda, o.b(), o.ldb, outs[c].data(), o.ldc, ith, walks[c].nth,
                                 kCompute, o.atype, o.btype, GGML_TYPE_F32) && ok;
            }
        }
        for (int64_t j = 0; j < o.n; ++j) {
            for (int64_t i = 0; i < o.ldc; ++i) {
                const float want = i < covered.m && j < covered.n ? refs[c][j * o.ldc + i] : kUnwritten;
                if (!same_bits(outs[c][j * o.ldc + i], want)) {
                    fprintf(stderr, "%s: i %lld j %lld\n", walks[c].what, (long long) i, (long long) j);
                    ok = false;
                    break;
                }
            }
        }
    }
    std::exit(ok ? 0 : 1);
}

TEST(TiledSgemmDeathTest, RefusedScratchGivesTheReferenceBits) {
    SKIP_UNDER_ADDRESS_SANITIZER("a small address-space limit");
    EXPECT_EXIT(products_without_scratch(), testing::ExitedWithCode(0), "");
}

TEST(TiledSgemm, RealThreadsGiveTheSameBits) {
    for (int atype : {GGML_TYPE_F32, GGML_TYPE_Q4_0}) {
        const Operands o = make_operands(atype, 64, 3, atype == GGML_TYPE_F32 ? 256 : 8);
        const std::vector<float> one = run_tiled(o, 1), seven = run_tiled(o, 7, kCompute, true);
        for (size_t e = 0; e < one.size(); ++e) ASSERT_TRUE(same_bits(one[e], seven[e])) << e;
    }
}

TEST(TiledSgemm, HalfBfloatAndSingleAGiveIdenticalResults) {
    Operands o = make_operands(GGML_TYPE_F32, 10, 7, 128);
    const std::vector<float> f32 = run_tiled(o, 3);
    o.atype = GGML_TYPE_F16;
    const std::vector<float> f16 = run_tiled(o, 3);
    o.atype = GGML_TYPE_BF16;
    const std::vector<float> bf16 = run_tiled(o, 3);
    for (size_t e = 0; e < f32.size(); ++e) {
        ASSERT_TRUE(same_bits(f32[e], f16[e])) << e;
        ASSERT_TRUE(same_bits(f32[e], bf16[e])) << e;
    }
}

// ---- refusing the 512-bit tiles ----

// Refuses the 512-bit tiles while it lives.
struct wide_tiles_refused {
    wide_tiles_refused() { qlfn::sgemm::allow_wide_tiles(false); }
    ~wide_tiles_refused() { qlfn::sgemm::allow_wide_tiles(true); }
    wide_tiles_refused(const wide_tiles_refused &)             = delete;
    wide_tiles_refused & operator=(const wide_tiles_refused &) = delete;
};

// The AVX2 walks' result at three tasks, checked against the reference: what the 512-bit walks
// must give bit for bit.
std::vector<float> avx2_bits(const Operands & o, const std::vector<float> & ref) {
    std::vector<float> bits;
    {
        const wide_tiles_refused refused;
        bits = run_tiled(o, 3);
    }
    expect_reference(o, bits, ref);
    return bits;
}

bool is_512_bit(qlfn::sgemm::float_walk w) {
    using qlfn::sgemm::float_walk;
    return w == float_walk::wide_avx512 || w == float_walk::wide_avx512_shared;
}

struct RefusalCase {
    const char * what;
    int          atype;
    int64_t      m, n, k, pad;
    int          nth;
    bool         table; // too small for any wide walk
};

TEST_ROW_NAME(RefusalCase, what)

class WideRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Refused, the products take AVX2 walks on any processor; allowed, the 512-bit ones exactly where
// the processor has AVX-512 (asked here of the compiler's own detection). Both ways every result
// has the reference's bits.
TEST_P(WideRefusal, SelectsTheAvx2WalksWithTheSameBits) {
    using namespace qlfn::sgemm;
    const RefusalCase & p      = GetParam();
    const bool          avx512 = __builtin_cpu_supports("avx512f");
    const Operands           o   = make_operands(p.atype, p.m, p.n, p.k, p.pad);
    const std::vector<float> ref = run_ref(o);
    const float_walk         allowed = float_walk_of(o.m, o.n, o.k, p.nth);
    EXPECT_EQ(has_wide_tiles(), avx512);
    EXPECT_EQ(is_512_bit(allowed), avx512 && !p.table);
    expect_reference(o, run_tiled(o, p.nth), ref);
    {
        const wide_tiles_refused refused;
        EXPECT_FALSE(has_wide_tiles());
        const float_walk walk = float_walk_of(o.m, o.n, o.k, p.nth);
        EXPECT_FALSE(is_512_bit(walk));
        EXPECT_EQ(walk == float_walk::table, p.table);
        if (!avx512) {
            EXPECT_EQ(walk, allowed); // nothing to refuse
        }
        expect_reference(o, run_tiled(o, p.nth), ref);
    }
    EXPECT_EQ(has_wide_tiles(), avx512);
    EXPECT_EQ(float_walk_of(o.m, o.n, o.k, p.nth), allowed);
}

// Which AVX2 walk a case takes follows the cache sizes; the rows name the usual one.
INSTANTIATE_TEST_SUITE_P(Walks, WideRefusal, ::testing::Values(
    RefusalCase{"f32_10x7_table", GGML_TYPE_F32, 10, 7, 64, 0, 1, true},
    RefusalCase{"f32_100x37_lanes_own_b", GGML_TYPE_F32, 100, 37, 1040, 8, 1, false},
    RefusalCase{"f32_100x42_wide_many_threads", GGML_TYPE_F32, 100, 42, 2056, 0, 64, false},
    RefusalCase{"f32_300x40_shared_b_strided", GGML_TYPE_F32, 300, 40, 4104, 3, 2, false},
    RefusalCase{"f16_61x31_lanes_strided", GGML_TYPE_F16, 61, 31, 520, 3, 3, false},
    RefusalCase{"bf16_48x28_lanes", GGML_TYPE_BF16, 48, 28, 64, 0, 1, false}),
    test_names::param_name);

// ---- k panels outside groups of B tiles (the 512-bit walks) ----

class PanelGroups : public ::testing::TestWithParam<ShapeCase> {};

// The 512-bit walks take the k panels outside groups of B tiles and park every tile of a block x
// group between panels. For one, three and eight tasks (one after another, and eight on real
// threads), whole products and the wide tiles called alone (whose own walk groups too) must give
// the reference's bits, the same as the AVX2 walks, which visit the panels of one B tile at a time.
TEST_P(PanelGroups, GiveTheReferenceAndTheUngroupedBits) {
    using namespace qlfn::sgemm;
    if (!has_wide_tiles()) {
        GTEST_SKIP() << "no AVX-512 on this processor";
    }
    const ShapeCase &        p   = GetParam();
    const Operands           o   = make_operands(p.atype, p.m, p.n, p.k, p.pad);
    const std::vector<float> ref = run_ref(o);
    const std::vector<float> ungrouped = avx2_bits(o, ref);
    for (int nth : {1, 3, 8}) {
        SCOPED_TRACE("nth " + std::to_string(nth));
        expect_reference(o, run_tiled(o, nth), ungrouped);
        std::vector<float> c(o.n * o.ldc, kUnwritten);
        wide_cover         w{};
        for (int ith = 0; ith < nth; ++ith) {
            const gemm_args g{o.a(), o.b(), c.data(), o.k, o.lda, o.ldb, o.ldc, ith, nth};
            w = wide_of(p.atype, true)(g, o.m, o.n);
        }
        ASSERT_EQ(w.m, o.m / 4 * 4);
        ASSERT_EQ(w.n, o.n / 2 * 2);
        for (int64_t j = 0; j < o.n; ++j) {
            for (int64_t i = 0; i < o.ldc; ++i) {
                const float want = i < w.m && j < w.n ? ref[j * o.ldc + i] : kUnwritten;
                ASSERT_TRUE(same_bits(c[j * o.ldc + i], want))
                    << "wide alone: i " << i << " j " << j;
            }
        }
    }
    expect_reference(o, run_tiled(o, 8, kCompute, true), ref);
}

// k is taken in panels of up to 512 (equal lengths, a multiple of 8); a block of tile rows (32, or
// at one thread as many as the cache budget holds, at most 128 for B tiles of 12) parks as many B
// tiles of 12 at a time as 384 KiB holds. One thread shares B with itself from 2^24 multiply-adds per task.
INSTANTIATE_TEST_SUITE_P(Shapes, PanelGroups, ::testing::Values(
    // Three groups of B tiles (the last short), three panels of 392, 392 and 376, two A rows and
    // ten B rows beside the whole tiles; shared at one task, alone at three and eight.
    ShapeCase{"f32_134x250_groups_uneven_panels", GGML_TYPE_F32, 134, 250, 1160, 0},
    // Shared at three tasks too: two passes of tile rows, k three whole panels of 512.
    ShapeCase{"f32_258x300_two_passes_whole_panels", GGML_TYPE_F32, 258, 300, 1536, 3},
    // k shorter than a panel: one panel, nothing parked.
    ShapeCase{"f32_130x250_k_below_a_panel", GGML_TYPE_F32, 130, 250, 264, 1},
    ShapeCase{"f32_64x130_k_one_step", GGML_TYPE_F32, 64, 130, 8, 0},
    // A block of few tile rows takes the whole row of B tiles as one group.
    ShapeCase{"f32_17x100_one_group", GGML_TYPE_F32, 17, 100, 2056, 2},
    // Few A rows, many B rows: with more than one task the tasks own runs of B rows (two groups).
    ShapeCase{"f32_16x1000_threads_own_b_rows", GGML_TYPE_F32, 16, 1000, 1040, 0},
    ShapeCase{"f16_134x250_groups_strided", GGML_TYPE_F16, 134, 250, 1160, 5},
    ShapeCase{"bf16_101x146_groups", GGML_TYPE_BF16, 101, 146, 1544, 0},
    // At one thread, one block past 32 tile rows (82 of them, two A rows beside), and blocks of
    // 128 tile rows with a short last one (150 tile rows): a dropped or repeated tile row shows.
    ShapeCase{"f16_330x100_one_block_of_82_tile_rows", GGML_TYPE_F16, 330, 100, 1160, 0},
    ShapeCase{"f32_600x40_blocks_of_128_tile_rows", GGML_TYPE_F32, 600, 40, 1040, 3},
    // A convolution's few kernel rows against many columns, alone too small to share B: one block
    // of ten tile rows, groups of 25 and 3 B tiles over three panels, four columns after them
    // (each tile fetches the next one's park, across rows, B tiles, groups and panels).
    ShapeCase{"f16_40x340_conv_columns_two_groups", GGML_TYPE_F16, 40, 340, 1160, 0}),
    test_names::param_name);

// One thread alone packs B once for the call too, where B fits the last-level cache and the
// product is large, rather than once for every block of its A rows.
TEST(PanelGroups, OneThreadTakesTheBPackedOnce) {
    using namespace qlfn::sgemm;
    if (!has_wide_tiles()) {
        GTEST_SKIP() << "no AVX-512 on this processor";
    }
    EXPECT_EQ(float_walk_of(4096, 64, 4096, 1), float_walk::wide_avx512_shared);
    EXPECT_EQ(float_walk_of(64, 64, 64, 1), float_walk::wide_avx512); // too small to share
}

// ---- the columns after the shared B tiles ----

class SharedRest : public ::testing::TestWithParam<ShapeCase> {};

// Where B is shared, the passes take the even number of columns after the last B tile of 12 too,
// as one narrower tile packed a k panel at a time. At one, three and eight tasks on real threads
// every result must have the reference's bits, the same as the AVX2 walks'.
TEST_P(SharedRest, PassesGiveTheReferenceAndTheAvx2Bits) {
    using namespace qlfn::sgemm;
    if (!has_wide_tiles()) {
        GTEST_SKIP() << "no AVX-512 on this processor";
    }
    const ShapeCase &        p   = GetParam();
    const Operands           o   = make_operands(p.atype, p.m, p.n, p.k, p.pad);
    const std::vector<float> ref = run_ref(o);
    const std::vector<float> avx2 = avx2_bits(o, ref);
    for (int nth : {1, 3, 8}) {
        SCOPED_TRACE("nth " + std::to_string(nth));
        ASSERT_EQ(float_walk_of(o.m, o.n, o.k, nth), float_walk::wide_avx512_shared);
        expect_reference(o, run_tiled(o, nth, kCompute, true), avx2);
    }
}

// Each at least 2^27 multiply-adds, so that eight tasks share B too. k is taken in panels of up to
// 512 of equal length (a multiple of 8).
INSTANTIATE_TEST_SUITE_P(Shapes, SharedRest, ::testing::Values(
    // Ten columns after the B tiles; seventeen panels of 488, the last 392.
    ShapeCase{"f32_260x70_rest_10_uneven_panels", GGML_TYPE_F32, 260, 70, 8200, 0},
    // Four columns, and one odd column beyond them for the table's tiles; two A rows left.
    ShapeCase{"f32_302x41_rest_4_odd_column", GGML_TYPE_F32, 302, 41, 11008, 1},
    ShapeCase{"f32_520x26_rest_2", GGML_TYPE_F32, 520, 26, 10000, 0},
    // k below one panel: nothing parked, several passes of tile rows.
    ShapeCase{"f32_1030x500_rest_8_k_below_a_panel", GGML_TYPE_F32, 1030, 500, 264, 2},
    ShapeCase{"f32_260x48_no_rest", GGML_TYPE_F32, 260, 48, 10800, 0},
    // One thread packs B in its first pass, a panel at a time; four passes read that copy after.
    ShapeCase{"f32_600x60_later_passes_read_the_first_ones_b", GGML_TYPE_F32, 600, 60, 4104, 0},
    // The same with passes of 32 tile rows and of one (three A rows left for the table), panels of
    // 512 and a last of 440, eight columns and an odd one after the B tiles, strided rows; with
    // half-precision A, panels of 504 and a last of 336.
    ShapeCase{"f32_135x57_first_pass_packs_uneven_panels", GGML_TYPE_F32, 135, 57, 17848, 3},
    ShapeCase{"f16_131x50_first_pass_packs", GGML_TYPE_F16, 131, 50, 20496, 1},
    ShapeCase{"f16_452x30_rest_6", GGML_TYPE_F16, 452, 30, 10000, 3},
    ShapeCase{"bf16_401x34_rest_10", GGML_TYPE_BF16, 401, 34, 10000, 0}),
    test_names::param_name);

// ---- 8-bit corner values ----

block_q8_0 q8_block(float d, int8_t v) {
    block_q8_0 b;
    b.d = ggml_fp32_to_fp16(d);
    std::memset(b.qs, (uint8_t) v, sizeof(b.qs));
    return b;
}

struct ByteCase {
    const char * what;
    int8_t       a, b;
};

TEST_ROW_NAME(ByteCase, what)

class ByteExtremes : public ::testing::TestWithParam<ByteCase> {};

// The 8-bit sign trick negates b in 8 bits, which leaves -128 as -128; the tiles must be exact for
// every byte value, as the row-by-row dot product is. Mixed with ordinary columns, so the exact
// path is taken inside a tile that also holds ordinary blocks.
TEST_P(ByteExtremes, ProductIsExact) {
    const ByteCase & p = GetParam();
    const int64_t m = 4, n = 3;
    std::vector<block_q8_0> a(m, q8_block(1.0f, p.a)), b(n, q8_block(1.0f, 1));
    b[1] = q8_block(1.0f, p.b);
    std::vector<float> c(m * n, kUnwritten);
    ASSERT_TRUE(tiled_sgemm(m, n, 1, a.data(), 1, b.data(), 1, c.data(), m, 0, 1, kCompute,
                            GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, GGML_TYPE_F32));
    for (int64_t i = 0; i < m; ++i) {
        EXPECT_EQ(c[1 * m + i], 32.0f * p.a * p.b);
        EXPECT_EQ(c[0 * m + i], 32.0f * p.a);
    }
}

INSTANTIATE_TEST_SUITE_P(Bytes, ByteExtremes, ::testing::Values(
    ByteCase{"min_times_min", -128, -128},
    ByteCase{"minus_one_times_min", -1, -128},
    ByteCase{"min_times_max", -128, 127},
    ByteCase{"max_times_min", 127, -128},
    ByteCase{"max_times_max", 127, 127},
    ByteCase{"zero_times_min", 0, -128}),
    test_names::param_name);

TEST(TiledSgemm, Q4NibblesUnpackInElementOrder) {
    block_q4_0 zeros, split;
    zeros.d = split.d = ggml_fp32_to_fp16(1.0f);
    std::memset(zeros.qs, 0x88, sizeof(zeros.qs)); // 8 - 8 = 0 everywhere
    std::memset(split.qs, 0xF0, sizeof(split.qs)); // low nibbles 0 - 8, high nibbles 15 - 8
    block_q8_0 b = q8_block(1.0f, 0);
    for (int e = 0; e < 32; ++e) b.qs[e] = (int8_t) (e < 16 ? 1 : 3);
    const block_q4_0 a[2] = {zeros, split};
    float c[2] = {kUnwritten, kUnwritten};
    ASSERT_TRUE(tiled_sgemm(2, 1, 1, a, 1, &b, 1, c, 2, 0, 1, kCompute, GGML_TYPE_Q4_0, GGML_TYPE_Q8_0, GGML_TYPE_F32));
    EXPECT_EQ(c[0], 0.0f);
    EXPECT_EQ(c[1], 16 * -8 * 1 + 16 * 7 * 3);
}

// ---- the tile walk ----

using Cells = std::set<std::pair<int64_t, int64_t>>; // (A row, B row)

Cells written_by(int atype, int64_t m, int64_t n, int ith, int nth) {
    const Operands o = make_operands(atype, m, n, atype == GGML_TYPE_F32 ? 8 : 1);
    std::vector<float> c(n * m, kUnwritten);
    EXPECT_TRUE(tiled_sgemm(m, n, o.k, o.a(), o.lda, o.b(), o.ldb, c.data(), m, ith, nth, kCompute,
                            o.atype, o.btype, GGML_TYPE_F32));
    Cells cells;
    for (int64_t j = 0; j < n; ++j)
        for (int64_t i = 0; i < m; ++i)
            if (c[j * m + i] != kUnwritten) cells.insert({i, j});
    return cells;
}

struct Rect {
    int64_t i0, i1, j0, j1; // inclusive A rows and B rows
};

Cells cells_of(std::initializer_list<Rect> rects) {
    Cells cells;
    for (const Rect & r : rects)
        for (int64_t i = r.i0; i <= r.i1; ++i)
            for (int64_t j = r.j0; j <= r.j1; ++j) cells.insert({i, j});
    return cells;
}

struct WalkCase {
    const char * what;
    int          atype;
    int64_t      m, n;
    int          ith, nth;
    Cells        expected;
    bool         is_wide_walk = false; // the 8-bit tiles' walk with their AVX-512 bodies
};

TEST_ROW_NAME(WalkCase, what)

class TileWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(TileWalk, ThreadWritesItsTiles) {
    const WalkCase & p = GetParam();
    if (p.is_wide_walk) {
        if (!qlfn::sgemm::has_wide_q0_tiles()) {
            GTEST_SKIP() << "no AVX-512 dot products on this processor";
        }
        EXPECT_EQ(written_by(p.atype, p.m, p.n, p.ith, p.nth), p.expected);
        return;
    }
    const wide_tiles_refused refused; // the AVX2 walks, whatever the processor
    EXPECT_EQ(written_by(p.atype, p.m, p.n, p.ith, p.nth), p.expected);
}

// With many threads, thread t takes tile t of every step that has more than t tiles, which makes
// the sequence of shapes visible.
INSTANTIATE_TEST_SUITE_P(Walks, TileWalk, ::testing::Values(
    // float 10x7: four 4x3, one 2x5, one 2x1, two 5x1
    WalkCase{"float_10x7_first_tiles", GGML_TYPE_F32, 10, 7, 0, 64,
             cells_of({{0, 3, 0, 2}, {8, 9, 0, 4}, {8, 9, 5, 5}, {0, 4, 6, 6}})},
    WalkCase{"float_10x7_second_tiles", GGML_TYPE_F32, 10, 7, 1, 64, cells_of({{0, 3, 3, 5}, {5, 9, 6, 6}})},
    WalkCase{"float_10x7_fourth_tile", GGML_TYPE_F32, 10, 7, 3, 64, cells_of({{4, 7, 3, 5}})},
    // float 5x5: one 4x3, one 1x3, one 5x2
    WalkCase{"float_5x5", GGML_TYPE_F32, 5, 5, 0, 64, cells_of({{0, 3, 0, 2}, {4, 4, 0, 2}, {0, 4, 3, 4}})},
    // float 13x1: two 5x1, then one 3x1
    WalkCase{"float_13x1_second", GGML_TYPE_F32, 13, 1, 1, 64, cells_of({{5, 9, 0, 0}})},
    WalkCase{"float_13x1_first", GGML_TYPE_F32, 13, 1, 0, 64, cells_of({{0, 4, 0, 0}, {10, 12, 0, 0}})},
    // 64x3 over three threads: sixteen 4x3 tiles, duty 6
    WalkCase{"float_64x3_thread0", GGML_TYPE_F32, 64, 3, 0, 3, cells_of({{0, 23, 0, 2}})},
    WalkCase{"float_64x3_thread1", GGML_TYPE_F32, 64, 3, 1, 3, cells_of({{24, 47, 0, 2}})},
    WalkCase{"float_64x3_thread2", GGML_TYPE_F32, 64, 3, 2, 3, cells_of({{48, 63, 0, 2}})},
    // 8-bit 10x7: six 4x2, one 2x4, one 2x2, two 4x1, one 2x1
    WalkCase{"q0_10x7_first_tiles", GGML_TYPE_Q8_0, 10, 7, 0, 64,
             cells_of({{0, 3, 0, 1}, {8, 9, 0, 3}, {8, 9, 4, 5}, {0, 3, 6, 6}, {8, 9, 6, 6}})},
    WalkCase{"q0_10x7_second_tiles", GGML_TYPE_Q4_0, 10, 7, 1, 64, cells_of({{0, 3, 2, 3}, {4, 7, 6, 6}})},
    // 8-bit 5x5: two 4x2, one 1x4, one 4x1, one 1x1
    WalkCase{"q0_5x5", GGML_TYPE_Q8_0, 5, 5, 0, 64,
             cells_of({{0, 3, 0, 1}, {4, 4, 0, 3}, {0, 3, 4, 4}, {4, 4, 4, 4}})},
    // 8-bit 3x3: one 3x2, then one 3x1
    WalkCase{"q0_3x3", GGML_TYPE_Q8_0, 3, 3, 0, 64, cells_of({{0, 2, 0, 2}})},
    // 8-bit 10x7 on the AVX-512 bodies: two 4x4, one 2x4, two 4x3, one 2x3
    WalkCase{"q0_10x7_wide_first_tiles", GGML_TYPE_Q8_0, 10, 7, 0, 64,
             cells_of({{0, 3, 0, 3}, {8, 9, 0, 3}, {0, 3, 4, 6}, {8, 9, 4, 6}}), true},
    WalkCase{"q0_10x7_wide_second_tiles", GGML_TYPE_Q4_0, 10, 7, 1, 64, cells_of({{4, 7, 0, 3}, {4, 7, 4, 6}}), true},
    // 8-bit 3x3 on the AVX-512 bodies: one 3x3
    WalkCase{"q0_3x3_wide", GGML_TYPE_Q8_0, 3, 3, 0, 64, cells_of({{0, 2, 0, 2}}), true}),
    test_names::param_name);

} // namespace
