// The quantised matrix multiplication on the host: every CUDA block of the grid runs its three
// phases (load the weight tile, multiply, store) over all its threads, and the result must be the
// matrix product of the CPU's dequantised weights with activations that q8_1 holds exactly
// (tolerance 1e-5 of the sum of the products' magnitudes: single-precision sums in another order).
#include "mmq.cuh"
#include "quant_blocks_helpers.h"
#include "quantize.cuh"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Plays the CUDA launch serially: the bx and by loops stand for the grid's blocks, and the tid
// loops for one block's threads. The weights are random blocks with a fixed seed per type, so a
// failure repeats. ne00 must be a multiple of 32 and of the type's block size, because both the
// activations and the weights are cut into whole blocks.
template <ggml_type type, int cc> void check_mmq(int ne00, int nrows_x, int ncols_y, int nrows_dst) {
    constexpr mmq_tile t = mmq_tile_of(type, cc);
    typedef typename qd_type<type>::block block_t;
    constexpr int bps = mmq_blocks_per_step<type>();
    // Rounds the column length up to a multiple of 512: 768 values become 1024, so each column
    // takes 32 q8_1 blocks, of which the first 24 carry data.
    const int nrows_y = (ne00 + 511) / 512 * 512;
    std::mt19937 rng(43 + (int) type);
    const std::vector<uint8_t> w = random_blocks(type, (int64_t) nrows_x * ne00 / qd_type<type>::qk, rng);
    const std::vector<float> wf = dequantize_cpu(type, w.data(), (int64_t) nrows_x * ne00);
    const std::vector<float> x = q8_1_exact_floats((int64_t) ncols_y * ne00, rng);
    std::vector<block_q8_1> q((size_t) ncols_y * nrows_y / QK8_1);
    for (int j = 0; j < ncols_y; ++j) {
        for (int b = 0; b < nrows_y / QK8_1; ++b) {
            // Blocks past ne00 stay zero, so a step that reaches beyond the row meets zero
            // activations there.
            float lanes[32] = {};
            if (32 * b < ne00) {
                memcpy(lanes, x.data() + (size_t) j * ne00 + 32 * b, sizeof(lanes));
            }
            quantize_q8_1_block_host(lanes, q[(size_t) j * nrows_y / QK8_1 + b]);
        }
    }
    // NaN marks elements that no block has stored. A missed element inside the slice fails the
    // comparison below, and rows past the slice must still be NaN.
    std::vector<float> dst((size_t) ncols_y * nrows_dst, std::numeric_limits<float>::quiet_NaN());
    const mmq_args a = {w.data(), q.data(), dst.data(), ne00, nrows_x, ncols_y, nrows_y, nrows_dst};
    const mmq_launch l = mmq_launch_of(type, cc, nrows_x, ncols_y);
    ASSERT_EQ(l.need_check, nrows_x % t.rows != 0);

    // One tile serves all threads of a block, as shared memory does; acc holds each thread's
    // private sums.
    std::vector<block_t> tile(t.rows * bps);
    typedef float acc_t[t.cols / t.warps][t.rows / 32];
    std::vector<acc_t> acc(32 * t.warps);
    for (int bx = 0; bx < l.grid_x; ++bx) {
        for (int by = 0; by < l.grid_y; ++by) {
            // The sums run over all kb0 steps of one block, so they are cleared per block and not
            // per step.
            memset(acc.data(), 0, acc.size() * sizeof(acc_t));
            for (int kb0 = 0; kb0 < ne00 / qd_type<type>::qk; kb0 += bps) {
                // Every thread finishes loading before the first one multiplies. On one host
                // thread the split into two loops takes the place of a barrier; merged, the early
                // threads would read tile parts not yet loaded.
                for (int tid = 0; tid < 32 * t.warps; ++tid) {
                    if (l.need_check) {
                        mmq_load_tile<type, t.rows, true>(a, t.rows * bx, kb0, tid, 32 * t.warps, tile.data());
                    } else {
                        mmq_load_tile<type, t.rows, false>(a, t.rows * bx, kb0, tid, 32 * t.warps, tile.data());
                    }
                }
                for (int tid = 0; tid < 32 * t.warps; ++tid) {
                    // tid splits into lane and warp: thread 70 is lane 6 of warp 2.
                    mmq_multiply<type, t.cols, t.rows, t.warps>(a, t.cols * by, kb0, tid % 32, tid / 32, tile.data(), acc[tid]);
                }
            }
            for (int tid = 0; tid < 32 * t.warps; ++tid) {
                mmq_store<t.cols, t.rows, t.warps>(a, t.rows * bx, t.cols * by, tid % 32, tid / 32, acc[tid]);
            }
        }
    }
    for (int j = 0; j < ncols_y; ++j) {
        for (int r = 0; r < nrows_dst; ++r) {
            const float out = dst[(size_t) j * nrows_dst + r];
            if (r >= nrows_x) {
                ASSERT_TRUE(std::isnan(out)) << "row " << r << " outside the slice written";
                continue;
            }
            double ref = 0.0, mag = 0.0;
            for (int c = 0; c < ne00; ++c) {
                const double p = (double) wf[(size_t) r * ne00 + c] * x[(size_t) j * ne00 + c];
                ref += p;
                mag += std::fabs(p);
            }
            // The bound scales with the magnitudes because a sum that cancels to near zero still
            // carries the rounding of its large terms; 1e-6 keeps it above zero when all products
            // vanish.
            ASSERT_NEAR(out, ref, 1e-5 * mag + 1e-6) << "row " << r << " column " << j;
        }
    }
}

