// Constructors of the element-wise, unary, reduction, normalisation, matrix-product, custom and
// loss operations. They record nodes only; the kernels compute them later.
#include "ops-common.h"

// ---- element-wise binary

// ADD and MUL broadcast b over a; with gradients the shapes must agree (no backward rule for the
// broadcast).
static struct ggml_v3_tensor * broadcast_impl(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                              struct ggml_v3_tensor * b, enum ggml_v3_op op, bool inplace) {
    // Each dimension of a must be a multiple of the same dimension of b. The operands are
    // therefore not interchangeable: the result takes its shape from a, and b is the one repeated.
    GGML_V3_ASSERT(ggml_v3_can_repeat(b, a));
    bool is_node = false;
    // An in-place result never gets a gradient, even when an operand has one, so the equal-shape
    // rule applies only to the copying form.
    if (!inplace && ggml_v3_has_grad({ a, b })) {
        GGML_V3_ASSERT(ggml_v3_are_same_shape(a, b));
        is_node = true;
    }
    // The copying form gets a new tensor shaped like a, while the in-place form gets a view of a's
    // data, so computing the node overwrites a.
    struct ggml_v3_tensor * result = ggml_v3_dup_or_view(ctx, a, inplace);
    return ggml_v3_finish_node(ctx, result, op, is_node, { a, b });
}

struct ggml_v3_tensor * ggml_v3_add(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b) {
    return broadcast_impl(ctx, a, b, GGML_V3_OP_ADD, false);
}

// Later nodes that read a see the sum, not the old values, once this node has been computed.
struct ggml_v3_tensor * ggml_v3_add_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                            struct ggml_v3_tensor * b) {
    return broadcast_impl(ctx, a, b, GGML_V3_OP_ADD, true);
}

struct ggml_v3_tensor * ggml_v3_add_cast(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                         struct ggml_v3_tensor * b, enum ggml_v3_type type) {
    // b may repeat over rows but not within one, so its row length must equal a's. This is
    // stricter than the rule for plain ADD.
    GGML_V3_ASSERT(ggml_v3_can_repeat_rows(b, a));
    // Only quantized and half-precision operands are accepted; an f32 tensor goes through
    // ggml_v3_add.
    GGML_V3_ASSERT(ggml_v3_is_quantized(a->type) || a->type == GGML_V3_TYPE_F16);
    bool is_node = false;
    if (ggml_v3_has_grad({ a, b })) {
        GGML_V3_ASSERT(ggml_v3_are_same_shape(a, b));
        is_node = true;
    }
    struct ggml_v3_tensor * tensor = ggml_v3_new_tensor(ctx, type, GGML_V3_MAX_DIMS, a->ne);
    // The node is finished without a gradient because the gradient needs a type of its own and is
    // attached separately below.
    ggml_v3_finish_node(ctx, tensor, GGML_V3_OP_ADD, false, { a, b });
    // the gradient of a result of another type is kept in single precision
    tensor->grad = is_node ? ggml_v3_new_tensor(ctx, GGML_V3_TYPE_F32, GGML_V3_MAX_DIMS, a->ne) : NULL;
    return tensor;
}

static struct ggml_v3_tensor * add1_impl(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                         struct ggml_v3_tensor * b, bool inplace) {
    // b is a single value added to each element of a. It is a tensor, so it can be computed by the
    // graph and can have a gradient, unlike the plain float that scale takes.
    GGML_V3_ASSERT(ggml_v3_is_scalar(b));
    GGML_V3_ASSERT(ggml_v3_is_padded_1d(a));
    // The inplace flag plays no part here, so a view made by the in-place form also gets a
    // gradient when an operand has one. The other binary constructors leave it out.
    const bool              is_node = ggml_v3_has_grad({ a, b });
    struct ggml_v3_tensor * result  = ggml_v3_dup_or_view(ctx, a, inplace);
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_ADD1, is_node, { a, b });
}

struct ggml_v3_tensor * ggml_v3_add1(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b) {
    return add1_impl(ctx, a, b, false);
}

struct ggml_v3_tensor * ggml_v3_add1_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                             struct ggml_v3_tensor * b) {
    return add1_impl(ctx, a, b, true);
}

static struct ggml_v3_tensor * sub_impl(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                        struct ggml_v3_tensor * b, bool inplace) {
    // Subtraction does not broadcast: both shapes must match exactly, with or without gradients.
    GGML_V3_ASSERT(ggml_v3_are_same_shape(a, b));
    const bool              is_node = !inplace && ggml_v3_has_grad({ a, b });
    struct ggml_v3_tensor * result  = ggml_v3_dup_or_view(ctx, a, inplace);
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_SUB, is_node, { a, b });
}

