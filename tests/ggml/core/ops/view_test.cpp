// Copies, reshapes, views, permutations and transpositions: recorded nodes, the names given to
// results, strides and offsets of views (exact at 64 bits), and views refused because their strides
// reach past the viewed data.
#include "op_test_support.h"

#include <cstdint>

namespace {

using namespace ops_test;

// Copies and reshapes keep the number of elements: CPY turns 12 into 4x3, RESHAPE turns 6x4 into
// 3x8. CPY records its destination as second source, RESHAPE does not record b, and a cast, having
// no destination operand, names itself. For PERMUTE the order 1, 2, 3, 0 sends the counts 2, 3, 4,
// 5 to axes 1, 2, 3 and 0, which gives {5, 2, 3, 4}.
const NodeCase kNodes[] = {
    {"DupIsDifferentiable",
     [](Builder & b) { return ggml_dup(b.ctx(), b.param(b.f32({4, 3}, "a"))); },
     GGML_OP_DUP, GGML_TYPE_F32, {4, 3, 1, 1}, {"a"}, true},
    {"DupInplaceNeverHasAGradient",
     [](Builder & b) { return ggml_dup_inplace(b.ctx(), b.param(b.f32({4, 3}, "a"))); },
     GGML_OP_DUP, GGML_TYPE_F32, {4, 3, 1, 1}, {"a"}, false},
    {"CpyTakesTheDestinationsTypeAndShape",
     [](Builder & b) { return ggml_cpy(b.ctx(), b.f32({12}, "a"), b.operand(GGML_TYPE_F16, {4, 3}, "b")); },
     GGML_OP_CPY, GGML_TYPE_F16, {4, 3, 1, 1}, {"a", "b"}, false},
    {"CpyIsDifferentiable",
     [](Builder & b) { return ggml_cpy(b.ctx(), b.param(b.f32({12}, "a")), b.f32({4, 3}, "b")); },
     GGML_OP_CPY, GGML_TYPE_F32, {4, 3, 1, 1}, {"a", "b"}, true},
    {"CastIsItsOwnSecondSourceAndNeverDifferentiable",
     [](Builder & b) { return ggml_cast(b.ctx(), b.param(b.f32({4, 3}, "a")), GGML_TYPE_F16); },
     GGML_OP_CPY, GGML_TYPE_F16, {4, 3, 1, 1}, {"a", "self"}, false},
    {"ContIsDifferentiable",
     [](Builder & b) { return ggml_cont(b.ctx(), b.param(b.f32({4, 3}, "a"))); },
     GGML_OP_CONT, GGML_TYPE_F32, {4, 3, 1, 1}, {"a"}, true},
    {"Cont2dIsNeverDifferentiable",
     [](Builder & b) { return ggml_cont_2d(b.ctx(), b.param(b.f32({4, 3}, "a")), 6, 2); },
     GGML_OP_CONT, GGML_TYPE_F32, {6, 2, 1, 1}, {"a"}, false},
    {"Cont3dIsNeverDifferentiable",
     [](Builder & b) { return ggml_cont_3d(b.ctx(), b.param(b.f32({4, 3, 2}, "a")), 2, 3, 4); },
     GGML_OP_CONT, GGML_TYPE_F32, {2, 3, 4, 1}, {"a"}, false},
    {"Cont4d",
     [](Builder & b) { return ggml_cont_4d(b.ctx(), b.f32({24}, "a"), 1, 2, 3, 4); },
     GGML_OP_CONT, GGML_TYPE_F32, {1, 2, 3, 4}, {"a"}, false},
    {"ReshapeTakesTheCountsOfB",
     [](Builder & b) { return ggml_reshape(b.ctx(), b.param(b.f32({6, 4}, "a")), b.param(b.f32({3, 8}, "b"))); },
     GGML_OP_RESHAPE, GGML_TYPE_F32, {3, 8, 1, 1}, {"a"}, true},
    {"Reshape1d",
     [](Builder & b) { return ggml_reshape_1d(b.ctx(), b.f32({6, 4}, "a"), 24); },
     GGML_OP_RESHAPE, GGML_TYPE_F32, {24, 1, 1, 1}, {"a"}, false},
    {"Reshape3dOfQuantisedRows",
     [](Builder & b) { return ggml_reshape_3d(b.ctx(), b.operand(GGML_TYPE_Q4_0, {64, 6}, "a"), 64, 3, 2); },
     GGML_OP_RESHAPE, GGML_TYPE_Q4_0, {64, 3, 2, 1}, {"a"}, false},
    {"Reshape4d",
     [](Builder & b) { return ggml_reshape_4d(b.ctx(), b.f32({6, 4}, "a"), 2, 3, 2, 2); },
     GGML_OP_RESHAPE, GGML_TYPE_F32, {2, 3, 2, 2}, {"a"}, false},
    {"View1dIsDifferentiable",
     [](Builder & b) { return ggml_view_1d(b.ctx(), b.param(b.f32({6, 4}, "a")), 5, 8); },
     GGML_OP_VIEW, GGML_TYPE_F32, {5, 1, 1, 1}, {"a"}, true},
    {"View3d",
     [](Builder & b) { return ggml_view_3d(b.ctx(), b.f32({8, 4, 2}, "a"), 4, 2, 2, 32, 128, 16); },
     GGML_OP_VIEW, GGML_TYPE_F32, {4, 2, 2, 1}, {"a"}, false},
    {"PermuteExchangesDimensions",
     [](Builder & b) { return ggml_permute(b.ctx(), b.param(b.f32({2, 3, 4, 5}, "a")), 0, 2, 1, 3); },
     GGML_OP_PERMUTE, GGML_TYPE_F32, {2, 4, 3, 5}, {"a"}, true},
    {"PermuteRotates",
     [](Builder & b) { return ggml_permute(b.ctx(), b.f32({2, 3, 4, 5}, "a"), 1, 2, 3, 0); },
     GGML_OP_PERMUTE, GGML_TYPE_F32, {5, 2, 3, 4}, {"a"}, false},
    {"TransposeIsDifferentiable",
     [](Builder & b) { return ggml_transpose(b.ctx(), b.param(b.f32({2, 3, 4}, "a"))); },
     GGML_OP_TRANSPOSE, GGML_TYPE_F32, {3, 2, 4, 1}, {"a"}, true},
};
OPS_NODE_SUITE(ViewNodes, kNodes);

// The reshape of a transposed 4x3 tensor to 5x5 breaks two conditions at once, contiguity and the
// element count, so its text shows which is tested first. In View4dWhoseOuterStrideOverruns the
// inner three dimensions end at byte 104 and the outer stride of 200 moves the end to 304, past
// the source's 256. In ViewWithOverflowingStride two strides make SIZE_MAX - 1, and adding the
// 4-byte element in plain size_t arithmetic would wrap round to 2, which looks in bounds.
const DeathCase kDeaths[] = {
    {"CpyOfDifferentSizes",
     [](Builder & b) { ggml_cpy(b.ctx(), b.f32({12}), b.f32({4, 4})); },
     "ggml_nelements(a) == ggml_nelements(b)"},
    {"Cont4dOfDifferentSize",
     [](Builder & b) { ggml_cont_4d(b.ctx(), b.f32({24}), 5, 5, 1, 1); },
     "ggml_nelements(a) == (ne0*ne1*ne2*ne3)"},
    {"ReshapeOfNonContiguousTestsContiguityFirst",
     [](Builder & b) { ggml_reshape_2d(b.ctx(), ggml_transpose(b.ctx(), b.f32({4, 3})), 5, 5); },
     "ggml_is_contiguous(a)"},
    {"ReshapeToOtherSize",
     [](Builder & b) { ggml_reshape(b.ctx(), b.f32({4, 3}), b.f32({5, 2})); },
     "ggml_nelements(a) == ggml_nelements(b)"},
    {"Reshape1dToOtherSize", [](Builder & b) { ggml_reshape_1d(b.ctx(), b.f32({4, 3}), 13); }, "ggml_nelements(a) == ne0"},
    {"Reshape2dToOtherSize",
     [](Builder & b) { ggml_reshape_2d(b.ctx(), b.f32({4, 3}), 5, 2); },
     "ggml_nelements(a) == ne0*ne1"},
    {"Reshape3dToOtherSize",
     [](Builder & b) { ggml_reshape_3d(b.ctx(), b.f32({4, 3}), 2, 2, 2); },
     "ggml_nelements(a) == ne0*ne1*ne2"},
    {"Reshape4dToOtherSize",
     [](Builder & b) { ggml_reshape_4d(b.ctx(), b.f32({4, 3}), 2, 2, 2, 2); },
     "ggml_nelements(a) == ne0*ne1*ne2*ne3"},
    // The dense size of a 4x4 view (64 bytes) fits the 128-byte source; rows 40 bytes apart do not.
    {"ViewWhoseStridesOverrunTheSource",
     [](Builder & b) { ggml_view_2d(b.ctx(), b.f32({8, 4}), 4, 4, 40, 0); },
     "ggml_view_in_bounds(result)"},
    // Rows 32 bytes apart from byte 20: the last element ends at byte 132, one past the source.
    {"ViewOverrunningByOneElement",
     [](Builder & b) { ggml_view_2d(b.ctx(), b.f32({8, 4}), 4, 4, 32, 20); },
     "ggml_view_in_bounds(result)"},
    {"View4dWhoseOuterStrideOverruns",
     [](Builder & b) { ggml_view_4d(b.ctx(), b.f32({8, 4, 2}), 2, 2, 2, 2, 32, 64, 200, 0); },
     "ggml_view_in_bounds(result)"},
    {"ViewOfAViewCheckedAgainstTheBase",
     [](Builder & b) {
         ggml_tensor * tail = ggml_view_1d(b.ctx(), b.f32({8, 4}), 16, 64); // the last 64 bytes
         // The extent of 72 bytes would fit the 128-byte base if tail's own offset were left out;
         // counted from byte 64 it ends at 136.
         ggml_view_2d(b.ctx(), tail, 4, 2, 56, 0);                          // 56 + 16 bytes past byte 64
     },
     "ggml_view_in_bounds(result)"},
    {"ViewWithOverflowingStride",
     [](Builder & b) { ggml_view_2d(b.ctx(), b.f32({8, 4}), 1, 3, SIZE_MAX / 2, 0); },
     "ggml_view_in_bounds(result)"},
    {"PermuteAxisAboveRange",
     [](Builder & b) { ggml_permute(b.ctx(), b.f32({2, 3}), 0, 1, 2, 4); },
     "axis3 >= 0 && axis3 < GGML_MAX_DIMS"},
    {"PermuteNegativeAxis",
     [](Builder & b) { ggml_permute(b.ctx(), b.f32({2, 3}), 0, -1, 2, 3); },
     "axis1 >= 0 && axis1 < GGML_MAX_DIMS"},
    {"PermuteRepeatedAxis",
     [](Builder & b) { ggml_permute(b.ctx(), b.f32({2, 3}), 1, 1, 2, 3); },
     "axis0 != axis1"},
    {"PermuteRepeatedLastAxes",
     [](Builder & b) { ggml_permute(b.ctx(), b.f32({2, 3}), 0, 1, 3, 3); },
     "axis2 != axis3"},
};
OPS_DEATH_SUITE(ViewDeathTest, kDeaths);

// Results are named after their operand with a suffix for the operation; ggml_dup is the exception
// here and leaves the name empty.
TEST(View, CopyNames) {
    Builder b;
    ggml_tensor * cur = b.f32({8}, "cur");
    ggml_tensor * cache = b.operand(GGML_TYPE_F16, {8}, "cache");
    ggml_tensor * copy = ggml_cpy(b.ctx(), cur, cache);
    EXPECT_STREQ(copy->name, "cache (copy of cur)");
    // The result of a copy is a view of the destination, so reading the copy means reading the
    // cache. The data pointers are only compared, since the context holds no data.
    EXPECT_EQ(copy->view_src, cache);
    EXPECT_EQ(copy->data, cache->data);
    // An unnamed destination switches the result to the short form, built from the source's name
    // alone; a cast has no destination operand and gets the same form.
    EXPECT_STREQ(ggml_cpy(b.ctx(), cur, b.f32({8}))->name, "cur (copy)");
    EXPECT_STREQ(ggml_cast(b.ctx(), cur, GGML_TYPE_F16)->name, "cur (copy)");
    EXPECT_STREQ(ggml_cont(b.ctx(), cur)->name, "cur (cont)");
    EXPECT_STREQ(ggml_cont_1d(b.ctx(), cur, 8)->name, "cur (cont)");
    EXPECT_STREQ(ggml_reshape_2d(b.ctx(), cur, 2, 4)->name, "cur (reshaped)");
    EXPECT_STREQ(ggml_view_1d(b.ctx(), cur, 4, 0)->name, "cur (view)");
    EXPECT_STREQ(ggml_permute(b.ctx(), cur, 1, 0, 2, 3)->name, "cur (permuted)");
    EXPECT_STREQ(ggml_transpose(b.ctx(), cur)->name, "cur (transposed)");
    EXPECT_STREQ(ggml_dup(b.ctx(), cur)->name, "");
}

TEST(View, NamesAreCutToTheField) {
    Builder b;
    const std::string long_name(120, 'w');
    ggml_tensor * w = b.f32({8}, long_name.c_str());
    ggml_tensor * r = ggml_cpy(b.ctx(), w, ggml_set_name(b.f32({8}), long_name.c_str()));
    EXPECT_EQ(strlen(r->name), (size_t) GGML_MAX_NAME - 1);
    // The expected text is joined from the uncut names and then cut once. That equals joining
    // names already cut, because a first name long enough to be cut fills the whole field by
    // itself.
    EXPECT_EQ(std::string(r->name), (long_name + " (copy of " + long_name).substr(0, GGML_MAX_NAME - 1));
}

TEST(View, ContIsDenseEvenFromAPermutedSource) {
    Builder b;
    // Source strides 4, 8, 24 become 4, 24, 8, so p is not contiguous.
    ggml_tensor * p = ggml_permute(b.ctx(), b.f32({2, 3, 4}), 0, 2, 1, 3);
    ggml_tensor * c = ggml_cont(b.ctx(), p);
    // CONT keeps p's counts {2, 4, 3} but gets fresh strides 4, 8, 32; as it is no view, the order
    // of p's strides does not carry over.
    EXPECT_TRUE(ggml_is_contiguous(c));
    EXPECT_TRUE(ggml_are_same_shape(c, p));
    EXPECT_EQ(c->view_src, nullptr);
}

TEST(View, ExplicitViewStridesAndOffset) {
    Builder b;
    // The dense strides of a are 4, 40, 240 and 480 bytes; the explicit strides below are chosen
    // from them.
    ggml_tensor * a = b.f32({10, 6, 2});
    ggml_tensor * v2 = ggml_view_2d(b.ctx(), a, 3, 5, 40, 8);
    EXPECT_EQ(v2->nb[0], 4u);
    EXPECT_EQ(v2->nb[1], 40u);
    // The caller gives only the row stride; the higher ones follow from the view's own counts, 40
    // * 5 = 200, not from the 240 of a.
    EXPECT_EQ(v2->nb[2], 200u);
    EXPECT_EQ(v2->nb[3], 200u);
    EXPECT_EQ(ggml_get_op_params_u64(v2, 0), 8u);
    // The 64-bit offset fills slots 0 and 1, so the unused slots start at 2.
    EXPECT_TRUE(slots_zero_from(v2, 2));
    EXPECT_EQ(v2->view_src, a);
    EXPECT_EQ(v2->view_offs, 8u);

    ggml_tensor * v3 = ggml_view_3d(b.ctx(), a, 3, 2, 2, 80, 240, 0);
    EXPECT_EQ(v3->nb[1], 80u);
    EXPECT_EQ(v3->nb[2], 240u);
    EXPECT_EQ(v3->nb[3], 480u);

    ggml_tensor * v4 = ggml_view_4d(b.ctx(), a, 2, 2, 2, 1, 40, 240, 480, 4);
    EXPECT_EQ(v4->nb[1], 40u);
    EXPECT_EQ(v4->nb[2], 240u);
    EXPECT_EQ(v4->nb[3], 480u);
}

TEST(View, ViewOfAViewPointsAtTheBase) {
    Builder b;
    ggml_tensor * a = b.f32({10, 6});
    ggml_tensor * rows = ggml_view_2d(b.ctx(), a, 10, 4, 40, 80);
    ggml_tensor * inner = ggml_view_1d(b.ctx(), rows, 5, 20);
    EXPECT_EQ(inner->view_src, a);
    // 80 bytes from rows plus 20 from inner: the offsets add up because view_src skips the middle
    // view.
    EXPECT_EQ(inner->view_offs, 100u);
    // The middle view remains the operand, so src[0] is not flattened to the base as view_src is.
    EXPECT_EQ(inner->src[0], rows);
    // The node's own offset is the one relative to its operand.
    EXPECT_EQ(ggml_get_op_params_u64(inner, 0), 20u);
    // RESHAPE adds no offset of its own but must hand on the 40 bytes of the view under it, or the
    // result would start at the beginning of a.
    ggml_tensor * reshaped = ggml_reshape_1d(b.ctx(), ggml_view_1d(b.ctx(), a, 20, 40), 20);
    EXPECT_EQ(reshaped->view_src, a);
    EXPECT_EQ(reshaped->view_offs, 40u);
}

// A refused view stops the program, so returning at all is what these calls test; the comparison
// with null only uses the result.
TEST(View, ViewsThatEndExactlyAtTheSourceEnd) {
    Builder b;
    ggml_tensor * a = b.f32({8, 4});
    EXPECT_NE(ggml_view_2d(b.ctx(), a, 4, 4, 32, 16), nullptr);   // 16 + 3*32 + 16 = 128
    EXPECT_NE(ggml_view_1d(b.ctx(), a, 0, 128), nullptr);         // empty views are not checked
    EXPECT_NE(ggml_view_2d(b.ctx(), a, 0, 5, 100, 0), nullptr);   // ... even with strides past the end
    EXPECT_NE(ggml_view_2d(b.ctx(), a, 2, 8, 16, 0), nullptr);    // overlapping rows are fine
}

// Offsets and strides of 2^31 bytes or more are kept at full width.
TEST(View, LargeOffsetsAndStridesStayExact) {
    Builder b;
    ggml_tensor * big = b.f32({1 << 20, 1 << 12}); // 16 GiB, records only
    const size_t offset = (size_t) 3 << 32;
    ggml_tensor * v = ggml_view_2d(b.ctx(), big, 1 << 20, 8, (size_t) 4 << 20, offset);
    EXPECT_EQ(ggml_get_op_params_u64(v, 0), offset);
    // Low half first: 3 * 2^32 leaves 0 in slot 0 and 3 in slot 1, so an offset narrowed to 32
    // bits would be recorded as 0.
    EXPECT_EQ(slot_i32(v, 0), 0);
    EXPECT_EQ(slot_i32(v, 1), 3);
    ggml_tensor * deep = b.f32({1 << 16, 1 << 15, 2}); // nb[2] = 2^33
    // Exchanging axes 0 and 2 brings the 2^33-byte stride to the front, where a 32-bit copy would
    // turn it into 0.
    ggml_tensor * p = ggml_permute(b.ctx(), deep, 2, 1, 0, 3);
    EXPECT_EQ(p->nb[0], (size_t) 1 << 33);
    EXPECT_EQ(p->nb[2], 4u);
    EXPECT_EQ(p->ne[0], 2);
}

// Axis i of the source becomes axis axes[i]. A swap is its own inverse, so the rotation is what
// tells that rule from its inverse (axis axes[i] of the source becoming axis i).
TEST(View, PermuteAndTransposeStridesAndSlots) {
    Builder b;
    // The four counts all differ, so a misplaced axis cannot match by chance.
    ggml_tensor * a = b.f32({2, 3, 4, 5});
    const int orders[][4] = {{0, 2, 1, 3}, {1, 2, 3, 0}};
    for (const int (&axes)[4] : orders) {
        ggml_tensor * p = ggml_permute(b.ctx(), a, axes[0], axes[1], axes[2], axes[3]);
        for (int i = 0; i < 4; ++i) {
            // Indexing the result by axes[i] states the rule directly. For the rotation, i = 0
            // requires p->ne[1] = 2; the inverse rule would put a->ne[2] = 4 there.
            EXPECT_EQ(p->ne[axes[i]], a->ne[i]) << "axis " << i << " of the order starting " << axes[0];
            EXPECT_EQ(p->nb[axes[i]], a->nb[i]) << "axis " << i << " of the order starting " << axes[0];
            EXPECT_EQ(slot_i32(p, i), axes[i]);
        }
        EXPECT_TRUE(slots_zero_from(p, 4));
        EXPECT_EQ(p->view_src, a);
    }
    ggml_tensor * t = ggml_transpose(b.ctx(), a);
    EXPECT_EQ(t->nb[0], a->nb[1]);
    EXPECT_EQ(t->nb[1], a->nb[0]);
    EXPECT_TRUE(ggml_is_transposed(t));
    // A transposition exchanges axes 0 and 1 by definition, so unlike PERMUTE it records no order.
    EXPECT_TRUE(slots_zero_from(t, 0));
}

} // namespace
