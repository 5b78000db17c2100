// Matrix products, soft-max, rotary embedding and fused attention constructors: recorded nodes,
// parameter slots (RoPE's thirteen, precision setters), the YaRN correction range and the refused
// operands in the order they are tested.
#include "op_test_support.h"

#include <cmath>

namespace {

using namespace ops_test;

// As in the other tables, the last flag is the expected gradient. A matrix product takes its first
// count from a's rows and the rest from b, so {64, 32, 2} times {64, 10, 6} gives {32, 10, 6}: the
// 2 matrices of a are repeated over the 6 of b, which works because 6 is a multiple of 2. The
// outer product instead pairs the equal second counts, 5 and 5, and joins the row lengths 8 and 6.
// A soft-max without a mask must record one source only.
const NodeCase kNodes[] = {
    {"MulMatBroadcastsAOverB",
     [](Builder & b) { return ggml_mul_mat(b.ctx(), b.f32({64, 32, 2, 1}, "a"), b.f32({64, 10, 6, 1}, "b")); },
     GGML_OP_MUL_MAT, GGML_TYPE_F32, {32, 10, 6, 1}, {"a", "b"}, false},
    {"MulMatOfQuantisedWeightsIsF32",
     [](Builder & b) {
         // The result is F32 whatever the type of the weights, and a gradient on quantised weights
         // still marks the node. The row length of 64 is a whole number of Q4_0 blocks, which hold
         // 32 values each.
         return ggml_mul_mat(b.ctx(), b.param(b.operand(GGML_TYPE_Q4_0, {64, 16}, "a")), b.f32({64, 3}, "b"));
     },
     GGML_OP_MUL_MAT, GGML_TYPE_F32, {16, 3, 1, 1}, {"a", "b"}, true},
    {"MulMatId",
     [](Builder & b) {
         // There are 8 matrices of 64 x 32, and c picks 2 of them for each of 5 tokens. The result
         // has one row of 32 per pick and token, {32, 2, 5}. The gradient comes from b alone.
         return ggml_mul_mat_id(b.ctx(), b.f32({64, 32, 8}, "a"), b.param(b.f32({64, 1, 5}, "b")),
                                b.i32({2, 5}, "c"));
     },
     GGML_OP_MUL_MAT_ID, GGML_TYPE_F32, {32, 2, 5, 1}, {"a", "b", "c"}, true},
    {"OutProd",
     [](Builder & b) { return ggml_out_prod(b.ctx(), b.f32({8, 5, 1}, "a"), b.f32({6, 5, 3}, "b")); },
     GGML_OP_OUT_PROD, GGML_TYPE_F32, {8, 6, 3, 1}, {"a", "b"}, false},
    {"SoftMaxInplaceKeepsTheGradient",
     [](Builder & b) { return ggml_soft_max_inplace(b.ctx(), b.param(b.f32({10, 4}, "a"))); },
     GGML_OP_SOFT_MAX, GGML_TYPE_F32, {10, 4, 1, 1}, {"a"}, true},
    {"SoftMaxExtWithMask",
     [](Builder & b) {
         // The mask is a matrix shared by all 8 planes of a. It may have more rows than a, here 32
         // for 4, and may be F16 although the result is F32. The bias limit 8.0 is above zero and
         // therefore needs a mask.
         return ggml_soft_max_ext(b.ctx(), b.f32({10, 4, 8}, "a"), b.operand(GGML_TYPE_F16, {10, 32}, "b"), 0.125f,
                                  8.0f);
     },
     GGML_OP_SOFT_MAX, GGML_TYPE_F32, {10, 4, 8, 1}, {"a", "b"}, false},
    {"SoftMaxExtWithoutMask",
     [](Builder & b) { return ggml_soft_max_ext(b.ctx(), b.f32({10, 4}, "a"), nullptr, 1.0f, 0.0f); },
     GGML_OP_SOFT_MAX, GGML_TYPE_F32, {10, 4, 1, 1}, {"a"}, false},
    {"SoftMaxBackIsADuplicateOfTheGradient",
     [](Builder & b) { return ggml_soft_max_back(b.ctx(), b.param(b.f32({10, 4, 2}, "a")), b.f32({10, 4, 2}, "b")); },
     GGML_OP_SOFT_MAX_BACK, GGML_TYPE_F32, {10, 4, 2, 1}, {"a", "b"}, true},
    {"SoftMaxBackInplaceKeepsTheGradient",
     [](Builder & b) { return ggml_soft_max_back_inplace(b.ctx(), b.f32({10, 4}, "a"), b.param(b.f32({10, 4}, "b"))); },
     GGML_OP_SOFT_MAX_BACK, GGML_TYPE_F32, {10, 4, 1, 1}, {"a", "b"}, true},
    {"RopeInplaceKeepsTheGradient",
     [](Builder & b) { return ggml_rope_inplace(b.ctx(), b.param(b.f32({64, 8, 5}, "a")), b.i32({5}, "b"), 64, 0, 0); },
     GGML_OP_ROPE, GGML_TYPE_F32, {64, 8, 5, 1}, {"a", "b"}, true},
    {"RopeExtWithFrequencyFactors",
     [](Builder & b) {
         // Rotating 64 dimensions takes one factor per pair, 32 in all, and the factors are
         // recorded as the third source.
         return ggml_rope_ext(b.ctx(), b.f32({64, 8, 5}, "a"), b.i32({5}, "b"), b.f32({32}, "c"), 64, 2, 0, 4096,
                              10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
     },
     GGML_OP_ROPE, GGML_TYPE_F32, {64, 8, 5, 1}, {"a", "b", "c"}, false},
    {"RopeBackIsNeverDifferentiable",
     [](Builder & b) {
         // The operand is a parameter, yet the expected gradient flag is false: unlike the forward
         // form, this op passes no gradient on. The factors must be null here, as a row in kDeaths
         // shows.
         return ggml_rope_back(b.ctx(), b.param(b.f32({64, 8, 5}, "a")), b.i32({5}, "b"), nullptr, 64, 0, 0, 0,
                               10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, false);
     },
     GGML_OP_ROPE_BACK, GGML_TYPE_F32, {64, 8, 5, 1}, {"a", "b"}, false},
    {"FlashAttnExtExchangesHeadsAndQueries",
     [](Builder & b) {
         // The queries are {128, 7, 32}: head size, query count, heads. The result swaps the last
         // two, giving {128, 32, 7}. The mask has one column for each of the 64 keys and 32 rows,
         // more than the 7 queries, because its row count is compared with a padded query count.
         return ggml_flash_attn_ext(b.ctx(), b.f32({128, 7, 32, 1}, "a"), b.operand(GGML_TYPE_F16, {128, 64, 32}, "b"),
                                    b.operand(GGML_TYPE_F16, {128, 64, 32}, "c"),
                                    b.operand(GGML_TYPE_F16, {64, 32}, "d"), 0.08f, 0.0f);
     },
     GGML_OP_FLASH_ATTN_EXT, GGML_TYPE_F32, {128, 32, 7, 1}, {"a", "b", "c", "d"}, false},
    {"FlashAttnExtIsDifferentiable",
     [](Builder & b) {
         // Without a mask only three sources are recorded, and a gradient on the values alone is
         // enough to mark the node.
         return ggml_flash_attn_ext(b.ctx(), b.f32({64, 4, 2}, "a"), b.f32({64, 9, 2}, "b"),
                                    b.param(b.f32({64, 9, 2}, "c")), nullptr, 1.0f, 0.0f);
     },
     GGML_OP_FLASH_ATTN_EXT, GGML_TYPE_F32, {64, 2, 4, 1}, {"a", "b", "c"}, true},
};
OPS_NODE_SUITE(NnNodes, kNodes);

// These conditions contain a string literal of their own, so the expected text needs escaped
// quotes to match it character for character. Both refused RoPE modes share this one: 1 and 3 are
// odd, while 2 and 4 pass.
#define ROPE_MODE_TEXT "(mode & 1) == 0 && \"mode & 1 == 1 is no longer supported\""
// The literals are joined by the compiler into one text, so the spaces before the closing quotes
// matter.
#define FA_MASK_TEXT                                                                                     \
    "mask->ne[1] >= GGML_PAD(q->ne[1], GGML_KQ_MASK_PAD) && \"the Flash-Attention kernel requires the " \
    "mask to be padded to GGML_KQ_MASK_PAD and at least n_queries big\""

// Several rows exist for the order of checks. A batch of 0 in a matrix product, and 0 columns in b
// for the expert form, would be divisors in a remainder, so the call must stop with the given
// condition instead of dividing. A batch of 3 over 2 leaves a remainder of 1, and so do 3 picks
// over 2 columns. A bias limit of 8.0 with a null mask must fail on the mask itself, which a limit
// of 0 leaves optional. RoPE needs one I32 position per entry of a's third dimension, 5 here, so 4
// positions are refused.
const DeathCase kDeaths[] = {
    {"MulMatBatchNotAMultiple",
     [](Builder & b) { ggml_mul_mat(b.ctx(), b.f32({64, 32, 2, 1}), b.f32({64, 10, 3, 1})); },
     "ggml_can_mul_mat(a, b)"},
    {"MulMatRowLengthsDiffer",
     [](Builder & b) { ggml_mul_mat(b.ctx(), b.f32({64, 32}), b.f32({32, 10})); },
     "ggml_can_mul_mat(a, b)"},
    {"MulMatOfEmptyABatch",
     [](Builder & b) { ggml_mul_mat(b.ctx(), b.f32({64, 32, 0}), b.f32({64, 10, 3})); },
     "ggml_can_mul_mat(a, b)"},
    {"MulMatOfTransposedA",
     [](Builder & b) { ggml_mul_mat(b.ctx(), ggml_transpose(b.ctx(), b.f32({64, 64})), b.f32({64, 10})); },
     "!ggml_is_transposed(a)"},
    {"MulMatSetPrecOfAnotherOp",
     [](Builder & b) { ggml_mul_mat_set_prec(ggml_add(b.ctx(), b.f32({4}), b.f32({4})), GGML_PREC_F32); },
     "a->op == GGML_OP_MUL_MAT"},
    {"MulMatIdOfTransposedExperts",
     [](Builder & b) {
         // The matrices are square, so transposing keeps all counts valid and only the strides
         // reveal it. With other sizes a shape check could fail instead.
         ggml_mul_mat_id(b.ctx(), ggml_transpose(b.ctx(), b.f32({64, 64, 8})), b.f32({64, 1, 5}), b.i32({2, 5}));
     },
     "!ggml_is_transposed(as)"},
    {"MulMatIdOfF32Ids",
     [](Builder & b) { ggml_mul_mat_id(b.ctx(), b.f32({64, 32, 8}), b.f32({64, 1, 5}), b.f32({2, 5})); },
     "ids->type == GGML_TYPE_I32"},
    {"MulMatIdOf4dExperts",
     [](Builder & b) { ggml_mul_mat_id(b.ctx(), b.f32({64, 32, 8, 2}), b.f32({64, 1, 5}), b.i32({2, 5})); },
     "as->ne[3] == 1"},
    {"MulMatIdOf4dB",
     [](Builder & b) { ggml_mul_mat_id(b.ctx(), b.f32({64, 32, 8}), b.f32({64, 1, 5, 2}), b.i32({2, 5})); },
     "b->ne[3] == 1"},
    {"MulMatIdOf3dIds",
     [](Builder & b) { ggml_mul_mat_id(b.ctx(), b.f32({64, 32, 8}), b.f32({64, 1, 5}), b.i32({2, 5, 2})); },
     "ids->ne[2] == 1 && ids->ne[3] == 1"},
    {"MulMatIdTokenCountsDiffer",
     [](Builder & b) { ggml_mul_mat_id(b.ctx(), b.f32({64, 32, 8}), b.f32({64, 1, 5}), b.i32({2, 4})); },
     "ids->ne[1] == b->ne[2]"},
    {"MulMatIdRowLengthsDiffer",
     [](Builder & b) { ggml_mul_mat_id(b.ctx(), b.f32({64, 32, 8}), b.f32({32, 1, 5}), b.i32({2, 5})); },
     "as->ne[0] == b->ne[0]"},
    {"MulMatIdExpertsNotAMultipleOfColumns",
     [](Builder & b) { ggml_mul_mat_id(b.ctx(), b.f32({64, 32, 8}), b.f32({64, 2, 5}), b.i32({3, 5})); },
     "ids->ne[0] % b->ne[1] == 0"},
    {"MulMatIdWithoutColumns",
     [](Builder & b) { ggml_mul_mat_id(b.ctx(), b.f32({64, 32, 8}), b.f32({64, 0, 5}), b.i32({3, 5})); },
     "ids->ne[0] % b->ne[1] == 0"},
    {"OutProdColumnsDiffer",
     [](Builder & b) { ggml_out_prod(b.ctx(), b.f32({8, 5}), b.f32({6, 4})); },
     "ggml_can_out_prod(a, b)"},
    {"OutProdOfTransposedA",
     [](Builder & b) { ggml_out_prod(b.ctx(), ggml_transpose(b.ctx(), b.f32({5, 5})), b.f32({6, 5})); },
     "!ggml_is_transposed(a)"},
    {"SoftMaxOfNonContiguous",
     [](Builder & b) { ggml_soft_max(b.ctx(), ggml_transpose(b.ctx(), b.f32({10, 4}))); },
     "ggml_is_contiguous(a)"},
    {"SoftMaxMaskOfI32",
     [](Builder & b) { ggml_soft_max_ext(b.ctx(), b.f32({10, 4}), b.i32({10, 4}), 1.0f, 0.0f); },
     "mask->type == GGML_TYPE_F16 || mask->type == GGML_TYPE_F32"},
    {"SoftMaxMaskNonContiguous",
     [](Builder & b) {
         // A square mask again: type and counts still fit after the transpose, so contiguity is
         // the only thing wrong.
         ggml_soft_max_ext(b.ctx(), b.f32({10, 10}), ggml_transpose(b.ctx(), b.f32({10, 10})), 1.0f, 0.0f);
     },
     "ggml_is_contiguous(mask)"},
    {"SoftMaxMask3d",
     [](Builder & b) { ggml_soft_max_ext(b.ctx(), b.f32({10, 4}), b.f32({10, 4, 2}), 1.0f, 0.0f); },
     "ggml_is_matrix(mask)"},
    {"SoftMaxMaskRowLength",
     [](Builder & b) { ggml_soft_max_ext(b.ctx(), b.f32({10, 4}), b.f32({12, 4}), 1.0f, 0.0f); },
     "mask->ne[0] == a->ne[0]"},
    {"SoftMaxMaskTooFewRows",
     [](Builder & b) { ggml_soft_max_ext(b.ctx(), b.f32({10, 4}), b.f32({10, 3}), 1.0f, 0.0f); },
     "mask->ne[1] >= a->ne[1]"},
    {"SoftMaxAlibiWithoutMask",
     [](Builder & b) { ggml_soft_max_ext(b.ctx(), b.f32({10, 4}), nullptr, 1.0f, 8.0f); },
     "mask"},
    {"RopeMode1",
     [](Builder & b) { ggml_rope(b.ctx(), b.f32({64, 8, 5}), b.i32({5}), 64, 1, 0); },
     ROPE_MODE_TEXT},
    {"RopeMode3",
     [](Builder & b) { ggml_rope_inplace(b.ctx(), b.f32({64, 8, 5}), b.i32({5}), 64, 3, 0); },
     ROPE_MODE_TEXT},
    {"RopeMatrixPositions",
     [](Builder & b) { ggml_rope(b.ctx(), b.f32({64, 8, 5}), b.i32({5, 2}), 64, 0, 0); },
     "ggml_is_vector(b)"},
    {"RopeF32Positions",
     [](Builder & b) { ggml_rope(b.ctx(), b.f32({64, 8, 5}), b.f32({5}), 64, 0, 0); },
     "b->type == GGML_TYPE_I32"},
    {"RopePositionCount",
     [](Builder & b) { ggml_rope(b.ctx(), b.f32({64, 8, 5}), b.i32({4}), 64, 0, 0); },
     "a->ne[2] == b->ne[0]"},
    {"RopeF16FrequencyFactors",
     [](Builder & b) {
         // The count of 32 is sufficient, which leaves the F16 type as the reason for refusal.
         ggml_rope_ext(b.ctx(), b.f32({64, 8, 5}), b.i32({5}), b.operand(GGML_TYPE_F16, {32}), 64, 0, 0, 0,
                       10000.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
     },
     "c->type == GGML_TYPE_F32"},
    {"RopeTooFewFrequencyFactors",
     [](Builder & b) {
         // 31 is one short of the 64 / 2 factors required; the bound is a minimum, not an exact
         // count.
         ggml_rope_ext(b.ctx(), b.f32({64, 8, 5}), b.i32({5}), b.f32({31}), 64, 0, 0, 0, 10000.0f, 1.0f, 0.0f,
                       1.0f, 0.0f, 0.0f);
     },
     "c->ne[0] >= n_dims / 2"},
    {"RopeBackWithFrequencyFactors",
     [](Builder & b) {
         // These 32 factors would be accepted by the forward form; the backward form takes none.
         ggml_rope_back(b.ctx(), b.f32({64, 8, 5}), b.i32({5}), b.f32({32}), 64, 0, 0, 0, 10000.0f, 1.0f, 0.0f,
                        1.0f, 0.0f, 0.0f, 0.0f, false);
     },
     "c == NULL && \"freq factors not implemented yet\""},
    {"RopeBackChatGlm",
     [](Builder & b) {
         // Mode 4 has its lowest bit clear, so it passes the odd-mode check and reaches the one
         // for bit 2. RopeSlotsOfThePlainForm shows the forward form accepting the same mode.
         ggml_rope_back(b.ctx(), b.f32({64, 8, 5}), b.i32({5}), nullptr, 64, 4, 0, 0, 10000.0f, 1.0f, 0.0f, 1.0f,
                        0.0f, 0.0f, 0.0f, false);
     },
     "(mode & 4) == 0 && \"ggml_rope_back() for ChatGLM not implemented yet\""},
    {"FlashAttnExtHeadSizesDiffer",
     [](Builder & b) { ggml_flash_attn_ext(b.ctx(), b.f32({64, 7, 8}), b.f32({128, 9, 8}), b.f32({128, 9, 8}), nullptr, 1.0f, 0.0f); },
     "ggml_can_mul_mat(k, q)"},
    {"FlashAttnExtMaskOfF32",
     [](Builder & b) {
         // Soft-max takes an F32 mask but fused attention does not. The 32 x 32 size would be
         // valid.
         ggml_flash_attn_ext(b.ctx(), b.f32({64, 7, 8}), b.f32({64, 32, 8}), b.f32({64, 32, 8}), b.f32({32, 32}),
                             1.0f, 0.0f);
     },
     "mask->type == GGML_TYPE_F16"},
    {"FlashAttnExtMaskNonContiguous",
     [](Builder & b) {
         // The type is right and the square size survives the transpose, so the contiguity check
         // is the one reached.
         ggml_flash_attn_ext(b.ctx(), b.f32({64, 7, 8}), b.f32({64, 32, 8}), b.f32({64, 32, 8}),
                             ggml_transpose(b.ctx(), b.operand(GGML_TYPE_F16, {32, 32})), 1.0f, 0.0f);
     },
     "ggml_is_contiguous(mask)"},
    {"FlashAttnExtMask3d",
     [](Builder & b) {
         ggml_flash_attn_ext(b.ctx(), b.f32({64, 7, 8}), b.f32({64, 32, 8}), b.f32({64, 32, 8}), b.operand(GGML_TYPE_F16, {32, 32, 2}),
                             1.0f, 0.0f);
     },
     "mask->ne[2] == 1"},
    {"FlashAttnExtMask4d",
     [](Builder & b) {
         // The third count is 1, so the check before this one passes and the fourth count is what
         // fails.
         ggml_flash_attn_ext(b.ctx(), b.f32({64, 7, 8}), b.f32({64, 32, 8}), b.f32({64, 32, 8}),
                             b.operand(GGML_TYPE_F16, {32, 32, 1, 2}), 1.0f, 0.0f);
     },
     "mask->ne[3] == 1"},
    {"FlashAttnExtMaskNotPadded",
     [](Builder & b) {
         // 16 rows cover the 7 queries, but not the query count once it is padded, so a mask that
         // is merely big enough is still refused.
         ggml_flash_attn_ext(b.ctx(), b.f32({64, 7, 8}), b.f32({64, 32, 8}), b.f32({64, 32, 8}), b.operand(GGML_TYPE_F16, {32, 16}),
                             1.0f, 0.0f);
     },
     FA_MASK_TEXT},
    {"FlashAttnExtAlibiWithoutMask",
     [](Builder & b) { ggml_flash_attn_ext(b.ctx(), b.f32({64, 7, 8}), b.f32({64, 32, 8}), b.f32({64, 32, 8}), nullptr, 1.0f, 8.0f); },
     "mask"},
    {"FlashAttnExtSetPrecOfAnotherOp",
     [](Builder & b) { ggml_flash_attn_ext_set_prec(ggml_mul_mat(b.ctx(), b.f32({4, 2}), b.f32({4, 2})), GGML_PREC_F32); },
     "a->op == GGML_OP_FLASH_ATTN_EXT"},
    {"FlashAttnBackAlwaysStops",
     [](Builder & b) {
         ggml_tensor * t = b.f32({64, 7, 8});
         ggml_flash_attn_back(b.ctx(), t, t, t, t, true);
     },
     "false && \"TODO: adapt to ggml_flash_attn_ext() changes\""},
};
OPS_DEATH_SUITE(NnDeathTest, kDeaths);

TEST(Nn, PrecisionSlots) {
    Builder b;
    ggml_tensor * mm = ggml_mul_mat(b.ctx(), b.f32({4, 2}), b.f32({4, 3}));
    // The precision sits in slot 0 and starts at the default.
    EXPECT_EQ(slot_i32(mm, 0), GGML_PREC_DEFAULT);
    // The setter changes the node it is given and builds no new one, so the same pointer shows the
    // new value.
    ggml_mul_mat_set_prec(mm, GGML_PREC_F32);
    EXPECT_EQ(slot_i32(mm, 0), GGML_PREC_F32);
    EXPECT_TRUE(slots_zero_from(mm, 1));

    // Fused attention keeps two floats first, the scale and the bias limit, so its precision goes
    // to slot 2 instead of 0.
    ggml_tensor * fa = ggml_flash_attn_ext(b.ctx(), b.f32({64, 7, 8}), b.f32({64, 32, 8}), b.f32({64, 32, 8}),
                                           b.operand(GGML_TYPE_F16, {32, 32}), 0.125f, 2.0f);
    EXPECT_EQ(slot_f32(fa, 0), 0.125f);
    EXPECT_EQ(slot_f32(fa, 1), 2.0f);
    EXPECT_EQ(slot_i32(fa, 2), GGML_PREC_DEFAULT);
    ggml_flash_attn_ext_set_prec(fa, GGML_PREC_F32);
    EXPECT_EQ(slot_i32(fa, 2), GGML_PREC_F32);
    // Setting the precision must leave the floats alone; written to slot 0, as for a matrix
    // product, it would overwrite the scale.
    EXPECT_EQ(slot_f32(fa, 0), 0.125f);
    EXPECT_EQ(slot_f32(fa, 1), 2.0f);
    EXPECT_TRUE(slots_zero_from(fa, 3));
}

TEST(Nn, SoftMaxSlots) {
    Builder b;
    ggml_tensor * plain = ggml_soft_max(b.ctx(), b.f32({10, 4}));
    // The plain form fills the same slots as the extended one with neutral values, scale 1 and
    // bias limit 0, so both can be read alike.
    EXPECT_EQ(slot_f32(plain, 0), 1.0f);
    EXPECT_EQ(slot_f32(plain, 1), 0.0f);
    // 8 mask rows for 4 rows of a are accepted, since the mask needs at least as many rows.
    ggml_tensor * ext = ggml_soft_max_ext(b.ctx(), b.f32({10, 4}), b.f32({10, 8}), 0.5f, 4.0f);
    EXPECT_EQ(slot_f32(ext, 0), 0.5f);
    EXPECT_EQ(slot_f32(ext, 1), 4.0f);
    EXPECT_TRUE(slots_zero_from(ext, 2));
}

TEST(Nn, RopeSlotsOfThePlainForm) {
    Builder b;
    // Fewer dimensions than the row length may be rotated: 32 of 64.
    ggml_tensor * r = ggml_rope(b.ctx(), b.f32({64, 8, 5}), b.i32({5}), 32, 2, 512);
    // Slot 0 is always 0 in this layout and the arguments begin at slot 1: dimension count, mode
    // and context size, then the original context size in slot 4.
    EXPECT_EQ(slot_i32(r, 0), 0);
    EXPECT_EQ(slot_i32(r, 1), 32);
    EXPECT_EQ(slot_i32(r, 2), 2);
    EXPECT_EQ(slot_i32(r, 3), 512);
    EXPECT_EQ(slot_i32(r, 4), 0);
    // From slot 5 on the values are floats: frequency base and scale, extrapolation factor,
    // attention factor, the fast and slow betas, and the xPos base in slot 11. The plain form
    // supplies the neutral defaults, and the attention factor is 1 because it multiplies.
    EXPECT_EQ(slot_f32(r, 5), 10000.0f);
    EXPECT_EQ(slot_f32(r, 6), 1.0f);
    EXPECT_EQ(slot_f32(r, 7), 0.0f);
    EXPECT_EQ(slot_f32(r, 8), 1.0f);
    EXPECT_EQ(slot_f32(r, 9), 0.0f);
    EXPECT_EQ(slot_f32(r, 10), 0.0f);
    EXPECT_EQ(slot_f32(r, 11), 0.0f);
    // The xPos direction flag in slot 12 is an integer, and 0 here.
    EXPECT_TRUE(slots_zero_from(r, 12));
    // ChatGLM's mode 4 is accepted by the forward form.
    EXPECT_EQ(slot_i32(ggml_rope(b.ctx(), b.f32({64, 8, 5}), b.i32({5}), 32, 4, 0), 2), 4);
}

TEST(Nn, RopeSlotsOfTheYarnAndXposForms) {
    Builder b;
    ggml_tensor * a = b.f32({64, 8, 5});
    ggml_tensor * pos = b.i32({5});
    ggml_tensor * r = ggml_rope_custom(b.ctx(), a, pos, 64, 0, 0, 4096, 500000.0f, 0.25f, 1.0f, 0.9f, 32.0f, 1.0f);
    // The first six values are the arguments in order, for slots 5 to 10. The closing 0 is slot
    // 11, the xPos base, which this form does not take.
    const float floats[] = {500000.0f, 0.25f, 1.0f, 0.9f, 32.0f, 1.0f, 0.0f};
    EXPECT_EQ(slot_i32(r, 4), 4096);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(slot_f32(r, 5 + i), floats[i]) << "slot " << 5 + i;
    }
    // This form has no parameter for frequency factors, so the third source stays empty.
    EXPECT_EQ(r->src[2], nullptr);
    EXPECT_EQ(ggml_rope_custom_inplace(b.ctx(), a, pos, 64, 0, 0, 4096, 1e4f, 1, 0, 1, 0, 0)->view_src, a);
    EXPECT_EQ(ggml_rope_ext_inplace(b.ctx(), a, pos, nullptr, 64, 0, 0, 4096, 1e4f, 1, 0, 1, 0, 0)->view_src, a);

    // The xPos form takes only dimensions, base and direction. Mode and context size become 0 and
    // the frequency base 10000.
    ggml_tensor * down = ggml_rope_xpos_inplace(b.ctx(), a, pos, 48, 512.0f, true);
    EXPECT_EQ(slot_i32(down, 1), 48);
    EXPECT_EQ(slot_i32(down, 2), 0);
    EXPECT_EQ(slot_i32(down, 3), 0);
    EXPECT_EQ(slot_f32(down, 5), 10000.0f);
    // The 512 goes to slot 11 and must not be mistaken for the frequency base in slot 5.
    EXPECT_EQ(slot_f32(down, 11), 512.0f);
    EXPECT_EQ(slot_i32(down, 12), 1);
    EXPECT_EQ(down->view_src, a);
    EXPECT_EQ(slot_i32(ggml_rope_xpos_inplace(b.ctx(), a, pos, 48, 512.0f, false), 12), 0);

    // The backward form takes every parameter from the caller and must use the same slots as the
    // forward one. Its context size 128, scale 0.5, xPos base 256 and direction are set to values
    // that differ from the defaults, so a dropped or shifted argument shows.
    ggml_tensor * back = ggml_rope_back(b.ctx(), a, pos, nullptr, 64, 2, 128, 4096, 1e4f, 0.5f, 1.0f, 1.0f, 32.0f,
                                        1.0f, 256.0f, true);
    EXPECT_EQ(slot_i32(back, 3), 128);
    EXPECT_EQ(slot_f32(back, 6), 0.5f);
    EXPECT_EQ(slot_f32(back, 11), 256.0f);
    EXPECT_EQ(slot_i32(back, 12), 1);
}

TEST(Nn, YarnCorrectionRange) {
    float dims[2];
    // The dimension for a beta is n_dims * ln(n_ctx_orig / (beta * 2 pi)) / (2 * ln(base)). For
    // beta 32 that is about 20.94, rounded down to 20; for beta 1 about 45.03, rounded up to 46.
    // Rounding outwards keeps both ends inside the range, and makes the exact float comparisons
    // possible.
    ggml_rope_yarn_corr_dims(128, 4096, 10000.0f, 32.0f, 1.0f, dims);
    EXPECT_EQ(dims[0], 20.0f);
    EXPECT_EQ(dims[1], 46.0f);
    // A beta_fast beyond n_ctx_orig / (2 pi) turns the correction negative: clamped to 0.
    ggml_rope_yarn_corr_dims(128, 4096, 10000.0f, 4096.0f, 1.0f, dims);
    EXPECT_EQ(dims[0], 0.0f);
    // A tiny beta_slow pushes the end past the last dimension: clamped to n_dims - 1.
    ggml_rope_yarn_corr_dims(128, 4096, 10000.0f, 32.0f, 1e-6f, dims);
    EXPECT_EQ(dims[1], 127.0f);
}

TEST(Nn, FlashAttnExtAcceptsAMaskOfPaddedRows) {
    Builder b;
    ggml_tensor * q = b.f32({64, 7, 8});
    ggml_tensor * k = b.f32({64, 40, 8});
    // The row count only has a lower bound: 33 is accepted although it is no multiple of 32. The
    // 40 columns match the 40 keys, and the 7 queries stay the same throughout.
    for (int64_t rows : {32, 33, 64}) {
        // k serves as both keys and values, and the bias limit of 8.0 is allowed because a mask is
        // given.
        ggml_tensor * r = ggml_flash_attn_ext(b.ctx(), q, k, k, b.operand(GGML_TYPE_F16, {40, rows}), 1.0f, 8.0f);
        EXPECT_EQ(r->op, GGML_OP_FLASH_ATTN_EXT) << rows;
    }
}

} // namespace