struct ggml_v3_tensor * ggml_v3_sub(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b) {
    return sub_impl(ctx, a, b, false);
}

struct ggml_v3_tensor * ggml_v3_sub_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                            struct ggml_v3_tensor * b) {
    return sub_impl(ctx, a, b, true);
}

struct ggml_v3_tensor * ggml_v3_mul(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b) {
    return broadcast_impl(ctx, a, b, GGML_V3_OP_MUL, false);
}

struct ggml_v3_tensor * ggml_v3_mul_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                            struct ggml_v3_tensor * b) {
    return broadcast_impl(ctx, a, b, GGML_V3_OP_MUL, true);
}

static struct ggml_v3_tensor * div_impl(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                        struct ggml_v3_tensor * b, bool inplace) {
    // b may be smaller than a and is then repeated, as for ADD and MUL. There is no separate
    // equal-shape check when gradients are present.
    GGML_V3_ASSERT(ggml_v3_can_repeat(b, a));
    const bool              is_node = !inplace && ggml_v3_has_grad({ a, b });
    struct ggml_v3_tensor * result  = ggml_v3_dup_or_view(ctx, a, inplace);
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_DIV, is_node, { a, b });
}

struct ggml_v3_tensor * ggml_v3_div(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b) {
    return div_impl(ctx, a, b, false);
}

struct ggml_v3_tensor * ggml_v3_div_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                            struct ggml_v3_tensor * b) {
    return div_impl(ctx, a, b, true);
}

// ---- element-wise unary

// A node of one operand without parameters: dup (or view in place) of a; a gradient when not in place.
static struct ggml_v3_tensor * unary_node(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, enum ggml_v3_op op,
                                          bool inplace) {
    // The gradient of a is read now, while the node is being built. A tensor marked as a parameter
    // afterwards does not turn existing nodes into gradient nodes.
    const bool              is_node = !inplace && a->grad != NULL;
    struct ggml_v3_tensor * result  = ggml_v3_dup_or_view(ctx, a, inplace);
    return ggml_v3_finish_node(ctx, result, op, is_node, { a });
}

struct ggml_v3_tensor * ggml_v3_dup(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a) {
    return unary_node(ctx, a, GGML_V3_OP_DUP, false);
}

// The result is a view of a, so source and destination share the same data.
struct ggml_v3_tensor * ggml_v3_dup_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a) {
    return unary_node(ctx, a, GGML_V3_OP_DUP, true);
}

struct ggml_v3_tensor * ggml_v3_sqr(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a) {
    return unary_node(ctx, a, GGML_V3_OP_SQR, false);
}

// Squares a where it lies. The old values are lost and no gradient is recorded, which suits
// inference but not a value that is needed again.
struct ggml_v3_tensor * ggml_v3_sqr_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a) {
    return unary_node(ctx, a, GGML_V3_OP_SQR, true);
}

struct ggml_v3_tensor * ggml_v3_sqrt(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a) {
    return unary_node(ctx, a, GGML_V3_OP_SQRT, false);
}

struct ggml_v3_tensor * ggml_v3_sqrt_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a) {
    return unary_node(ctx, a, GGML_V3_OP_SQRT, true);
}

struct ggml_v3_tensor * ggml_v3_log(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a) {
    return unary_node(ctx, a, GGML_V3_OP_LOG, false);
}

struct ggml_v3_tensor * ggml_v3_log_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a) {
    return unary_node(ctx, a, GGML_V3_OP_LOG, true);
}

// All of these functions share one graph operation, and the particular one is stored as a
// parameter. ggml_v3_compute_forward_unary reads it back from word 0 and switches on it.
static struct ggml_v3_tensor * unary_impl(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                          enum ggml_v3_unary_op op, bool inplace) {
    const bool              is_node = !inplace && a->grad != NULL;
    struct ggml_v3_tensor * result  = ggml_v3_dup_or_view(ctx, a, inplace);
    // The enum is stored as a 32-bit integer because the kernel reads word 0 with
    // ggml_v3_get_op_params_i32.
    const int32_t           params[] = { (int32_t) op };
    ggml_v3_set_op_params(result, params, sizeof(params));
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_UNARY, is_node, { a });
}

struct ggml_v3_tensor * ggml_v3_unary(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                      enum ggml_v3_unary_op op) {
    return unary_impl(ctx, a, op, false);
}

