// Image-to-column, convolution, transposed convolution, pooling, upscaling and relative-position
// constructors: output sizes, parameter slots, the composite expressions and refused operands.
#include "op_test_support.h"

namespace {

using namespace ops_test;

// The expected sizes follow two formulas. Convolution and pooling give (n + 2p - d(k - 1) - 1) / s
// + 1 with integer division, where pooling has d = 1; transposed convolution without padding gives
// (n - 1)s + k. For Pool1d that is (11 + 2 - 2 - 1) / 2 + 1 = 6, for ConvTranspose1d 9 * 2 + 5 =
// 23.
const NodeCase kNodes[] = {
    {"Im2col1d",
     [](Builder & b) {
         // A column holds one kernel window across the input channels, 3 * 4 = 12 values, and a
         // batch entry has (10 + 2 - 2 - 1) / 1 + 1 = 10 of them. The stride and dilation of the
         // second dimension may be 0 because the flag false selects the one-dimensional form.
         return ggml_im2col(b.ctx(), b.f32({3, 4, 8}, "a"), b.f32({10, 4, 2}, "b"), 1, 0, 1, 0, 1, 0, false,
                            GGML_TYPE_F16);
     },
     GGML_OP_IM2COL, GGML_TYPE_F16, {12, 10, 2, 1}, {"a", "b"}, false},
    {"Im2col2dWithStrideAndDilation",
     [](Builder & b) {
         // Width and height take different parameters, so mixing them up changes the result: (17 +
         // 2 - 2 - 1) / 2 + 1 = 9 and (9 + 0 - 4 - 1) / 1 + 1 = 5. A column has 3 * 3 * 4 = 36
         // values.
         return ggml_im2col(b.ctx(), b.f32({3, 3, 4, 8}, "a"), b.f32({17, 9, 4, 2}, "b"), 2, 1, 1, 0, 1, 2, true,
                            GGML_TYPE_F32);
     },
     GGML_OP_IM2COL, GGML_TYPE_F32, {36, 9, 5, 2}, {"a", "b"}, false},
    {"ConvTranspose1d",
     [](Builder & b) { return ggml_conv_transpose_1d(b.ctx(), b.f32({5, 6, 4}, "a"), b.f32({10, 4}, "b"), 2, 0, 1); },
     GGML_OP_CONV_TRANSPOSE_1D, GGML_TYPE_F32, {23, 6, 1, 1}, {"a", "b"}, false},
    {"ConvTranspose2d",
     [](Builder & b) {
         // The sizes are 9 * 2 + 3 = 21 and 5 * 2 + 3 = 13. The last size of the kernel, 8, has to
         // match the channels of b and its third size, 16, becomes the output channels, the
         // reverse of the kernel layout in ordinary convolution.
         return ggml_conv_transpose_2d_p0(b.ctx(), b.f32({3, 3, 16, 8}, "a"), b.f32({10, 6, 8, 2}, "b"), 2);
     },
     GGML_OP_CONV_TRANSPOSE_2D, GGML_TYPE_F32, {21, 13, 16, 2}, {"a", "b"}, false},
    {"Pool1d",
     [](Builder & b) { return ggml_pool_1d(b.ctx(), b.operand(GGML_TYPE_F16, {11, 3, 2}, "a"), GGML_OP_POOL_MAX, 3, 2, 1); },
     GGML_OP_POOL_1D, GGML_TYPE_F32, {6, 3, 2, 1}, {"a"}, false},
    {"Pool2dKeepsTheBatch",
     [](Builder & b) {
         return ggml_pool_2d(b.ctx(), b.f32({8, 6, 3, 2}, "a"), GGML_OP_POOL_AVG, 2, 2, 2, 2, 0.0f, 0.0f);
     },
     GGML_OP_POOL_2D, GGML_TYPE_F32, {4, 3, 3, 2}, {"a"}, false},
    {"UpscaleByAFactor",
     [](Builder & b) { return ggml_upscale(b.ctx(), b.operand(GGML_TYPE_F16, {5, 5, 3}, "a"), 2); },
     GGML_OP_UPSCALE, GGML_TYPE_F16, {10, 10, 3, 1}, {"a"}, false},
    {"UpscaleExt",
     [](Builder & b) { return ggml_upscale_ext(b.ctx(), b.f32({5, 5, 3}, "a"), 7, 5, 4, 2); },
     GGML_OP_UPSCALE, GGML_TYPE_F32, {7, 5, 4, 2}, {"a"}, false},
    {"GetRelPos",
     [](Builder & b) { return ggml_get_rel_pos(b.ctx(), b.f32({64, 27}, "a"), 14, 14); },
     GGML_OP_GET_REL_POS, GGML_TYPE_F16, {64, 14, 14, 1}, {"a"}, false},
    {"GetRelPosKeepsABf16Table",
     [](Builder & b) { return ggml_get_rel_pos(b.ctx(), b.operand(GGML_TYPE_BF16, {64, 27}, "a"), 14, 14); },
     GGML_OP_GET_REL_POS, GGML_TYPE_BF16, {64, 14, 14, 1}, {"a"}, false},
    {"AddRelPosIsDifferentiable",
     [](Builder & b) {
         // The scores are 16x16 for 12 heads. The first size of b and c, squared, has to give the
         // 16 keys, 4 * 4; the product of the next two has to give the 16 queries; and the last
         // has to be 12. AddRelPosKeysDiffer, AddRelPosQueriesDiffer and AddRelPosHeadsDiffer
         // break these one at a time.
         return ggml_add_rel_pos(b.ctx(), b.param(b.f32({16, 16, 12}, "a")), b.f32({4, 4, 4, 12}, "b"),
                                 b.f32({4, 4, 4, 12}, "c"));
     },
     GGML_OP_ADD_REL_POS, GGML_TYPE_F32, {16, 16, 12, 1}, {"a", "b", "c"}, true},
    {"AddRelPosInplaceNeverHasAGradient",
     [](Builder & b) {
         return ggml_add_rel_pos_inplace(b.ctx(), b.param(b.f32({16, 16, 12}, "a")), b.f32({4, 4, 4, 12}, "b"),
                                         b.f32({4, 4, 4, 12}, "c"));
     },
     GGML_OP_ADD_REL_POS, GGML_TYPE_F32, {16, 16, 12, 1}, {"a", "b", "c"}, false},
};
OPS_NODE_SUITE(ConvNodes, kNodes);

// The text false belongs to an assertion that fails whenever it is reached, which is how a refused
// gradient shows up here. UpscaleTestsGradientsBeforeSizes breaks two rules, a parameter and a
// target smaller than 5x5, so its text fixes which check comes first. A relative-position table
// for sizes 14 and 14 needs 2 * 14 - 1 = 27 rows, so 28 is refused.
const DeathCase kDeaths[] = {
    {"Im2col2dChannelsDiffer",
     [](Builder & b) { ggml_im2col(b.ctx(), b.f32({3, 3, 4}), b.f32({9, 9, 3}), 1, 1, 0, 0, 1, 1, true, GGML_TYPE_F16); },
     "a->ne[2] == b->ne[2]"},
    {"Im2col1dChannelsDiffer",
     [](Builder & b) { ggml_im2col(b.ctx(), b.f32({3, 4}), b.f32({9, 3}), 1, 0, 0, 0, 1, 0, false, GGML_TYPE_F16); },
     "a->ne[1] == b->ne[1]"},
    {"Im2colRefusesGradients",
     [](Builder & b) {
         ggml_im2col(b.ctx(), b.f32({3, 4}), b.param(b.f32({9, 4})), 1, 0, 0, 0, 1, 0, false, GGML_TYPE_F16);
     },
     "false"},
    {"Im2colZeroStride",
     [](Builder & b) { ggml_im2col(b.ctx(), b.f32({3, 4}), b.f32({9, 4}), 0, 0, 0, 0, 1, 0, false, GGML_TYPE_F16); },
     "s > 0"},
    {"ConvTranspose1dOf3dInput",
     [](Builder & b) { ggml_conv_transpose_1d(b.ctx(), b.f32({5, 6, 4}), b.f32({10, 4, 2}), 1, 0, 1); },
     "ggml_is_matrix(b)"},
    {"ConvTranspose1dChannelsDiffer",
     [](Builder & b) { ggml_conv_transpose_1d(b.ctx(), b.f32({5, 6, 4}), b.f32({10, 3}), 1, 0, 1); },
     "a->ne[2] == b->ne[1]"},
    {"ConvTranspose1dOf4dKernel",
     [](Builder & b) { ggml_conv_transpose_1d(b.ctx(), b.f32({5, 6, 4, 2}), b.f32({10, 4}), 1, 0, 1); },
     "a->ne[3] == 1"},
    {"ConvTranspose1dPadded",
     [](Builder & b) { ggml_conv_transpose_1d(b.ctx(), b.f32({5, 6, 4}), b.f32({10, 4}), 1, 1, 1); },
     "p0 == 0"},
    {"ConvTranspose1dDilated",
     [](Builder & b) { ggml_conv_transpose_1d(b.ctx(), b.f32({5, 6, 4}), b.f32({10, 4}), 1, 0, 2); },
     "d0 == 1"},
    {"ConvTranspose1dRefusesGradients",
     [](Builder & b) { ggml_conv_transpose_1d(b.ctx(), b.param(b.f32({5, 6, 4})), b.f32({10, 4}), 1, 0, 1); },
     "false"},
    {"ConvTranspose2dChannelsDiffer",
     [](Builder & b) { ggml_conv_transpose_2d_p0(b.ctx(), b.f32({3, 3, 16, 8}), b.f32({10, 6, 4}), 2); },
     "a->ne[3] == b->ne[2]"},
    {"ConvTranspose2dRefusesGradients",
     [](Builder & b) { ggml_conv_transpose_2d_p0(b.ctx(), b.f32({3, 3, 16, 8}), b.param(b.f32({10, 6, 8})), 2); },
     "false"},
    {"Pool1dRefusesGradients",
     [](Builder & b) { ggml_pool_1d(b.ctx(), b.param(b.f32({8})), GGML_OP_POOL_MAX, 2, 2, 0); },
     "false"},
    {"Pool2dRefusesGradients",
     [](Builder & b) { ggml_pool_2d(b.ctx(), b.param(b.f32({8, 8})), GGML_OP_POOL_MAX, 2, 2, 2, 2, 0, 0); },
     "false"},
    {"Pool2dZeroStride",
     [](Builder & b) { ggml_pool_2d(b.ctx(), b.f32({8, 8}), GGML_OP_POOL_MAX, 2, 2, 2, 0, 0, 0); },
     "s > 0"},
    {"UpscaleTestsGradientsBeforeSizes",
     [](Builder & b) { ggml_upscale_ext(b.ctx(), b.param(b.f32({5, 5})), 1, 1, 1, 1); },
     "false"},
    {"UpscaleExtShrinksWidth",
     [](Builder & b) { ggml_upscale_ext(b.ctx(), b.f32({5, 5, 3}), 4, 5, 3, 1); },
     "a->ne[0] <= ne0"},
    {"UpscaleExtShrinksHeight",
     [](Builder & b) { ggml_upscale_ext(b.ctx(), b.f32({5, 5, 3}), 5, 4, 3, 1); },
     "a->ne[1] <= ne1"},
    {"UpscaleExtShrinksChannels",
     [](Builder & b) { ggml_upscale_ext(b.ctx(), b.f32({5, 5, 3}), 5, 5, 2, 1); },
     "a->ne[2] <= ne2"},
    {"UpscaleExtShrinksBatch",
     [](Builder & b) { ggml_upscale_ext(b.ctx(), b.f32({5, 5, 3, 2}), 5, 5, 3, 1); },
     "a->ne[3] <= ne3"},
    {"GetRelPosOfUnequalSizes",
     [](Builder & b) { ggml_get_rel_pos(b.ctx(), b.f32({64, 27}), 14, 13); },
     "qh == kh"},
    {"GetRelPosOfTheWrongTableLength",
     [](Builder & b) { ggml_get_rel_pos(b.ctx(), b.f32({64, 28}), 14, 14); },
     "2*MAX(qh, kh) - 1 == a->ne[1]"},
    {"GetRelPosRefusesGradients",
     [](Builder & b) { ggml_get_rel_pos(b.ctx(), b.param(b.f32({64, 27})), 14, 14); },
     "false"},
    {"AddRelPosShapesDiffer",
     [](Builder & b) { ggml_add_rel_pos(b.ctx(), b.f32({16, 16, 12}), b.f32({4, 4, 4, 12}), b.f32({4, 4, 2, 12})); },
     "ggml_are_same_shape(pw, ph)"},
    {"AddRelPosOfNonContiguousScores",
     [](Builder & b) {
         // Transposing 16x16x12 leaves the sizes as they were and changes the strides alone, so
         // the contiguity check is what fails and not a size check.
         ggml_add_rel_pos(b.ctx(), ggml_transpose(b.ctx(), b.f32({16, 16, 12})), b.f32({4, 4, 4, 12}),
                          b.f32({4, 4, 4, 12}));
     },
     "ggml_is_contiguous(a)"},
    {"AddRelPosOfF16Heights",
     [](Builder & b) {
         // Shape comparison ignores the type, so F16 heights of equal size get past
         // ggml_are_same_shape and reach the type check.
         ggml_add_rel_pos(b.ctx(), b.f32({16, 16, 12}), b.f32({4, 4, 4, 12}), b.operand(GGML_TYPE_F16, {4, 4, 4, 12}));
     },
     "ph->type == GGML_TYPE_F32"},
    {"AddRelPosHeadsDiffer",
     [](Builder & b) { ggml_add_rel_pos(b.ctx(), b.f32({16, 16, 12}), b.f32({4, 4, 4, 6}), b.f32({4, 4, 4, 6})); },
     "pw->ne[3] == a->ne[2]"},
    {"AddRelPosKeysDiffer",
     [](Builder & b) { ggml_add_rel_pos(b.ctx(), b.f32({15, 16, 12}), b.f32({4, 4, 4, 12}), b.f32({4, 4, 4, 12})); },
     "pw->ne[0]*pw->ne[0] == a->ne[0]"},
    {"AddRelPosQueriesDiffer",
     [](Builder & b) { ggml_add_rel_pos(b.ctx(), b.f32({16, 15, 12}), b.f32({4, 4, 4, 12}), b.f32({4, 4, 4, 12})); },
     "pw->ne[1]*pw->ne[2] == a->ne[1]"},
};
OPS_DEATH_SUITE(ConvDeathTest, kDeaths);

TEST(Conv, Im2colSlots) {
    Builder b;
    // The two strides differ, 2 and 3, as do the pads, 1 and 0, and the dilations, 1 and 2, so a
    // swap within a pair would be noticed. Slot 6 is the two-dimensional flag.
    ggml_tensor * r = ggml_im2col(b.ctx(), b.f32({3, 3, 4}), b.f32({9, 9, 4}), 2, 3, 1, 0, 1, 2, true, GGML_TYPE_F16);
    const int32_t want[] = {2, 3, 1, 0, 1, 2, 1};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(slot_i32(r, i), want[i]) << "slot " << i;
    }
    EXPECT_TRUE(slots_zero_from(r, 7));
    EXPECT_EQ(slot_i32(ggml_im2col(b.ctx(), b.f32({3, 4}), b.f32({9, 4}), 1, 0, 0, 0, 1, 0, false, GGML_TYPE_F16), 6), 0);
}

