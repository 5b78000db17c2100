// The ALiBi decoders mpt, bloom and refact: attention biased by distance instead of rotated Q
// and K. The bias comes from outside the graph (the decode step writes minus the distance into
// the mask, the attention core scales it by each head's slope), so these graphs take no positions
// (mpt only for its optional learned position rows). mpt and bloom have the GPT-2 block; mpt's
// biases, learned positions, activation scales and Q/K norms are optional and its fused
// projection may be clamped; refact has RMS norms, separate projections and a gated SiLU
// feed-forward.
//   inpL, cur [n_embd, n_tokens]; fused [n_embd + 2 n_embd_gqa, n_tokens]
#include "graph/arch/llm-arch-common.h"
#include "graph/arch/llm-builders.h"

#include "llama-impl.h"
#include "model/llama-model.h"
#include "runtime/llama-context.h"

#include <cmath>

namespace {

// The attention half of an mpt or bloom block: Q [head, n_head, n_tokens] and K, V as the cache
// store takes them.
struct attention_inputs {
    ggml_tensor * q;
    ggml_tensor * k;
    ggml_tensor * v;
};

attention_inputs fused_attention_inputs(llm_build_context & b, const llama_layer & layer, ggml_tensor * cur,
                                        bool is_mpt, int il) {
    ggml_context * ctx0 = b.ctx0;
    const int64_t n_embd_head = b.n_embd_head_v;

    cur = ggml_mul_mat(ctx0, layer.attn_qkv, cur);
    b.cb(cur, "wqkv", il);
    if (layer.attn_qkv_b) {
        cur = ggml_add(ctx0, cur, layer.attn_qkv_b);
        b.cb(cur, "bqkv", il);
    }
    const float clamp = b.hparams.f_clamp_kqv;
    if (is_mpt && clamp > 0.0f) {
        cur = ggml_clamp(ctx0, cur, -clamp, clamp);
        b.cb(cur, "wqkv_clamped", il);
    }

    llm_qkv qkv = llm_split_qkv(b, cur, il);
    if (is_mpt && layer.attn_q_norm) {
        // the file sizes both norms by n_embd: K must be as wide (no grouped key heads)
        llm_check_norm_width(b, layer.attn_q_norm, layer.attn_q_norm_b, b.n_embd, "Q", il);
        llm_check_norm_width(b, layer.attn_k_norm, layer.attn_k_norm_b, b.n_embd_k_gqa, "K", il);
        // over all n_embd values of a token, before the head split
        qkv.q = llm_build_norm(b, qkv.q, layer.attn_q_norm, layer.attn_q_norm_b, LLM_NORM, il);
        b.cb(qkv.q, "Qcur", il);
        qkv.k = llm_build_norm(b, qkv.k, layer.attn_k_norm, layer.attn_k_norm_b, LLM_NORM, il);
        b.cb(qkv.k, "Kcur", il);
        qkv.k = ggml_reshape_3d(ctx0, qkv.k, n_embd_head, b.n_head_kv, b.n_tokens);
    }
    qkv.q = ggml_reshape_3d(ctx0, qkv.q, n_embd_head, b.n_head, b.n_tokens);
    return { qkv.q, qkv.k, qkv.v };
}

attention_inputs refact_attention_inputs(llm_build_context & b, const llama_layer & layer, ggml_tensor * cur,
                                         int il) {
    ggml_context * ctx0 = b.ctx0;
    const int64_t n_embd_head = b.n_embd_head_v;
    ggml_tensor * q = llm_project(b, layer.attn_q, nullptr, cur, "Qcur", il);
    ggml_tensor * k = llm_project(b, layer.attn_k, nullptr, cur, "Kcur", il);
    ggml_tensor * v = llm_project(b, layer.attn_v, nullptr, cur, "Vcur", il);
    k = ggml_reshape_3d(ctx0, k, n_embd_head, b.n_head_kv, b.n_tokens);
    b.cb(k, "Kcur", il);
    q = ggml_reshape_3d(ctx0, q, n_embd_head, b.n_head, b.n_tokens);
    b.cb(q, "Qcur", il);
    return { q, k, v };
}

ggml_cgraph * build_alibi(llm_build_context & b) {
    const llama_model & model = b.model;
    const llm_arch arch = model.arch;
    const bool is_mpt = arch == LLM_ARCH_MPT;
    const bool is_refact = arch == LLM_ARCH_REFACT;
    ggml_context * ctx0 = b.ctx0;

    ggml_cgraph * graph = ggml_new_graph_custom(ctx0, LLAMA_MAX_NODES, false);

    llm_check_head_k(b);
    llm_check_attention(b, b.n_embd);
    const int64_t n_embd_head = b.n_embd_head_v;

    ggml_tensor * inpL = llm_build_inp_embd(b, model.token_embd);
    ggml_tensor * kq_mask = b.build_inp_KQ_mask();

    if (is_mpt && model.position_embd) {
        ggml_tensor * pos = ggml_get_rows(ctx0, model.position_embd, b.build_inp_pos());
        b.cb(pos, "pos_embd", -1);
        inpL = ggml_add(ctx0, inpL, pos);
        b.cb(inpL, "inpL", -1);
    }
    if (arch == LLM_ARCH_BLOOM) {
        inpL = llm_build_norm(b, inpL, model.token_embd_norm, model.token_embd_norm_b, LLM_NORM, -1);
        b.cb(inpL, "inp_norm", -1);
    }

    const llm_norm_type norm = is_refact ? LLM_NORM_RMS : LLM_NORM;
    const float kq_scale = 1.0f / sqrtf((float) n_embd_head);

    for (int il = 0; il < b.n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        // refact's norms have no biases (its layers carry none)
        ggml_tensor * cur = llm_build_norm(b, inpL, layer.attn_norm, layer.attn_norm_b, norm, il);
        b.cb(cur, "attn_norm", il);

        const attention_inputs in = is_refact ? refact_attention_inputs(b, layer, cur, il)
                                              : fused_attention_inputs(b, layer, cur, is_mpt, il);
        // refact adds no bias, also where its file stores one (the llama-family tables accept it)
        cur = llm_build_kv(b, graph, layer.attn_output, is_refact ? nullptr : layer.attn_output_b, in.k, in.v, in.q,
                           kq_mask, b.n_tokens, b.kv_head, b.n_kv, kq_scale, il);

        if (il == b.n_layer - 1) {
            llm_keep_output_rows(b, { &cur, &inpL });
        }

        cur = llm_build_sequential_ffn(b, layer, cur, inpL, norm, is_refact, is_mpt ? layer.ffn_act : nullptr, il);
        b.cb(cur, "l_out", il);
        inpL = cur;
    }

    return llm_build_output_head(b, graph, inpL, norm);
}

} // namespace

ggml_cgraph * llm_build_mpt(llm_build_context & b)    { return build_alibi(b); }
ggml_cgraph * llm_build_bloom(llm_build_context & b)  { return build_alibi(b); }
ggml_cgraph * llm_build_refact(llm_build_context & b) { return build_alibi(b); }
