// TIMESTEP_EMBEDDING: the zero timestep and the formula.
#include "nnops_helpers.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace nntest;

namespace {

ggml_tensor * embedding(ggml_context * ctx, ggml_tensor * t, int dim, int max_period) {
    // Rows are dim rounded up to even: 3 gives 4 columns, 17 gives 18.
    ggml_tensor * n = new_node(ctx, GGML_OP_TIMESTEP_EMBEDDING, GGML_TYPE_F32, {dim + dim % 2, t->ne[0]}, {t});
    set_param_i32(n, 0, dim);
    set_param_i32(n, 1, max_period);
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
    // At t = 0 each cosine is 1 and each sine 0: dim 3 has one of each and two zero columns, dim 4
    // two of each.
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
            // Evaluated left to right in double, so j / half is no integer division; the frequency
            // falls from 1 at j = 0 to 10000^(-7/8) at j = 7.
            const double arg = get(t, i) * std::exp(-std::log(10000.0) * j / half);
            ASSERT_NEAR(get(e, j, i), std::cos(arg), 2e-4) << i << "," << j;
            ASSERT_NEAR(get(e, j + half, i), std::sin(arg), 2e-4) << i << "," << j;
        }
        // Cosines fill columns 0 to 7 and sines 8 to 15, which leaves 16 and 17 as zeros.
        EXPECT_EQ(get(e, dim - 1, i), 0.0);
        EXPECT_EQ(get(e, dim, i), 0.0);
    }
}

} // namespace
