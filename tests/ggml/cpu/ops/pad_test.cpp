// PAD: the source in the low corner, zeros everywhere else.
#include "nnops_helpers.h"
#include "test-names.h"

#include <gtest/gtest.h>

using namespace nntest;

namespace {

TEST(Pad, SourceInTheLowCornerZerosElsewhere) {
    Context ctx;
    ggml_tensor * x = new_tensor(ctx, GGML_TYPE_F32, {2, 2, 1, 2});
    // Values from 1 up cannot be mistaken for padding, so a source element that was lost or
    // misplaced shows against the expected zero.
    fill_uniform(x, 112, 1.0f, 2.0f);
    ggml_tensor * y = new_node(ctx, GGML_OP_PAD, GGML_TYPE_F32, {3, 3, 2, 3}, {x});
    compute(y, 2);
    for (int64_t i3 = 0; i3 < 3; i3++)
        for (int64_t i2 = 0; i2 < 2; i2++)
            for (int64_t i1 = 0; i1 < 3; i1++)
                for (int64_t i0 = 0; i0 < 3; i0++) {
                    // All four indices must lie inside the source: (1, 1, 0, 1) is copied, while
                    // (1, 1, 1, 1) is zero because the source has one plane in dimension 2.
                    const bool in = i0 < 2 && i1 < 2 && i2 < 1 && i3 < 2;
                    ASSERT_EQ(get(y, i0, i1, i2, i3), in ? get(x, i0, i1, i2, i3) : 0.0);
                }
}

// One row of the shape table: the extents of source and result, dimension 0 first.
struct pad_case {
    const char * name;
    int64_t      src[4], dst[4];
};
TEST_ROW_NAME(pad_case, name)

const pad_case k_pad_cases[] = {
    { "every_dim", { 3, 2, 2, 1 }, { 5, 4, 3, 2 } },
    { "rows_only", { 4, 3, 1, 1 }, { 4, 7, 1, 1 } },
    { "nothing_to_pad", { 3, 5, 2, 2 }, { 3, 5, 2, 2 } },
    { "single_element", { 1, 1, 1, 1 }, { 2, 6, 2, 3 } },
    // Negative amounts: the source cropped to the result.
    { "cropped_rows", { 6, 3, 2, 1 }, { 4, 4, 2, 1 } },
    { "cropped_every_dim", { 5, 4, 3, 2 }, { 2, 3, 2, 1 } },
};

class PadShapes : public ::testing::TestWithParam<pad_case> {};

// The source is a view whose rows lie farther apart than their length; the result is the same at
// any thread count.
TEST_P(PadShapes, MatchesZeroExtendedStridedSourceAtAnyThreadCount) {
    const pad_case & c = GetParam();
    for (int nth : { 1, 4 }) {
        Context ctx;
        // Three spare columns per row surround the view, which starts one float in: for a source
        // row of 3, the base row has 6 floats and the view sees columns 1 to 3. A kernel that took
        // the rows as adjacent would copy the spare values and fail.
        ggml_tensor * base = new_tensor(ctx, GGML_TYPE_F32, { c.src[0] + 3, c.src[1], c.src[2], c.src[3] });
        fill_uniform(base, 132);
        ggml_tensor * x = ggml_view_4d(ctx, base, c.src[0], c.src[1], c.src[2], c.src[3], base->nb[1], base->nb[2],
                                       base->nb[3], sizeof(float));
        ggml_tensor * y = new_node(ctx, GGML_OP_PAD, GGML_TYPE_F32, { c.dst[0], c.dst[1], c.dst[2], c.dst[3] }, { x });
        compute(y, nth);
        for (int64_t i3 = 0; i3 < c.dst[3]; i3++)
            for (int64_t i2 = 0; i2 < c.dst[2]; i2++)
                for (int64_t i1 = 0; i1 < c.dst[1]; i1++)
                    for (int64_t i0 = 0; i0 < c.dst[0]; i0++) {
                        // The same test covers cropping, since the loops stop at the result's
                        // extents: going from {6, 3, 2, 1} to {4, 4, 2, 1}, columns 4 and 5 are
                        // never looked at and row 3 must be zero.
                        const bool in = i0 < c.src[0] && i1 < c.src[1] && i2 < c.src[2] && i3 < c.src[3];
                        ASSERT_EQ(get(y, i0, i1, i2, i3), in ? get(x, i0, i1, i2, i3) : 0.0)
                            << "nth " << nth << " at " << i0 << "," << i1 << "," << i2 << "," << i3;
                    }
    }
}

// Each table row becomes a test of its own; the thread counts share that test and are told apart
// by the failure message.
INSTANTIATE_TEST_SUITE_P(Shapes, PadShapes, ::testing::ValuesIn(k_pad_cases), test_names::param_name);

} // namespace