struct ggml_v3_tensor * ggml_v3_unary_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                              enum ggml_v3_unary_op op) {
    return unary_impl(ctx, a, op, true);
}

// Each use defines two functions. With (relu, RELU) it gives ggml_v3_relu and
// ggml_v3_relu_inplace, both passing GGML_V3_UNARY_OP_RELU to unary_impl.
#define GGML_V3_UNARY_CONSTRUCTORS(name, OP)                                                                \
    struct ggml_v3_tensor * ggml_v3_##name(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a) {         \
        return unary_impl(ctx, a, GGML_V3_UNARY_OP_##OP, false);                                            \
    }                                                                                                       \
    struct ggml_v3_tensor * ggml_v3_##name##_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a) { \
        return unary_impl(ctx, a, GGML_V3_UNARY_OP_##OP, true);                                             \
    }

// The list covers the same ten functions as the switches in the UNARY kernel. A new one needs an
// enum value, a line here and a case there, since the kernel's default branch computes nothing.
GGML_V3_UNARY_CONSTRUCTORS(abs, ABS)
GGML_V3_UNARY_CONSTRUCTORS(sgn, SGN)
GGML_V3_UNARY_CONSTRUCTORS(neg, NEG)
GGML_V3_UNARY_CONSTRUCTORS(step, STEP)
GGML_V3_UNARY_CONSTRUCTORS(tanh, TANH)
GGML_V3_UNARY_CONSTRUCTORS(elu, ELU)
GGML_V3_UNARY_CONSTRUCTORS(relu, RELU)
GGML_V3_UNARY_CONSTRUCTORS(gelu, GELU)
GGML_V3_UNARY_CONSTRUCTORS(gelu_quick, GELU_QUICK)
GGML_V3_UNARY_CONSTRUCTORS(silu, SILU)

#undef GGML_V3_UNARY_CONSTRUCTORS

struct ggml_v3_tensor * ggml_v3_leaky_relu(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                           float negative_slope, bool inplace) {
    // Here inplace is an argument of the public function instead of a second function with a
    // suffix, but the rule is the same: a view of a gets no gradient.
    const bool              is_node = !inplace && a->grad != NULL;
    struct ggml_v3_tensor * result  = ggml_v3_dup_or_view(ctx, a, inplace);
    // The slope is stored as float bits in word 0, where the kernel reads it with the f32
    // accessor.
    ggml_v3_set_op_params(result, &negative_slope, sizeof(negative_slope));
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_LEAKY_RELU, is_node, { a });
}

// a is the input of the forward SiLU and b is the gradient that arrives at its output. The result
// is a new tensor shaped like a. Equal shapes are not checked here but by the kernel when it runs.
struct ggml_v3_tensor * ggml_v3_silu_back(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                          struct ggml_v3_tensor * b) {
    const bool              is_node = ggml_v3_has_grad({ a, b });
    struct ggml_v3_tensor * result  = ggml_v3_dup_tensor(ctx, a);
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_SILU_BACK, is_node, { a, b });
}

static struct ggml_v3_tensor * scale_impl(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, float s,
                                          bool inplace) {
    // Rows may be spaced apart, but the elements within a row must be adjacent.
    GGML_V3_ASSERT(ggml_v3_is_padded_1d(a));
    // As in add1_impl, the in-place form keeps a gradient too.
    const bool              is_node = a->grad != NULL;
    struct ggml_v3_tensor * result  = ggml_v3_dup_or_view(ctx, a, inplace);
    // The factor is copied into the node as a plain number, so it is fixed once the node is built
    // and no gradient flows to it.
    ggml_v3_set_op_params(result, &s, sizeof(s));
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_SCALE, is_node, { a });
}

struct ggml_v3_tensor * ggml_v3_scale(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, float s) {
    return scale_impl(ctx, a, s, false);
}

struct ggml_v3_tensor * ggml_v3_scale_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, float s) {
    return scale_impl(ctx, a, s, true);
}

struct ggml_v3_tensor * ggml_v3_clamp(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, float min, float max) {
    // There is no backward rule for CLAMP, so an operand with a gradient is refused instead of
    // silently losing it.
    ggml_v3_refuse_grad({ a });
    // The result is always a view, so clamping overwrites a's data although the name has no
    // inplace suffix. Duplicate a first if the unclamped values are still needed.
    struct ggml_v3_tensor * result   = ggml_v3_view_tensor(ctx, a);
    // The order matters: the kernel takes word 0 as the lower bound and word 1 as the upper one.
    const float             params[] = { min, max };
    ggml_v3_set_op_params(result, params, sizeof(params));
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_CLAMP, false, { a });
}

