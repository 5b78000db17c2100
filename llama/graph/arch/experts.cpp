// The mixture-of-experts decoders grok, dbrx, qwen2moe and arctic: rotary attention blocks whose
// feed-forward routes each token to a few of the block's experts. One builder walks the shape
// they share (norm, projections, rotation, attention over the cache, the residual sum) and each
// architecture supplies its feed-forward tail: grok's norms around the experts, dbrx's layer norm
// and clamped fused projection, qwen2moe's sigmoid-gated shared expert, arctic's dense
// feed-forward beside residual experts fed from the block input.
//   inpL, cur [n_embd, n_tokens]; Qcur [head, n_head, n_tokens]; Kcur [head, n_head_kv, n_tokens]
#include "graph/arch/llm-arch-common.h"
#include "graph/arch/llm-builders.h"

#include "llama-impl.h"
#include "model/llama-model.h"

#include <cmath>

namespace {

// grok's fixed multipliers: sqrt(6144) on the embeddings, 1/sqrt(3) on the logits, each the float
// nearest to it (a literal 78.38367f would round to the float one step below sqrt(6144))
constexpr float k_grok_embd_scale  = 78.38367176906169f;
constexpr float k_grok_logit_scale = 0.57735026f;

// The feed-forward half of a block, from the attention output (already reduced to the kept rows in
// the last block) and the block input; returns the block output before the control vector.
ggml_tensor * grok_ffn(llm_build_context & b, const llama_layer & layer, ggml_tensor * cur, ggml_tensor * block_in,
                       int il) {
    cur = llm_build_norm(b, cur, layer.attn_output_norm, nullptr, LLM_NORM_RMS, il);
    b.cb(cur, "attn_out_norm", il);

    ggml_tensor * ffn_inp = ggml_add(b.ctx0, cur, block_in);
    b.cb(ffn_inp, "ffn_inp", il);

    cur = llm_build_norm(b, ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
    b.cb(cur, "ffn_norm", il);
    cur = llm_build_moe_ffn(b, cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                            b.n_expert, b.n_expert_used, LLM_FFN_GELU, true, false, 0.0f, il);
    b.cb(cur, "ffn_moe_out", il);

    cur = llm_build_norm(b, cur, layer.layer_output_norm, nullptr, LLM_NORM_RMS, il);
    b.cb(cur, "layer_out_norm", il);

    cur = ggml_add(b.ctx0, cur, ffn_inp);
    b.cb(cur, "ffn_out", il);
    return cur;
}

ggml_tensor * dbrx_ffn(llm_build_context & b, const llama_layer & layer, ggml_tensor * cur, ggml_tensor * block_in,
                       int il) {
    ggml_tensor * ffn_inp = ggml_add(b.ctx0, cur, block_in);
    b.cb(ffn_inp, "ffn_inp", il);

    cur = llm_build_norm(b, ffn_inp, layer.attn_output_norm, nullptr, LLM_NORM, il);
    b.cb(cur, "attn_out_norm", il);
    cur = llm_build_moe_ffn(b, cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                            b.n_expert, b.n_expert_used, LLM_FFN_SILU, true, false, 0.0f, il);
    b.cb(cur, "ffn_moe_out", il);

    cur = ggml_add(b.ctx0, cur, ffn_inp);
    b.cb(cur, "ffn_out", il);
    return cur;
}

ggml_tensor * qwen2moe_ffn(llm_build_context & b, const llama_layer & layer, ggml_tensor * cur,
                           ggml_tensor * block_in, int il) {
    ggml_context * ctx = b.ctx0;
    ggml_tensor * ffn_inp = ggml_add(ctx, cur, block_in);
    b.cb(ffn_inp, "ffn_inp", il);

    cur = llm_build_norm(b, ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
    b.cb(cur, "ffn_norm", il);

    // the router's probabilities weigh the experts as they are, not renormalised
    ggml_tensor * moe = llm_build_moe_ffn(b, cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps,
                                          layer.ffn_down_exps, b.n_expert, b.n_expert_used, LLM_FFN_SILU, false,
                                          false, 0.0f, il);
    b.cb(moe, "ffn_moe_out", il);

    // the shared expert, scaled by a per-token gate in (0, 1)
    ggml_tensor * gate = ggml_mul_mat(ctx, layer.ffn_gate_inp_shexp, cur); // [1, n_tokens]
    b.cb(gate, "ffn_shexp_gate_inp", il);
    gate = ggml_sigmoid(ctx, gate);
    b.cb(gate, "ffn_shexp_gate", il);

    ggml_tensor * shared = llm_build_ffn(b, cur, layer.ffn_up_shexp, nullptr, layer.ffn_gate_shexp, nullptr,
                                         layer.ffn_down_shexp, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    b.cb(shared, "ffn_shexp", il);
    shared = ggml_mul(ctx, shared, gate);
    b.cb(shared, "ffn_shexp_out", il);

    cur = ggml_add(ctx, moe, shared);
    b.cb(cur, "ffn_out", il);
    return ggml_add(ctx, cur, ffn_inp);
}

ggml_tensor * arctic_ffn(llm_build_context & b, const llama_layer & layer, ggml_tensor * cur, ggml_tensor * block_in,
                         int il) {
    ggml_context * ctx = b.ctx0;
    ggml_tensor * ffn_inp = ggml_add(ctx, cur, block_in);
    b.cb(ffn_inp, "ffn_inp", il);

    cur = llm_build_norm(b, ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
    b.cb(cur, "ffn_norm", il);
    cur = llm_build_ffn(b, cur, layer.ffn_up, nullptr, layer.ffn_gate, nullptr, layer.ffn_down, nullptr, nullptr,
                        LLM_FFN_SILU, LLM_FFN_PAR, il);
    b.cb(cur, "ffn_out", il);
    ggml_tensor * ffn_out = ggml_add(ctx, cur, ffn_inp);
    b.cb(ffn_out, "ffn_out", il);

    // the residual experts read the block input, not the attention result
    ggml_tensor * experts = llm_build_norm(b, block_in, layer.ffn_norm_exps, nullptr, LLM_NORM_RMS, il);
    b.cb(experts, "ffn_norm_exps", il);
    experts = llm_build_moe_ffn(b, experts, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps,
                                layer.ffn_down_exps, b.n_expert, b.n_expert_used, LLM_FFN_SILU, true, false, 0.0f, il);
    b.cb(experts, "ffn_moe_out", il);

    cur = ggml_add(ctx, experts, ffn_out);
    b.cb(cur, "ffn_out", il);
    return cur;
}

using ffn_tail = ggml_tensor * (*) (llm_build_context &, const llama_layer &, ggml_tensor *, ggml_tensor *, int);

struct experts_style {
    llm_norm_type norm;          // every norm of the model
    bool          fused_qkv;     // one clamped projection (dbrx)
    bool          qkv_biases;    // required Q, K and V biases (qwen2moe)
    bool          grok_scales;   // fixed embedding and logit multipliers, unscaled attention scores
    bool          control;       // adds the control vector
    ffn_tail      ffn;
};

constexpr experts_style k_grok     = { LLM_NORM_RMS, false, false, true,  true,  grok_ffn };
constexpr experts_style k_dbrx     = { LLM_NORM,     true,  false, false, true,  dbrx_ffn };
constexpr experts_style k_qwen2moe = { LLM_NORM_RMS, false, true,  false, false, qwen2moe_ffn };
constexpr experts_style k_arctic   = { LLM_NORM_RMS, false, false, false, true,  arctic_ffn };

ggml_cgraph * build_experts(llm_build_context & b, const experts_style & style) {
    const llama_model & model = b.model;
    ggml_context * ctx0 = b.ctx0;

    ggml_cgraph * graph = ggml_new_graph_custom(ctx0, LLAMA_MAX_NODES, false);

    llm_check_head_k(b);
    llm_check_rot_is_head(b);
    llm_check_attention(b, b.n_embd);
    llm_check_rotation(b, b.n_rot, b.n_embd_head_v);
    if (b.n_expert_used == 0) {
        llm_refuse(b, "its blocks route to experts but it uses none");
    }
    const int64_t n_embd_head = b.n_embd_head_v;

    ggml_tensor * inpL = llm_build_inp_embd(b, model.token_embd);
    if (style.grok_scales) {
        inpL = ggml_scale(ctx0, inpL, k_grok_embd_scale);
    }
    b.build_inp_pos();
    ggml_tensor * kq_mask = b.build_inp_KQ_mask();

    const float kq_scale = style.grok_scales ? 1.0f : 1.0f / sqrtf((float) n_embd_head);

    for (int il = 0; il < b.n_layer; ++il) {
        const llama_layer & layer = model.layers[il];
        ggml_tensor * block_in = inpL;

        ggml_tensor * cur = llm_build_norm(b, inpL, layer.attn_norm, nullptr, style.norm, il);
        b.cb(cur, "attn_norm", il);

        ggml_tensor * Qcur;
        ggml_tensor * Kcur;
        ggml_tensor * Vcur;
        if (style.fused_qkv) {
            cur = ggml_mul_mat(ctx0, layer.attn_qkv, cur);
            b.cb(cur, "wqkv", il);
            cur = ggml_clamp(ctx0, cur, -b.hparams.f_clamp_kqv, b.hparams.f_clamp_kqv);
            b.cb(cur, "wqkv_clamped", il);
            const llm_qkv qkv = llm_split_qkv(b, cur, il);
            Qcur = qkv.q;
            Kcur = qkv.k;
            Vcur = qkv.v;
        } else {
            if (style.qkv_biases && (!layer.attn_q_b || !layer.attn_k_b || !layer.attn_v_b)) {
                llm_refuse(b, llama_format("block %d lacks a Q, K or V bias", il));
            }
            Qcur = llm_project(b, layer.attn_q, style.qkv_biases ? layer.attn_q_b : nullptr, cur, "Qcur", il);
            Kcur = llm_project(b, layer.attn_k, style.qkv_biases ? layer.attn_k_b : nullptr, cur, "Kcur", il);
            Vcur = llm_project(b, layer.attn_v, style.qkv_biases ? layer.attn_v_b : nullptr, cur, "Vcur", il);
        }

        Qcur = llm_rope(b, ggml_reshape_3d(ctx0, Qcur, n_embd_head, b.n_head, b.n_tokens), b.n_rot);
        b.cb(Qcur, "Qcur", il);
        Kcur = llm_rope(b, ggml_reshape_3d(ctx0, Kcur, n_embd_head, b.n_head_kv, b.n_tokens), b.n_rot);
        b.cb(Kcur, "Kcur", il);

        cur = llm_build_kv(b, graph, layer.attn_output, nullptr, Kcur, Vcur, Qcur, kq_mask, b.n_tokens, b.kv_head,
                           b.n_kv, kq_scale, il);

        if (il == b.n_layer - 1) {
            llm_keep_output_rows(b, { &cur, &block_in });
        }

        cur = style.ffn(b, layer, cur, block_in, il);
        if (style.control) {
            cur = llm_add_control_vector(b, cur, il);
        }
        b.cb(cur, "l_out", il);
        inpL = cur;
    }

    return llm_build_output_head(b, graph, inpL, style.norm, style.grok_scales ? k_grok_logit_scale : 0.0f);
}

} // namespace

ggml_cgraph * llm_build_grok(llm_build_context & b)     { return build_experts(b, k_grok); }
ggml_cgraph * llm_build_dbrx(llm_build_context & b)     { return build_experts(b, k_dbrx); }
ggml_cgraph * llm_build_qwen2moe(llm_build_context & b) { return build_experts(b, k_qwen2moe); }
ggml_cgraph * llm_build_arctic(llm_build_context & b)   { return build_experts(b, k_arctic); }
