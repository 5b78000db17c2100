// Constructors of the relative-position nodes of windowed image encoders: GET_REL_POS (gathers the
// position table for a query/key grid, F16) and ADD_REL_POS (adds width and height terms to the
// attention scores; slot 0 marks the in-place form).
#include "ops/ops-impl.h"

struct ggml_tensor * ggml_get_rel_pos(struct ggml_context * ctx, struct ggml_tensor * a, int qh, int kh) {
    GGML_ASSERT(qh == kh);
    GGML_ASSERT(2*MAX(qh, kh) - 1 == a->ne[1]);
    ggml_refuse_grad({a});

    // The kernel copies the table's 16-bit values bit for bit, so a BF16 table gives a BF16 result;
    // typed F16 it would read back as other numbers.
    const enum ggml_type type = a->type == GGML_TYPE_BF16 ? GGML_TYPE_BF16 : GGML_TYPE_F16;
    const int64_t ne[3] = {a->ne[0], kh, qh};
    struct ggml_tensor * result = ggml_op_new(ctx, type, 3, ne);
    return ggml_op_node(ctx, result, GGML_OP_GET_REL_POS, false, {a});
}

static struct ggml_tensor * ggml_add_rel_pos_impl(struct ggml_context * ctx, struct ggml_tensor * a,
                                                  struct ggml_tensor * pw, struct ggml_tensor * ph, bool inplace) {
    GGML_ASSERT(ggml_are_same_shape(pw, ph));
    GGML_ASSERT(ggml_is_contiguous(a));
    GGML_ASSERT(ggml_is_contiguous(pw));
    GGML_ASSERT(ggml_is_contiguous(ph));
    GGML_ASSERT(ph->type == GGML_TYPE_F32);
    GGML_ASSERT(pw->type == GGML_TYPE_F32);
    GGML_ASSERT(pw->ne[3] == a->ne[2]);
    GGML_ASSERT(pw->ne[0]*pw->ne[0] == a->ne[0]);
    GGML_ASSERT(pw->ne[1]*pw->ne[2] == a->ne[1]);

    const bool has_grad = !inplace && ggml_any_grad({a, pw, ph});
    struct ggml_tensor * result = ggml_op_result_like(ctx, a, inplace);
    ggml_set_op_params_i32(result, 0, inplace ? 1 : 0);
    return ggml_op_node(ctx, result, GGML_OP_ADD_REL_POS, has_grad, {a, pw, ph});
}

struct ggml_tensor * ggml_add_rel_pos(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * pw,
                                      struct ggml_tensor * ph) {
    return ggml_add_rel_pos_impl(ctx, a, pw, ph, false);
}

struct ggml_tensor * ggml_add_rel_pos_inplace(struct ggml_context * ctx, struct ggml_tensor * a,
                                              struct ggml_tensor * pw, struct ggml_tensor * ph) {
    return ggml_add_rel_pos_impl(ctx, a, pw, ph, true);
}