// ---- reductions and sorting

struct ggml_v3_tensor * ggml_v3_sum(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a) {
    const bool              is_node = a->grad != NULL;
    // The whole tensor reduces to one element, which keeps the type of a.
    struct ggml_v3_tensor * result  = ggml_v3_new_tensor_1d(ctx, a->type, 1);
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_SUM, is_node, { a });
}

struct ggml_v3_tensor * ggml_v3_sum_rows(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a) {
    const bool              is_node = a->grad != NULL;
    // Only the first dimension collapses: a tensor of 4 columns and 3 rows gives 1 column and 3
    // rows, one sum for each row.
    const int64_t           ne[GGML_V3_MAX_DIMS] = { 1, a->ne[1], a->ne[2], a->ne[3] };
    struct ggml_v3_tensor * result  = ggml_v3_new_tensor(ctx, a->type, GGML_V3_MAX_DIMS, ne);
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_SUM_ROWS, is_node, { a });
}

struct ggml_v3_tensor * ggml_v3_mean(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a) {
    ggml_v3_refuse_grad({ a });
    const int64_t           ne[GGML_V3_MAX_DIMS] = { 1, a->ne[1], a->ne[2], a->ne[3] };
    // The shape is that of sum_rows, but the result is f32 whatever the type of a.
    struct ggml_v3_tensor * result = ggml_v3_new_tensor(ctx, GGML_V3_TYPE_F32, GGML_V3_MAX_DIMS, ne);
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_MEAN, false, { a });
}

struct ggml_v3_tensor * ggml_v3_argmax(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a) {
    GGML_V3_ASSERT(ggml_v3_is_matrix(a));
    ggml_v3_refuse_grad({ a });
    // The result is a vector with one index per row: 5 columns and 3 rows give three integers,
    // each from 0 to 4.
    struct ggml_v3_tensor * result = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I32, a->ne[1]);
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_ARGMAX, false, { a });
}

struct ggml_v3_tensor * ggml_v3_argsort(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                        enum ggml_v3_sort_order order) {
    // The result holds indices, not sorted values, in the shape of a. It never has a gradient, and
    // unlike argmax this does not refuse an operand that has one: the gradient path simply ends
    // here.
    struct ggml_v3_tensor * result   = ggml_v3_new_tensor(ctx, GGML_V3_TYPE_I32, GGML_V3_MAX_DIMS, a->ne);
    const int32_t           params[] = { (int32_t) order };
    ggml_v3_set_op_params(result, params, sizeof(params));
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_ARGSORT, false, { a });
}

// The indices of the k largest elements of each row, largest first.
struct ggml_v3_tensor * ggml_v3_top_k(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int k) {
    GGML_V3_ASSERT(a->ne[0] >= k);
    // The complete rows are sorted, whatever k is, so a small k saves no sorting work.
    struct ggml_v3_tensor * result = ggml_v3_argsort(ctx, a, GGML_V3_SORT_DESC);
    // The view keeps the strides of the full index tensor and only narrows the rows. With 10
    // columns and k = 3, each row shows 3 indices, but rows still start 40 bytes apart, so the
    // result is not contiguous when k is smaller than the row.
    return ggml_v3_view_4d(ctx, result, k, result->ne[1], result->ne[2], result->ne[3], result->nb[1], result->nb[2],
                           result->nb[3], 0);
}

// ---- normalisation

// NORM and GROUP_NORM have no backward rule; their in-place forms do not check.
static struct ggml_v3_tensor * norm_node(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, enum ggml_v3_op op,
                                         int32_t word0, bool inplace) {
    if (!inplace) {
        ggml_v3_refuse_grad({ a });
    }
    struct ggml_v3_tensor * result = ggml_v3_dup_or_view(ctx, a, inplace);
    // One 32-bit word serves both operations: NORM stores the bits of its epsilon in it and
    // GROUP_NORM its number of groups. The operation decides how the word is to be read.
    ggml_v3_set_op_params(result, &word0, sizeof(word0));
    return ggml_v3_finish_node(ctx, result, op, false, { a });
}

// Copies the bits instead of converting the value: 1.0f becomes 0x3F800000. A cast would turn a
// small epsilon such as 1e-5 into 0.
static int32_t float_word(float f) {
    int32_t w;
    memcpy(&w, &f, sizeof(w));
    return w;
}

