// Constructors of the element-wise arithmetic nodes: ADD (and its casting form), ADD1, ACC, SUB,
// MUL, DIV, SQR, SQRT, LOG, SCALE and CLAMP. They only record nodes; the binary kernels broadcast b
// over a where the op allows it. Window ops (ACC) share their bounds check with SET (window.h).
#include "ops/ops-impl.h"
#include "ops/window.h"

// ADD and MUL broadcast b only while no gradient is involved: their backward rules need equal shapes.
static struct ggml_tensor * ggml_binary_broadcast(struct ggml_context * ctx, struct ggml_tensor * a,
                                                  struct ggml_tensor * b, enum ggml_op op, bool inplace,
                                                  bool grad_needs_same_shape) {
    // Each dimension of a must be a multiple of the same one in b: with a of 4x6, b may be 4x1 or
    // 4x3 but not 4x4. The check has a direction, so the smaller operand must be passed second.
    GGML_ASSERT(ggml_can_repeat(b, a));

    bool has_grad = false;
    // An in-place result carries no gradient, even when an operand has one; the shape check below
    // is then skipped too, and b may still broadcast.
    if (!inplace && ggml_any_grad({a, b})) {
        if (grad_needs_same_shape) {
            GGML_ASSERT(ggml_are_same_shape(a, b));
        }
        has_grad = true;
    }

    // Modelled on a alone, since b is the operand that is repeated.
    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    return ggml_op_node(ctx, result, op, has_grad, {a, b});
}

struct ggml_tensor * ggml_add(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_binary_broadcast(ctx, a, b, GGML_OP_ADD, false, true);
}

// With inplace set, the last flag is never looked at; it has an effect only in the forms that
// allocate a result.
struct ggml_tensor * ggml_add_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_binary_broadcast(ctx, a, b, GGML_OP_ADD, true, true);
}

struct ggml_tensor * ggml_mul(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_binary_broadcast(ctx, a, b, GGML_OP_MUL, false, true);
}

struct ggml_tensor * ggml_mul_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_binary_broadcast(ctx, a, b, GGML_OP_MUL, true, true);
}

// The final false lets b broadcast even when a gradient is tracked, unlike ADD and MUL.
struct ggml_tensor * ggml_div(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_binary_broadcast(ctx, a, b, GGML_OP_DIV, false, false);
}

struct ggml_tensor * ggml_div_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_binary_broadcast(ctx, a, b, GGML_OP_DIV, true, false);
}

// The sum is stored in another type; a itself must be a type the add kernel reads through rows.
struct ggml_tensor * ggml_add_cast(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                   enum ggml_type type) {
    // Stricter than the check in ggml_binary_broadcast: rows must have equal length and only whole
    // rows repeat. For a of 8x4, b may be 8x1 but not 1x4.
    GGML_ASSERT(ggml_can_repeat_rows(b, a));
    // An F32 a is refused here; ggml_add covers that case.
    GGML_ASSERT(ggml_is_quantized(a->type) || a->type == GGML_TYPE_F16 || a->type == GGML_TYPE_BF16);

    bool has_grad = false;
    if (ggml_any_grad({a, b})) {
        GGML_ASSERT(ggml_are_same_shape(a, b));
        has_grad = true;
    }

    // Shape from a, type from the caller. The result is a new tensor, and this op has no in-place
    // form.
    struct ggml_tensor * result = ggml_op_new(ctx, type, GGML_MAX_DIMS, a->ne);
    // False is passed even when has_grad is set, because the node call must not make the gradient
    // itself; it is attached by hand below.
    ggml_op_node(ctx, result, GGML_OP_ADD, false, {a, b});
    // The gradient of a low-precision sum is kept in F32, not in the result's type.
    if (has_grad) {
        // Has to be set before the graph is built: graph_append copies node->grad into the graph's
        // gradient array when it lists the node.
        result->grad = ggml_op_new(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, a->ne);
    }
    return result;
}

static struct ggml_tensor * ggml_add1_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                           bool inplace) {
    GGML_ASSERT(ggml_is_scalar(b));
    // Elements within a row must be packed and the higher dimensions stacked without gaps, but
    // padding between the rows is allowed.
    GGML_ASSERT(ggml_is_padded_1d(a));

    // The in-place form keeps its gradient here, in contrast to ADD, SUB and ACC.
    const bool has_grad = ggml_any_grad({a, b});
    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    return ggml_op_node(ctx, result, GGML_OP_ADD1, has_grad, {a, b});
}

struct ggml_tensor * ggml_add1(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_add1_impl(ctx, a, b, false);
}

struct ggml_tensor * ggml_add1_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_add1_impl(ctx, a, b, true);
}

