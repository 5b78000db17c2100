// Constructors of the cross-entropy loss node and its backward node, and ggml_set_param, which
// marks a trainable tensor by giving it a gradient before the expressions that use it are built.
#include "ops/ops-impl.h"

// a: logits, b: target probabilities; the loss is one element of a's type.
struct ggml_tensor * ggml_cross_entropy_loss(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    GGML_ASSERT(ggml_are_same_shape(a, b));

    const bool has_grad = ggml_any_grad({a, b});
    struct ggml_tensor * result = ggml_op_checked(ggml_new_tensor_1d(ctx, a->type, 1));
    return ggml_op_node(ctx, result, GGML_OP_CROSS_ENTROPY_LOSS, has_grad, {a, b});
}

// c: the gradient of the loss.
struct ggml_tensor * ggml_cross_entropy_loss_back(struct ggml_context * ctx, struct ggml_tensor * a,
                                                  struct ggml_tensor * b, struct ggml_tensor * c) {
    GGML_ASSERT(ggml_are_same_shape(a, b));
    GGML_ASSERT(ggml_is_scalar(c));

    struct ggml_tensor * result = ggml_op_checked(ggml_dup_tensor(ctx, a));
    return ggml_op_node(ctx, result, GGML_OP_CROSS_ENTROPY_LOSS_BACK, false, {a, b, c});
}

// The flag is set before the check, so a second call still leaves the tensor marked.
void ggml_set_param(struct ggml_context * ctx, struct ggml_tensor * tensor) {
    tensor->flags |= GGML_TENSOR_FLAG_PARAM;

    GGML_ASSERT(tensor->grad == NULL);
    tensor->grad = ggml_op_checked(ggml_dup_tensor(ctx, tensor));
    ggml_name_suffixed(tensor->grad, tensor->name, " (grad)");
}
