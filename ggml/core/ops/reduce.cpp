// Constructors of the reductions (SUM, SUM_ROWS, MEAN, ARGMAX) and of repetition and its reverse
// (REPEAT, REPEAT_BACK). The tensor that only lends its shape to REPEAT and REPEAT_BACK is not a
// source of the node.
#include "ops/ops-impl.h"

struct ggml_tensor * ggml_sum(struct ggml_context * ctx, struct ggml_tensor * a) {
    const bool has_grad = ggml_any_grad({a});
    struct ggml_tensor * result = ggml_op_checked(ggml_new_tensor_1d(ctx, a->type, 1));
    return ggml_op_node(ctx, result, GGML_OP_SUM, has_grad, {a});
}

struct ggml_tensor * ggml_sum_rows(struct ggml_context * ctx, struct ggml_tensor * a) {
    const bool has_grad = ggml_any_grad({a});
    const int64_t ne[GGML_MAX_DIMS] = {1, a->ne[1], a->ne[2], a->ne[3]};
    struct ggml_tensor * result = ggml_op_new(ctx, a->type, GGML_MAX_DIMS, ne);
    return ggml_op_node(ctx, result, GGML_OP_SUM_ROWS, has_grad, {a});
}

struct ggml_tensor * ggml_mean(struct ggml_context * ctx, struct ggml_tensor * a) {
    ggml_refuse_grad({a});
    const int64_t ne[GGML_MAX_DIMS] = {1, a->ne[1], a->ne[2], a->ne[3]};
    struct ggml_tensor * result = ggml_op_new(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, ne);
    return ggml_op_node(ctx, result, GGML_OP_MEAN, false, {a});
}

// One I32 index per row.
struct ggml_tensor * ggml_argmax(struct ggml_context * ctx, struct ggml_tensor * a) {
    GGML_ASSERT(ggml_is_matrix(a));
    ggml_refuse_grad({a});
    struct ggml_tensor * result = ggml_op_checked(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, a->ne[1]));
    return ggml_op_node(ctx, result, GGML_OP_ARGMAX, false, {a});
}

struct ggml_tensor * ggml_repeat(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    GGML_ASSERT(ggml_can_repeat(a, b));
    const bool has_grad = ggml_any_grad({a});
    struct ggml_tensor * result = ggml_op_new(ctx, a->type, GGML_MAX_DIMS, b->ne);
    return ggml_op_node(ctx, result, GGML_OP_REPEAT, has_grad, {a});
}

// Sums the repetitions of a back into b's shape; with nothing to sum and no gradient, a is the answer.
struct ggml_tensor * ggml_repeat_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    GGML_ASSERT(ggml_can_repeat(b, a));
    const bool has_grad = ggml_any_grad({a});
    if (ggml_are_same_shape(a, b) && !has_grad) {
        return a;
    }
    struct ggml_tensor * result = ggml_op_new(ctx, a->type, GGML_MAX_DIMS, b->ne);
    return ggml_op_node(ctx, result, GGML_OP_REPEAT_BACK, has_grad, {a});
}
