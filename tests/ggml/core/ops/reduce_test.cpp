// Reductions, repetition, activations and normalisations: recorded nodes, parameter slots, the
// gradient rules (refusing, in-place, second operand ignored) and the identity case of REPEAT_BACK.
#include "op_test_support.h"

namespace {

using namespace ops_test;

// Each row pairs one constructor call with the record it must leave; expect_node runs build in a
// fresh Builder and compares op, type, counts, source slots and gradient. Slots past the source
// column must be null, so the REPEAT row that lists only "a" also shows that b lends its shape
// without being recorded. A row that marks an operand with param yet expects no gradient shows the
// mark being dropped; the calls that refuse it sit in kDeaths.
const NodeCase kNodes[] = {
    {"SumIsOneElementOfTheType",
     [](Builder & b) { return ggml_sum(b.ctx(), b.param(b.operand(GGML_TYPE_F16, {5, 4, 3}, "a"))); },
     GGML_OP_SUM, GGML_TYPE_F16, {1, 1, 1, 1}, {"a"}, true},
    {"SumRowsKeepsTheRows",
     [](Builder & b) { return ggml_sum_rows(b.ctx(), b.f32({5, 4, 3, 2}, "a")); },
     GGML_OP_SUM_ROWS, GGML_TYPE_F32, {1, 4, 3, 2}, {"a"}, false},
    {"MeanIsF32",
     [](Builder & b) { return ggml_mean(b.ctx(), b.operand(GGML_TYPE_F16, {5, 4, 3}, "a")); },
     GGML_OP_MEAN, GGML_TYPE_F32, {1, 4, 3, 1}, {"a"}, false},
    {"ArgmaxGivesOneIndexPerRow",
     [](Builder & b) { return ggml_argmax(b.ctx(), b.f32({10, 6}, "a")); },
     GGML_OP_ARGMAX, GGML_TYPE_I32, {6, 1, 1, 1}, {"a"}, false},
    {"RepeatTakesTheShapeNotTheSource",
     [](Builder & b) { return ggml_repeat(b.ctx(), b.param(b.f32({2, 1, 3}, "a")), b.param(b.f32({4, 5, 3}, "b"))); },
     GGML_OP_REPEAT, GGML_TYPE_F32, {4, 5, 3, 1}, {"a"}, true},
    {"RepeatBackSumsIntoTheShape",
     [](Builder & b) { return ggml_repeat_back(b.ctx(), b.f32({4, 6}, "a"), b.f32({2, 3}, "b")); },
     GGML_OP_REPEAT_BACK, GGML_TYPE_F32, {2, 3, 1, 1}, {"a"}, false},
    {"RepeatBackOfEqualShapesWithAGradient",
     [](Builder & b) { return ggml_repeat_back(b.ctx(), b.param(b.f32({4, 6}, "a")), b.f32({4, 6}, "b")); },
     GGML_OP_REPEAT_BACK, GGML_TYPE_F32, {4, 6, 1, 1}, {"a"}, true},
    {"UnaryIsDifferentiable",
     [](Builder & b) { return ggml_gelu(b.ctx(), b.param(b.f32({8, 2}, "a"))); },
     GGML_OP_UNARY, GGML_TYPE_F32, {8, 2, 1, 1}, {"a"}, true},
    {"UnaryByCode",
     [](Builder & b) { return ggml_unary(b.ctx(), b.param(b.operand(GGML_TYPE_F16, {8, 2}, "a")), GGML_UNARY_OP_TANH); },
     GGML_OP_UNARY, GGML_TYPE_F16, {8, 2, 1, 1}, {"a"}, true},
    {"UnaryInplaceByCode",
     [](Builder & b) { return ggml_unary_inplace(b.ctx(), b.param(b.f32({8, 2}, "a")), GGML_UNARY_OP_RELU); },
     GGML_OP_UNARY, GGML_TYPE_F32, {8, 2, 1, 1}, {"a"}, false},
    {"UnaryInplaceNeverHasAGradient",
     [](Builder & b) { return ggml_silu_inplace(b.ctx(), b.param(b.f32({8, 2}, "a"))); },
     GGML_OP_UNARY, GGML_TYPE_F32, {8, 2, 1, 1}, {"a"}, false},
    {"LeakyReluCopying",
     [](Builder & b) { return ggml_leaky_relu(b.ctx(), b.param(b.f32({8}, "a")), 0.1f, false); },
     GGML_OP_LEAKY_RELU, GGML_TYPE_F32, {8, 1, 1, 1}, {"a"}, true},
    {"LeakyReluInplace",
     [](Builder & b) { return ggml_leaky_relu(b.ctx(), b.param(b.f32({8}, "a")), 0.1f, true); },
     GGML_OP_LEAKY_RELU, GGML_TYPE_F32, {8, 1, 1, 1}, {"a"}, false},
    {"SiluBackConsultsBothOperands",
     [](Builder & b) { return ggml_silu_back(b.ctx(), b.f32({8, 3}, "a"), b.param(b.f32({8, 3}, "b"))); },
     GGML_OP_SILU_BACK, GGML_TYPE_F32, {8, 3, 1, 1}, {"a", "b"}, true},
    {"NormWithoutGradients",
     [](Builder & b) { return ggml_norm(b.ctx(), b.f32({16, 4}, "a"), 1e-5f); },
     GGML_OP_NORM, GGML_TYPE_F32, {16, 4, 1, 1}, {"a"}, false},
    {"NormInplaceAcceptsAGradientAndDropsIt",
     [](Builder & b) { return ggml_norm_inplace(b.ctx(), b.param(b.f32({16, 4}, "a")), 1e-5f); },
     GGML_OP_NORM, GGML_TYPE_F32, {16, 4, 1, 1}, {"a"}, false},
    {"RmsNormIsDifferentiable",
     [](Builder & b) { return ggml_rms_norm(b.ctx(), b.param(b.f32({16, 4}, "a")), 1e-6f); },
     GGML_OP_RMS_NORM, GGML_TYPE_F32, {16, 4, 1, 1}, {"a"}, true},
    {"RmsNormInplaceNeverHasAGradient",
     [](Builder & b) { return ggml_rms_norm_inplace(b.ctx(), b.param(b.f32({16, 4}, "a")), 1e-6f); },
     GGML_OP_RMS_NORM, GGML_TYPE_F32, {16, 4, 1, 1}, {"a"}, false},
    {"RmsNormBackIgnoresTheSecondGradient",
     [](Builder & b) { return ggml_rms_norm_back(b.ctx(), b.f32({16, 4}, "a"), b.param(b.f32({16, 4}, "b")), 1e-6f); },
     GGML_OP_RMS_NORM_BACK, GGML_TYPE_F32, {16, 4, 1, 1}, {"a", "b"}, false},
    {"RmsNormBackFollowsTheFirst",
     [](Builder & b) { return ggml_rms_norm_back(b.ctx(), b.param(b.f32({16, 4}, "a")), b.f32({16, 4}, "b"), 1e-6f); },
     GGML_OP_RMS_NORM_BACK, GGML_TYPE_F32, {16, 4, 1, 1}, {"a", "b"}, true},
    {"GroupNormInplaceAcceptsAGradientAndDropsIt",
     [](Builder & b) { return ggml_group_norm_inplace(b.ctx(), b.param(b.f32({8, 8, 32}, "a")), 4); },
     GGML_OP_GROUP_NORM, GGML_TYPE_F32, {8, 8, 32, 1}, {"a"}, false},
};
// A further case needs only a row in kNodes: the macro derives the suite class, its one test body
// and the instantiation.
OPS_NODE_SUITE(ReduceNodes, kNodes);

// Operands stay unnamed because there is no node to compare afterwards. The text column is the
// asserted condition as written in the source, escaped by assert_regex before matching. Calls that
// refuse a gradient assert the constant false, so for those rows only the row name tells the
// reason. REPEAT_BACK asks its question the other way round from REPEAT: b has to tile a, and 4 is
// no multiple of 3.
const DeathCase kDeaths[] = {
    {"MeanRefusesGradients", [](Builder & b) { ggml_mean(b.ctx(), b.param(b.f32({4}))); }, "false"},
    {"ArgmaxOfA3dTensor", [](Builder & b) { ggml_argmax(b.ctx(), b.f32({4, 3, 2})); }, "ggml_is_matrix(a)"},
    {"ArgmaxRefusesGradients", [](Builder & b) { ggml_argmax(b.ctx(), b.param(b.f32({4, 3}))); }, "false"},
    {"RepeatIntoNonMultiple", [](Builder & b) { ggml_repeat(b.ctx(), b.f32({3}), b.f32({4})); }, "ggml_can_repeat(a, b)"},
    {"RepeatBackFromNonMultiple",
     [](Builder & b) { ggml_repeat_back(b.ctx(), b.f32({4}), b.f32({3})); },
     "ggml_can_repeat(b, a)"},
    {"NormRefusesGradients", [](Builder & b) { ggml_norm(b.ctx(), b.param(b.f32({4})), 1e-5f); }, "false"},
    {"GroupNormRefusesGradients", [](Builder & b) { ggml_group_norm(b.ctx(), b.param(b.f32({4, 4, 4})), 2); }, "false"},
};
// googletest runs suites whose names end in DeathTest before the others, so keep that ending. The
// Builder is made inside the death statement, so the context belongs to the child that stops and
// the parent has nothing to free.
OPS_DEATH_SUITE(ReduceDeathTest, kDeaths);

// Summing back into an equal shape would change nothing, so the operand itself comes back instead
// of a new node. With a gradient on a the shortcut is not taken, as the row
// RepeatBackOfEqualShapesWithAGradient shows.
TEST(Reduce, RepeatBackOfEqualShapesWithoutGradientIsTheOperand) {
    Builder b;
    ggml_tensor * a = b.f32({4, 6});
    EXPECT_EQ(ggml_repeat_back(b.ctx(), a, b.f32({4, 6})), a);
}

// One activation in both forms. A null inplace marks a function tested in the copying form only,
// so the loop must check it before calling.
struct UnaryRow {
    ggml_tensor * (*copying)(ggml_context *, ggml_tensor *);
    ggml_tensor * (*inplace)(ggml_context *, ggml_tensor *);
    ggml_unary_op op;
};

// Every named activation records its function code in slot 0; the in-place forms view a.
TEST(Reduce, NamedActivationsRecordTheirCode) {
    const UnaryRow rows[] = {
        {ggml_abs, ggml_abs_inplace, GGML_UNARY_OP_ABS},
        {ggml_sgn, ggml_sgn_inplace, GGML_UNARY_OP_SGN},
        {ggml_neg, ggml_neg_inplace, GGML_UNARY_OP_NEG},
        {ggml_step, ggml_step_inplace, GGML_UNARY_OP_STEP},
        {ggml_tanh, ggml_tanh_inplace, GGML_UNARY_OP_TANH},
        {ggml_elu, ggml_elu_inplace, GGML_UNARY_OP_ELU},
        {ggml_relu, ggml_relu_inplace, GGML_UNARY_OP_RELU},
        {ggml_sigmoid, ggml_sigmoid_inplace, GGML_UNARY_OP_SIGMOID},
        {ggml_gelu, ggml_gelu_inplace, GGML_UNARY_OP_GELU},
        {ggml_gelu_quick, ggml_gelu_quick_inplace, GGML_UNARY_OP_GELU_QUICK},
        {ggml_silu, ggml_silu_inplace, GGML_UNARY_OP_SILU},
        {ggml_hardswish, nullptr, GGML_UNARY_OP_HARDSWISH},
        {ggml_hardsigmoid, nullptr, GGML_UNARY_OP_HARDSIGMOID},
    };
    // All thirteen rows share one context and one operand; each call adds a new record beside a,
    // so no row disturbs the next.
    Builder b;
    ggml_tensor * a = b.f32({8, 2}, "x");
    for (const UnaryRow & row : rows) {
        // The rows fail on the same source lines, so the trace is what names the function.
        SCOPED_TRACE(ggml_unary_op_name(row.op));
        ggml_tensor * r = row.copying(b.ctx(), a);
        EXPECT_EQ(r->op, GGML_OP_UNARY);
        EXPECT_EQ(ggml_get_unary_op(r), row.op);
        EXPECT_TRUE(slots_zero_from(r, 1));
        EXPECT_EQ(r->view_src, nullptr);
        if (row.inplace != nullptr) {
            ggml_tensor * v = row.inplace(b.ctx(), a);
            EXPECT_EQ(ggml_get_unary_op(v), row.op);
            EXPECT_EQ(v->view_src, a);
        }
    }
}

TEST(Reduce, EpsilonAndGroupSlots) {
    Builder b;
    ggml_tensor * a = b.f32({16, 4, 8});
    // The braced list builds all four nodes, in the order written, before the first check runs.
    // Passing a as both operands of the back form is enough, since only the slots matter here.
    for (ggml_tensor * r : {ggml_norm(b.ctx(), a, 1e-5f), ggml_rms_norm(b.ctx(), a, 1e-5f),
                            ggml_rms_norm_back(b.ctx(), a, a, 1e-5f), ggml_norm_inplace(b.ctx(), a, 1e-5f)}) {
        SCOPED_TRACE(ggml_op_name(r->op));
        // Exact comparison suits these floats: the value is stored and read back without
        // arithmetic, so 1e-5f must return unchanged.
        EXPECT_EQ(slot_f32(r, 0), 1e-5f);
        EXPECT_TRUE(slots_zero_from(r, 1));
    }
    // Zero is recorded as given; the kernel is the one that refuses it.
    EXPECT_EQ(slot_f32(ggml_norm(b.ctx(), a, 0.0f), 0), 0.0f);
    // The group norm has no epsilon slot.
    ggml_tensor * g = ggml_group_norm(b.ctx(), a, 4);
    // The group count is an integer and is read back as one; the same bits read through slot_f32
    // would not give 4.
    EXPECT_EQ(slot_i32(g, 0), 4);
    EXPECT_TRUE(slots_zero_from(g, 1));
    // The slope sits where the norms keep their epsilon, as a float in slot 0; the final argument
    // false picks the copying form.
    ggml_tensor * l = ggml_leaky_relu(b.ctx(), a, 0.01f, false);
    EXPECT_EQ(slot_f32(l, 0), 0.01f);
    EXPECT_TRUE(slots_zero_from(l, 1));
}

} // namespace
