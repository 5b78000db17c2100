// Constructors of the normalisation nodes: NORM and RMS_NORM (per row, eps in slot 0), their
// backward node RMS_NORM_BACK, and GROUP_NORM (n_groups in slot 0; its epsilon is the kernel's).
// NORM and GROUP_NORM have no backward rule, so their copying forms refuse differentiable operands.
#include "ops/ops-impl.h"

static struct ggml_tensor * ggml_norm_impl(struct ggml_context * ctx, struct ggml_tensor * a, float eps,
                                           bool inplace) {
    if (!inplace) {
        ggml_refuse_grad({a});
    }
    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    ggml_set_op_params(result, &eps, sizeof(eps));
    return ggml_op_node(ctx, result, GGML_OP_NORM, false, {a});
}

struct ggml_tensor * ggml_norm(struct ggml_context * ctx, struct ggml_tensor * a, float eps) {
    return ggml_norm_impl(ctx, a, eps, false);
}

struct ggml_tensor * ggml_norm_inplace(struct ggml_context * ctx, struct ggml_tensor * a, float eps) {
    return ggml_norm_impl(ctx, a, eps, true);
}

static struct ggml_tensor * ggml_rms_norm_impl(struct ggml_context * ctx, struct ggml_tensor * a, float eps,
                                               bool inplace) {
    const bool has_grad = !inplace && ggml_any_grad({a});
    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    ggml_set_op_params(result, &eps, sizeof(eps));
    return ggml_op_node(ctx, result, GGML_OP_RMS_NORM, has_grad, {a});
}

struct ggml_tensor * ggml_rms_norm(struct ggml_context * ctx, struct ggml_tensor * a, float eps) {
    return ggml_rms_norm_impl(ctx, a, eps, false);
}

struct ggml_tensor * ggml_rms_norm_inplace(struct ggml_context * ctx, struct ggml_tensor * a, float eps) {
    return ggml_rms_norm_impl(ctx, a, eps, true);
}

// a: the forward input; b: the gradient of the output (its own gradient is not consulted).
struct ggml_tensor * ggml_rms_norm_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                        float eps) {
    const bool has_grad = ggml_any_grad({a});
    struct ggml_tensor * result = ggml_op_checked(ggml_dup_tensor(ctx, a));
    ggml_set_op_params(result, &eps, sizeof(eps));
    return ggml_op_node(ctx, result, GGML_OP_RMS_NORM_BACK, has_grad, {a, b});
}

static struct ggml_tensor * ggml_group_norm_impl(struct ggml_context * ctx, struct ggml_tensor * a, int n_groups,
                                                 bool inplace) {
    if (!inplace) {
        ggml_refuse_grad({a});
    }
    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    ggml_set_op_params_i32(result, 0, n_groups);
    return ggml_op_node(ctx, result, GGML_OP_GROUP_NORM, false, {a});
}

struct ggml_tensor * ggml_group_norm(struct ggml_context * ctx, struct ggml_tensor * a, int n_groups) {
    return ggml_group_norm_impl(ctx, a, n_groups, false);
}

struct ggml_tensor * ggml_group_norm_inplace(struct ggml_context * ctx, struct ggml_tensor * a, int n_groups) {
    return ggml_group_norm_impl(ctx, a, n_groups, true);
}