// Adds b into a window of a. The strides and the offset are in bytes and describe how b lies
// inside a: for a of 4x3 floats (rows of 16 bytes) and b of 2x2, nb1 = 16 and offset = 20 start at
// element 5, so b lands on columns 1 and 2 of rows 1 and 2.
static struct ggml_tensor * ggml_acc_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                          size_t nb1, size_t nb2, size_t nb3, size_t offset, bool inplace) {
    GGML_ASSERT(ggml_nelements(b) <= ggml_nelements(a));
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(a->type == GGML_TYPE_F32);
    GGML_ASSERT(b->type == GGML_TYPE_F32);
    // Comes after the type checks and before any tensor is created, so a bad window stops here
    // with no node made.
    ggml_check_window(a, b, nb1, nb2, nb3, offset);

    const bool has_grad = !inplace && ggml_any_grad({a, b});
    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    // The inplace flag is stored with the window because both forms record the same op, ACC, with
    // the same sources.
    ggml_set_window_params(result, nb1, nb2, nb3, offset, inplace);
    return ggml_op_node(ctx, result, GGML_OP_ACC, has_grad, {a, b});
}

struct ggml_tensor * ggml_acc(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b, size_t nb1,
                              size_t nb2, size_t nb3, size_t offset) {
    return ggml_acc_impl(ctx, a, b, nb1, nb2, nb3, offset, false);
}

struct ggml_tensor * ggml_acc_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                      size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    return ggml_acc_impl(ctx, a, b, nb1, nb2, nb3, offset, true);
}

static struct ggml_tensor * ggml_sub_impl(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b,
                                          bool inplace) {
    // No broadcasting, with or without a gradient: a b of 4x1 against an a of 4x6 passes in
    // ggml_add but stops here.
    GGML_ASSERT(ggml_are_same_shape(a, b));

    const bool has_grad = !inplace && ggml_any_grad({a, b});
    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    return ggml_op_node(ctx, result, GGML_OP_SUB, has_grad, {a, b});
}

struct ggml_tensor * ggml_sub(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_sub_impl(ctx, a, b, false);
}

struct ggml_tensor * ggml_sub_inplace(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    return ggml_sub_impl(ctx, a, b, true);
}

// SQR, SQRT and LOG: one operand, no parameters.
static struct ggml_tensor * ggml_elementwise(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_op op,
                                             bool inplace) {
    // As with the binary ops, asking for the in-place form gives up the gradient.
    const bool has_grad = !inplace && ggml_any_grad({a});
    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    return ggml_op_node(ctx, result, op, has_grad, {a});
}

struct ggml_tensor * ggml_sqr(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_elementwise(ctx, a, GGML_OP_SQR, false);
}

struct ggml_tensor * ggml_sqr_inplace(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_elementwise(ctx, a, GGML_OP_SQR, true);
}

struct ggml_tensor * ggml_sqrt(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_elementwise(ctx, a, GGML_OP_SQRT, false);
}

struct ggml_tensor * ggml_sqrt_inplace(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_elementwise(ctx, a, GGML_OP_SQRT, true);
}

struct ggml_tensor * ggml_log(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_elementwise(ctx, a, GGML_OP_LOG, false);
}

struct ggml_tensor * ggml_log_inplace(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_elementwise(ctx, a, GGML_OP_LOG, true);
}

static struct ggml_tensor * ggml_scale_impl(struct ggml_context * ctx, struct ggml_tensor * a, float s, bool inplace) {
    GGML_ASSERT(ggml_is_padded_1d(a));

    // Does not depend on inplace, so scaling in place still tracks the gradient, as ADD1 does.
    const bool has_grad = ggml_any_grad({a});
    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    // The factor is stored by value in the node, so it is fixed when the node is built; it is not
    // a source tensor and gets no gradient.
    ggml_set_op_params(result, &s, sizeof(s));
    return ggml_op_node(ctx, result, GGML_OP_SCALE, has_grad, {a});
}

struct ggml_tensor * ggml_scale(struct ggml_context * ctx, struct ggml_tensor * a, float s) {
    return ggml_scale_impl(ctx, a, s, false);
}

struct ggml_tensor * ggml_scale_inplace(struct ggml_context * ctx, struct ggml_tensor * a, float s) {
    return ggml_scale_impl(ctx, a, s, true);
}

// There is no separate in-place variant: the result is a view of a, so evaluating the node
// overwrites a's data. A caller that still needs the unclamped values has to copy them first.
struct ggml_tensor * ggml_clamp(struct ggml_context * ctx, struct ggml_tensor * a, float min, float max) {
    // An operand that tracks a gradient is rejected up front, which is why the node below is
    // recorded with has_grad false.
    ggml_refuse_grad({a});

    struct ggml_tensor * result = ggml_op_checked(ggml_view_tensor(ctx, a));
    // The order is part of the node's format: min in the first float slot, max in the second. The
    // two are not compared with each other here.
    const float params[] = {min, max};
    ggml_set_op_params(result, params, sizeof(params));
    return ggml_op_node(ctx, result, GGML_OP_CLAMP, false, {a});
}