struct ggml_v3_tensor * ggml_v3_norm(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, float eps) {
    return norm_node(ctx, a, GGML_V3_OP_NORM, float_word(eps), false);
}

struct ggml_v3_tensor * ggml_v3_norm_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, float eps) {
    return norm_node(ctx, a, GGML_V3_OP_NORM, float_word(eps), true);
}

// The group count is an integer already, so it goes into the word unchanged and without
// float_word.
struct ggml_v3_tensor * ggml_v3_group_norm(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, int n_groups) {
    return norm_node(ctx, a, GGML_V3_OP_GROUP_NORM, n_groups, false);
}

struct ggml_v3_tensor * ggml_v3_group_norm_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                   int n_groups) {
    return norm_node(ctx, a, GGML_V3_OP_GROUP_NORM, n_groups, true);
}

static struct ggml_v3_tensor * rms_norm_impl(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, float eps,
                                             bool inplace) {
    // Unlike NORM and GROUP_NORM, this operation accepts an operand with a gradient and passes it
    // on in the copying form.
    const bool              is_node = !inplace && a->grad != NULL;
    struct ggml_v3_tensor * result  = ggml_v3_dup_or_view(ctx, a, inplace);
    ggml_v3_set_op_params(result, &eps, sizeof(eps));
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_RMS_NORM, is_node, { a });
}

struct ggml_v3_tensor * ggml_v3_rms_norm(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, float eps) {
    return rms_norm_impl(ctx, a, eps, false);
}

struct ggml_v3_tensor * ggml_v3_rms_norm_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a, float eps) {
    return rms_norm_impl(ctx, a, eps, true);
}

struct ggml_v3_tensor * ggml_v3_rms_norm_back(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                              struct ggml_v3_tensor * b, float eps) {
    // Only a decides whether the result has a gradient; one on b is not considered.
    const bool              is_node = a->grad != NULL;
    struct ggml_v3_tensor * result  = ggml_v3_dup_tensor(ctx, a);
    // The epsilon must be the one used by the forward node, or the gradient belongs to a slightly
    // different function.
    ggml_v3_set_op_params(result, &eps, sizeof(eps));
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_RMS_NORM_BACK, is_node, { a, b });
}

// ---- matrix products

struct ggml_v3_tensor * ggml_v3_mul_mat(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                        struct ggml_v3_tensor * b) {
    // Both operands must have the same row length ne[0], because each result element is the dot
    // product of a row of a and a row of b.
    GGML_V3_ASSERT(ggml_v3_can_mul_mat(a, b));
    GGML_V3_ASSERT(!ggml_v3_is_transposed(a));
    const bool              is_node = ggml_v3_has_grad({ a, b });
    // The result is f32 whatever the operand types. With a of 4 columns and 2 rows and b of 4
    // columns and 3 rows, it has 2 columns and 3 rows.
    struct ggml_v3_tensor * result =
        ggml_v3_new_tensor_4d(ctx, GGML_V3_TYPE_F32, a->ne[1], b->ne[1], b->ne[2], b->ne[3]);
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_MUL_MAT, is_node, { a, b });
}

// Changes word 0 of an existing node, so it has to be called on the result of ggml_v3_mul_mat
// before the graph is computed. On a node of another kind it would overwrite that operation's
// first parameter.
void ggml_v3_mul_mat_set_prec(struct ggml_v3_tensor * a, int prec) {
    ggml_v3_set_op_params_i32(a, 0, prec);
}

