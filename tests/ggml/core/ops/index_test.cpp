// Indexing, masking, window writing, joining, padding and window partition constructors: recorded
// nodes, parameter slots, the SET window checks (32-bit slots, window inside a) and refused operands.
#include "op_test_support.h"

#include <cstdint>

namespace {

using namespace ops_test;

// The last flag of a row tells whether the node must carry a gradient; the in-place rows show that
// writing into an operand does not drop it. Get-rows puts the row length in front of the index
// counts, so rows of 16 picked by {5, 3, 2} give {16, 5, 3, 2}, and it turns F16 rows into F32 but
// leaves I32 alone. A 14 x 14 image in windows of 4 is filled up to 16 x 16, which gives 4 * 4 =
// 16 windows in the last dimension; the reverse call is told 14 and 14 and drops the fill.
const NodeCase kNodes[] = {
    {"GetRowsOfF16IsF32",
     [](Builder & b) { return ggml_get_rows(b.ctx(), b.operand(GGML_TYPE_F16, {16, 100}, "a"), b.i32({7}, "b")); },
     GGML_OP_GET_ROWS, GGML_TYPE_F32, {16, 7, 1, 1}, {"a", "b"}, false},
    {"GetRowsOfI32StaysI32",
     [](Builder & b) { return ggml_get_rows(b.ctx(), b.i32({4, 10}, "a"), b.i32({3}, "b")); },
     GGML_OP_GET_ROWS, GGML_TYPE_I32, {4, 3, 1, 1}, {"a", "b"}, false},
    {"GetRowsBatched",
     [](Builder & b) { return ggml_get_rows(b.ctx(), b.param(b.f32({16, 100, 3}, "a")), b.i32({5, 3, 2}, "b")); },
     GGML_OP_GET_ROWS, GGML_TYPE_F32, {16, 5, 3, 2}, {"a", "b"}, true},
    {"GetRowsBackTakesTheShapeOfC",
     [](Builder & b) {
         // c lends only its shape {16, 100}: it is absent from the expected sources, so the node
         // keeps no link to it. The 7 rows of a pair with the 7 indices of b.
         return ggml_get_rows_back(b.ctx(), b.param(b.f32({16, 7}, "a")), b.i32({7}, "b"), b.f32({16, 100}, "c"));
     },
     GGML_OP_GET_ROWS_BACK, GGML_TYPE_F32, {16, 100, 1, 1}, {"a", "b"}, true},
    {"DiagSpreadsAVector",
     [](Builder & b) { return ggml_diag(b.ctx(), b.param(b.f32({5, 1, 3}, "a"))); },
     GGML_OP_DIAG, GGML_TYPE_F32, {5, 5, 3, 1}, {"a"}, true},
    {"DiagMaskInfInplaceKeepsTheGradient",
     [](Builder & b) { return ggml_diag_mask_inf_inplace(b.ctx(), b.param(b.f32({8, 8}, "a")), 2); },
     GGML_OP_DIAG_MASK_INF, GGML_TYPE_F32, {8, 8, 1, 1}, {"a"}, true},
    {"DiagMaskZero",
     [](Builder & b) { return ggml_diag_mask_zero(b.ctx(), b.f32({8, 8}, "a"), 0); },
     GGML_OP_DIAG_MASK_ZERO, GGML_TYPE_F32, {8, 8, 1, 1}, {"a"}, false},
    {"SetInplaceKeepsTheGradient",
     [](Builder & b) { return ggml_set_inplace(b.ctx(), b.f32({8, 4}, "a"), b.param(b.f32({4, 2}, "b")), 32, 128, 128, 0); },
     GGML_OP_SET, GGML_TYPE_F32, {8, 4, 1, 1}, {"a", "b"}, true},
    {"Set1d",
     [](Builder & b) { return ggml_set_1d(b.ctx(), b.f32({8, 4}, "a"), b.f32({8}, "b"), 32); },
     GGML_OP_SET, GGML_TYPE_F32, {8, 4, 1, 1}, {"a", "b"}, false},
    {"ConcatAlongDimension1",
     [](Builder & b) { return ggml_concat(b.ctx(), b.param(b.f32({2, 3}, "a")), b.f32({2, 5}, "b"), 1); },
     GGML_OP_CONCAT, GGML_TYPE_F32, {2, 8, 1, 1}, {"a", "b"}, true},
    {"ConcatAlongDimension3",
     [](Builder & b) { return ggml_concat(b.ctx(), b.f32({2, 3, 4, 1}, "a"), b.f32({2, 3, 4, 2}, "b"), 3); },
     GGML_OP_CONCAT, GGML_TYPE_F32, {2, 3, 4, 3}, {"a", "b"}, false},
    {"PadGrowsEveryDimension",
     [](Builder & b) { return ggml_pad(b.ctx(), b.operand(GGML_TYPE_F16, {3, 4, 5, 6}, "a"), 1, 0, 2, 3); },
     GGML_OP_PAD, GGML_TYPE_F16, {4, 4, 7, 9}, {"a"}, false},
    {"WinPartCutsIntoWindows",
     [](Builder & b) { return ggml_win_part(b.ctx(), b.f32({32, 14, 14}, "a"), 4); },
     GGML_OP_WIN_PART, GGML_TYPE_F32, {32, 4, 4, 16}, {"a"}, false},
    {"WinUnpartRestoresTheImage",
     [](Builder & b) { return ggml_win_unpart(b.ctx(), b.f32({32, 4, 4, 16}, "a"), 14, 14, 4); },
     GGML_OP_WIN_UNPART, GGML_TYPE_F32, {32, 14, 14, 1}, {"a"}, false},
};
OPS_NODE_SUITE(IndexNodes, kNodes);

// Operands are chosen so that the named condition is the one that fails. The 2^33 offset lies
// inside a tensor of 2^32 floats, 2^34 bytes, so it is refused only because a 32-bit slot cannot
// hold it. The 2^32 plane stride is refused because b has 2 planes and really uses it. In the 2-d
// window case a has 8 * 4 * 4 = 128 bytes, and b's second row would run from byte 120 to 136. A
// window size of 0 must be stopped before the image is divided by it.
const DeathCase kDeaths[] = {
    {"GetRowsBatchMismatch",
     [](Builder & b) { ggml_get_rows(b.ctx(), b.f32({16, 100, 3}), b.i32({5, 2})); },
     "a->ne[2] == b->ne[1]"},
    {"GetRowsOf4dIndices",
     [](Builder & b) { ggml_get_rows(b.ctx(), b.f32({16, 100}), b.i32({5, 1, 1, 2})); },
     "b->ne[3] == 1"},
    {"GetRowsWithF32Indices",
     [](Builder & b) { ggml_get_rows(b.ctx(), b.f32({16, 100}), b.f32({5})); },
     "b->type == GGML_TYPE_I32"},
    {"GetRowsBackWithMatrixIndices",
     [](Builder & b) { ggml_get_rows_back(b.ctx(), b.f32({16, 7}), b.i32({7, 2}), b.f32({16, 100})); },
     "ggml_is_matrix(a) && ggml_is_vector(b) && b->type == GGML_TYPE_I32"},
    {"GetRowsBackRowLengthMismatch",
     [](Builder & b) { ggml_get_rows_back(b.ctx(), b.f32({16, 7}), b.i32({7}), b.f32({8, 100})); },
     "ggml_is_matrix(c) && (a->ne[0] == c->ne[0])"},
    {"DiagOfAMatrix", [](Builder & b) { ggml_diag(b.ctx(), b.f32({5, 2})); }, "a->ne[1] == 1"},
    {"SetOfLargerB",
     [](Builder & b) { ggml_set(b.ctx(), b.f32({4}), b.f32({5}), 16, 16, 16, 0); },
     "ggml_nelements(a) >= ggml_nelements(b)"},
    {"SetOffsetBeyond32Bits",
     [](Builder & b) { ggml_set_1d(b.ctx(), b.f32({1 << 20, 1 << 12}), b.f32({4}), (size_t) 1 << 33); },
     "offset <= INT32_MAX"},
    {"SetPlaneStrideBeyond32Bits",
     [](Builder & b) { ggml_set(b.ctx(), b.f32({8, 4, 4}), b.f32({2, 2, 2}), 32, (size_t) 1 << 32, 512, 0); },
     "nb2 <= INT32_MAX || b->ne[2] <= 1"},
    {"Set2dWindowPastTheEnd",
     [](Builder & b) { ggml_set_2d(b.ctx(), b.f32({8, 4}), b.f32({4, 2}), 120, 0); },
     "ggml_window_fits(a, b, nb1, nb2, nb3, offset)"},
    {"ConcatDimensionAboveRange",
     [](Builder & b) { ggml_concat(b.ctx(), b.f32({2, 3}), b.f32({2, 3}), 4); },
     "dim >= 0 && dim < GGML_MAX_DIMS"},
    {"ConcatNegativeDimension",
     [](Builder & b) { ggml_concat(b.ctx(), b.f32({2, 3}), b.f32({2, 3}), -1); },
     "dim >= 0 && dim < GGML_MAX_DIMS"},
    {"ConcatOtherDimensionDiffers",
     [](Builder & b) { ggml_concat(b.ctx(), b.f32({2, 3}), b.f32({4, 5}), 1); },
     "a->ne[d] == b->ne[d]"},
    {"PadRefusesGradientsEvenWithoutPadding",
     [](Builder & b) { ggml_pad(b.ctx(), b.param(b.f32({3})), 0, 0, 0, 0); },
     "false"},
    {"WinPartOf4d", [](Builder & b) { ggml_win_part(b.ctx(), b.f32({8, 14, 14, 2}), 4); }, "a->ne[3] == 1"},
    {"WinPartOfF16",
     [](Builder & b) { ggml_win_part(b.ctx(), b.operand(GGML_TYPE_F16, {8, 14, 14}), 4); },
     "a->type == GGML_TYPE_F32"},
    {"WinPartRefusesGradients", [](Builder & b) { ggml_win_part(b.ctx(), b.param(b.f32({8, 14, 14})), 4); }, "false"},
    {"WinPartOfZeroWindow", [](Builder & b) { ggml_win_part(b.ctx(), b.f32({8, 14, 14}), 0); }, "w > 0"},
    {"WinUnpartOfF16",
     [](Builder & b) { ggml_win_unpart(b.ctx(), b.operand(GGML_TYPE_F16, {8, 4, 4, 16}), 14, 14, 4); },
     "a->type == GGML_TYPE_F32"},
    {"WinUnpartRefusesGradients",
     [](Builder & b) { ggml_win_unpart(b.ctx(), b.param(b.f32({8, 4, 4, 16})), 14, 14, 4); },
     "false"},
};
OPS_DEATH_SUITE(IndexDeathTest, kDeaths);

TEST(Index, SetSlots) {
    Builder b;
    // The strides of a are 4, 32, 128 and 256 bytes; the expected values below follow from them.
    ggml_tensor * a = b.f32({8, 4, 2});
    // A row stride of 64 is twice that of a, so the two 16-byte rows of b start at bytes 8 and 72,
    // in rows 0 and 2 of a.
    ggml_tensor * s = ggml_set(b.ctx(), a, b.f32({4, 2}), 64, 128, 256, 8);
    // The layout is the three strides nb1 to nb3, then the offset, then the in-place flag, which
    // is 0 for a call that leaves a untouched.
    const int32_t want[] = {64, 128, 256, 8, 0};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(slot_i32(s, i), want[i]) << "slot " << i;
    }
    EXPECT_TRUE(slots_zero_from(s, 5));