TEST(Conv, PoolSlotsAndFractionalPadding) {
    Builder b;
    ggml_tensor * p1 = ggml_pool_1d(b.ctx(), b.f32({11}), GGML_OP_POOL_AVG, 3, 2, 1);
    const int32_t want1[] = {GGML_OP_POOL_AVG, 3, 2, 1};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(slot_i32(p1, i), want1[i]) << "slot " << i;
    }
    // The slots keep the pads truncated toward zero, and the output is sized with those same pads
    // so that it matches what the kernel fills: (8 + 0 - 2) / 1 + 1 = 7, not 8 as 0.5 would give.
    ggml_tensor * p2 = ggml_pool_2d(b.ctx(), b.f32({8, 8, 2}), GGML_OP_POOL_MAX, 2, 3, 1, 1, 0.5f, 1.0f);
    // The order is the pooling operation, both kernel sizes, both strides, then both pads. The pad
    // of 0.5 is expected as 0 and the pad of 1.0 as 1.
    const int32_t want2[] = {GGML_OP_POOL_MAX, 2, 3, 1, 1, 0, 1};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(slot_i32(p2, i), want2[i]) << "slot " << i;
    }
    EXPECT_EQ(p2->ne[0], 7);
    EXPECT_EQ(p2->ne[1], 8); // (8 + 2 - 3) / 1 + 1
    EXPECT_EQ(p2->ne[2], 2);
    EXPECT_EQ(p2->ne[3], 1);
    // The factor 3 goes into the size of the result, 2x2 to 6x6, and is not recorded as a
    // parameter.
    EXPECT_TRUE(slots_zero_from(ggml_upscale(b.ctx(), b.f32({2, 2}), 3), 0));
}

