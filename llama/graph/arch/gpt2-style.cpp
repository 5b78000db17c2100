// The GPT-2 block of gpt2, starcoder and codeshell: pre-norm layer norms with biases, one fused
// and biased Q/K/V projection, a GELU feed-forward with biases, each around a residual sum, then
// a final layer norm and the output head. gpt2 and starcoder add learned position rows to the
// embeddings (their graphs are the same); codeshell rotates Q and K instead.
//   inpL, cur [n_embd, n_tokens]; fused [n_embd + 2 n_embd_gqa, n_tokens]
#include "graph/arch/llm-arch-common.h"
#include "graph/arch/llm-builders.h"

#include "llama-impl.h"
#include "model/llama-model.h"
#include "runtime/llama-context.h"

#include <cmath>

namespace {

ggml_cgraph * build_gpt2_style(llm_build_context & b, bool rotary) {
    const llama_model & model = b.model;
    ggml_context * ctx0 = b.ctx0;

    ggml_cgraph * graph = ggml_new_graph_custom(ctx0, LLAMA_MAX_NODES, false);

    llm_check_head_k(b);
    if (rotary) {
        llm_check_rot_is_head(b);
        llm_check_rotation(b, b.n_rot, b.n_embd_head_v);
    }
    llm_check_attention(b, b.n_embd);
    const int64_t n_embd_head = b.n_embd_head_v;

    ggml_tensor * inpL = llm_build_inp_embd(b, model.token_embd);
    ggml_tensor * inp_pos = b.build_inp_pos();
    ggml_tensor * kq_mask = b.build_inp_KQ_mask();

    if (!rotary) {
        ggml_tensor * pos = ggml_get_rows(ctx0, model.position_embd, inp_pos);
        b.cb(pos, "pos_embd", -1);
        inpL = ggml_add(ctx0, inpL, pos);
        b.cb(inpL, "inpL", -1);
    }

    const float kq_scale = 1.0f / sqrtf((float) n_embd_head);

    for (int il = 0; il < b.n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        ggml_tensor * cur = llm_build_norm(b, inpL, layer.attn_norm, layer.attn_norm_b, LLM_NORM, il);
        b.cb(cur, "attn_norm", il);

        cur = ggml_mul_mat(ctx0, layer.attn_qkv, cur);
        b.cb(cur, "wqkv", il);
        cur = ggml_add(ctx0, cur, layer.attn_qkv_b);
        b.cb(cur, "bqkv", il);

        const llm_qkv qkv = llm_split_qkv(b, cur, il, rotary ? "tmpq" : "Qcur", rotary ? "tmpk" : "Kcur");
        ggml_tensor * Qcur = ggml_reshape_3d(ctx0, qkv.q, n_embd_head, b.n_head, b.n_tokens);
        ggml_tensor * Kcur = qkv.k;
        if (rotary) {
            Qcur = llm_rope(b, Qcur, b.n_rot);
            b.cb(Qcur, "Qcur", il);
            Kcur = llm_rope(b, ggml_reshape_3d(ctx0, Kcur, n_embd_head, b.n_head_kv, b.n_tokens), b.n_rot);
            b.cb(Kcur, "Kcur", il);
        }

        cur = llm_build_kv(b, graph, layer.attn_output, layer.attn_output_b, Kcur, qkv.v, Qcur, kq_mask, b.n_tokens,
                           b.kv_head, b.n_kv, kq_scale, il);

        if (il == b.n_layer - 1) {
            llm_keep_output_rows(b, { &cur, &inpL });
        }

        cur = llm_build_sequential_ffn(b, layer, cur, inpL, LLM_NORM, false, nullptr, il);
        b.cb(cur, "l_out", il);
        inpL = cur;
    }

    return llm_build_output_head(b, graph, inpL, LLM_NORM);
}

} // namespace

ggml_cgraph * llm_build_gpt2(llm_build_context & b)      { return build_gpt2_style(b, false); }
ggml_cgraph * llm_build_starcoder(llm_build_context & b) { return build_gpt2_style(b, false); }
ggml_cgraph * llm_build_codeshell(llm_build_context & b) { return build_gpt2_style(b, true); }