// Multiplies each row of b by one matrix out of as. The matrix is chosen at compute time by column
// id of the matching row of ids, so all candidates have to be attached to the node as sources.
struct ggml_v3_tensor * ggml_v3_mul_mat_id(struct ggml_v3_context * ctx, struct ggml_v3_tensor * const as[], int n_as,
                                           struct ggml_v3_tensor * ids, int id, struct ggml_v3_tensor * b) {
    GGML_V3_ASSERT(ids->type == GGML_V3_TYPE_I32);
    GGML_V3_ASSERT(ids->ne[2] == 1 && ids->ne[3] == 1);
    // ids needs exactly one row for each row of b. Together with the checks on dimensions 2 and 3
    // this also limits b to a single matrix.
    GGML_V3_ASSERT(ids->ne[1] == b->ne[1]);
    GGML_V3_ASSERT(ids->ne[2] == b->ne[2] && ids->ne[3] == b->ne[3]);
    // The first two source slots hold ids and b, which leaves GGML_V3_MAX_SRC - 2 for matrices.
    // The lower bound matters as well, since as[0] is read below.
    GGML_V3_ASSERT(n_as > 0 && n_as <= GGML_V3_MAX_SRC - 2);
    GGML_V3_ASSERT(id >= 0 && id < ids->ne[0]);

    // Only the first matrix and b are examined for gradients; a gradient on a later matrix alone
    // does not make this a gradient node.
    const bool              is_node = ggml_v3_has_grad({ as[0], b });
    // as[0] can give the result its size for any choice, because the loop below requires all
    // matrices to have the same shape.
    struct ggml_v3_tensor * result  = ggml_v3_new_tensor_4d(ctx, GGML_V3_TYPE_F32, as[0]->ne[1], b->ne[1], 1, 1);
    const int32_t           params[] = { id, n_as };
    ggml_v3_set_op_params(result, params, sizeof(params));
    ggml_v3_finish_node(ctx, result, GGML_V3_OP_MUL_MAT_ID, is_node, { ids, b });
    for (int i = 0; i < n_as; i++) {
        struct ggml_v3_tensor * a = as[i];
        GGML_V3_ASSERT(ggml_v3_are_same_shape(as[0], a));
        GGML_V3_ASSERT(ggml_v3_can_mul_mat(a, b));
        GGML_V3_ASSERT(!ggml_v3_is_transposed(a));
        // Matrix i goes into slot i + 2, so with three matrices slots 2 to 4 are filled. It is
        // written after ggml_v3_finish_node, which was given only ids and b.
        result->src[i + 2] = a;
    }
    return result;
}

struct ggml_v3_tensor * ggml_v3_out_prod(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                         struct ggml_v3_tensor * b) {
    // Here the operands share their number of rows, ne[1], where mul_mat needs equal row lengths.
    GGML_V3_ASSERT(ggml_v3_can_out_prod(a, b));
    GGML_V3_ASSERT(!ggml_v3_is_transposed(a));
    const bool              is_node = ggml_v3_has_grad({ a, b });
    // With a of 4 columns and 2 rows and b of 3 columns and 2 rows, the result has 4 columns and 3
    // rows: the sum of two outer products, one for each shared row.
    struct ggml_v3_tensor * result =
        ggml_v3_new_tensor_4d(ctx, GGML_V3_TYPE_F32, a->ne[0], b->ne[0], b->ne[2], b->ne[3]);
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_OUT_PROD, is_node, { a, b });
}

// ---- caller-supplied functions

// A node that stores one function pointer; a gradient when not in place.
static struct ggml_v3_tensor * map_f32_node(struct ggml_v3_context * ctx, enum ggml_v3_op op, const void * fun,
                                            bool inplace, struct ggml_v3_tensor * a, struct ggml_v3_tensor * b = NULL,
                                            struct ggml_v3_tensor * c = NULL) {
    // b and c are null for functions of fewer operands and are passed on as they are, so the
    // helpers called here have to accept null entries.
    const bool              is_node = !inplace && ggml_v3_has_grad({ a, b, c });
    struct ggml_v3_tensor * result  = ggml_v3_dup_or_view(ctx, a, inplace);
    ggml_v3_check_result(result);
    // The pointer is stored as raw bytes from word 0, where op_function copies it out again. Its
    // type is lost, so op must be the operation whose kernel restores the type of fun.
    ggml_v3_set_op_params_ptr(result, 0, fun);
    return ggml_v3_finish_node(ctx, result, op, is_node, { a, b, c });
}

// fun is called when the graph is computed, not here, so it has to stay valid until then. It runs
// once per row.
struct ggml_v3_tensor * ggml_v3_map_unary_f32(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                              ggml_v3_unary_op_f32_t fun) {
    return map_f32_node(ctx, GGML_V3_OP_MAP_UNARY, (const void *) fun, false, a);
}

struct ggml_v3_tensor * ggml_v3_map_unary_inplace_f32(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                      ggml_v3_unary_op_f32_t fun) {
    return map_f32_node(ctx, GGML_V3_OP_MAP_UNARY, (const void *) fun, true, a);
}

struct ggml_v3_tensor * ggml_v3_map_binary_f32(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                               struct ggml_v3_tensor * b, ggml_v3_binary_op_f32_t fun) {
    // The kernel gives the function one common length and walks both operands by the rows of a, so
    // the shapes must be equal.
    GGML_V3_ASSERT(ggml_v3_are_same_shape(a, b));
    return map_f32_node(ctx, GGML_V3_OP_MAP_BINARY, (const void *) fun, false, a, b);
}