TEST(Conv, TransposedConvolutionSlots) {
    Builder b;
    ggml_tensor * t1 = ggml_conv_transpose_1d(b.ctx(), b.f32({5, 6, 4}), b.f32({10, 4}), 3, 0, 1);
    EXPECT_EQ(slot_i32(t1, 0), 3);
    EXPECT_EQ(slot_i32(t1, 1), 0);
    EXPECT_EQ(slot_i32(t1, 2), 1);
    EXPECT_TRUE(slots_zero_from(t1, 3));
    ggml_tensor * t2 = ggml_conv_transpose_2d_p0(b.ctx(), b.f32({3, 3, 16, 8}), b.f32({10, 6, 8}), 2);
    EXPECT_EQ(slot_i32(t2, 0), 2);
    EXPECT_TRUE(slots_zero_from(t2, 1));
    // Slot 0 of the relative-position node is the in-place flag: 1 here and 0 for the plain form
    // below.
    ggml_tensor * rel = ggml_add_rel_pos_inplace(b.ctx(), b.f32({16, 16, 12}), b.f32({4, 4, 4, 12}),
                                                 b.f32({4, 4, 4, 12}));
    EXPECT_EQ(slot_i32(rel, 0), 1);
    EXPECT_EQ(slot_i32(ggml_add_rel_pos(b.ctx(), b.f32({16, 16, 12}), b.f32({4, 4, 4, 12}), b.f32({4, 4, 4, 12})), 0), 0);
}

