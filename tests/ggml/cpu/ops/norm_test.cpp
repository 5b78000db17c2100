// NORM, RMS_NORM, RMS_NORM_BACK and GROUP_NORM against double-precision references, on odd row
// lengths and several thread counts; the edge cases of the empty group and the constant group.
#include "../graph_helpers.h"
#include "nnops_helpers.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

using namespace nntest;

namespace {

// Single-precision rounding of sums over a few hundred values stays far below this.
constexpr double kTol = 2e-5;

std::vector<double> norm_ref(const ggml_tensor * x, double eps) {
    std::vector<double> out;
    const int64_t n = x->ne[0];
    for (int64_t i3 = 0; i3 < x->ne[3]; i3++)
        for (int64_t i2 = 0; i2 < x->ne[2]; i2++)
            for (int64_t i1 = 0; i1 < x->ne[1]; i1++) {
                double mean = 0, var = 0;
                for (int64_t i = 0; i < n; i++) mean += get(x, i, i1, i2, i3);
                mean /= n;
                for (int64_t i = 0; i < n; i++) var += std::pow(get(x, i, i1, i2, i3) - mean, 2);
                var /= n;
                for (int64_t i = 0; i < n; i++) out.push_back((get(x, i, i1, i2, i3) - mean) / std::sqrt(var + eps));
            }
    return out;
}

TEST(Norm, KnownRow) {
    Context ctx;
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {4});
    fill_values(x, {1, 2, 3, 4});
    ggml_tensor * y = new_node(ctx, GGML_OP_NORM, GGML_TYPE_F32, {4}, {x});
    set_param_f32(y, 0, 1e-5f);
    compute(y);
    for (int i = 0; i < 4; i++) {
        EXPECT_NEAR(get(y, i), (i + 1 - 2.5) / std::sqrt(1.25 + 1e-5), 1e-6);
    }
}

class NormThreads : public ::testing::TestWithParam<int> {};

TEST_P(NormThreads, MatchesReference) {
    Context ctx;
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {67, 5, 3, 2});
    fill_uniform(x, 1, -3.0f, 5.0f);
    ggml_tensor * y = new_node(ctx, GGML_OP_NORM, GGML_TYPE_F32, {67, 5, 3, 2}, {x});
    set_param_f32(y, 0, 1e-5f);
    compute(y, GetParam());
    EXPECT_LT(max_rel_diff(values(y), norm_ref(x, 1e-5)), kTol);
}

// RMS_NORM against a double-precision reference, rows of several lengths over 3-d tensors.
TEST_P(NormThreads, RmsNormMatchesReference) {
    for (int ne0 : {1, 7, 8, 33, 256}) {
        cpu_test::Context c;
        std::vector<float> v(ne0 * 3 * 2);
        for (size_t i = 0; i < v.size(); ++i) {
            v[i] = sinf(0.37f * i) * 3.0f;
        }
        ggml_tensor * x = c.f32({ne0, 3, 2}, v);
        ggml_tensor * n = c.node(GGML_OP_RMS_NORM, GGML_TYPE_F32, {ne0, 3, 2}, {x});
        cpu_test::set_param_f32(n, 0, 1e-6f);
        ASSERT_EQ(cpu_test::compute(n, GetParam()), GGML_STATUS_SUCCESS);
        const std::vector<float> got = cpu_test::values(n);
        for (int r = 0; r < 6; ++r) {
            double ss = 0;
            for (int i = 0; i < ne0; ++i) ss += (double) v[r * ne0 + i] * v[r * ne0 + i];
            const double scale = 1.0 / std::sqrt(ss / ne0 + 1e-6);
            for (int i = 0; i < ne0; ++i) {
                EXPECT_NEAR(got[r * ne0 + i], v[r * ne0 + i] * scale, 2e-6 * std::fabs(v[r * ne0 + i] * scale) + 1e-7);
            }
        }
    }
}

