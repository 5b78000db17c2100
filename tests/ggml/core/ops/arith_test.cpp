// Element-wise arithmetic constructors: the node each records (type, shape, sources, gradient),
// their parameter slots, in-place forms as views, broadcasting only without gradients, the refused
// operands, and ACC's 32-bit window slots.
#include "op_test_support.h"

#include <cstdint>

namespace {

using namespace ops_test;

// A row gives the test name, a lambda that builds the node, then the expected operation, result
// type, four sizes, source names and whether a gradient exists. Shorter shapes are padded with
// ones, so {4, 3} is expected as {4, 3, 1, 1}. The names given to the operands have to match the
// source list, in order.
const NodeCase kNodes[] = {
    {"AddBroadcastsWithoutGradients",
     [](Builder & b) { return ggml_add(b.ctx(), b.f32({4, 3, 2, 1}, "a"), b.f32({4, 1, 1, 1}, "b")); },
     GGML_OP_ADD, GGML_TYPE_F32, {4, 3, 2, 1}, {"a", "b"}, false},
    {"AddOfSameShapesIsDifferentiable",
     [](Builder & b) { return ggml_add(b.ctx(), b.param(b.f32({4, 3}, "a")), b.f32({4, 3}, "b")); },
     GGML_OP_ADD, GGML_TYPE_F32, {4, 3, 1, 1}, {"a", "b"}, true},
    {"AddGradientOfSecondOperandCounts",
     [](Builder & b) { return ggml_add(b.ctx(), b.f32({4, 3}, "a"), b.param(b.f32({4, 3}, "b"))); },
     GGML_OP_ADD, GGML_TYPE_F32, {4, 3, 1, 1}, {"a", "b"}, true},
    {"AddOfTwoEmptyTensors",
     [](Builder & b) { return ggml_add(b.ctx(), b.f32({0, 3}, "a"), b.f32({0, 1}, "b")); },
     GGML_OP_ADD, GGML_TYPE_F32, {0, 3, 1, 1}, {"a", "b"}, false},
    {"AddInplaceNeverHasAGradient",
     [](Builder & b) { return ggml_add_inplace(b.ctx(), b.param(b.f32({4, 3}, "a")), b.f32({4, 1}, "b")); },
     GGML_OP_ADD, GGML_TYPE_F32, {4, 3, 1, 1}, {"a", "b"}, false},
    {"AddCastStoresInTheGivenType",
     [](Builder & b) {
         // The operand is F16 and the last argument asks for F32, so the result type follows that
         // argument and not a. The single row of b serves the three rows of a.
         return ggml_add_cast(b.ctx(), b.operand(GGML_TYPE_F16, {8, 3}, "a"), b.f32({8, 1}, "b"), GGML_TYPE_F32);
     },
     GGML_OP_ADD, GGML_TYPE_F32, {8, 3, 1, 1}, {"a", "b"}, false},
    {"AddCastOfQuantisedRows",
     [](Builder & b) {
         // Q8_0 packs 32 elements into a block, so a row length must be a multiple of 32; 64 gives
         // two whole blocks.
         return ggml_add_cast(b.ctx(), b.operand(GGML_TYPE_Q8_0, {64, 2}, "a"), b.f32({64, 2}, "b"), GGML_TYPE_F32);
     },
     GGML_OP_ADD, GGML_TYPE_F32, {64, 2, 1, 1}, {"a", "b"}, false},
    {"Add1InplaceKeepsTheGradient",
     [](Builder & b) { return ggml_add1_inplace(b.ctx(), b.f32({4, 3}, "a"), b.param(b.f32({1, 1}, "b"))); },
     GGML_OP_ADD1, GGML_TYPE_F32, {4, 3, 1, 1}, {"a", "b"}, true},
    {"Add1WithoutGradients",
     [](Builder & b) { return ggml_add1(b.ctx(), b.f32({4, 3}, "a"), b.f32({1, 1}, "b")); },
     GGML_OP_ADD1, GGML_TYPE_F32, {4, 3, 1, 1}, {"a", "b"}, false},
    {"AccIsDifferentiable",
     [](Builder & b) { return ggml_acc(b.ctx(), b.param(b.f32({8, 4}, "a")), b.f32({4, 2}, "b"), 32, 128, 128, 4); },
     GGML_OP_ACC, GGML_TYPE_F32, {8, 4, 1, 1}, {"a", "b"}, true},
    {"AccInplaceNeverHasAGradient",
     [](Builder & b) { return ggml_acc_inplace(b.ctx(), b.param(b.f32({8, 4}, "a")), b.f32({4, 2}, "b"), 32, 128, 128, 4); },
     GGML_OP_ACC, GGML_TYPE_F32, {8, 4, 1, 1}, {"a", "b"}, false},
    {"SubOfSameShapes",
     [](Builder & b) { return ggml_sub(b.ctx(), b.param(b.f32({5, 2, 3}, "a")), b.f32({5, 2, 3}, "b")); },
     GGML_OP_SUB, GGML_TYPE_F32, {5, 2, 3, 1}, {"a", "b"}, true},
    {"SubInplaceNeverHasAGradient",
     [](Builder & b) { return ggml_sub_inplace(b.ctx(), b.param(b.f32({5, 2}, "a")), b.f32({5, 2}, "b")); },
     GGML_OP_SUB, GGML_TYPE_F32, {5, 2, 1, 1}, {"a", "b"}, false},
    {"MulBroadcastsWithoutGradients",
     [](Builder & b) { return ggml_mul(b.ctx(), b.f32({4, 3, 2}, "a"), b.f32({4, 3, 1}, "b")); },
     GGML_OP_MUL, GGML_TYPE_F32, {4, 3, 2, 1}, {"a", "b"}, false},
    {"MulInplace",
     [](Builder & b) { return ggml_mul_inplace(b.ctx(), b.param(b.f32({4, 3}, "a")), b.f32({4, 3}, "b")); },
     GGML_OP_MUL, GGML_TYPE_F32, {4, 3, 1, 1}, {"a", "b"}, false},
    {"DivBroadcastsEvenWithAGradient",
     [](Builder & b) { return ggml_div(b.ctx(), b.param(b.f32({4, 3, 2}, "a")), b.f32({4, 1, 1}, "b")); },
     GGML_OP_DIV, GGML_TYPE_F32, {4, 3, 2, 1}, {"a", "b"}, true},
    {"DivInplace",
     [](Builder & b) { return ggml_div_inplace(b.ctx(), b.param(b.f32({4, 3}, "a")), b.f32({4, 3}, "b")); },
     GGML_OP_DIV, GGML_TYPE_F32, {4, 3, 1, 1}, {"a", "b"}, false},
    {"SqrIsDifferentiable",
     [](Builder & b) { return ggml_sqr(b.ctx(), b.param(b.f32({7}, "a"))); },
     GGML_OP_SQR, GGML_TYPE_F32, {7, 1, 1, 1}, {"a"}, true},
    {"SqrtKeepsTheType",
     [](Builder & b) { return ggml_sqrt(b.ctx(), b.operand(GGML_TYPE_F16, {7, 2}, "a")); },
     GGML_OP_SQRT, GGML_TYPE_F16, {7, 2, 1, 1}, {"a"}, false},
    {"LogIsDifferentiable",
     [](Builder & b) { return ggml_log(b.ctx(), b.param(b.f32({7, 3}, "a"))); },
     GGML_OP_LOG, GGML_TYPE_F32, {7, 3, 1, 1}, {"a"}, true},
    {"LogInplaceNeverHasAGradient",
     [](Builder & b) { return ggml_log_inplace(b.ctx(), b.param(b.f32({7}, "a"))); },
     GGML_OP_LOG, GGML_TYPE_F32, {7, 1, 1, 1}, {"a"}, false},
    {"ScaleInplaceKeepsTheGradient",
     [](Builder & b) { return ggml_scale_inplace(b.ctx(), b.param(b.f32({6, 2}, "a")), 0.5f); },
     GGML_OP_SCALE, GGML_TYPE_F32, {6, 2, 1, 1}, {"a"}, true},
    {"ClampWithoutGradients",
     [](Builder & b) { return ggml_clamp(b.ctx(), b.f32({6, 2}, "a"), -1.0f, 1.0f); },
     GGML_OP_CLAMP, GGML_TYPE_F32, {6, 2, 1, 1}, {"a"}, false},
};
OPS_NODE_SUITE(ArithNodes, kNodes);

// The last field is the text of the condition that must stop the constructor, so rewording that
// assertion means changing the row too. Where operands break two rules, the text also fixes the
// order of the checks: an offset of 1 << 31, one more than INT32_MAX, lies outside a 32-byte
// tensor as well, yet the range check has to fire first. In AccWindowPastTheEnd the second row of
// b ends at byte 100 + 32 + 16 = 148, past the 128 bytes of a.
const DeathCase kDeaths[] = {
    {"AddOfEmptyBToNonEmptyA",
     [](Builder & b) { ggml_add(b.ctx(), b.f32({4, 3}), b.f32({0, 1})); },
     "ggml_can_repeat(b, a)"},
    {"AddThatDoesNotTile",
     [](Builder & b) { ggml_add(b.ctx(), b.f32({4, 3}), b.f32({4, 2})); },
     "ggml_can_repeat(b, a)"},
    {"AddBroadcastWithGradientOnA",
     [](Builder & b) { ggml_add(b.ctx(), b.param(b.f32({4, 3, 2})), b.f32({4, 1, 1})); },
     "ggml_are_same_shape(a, b)"},
    {"AddBroadcastWithGradientOnB",
     [](Builder & b) { ggml_add(b.ctx(), b.f32({4, 3, 2}), b.param(b.f32({4, 1, 1}))); },
     "ggml_are_same_shape(a, b)"},
    {"MulBroadcastWithGradient",
     [](Builder & b) { ggml_mul(b.ctx(), b.param(b.f32({4, 3, 2})), b.f32({4, 1, 1})); },
     "ggml_are_same_shape(a, b)"},
    {"AddCastRowsDiffer",
     [](Builder & b) { ggml_add_cast(b.ctx(), b.operand(GGML_TYPE_F16, {8, 3}), b.f32({4, 1}), GGML_TYPE_F32); },
     "ggml_can_repeat_rows(b, a)"},
    {"AddCastTestsTheOperandTypeNotTheTarget",
     [](Builder & b) { ggml_add_cast(b.ctx(), b.f32({8, 3}), b.f32({8, 3}), GGML_TYPE_F16); },
     "ggml_is_quantized(a->type) || a->type == GGML_TYPE_F16 || a->type == GGML_TYPE_BF16"},
    {"AddCastBroadcastWithGradient",
     [](Builder & b) {
         // The same shapes pass in AddCastStoresInTheGivenType, where no operand is a parameter.
         // Marking a as one is what makes the single row of b unacceptable.
         ggml_add_cast(b.ctx(), b.param(b.operand(GGML_TYPE_F16, {8, 3})), b.f32({8, 1}), GGML_TYPE_F32);
     },
     "ggml_are_same_shape(a, b)"},
    {"Add1OfNonScalar",
     [](Builder & b) { ggml_add1(b.ctx(), b.f32({4, 3}), b.f32({2})); },
     "ggml_is_scalar(b)"},
    {"Add1OfPermutedA",
     [](Builder & b) { ggml_add1(b.ctx(), ggml_permute(b.ctx(), b.f32({4, 3, 2}), 0, 2, 1, 3), b.f32({1})); },
     "ggml_is_padded_1d(a)"},
    {"AccOfLargerB",
     [](Builder & b) { ggml_acc(b.ctx(), b.f32({4}), b.f32({5}), 16, 16, 16, 0); },
     "ggml_nelements(b) <= ggml_nelements(a)"},
    {"AccIntoTransposedA",
     [](Builder & b) { ggml_acc(b.ctx(), ggml_transpose(b.ctx(), b.f32({4, 3})), b.f32({2}), 16, 48, 48, 0); },
     "ggml_is_contiguous(a)"},
    {"AccIntoF16",
     [](Builder & b) { ggml_acc(b.ctx(), b.operand(GGML_TYPE_F16, {8}), b.f32({2}), 16, 16, 16, 0); },
     "a->type == GGML_TYPE_F32"},
    {"AccOfF16",
     [](Builder & b) { ggml_acc(b.ctx(), b.f32({8}), b.operand(GGML_TYPE_F16, {2}), 32, 32, 32, 0); },
     "b->type == GGML_TYPE_F32"},
    {"AccOffsetBeyond32Bits",
     [](Builder & b) { ggml_acc(b.ctx(), b.f32({8}), b.f32({2}), 32, 32, 32, (size_t) 1 << 31); },
     "offset <= INT32_MAX"},
    {"AccRowStrideBeyond32Bits",
     [](Builder & b) { ggml_acc(b.ctx(), b.f32({8, 4}), b.f32({2, 2}), (size_t) 1 << 31, 128, 128, 0); },
     "nb1 <= INT32_MAX || b->ne[1] <= 1"},
    {"AccWindowPastTheEnd",
     [](Builder & b) { ggml_acc(b.ctx(), b.f32({8, 4}), b.f32({4, 2}), 32, 128, 128, 100); },
     "ggml_window_fits(a, b, nb1, nb2, nb3, offset)"},
    {"SubOfDifferentShapes",
     [](Builder & b) { ggml_sub(b.ctx(), b.f32({4, 3}), b.f32({4, 1})); },
     "ggml_are_same_shape(a, b)"},
    {"ScaleOfPermutedA",
     [](Builder & b) { ggml_scale(b.ctx(), ggml_permute(b.ctx(), b.f32({4, 3, 2}), 0, 2, 1, 3), 2.0f); },
     "ggml_is_padded_1d(a)"},
    {"ClampRefusesGradients",
     [](Builder & b) { ggml_clamp(b.ctx(), b.param(b.f32({4})), 0.0f, 1.0f); },
     "false"},
};
OPS_DEATH_SUITE(ArithDeathTest, kDeaths);

// ggml_clamp has no suffix in its name but belongs in the list, since its result is a view of its
// operand like the others.
TEST(Arith, InplaceFormsViewTheFirstOperand) {
    Builder b;
    ggml_tensor * a = b.f32({4, 3}, "a");
    for (ggml_tensor * r : {ggml_add_inplace(b.ctx(), a, b.f32({4})), ggml_sqr_inplace(b.ctx(), a),
                            ggml_scale_inplace(b.ctx(), a, 3.0f), ggml_clamp(b.ctx(), a, 0.0f, 1.0f)}) {
        EXPECT_EQ(r->view_src, a) << ggml_op_name(r->op);
        EXPECT_EQ(r->src[0], a);
        // The name of the view is derived from that of its source, so a has to be named before the
        // nodes are built.
        EXPECT_STREQ(r->name, "a (view)");
    }
    // The plain form is the counterpart: a tensor of its own, with no view source and an empty
    // name even though a is named.
    ggml_tensor * copy = ggml_add(b.ctx(), a, b.f32({4}));
    EXPECT_EQ(copy->view_src, nullptr);
    EXPECT_STREQ(copy->name, "");
}

// Slots 0 to 2 hold the three strides in bytes, slot 3 the byte offset and slot 4 a flag that is 1
// for the in-place form.
TEST(Arith, AccWindowSlots) {
    Builder b;
    ggml_tensor * a = b.f32({8, 4});
    // A row of a is 8 * 4 = 32 bytes and a plane is 4 * 32 = 128. Offset 4 skips one float, so the
    // two rows of b land on bytes 4 to 19 and 36 to 51 of a.
    ggml_tensor * r = ggml_acc(b.ctx(), a, b.f32({4, 2}), 32, 128, 128, 4);
    EXPECT_EQ(slot_i32(r, 0), 32);
    EXPECT_EQ(slot_i32(r, 1), 128);
    EXPECT_EQ(slot_i32(r, 2), 128);
    EXPECT_EQ(slot_i32(r, 3), 4);
    EXPECT_EQ(slot_i32(r, 4), 0);
    EXPECT_TRUE(slots_zero_from(r, 5));
    EXPECT_EQ(slot_i32(ggml_acc_inplace(b.ctx(), a, b.f32({4, 2}), 32, 128, 128, 4), 4), 1);
}

// A stride along a dimension b does not span is never used, so it need not fit a slot.
TEST(Arith, AccAcceptsAnUnusedStrideBeyond32Bits) {
    Builder b;
    // b is 4x2, so nb1 is the one stride it needs. The two strides of 1 << 40 are recorded as 0,
    // whereas AccWindowSlots reads back 128 for strides that are equally unused but fit. An nb1 of
    // 1 << 31 with a two-row b is refused, as AccRowStrideBeyond32Bits expects.
    ggml_tensor * r = ggml_acc(b.ctx(), b.f32({8, 4}), b.f32({4, 2}), 32, (size_t) 1 << 40, (size_t) 1 << 40, 0);
    EXPECT_EQ(slot_i32(r, 0), 32);
    EXPECT_EQ(slot_i32(r, 1), 0);
    EXPECT_EQ(slot_i32(r, 2), 0);
}

// The offset is 2 * 32 + 6 * 4 = 88. The second row of b starts 32 bytes later at 120 and takes 2
// * 4 = 8 bytes, which gives 128. One more float of offset would end at 132 and no longer fit.
TEST(Arith, WindowAtTheVeryEndFits) {
    Builder b;
    // The last 2x2 block of an 8x4 F32 tensor ends exactly at byte 128.
    EXPECT_NE(ggml_acc(b.ctx(), b.f32({8, 4}), b.f32({2, 2}), 32, 128, 128, 2 * 32 + 6 * 4), nullptr);
}

TEST(Arith, ScaleAndClampSlots) {
    Builder b;
    ggml_tensor * s = ggml_scale(b.ctx(), b.f32({4}), 0.125f);
    EXPECT_EQ(slot_f32(s, 0), 0.125f);
    EXPECT_TRUE(slots_zero_from(s, 1));
    ggml_tensor * c = ggml_clamp(b.ctx(), b.f32({4}), -2.5f, 7.0f);
    EXPECT_EQ(slot_f32(c, 0), -2.5f);
    EXPECT_EQ(slot_f32(c, 1), 7.0f);
    EXPECT_TRUE(slots_zero_from(c, 2));
}

// Results do not inherit parameters from a source that had some.
TEST(Arith, UnnamedSlotsStayZero) {
    Builder b;
    // Scaling by 3 leaves a non-zero value in slot 0 of the source, so a constructor that copied
    // the slots of its operand would fail the checks below.
    ggml_tensor * scaled = ggml_scale(b.ctx(), b.f32({4, 2}), 3.0f);
    EXPECT_TRUE(slots_zero_from(ggml_sqr(b.ctx(), scaled), 0));
    EXPECT_TRUE(slots_zero_from(ggml_add(b.ctx(), scaled, scaled), 0));
    EXPECT_TRUE(slots_zero_from(ggml_sqrt_inplace(b.ctx(), scaled), 0));
}

TEST(Arith, AddCastGradientIsF32OfTheOperandShape) {
    Builder b;
    // Three types are kept apart here: BF16 operands, an F16 result and an F32 gradient. The
    // gradient type can therefore not pass as a copy of either of the others.
    ggml_tensor * a = b.param(b.operand(GGML_TYPE_BF16, {8, 3}));
    ggml_tensor * r = ggml_add_cast(b.ctx(), a, b.operand(GGML_TYPE_BF16, {8, 3}), GGML_TYPE_F16);
    EXPECT_EQ(r->type, GGML_TYPE_F16);
    // ASSERT ends the test on a null gradient, before the lines below read through the pointer.
    ASSERT_NE(r->grad, nullptr);
    EXPECT_EQ(r->grad->type, GGML_TYPE_F32);
    EXPECT_TRUE(ggml_are_same_shape(r->grad, a));
}

TEST(Arith, GradientIsCreatedRightAfterTheResult) {
    Builder b;
    ggml_tensor * r = ggml_mul(b.ctx(), b.param(b.f32({4})), b.f32({4}));
    // ggml_get_next_tensor walks the context in order of creation, so the check fails if the
    // constructor creates another tensor between its result and the gradient.
    EXPECT_EQ(ggml_get_next_tensor(b.ctx(), r), r->grad);
}

TEST(ArithDeathTest, FullArenaStopsTheConstructor) {
    // The arena has room for two tensor headers. With no_alloc set to true the 16 data bytes of a
    // tensor take no space in it, so a and c fit and the result of ggml_add is the first
    // allocation to fail. The context is created inside the statement because EXPECT_DEATH runs
    // that statement in a separate process.
    EXPECT_DEATH(
        {
            ggml_context * ctx = ggml_init({2 * ggml_tensor_overhead(), nullptr, true});
            ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
            ggml_tensor * c = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
            ggml_add(ctx, a, c);
        },
        assert_regex("tensor != NULL"));
}

} // namespace