struct mmq_case {
    ggml_type type;
    void (*check)();
};
inline void PrintTo(const mmq_case & c, std::ostream * os) {
    PrintTo(c.type, os);
}

// Three super-blocks (768 values): the last step of the two-block formats is half past the row.
// 70 rows need the checked instance; 10 columns leave most of a tile's columns unstored; the
// destination has more rows than the slice, as on the main device.
template <ggml_type type> void check_type() {
    // A failed ASSERT returns from check_mmq only, so the second shape still runs.
    check_mmq<type, 860>(768, 70, 10, 80);
    check_mmq<type, 610>(768, 64, 3, 64);
}

class MulMatQ : public testing::TestWithParam<mmq_case> {};

TEST_P(MulMatQ, TilesMakeTheMatrixProduct) {
    GetParam().check();
}

#define MMQ_CASE(T) mmq_case{GGML_TYPE_##T, check_type<GGML_TYPE_##T>}
const mmq_case k_types[] = {
    MMQ_CASE(Q4_0), MMQ_CASE(Q4_1), MMQ_CASE(Q5_0), MMQ_CASE(Q5_1), MMQ_CASE(Q8_0),
    MMQ_CASE(Q2_K), MMQ_CASE(Q3_K), MMQ_CASE(Q4_K), MMQ_CASE(Q5_K), MMQ_CASE(Q6_K),
};
#undef MMQ_CASE
INSTANTIATE_TEST_SUITE_P(Formats, MulMatQ, testing::ValuesIn(k_types), test_names::param_name);

TEST(MulMatQ, SupportedTypes) {
    for (int t = 0; t < GGML_TYPE_COUNT; ++t) {
        // The range test relies on the K formats having consecutive enum values.
        const bool expected = t == GGML_TYPE_Q4_0 || t == GGML_TYPE_Q4_1 || t == GGML_TYPE_Q5_0 || t == GGML_TYPE_Q5_1 ||
                              t == GGML_TYPE_Q8_0 || (t >= GGML_TYPE_Q2_K && t <= GGML_TYPE_Q6_K);
        EXPECT_EQ(ggml_cuda_supports_mmq((ggml_type) t), expected) << ggml_type_name((ggml_type) t);
    }
}

struct launch_case {
    const char * name;
    ggml_type    type;
    int          cc, nrows, ncols;
    mmq_launch   expected;
};
TEST_ROW_NAME(launch_case, name)

class MulMatQLaunch : public testing::TestWithParam<launch_case> {};

TEST_P(MulMatQLaunch, GridAndInstance) {
    const launch_case & c = GetParam();
    const mmq_launch l = mmq_launch_of(c.type, c.cc, c.nrows, c.ncols);
    EXPECT_EQ(l.grid_x, c.expected.grid_x);
    EXPECT_EQ(l.grid_y, c.expected.grid_y);
    EXPECT_EQ(l.warps, c.expected.warps);
    EXPECT_EQ(l.need_check, c.expected.need_check);
}

// Partial tiles round up: 4100 rows in tiles of 128 give 33 blocks with 4 rows in the last, hence
// the checked instance. 129 columns in tiles of 128 give 2.
const launch_case k_launches[] = {
    {"q4_0_4096_rows_100_cols_cc860", GGML_TYPE_Q4_0, 860, 4096, 100, {32, 2, 4, false}},
    {"q4_0_4100_rows_checked", GGML_TYPE_Q4_0, 860, 4100, 100, {33, 2, 4, true}},
    {"q8_0_100_cols_one_column_tile", GGML_TYPE_Q8_0, 860, 4096, 100, {64, 1, 4, false}},
    {"q4_K_cc610_64_by_64", GGML_TYPE_Q4_K, 610, 4096, 100, {64, 2, 8, false}},
    {"q3_K_128_by_128", GGML_TYPE_Q3_K, 700, 4096, 129, {32, 2, 4, false}},
    {"q6_K_64_by_64", GGML_TYPE_Q6_K, 890, 100, 64, {2, 1, 4, true}},
};
INSTANTIATE_TEST_SUITE_P(Table, MulMatQLaunch, testing::ValuesIn(k_launches), test_names::param_name);

} // namespace
