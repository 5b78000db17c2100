// UPSCALE (nearest neighbour, integer and non-integer factors) and PAD, and TIMESTEP_EMBEDDING.
#include "nnops_helpers.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace nntest;

namespace {

// Dimension 0 grows by a whole factor (2 to 4) and dimension 1 by 7/3, so both kinds of factor are
// checked in one pass. The expected source index is the integer quotient i * ne_src / ne_dst:
// along dimension 1, outputs 0 to 6 read source rows 0, 0, 0, 1, 1, 2, 2.
TEST(Upscale, RepeatsBySourceIndex) {
    Context ctx;
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {2, 3, 2, 1});
    fill_uniform(x, 111);
    ggml_tensor * y = new_node(ctx, GGML_OP_UPSCALE, GGML_TYPE_F32, {4, 7, 2, 2}, {x});
    compute(y, 2);
    for (int64_t i3 = 0; i3 < 2; i3++)
        for (int64_t i2 = 0; i2 < 2; i2++)
            for (int64_t i1 = 0; i1 < 7; i1++)
                for (int64_t i0 = 0; i0 < 4; i0++)
                    ASSERT_EQ(get(y, i0, i1, i2, i3), get(x, i0 / 2, (i1 * 3) / 7, i2, 0)) << i0 << "," << i1;
}

TEST(Pad, SourceInTheLowCornerZerosElsewhere) {
    Context ctx;
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {2, 2, 1, 2});
    // The bounds 1 and 2 keep the source values away from zero, so a source element can't be
    // mistaken for padding.
    fill_uniform(x, 112, 1.0f, 2.0f);
    ggml_tensor * y = new_node(ctx, GGML_OP_PAD, GGML_TYPE_F32, {3, 3, 2, 3}, {x});
    compute(y, 2);
    for (int64_t i3 = 0; i3 < 3; i3++)
        for (int64_t i2 = 0; i2 < 2; i2++)
            for (int64_t i1 = 0; i1 < 3; i1++)
                for (int64_t i0 = 0; i0 < 3; i0++) {
                    const bool in = i0 < 2 && i1 < 2 && i2 < 1 && i3 < 2;
                    ASSERT_EQ(get(y, i0, i1, i2, i3), in ? get(x, i0, i1, i2, i3) : 0.0);
                }
}

// The row length is dim rounded up to even: dim 3 gives rows of 4, dim 17 rows of 18, dim 4 stays
// 4.
ggml_tensor * embedding(ggml_context * ctx, ggml_tensor * t, int dim, int max_period) {
    ggml_tensor * n = new_node(ctx, GGML_OP_TIMESTEP_EMBEDDING, GGML_TYPE_F32, {dim + dim % 2, t->ne[0]}, {t});
    set_i32(n, 0, dim);
    set_i32(n, 1, max_period);
    return n;
}

TEST(TimestepEmbedding, ZeroTimestep) {
    Context ctx;
    ggml_tensor * t = new_tensor(ctx, GGML_TYPE_F32, {1});
    set(t, 0.0, 0);
    ggml_tensor * odd = embedding(ctx, t, 3, 10000);
    ggml_tensor * even = embedding(ctx, t, 4, 10000);
    compute(odd, 2);
    compute(even, 2);
    EXPECT_EQ(values(odd), (std::vector<double>{1, 0, 0, 0}));
    EXPECT_EQ(values(even), (std::vector<double>{1, 1, 0, 0}));
}

TEST(TimestepEmbedding, MatchesFormula) {
    Context ctx;
    ggml_tensor * t = new_tensor(ctx, GGML_TYPE_F32, {3});
    fill_values(t, {1, 250.5, 999});
    const int dim = 17, half = dim / 2;
    ggml_tensor * e = embedding(ctx, t, dim, 10000);
    compute(e, 3);
    for (int64_t i = 0; i < 3; i++) {
        for (int j = 0; j < half; j++) {
            // Frequencies fall geometrically from 1: with half = 8, j = 4 gives 0.01, so timestep
            // 250.5 has the angle 2.505.
            const double arg = get(t, i) * std::exp(-std::log(10000.0) * j / half);
            ASSERT_NEAR(get(e, j, i), std::cos(arg), 2e-4) << i << "," << j;
            ASSERT_NEAR(get(e, j + half, i), std::sin(arg), 2e-4) << i << "," << j;
        }
        // Eight cosines and eight sines fill elements 0 to 15; the odd dim leaves 16 and the
        // rounding-up element 17 at zero.
        EXPECT_EQ(get(e, dim - 1, i), 0.0);
        EXPECT_EQ(get(e, dim, i), 0.0);
    }
}

} // namespace
