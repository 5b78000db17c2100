// SET: a strided window written into a copy of a tensor.
#include "nnops_helpers.h"

#include <gtest/gtest.h>

using namespace nntest;

namespace {

// A 3 x 2 window with row stride 5 floats, at byte offset `offset`, into a 5 x 4 matrix.
ggml_tensor * set_node(ggml_context * ctx, ggml_tensor * base, ggml_tensor * win, int offset, bool inplace) {
    ggml_tensor * n = new_node(ctx, GGML_OP_SET, GGML_TYPE_F32, {5, 4}, {base, win});
    set_param_i32(n, 0, 5 * 4);
    set_param_i32(n, 1, 5 * 4 * 4);
    set_param_i32(n, 2, 5 * 4 * 4);
    set_param_i32(n, 3, offset);
    set_param_i32(n, 4, inplace ? 1 : 0);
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

} // namespace
