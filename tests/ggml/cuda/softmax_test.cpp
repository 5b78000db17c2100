// The soft-max kernel's three passes and block reductions replayed on the host, with the
// launcher's choices (threads, shared memory, instance) and the ALiBi slopes, against the CPU
// backend's SOFT_MAX; and the diagonal mask.
#include "diagmask.cuh"
#include "softmax.cuh"

#include "cpu-reference.h"
#include "test-names.h"
#include "warp-emulation.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <string>

using namespace cpu_reference;
using namespace warp_emulation;

namespace {

// One block per row, nth threads striding over the columns, as the kernel does.
std::vector<float> soft_max_emulated(const ggml_tensor * x, const float * mask, float scale, float max_bias) {
    const int ncols = (int) x->ne[0];
    const int rows_per_head = (int) x->ne[1];
    const int nrows = (int) ggml_nrows(x);
    const int nth = soft_max_block_size(ncols);
    const int n_head = soft_max_head_count(x);
    const alibi_bases ab = alibi_bases_for((uint32_t) n_head, max_bias);
    std::vector<float> out((size_t) ncols * nrows);
    for (int r = 0; r < nrows; r++) {
        const uint32_t h = soft_max_head(r, rows_per_head, n_head);
        const float slope = alibi_slope(max_bias, h, ab.n_head_log2, ab.m0, ab.m1);
        const float * xr = f32(x) + (size_t) r * ncols;
        const float * mr = mask ? mask + (size_t) (r % rows_per_head) * ncols : nullptr;
        std::vector<float> vals(ncols), part(nth, -INFINITY);
        for (int t = 0; t < nth; t++) {
            for (int c = t; c < ncols; c += nth) {
                vals[c] = soft_max_logit(xr[c], scale, slope, mr ? mr[c] : 0.0f);
                part[t] = std::fmax(part[t], vals[c]);
            }
        }
        const float max_val = block_reduce(part, max_op(), -INFINITY);
        if (soft_max_row_is_masked(max_val)) {
            std::fill(out.begin() + (size_t) r * ncols, out.begin() + (size_t) (r + 1) * ncols, 0.0f);
            continue;
        }
        std::fill(part.begin(), part.end(), 0.0f);
        for (int t = 0; t < nth; t++) {
            for (int c = t; c < ncols; c += nth) {
                vals[c] = cuda_expf(vals[c] - max_val);
                part[t] += vals[c];
            }
        }
        const float inv_sum = 1.0f / block_reduce(part, sum_op(), 0.0f);
        for (int c = 0; c < ncols; c++) {
            out[(size_t) r * ncols + c] = vals[c] * inv_sum;
        }
    }
    return out;
}

struct soft_max_case {
    std::string name;
    int ncols, rows_per_head, heads;
    bool mask;
    float scale, max_bias;
    int sequences = 1;  // dimension 3: the same heads again
};
TEST_ROW_NAME(soft_max_case, name)

class SoftMax : public ::testing::TestWithParam<soft_max_case> {};

TEST_P(SoftMax, MatchesCpu) {
    const soft_max_case & c = GetParam();
    Context ctx;
    ggml_tensor * x = ctx.uniform({c.ncols, c.rows_per_head, c.heads, c.sequences}, 21, -4.0f, 4.0f);
    ggml_tensor * mask = nullptr;
    if (c.mask) {
        mask = ctx.uniform({c.ncols, c.rows_per_head + 3}, 22, -2.0f, 0.0f);
        ((float *) mask->data)[1] = -INFINITY;  // a masked column of row 0
    }
    const std::vector<float> want = ctx.compute(ggml_soft_max_ext(ctx, x, mask, c.scale, c.max_bias));
    const std::vector<float> got = soft_max_emulated(x, mask ? f32(mask) : nullptr, c.scale, c.max_bias);
    for (size_t i = 0; i < want.size(); i++) {
        ASSERT_NEAR(got[i], want[i], 2e-6f + 2e-5f * want[i]) << i;
    }
    if (c.mask) {
        EXPECT_EQ(got[1], 0.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SoftMax,
    ::testing::Values(soft_max_case{"one_column_one_row_masked", 1, 3, 2, true, 1.0f, 0.0f},
                      soft_max_case{"five_columns_alibi", 5, 2, 3, true, 0.5f, 8.0f},
                      soft_max_case{"plain_one_warp", 32, 4, 1, false, 1.0f, 0.0f},
                      soft_max_case{"generic_33_columns", 33, 3, 2, true, 0.125f, 0.0f},
                      soft_max_case{"alibi_12_heads", 64, 2, 12, true, 0.5f, 8.0f},
                      soft_max_case{"alibi_6_heads_3_sequences", 64, 2, 6, true, 0.5f, 8.0f, 3},
                      soft_max_case{"alibi_8_heads_2_sequences", 33, 3, 8, true, 1.0f, 8.0f, 2},
                      soft_max_case{"fixed_4096_four_per_thread", 4096, 1, 2, true, 0.3f, 0.0f},
                      soft_max_case{"generic_1500_columns", 1500, 2, 1, true, 1.0f, 0.0f},
                      // head 3's slope is 0 in single precision: its masked column stays masked
                      soft_max_case{"alibi_6_heads_bias_200", 33, 2, 6, true, 0.5f, 200.0f}),
    test_names::param_name);

// Mask rows that hide every column, in a row of one warp, of the generic instance and of a
// fixed one with several warps: the weights are zeros, as on the CPU, and no NaN.
TEST(SoftMaxMasking, RowsWithEveryColumnMaskedGiveZeros) {
    for (const int ncols : {5, 33, 256}) {
        Context ctx;
        ggml_tensor * x = ctx.uniform({ncols, 3, 2}, 23, -4.0f, 4.0f);
        ggml_tensor * mask = ctx.uniform({ncols, 3}, 24, -2.0f, 0.0f);
        for (int c = 0; c < ncols; c++) {
            ((float *) mask->data)[ncols + c] = -INFINITY;  // mask row 1
        }
        const std::vector<float> want = ctx.compute(ggml_soft_max_ext(ctx, x, mask, 0.5f, 0.0f));
        const std::vector<float> got = soft_max_emulated(x, f32(mask), 0.5f, 0.0f);
        for (size_t i = 0; i < want.size(); i++) {
            const int64_t row = (int64_t) i / ncols;
            if (row % 3 == 1) {
                ASSERT_EQ(got[i], 0.0f) << ncols << " columns, value " << i;
            }
            ASSERT_NEAR(got[i], want[i], 2e-6f + 2e-5f * want[i]) << ncols << " columns, value " << i;
        }
    }
}

// Rows at the ends of the range: whole rows masked, logits far beyond exp's range, scales that
// push them there or flatten them. The CPU backend is the reference, also where it gives zeros.
struct soft_max_extreme_case {
    std::string name;
    int ncols, heads;
    float scale, max_bias;
    float x_lo, x_hi;      // the logits, uniform in [x_lo, x_hi)
    float mask_fill;       // every mask entry of row 0; the other rows' masks are 0
    bool row0_one_open;    // row 0 keeps column 2 at 0 instead
};
TEST_ROW_NAME(soft_max_extreme_case, name)

class SoftMaxExtreme : public ::testing::TestWithParam<soft_max_extreme_case> {};

TEST_P(SoftMaxExtreme, MatchesCpu) {
    const soft_max_extreme_case & c = GetParam();
    const int rows_per_head = 2;
    Context ctx;
    ggml_tensor * x = ctx.uniform({c.ncols, rows_per_head, c.heads}, 23, c.x_lo, c.x_hi);
    ggml_tensor * mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.ncols, rows_per_head);
    float * m = (float *) mask->data;
    for (int i = 0; i < c.ncols * rows_per_head; i++) {
        m[i] = i < c.ncols ? c.mask_fill : 0.0f;
    }
    if (c.row0_one_open) {
        m[2] = 0.0f;
    }
    const std::vector<float> want = ctx.compute(ggml_soft_max_ext(ctx, x, mask, c.scale, c.max_bias));
    const std::vector<float> got = soft_max_emulated(x, m, c.scale, c.max_bias);
    for (size_t i = 0; i < want.size(); i++) {
        ASSERT_TRUE(std::isfinite(want[i])) << i;
        ASSERT_NEAR(got[i], want[i], 2e-6f + 2e-5f * want[i]) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SoftMaxExtreme,
    ::testing::Values(
        soft_max_extreme_case{"whole_row_masked", 33, 2, 1.0f, 0.0f, -4.0f, 4.0f, -INFINITY, false},
        soft_max_extreme_case{"whole_row_masked_one_warp", 32, 1, 0.125f, 0.0f, -4.0f, 4.0f, -INFINITY, false},
        soft_max_extreme_case{"whole_row_masked_fixed_4096", 4096, 1, 1.0f, 0.0f, -4.0f, 4.0f, -INFINITY, false},
        soft_max_extreme_case{"whole_row_masked_alibi", 64, 4, 0.5f, 8.0f, -4.0f, 4.0f, -INFINITY, false},
        soft_max_extreme_case{"one_column_masked", 1, 2, 1.0f, 0.0f, -4.0f, 4.0f, -INFINITY, false},
        soft_max_extreme_case{"one_open_column", 33, 2, 1.0f, 0.0f, -4.0f, 4.0f, -INFINITY, true},
        soft_max_extreme_case{"huge_logits", 64, 2, 1.0f, 0.0f, -1e30f, 1e30f, 0.0f, false},
        soft_max_extreme_case{"huge_scale", 64, 2, 1e30f, 0.0f, -1.0f, 1.0f, 0.0f, false},
        soft_max_extreme_case{"tiny_scale", 64, 2, 1e-30f, 0.0f, -1e4f, 1e4f, 0.0f, false},
        soft_max_extreme_case{"most_negative_finite_mask", 64, 2, 1.0f, 0.0f, -4.0f, 4.0f, -FLT_MAX, false},
        soft_max_extreme_case{"huge_alibi_mask", 64, 4, 1.0f, 8.0f, -4.0f, 4.0f, -1e30f, true}),
    test_names::param_name);

TEST(SoftMaxLaunch, ThreadsSharedMemoryAndInstance) {
    EXPECT_EQ(soft_max_block_size(1), 32);
    EXPECT_EQ(soft_max_block_size(33), 64);
    EXPECT_EQ(soft_max_block_size(8192), 1024);
    EXPECT_EQ(soft_max_shared_bytes(33), (64u + 32u) * 4u);
    EXPECT_EQ(soft_max_instance(33, 49152), 0);
    EXPECT_EQ(soft_max_instance(4096, 49152), 4096);
    EXPECT_EQ(soft_max_instance(8192, 49152), 0);
    // 49,152 bytes per block: rows up to 12,224 columns stay in shared memory.
    EXPECT_EQ(soft_max_instance(12224, 49152), 0);
    EXPECT_EQ(soft_max_instance(12225, 49152), -1);
}

TEST(SoftMaxLaunch, AlibiSlopesOfTwelveHeads) {
    const alibi_bases ab = alibi_bases_for(12, 8.0f);
    EXPECT_EQ(ab.n_head_log2, 8u);
    for (uint32_t h = 0; h < 8; h++) {
        EXPECT_FLOAT_EQ(alibi_slope(8.0f, h, ab.n_head_log2, ab.m0, ab.m1), std::pow(ab.m0, (float) h + 1));
    }
    for (uint32_t h = 8; h < 12; h++) {
        EXPECT_FLOAT_EQ(alibi_slope(8.0f, h, ab.n_head_log2, ab.m0, ab.m1), std::pow(ab.m1, 2.0f * (h - 8) + 1));
    }
    EXPECT_EQ(alibi_slope(0.0f, 5, ab.n_head_log2, ab.m0, ab.m1), 1.0f);
}

TEST(DiagMask, MatchesCpu) {
    for (int n_past : {0, 2}) {
        Context ctx;
        ggml_tensor * x = ctx.uniform({6, 4, 2}, 5);
        const std::vector<float> want = ctx.compute(ggml_diag_mask_inf(ctx, x, n_past));
        for (int row = 0; row < 8; row++) {
            for (int col = 0; col < 6; col++) {
                const float got = diag_mask_value(f32(x)[row * 6 + col], col, row, 4, n_past);
                if (std::isinf(want[row * 6 + col])) {
                    // The device form stays finite: x - FLT_MAX instead of -infinity.
                    EXPECT_LT(got, -3e38f);
                } else {
                    EXPECT_EQ(got, want[row * 6 + col]) << row << "," << col;
                }
            }
        }
    }
}

} // namespace