    // The 1-d form takes no strides from the caller and records those of a.
    ggml_tensor * s1 = ggml_set_1d(b.ctx(), a, b.f32({4}), 16);
    EXPECT_EQ(slot_i32(s1, 0), (int32_t) a->nb[1]);
    EXPECT_EQ(slot_i32(s1, 1), (int32_t) a->nb[2]);
    EXPECT_EQ(slot_i32(s1, 2), (int32_t) a->nb[3]);
    EXPECT_EQ(slot_i32(s1, 3), 16);
    EXPECT_EQ(slot_i32(s1, 4), 0);
    // The in-place forms differ in slot 4, which must be 1.
    EXPECT_EQ(slot_i32(ggml_set_1d_inplace(b.ctx(), a, b.f32({4}), 16), 4), 1);
    EXPECT_EQ(slot_i32(ggml_set_2d_inplace(b.ctx(), a, b.f32({4, 2}), 32, 0), 4), 1);
    // The 2-d form takes only the row stride from the caller; the plane stride still comes from a.
    ggml_tensor * s2 = ggml_set_2d(b.ctx(), a, b.f32({4, 2}), 64, 0);
    EXPECT_EQ(slot_i32(s2, 0), 64);
    EXPECT_EQ(slot_i32(s2, 1), (int32_t) a->nb[2]);
    EXPECT_EQ(slot_i32(s2, 4), 0);
}

