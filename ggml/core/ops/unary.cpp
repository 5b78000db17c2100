// Constructors of the activation nodes: UNARY with its thirteen named functions (the function code
// in slot 0), LEAKY_RELU (slope in slot 0) and SILU_BACK. The kernels evaluate them.
#include "ops/ops-impl.h"

// Every named function below ends here. They differ only in the code stored in slot 0, so the node
// type is the same for all and a kernel has to read that slot to know what to compute.
static struct ggml_tensor * ggml_unary_impl(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_unary_op op,
                                            bool inplace) {
    // An in-place node never asks for a gradient: it writes over a's values, which a backward step
    // may still need.
    const bool has_grad = !inplace && ggml_any_grad({a});
    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    // Stored as a 32-bit integer, so the numeric values of ggml_unary_op are shared between this
    // constructor and whatever reads the node.
    ggml_set_op_params_i32(result, 0, (int32_t) op);
    return ggml_op_node(ctx, result, GGML_OP_UNARY, has_grad, {a});
}

// Leaves a untouched and can take part in the backward pass; the named forms without a suffix go
// through here.
struct ggml_tensor * ggml_unary(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_unary_op op) {
    return ggml_unary_impl(ctx, a, op, false);
}

// The result takes over a's data, so other nodes that still need the old values of a must not run
// after this one.
struct ggml_tensor * ggml_unary_inplace(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_unary_op op) {
    return ggml_unary_impl(ctx, a, op, true);
}

// From here on the wrappers come in pairs that only fix the function code. A new function needs
// its own code and kernel support, but no change to ggml_unary_impl().
struct ggml_tensor * ggml_abs(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary(ctx, a, GGML_UNARY_OP_ABS);
}
struct ggml_tensor * ggml_abs_inplace(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary_inplace(ctx, a, GGML_UNARY_OP_ABS);
}
// Gives -1, 0 or 1 by the sign of each element, so -2.5 becomes -1.
struct ggml_tensor * ggml_sgn(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary(ctx, a, GGML_UNARY_OP_SGN);
}
struct ggml_tensor * ggml_sgn_inplace(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary_inplace(ctx, a, GGML_UNARY_OP_SGN);
}
struct ggml_tensor * ggml_neg(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary(ctx, a, GGML_UNARY_OP_NEG);
}
struct ggml_tensor * ggml_neg_inplace(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary_inplace(ctx, a, GGML_UNARY_OP_NEG);
}
// Gives 1 for elements above 0 and 0 for the rest, zero itself included.
struct ggml_tensor * ggml_step(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary(ctx, a, GGML_UNARY_OP_STEP);
}
struct ggml_tensor * ggml_step_inplace(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary_inplace(ctx, a, GGML_UNARY_OP_STEP);
}
struct ggml_tensor * ggml_tanh(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary(ctx, a, GGML_UNARY_OP_TANH);
}
struct ggml_tensor * ggml_tanh_inplace(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary_inplace(ctx, a, GGML_UNARY_OP_TANH);
}
// Positive elements pass unchanged, the others become exp(x) - 1, so the output stays above or at
// -1.
struct ggml_tensor * ggml_elu(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary(ctx, a, GGML_UNARY_OP_ELU);
}
struct ggml_tensor * ggml_elu_inplace(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary_inplace(ctx, a, GGML_UNARY_OP_ELU);
}
struct ggml_tensor * ggml_relu(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary(ctx, a, GGML_UNARY_OP_RELU);
}
struct ggml_tensor * ggml_relu_inplace(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary_inplace(ctx, a, GGML_UNARY_OP_RELU);
}
struct ggml_tensor * ggml_sigmoid(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary(ctx, a, GGML_UNARY_OP_SIGMOID);
}
struct ggml_tensor * ggml_sigmoid_inplace(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary_inplace(ctx, a, GGML_UNARY_OP_SIGMOID);
}
struct ggml_tensor * ggml_gelu(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary(ctx, a, GGML_UNARY_OP_GELU);
}
struct ggml_tensor * ggml_gelu_inplace(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary_inplace(ctx, a, GGML_UNARY_OP_GELU);
}
// A cheaper approximation of GELU built on a sigmoid. It has its own function code, so its results
// differ slightly from those of ggml_gelu().
struct ggml_tensor * ggml_gelu_quick(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary(ctx, a, GGML_UNARY_OP_GELU_QUICK);
}
struct ggml_tensor * ggml_gelu_quick_inplace(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary_inplace(ctx, a, GGML_UNARY_OP_GELU_QUICK);
}
// Computes x * sigmoid(x); ggml_silu_back() below is its backward counterpart.
struct ggml_tensor * ggml_silu(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary(ctx, a, GGML_UNARY_OP_SILU);
}
struct ggml_tensor * ggml_silu_inplace(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary_inplace(ctx, a, GGML_UNARY_OP_SILU);
}
// Multiplies x by the hard sigmoid of x: 3 stays 3, 0 stays 0 and -3 becomes 0. This function and
// the next have no in-place wrapper, but ggml_unary_inplace() accepts their codes.
struct ggml_tensor * ggml_hardswish(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary(ctx, a, GGML_UNARY_OP_HARDSWISH);
}
// Clamps (x + 3) / 6 to the range 0 to 1, so 0 gives 0.5 and anything from 3 upwards gives 1.
struct ggml_tensor * ggml_hardsigmoid(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_unary(ctx, a, GGML_UNARY_OP_HARDSIGMOID);
}

// Has its own node type instead of a unary code, because slot 0 has to carry the slope. With a
// slope of 0.1 an element of -2 becomes -0.2, while positive elements pass unchanged.
struct ggml_tensor * ggml_leaky_relu(struct ggml_context * ctx, struct ggml_tensor * a, float negative_slope,
                                     bool inplace) {
    const bool has_grad = !inplace && ggml_any_grad({a});
    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    // The float is copied as raw bits and must be read back as a float.
    ggml_set_op_params(result, &negative_slope, sizeof(negative_slope));
    return ggml_op_node(ctx, result, GGML_OP_LEAKY_RELU, has_grad, {a});
}

// a: the forward input; b: the gradient of the SiLU output.
struct ggml_tensor * ggml_silu_back(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    // The result is the derivative at a times b, so either source can require a gradient.
    const bool has_grad = ggml_any_grad({a, b});
    struct ggml_tensor * result = ggml_op_checked(ggml_dup_tensor(ctx, a));
    return ggml_op_node(ctx, result, GGML_OP_SILU_BACK, has_grad, {a, b});
}
