// The norm kernels' arithmetic replayed on the host (per-thread strided sums, the warp and block
// butterflies, the row formulas) against the CPU backend's NORM, RMS_NORM and GROUP_NORM.
#include "norm.cuh"

#include "cpu-reference.h"
#include "test-names.h"
#include "warp-emulation.h"

#include <gtest/gtest.h>

#include <string>

using namespace cpu_reference;
using namespace warp_emulation;

namespace {

// Single-precision sums over a few thousand values in another order than the CPU's.
constexpr float kTol = 2e-5f;

std::vector<float> norm_rows_emulated(const float * x, int ncols, int nrows, float eps, bool rms) {
    const int block = norm_block_size(ncols);
    std::vector<float> out((size_t) ncols * nrows);
    for (int r = 0; r < nrows; r++) {
        const float * row = x + (size_t) r * ncols;
        float * y = out.data() + (size_t) r * ncols;
        if (rms) {
            std::vector<float> part(block);
            for (int t = 0; t < block; t++) {
                part[t] = rms_norm_partial_sum(row, ncols, t, block);
            }
            const float scale = rms_norm_scale(block_reduce(part, sum_op(), 0.0f), ncols, eps);
            for (int c = 0; c < ncols; c++) {
                y[c] = scale * row[c];
            }
        } else {
            std::vector<float> part(block);
            for (int t = 0; t < block; t++) {
                part[t] = norm_partial_sum(row, ncols, t, block);
            }
            const float mean = block_reduce(part, sum_op(), 0.0f) / ncols;
            for (int t = 0; t < block; t++) {
                part[t] = norm_partial_sum_sq_dev(row, ncols, t, block, mean);
            }
            const float inv_std = rms_norm_scale(block_reduce(part, sum_op(), 0.0f), ncols, eps);
            for (int c = 0; c < ncols; c++) {
                y[c] = (row[c] - mean) * inv_std;
            }
        }
    }
    return out;
}

struct norm_case {
    std::string name;
    int ncols;
};
TEST_ROW_NAME(norm_case, name)

class NormRows : public ::testing::TestWithParam<norm_case> {};

TEST_P(NormRows, MatchCpu) {
    const int ncols = GetParam().ncols;
    const int nrows = 3;
    for (bool rms : {false, true}) {
        Context ctx;
        ggml_tensor * x = ctx.uniform({ncols, nrows}, 7, -2.0f, 3.0f);
        ggml_tensor * y = rms ? ggml_rms_norm(ctx, x, 1e-5f) : ggml_norm(ctx, x, 1e-5f);
        const std::vector<float> want = ctx.compute(y);
        const std::vector<float> got = norm_rows_emulated(f32(x), ncols, nrows, 1e-5f, rms);
        for (size_t i = 0; i < want.size(); i++) {
            ASSERT_NEAR(got[i], want[i], kTol * (1 + std::fabs(want[i]))) << (rms ? "rms " : "norm ") << i;
        }
    }
}

// 992 and 1023 stay on one warp, 1024 takes the 1024-thread block; 100 is no multiple of 32; rows
// of 1 and 5 columns leave most of the warp without a column.
INSTANTIATE_TEST_SUITE_P(Lengths, NormRows,
                         ::testing::Values(norm_case{"one_column", 1}, norm_case{"five_columns", 5},
                                           norm_case{"one_warp_32", 32}, norm_case{"not_multiple_of_32", 100},
                                           norm_case{"one_warp_992", 992}, norm_case{"block_1024", 1024},
                                           norm_case{"block_4096", 4096}),
                         test_names::param_name);

TEST(NormRows, ConstantRowGivesZerosAndZeroRowGivesZeros) {
    std::vector<float> same(64, 3.5f), zero(64, 0.0f);
    for (float v : norm_rows_emulated(same.data(), 64, 1, 1e-5f, false)) {
        EXPECT_EQ(v, 0.0f);
    }
    for (float v : norm_rows_emulated(zero.data(), 64, 1, 1e-5f, true)) {
        EXPECT_EQ(v, 0.0f);
    }
}

// Rows whose mean is large against their spread (values in [offset, offset + 1), offsets 100 to 3000):
// the variance must come out as the CPU's, not from a sum of squares that cancels to NaN or noise.
TEST(NormRows, LargeMeanSmallSpreadMatchesCpu) {
    for (float base : {100.0f, 1000.0f, 3000.0f}) {
        for (int ncols : {100, 1000, 4096}) {
            Context ctx;
            ggml_tensor * x = ctx.uniform({ncols, 2}, 3, base, base + 1.0f);
            const std::vector<float> want = ctx.compute(ggml_norm(ctx, x, 1e-5f));
            const std::vector<float> got = norm_rows_emulated(f32(x), ncols, 2, 1e-5f, false);
            for (size_t i = 0; i < want.size(); i++) {
                // The single-precision mean is a few units in the offset's last place off the CPU's.
                ASSERT_NEAR(got[i], want[i], 1e-3f * (1 + std::fabs(want[i])))
                    << "offset " << base << ", " << ncols << " columns, element " << i;
            }
        }
    }
}

// Group norm: one block per (sample, group), the group's channels never cross a sample.
std::vector<float> group_norm_emulated(const ggml_tensor * x, int n_groups) {
    const int plane = (int) (x->ne[0] * x->ne[1]);
    const int ne2 = (int) x->ne[2];
    const float * src = f32(x);
    std::vector<float> out(ggml_nelements(x));
    for (int b = 0; b < n_groups * (int) x->ne[3]; b++) {
        const longlong2 r = group_norm_range(b, plane, ne2, n_groups);
        if (r.x >= r.y) {
            continue;
        }
        const int block = norm_block_size(group_norm_range(0, plane, ne2, n_groups).y);
        std::vector<float> part(block, 0.0f);
        for (int t = 0; t < block; t++) {
            for (int j = r.x + t; j < r.y; j += block) {
                part[t] += src[j];
            }
        }
        const float mean = block_reduce(part, sum_op(), 0.0f) / (r.y - r.x);
        std::fill(part.begin(), part.end(), 0.0f);
        for (int t = 0; t < block; t++) {
            for (int j = r.x + t; j < r.y; j += block) {
                out[j] = src[j] - mean;
                part[t] += out[j] * out[j];
            }
        }
        const float scale = cuda_rsqrtf(block_reduce(part, sum_op(), 0.0f) / (r.y - r.x) + GROUP_NORM_EPS);
        for (int j = r.x; j < r.y; j++) {
            out[j] *= scale;
        }
    }
    return out;
}

struct group_case {
    std::string name;
    std::vector<int64_t> ne;
    int n_groups;
};
TEST_ROW_NAME(group_case, name)

class GroupNorm : public ::testing::TestWithParam<group_case> {};

TEST_P(GroupNorm, MatchesCpu) {
    Context ctx;
    ggml_tensor * x = ctx.uniform(GetParam().ne, 11, -1.0f, 4.0f);
    const std::vector<float> want = ctx.compute(ggml_group_norm(ctx, x, GetParam().n_groups));
    const std::vector<float> got = group_norm_emulated(x, GetParam().n_groups);
    for (size_t i = 0; i < want.size(); i++) {
        ASSERT_NEAR(got[i], want[i], kTol * (1 + std::fabs(want[i]))) << i;
    }
}

// 10 channels in 4 groups: groups of 3, the last cut to 1, over two samples; 32 groups of 320
// channels with a block of 1024 threads.
INSTANTIATE_TEST_SUITE_P(Shapes, GroupNorm,
                         ::testing::Values(group_case{"even_groups", {4, 4, 8, 1}, 4},
                                           group_case{"last_group_cut_two_samples", {3, 5, 10, 2}, 4},
                                           group_case{"wide_groups_1024_threads", {8, 8, 320, 1}, 32},
                                           group_case{"more_groups_than_channels", {4, 2, 3, 1}, 5}),
                         test_names::param_name);

// 17 samples of 128 channels of 1024 x 1024 in 32 groups: the last groups start past 2^31.
TEST(GroupNormRange, ElementsPastTwoToTheThirtyOne) {
    const int plane = 1024 * 1024, ne2 = 128, n_groups = 32;
    const longlong2 last = group_norm_range(17 * n_groups - 1, plane, ne2, n_groups);
    EXPECT_EQ(last.x, (int64_t) (16 * 128 + 124) * plane);
    EXPECT_EQ(last.y, (int64_t) 17 * 128 * plane);
    const longlong2 first = group_norm_range(16 * n_groups, plane, ne2, n_groups);
    EXPECT_EQ(first.x, (int64_t) 16 * 128 * plane);
    EXPECT_EQ(first.y - first.x, 4 * plane);
}

} // namespace
