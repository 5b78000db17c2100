// The encoders bert, nomic-bert and jina-bert-v2: post-norm blocks whose attention covers the
// tokens of the micro-batch itself (no cache, no causal mask: a token sees every token of its
// sequence), ending in embeddings instead of logits, one per token or one per sequence pooled by
// mean or by the sequence's first token. bert adds learned positions and has separate biased
// projections and a GELU feed-forward; nomic-bert rotates a fused projection and gates a SiLU
// feed-forward; jina-bert-v2 takes its positions from the ALiBi bias alone, may normalise Q and K
// and gates a GELU feed-forward. Every token gets the first row of the token-type table.
//   inpL, cur [n_embd, n_tokens]; inp_mean [n_tokens, n_tokens]; pooled [n_embd, n_seq rows]
#include "graph/arch/llm-arch-common.h"
#include "graph/arch/llm-builders.h"

#include "llama-impl.h"
#include "model/llama-model.h"
#include "runtime/llama-context.h"

#include <cmath>

namespace {

void check_encoder(const llm_build_context & b) {
    llm_check_head_k(b);
    llm_check_no_gqa(b); // the merged heads are n_embd_gqa wide
    llm_check_attention(b, b.n_embd);
    if (b.model.arch == LLM_ARCH_NOMIC_BERT) {
        llm_check_rotation(b, b.n_rot, b.n_embd_head_v);
    }
    if (b.hparams.causal_attn) {
        // the decode step would fill a cache-wide causal mask into the batch-wide one
        llm_refuse(b, "an encoder attends over its batch, but the file asks for causal attention");
    }
    if (b.pooling_type < LLAMA_POOLING_TYPE_NONE || b.pooling_type > LLAMA_POOLING_TYPE_CLS) {
        llm_refuse(b, llama_format("invalid pooling type %d", b.pooling_type));
    }
}

// Q or K of bert and jina-bert-v2: the biased projection, normalised over the whole row when the
// block has that norm.
ggml_tensor * projection(llm_build_context & b, ggml_tensor * w, ggml_tensor * bias, ggml_tensor * norm,
                         ggml_tensor * norm_b, ggml_tensor * cur, const char * name, int il) {
    cur = ggml_add(b.ctx0, ggml_mul_mat(b.ctx0, w, cur), bias);
    b.cb(cur, name, il);
    if (norm) {
        cur = llm_build_norm(b, cur, norm, norm_b, LLM_NORM, il);
        b.cb(cur, name, il);
    }
    return cur;
}

} // namespace

