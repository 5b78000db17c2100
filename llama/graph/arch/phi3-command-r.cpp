// Two rotary decoders with one twist each. phi3: a fused Q/K/V projection, rotary frequency
// factors chosen by the context length each sequence gets (long or short set), a query scaled
// after its rotation, and an up projection whose rows hold the gate half, then the value half.
// command-r: attention and feed-forward in parallel from one layer-normed block input, per-head
// Q and K norms in deep models, and logits multiplied by the model's logit scale.
//   inpL, cur [n_embd, n_tokens]; phi3 up [2 n_ff, n_tokens]
#include "graph/arch/llm-arch-common.h"
#include "graph/arch/llm-builders.h"

#include "llama-impl.h"
#include "model/llama-model.h"

#include <cmath>

namespace {

void check_rope_factors(const llm_build_context & b, const ggml_tensor * factors) {
    // the rotation reads n_rot / 2 single-precision factors
    if (factors && (factors->type != GGML_TYPE_F32 || factors->ne[0] < b.n_rot / 2)) {
        llm_refuse(b, llama_format("its rope factors '%s' are not %lld F32 values", factors->name,
                                   (long long) (b.n_rot / 2)));
    }
}

// The graph, the checks, the embeddings, positions and mask both builders start with.
struct skeleton {
    ggml_cgraph * graph;
    ggml_tensor * inpL;
    ggml_tensor * kq_mask;
};

skeleton start(llm_build_context & b) {
    skeleton s;
    s.graph = ggml_new_graph_custom(b.ctx0, LLAMA_MAX_NODES, false);

    llm_check_head_k(b);
    llm_check_attention(b, b.n_embd);
    llm_check_rotation(b, b.n_rot, b.n_embd_head_v);

    s.inpL = llm_build_inp_embd(b, b.model.token_embd);
    b.build_inp_pos();
    s.kq_mask = b.build_inp_KQ_mask();
    return s;
}

} // namespace