TEST_P(NormThreads, RmsNormBackMatchesReference) {
    Context ctx;
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {33, 7, 2});
    ggml_tensor * dz = new_tensor(ctx, GGML_TYPE_F32, {33, 7, 2});
    fill_uniform(x, 2);
    fill_uniform(dz, 3);
    const float eps = 1e-6f;
    ggml_tensor * dx = new_node(ctx, GGML_OP_RMS_NORM_BACK, GGML_TYPE_F32, {33, 7, 2}, {x, dz});
    set_param_f32(dx, 0, eps);
    compute(dx, GetParam());

    // y = x / sqrt(mean(x²) + eps): dx = (dz - x·mean(x·dz) / (mean(x²) + eps)) / sqrt(mean(x²) + eps).
    std::vector<double> ref;
    const int64_t n = 33;
    for (int64_t i2 = 0; i2 < 2; i2++)
        for (int64_t i1 = 0; i1 < 7; i1++) {
            double sxx = 0, sxdz = 0;
            for (int64_t i = 0; i < n; i++) {
                sxx += get(x, i, i1, i2) * get(x, i, i1, i2);
                sxdz += get(x, i, i1, i2) * get(dz, i, i1, i2);
            }
            const double mean_eps = sxx / n + eps;
            for (int64_t i = 0; i < n; i++)
                ref.push_back((get(dz, i, i1, i2) - get(x, i, i1, i2) * (sxdz / n) / mean_eps) / std::sqrt(mean_eps));
        }
    EXPECT_LT(max_rel_diff(values(dx), ref), kTol);
}

INSTANTIATE_TEST_SUITE_P(Threads, NormThreads, ::testing::Values(1, 3, 8), test_names::param_name);

// The gradient's row steps each round to single precision: dx = x, dx ·= -sum(x·dz) / (sum(x²) +
// n·eps), dx += dz, dx ·= 1 / sqrt(mean(x²) + eps), every step over the row before the next (a
// fused multiply-add of the first two differs in the last bit). Integer x and dz in 1/1024 make
// the row sums exact in any order, so the result is known bit for bit.
TEST(RmsNormBack, EachRowStepRoundsOnItsOwn) {
    Context ctx;
    const int64_t n = 61, rows = 4;
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {n, rows});
    ggml_tensor * dz = new_tensor(ctx, GGML_TYPE_F32, {n, rows});
    for (int64_t r = 0; r < rows; r++) {
        for (int64_t i = 0; i < n; i++) {
            set(x, (double) ((i * 7 + r * 3) % 17 - 8), i, r);
            set(dz, (double) ((i * 389 + r * 97) % 2001 - 1000) / 1024, i, r);
        }
    }
    const float eps = 1e-6f;
    ggml_tensor * dx = new_node(ctx, GGML_OP_RMS_NORM_BACK, GGML_TYPE_F32, {n, rows}, {x, dz});
    set_param_f32(dx, 0, eps);
    compute(dx, 2);

    const float nf = (float) n, rn = 1.0f / nf, n_eps = nf * eps;
    for (int64_t r = 0; r < rows; r++) {
        double sum_xx = 0, sum_xdz = 0;
        for (int64_t i = 0; i < n; i++) {
            sum_xx += (double) ((float) get(x, i, r) * (float) get(x, i, r));
            sum_xdz += (double) ((float) get(x, i, r) * (float) get(dz, i, r));
        }
        const float mean_eps = std::fma((float) sum_xx, rn, eps);
        const float sum_eps = (float) sum_xx + n_eps;
        const float rrms = 1.0f / std::sqrt(mean_eps);
        const float k = -(float) sum_xdz / sum_eps;
        // One loop per step: each result is stored before the next step reads it.
        std::vector<float> v(n);
        for (int64_t i = 0; i < n; i++) v[i] = (float) get(x, i, r) * k;
        for (int64_t i = 0; i < n; i++) v[i] = v[i] + (float) get(dz, i, r);
        for (int64_t i = 0; i < n; i++) v[i] = v[i] * rrms;
        for (int64_t i = 0; i < n; i++) {
            ASSERT_EQ((float) get(dx, i, r), v[i]) << "row " << r << " element " << i;
        }
    }
}

