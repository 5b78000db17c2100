// Constructors of the copy nodes: DUP, CPY (into an existing tensor, converting type and layout),
// its casting form, and CONT (a dense copy, optionally with new counts). They name their results
// after the operands so that copies can be found again by name.
#include "ops/ops-impl.h"

static struct ggml_tensor * ggml_dup_impl(struct ggml_context * ctx, struct ggml_tensor * a, bool inplace) {
    const bool has_grad = !inplace && ggml_any_grad({a});
    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    return ggml_op_node(ctx, result, GGML_OP_DUP, has_grad, {a});
}

struct ggml_tensor * ggml_dup(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_dup_impl(ctx, a, false);
}

struct ggml_tensor * ggml_dup_inplace(struct ggml_context * ctx, struct ggml_tensor * a) {
    return ggml_dup_impl(ctx, a, true);
}

// The result views b: computing it writes a's elements into b's data.
struct ggml_tensor * ggml_cpy(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    GGML_ASSERT(ggml_nelements(a) == ggml_nelements(b));

    const bool has_grad = ggml_any_grad({a, b});
    struct ggml_tensor * result = ggml_op_checked(ggml_view_tensor(ctx, b));
    if (b->name[0] != '\0') {
        const char * const parts[4] = {b->name, " (copy of ", a->name, ")"};
        ggml_name_from_parts(result, parts, 4);
    } else {
        ggml_name_suffixed(result, a->name, " (copy)");
    }
    return ggml_op_node(ctx, result, GGML_OP_CPY, has_grad, {a, b});
}

// A CPY whose destination is the new tensor itself.
struct ggml_tensor * ggml_cast(struct ggml_context * ctx, struct ggml_tensor * a, enum ggml_type type) {
    struct ggml_tensor * result = ggml_op_new(ctx, type, GGML_MAX_DIMS, a->ne);
    ggml_name_suffixed(result, a->name, " (copy)");
    return ggml_op_node(ctx, result, GGML_OP_CPY, false, {a, result});
}

struct ggml_tensor * ggml_cont(struct ggml_context * ctx, struct ggml_tensor * a) {
    const bool has_grad = ggml_any_grad({a});
    struct ggml_tensor * result = ggml_op_checked(ggml_dup_tensor(ctx, a));
    ggml_name_suffixed(result, a->name, " (cont)");
    return ggml_op_node(ctx, result, GGML_OP_CONT, has_grad, {a});
}

// With new counts the node has no backward rule, so it never takes part in differentiation.
struct ggml_tensor * ggml_cont_4d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                  int64_t ne2, int64_t ne3) {
    GGML_ASSERT(ggml_nelements(a) == (ne0*ne1*ne2*ne3));

    struct ggml_tensor * result = ggml_op_checked(ggml_new_tensor_4d(ctx, a->type, ne0, ne1, ne2, ne3));
    ggml_name_suffixed(result, a->name, " (cont)");
    return ggml_op_node(ctx, result, GGML_OP_CONT, false, {a});
}

struct ggml_tensor * ggml_cont_1d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0) {
    return ggml_cont_4d(ctx, a, ne0, 1, 1, 1);
}

struct ggml_tensor * ggml_cont_2d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1) {
    return ggml_cont_4d(ctx, a, ne0, ne1, 1, 1);
}

struct ggml_tensor * ggml_cont_3d(struct ggml_context * ctx, struct ggml_tensor * a, int64_t ne0, int64_t ne1,
                                  int64_t ne2) {
    return ggml_cont_4d(ctx, a, ne0, ne1, ne2, 1);
}
