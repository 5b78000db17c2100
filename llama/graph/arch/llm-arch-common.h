// What the architecture builders share beyond the layer builders: the refusal of a model whose
// graph cannot be built (thrown, reported by context creation), the checks of head counts, head
// sizes and rotation widths that the tensor operations would otherwise assert on while building or
// computing, and the steps most blocks repeat: a projection with its optional bias, a rotation,
// the split of a fused Q/K/V row, attention over the micro-batch alone (the encoders), the
// output-row selection of the last block and the output head.
//   cur [n_embd, n_tokens]; fused rows [n_embd + 2 n_embd_gqa, n_tokens]
#pragma once

#include "graph/blocks/llm-blocks.h"

#include <initializer_list>
#include <string>

struct llama_layer;

// Throws "<arch> model: <why>".
[[noreturn]] void llm_refuse(const llm_build_context & b, const std::string & why);

// The value and key heads have one size (the cache rows and the attention product rely on it).
void llm_check_head_k(const llm_build_context & b);
// The rotation covers whole heads.
void llm_check_rot_is_head(const llm_build_context & b);
// n_head query heads of n_embd_head_v values make a q_width-wide row and share n_head_kv key heads
// evenly; each head splits into rotated pairs and an untouched rest, n_rot values rotated.
void llm_check_attention(const llm_build_context & b, int64_t q_width);
void llm_check_rotation(const llm_build_context & b, int64_t n_dims, int64_t head);
// Attention whose keys or merged values hold n_head heads (no grouped K/V).
void llm_check_no_gqa(const llm_build_context & b);
// A norm's weight and bias (either may be absent) of width values, the row they apply to.
void llm_check_norm_width(const llm_build_context & b, const ggml_tensor * w, const ggml_tensor * bias, int64_t width,
                          const char * what, int il);

// cur = w x cur, named name, then + bias (named name again) when given.
ggml_tensor * llm_project(llm_build_context & b, ggml_tensor * w, ggml_tensor * bias, ggml_tensor * cur,
                          const char * name, int il);

// The build's rotation of cur [head, heads, n_tokens] at the batch positions over n_dims values.
ggml_tensor * llm_rope(llm_build_context & b, ggml_tensor * cur, int64_t n_dims, ggml_tensor * factors = nullptr);

// The three pieces of a fused projection row, made contiguous: Q n_embd wide, then K and V
// n_embd_gqa wide each, named q_name, k_name and "Vcur".
struct llm_qkv {
    ggml_tensor * q;
    ggml_tensor * k;
    ggml_tensor * v;
};
llm_qkv llm_split_qkv(llm_build_context & b, ggml_tensor * fused, int il, const char * q_name = "Qcur",
                      const char * k_name = "Kcur");

// Attention of the micro-batch's own tokens, without the cache: q [head, n_head, n_tokens],
// k [head, n_head_kv, n_tokens], v [n_embd_gqa, n_tokens]; the mask says which token sees which.
// Returns the merged heads [n_embd_gqa, n_tokens] ("kqv_merged_cont").
ggml_tensor * llm_build_batch_attention(llm_build_context & b, ggml_cgraph * graph, ggml_tensor * q,
                                        ggml_tensor * k, ggml_tensor * v, ggml_tensor * kq_mask, float kq_scale,
                                        int il);

// The last block's output-row selection: creates "inp_out_ids" and replaces every tensor of the
// list by its kept rows.
void llm_keep_output_rows(llm_build_context & b, std::initializer_list<ggml_tensor **> tensors);

// The head after the last block: the final norm of inpL with the model's output norm weight and
// bias (either may be absent), "result_norm"; the output projection, plus the output bias when
// the model has one ("result_output_no_bias" before it), times logit_scale unless that is 0 (a
// NaN scale counts as set); "result_output". Expands graph from it and returns graph.
ggml_cgraph * llm_build_output_head(llm_build_context & b, ggml_cgraph * graph, ggml_tensor * inpL, llm_norm_type norm,
                                    float logit_scale = 0.0f);

// The second half of a sequential block: ffn_inp = attn + inpL ("ffn_inp"), its norm with the
// layer's ffn_norm weight and bias ("ffn_norm"), the feed-forward ("ffn_out"), plus ffn_inp.
// gated: the SiLU-gated feed-forward without biases; otherwise the GELU one with the layer's up and
// down biases and act (the activation scale, may be null). The caller names the result.
ggml_tensor * llm_build_sequential_ffn(llm_build_context & b, const llama_layer & layer, ggml_tensor * attn,
                                       ggml_tensor * inpL, llm_norm_type norm, bool gated, ggml_tensor * act, int il);

// The context's control vector for block il added to cur, when it has one.
ggml_tensor * llm_add_control_vector(llm_build_context & b, ggml_tensor * cur, int il);
