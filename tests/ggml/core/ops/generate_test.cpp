// Generated tensors, sorting and the state-space constructors: counts, slots, the two-node top-k
// and the refused operands in the order they are tested.
#include "op_test_support.h"

#include <cmath>

namespace {

using namespace ops_test;

// A row holds a name, a lambda that builds one tensor, then what is expected of it: op, type, the
// four ne counts, the labels of the operands recorded as sources in order, and whether it carries
// a gradient. In the first row 10 / 3 is rounded up to 4, for the values 0, 3, 6 and 9. An odd
// embedding dimension is padded to the next even one, so 7 gives rows of 8 for 6 timesteps.
// Argsort returns I32 indices and carries no gradient, even though its operand is a parameter.
const NodeCase kNodes[] = {
    {"ArangeRoundsTheCountUp",
     [](Builder & b) { return ggml_arange(b.ctx(), 0.0f, 10.0f, 3.0f); },
     GGML_OP_ARANGE, GGML_TYPE_F32, {4, 1, 1, 1}, {}, false},
    {"TimestepEmbeddingOfOddDimension",
     [](Builder & b) { return ggml_timestep_embedding(b.ctx(), b.f32({6}, "a"), 7, 10000); },
     GGML_OP_TIMESTEP_EMBEDDING, GGML_TYPE_F32, {8, 6, 1, 1}, {"a"}, false},
    {"ArgsortKeepsTheCounts",
     [](Builder & b) { return ggml_argsort(b.ctx(), b.param(b.f32({9, 4, 3}, "a")), GGML_SORT_ORDER_ASC); },
     GGML_OP_ARGSORT, GGML_TYPE_I32, {9, 4, 3, 1}, {"a"}, false},
    {"SsmConv",
     [](Builder & b) {
         // The weights {4, 16} fix a convolution width of 4 and 16 channels, so the state holds 4
         // - 1 = 3 columns for each of its 2 sequences. The result is one flat F32 vector with the
         // outputs and the new states together: 16 * 5 + 4 * 16 * 2 = 80 + 128 = 208. The state
         // part uses the full width 4, not the 3 of the input state.
         return ggml_ssm_conv(b.ctx(), b.f32({3, 16, 2}, "a"), b.f32({16, 5}, "b"), b.f32({4, 16}, "c"),
                              b.i32({2, 5}, "d"));
     },
     GGML_OP_SSM_CONV, GGML_TYPE_F32, {208, 1, 1, 1}, {"a", "b", "c", "d"}, false},
    {"SsmScan",
     [](Builder & b) {
         // Here the state is {8, 16, 2}, and the flat result joins 16 * 5 = 80 outputs with 8 * 16
         // * 2 = 256 state values, 336 in all. All seven operands must be recorded as sources, in
         // argument order.
         return ggml_ssm_scan(b.ctx(), b.f32({8, 16, 2}, "a"), b.f32({16, 5}, "b"), b.f32({16, 5}, "c"),
                              b.f32({8, 16}, "d"), b.f32({8, 5}, "e"), b.f32({8, 5}, "f"), b.i32({2, 5}, "g"));
     },
     GGML_OP_SSM_SCAN, GGML_TYPE_F32, {16 * 5 + 8 * 16 * 2, 1, 1, 1}, {"a", "b", "c", "d", "e", "f", "g"}, false},
};

OPS_NODE_SUITE(GenerateNodes, kNodes);

// The text in a row is the condition whose failure must stop the call, so it has to change
// together with the assertion in the constructor. The SsmConv rows start from the valid call in
// kNodes and change a single operand, so that no other check can answer first. Top-k of 6 fails
// because the rows hold 5 values. In the rows that overflow the count, 1e30 / 1e-30 is already
// infinite as a float, while 1e19 is finite but above 2^63, which is about 9.22e18.
const DeathCase kDeaths[] = {
    {"ArangeOfAnEmptyRange", [](Builder & b) { ggml_arange(b.ctx(), 5.0f, 5.0f, 1.0f); }, "stop > start"},
    {"ArangeWithANegativeStep", [](Builder & b) { ggml_arange(b.ctx(), 0.0f, 5.0f, -1.0f); }, "step > 0"},
    // Counts no int64 holds: an infinite range, a quotient past 2^63, and inf / inf.
    {"ArangeOverAnInfiniteRange", [](Builder & b) { ggml_arange(b.ctx(), 0.0f, INFINITY, 1.0f); }, "steps >= 0"},
    {"ArangeOfMoreThan2To63Steps", [](Builder & b) { ggml_arange(b.ctx(), 0.0f, 1e19f, 1.0f); }, "steps >= 0"},
    {"ArangeWithAStepThatOverflowsTheCount",
     [](Builder & b) { ggml_arange(b.ctx(), 0.0f, 1e30f, 1e-30f); }, "steps >= 0"},
    {"ArangeWithAnInfiniteStepOverAnInfiniteRange",
     [](Builder & b) { ggml_arange(b.ctx(), -INFINITY, INFINITY, INFINITY); }, "steps >= 0"},
    {"TimestepEmbeddingRefusesGradients",
     [](Builder & b) { ggml_timestep_embedding(b.ctx(), b.param(b.f32({6})), 8, 10000); },
     "false"},
    {"TopKLargerThanARow", [](Builder & b) { ggml_top_k(b.ctx(), b.f32({5, 2}), 6); }, "a->ne[0] >= k"},
    {"SsmConvOf4dState",
     [](Builder & b) { ggml_ssm_conv(b.ctx(), b.f32({3, 16, 2, 2}), b.f32({16, 5}), b.f32({4, 16}), b.i32({2, 5})); },
     "ggml_is_3d(s)"},
    {"SsmConvOf3dInput",
     [](Builder & b) { ggml_ssm_conv(b.ctx(), b.f32({3, 16, 2}), b.f32({16, 5, 2}), b.f32({4, 16}), b.i32({2, 5})); },
     "ggml_is_matrix(x)"},
    {"SsmConvOf3dWeights",
     [](Builder & b) { ggml_ssm_conv(b.ctx(), b.f32({3, 16, 2}), b.f32({16, 5}), b.f32({4, 16, 2}), b.i32({2, 5})); },
     "ggml_is_matrix(c)"},
    {"SsmConvOf3dSequences",
     [](Builder & b) { ggml_ssm_conv(b.ctx(), b.f32({3, 16, 2}), b.f32({16, 5}), b.f32({4, 16}), b.i32({2, 5, 2})); },
     "ggml_is_matrix(sq)"},
    {"SsmConvOfF32Sequences",
     [](Builder & b) { ggml_ssm_conv(b.ctx(), b.f32({3, 16, 2}), b.f32({16, 5}), b.f32({4, 16}), b.f32({2, 5})); },
     "sq->type == GGML_TYPE_I32"},
    {"SsmConvStateLength",
     [](Builder & b) { ggml_ssm_conv(b.ctx(), b.f32({4, 16, 2}), b.f32({16, 5}), b.f32({4, 16}), b.i32({2, 5})); },
     "s->ne[0] == d_conv - 1"},
    {"SsmConvStateChannels",
     [](Builder & b) { ggml_ssm_conv(b.ctx(), b.f32({3, 8, 2}), b.f32({16, 5}), b.f32({4, 16}), b.i32({2, 5})); },
     "s->ne[1] == d_inner"},
    {"SsmConvInputChannels",
     [](Builder & b) { ggml_ssm_conv(b.ctx(), b.f32({3, 16, 2}), b.f32({8, 5}), b.f32({4, 16}), b.i32({2, 5})); },
     "x->ne[0] == d_inner"},
    {"SsmConvSequenceCount",
     [](Builder & b) { ggml_ssm_conv(b.ctx(), b.f32({3, 16, 2}), b.f32({16, 5}), b.f32({4, 16}), b.i32({3, 5})); },
     "sq->ne[0] == n_kv"},
    {"SsmConvTokenCount",
     [](Builder & b) { ggml_ssm_conv(b.ctx(), b.f32({3, 16, 2}), b.f32({16, 5}), b.f32({4, 16}), b.i32({2, 4})); },
     "sq->ne[1] == n_tokens"},
    {"SsmConvRefusesGradientsLast",
     [](Builder & b) {
         // All shapes and types are valid here, so the call passes every operand check and stops
         // only at the gradient one, whose condition is the bare text "false".
         ggml_ssm_conv(b.ctx(), b.f32({3, 16, 2}), b.f32({16, 5}), b.param(b.f32({4, 16})), b.i32({2, 5}));
     },
     "false"},
    {"SsmScanOfNonContiguousState",
     [](Builder & b) {
         // Transposing {16, 8, 2} gives the expected counts {8, 16, 2}, so only the strides are
         // wrong and the contiguity check has to catch it.
         ggml_ssm_scan(b.ctx(), ggml_transpose(b.ctx(), b.f32({16, 8, 2})), b.f32({16, 5}), b.f32({16, 5}),
                       b.f32({8, 16}), b.f32({8, 5}), b.f32({8, 5}), b.i32({2, 5}));
     },
     "ggml_is_contiguous(s)"},
    {"SsmScanOfF32Sequences",
     [](Builder & b) {
         // The sequence tensor has the right counts {2, 5}; only its F32 type is refused.
         ggml_ssm_scan(b.ctx(), b.f32({8, 16, 2}), b.f32({16, 5}), b.f32({16, 5}), b.f32({8, 16}), b.f32({8, 5}),
                       b.f32({8, 5}), b.f32({2, 5}));
     },
     "sq->type == GGML_TYPE_I32"},
    {"SsmScanOfStridedB",
     [](Builder & b) {
         // The transposed {5, 8} has the right counts {8, 5}, but its neighbouring elements lie 5
         // * 4 = 20 bytes apart instead of 4.
         ggml_ssm_scan(b.ctx(), b.f32({8, 16, 2}), b.f32({16, 5}), b.f32({16, 5}), b.f32({8, 16}),
                       ggml_transpose(b.ctx(), b.f32({5, 8})), b.f32({8, 5}), b.i32({2, 5}));
     },
     "B->nb[0] == ggml_type_size(B->type)"},
    {"SsmScanStepShape",
     [](Builder & b) {
         // The step tensor covers 4 tokens while the input covers 5.
         ggml_ssm_scan(b.ctx(), b.f32({8, 16, 2}), b.f32({16, 5}), b.f32({16, 4}), b.f32({8, 16}), b.f32({8, 5}),
                       b.f32({8, 5}), b.i32({2, 5}));
     },
     "ggml_are_same_shape(x, dt)"},
    {"SsmScanInputChannels",
     [](Builder & b) {
         // Input and step both shrink to 12 channels: if only the input changed, the same-shape
         // check would fail first and hide the comparison with the state's 16.
         ggml_ssm_scan(b.ctx(), b.f32({8, 16, 2}), b.f32({12, 5}), b.f32({12, 5}), b.f32({8, 16}), b.f32({8, 5}),
                       b.f32({8, 5}), b.i32({2, 5}));
     },
     "x->ne[0] == d_inner"},
    {"SsmScanCTokens",
     [](Builder & b) {
         // B keeps its 5 tokens and only C drops to 4, so the failure belongs to C's own count.
         ggml_ssm_scan(b.ctx(), b.f32({8, 16, 2}), b.f32({16, 5}), b.f32({16, 5}), b.f32({8, 16}), b.f32({8, 5}),
                       b.f32({8, 4}), b.i32({2, 5}));
     },
     "C->ne[1] == n_tokens"},
    {"SsmScanRefusesGradientsLast",
     [](Builder & b) {
         // The parameter is the last operand, the I32 sequence tensor: a gradient on that one
         // alone is enough for refusal.
         ggml_ssm_scan(b.ctx(), b.f32({8, 16, 2}), b.f32({16, 5}), b.f32({16, 5}), b.f32({8, 16}), b.f32({8, 5}),
                       b.f32({8, 5}), b.param(b.i32({2, 5})));
     },
     "false"},
};
OPS_DEATH_SUITE(GenerateDeathTest, kDeaths);

TEST(Generate, ArangeAndEmbeddingSlots) {
    Builder b;
    ggml_tensor * r = ggml_arange(b.ctx(), 0.5f, 2.0f, 0.25f);
    // (2.0 - 0.5) / 0.25 is exactly 6; all three values are exact in binary, so rounding up adds
    // nothing.
    EXPECT_EQ(r->ne[0], 6);
    // Start, stop and step are stored as floats in slots 0 to 2, and the slots after them must
    // stay zero.
    EXPECT_EQ(slot_f32(r, 0), 0.5f);
    EXPECT_EQ(slot_f32(r, 1), 2.0f);
    EXPECT_EQ(slot_f32(r, 2), 0.25f);
    EXPECT_TRUE(slots_zero_from(r, 3));
    ggml_tensor * e = ggml_timestep_embedding(b.ctx(), b.f32({6}), 7, 10000);
    EXPECT_EQ(slot_i32(e, 0), 7); // the argument, not the padded row length
    EXPECT_EQ(slot_i32(e, 1), 10000);
    EXPECT_TRUE(slots_zero_from(e, 2));
}

TEST(Generate, TopKIsAViewOfADescendingSort) {
    Builder b;
    ggml_tensor * a = b.f32({10, 4, 3});
    // Top-k has no op of its own: it returns a view of the first k entries of each sorted row, so
    // the sort node is reached through src[0].
    ggml_tensor * r = ggml_top_k(b.ctx(), a, 3);
    EXPECT_EQ(r->op, GGML_OP_VIEW);
    EXPECT_EQ(r->type, GGML_TYPE_I32);
    const int64_t ne[] = {3, 4, 3, 1};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(r->ne[i], ne[i]);
    }
    ggml_tensor * sorted = r->src[0];
    // ASSERT rather than EXPECT, because the checks below read this node as a sort and mean
    // nothing for another op.
    ASSERT_EQ(sorted->op, GGML_OP_ARGSORT);
    EXPECT_EQ(sorted->src[0], a);
    EXPECT_EQ(slot_i32(sorted, 0), GGML_SORT_ORDER_DESC);
    // The view narrows rows from 10 to 3 entries but keeps the sort's strides, so consecutive rows
    // remain 10 * 4 = 40 bytes apart. Packed strides of 12 bytes would read the wrong indices from
    // the second row on.
    EXPECT_EQ(r->nb[1], sorted->nb[1]);
    EXPECT_EQ(r->nb[2], sorted->nb[2]);
    EXPECT_EQ(r->nb[3], sorted->nb[3]);
    // The view starts at byte 0; with the descending order this selects the indices of the largest
    // values.
    EXPECT_EQ(ggml_get_op_params_u64(r, 0), 0u);
    // The bound is inclusive: k may equal the row length of 10.
    EXPECT_EQ(ggml_top_k(b.ctx(), a, 10)->ne[0], 10); // a whole row
}

} // namespace