TEST(NormDeathTest, ZeroEpsilonRefused) {
    Context ctx;
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {4});
    ggml_tensor * y = new_node(ctx, GGML_OP_NORM, GGML_TYPE_F32, {4}, {x});
    set_param_f32(y, 0, 0.0f);
    EXPECT_DEATH(compute(y), "eps > 0.0f");
}

// The group norm, in n_groups groups, of a {7, 3, 5, 2} tensor x, computed on nth threads.
ggml_tensor * group_norm_7x3x5x2(ggml_context * ctx, ggml_tensor * x, int n_groups, int nth) {
    ggml_tensor * y = new_node(ctx, GGML_OP_GROUP_NORM, GGML_TYPE_F32, {7, 3, 5, 2}, {x});
    set_param_i32(y, 0, n_groups);
    compute(y, nth);
    return y;
}

// Five channels in four groups: cpg = 2, groups {0,1}, {2,3}, {4} and an empty fourth.
TEST(GroupNorm, UnevenGroupsMatchReference) {
    for (int nth : {1, 3}) {
        Context ctx;
        ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {7, 3, 5, 2});
        fill_uniform(x, 4, -2.0f, 3.0f);
        ggml_tensor * y = group_norm_7x3x5x2(ctx, x, 4, nth);

        const int groups[][2] = {{0, 2}, {2, 4}, {4, 5}};
        for (int64_t i3 = 0; i3 < 2; i3++) {
            for (const auto & g : groups) {
                double mean = 0, var = 0;
                const double n = 7.0 * 3 * (g[1] - g[0]);
                for (int c = g[0]; c < g[1]; c++)
                    for (int i1 = 0; i1 < 3; i1++)
                        for (int i0 = 0; i0 < 7; i0++) mean += get(x, i0, i1, c, i3);
                mean /= n;
                for (int c = g[0]; c < g[1]; c++)
                    for (int i1 = 0; i1 < 3; i1++)
                        for (int i0 = 0; i0 < 7; i0++) var += std::pow(get(x, i0, i1, c, i3) - mean, 2);
                var /= n;
                for (int c = g[0]; c < g[1]; c++)
                    for (int i1 = 0; i1 < 3; i1++)
                        for (int i0 = 0; i0 < 7; i0++)
                            ASSERT_NEAR(get(y, i0, i1, c, i3), (get(x, i0, i1, c, i3) - mean) / std::sqrt(var + 1e-6), kTol)
                                << "nth " << nth << " channel " << c;
            }
        }
    }
}

// A group count past the channel count (any int32 a graph file holds) leaves one channel per
// group and the rest empty: the same values as one group per channel, on every thread count.
TEST(GroupNorm, GroupsPastTheChannelsNormaliseEachChannel) {
    for (int nth : {1, 3}) {
        Context ctx;
        ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {7, 3, 5, 2});
        fill_uniform(x, 9, -2.0f, 3.0f);
        EXPECT_EQ(values(group_norm_7x3x5x2(ctx, x, INT32_MAX, nth)), values(group_norm_7x3x5x2(ctx, x, 5, nth)))
            << "nth " << nth;
    }
}

TEST(GroupNorm, ConstantGroupGivesZeros) {
    Context ctx;
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {5, 2, 4});
    ggml_set_f32(x, 3.5f);
    ggml_tensor * y = new_node(ctx, GGML_OP_GROUP_NORM, GGML_TYPE_F32, {5, 2, 4}, {x});
    set_param_i32(y, 0, 2);
    compute(y, 2);
    for (double v : values(y)) {
        ASSERT_EQ(v, 0.0);
    }
}

} // namespace
