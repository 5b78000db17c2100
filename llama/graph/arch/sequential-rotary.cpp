// The rotary decoders starcoder2, qwen and olmo: attention, then the feed-forward, each with its
// own residual sum. starcoder2 has layer norms with biases, optionally biased projections and a
// biased GELU feed-forward; qwen one biased fused projection cut into three n_embd-wide pieces and
// RMS norms; olmo layer norms without parameters, projections clamped one by one, and the
// context's control vector.
//   inpL, cur [n_embd, n_tokens]; Qcur [head, n_head, n_tokens]; qwen fused [3 n_embd, n_tokens]
#include "graph/arch/llm-arch-common.h"
#include "graph/arch/llm-builders.h"

#include "llama-impl.h"
#include "model/llama-model.h"
#include "runtime/llama-context.h"

#include <cmath>

namespace {

enum class seq_arch { starcoder2, qwen, olmo };

struct attention_inputs {
    ggml_tensor * q;
    ggml_tensor * k;
    ggml_tensor * v;
};

attention_inputs qwen_inputs(llm_build_context & b, const llama_layer & layer, ggml_tensor * cur, int il) {
    ggml_context * ctx0 = b.ctx0;
    const size_t es = sizeof(float);
    cur = ggml_mul_mat(ctx0, layer.attn_qkv, cur);
    b.cb(cur, "wqkv", il);
    cur = ggml_add(ctx0, cur, layer.attn_qkv_b);
    b.cb(cur, "bqkv", il);
    // three equal pieces: no grouped keys and values
    attention_inputs in;
    in.q = ggml_cont(ctx0, ggml_view_2d(ctx0, cur, b.n_embd, b.n_tokens, cur->nb[1], 0));
    b.cb(in.q, "Qcur", il);
    in.k = ggml_cont(ctx0, ggml_view_2d(ctx0, cur, b.n_embd, b.n_tokens, cur->nb[1], es * b.n_embd));
    b.cb(in.k, "Kcur", il);
    in.v = ggml_cont(ctx0, ggml_view_2d(ctx0, cur, b.n_embd, b.n_tokens, cur->nb[1], 2 * es * b.n_embd));
    b.cb(in.v, "Vcur", il);
    return in;
}

// a projection clamped to [-bound, bound] when the bound is positive
ggml_tensor * olmo_projection(llm_build_context & b, ggml_tensor * w, ggml_tensor * cur, const char * name, int il) {
    cur = llm_project(b, w, nullptr, cur, name, il);
    const float bound = b.hparams.f_clamp_kqv;
    if (bound > 0.0f) {
        cur = ggml_clamp(b.ctx0, cur, -bound, bound);
        b.cb(cur, name, il);
    }
    return cur;
}

ggml_cgraph * build_sequential(llm_build_context & b, seq_arch arch) {
    const llama_model & model = b.model;
    ggml_context * ctx0 = b.ctx0;

    ggml_cgraph * graph = ggml_new_graph_custom(ctx0, LLAMA_MAX_NODES, false);

    llm_check_head_k(b);
    if (arch != seq_arch::qwen) {
        llm_check_rot_is_head(b);
    } else {
        llm_check_no_gqa(b); // K is an n_embd-wide piece of the fused row
    }
    llm_check_attention(b, b.n_embd);
    llm_check_rotation(b, b.n_rot, b.n_embd_head_v);
    const int64_t n_embd_head = b.n_embd_head_v;

    // qwen's norms are RMS norms with weights, olmo's have no parameters
    const llm_norm_type norm = arch == seq_arch::qwen ? LLM_NORM_RMS : LLM_NORM;

    ggml_tensor * inpL = llm_build_inp_embd(b, model.token_embd);
    b.build_inp_pos();
    ggml_tensor * kq_mask = b.build_inp_KQ_mask();
    const float kq_scale = 1.0f / sqrtf((float) n_embd_head);

    for (int il = 0; il < b.n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        ggml_tensor * cur = llm_build_norm(b, inpL, layer.attn_norm, layer.attn_norm_b, norm, il);
        b.cb(cur, "attn_norm", il);

        attention_inputs in;
        if (arch == seq_arch::qwen) {
            in = qwen_inputs(b, layer, cur, il);
        } else if (arch == seq_arch::olmo) {
            in = { olmo_projection(b, layer.attn_q, cur, "Qcur", il), olmo_projection(b, layer.attn_k, cur, "Kcur", il),
                   olmo_projection(b, layer.attn_v, cur, "Vcur", il) };
        } else {
            in = { llm_project(b, layer.attn_q, layer.attn_q_b, cur, "Qcur", il),
                   llm_project(b, layer.attn_k, layer.attn_k_b, cur, "Kcur", il),
                   llm_project(b, layer.attn_v, layer.attn_v_b, cur, "Vcur", il) };
        }

        ggml_tensor * Qcur = llm_rope(b, ggml_reshape_3d(ctx0, in.q, n_embd_head, b.n_head, b.n_tokens), b.n_rot);
        b.cb(Qcur, "Qcur", il);
        ggml_tensor * Kcur = llm_rope(b, ggml_reshape_3d(ctx0, in.k, n_embd_head, b.n_head_kv, b.n_tokens), b.n_rot);
        b.cb(Kcur, "Kcur", il);

        cur = llm_build_kv(b, graph, layer.attn_output, arch == seq_arch::starcoder2 ? layer.attn_output_b : nullptr,
                           Kcur, in.v, Qcur, kq_mask, b.n_tokens, b.kv_head, b.n_kv, kq_scale, il);

        if (il == b.n_layer - 1) {
            llm_keep_output_rows(b, { &cur, &inpL });
        }

        cur = llm_build_sequential_ffn(b, layer, cur, inpL, norm, arch != seq_arch::starcoder2, nullptr, il);
        if (arch == seq_arch::olmo) {
            b.cb(cur, "ffn_out", il);
            cur = llm_add_control_vector(b, cur, il);
        }
        b.cb(cur, "l_out", il);
        inpL = cur;
    }

    return llm_build_output_head(b, graph, inpL, norm);
}

} // namespace

ggml_cgraph * llm_build_starcoder2(llm_build_context & b) { return build_sequential(b, seq_arch::starcoder2); }
ggml_cgraph * llm_build_qwen(llm_build_context & b)       { return build_sequential(b, seq_arch::qwen); }
ggml_cgraph * llm_build_olmo(llm_build_context & b)       { return build_sequential(b, seq_arch::olmo); }
