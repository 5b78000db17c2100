// UPSCALE: nearest neighbour, integer and non-integer factors.
#include "nnops_helpers.h"
#include "test-names.h"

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

struct upscale_case {
    const char * name;
    int64_t      src[4], dst[4];
};
TEST_ROW_NAME(upscale_case, name)

const upscale_case k_upscale_cases[] = {
    { "double_each_dim", { 3, 2, 2, 1 }, { 6, 4, 4, 2 } },
    { "non_integer_factors", { 5, 3, 3, 2 }, { 7, 8, 5, 3 } },
    { "single_element", { 1, 1, 1, 1 }, { 3, 2, 5, 1 } },
    { "more_planes_than_threads", { 2, 2, 7, 1 }, { 3, 3, 9, 2 } },
    // Factors whose single-precision reciprocal product falls just below 1/k.
    { "integer_factors_five_and_seven", { 5, 7, 1, 1 }, { 25, 49, 1, 1 } },
    { "factor_two_and_a_half", { 10, 20, 1, 1 }, { 25, 50, 1, 1 } },
};

class UpscaleShapes : public ::testing::TestWithParam<upscale_case> {};

// A transposed view as the source: the kernel walks it by its strides, and the result does not
// depend on the thread count. Reference: source index = floor(i * ne_src / ne_dst).
TEST_P(UpscaleShapes, MatchesNearestSourceOfAStridedViewAtAnyThreadCount) {
    const upscale_case & c = GetParam();
    for (int nth : { 1, 4 }) {
        Context ctx;
        // Stored with dimensions 0 and 1 exchanged, then viewed back.
        ggml_tensor * base = new_tensor(ctx, GGML_TYPE_F32, { c.src[1], c.src[0], c.src[2], c.src[3] });
        fill_uniform(base, 131);
        ggml_tensor * x = ggml_transpose(ctx, base);
        ASSERT_FALSE(c.src[0] > 1 && c.src[1] > 1 && ggml_is_contiguous(x));
        ggml_tensor * y = new_node(ctx, GGML_OP_UPSCALE, GGML_TYPE_F32, { c.dst[0], c.dst[1], c.dst[2], c.dst[3] }, { x });
        compute(y, nth);
        for (int64_t i3 = 0; i3 < c.dst[3]; i3++)
            for (int64_t i2 = 0; i2 < c.dst[2]; i2++)
                for (int64_t i1 = 0; i1 < c.dst[1]; i1++)
                    for (int64_t i0 = 0; i0 < c.dst[0]; i0++)
                        ASSERT_EQ(get(y, i0, i1, i2, i3),
                                  get(x, i0 * c.src[0] / c.dst[0], i1 * c.src[1] / c.dst[1], i2 * c.src[2] / c.dst[2],
                                      i3 * c.src[3] / c.dst[3]))
                            << "nth " << nth << " at " << i0 << "," << i1 << "," << i2 << "," << i3;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, UpscaleShapes, ::testing::ValuesIn(k_upscale_cases), test_names::param_name);

} // namespace