// Output and first input are the same memory here, so fun must read an element of a before it
// writes that position.
struct ggml_v3_tensor * ggml_v3_map_binary_inplace_f32(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                       struct ggml_v3_tensor * b, ggml_v3_binary_op_f32_t fun) {
    GGML_V3_ASSERT(ggml_v3_are_same_shape(a, b));
    return map_f32_node(ctx, GGML_V3_OP_MAP_BINARY, (const void *) fun, true, a, b);
}

// The function gets the result and the source as tensors instead of rows. The result always has
// the shape and type of a, so a function that needs another output shape has to get it by the
// choice of a.
struct ggml_v3_tensor * ggml_v3_map_custom1_f32(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                ggml_v3_custom1_op_f32_t fun) {
    return map_f32_node(ctx, GGML_V3_OP_MAP_CUSTOM1_F32, (const void *) fun, false, a);
}

struct ggml_v3_tensor * ggml_v3_map_custom1_inplace_f32(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                        ggml_v3_custom1_op_f32_t fun) {
    return map_f32_node(ctx, GGML_V3_OP_MAP_CUSTOM1_F32, (const void *) fun, true, a);
}

// Unlike the binary row form, nothing relates the shapes of a and b; the function has to check
// what it relies on.
struct ggml_v3_tensor * ggml_v3_map_custom2_f32(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                struct ggml_v3_tensor * b, ggml_v3_custom2_op_f32_t fun) {
    return map_f32_node(ctx, GGML_V3_OP_MAP_CUSTOM2_F32, (const void *) fun, false, a, b);
}

struct ggml_v3_tensor * ggml_v3_map_custom2_inplace_f32(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                        struct ggml_v3_tensor * b, ggml_v3_custom2_op_f32_t fun) {
    return map_f32_node(ctx, GGML_V3_OP_MAP_CUSTOM2_F32, (const void *) fun, true, a, b);
}

struct ggml_v3_tensor * ggml_v3_map_custom3_f32(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                struct ggml_v3_tensor * b, struct ggml_v3_tensor * c,
                                                ggml_v3_custom3_op_f32_t fun) {
    return map_f32_node(ctx, GGML_V3_OP_MAP_CUSTOM3_F32, (const void *) fun, false, a, b, c);
}

// Only a is overwritten; b and c remain plain inputs.
struct ggml_v3_tensor * ggml_v3_map_custom3_inplace_f32(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                        struct ggml_v3_tensor * b, struct ggml_v3_tensor * c,
                                                        ggml_v3_custom3_op_f32_t fun) {
    return map_f32_node(ctx, GGML_V3_OP_MAP_CUSTOM3_F32, (const void *) fun, true, a, b, c);
}

// Words 0-1 the function, 2 the task count, 3 zero, 4-5 the user data.
static struct ggml_v3_tensor * map_custom_node(struct ggml_v3_context * ctx, enum ggml_v3_op op, const void * fun,
                                               int n_tasks, void * userdata, bool inplace, struct ggml_v3_tensor * a,
                                               struct ggml_v3_tensor * b = NULL, struct ggml_v3_tensor * c = NULL) {
    // Zero and negative task counts are refused, apart from the special value GGML_V3_N_TASKS_MAX.
    GGML_V3_ASSERT(n_tasks == GGML_V3_N_TASKS_MAX || n_tasks > 0);
    const bool              is_node = !inplace && ggml_v3_has_grad({ a, b, c });
    struct ggml_v3_tensor * result  = ggml_v3_dup_or_view(ctx, a, inplace);
    ggml_v3_check_result(result);
    ggml_v3_set_op_params_ptr(result, 0, fun);
    ggml_v3_set_op_params_i32(result, 2, n_tasks);
    // Word 3 carries no information. It is the gap that puts the user data on word 4, where
    // custom_op expects it.
    ggml_v3_set_op_params_i32(result, 3, 0);
    // Only the address is kept, so the object behind userdata must live until the last computation
    // of the graph. Null is stored like any other value and handed to the function.
    ggml_v3_set_op_params_ptr(result, 4, userdata);
    return ggml_v3_finish_node(ctx, result, op, is_node, { a, b, c });
}

// Unlike the f32 variant, the function also gets its task index, the task count and userdata, so
// it can share the work among threads.
struct ggml_v3_tensor * ggml_v3_map_custom1(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                            ggml_v3_custom1_op_t fun, int n_tasks, void * userdata) {
    return map_custom_node(ctx, GGML_V3_OP_MAP_CUSTOM1, (const void *) fun, n_tasks, userdata, false, a);
}

