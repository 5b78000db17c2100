// Mapped and custom operation constructors, losses and ggml_set_param: function pointers and user
// data in the slots, thread counts, gradient rules and the gradient a parameter receives.
#include "op_test_support.h"

#include <cstdint>

namespace {

using namespace ops_test;

// The bodies are empty because the nodes in these tests are built but not computed; what counts is
// the address, which the tests look for in the slots. The signatures still have to match the
// callback types of the constructors, and the last three add two ints and the user pointer.
void unary_fn(const int, float *, const float *) {}
void binary_fn(const int, float *, const float *, const float *) {}
void custom1_f32_fn(ggml_tensor *, const ggml_tensor *) {}
void custom2_f32_fn(ggml_tensor *, const ggml_tensor *, const ggml_tensor *) {}
void custom3_f32_fn(ggml_tensor *, const ggml_tensor *, const ggml_tensor *, const ggml_tensor *) {}
void custom1_fn(ggml_tensor *, const ggml_tensor *, int, int, void *) {}
void custom2_fn(ggml_tensor *, const ggml_tensor *, const ggml_tensor *, int, int, void *) {}
void custom3_fn(ggml_tensor *, const ggml_tensor *, const ggml_tensor *, const ggml_tensor *, int, int, void *) {}

// The mapped forms take the shape and type of the result from a. One operand with a gradient is
// enough to give the result one, unless the form is in place.
const NodeCase kNodes[] = {
    {"MapUnary",
     [](Builder & b) { return ggml_map_unary_f32(b.ctx(), b.param(b.f32({8, 2}, "a")), unary_fn); },
     GGML_OP_MAP_UNARY, GGML_TYPE_F32, {8, 2, 1, 1}, {"a"}, true},
    {"MapUnaryInplace",
     [](Builder & b) { return ggml_map_unary_inplace_f32(b.ctx(), b.param(b.f32({8, 2}, "a")), unary_fn); },
     GGML_OP_MAP_UNARY, GGML_TYPE_F32, {8, 2, 1, 1}, {"a"}, false},
    {"MapBinary",
     [](Builder & b) { return ggml_map_binary_f32(b.ctx(), b.f32({8, 2}, "a"), b.param(b.f32({8, 2}, "b")), binary_fn); },
     GGML_OP_MAP_BINARY, GGML_TYPE_F32, {8, 2, 1, 1}, {"a", "b"}, true},
    {"MapCustom2F32AcceptsDifferentShapes",
     [](Builder & b) { return ggml_map_custom2_f32(b.ctx(), b.f32({8, 2}, "a"), b.f32({3}, "b"), custom2_f32_fn); },
     GGML_OP_MAP_CUSTOM2_F32, GGML_TYPE_F32, {8, 2, 1, 1}, {"a", "b"}, false},
    {"MapCustom3F32",
     [](Builder & b) {
         // The third operand carries the gradient here, and the result still has the 8 elements of
         // a while b and c have 3 and 2.
         return ggml_map_custom3_f32(b.ctx(), b.f32({8}, "a"), b.f32({3}, "b"), b.param(b.f32({2}, "c")), custom3_f32_fn);
     },
     GGML_OP_MAP_CUSTOM3_F32, GGML_TYPE_F32, {8, 1, 1, 1}, {"a", "b", "c"}, true},
    {"MapCustom1KeepsTheTypeOfA",
     [](Builder & b) {
         return ggml_map_custom1(b.ctx(), b.param(b.operand(GGML_TYPE_F16, {8, 3}, "a")), custom1_fn, 1, nullptr);
     },
     GGML_OP_MAP_CUSTOM1, GGML_TYPE_F16, {8, 3, 1, 1}, {"a"}, true},
    {"MapCustom1InplaceNeverHasAGradient",
     [](Builder & b) {
         return ggml_map_custom1_inplace(b.ctx(), b.param(b.f32({8, 3}, "a")), custom1_fn, GGML_N_TASKS_MAX, nullptr);
     },
     GGML_OP_MAP_CUSTOM1, GGML_TYPE_F32, {8, 3, 1, 1}, {"a"}, false},
    {"MapCustom3",
     [](Builder & b) {
         return ggml_map_custom3(b.ctx(), b.f32({8}, "a"), b.f32({3}, "b"), b.f32({2}, "c"), custom3_fn, 2, nullptr);
     },
     GGML_OP_MAP_CUSTOM3, GGML_TYPE_F32, {8, 1, 1, 1}, {"a", "b", "c"}, false},
    {"CrossEntropyLossIsOneElementOfTheType",
     [](Builder & b) { return ggml_cross_entropy_loss(b.ctx(), b.param(b.f32({10, 4}, "a")), b.f32({10, 4}, "b")); },
     GGML_OP_CROSS_ENTROPY_LOSS, GGML_TYPE_F32, {1, 1, 1, 1}, {"a", "b"}, true},
    {"CrossEntropyLossBackIsNeverDifferentiable",
     [](Builder & b) {
         // a is a parameter, yet no gradient is expected on the result. c has to be a scalar, as
         // CrossEntropyLossBackOfNonScalarGradient shows.
         return ggml_cross_entropy_loss_back(b.ctx(), b.param(b.f32({10, 4}, "a")), b.f32({10, 4}, "b"), b.f32({1}, "c"));
     },
     GGML_OP_CROSS_ENTROPY_LOSS_BACK, GGML_TYPE_F32, {10, 4, 1, 1}, {"a", "b", "c"}, false},
};
OPS_NODE_SUITE(CustomNodes, kNodes);

// A thread count is either positive or GGML_N_TASKS_MAX, which is -1. The rows with 0 and -2 test
// the values on either side of -1, and both are refused. In SetParamTwice the first call gives w a
// gradient, so the second finds one already there and stops.
const DeathCase kDeaths[] = {
    {"MapBinaryOfDifferentShapes",
     [](Builder & b) { ggml_map_binary_f32(b.ctx(), b.f32({8, 2}), b.f32({3}), binary_fn); },
     "ggml_are_same_shape(a, b)"},
    {"MapCustom1WithNoThreads",
     [](Builder & b) { ggml_map_custom1(b.ctx(), b.f32({8}), custom1_fn, 0, nullptr); },
     "n_tasks == GGML_N_TASKS_MAX || n_tasks > 0"},
    {"MapCustom1WithMinusTwoThreads",
     [](Builder & b) { ggml_map_custom1(b.ctx(), b.f32({8}), custom1_fn, -2, nullptr); },
     "n_tasks == GGML_N_TASKS_MAX || n_tasks > 0"},
    {"MapCustom2InplaceWithNoThreads",
     [](Builder & b) { ggml_map_custom2_inplace(b.ctx(), b.f32({8}), b.f32({8}), custom2_fn, 0, nullptr); },
     "n_tasks == GGML_N_TASKS_MAX || n_tasks > 0"},
    {"CrossEntropyLossOfDifferentShapes",
     [](Builder & b) { ggml_cross_entropy_loss(b.ctx(), b.f32({10, 4}), b.f32({10, 3})); },
     "ggml_are_same_shape(a, b)"},
    {"CrossEntropyLossBackOfDifferentShapes",
     [](Builder & b) { ggml_cross_entropy_loss_back(b.ctx(), b.f32({10, 4}), b.f32({10, 3}), b.f32({1})); },
     "ggml_are_same_shape(a, b)"},
    {"CrossEntropyLossBackOfNonScalarGradient",
     [](Builder & b) { ggml_cross_entropy_loss_back(b.ctx(), b.f32({10, 4}), b.f32({10, 4}), b.f32({2})); },
     "ggml_is_scalar(c)"},
    {"SetParamTwice",
     [](Builder & b) {
         ggml_tensor * w = b.f32({4}, "w");
         ggml_set_param(b.ctx(), w);
         ggml_set_param(b.ctx(), w);
     },
     "tensor->grad == NULL"},
};
OPS_DEATH_SUITE(CustomDeathTest, kDeaths);

template <typename Fun>
uint64_t bits_of(Fun fun) {
    // Starting from 0 matters where a function pointer is shorter than 8 bytes, since memcpy then
    // leaves the remaining bytes as they are. Fun must not be larger than 8 bytes.
    uint64_t bits = 0;
    memcpy(&bits, &fun, sizeof(fun));
    return bits;
}

TEST(Custom, MappedFormsHoldTheFunctionPointer) {
    Builder b;
    ggml_tensor * a = b.f32({8});
    const struct {
        ggml_tensor * node;
        uint64_t      fun;
    } rows[] = {
        {ggml_map_unary_f32(b.ctx(), a, unary_fn), bits_of(&unary_fn)},
        {ggml_map_binary_inplace_f32(b.ctx(), a, a, binary_fn), bits_of(&binary_fn)},
        {ggml_map_custom1_f32(b.ctx(), a, custom1_f32_fn), bits_of(&custom1_f32_fn)},
        {ggml_map_custom1_inplace_f32(b.ctx(), a, custom1_f32_fn), bits_of(&custom1_f32_fn)},
        {ggml_map_custom2_inplace_f32(b.ctx(), a, a, custom2_f32_fn), bits_of(&custom2_f32_fn)},
        {ggml_map_custom3_inplace_f32(b.ctx(), a, a, a, custom3_f32_fn), bits_of(&custom3_f32_fn)},
    };
    for (const auto & row : rows) {
        SCOPED_TRACE(ggml_op_name(row.node->op));
        // The 64-bit pointer covers slots 0 and 1, which are 32 bits wide, so the zero check
        // starts at slot 2.
        EXPECT_EQ(ggml_get_op_params_u64(row.node, 0), row.fun);
        EXPECT_TRUE(slots_zero_from(row.node, 2));
    }
    // The indexes tie these checks to the order of the table: row 1 is an in-place form and row 0
    // is not.
    EXPECT_EQ(rows[1].node->view_src, a);
    EXPECT_EQ(rows[0].node->view_src, nullptr);
}

TEST(Custom, CustomFormsHoldFunThreadsAndUserData) {
    Builder b;
    int user = 0;
    ggml_tensor * a = b.f32({8});
    // The slots mirror the parameter record on a 64-bit platform: the function in 0 and 1, the
    // thread count in 2, padding in 3 and the user pointer in 4 and 5. The padding aligns the
    // pointer to 8 bytes and must be zero.
    ggml_tensor * r = ggml_map_custom2(b.ctx(), a, b.f32({4}), custom2_fn, 3, &user);
    EXPECT_EQ(ggml_get_op_params_u64(r, 0), bits_of(&custom2_fn));
    EXPECT_EQ(slot_i32(r, 2), 3);
    EXPECT_EQ(slot_i32(r, 3), 0);
    EXPECT_EQ(ggml_get_op_params_u64(r, 4), (uint64_t) (uintptr_t) &user);
    EXPECT_TRUE(slots_zero_from(r, 6));
    // The record the dispatcher reads back is the same.
    ggml_map_custom2_op_params params;
    // Copying the slots into the struct checks that both views of the layout agree; a field moved
    // in one and not in the other would show up here.
    memcpy(&params, r->op_params, sizeof(params));
    EXPECT_EQ(params.fun, &custom2_fn);
    EXPECT_EQ(params.n_tasks, 3);
    EXPECT_EQ(params.userdata, &user);

    ggml_tensor * all = ggml_map_custom1(b.ctx(), a, custom1_fn, GGML_N_TASKS_MAX, nullptr);
    EXPECT_EQ(slot_i32(all, 2), -1);
    ggml_tensor * v = ggml_map_custom3_inplace(b.ctx(), a, a, a, custom3_fn, 1, &user);
    EXPECT_EQ(v->view_src, a);
    EXPECT_EQ(ggml_get_op_params_u64(v, 4), (uint64_t) (uintptr_t) &user);
}

TEST(Custom, SetParamGivesANamedGradient) {
    Builder b;
    // The name has to be set before ggml_set_param, since the name of the gradient is built from
    // it at that moment. The gradient keeps the F16 type of w, unlike the F32 one that
    // ggml_add_cast creates.
    ggml_tensor * w = b.operand(GGML_TYPE_F16, {8, 3}, "w");
    ggml_set_param(b.ctx(), w);
    EXPECT_TRUE(w->flags & GGML_TENSOR_FLAG_PARAM);
    ASSERT_NE(w->grad, nullptr);
    EXPECT_STREQ(w->grad->name, "w (grad)");
    EXPECT_EQ(w->grad->type, GGML_TYPE_F16);
    EXPECT_TRUE(ggml_are_same_shape(w->grad, w));
    EXPECT_EQ(w->grad->op, GGML_OP_NONE);
}

// Gradients are decided when a node is built: marking a parameter afterwards changes nothing.
TEST(Custom, SetParamAfterBuildingIsTooLate) {
    Builder b;
    ggml_tensor * w = b.f32({4}, "w");
    ggml_tensor * x = b.f32({4}, "x");
    // The order of these statements is the point: early is built while w has no gradient and late
    // after it has one, from the same operands.
    ggml_tensor * early = ggml_mul(b.ctx(), w, x);
    ggml_set_param(b.ctx(), w);
    ggml_tensor * late = ggml_mul(b.ctx(), w, x);
    EXPECT_EQ(early->grad, nullptr);
    EXPECT_NE(late->grad, nullptr);
    // The gradient of a chain propagates through nodes that have gradients.
    EXPECT_NE(ggml_sum(b.ctx(), ggml_sqr(b.ctx(), late))->grad, nullptr);
    // w is a parameter by now, but ggml_sqr looks at its own operand, early, which has no
    // gradient, so none appears further up the chain.
    EXPECT_EQ(ggml_sum(b.ctx(), ggml_sqr(b.ctx(), early))->grad, nullptr);
}

// A parameter is listed as a node of a graph even though it has no operation.
TEST(Custom, ParameterIsAGraphNode) {
    // The graph is allocated in the same context as the tensors, so the arena of 1 << 20 bytes has
    // to hold both, and ggml_free at the end releases them together.
    ggml_context * ctx = ggml_init({1 << 20, nullptr, true});
    ggml_tensor * w = ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4), "w");
    ggml_set_param(ctx, w);
    ggml_tensor * loss = ggml_sum(ctx, ggml_sqr(ctx, w));
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, loss);
    // Having no operation would make w a leaf, but its gradient puts it among the nodes. The three
    // nodes are w, the square and the sum, with sources placed before the nodes that use them.
    EXPECT_EQ(gf->n_leafs, 0);
    ASSERT_EQ(gf->n_nodes, 3);
    EXPECT_EQ(gf->nodes[0], w);
    EXPECT_EQ(gf->nodes[2], loss);
    ggml_free(ctx);
}

} // namespace
