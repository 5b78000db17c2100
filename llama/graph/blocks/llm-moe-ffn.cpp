// The mixture-of-experts feed-forward builder: a router picks each token's n_expert_used most
// probable experts, every chosen expert runs its gated feed-forward on the token through the
// stacked expert matrices (one matrix per expert in dimension 2), and the outputs are summed
// with the router's probabilities as weights.
//   cur [n_embd, n_tokens] -> [n_embd, n_tokens]
#include "graph/blocks/llm-blocks.h"

ggml_tensor * llm_build_moe_ffn(llm_build_context & b, ggml_tensor * cur, ggml_tensor * gate_inp,
                                ggml_tensor * up_exps, ggml_tensor * gate_exps, ggml_tensor * down_exps,
                                int64_t n_expert, int64_t n_expert_used, llm_ffn_op_type type_op, bool norm_w,
                                bool scale_w, float w_scale, int il) {
    ggml_context * ctx = b.ctx0;
    const int64_t n_embd   = cur->ne[0];
    const int64_t n_tokens = cur->ne[1];

    ggml_tensor * logits = ggml_mul_mat(ctx, gate_inp, cur); // [n_expert, n_tokens]
    b.cb(logits, "ffn_moe_logits", il);

    ggml_tensor * probs = ggml_soft_max(ctx, logits);
    b.cb(probs, "ffn_moe_probs", il);

    ggml_tensor * selected = ggml_top_k(ctx, probs, (int) n_expert_used); // I32 [n_expert_used, n_tokens]
    b.cb(selected->src[0], "ffn_moe_argsort", il);
    b.cb(selected, "ffn_moe_topk", il);

    ggml_tensor * weights = ggml_get_rows(ctx, ggml_reshape_3d(ctx, probs, 1, n_expert, n_tokens), selected);
    b.cb(weights, "ffn_moe_weights", il); // [1, n_expert_used, n_tokens]

    if (norm_w) {
        weights = ggml_reshape_2d(ctx, weights, n_expert_used, n_tokens);
        ggml_tensor * sum = ggml_sum_rows(ctx, weights);
        b.cb(sum, "ffn_moe_weights_sum", il);
        weights = ggml_div(ctx, weights, sum);
        b.cb(weights, "ffn_moe_weights_norm", il);
        weights = ggml_reshape_3d(ctx, weights, 1, n_expert_used, n_tokens);
    }
    if (scale_w) {
        weights = ggml_scale(ctx, weights, w_scale);
        b.cb(weights, "ffn_moe_weights_scaled", il);
    }

    cur = ggml_reshape_3d(ctx, cur, n_embd, 1, n_tokens);

    ggml_tensor * up = ggml_mul_mat_id(ctx, up_exps, cur, selected); // [n_ff, n_expert_used, n_tokens]
    b.cb(up, "ffn_moe_up", il);
    ggml_tensor * gate = ggml_mul_mat_id(ctx, gate_exps, cur, selected);
    b.cb(gate, "ffn_moe_gate", il);

    if (type_op == LLM_FFN_SILU) {
        gate = ggml_silu(ctx, gate);
        b.cb(gate, "ffn_moe_silu", il);
    } else {
        gate = ggml_gelu(ctx, gate);
        b.cb(gate, "ffn_moe_gelu", il);
    }

    ggml_tensor * par = ggml_mul(ctx, up, gate);
    b.cb(par, "ffn_moe_gate_par", il);

    ggml_tensor * experts = ggml_mul_mat_id(ctx, down_exps, par, selected); // [n_embd, n_expert_used, n_tokens]
    b.cb(experts, "ffn_moe_down", il);

    experts = ggml_mul(ctx, experts, weights);

    ggml_tensor * moe_out = nullptr;
    for (int64_t i = 0; i < n_expert_used; ++i) {
        ggml_tensor * slot = ggml_view_2d(ctx, experts, n_embd, n_tokens, experts->nb[2], i * experts->nb[1]);
        moe_out = i == 0 ? slot : ggml_add(ctx, moe_out, slot);
    }
    if (n_expert_used == 1) {
        moe_out = ggml_cont(ctx, moe_out); // a lone view would be non-contiguous for the next product
    }
    return moe_out;
}