ggml_cgraph * llm_build_bert(llm_build_context & b) {
    const llama_model & model = b.model;
    const llm_arch arch = model.arch;
    llama_context & lctx = b.lctx;
    ggml_context * ctx0 = b.ctx0;

    ggml_cgraph * graph = ggml_new_graph_custom(ctx0, LLAMA_MAX_NODES, false);
    check_encoder(b);
    const int64_t n_embd_head = b.n_embd_head_v;
    const int64_t n_tokens = b.n_tokens;

    ggml_tensor * inp_pos = arch == LLM_ARCH_JINA_BERT_V2 ? nullptr : b.build_inp_pos();

    lctx.inp_mean = ggml_new_tensor_2d(ctx0, GGML_TYPE_F32, n_tokens, n_tokens);
    b.cb(lctx.inp_mean, "inp_mean", -1);
    ggml_set_input(lctx.inp_mean);
    lctx.inp_cls = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, n_tokens);
    b.cb(lctx.inp_cls, "inp_cls", -1);
    ggml_set_input(lctx.inp_cls);

    ggml_tensor * inpL = llm_build_inp_embd(b, model.token_embd);
    inpL = ggml_add(ctx0, inpL, ggml_view_1d(ctx0, model.token_types, b.n_embd, 0)); // every token is of type 0
    if (arch == LLM_ARCH_BERT) {
        inpL = ggml_add(ctx0, ggml_get_rows(ctx0, model.position_embd, inp_pos), inpL);
    }
    b.cb(inpL, "inp_embd", -1);
    inpL = llm_build_norm(b, inpL, model.token_embd_norm, model.token_embd_norm_b, LLM_NORM, -1);
    b.cb(inpL, "inp_norm", -1);

    ggml_tensor * kq_mask = b.build_inp_KQ_mask(false);
    const float kq_scale = 1.0f / sqrtf((float) n_embd_head);

    for (int il = 0; il < b.n_layer; ++il) {
        const llama_layer & layer = model.layers[il];
        ggml_tensor * cur = inpL;

        ggml_tensor * Qcur;
        ggml_tensor * Kcur;
        ggml_tensor * Vcur;
        if (arch == LLM_ARCH_NOMIC_BERT) {
            cur = ggml_mul_mat(ctx0, layer.attn_qkv, cur);
            b.cb(cur, "wqkv", il);
            const llm_qkv qkv = llm_split_qkv(b, cur, il);
            Qcur = llm_rope(b, ggml_reshape_3d(ctx0, qkv.q, n_embd_head, b.n_head, n_tokens), b.n_rot);
            b.cb(Qcur, "Qcur", il);
            Kcur = llm_rope(b, ggml_reshape_3d(ctx0, qkv.k, n_embd_head, b.n_head_kv, n_tokens), b.n_rot);
            b.cb(Kcur, "Kcur", il);
            Vcur = qkv.v;
        } else {
            Qcur = projection(b, layer.attn_q, layer.attn_q_b, layer.attn_q_norm, layer.attn_q_norm_b, cur, "Qcur", il);
            Kcur = projection(b, layer.attn_k, layer.attn_k_b, layer.attn_k_norm, layer.attn_k_norm_b, cur, "Kcur", il);
            Vcur = ggml_add(ctx0, ggml_mul_mat(ctx0, layer.attn_v, cur), layer.attn_v_b);
            b.cb(Vcur, "Vcur", il);
            Qcur = ggml_reshape_3d(ctx0, Qcur, n_embd_head, b.n_head, n_tokens);
            Kcur = ggml_reshape_3d(ctx0, Kcur, n_embd_head, b.n_head_kv, n_tokens);
        }

        cur = llm_build_batch_attention(b, graph, Qcur, Kcur, Vcur, kq_mask, kq_scale, il);
        cur = ggml_mul_mat(ctx0, layer.attn_output, cur);
        if (layer.attn_output_b) {
            b.cb(cur, "kqv_wo", il);
            cur = ggml_add(ctx0, cur, layer.attn_output_b);
        }
        b.cb(cur, "kqv_out", il);

        // pooled outputs read every token
        if (il == b.n_layer - 1 && b.pooling_type == LLAMA_POOLING_TYPE_NONE) {
            llm_keep_output_rows(b, { &cur, &inpL });
        }

        cur = ggml_add(ctx0, cur, inpL);
        cur = llm_build_norm(b, cur, layer.attn_output_norm, layer.attn_output_norm_b, LLM_NORM, il);
        b.cb(cur, "ffn_inp", il);
        ggml_tensor * ffn_inp = cur;

        if (arch == LLM_ARCH_BERT) {
            cur = llm_build_ffn(b, cur, layer.ffn_up, layer.ffn_up_b, nullptr, nullptr, layer.ffn_down,
                                layer.ffn_down_b, nullptr, LLM_FFN_GELU, LLM_FFN_SEQ, il);
        } else if (arch == LLM_ARCH_NOMIC_BERT) {
            cur = llm_build_ffn(b, cur, layer.ffn_up, nullptr, layer.ffn_gate, nullptr, layer.ffn_down, nullptr,
                                nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        } else {
            cur = llm_build_ffn(b, cur, layer.ffn_up, nullptr, layer.ffn_gate, nullptr, layer.ffn_down,
                                layer.ffn_down_b, nullptr, LLM_FFN_GELU, LLM_FFN_PAR, il);
        }
        b.cb(cur, "ffn_out", il);

        cur = ggml_add(ctx0, cur, ffn_inp);
        cur = llm_build_norm(b, cur, layer.layer_output_norm, layer.layer_output_norm_b, LLM_NORM, il);
        b.cb(cur, "l_out", il);
        inpL = cur;
    }

    ggml_tensor * cur = inpL;
    b.cb(cur, "result_embd", -1);

    if (b.pooling_type == LLAMA_POOLING_TYPE_MEAN) {
        // row s: the mean of sequence s's token embeddings
        cur = ggml_mul_mat(ctx0, ggml_cont(ctx0, ggml_transpose(ctx0, inpL)), lctx.inp_mean);
        b.cb(cur, "result_embd_pooled", -1);
    } else if (b.pooling_type == LLAMA_POOLING_TYPE_CLS) {
        cur = ggml_get_rows(ctx0, inpL, lctx.inp_cls);
        b.cb(cur, "result_embd_pooled", -1);
    }

    ggml_build_forward_expand(graph, cur);
    return graph;
}
