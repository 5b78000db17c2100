// The shared layer builders every architecture assembles its blocks from: input embeddings,
// the two normalisations, the dense and the mixture-of-experts feed-forward, the store of the
// micro-batch's keys and values into the cache, and the attention core over the cache. Each
// adds nodes to the build's ctx0, names the tensors it makes through the build's callback with
// the caller's block index, and returns its last tensor (unnamed unless stated).
//
// Cache layout: per layer one K row of n_embd_k_gqa values per cell; V the same with flash
// attention, otherwise transposed (n_embd_v_gqa channel rows of n_ctx cells), so that the
// soft-max path multiplies contiguous rows.
#pragma once

#include "graph/llm-build-context.h"

enum llm_norm_type {
    LLM_NORM,     // layer norm, epsilon f_norm_eps
    LLM_NORM_RMS, // root-mean-square norm, epsilon f_norm_rms_eps
};

enum llm_ffn_op_type {
    LLM_FFN_SILU = 0,
    LLM_FFN_GELU = 1,
};

enum llm_ffn_gate_type {
    LLM_FFN_SEQ = 0, // the gate is applied to the up projection's result
    LLM_FFN_PAR = 1, // the gate is applied to the input and multiplies the up projection
};

// F32 [n_embd, n_tokens]: the rows of tok_embd the batch's ids select, or the batch's own
// embeddings (input "inp_embd") when it carries no ids.
ggml_tensor * llm_build_inp_embd(llm_build_context & b, ggml_tensor * tok_embd);

// Normalises each row, then multiplies by mw and adds mb where given ("norm", "norm_w").
ggml_tensor * llm_build_norm(llm_build_context & b, ggml_tensor * cur, ggml_tensor * mw, ggml_tensor * mb,
                             llm_norm_type type, int il);

// down x act(gate x ...) (x up x cur); every tensor but down may be null.
ggml_tensor * llm_build_ffn(llm_build_context & b, ggml_tensor * cur, ggml_tensor * up, ggml_tensor * up_b,
                            ggml_tensor * gate, ggml_tensor * gate_b, ggml_tensor * down, ggml_tensor * down_b,
                            ggml_tensor * act_scales, llm_ffn_op_type type_op, llm_ffn_gate_type type_gate, int il);

// Routes each token to its n_expert_used most probable experts and sums their gated outputs,
// weighted by the router's probabilities (renormalised over the chosen ones when norm_w).
ggml_tensor * llm_build_moe_ffn(llm_build_context & b, ggml_tensor * cur, ggml_tensor * gate_inp,
                                ggml_tensor * up_exps, ggml_tensor * gate_exps, ggml_tensor * down_exps,
                                int64_t n_expert, int64_t n_expert_used, llm_ffn_op_type type_op, bool norm_w,
                                bool scale_w, float w_scale, int il);

// Copies the micro-batch's K [n_embd_k_gqa, n_tokens] and V [n_embd_v_gqa, n_tokens] into the
// cache cells kv_head .. kv_head + n_tokens - 1 of layer il.
void llm_build_kv_store(llm_build_context & b, ggml_cgraph * graph, ggml_tensor * k_cur, ggml_tensor * v_cur,
                        int32_t n_tokens, int32_t kv_head, int il);

// Attention of q_cur [n_embd_head_k, n_head, n_tokens] over the first n_kv cache cells, then
// the output projection wo (and its bias wo_b when given).
ggml_tensor * llm_build_kqv(llm_build_context & b, ggml_cgraph * graph, ggml_tensor * wo, ggml_tensor * wo_b,
                            ggml_tensor * q_cur, ggml_tensor * kq_mask, int32_t n_tokens, int32_t n_kv,
                            float kq_scale, int il);

// Store, then attend: the micro-batch sees its own keys because the copies come first in the graph.
ggml_tensor * llm_build_kv(llm_build_context & b, ggml_cgraph * graph, ggml_tensor * wo, ggml_tensor * wo_b,
                           ggml_tensor * k_cur, ggml_tensor * v_cur, ggml_tensor * q_cur, ggml_tensor * kq_mask,
                           int32_t n_tokens, int32_t kv_head, int32_t n_kv, float kq_scale, int il);
