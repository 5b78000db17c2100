// The attention builders: the store of the micro-batch's K and V into the cache, the attention
// core (fused flash attention, or K·Q, masked soft-max and V·softmax on the transposed V cache)
// and the output projection. Grouped-query attention needs no copies: a Q head h reads K and V
// head h / (n_head / n_head_kv) through the broadcast of the matrix product.
#include "graph/blocks/llm-blocks.h"

#include "llama-impl.h"
#include "model/llama-model.h"
#include "runtime/llama-kv-cache.h"

namespace {

// Architectures whose attention scores overflow half-precision accumulation.
bool needs_f32_attention(llm_arch arch) {
    return arch == LLM_ARCH_PHI2 || arch == LLM_ARCH_PHI3 || arch == LLM_ARCH_GPTNEOX;
}

} // namespace

void llm_build_kv_store(llm_build_context & b, ggml_cgraph * graph, ggml_tensor * k_cur, ggml_tensor * v_cur,
                        int32_t n_tokens, int32_t kv_head, int il) {
    const llama_kv_cache & kv = b.kv_self;
    ggml_context * ctx = b.ctx0;
    const int64_t n_ctx = b.cparams.n_ctx;
    LLAMA_ASSERT(kv.size == n_ctx);

    ggml_tensor * k_cache = kv.k_l[il];
    ggml_tensor * k_view = ggml_view_1d(ctx, k_cache, n_tokens * b.n_embd_k_gqa,
                                        ggml_row_size(k_cache->type, b.n_embd_k_gqa) * kv_head);
    b.cb(k_view, "k_cache_view", il);
    ggml_build_forward_expand(graph, ggml_cpy(ctx, k_cur, k_view)); // converts to the cache's K type

    ggml_tensor * v_cache = kv.v_l[il];
    ggml_tensor * v_view;
    if (b.cparams.flash_attn) {
        v_view = ggml_view_1d(ctx, v_cache, n_tokens * b.n_embd_v_gqa,
                              ggml_row_size(v_cache->type, b.n_embd_v_gqa) * kv_head);
    } else {
        // one channel per cache row: the token's values land in column kv_head + i of each row
        v_view = ggml_view_2d(ctx, v_cache, n_tokens, b.n_embd_v_gqa, n_ctx * ggml_element_size(v_cache),
                              kv_head * ggml_element_size(v_cache));
        v_cur = ggml_transpose(ctx, v_cur);
    }
    b.cb(v_view, "v_cache_view", il);
    ggml_build_forward_expand(graph, ggml_cpy(ctx, v_cur, v_view));
}

ggml_tensor * llm_build_kqv(llm_build_context & b, ggml_cgraph * graph, ggml_tensor * wo, ggml_tensor * wo_b,
                            ggml_tensor * q_cur, ggml_tensor * kq_mask, int32_t n_tokens, int32_t n_kv,
                            float kq_scale, int il) {
    const llama_kv_cache & kv = b.kv_self;
    const llama_hparams & hparams = b.hparams;
    ggml_context * ctx = b.ctx0;
    const int64_t n_ctx         = b.cparams.n_ctx;
    const int64_t n_head        = hparams.n_head;
    const int64_t n_head_kv     = hparams.n_head_kv;
    const int64_t n_embd_head_k = hparams.n_embd_head_k;
    const int64_t n_embd_head_v = hparams.n_embd_head_v;

    ggml_tensor * q = ggml_permute(ctx, q_cur, 0, 2, 1, 3); // [n_embd_head_k, n_tokens, n_head]
    b.cb(q, "q", il);

    ggml_tensor * k_cache = kv.k_l[il];
    ggml_tensor * k = ggml_view_3d(ctx, k_cache, n_embd_head_k, n_kv, n_head_kv,
                                   ggml_row_size(k_cache->type, b.n_embd_k_gqa),
                                   ggml_row_size(k_cache->type, n_embd_head_k), 0);
    b.cb(k, "k", il);

    ggml_tensor * v_cache = kv.v_l[il];
    ggml_tensor * cur;
    if (b.cparams.flash_attn) {
        ggml_tensor * v = ggml_view_3d(ctx, v_cache, n_embd_head_v, n_kv, n_head_kv,
                                       ggml_row_size(v_cache->type, b.n_embd_v_gqa),
                                       ggml_row_size(v_cache->type, n_embd_head_v), 0);
        b.cb(v, "v", il);

        cur = ggml_flash_attn_ext(ctx, q, k, v, kq_mask, kq_scale, hparams.f_max_alibi_bias);
        if (needs_f32_attention(b.model.arch)) {
            ggml_flash_attn_ext_set_prec(cur, GGML_PREC_F32);
        }
        cur = ggml_reshape_2d(ctx, cur, n_embd_head_v * n_head, n_tokens);
    } else {
        ggml_tensor * kq = ggml_mul_mat(ctx, k, q); // [n_kv, n_tokens, n_head]
        b.cb(kq, "kq", il);
        if (needs_f32_attention(b.model.arch)) {
            ggml_mul_mat_set_prec(kq, GGML_PREC_F32);
        }
        if (b.model.arch == LLM_ARCH_GROK) {
            // scores capped smoothly at +-30
            kq = ggml_tanh(ctx, ggml_scale(ctx, kq, 0.08838834764831845f / 30.0f));
            kq = ggml_scale(ctx, kq, 30);
        }
        kq = ggml_soft_max_ext(ctx, kq, kq_mask, kq_scale, hparams.f_max_alibi_bias);
        b.cb(kq, "kq_soft_max_ext", il);

        LLAMA_ASSERT(kv.size == n_ctx);
        ggml_tensor * v = ggml_view_3d(ctx, v_cache, n_kv, n_embd_head_v, n_head_kv,
                                       ggml_element_size(v_cache) * n_ctx,
                                       ggml_element_size(v_cache) * n_ctx * n_embd_head_v, 0);
        b.cb(v, "v", il);

        ggml_tensor * kqv = ggml_mul_mat(ctx, v, kq); // [n_embd_head_v, n_tokens, n_head]
        b.cb(kqv, "kqv", il);

        ggml_tensor * kqv_merged = ggml_permute(ctx, kqv, 0, 2, 1, 3);
        b.cb(kqv_merged, "kqv_merged", il);

        cur = ggml_cont_2d(ctx, kqv_merged, n_embd_head_v * n_head, n_tokens);
        b.cb(cur, "kqv_merged_cont", il);
    }

    ggml_build_forward_expand(graph, cur);

    cur = ggml_mul_mat(ctx, wo, cur);
    if (wo_b) {
        b.cb(cur, "kqv_wo", il);
        cur = ggml_add(ctx, cur, wo_b);
    }
    return cur;
}

ggml_tensor * llm_build_kv(llm_build_context & b, ggml_cgraph * graph, ggml_tensor * wo, ggml_tensor * wo_b,
                           ggml_tensor * k_cur, ggml_tensor * v_cur, ggml_tensor * q_cur, ggml_tensor * kq_mask,
                           int32_t n_tokens, int32_t kv_head, int32_t n_kv, float kq_scale, int il) {
    // the projections first, so that independent branches are ordered the same in every build
    ggml_build_forward_expand(graph, q_cur);
    ggml_build_forward_expand(graph, k_cur);
    ggml_build_forward_expand(graph, v_cur);

    llm_build_kv_store(b, graph, k_cur, v_cur, n_tokens, kv_head, il);

    ggml_tensor * cur = llm_build_kqv(b, graph, wo, wo_b, q_cur, kq_mask, n_tokens, n_kv, kq_scale, il);
    b.cb(cur, "kqv_out", il);
    return cur;
}
