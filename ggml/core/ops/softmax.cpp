// Constructors of SOFT_MAX (scale in slot 0, ALiBi max_bias in slot 1, optional mask as src1) and
// SOFT_MAX_BACK. ALiBi slopes are derived from the mask's positions, so max_bias > 0 needs a mask.
#include "ops/ops-impl.h"

// Common path of the forward constructors. One mask matrix serves all of a's dimensions 2 and 3.
// Its rows must match a's in length, but it may have more of them: an a of {32, 10, 8} accepts a
// mask of {32, 64}.
static struct ggml_tensor * ggml_soft_max_impl(struct ggml_context * ctx, struct ggml_tensor * a,
                                               struct ggml_tensor * mask, float scale, float max_bias, bool inplace) {
    GGML_ASSERT(ggml_is_contiguous(a));
    if (mask) {
        GGML_ASSERT(mask->type == GGML_TYPE_F16 || mask->type == GGML_TYPE_F32);
        GGML_ASSERT(ggml_is_contiguous(mask));
        GGML_ASSERT(ggml_is_matrix(mask));
        GGML_ASSERT(mask->ne[0] == a->ne[0]);
        GGML_ASSERT(mask->ne[1] >= a->ne[1]);
    }
    // A max_bias of 0 or below asks for no slopes and therefore passes without a mask.
    if (max_bias > 0.0f) {
        GGML_ASSERT(mask);
    }

    // The mask is left out of the gradient decision; only a counts.
    const bool has_grad = ggml_any_grad({a});
    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    // The array order is the slot order, so swapping the two values would make the kernel scale by
    // the bias.
    const float params[] = {scale, max_bias};
    ggml_set_op_params(result, params, sizeof(params));
    return ggml_op_node(ctx, result, GGML_OP_SOFT_MAX, has_grad, {a, mask});
}

// A scale of 1 and a bias of 0 leave a's values as they are before the exponentials.
struct ggml_tensor * ggml_soft_max(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_soft_max_impl(ctx, a, NULL, 1.0f, 0.0f, false);
}

struct ggml_tensor * ggml_soft_max_inplace(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_soft_max_impl(ctx, a, NULL, 1.0f, 0.0f, true);
}

// The form that exposes mask, scale and bias; mask may be NULL while max_bias is not positive.
struct ggml_tensor * ggml_soft_max_ext(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * mask,
                                       float scale, float max_bias) {
    return ggml_soft_max_impl(ctx, a, mask, scale, max_bias, false);
}

// a: the gradient of the soft-max output; b: the soft-max output.
static struct ggml_tensor * ggml_soft_max_back_impl(struct ggml_context * ctx, struct ggml_tensor * a,
                                                    struct ggml_tensor * b, bool inplace) {
    // The result depends on both sources, so a gradient on either one is enough to set the flag.
    const bool has_grad = ggml_any_grad({a, b});
    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    return ggml_op_node(ctx, result, GGML_OP_SOFT_MAX_BACK, has_grad, {a, b});
}

struct ggml_tensor * ggml_soft_max_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_soft_max_back_impl(ctx, a, b, false);
}

// Passing a as the in-place operand means that the incoming gradient is what gets replaced; b
// stays a plain source.
struct ggml_tensor * ggml_soft_max_back_inplace(struct ggml_context * ctx, struct ggml_tensor * a,
                                                struct ggml_tensor * b) {
    return ggml_soft_max_back_impl(ctx, a, b, true);
}
