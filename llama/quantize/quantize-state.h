// The state one quantiser run keeps across its weights, and the per-tensor type choice that
// reads and updates it. The choice spends more bits where errors hurt most (output and embedding
// matrices, attention values, the outer feed-forward down projections) and falls back to a
// 32-value format when a row does not split into 256-value super-blocks.
#pragma once

#include "llama.h"

#include "ggml.h"

#include <cstdint>

struct llama_model;

struct quantize_state {
    const llama_model &                 model;
    const llama_model_quantize_params & params;

    // Counted before the first weight: weights named "attn_v.weight" or "attn_qkv.weight"; the
    // feed-forward counts are the layer count.
    int32_t n_attention_wv = 0;
    int32_t n_ffn_down     = 0;
    int32_t n_ffn_gate     = 0;
    int32_t n_ffn_up       = 0;

    // How many weights of each family the type choice has seen (their running index).
    int32_t i_attention_wv = 0;
    int32_t i_ffn_down     = 0;
    int32_t i_ffn_gate     = 0;
    int32_t i_ffn_up       = 0;

    int32_t n_k_quantized = 0; // given a super-block type whose rows divide into super-blocks
    int32_t n_fallback    = 0; // needed a fallback type

    bool has_imatrix = false;
    bool has_output  = false; // the model has an output matrix of its own

    quantize_state(const llama_model & model, const llama_model_quantize_params & params)
        : model(model), params(params) {}
};

// The type most weights of a file type are stored in; GGML_TYPE_COUNT for a value that is no
// target file type (4, 5, 6 and unknown values).
ggml_type llama_ftype_default_type(llama_ftype ftype);

// The type to store one weight in, for target file type `ftype` whose default type is
// `new_type` (block-quantised). Reads the tensor's name and ne[0], ne[1]. Throws
// std::runtime_error when an expert model's feed-forward weight names no valid block.
ggml_type llama_tensor_get_type(quantize_state & qs, ggml_type new_type, const ggml_tensor * tensor,
                                llama_ftype ftype);

// Logs that the rows of tensor do not fit type, counts a fallback and returns the fallback type
// (type must have one).
ggml_type llama_tensor_take_fallback(quantize_state & qs, ggml_type type, const ggml_tensor * tensor);

// The 32-value type a super-block type falls back to when rows do not divide into 256 values:
// Q4_K -> Q5_0, Q5_K -> Q5_1, Q6_K -> Q8_0, the other super-block types -> IQ4_NL; GGML_TYPE_COUNT
// for every type without a fallback.
ggml_type llama_tensor_fallback_type(ggml_type type);