// The composite convolutions end in the node the expression builds last.
TEST(Conv, Conv1dIsIm2colThenAProduct) {
    Builder b;
    ggml_tensor * kernel = b.f32({3, 4, 8}); // K, IC, OC
    ggml_tensor * input = b.f32({10, 4, 1}); // L, IC, N
    // With padding 1 the length stays (10 + 2 - 2 - 1) / 1 + 1 = 10. Columns and kernel are both
    // flattened to a width of 3 * 4 = 12 so that one matrix product handles them, and the closing
    // reshape restores length, channels and batch.
    ggml_tensor * r = ggml_conv_1d(b.ctx(), kernel, input, 1, 1, 1);
    EXPECT_EQ(r->op, GGML_OP_RESHAPE);
    EXPECT_EQ(r->ne[0], 10);
    EXPECT_EQ(r->ne[1], 8);
    EXPECT_EQ(r->ne[2], 1);
    ggml_tensor * mm = r->src[0];
    ASSERT_EQ(mm->op, GGML_OP_MUL_MAT);
    // A reshape lies between the product and its input, hence the double src[0]. The asserts
    // around this walk stop the test before it follows sources of an unexpected node.
    ggml_tensor * cols = mm->src[0]->src[0];
    ASSERT_EQ(cols->op, GGML_OP_IM2COL);
    EXPECT_EQ(cols->type, GGML_TYPE_F16);
    EXPECT_EQ(cols->src[1], input);
    EXPECT_EQ(mm->src[1]->src[0], kernel);

    // Half padding is 5 / 2 = 2, and (10 + 4 - 4 - 1) / 1 + 1 = 10. An even kernel of 4 would also
    // be padded by 2 and give 11.
    ggml_tensor * ph = ggml_conv_1d_ph(b.ctx(), b.f32({5, 4, 8}), input, 1, 1);
    EXPECT_EQ(ph->ne[0], 10); // half padding keeps the length of an odd kernel
}