// A 1-d row written into a tensor whose plane strides exceed 2^31: the unused strides are stored as 0.
TEST(Index, Set1dIntoAHugeTensor) {
    Builder b;
    ggml_tensor * big = b.f32({1 << 20, 1 << 10, 4}); // nb[2] = 2^32
    // The offset 4 << 20 is 2^22 bytes, one full row, so b lands in the second row of big. The
    // window has a single row and a single plane, which is why strides too large for a slot are no
    // reason to refuse it here, unlike in the plane stride case of kDeaths.
    ggml_tensor * s = ggml_set_1d(b.ctx(), big, b.f32({1 << 20}), 4 << 20);
    // The row stride of 2^22 still fits in 32 bits and is recorded as it is.
    EXPECT_EQ(slot_i32(s, 0), 4 << 20);
    // Strides 2 and 3 of big are 2^32 and 2^34 bytes.
    EXPECT_EQ(slot_i32(s, 1), 0);
    EXPECT_EQ(slot_i32(s, 2), 0);
    EXPECT_EQ(slot_i32(s, 3), 4 << 20);
}

TEST(Index, MaskAndWindowSlots) {
    Builder b;
    ggml_tensor * a = b.f32({8, 8});
    ggml_tensor * inf = ggml_diag_mask_inf(b.ctx(), a, 3);
    EXPECT_EQ(slot_i32(inf, 0), 3);
    EXPECT_TRUE(slots_zero_from(inf, 1));
    // An in-place result is a view of its operand, so later writes reach the memory of a.
    EXPECT_EQ(ggml_diag_mask_zero_inplace(b.ctx(), a, 5)->view_src, a);
    // The joining dimension is kept in slot 0. Dimension 2 is allowed for matrices, since their
    // unused counts are 1.
    EXPECT_EQ(slot_i32(ggml_concat(b.ctx(), a, a, 2), 0), 2);

    // 10 wide and 7 high in windows of 4: 2 columns and 1 row of fill, 3 x 2 windows.
    ggml_tensor * part = ggml_win_part(b.ctx(), b.f32({16, 10, 7}), 4);
    // The slots hold the window columns (10 + 2) / 4 = 3, the window rows (7 + 1) / 4 = 2 and the
    // window size.
    EXPECT_EQ(slot_i32(part, 0), 3);
    EXPECT_EQ(slot_i32(part, 1), 2);
    EXPECT_EQ(slot_i32(part, 2), 4);
    // The windows are stacked in the last dimension, 3 * 2 = 6 of them.
    EXPECT_EQ(part->ne[3], 6);
    EXPECT_TRUE(slots_zero_from(part, 3));
    // Only the window size takes a slot; the 10 and 7 passed here become counts of the result.
    ggml_tensor * unpart = ggml_win_unpart(b.ctx(), part, 10, 7, 4);
    EXPECT_EQ(slot_i32(unpart, 0), 4);
    // Padding amounts are not recorded in the slots: they show only in the counts of the result,
    // here 9 x 9.
    EXPECT_TRUE(slots_zero_from(ggml_pad(b.ctx(), a, 1, 1, 0, 0), 0));
}

} // namespace
