// Constructors of the matrix products: MUL_MAT (precision request in slot 0), MUL_MAT_ID (one
// matrix per expert, chosen per token by ids) and OUT_PROD. Results are always F32.
#include "ops/ops-impl.h"

struct ggml_tensor * ggml_mul_mat(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    GGML_ASSERT(ggml_can_mul_mat(a, b));
    GGML_ASSERT(!ggml_is_transposed(a));

    const bool has_grad = ggml_any_grad({a, b});
    const int64_t ne[GGML_MAX_DIMS] = {a->ne[1], b->ne[1], b->ne[2], b->ne[3]};
    struct ggml_tensor * result = ggml_op_new(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, ne);
    ggml_set_op_params_i32(result, 0, GGML_PREC_DEFAULT);
    return ggml_op_node(ctx, result, GGML_OP_MUL_MAT, has_grad, {a, b});
}

void ggml_mul_mat_set_prec(struct ggml_tensor * a, enum ggml_prec prec) {
    GGML_ASSERT(a->op == GGML_OP_MUL_MAT);
    ggml_set_op_params_i32(a, 0, (int32_t) prec);
}

// Column (k, t) of the result is expert ids[k, t] applied to column k mod b.ne1 of token t of b.
struct ggml_tensor * ggml_mul_mat_id(struct ggml_context * ctx, struct ggml_tensor * as, struct ggml_tensor * b,
                                     struct ggml_tensor * ids) {
    GGML_ASSERT(!ggml_is_transposed(as));
    GGML_ASSERT(ids->type == GGML_TYPE_I32);
    GGML_ASSERT(as->ne[3] == 1);
    GGML_ASSERT(b->ne[3] == 1);
    GGML_ASSERT(ids->ne[2] == 1 && ids->ne[3] == 1);
    GGML_ASSERT(ids->ne[1] == b->ne[2]);
    GGML_ASSERT(as->ne[0] == b->ne[0]);
    // Tested without dividing by zero when b has no columns.
    if (!ggml_is_multiple_of(ids->ne[0], b->ne[1])) {
        ggml_abort_assert(__FILE__, __LINE__, "ids->ne[0] % b->ne[1] == 0");
    }

    const bool has_grad = ggml_any_grad({as, b});
    const int64_t ne[GGML_MAX_DIMS] = {as->ne[1], ids->ne[0], b->ne[2], 1};
    struct ggml_tensor * result = ggml_op_new(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, ne);
    return ggml_op_node(ctx, result, GGML_OP_MUL_MAT_ID, has_grad, {as, b, ids});
}

struct ggml_tensor * ggml_out_prod(struct ggml_context * ctx, struct ggml_tensor * a, struct ggml_tensor * b) {
    GGML_ASSERT(ggml_can_out_prod(a, b));
    GGML_ASSERT(!ggml_is_transposed(a));

    const bool has_grad = ggml_any_grad({a, b});
    const int64_t ne[GGML_MAX_DIMS] = {a->ne[0], b->ne[0], b->ne[2], b->ne[3]};
    struct ggml_tensor * result = ggml_op_new(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, ne);
    return ggml_op_node(ctx, result, GGML_OP_OUT_PROD, has_grad, {a, b});
}
