// UPSCALE: nearest neighbour, integer and non-integer factors.
#include "nnops_helpers.h"

#include <gtest/gtest.h>

using namespace nntest;

namespace {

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

} // namespace