// With several tasks, a task that reads elements of a outside its own part may find them already
// overwritten by another.
struct ggml_v3_tensor * ggml_v3_map_custom1_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                    ggml_v3_custom1_op_t fun, int n_tasks, void * userdata) {
    return map_custom_node(ctx, GGML_V3_OP_MAP_CUSTOM1, (const void *) fun, n_tasks, userdata, true, a);
}

// The shapes of a and b are not compared, and the result follows a alone.
struct ggml_v3_tensor * ggml_v3_map_custom2(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                            struct ggml_v3_tensor * b, ggml_v3_custom2_op_t fun, int n_tasks,
                                            void * userdata) {
    return map_custom_node(ctx, GGML_V3_OP_MAP_CUSTOM2, (const void *) fun, n_tasks, userdata, false, a, b);
}

struct ggml_v3_tensor * ggml_v3_map_custom2_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                    struct ggml_v3_tensor * b, ggml_v3_custom2_op_t fun, int n_tasks,
                                                    void * userdata) {
    return map_custom_node(ctx, GGML_V3_OP_MAP_CUSTOM2, (const void *) fun, n_tasks, userdata, true, a, b);
}

struct ggml_v3_tensor * ggml_v3_map_custom3(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                            struct ggml_v3_tensor * b, struct ggml_v3_tensor * c,
                                            ggml_v3_custom3_op_t fun, int n_tasks, void * userdata) {
    // The order a, b, c fixes source slots 0 to 2, and the function receives them in that order
    // after the destination.
    return map_custom_node(ctx, GGML_V3_OP_MAP_CUSTOM3, (const void *) fun, n_tasks, userdata, false, a, b, c);
}

struct ggml_v3_tensor * ggml_v3_map_custom3_inplace(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                    struct ggml_v3_tensor * b, struct ggml_v3_tensor * c,
                                                    ggml_v3_custom3_op_t fun, int n_tasks, void * userdata) {
    return map_custom_node(ctx, GGML_V3_OP_MAP_CUSTOM3, (const void *) fun, n_tasks, userdata, true, a, b, c);
}

// ---- losses and parameters

struct ggml_v3_tensor * ggml_v3_cross_entropy_loss(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                   struct ggml_v3_tensor * b) {
    // Every element of a is paired with one of b, so there is no broadcasting between them.
    GGML_V3_ASSERT(ggml_v3_are_same_shape(a, b));
    const bool              is_node = ggml_v3_has_grad({ a, b });
    // The loss is one value for the whole tensor, which makes it usable as the scalar c of the
    // backward operation below.
    struct ggml_v3_tensor * result  = ggml_v3_new_tensor_1d(ctx, a->type, 1);
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_CROSS_ENTROPY_LOSS, is_node, { a, b });
}

// a and b are the operands of the forward loss, and c is the gradient of the loss value, hence a
// scalar. The result has the shape of a and never gets a gradient itself, so no second derivative
// can be taken through it.
struct ggml_v3_tensor * ggml_v3_cross_entropy_loss_back(struct ggml_v3_context * ctx, struct ggml_v3_tensor * a,
                                                        struct ggml_v3_tensor * b, struct ggml_v3_tensor * c) {
    GGML_V3_ASSERT(ggml_v3_are_same_shape(a, b));
    GGML_V3_ASSERT(ggml_v3_is_scalar(c));
    struct ggml_v3_tensor * result = ggml_v3_dup_tensor(ctx, a);
    return ggml_v3_finish_node(ctx, result, GGML_V3_OP_CROSS_ENTROPY_LOSS_BACK, false, { a, b, c });
}

// Call this before building operations on the tensor: the constructors look at the grad pointer
// when they are called, and a node built earlier has no gradient.
void ggml_v3_set_param(struct ggml_v3_context * ctx, struct ggml_v3_tensor * tensor) {
    tensor->is_param = true;
    // A tensor that already has a gradient, through an earlier call or as the result of a gradient
    // node, is not accepted.
    GGML_V3_ASSERT(tensor->grad == NULL);
    // The gradient is a separate tensor of the same shape and type, made in ctx, so the context
    // needs room for it.
    tensor->grad = ggml_v3_dup_tensor(ctx, tensor);
    // The name is derived at this moment, so name the tensor first: one called w gets the gradient
    // name "w (grad)", and a later renaming does not carry over.
    ggml_v3_format_name(tensor->grad, "%s (grad)", tensor->name);
}
