// SET (a strided window written into a copy of a tensor) and SILU_BACK.
#include "nnops_helpers.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace nntest;

namespace {

// A 3 x 2 window with row stride 5 floats, at byte offset `offset`, into a 5 x 4 matrix.
ggml_tensor * set_node(ggml_context * ctx, ggml_tensor * base, ggml_tensor * win, int offset, bool inplace) {
    ggml_tensor * n = new_node(ctx, GGML_OP_SET, GGML_TYPE_F32, {5, 4}, {base, win});
    set_i32(n, 0, 5 * 4);
    set_i32(n, 1, 5 * 4 * 4);
    set_i32(n, 2, 5 * 4 * 4);
    set_i32(n, 3, offset);
    set_i32(n, 4, inplace ? 1 : 0);
    return n;
}

TEST(Set, WindowEndingOnTheLastElement) {
    Context ctx;
    ggml_tensor * base = new_tensor(ctx, GGML_TYPE_F32, {5, 4});
    ggml_tensor * win = new_tensor(ctx, GGML_TYPE_F32, {3, 2});
    fill_uniform(base, 1);
    fill_uniform(win, 2, 5.0f, 6.0f);
    // Last window element: offset + 2·4 + 1·20 = byte 76, the last float of dst.
    ggml_tensor * n = set_node(ctx, base, win, (2 * 5 + 2) * 4, false);
    compute(n);
    for (int64_t i1 = 0; i1 < 4; i1++)
        for (int64_t i0 = 0; i0 < 5; i0++) {
            const bool in = i1 >= 2 && i0 >= 2;
            EXPECT_EQ(get(n, i0, i1), in ? get(win, i0 - 2, i1 - 2) : get(base, i0, i1)) << i0 << "," << i1;
        }
}

TEST(SetDeathTest, WindowBeyondTheEndRefused) {
    Context ctx;
    ggml_tensor * base = new_tensor(ctx, GGML_TYPE_F32, {5, 4});
    ggml_tensor * win = new_tensor(ctx, GGML_TYPE_F32, {3, 2});
    ggml_tensor * n = set_node(ctx, base, win, (2 * 5 + 2) * 4 + 4, false);
    EXPECT_DEATH(compute(n), "beyond the destination");
}

TEST(SiluBack, MatchesDerivative) {
    Context ctx;
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {41, 3});
    ggml_tensor * dy = new_tensor(ctx, GGML_TYPE_F32, {41, 3});
    fill_uniform(x, 3, -6.0f, 6.0f);
    set(x, 0.0, 0, 0);
    fill_uniform(dy, 4);
    ggml_tensor * dx = new_node(ctx, GGML_OP_SILU_BACK, GGML_TYPE_F32, {41, 3}, {x, dy});
    compute(dx, 2);
    EXPECT_FLOAT_EQ(get(dx, 0, 0), get(dy, 0, 0) / 2);
    std::vector<double> ref;
    for (int64_t i1 = 0; i1 < 3; i1++)
        for (int64_t i0 = 0; i0 < 41; i0++) {
            const double v = get(x, i0, i1), s = 1 / (1 + std::exp(-v));
            ref.push_back(get(dy, i0, i1) * s * (1 + v * (1 - s)));
        }
    EXPECT_LT(max_rel_diff(values(dx), ref), 1e-6);
}

} // namespace
