// Constructors of the fused attention node FLASH_ATTN_EXT (slots: 0 scale, 1 max_bias, 2 precision;
// sources q, k, v, optional mask) and of its backward node, which is not available.
#include "ops/ops-impl.h"

struct ggml_tensor * ggml_flash_attn_ext(struct ggml_context * ctx, struct ggml_tensor * q, struct ggml_tensor * k,
                                         struct ggml_tensor * v, struct ggml_tensor * mask, float scale,
                                         float max_bias) {
    GGML_ASSERT(ggml_can_mul_mat(k, q));
    if (mask) {
        // The kernels read the mask as half precision; another type would be misread.
        GGML_ASSERT(mask->type == GGML_TYPE_F16);
        GGML_ASSERT(ggml_is_contiguous(mask));
        GGML_ASSERT(mask->ne[2] == 1);
        GGML_ASSERT(mask->ne[3] == 1);
        GGML_ASSERT(mask->ne[1] >= GGML_PAD(q->ne[1], GGML_KQ_MASK_PAD) &&
                    "the Flash-Attention kernel requires the mask to be padded to GGML_KQ_MASK_PAD and at least n_queries big");
    }
    if (max_bias > 0.0f) {
        GGML_ASSERT(mask);
    }

    const bool has_grad = ggml_any_grad({q, k, v});
    // Heads and queries change places: the kernel writes one row of all heads per query.
    const int64_t ne[GGML_MAX_DIMS] = {q->ne[0], q->ne[2], q->ne[1], q->ne[3]};
    struct ggml_tensor * result = ggml_op_new(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, ne);
    const float params[] = {scale, max_bias};
    ggml_set_op_params(result, params, sizeof(params));
    ggml_set_op_params_i32(result, 2, GGML_PREC_DEFAULT);
    return ggml_op_node(ctx, result, GGML_OP_FLASH_ATTN_EXT, has_grad, {q, k, v, mask});
}

void ggml_flash_attn_ext_set_prec(struct ggml_tensor * a, enum ggml_prec prec) {
    GGML_ASSERT(a->op == GGML_OP_FLASH_ATTN_EXT);
    ggml_set_op_params_i32(a, 2, (int32_t) prec);
}

struct ggml_tensor * ggml_flash_attn_back(struct ggml_context * ctx, struct ggml_tensor * q, struct ggml_tensor * k,
                                          struct ggml_tensor * v, struct ggml_tensor * d, bool masked) {
    GGML_UNUSED(ctx);
    GGML_UNUSED(q);
    GGML_UNUSED(k);
    GGML_UNUSED(v);
    GGML_UNUSED(d);
    GGML_UNUSED(masked);
    GGML_ASSERT(false && "TODO: adapt to ggml_flash_attn_ext() changes");
    return NULL;
}