ggml_cgraph * llm_build_phi3(llm_build_context & b) {
    const llama_model & model = b.model;
    ggml_context * ctx0 = b.ctx0;

    const skeleton s = start(b);
    const int64_t n_embd_head = b.n_embd_head_v;
    ggml_tensor * inpL = s.inpL;

    // the long factors once a sequence's share of the context exceeds the model's original length
    // (the file's, not the context's YaRN option: the factors were fitted to the model)
    const bool long_context = b.cparams.n_ctx / b.cparams.n_seq_max > b.hparams.n_yarn_orig_ctx;

    for (int il = 0; il < b.n_layer; ++il) {
        const llama_layer & layer = model.layers[il];
        if (!layer.attn_qkv) {
            llm_refuse(b, llama_format("block %d has no fused Q/K/V projection", il));
        }
        ggml_tensor * factors = long_context ? layer.rope_factors_long : layer.rope_factors_short;
        check_rope_factors(b, factors);
        ggml_tensor * residual = inpL;

        ggml_tensor * cur = llm_build_norm(b, inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        b.cb(cur, "attn_norm", il);

        cur = ggml_mul_mat(ctx0, layer.attn_qkv, cur);
        b.cb(cur, "wqkv", il);
        const llm_qkv qkv = llm_split_qkv(b, cur, il);

        ggml_tensor * Qcur = llm_rope(b, ggml_reshape_3d(ctx0, qkv.q, n_embd_head, b.n_head, b.n_tokens), b.n_rot,
                                      factors);
        b.cb(Qcur, "Qcur", il);
        Qcur = ggml_scale(ctx0, Qcur, 1.0f / sqrtf((float) n_embd_head));
        b.cb(Qcur, "Qcur", il);
        ggml_tensor * Kcur = llm_rope(b, ggml_reshape_3d(ctx0, qkv.k, n_embd_head, b.n_head_kv, b.n_tokens), b.n_rot,
                                      factors);
        b.cb(Kcur, "Kcur", il);

        cur = llm_build_kv(b, s.graph, layer.attn_output, nullptr, Kcur, qkv.v, Qcur, s.kq_mask, b.n_tokens, b.kv_head,
                           b.n_kv, 1.0f, il);

        if (il == b.n_layer - 1) {
            llm_keep_output_rows(b, { &cur, &residual });
        }

        cur = ggml_add(ctx0, cur, residual);
        residual = cur;

        cur = llm_build_norm(b, cur, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        b.cb(cur, "ffn_norm", il);

        ggml_tensor * up = ggml_mul_mat(ctx0, layer.ffn_up, cur);
        b.cb(up, "ffn_up", il);
        const int64_t half = up->ne[0] / 2;
        ggml_tensor * gate = ggml_cont(ctx0, ggml_view_2d(ctx0, up, half, up->ne[1], up->nb[1], 0));
        ggml_tensor * y = ggml_cont(ctx0, ggml_view_2d(ctx0, up, half, up->ne[1], up->nb[1], up->nb[1] / 2));
        y = ggml_mul(ctx0, y, ggml_silu(ctx0, gate));
        b.cb(y, "ffn_gate", il);

        cur = ggml_mul_mat(ctx0, layer.ffn_down, y);
        b.cb(cur, "ffn_down", il);
        b.cb(cur, "ffn_out", il);

        cur = ggml_add(ctx0, residual, cur);
        b.cb(cur, "l_out", il);
        inpL = cur;
    }

    return llm_build_output_head(b, s.graph, inpL, LLM_NORM_RMS);
}

ggml_cgraph * llm_build_command_r(llm_build_context & b) {
    const llama_model & model = b.model;
    ggml_context * ctx0 = b.ctx0;

    const skeleton s = start(b);
    const int64_t n_embd_head = b.n_embd_head_v;
    ggml_tensor * inpL = s.inpL;

    for (int il = 0; il < b.n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        ggml_tensor * cur = llm_build_norm(b, inpL, layer.attn_norm, nullptr, LLM_NORM, il);
        b.cb(cur, "attn_norm", il);
        ggml_tensor * ffn_inp = cur;

        ggml_tensor * Qcur = llm_project(b, layer.attn_q, nullptr, cur, "Qcur", il);
        ggml_tensor * Kcur = llm_project(b, layer.attn_k, nullptr, cur, "Kcur", il);
        ggml_tensor * Vcur = llm_project(b, layer.attn_v, nullptr, cur, "Vcur", il);

        Qcur = ggml_reshape_3d(ctx0, Qcur, n_embd_head, b.n_head, b.n_tokens);
        Kcur = ggml_reshape_3d(ctx0, Kcur, n_embd_head, b.n_head_kv, b.n_tokens);
        if (layer.attn_q_norm) {
            // each head normalised on its own, with its own weights
            b.cb(Qcur, "Qcur", il);
            b.cb(Kcur, "Kcur", il);
            Qcur = llm_build_norm(b, Qcur, layer.attn_q_norm, nullptr, LLM_NORM, il);
            b.cb(Qcur, "Qcur", il);
            Kcur = llm_build_norm(b, Kcur, layer.attn_k_norm, nullptr, LLM_NORM, il);
            b.cb(Kcur, "Kcur", il);
        }

        Qcur = llm_rope(b, Qcur, b.n_rot);
        b.cb(Qcur, "Qcur", il);
        Kcur = llm_rope(b, Kcur, b.n_rot);
        b.cb(Kcur, "Kcur", il);

        cur = llm_build_kv(b, s.graph, layer.attn_output, nullptr, Kcur, Vcur, Qcur, s.kq_mask, b.n_tokens, b.kv_head,
                           b.n_kv, 1.0f / sqrtf((float) n_embd_head), il);

        if (il == b.n_layer - 1) {
            llm_keep_output_rows(b, { &cur, &inpL, &ffn_inp });
        }

        ggml_tensor * attn_out = cur;
        cur = llm_build_ffn(b, ffn_inp, layer.ffn_up, nullptr, layer.ffn_gate, nullptr, layer.ffn_down, nullptr,
                            nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        b.cb(cur, "ffn_out", il);

        cur = ggml_add(ctx0, ggml_add(ctx0, cur, inpL), attn_out);
        b.cb(cur, "l_out", il);
        inpL = cur;
    }

    return llm_build_output_head(b, s.graph, inpL, LLM_NORM, b.hparams.f_logit_scale);
}