TEST(Conv, Conv2dFormsGiveWidthHeightChannelsBatch) {
    Builder b;
    ggml_tensor * input = b.f32({16, 12, 4, 2}); // W, H, IC, N
    // The product leaves the channels in another position, so a permute moves them and ggml_cont
    // then lays the result out contiguously. Padding 1 with a 3x3 kernel keeps 16 and 12.
    ggml_tensor * r = ggml_conv_2d(b.ctx(), b.f32({3, 3, 4, 8}), input, 1, 1, 1, 1, 1, 1);
    EXPECT_EQ(r->op, GGML_OP_CONT);
    EXPECT_EQ(r->src[0]->op, GGML_OP_PERMUTE);
    const int64_t same[] = {16, 12, 8, 2};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(r->ne[i], same[i]);
    }
    // The kernel is 5 wide and 3 high, so the pads have to come from its two sides separately, 2
    // and 1: (16 + 4 - 4 - 1) + 1 = 16 and (12 + 2 - 2 - 1) + 1 = 12.
    ggml_tensor * s1 = ggml_conv_2d_s1_ph(b.ctx(), b.f32({5, 3, 4, 8}), input);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(s1->ne[i], same[i]);
    }
    // The stride equals the kernel size and there is no padding, so the 4x4 patches do not
    // overlap: 16 / 4 = 4 and 12 / 4 = 3.
    ggml_tensor * patches = ggml_conv_2d_sk_p0(b.ctx(), b.f32({4, 4, 4, 8}), input);
    const int64_t quarter[] = {4, 3, 8, 2};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(patches->ne[i], quarter[i]);
    }
}

TEST(Conv, DepthwiseConvolutionKeepsTheChannels) {
    Builder b;
    // A depthwise kernel filters the channels separately, so its third size is the 6 channels of
    // the input, and the result keeps those 6. Padding 1 with a 3x3 kernel keeps 10 and 8.
    ggml_tensor * r = ggml_conv_depthwise_2d(b.ctx(), b.f32({3, 3, 6, 1}), b.f32({10, 8, 6, 2}), 1, 1, 1, 1, 1, 1);
    EXPECT_EQ(r->op, GGML_OP_RESHAPE);
    EXPECT_EQ(r->src[0]->op, GGML_OP_MUL_MAT);
    const int64_t want[] = {10, 8, 6, 2};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(r->ne[i], want[i]);
    }
}

} // namespace
