// PAD: the source in the low corner, zeros everywhere else.
#include "nnops_helpers.h"

#include <gtest/gtest.h>

using namespace nntest;

namespace {

TEST(Pad, SourceInTheLowCornerZerosElsewhere) {
    Context ctx;
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {2, 2, 1, 2});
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

} // namespace
