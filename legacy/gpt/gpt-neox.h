// GPT-NeoX models of the "ggml" file layout on the v2 tensor library (formats 400 to 404, CPU only)
// and on the v3 tensor library (formats 405 and 406): blocks with a parallel or a sequential
// residual, a fused query-key-value projection grouped by head, and the rotary embedding pairing
// value j with value j + n_rot/2 of each head.
#pragma once

#include "gpt-file.h"
#include "gpt-vocab.h"

#include "ggml_v2.h"
#include "ggml_v3.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct gpt_neox_hparams {
    int32_t n_vocab = 50257;
    int32_t n_ctx   = 4096; // preset by the caller; the v3 loader keeps the longer of it and the
                            // file's, the v2 loader the file's
    int32_t n_embd  = 4096;
    int32_t n_head  = 32;
    int32_t n_layer = 16;
    int32_t n_rot   = 32;
    int32_t par_res = 1;    // 0: sequential residual; formats 400 to 402 have no such word
    int32_t ftype   = 1;
};

struct gpt_neox_layer {
    struct ggml_v3_tensor * input_layernorm_w;
    struct ggml_v3_tensor * input_layernorm_b;
    struct ggml_v3_tensor * query_key_value_w; // [e, 3e]: per head its queries, keys, values
    struct ggml_v3_tensor * query_key_value_b;
    struct ggml_v3_tensor * dense_w;
    struct ggml_v3_tensor * dense_b;
    struct ggml_v3_tensor * post_attention_layernorm_w;
    struct ggml_v3_tensor * post_attention_layernorm_b;
    struct ggml_v3_tensor * dense_h_to_4h_w;
    struct ggml_v3_tensor * dense_h_to_4h_b;
    struct ggml_v3_tensor * dense_4h_to_h_w;
    struct ggml_v3_tensor * dense_4h_to_h_b;
};

struct gpt_neox_model {
    gpt_neox_hparams hparams;
    // Set by the caller, not in the file.
    float rope_freq_base  = 10000.0f;
    float rope_freq_scale = 1.0f;

    struct ggml_v3_tensor * final_layer_norm_w;
    struct ggml_v3_tensor * final_layer_norm_b;
    struct ggml_v3_tensor * embed_in;
    struct ggml_v3_tensor * embed_out;

    std::vector<gpt_neox_layer> layers;

    // Layer l owns n_ctx x n_embd elements from l x n_ctx x n_embd: keys position-major, values
    // channel-major.
    struct ggml_v3_tensor * memory_k;
    struct ggml_v3_tensor * memory_v;

    struct ggml_v3_context * ctx = nullptr;
    std::map<std::string, struct ggml_v3_tensor *> tensors;
};

// file_format is not read. LOAD_RETRY (context released) when a record's bytes do not match its
// tensor: the file may hold another block layout.
LoadResult gpt_neox_model_load(const std::string & fname, gpt_neox_model & model, gpt_vocab & vocab,
                               int32_t file_format, int gpulayers);

// par_res is read from the record on every call.
bool gpt_neox_eval(const gpt_neox_model & model, const int n_threads, const int n_past,
                   const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, uint64_t & mem_per_token,
                   bool use_scratch);

// The feed-forward half of a block on inp ([n_embd, N]).
struct ggml_v3_tensor * gpt_neox_ff(const gpt_neox_layer & layer, struct ggml_v3_context * ctx,
                                    struct ggml_v3_tensor * inp);

// The v2 generation: the same tensors as v2 objects.
struct gpt_neox_layer_v2 {
    struct ggml_v2_tensor * input_layernorm_w;
    struct ggml_v2_tensor * input_layernorm_b;
    struct ggml_v2_tensor * query_key_value_w; // [e, 3e]: per head its queries, keys, values
    struct ggml_v2_tensor * query_key_value_b;
    struct ggml_v2_tensor * dense_w;
    struct ggml_v2_tensor * dense_b;
    struct ggml_v2_tensor * post_attention_layernorm_w;
    struct ggml_v2_tensor * post_attention_layernorm_b;
    struct ggml_v2_tensor * dense_h_to_4h_w;
    struct ggml_v2_tensor * dense_h_to_4h_b;
    struct ggml_v2_tensor * dense_4h_to_h_w;
    struct ggml_v2_tensor * dense_4h_to_h_b;
};

struct gpt_neox_v2_model {
    gpt_neox_hparams hparams;

    struct ggml_v2_tensor * final_layer_norm_w;
    struct ggml_v2_tensor * final_layer_norm_b;
    struct ggml_v2_tensor * embed_in;
    struct ggml_v2_tensor * embed_out;

    std::vector<gpt_neox_layer_v2> layers;

    // As gpt_neox_model's, for the file's n_ctx positions.
    struct ggml_v2_tensor * memory_k;
    struct ggml_v2_tensor * memory_v;

    struct ggml_v2_context * ctx = nullptr;
    std::map<std::string, struct ggml_v2_tensor *> tensors;
};

// file_format decides the header and the records' type codes: 400 to 402 have no par_res word
// (400 and 401 run with parallel residuals, 402 sequential), 400 numbers its record types as
// the file types do, 403 and 404 store par_res. The caller selects the block layout before.
// LOAD_RETRY (context released) when a record's bytes do not match its tensor.
LoadResult gpt_neox_v2_model_load(const std::string & fname, gpt_neox_v2_model & model, gpt_vocab & vocab,
                                  int32_t file_format);

// par_res is read from the record on every call.
bool gpt_neox_v2_eval(const gpt_neox_v2_model & model, const int n_threads, const int n_past,
                      const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, uint64_t & mem_per_token);

struct ggml_v2_tensor * gpt_neox_ff(const gpt_neox_layer_v2 & layer, struct ggml_v2_context * ctx,
                                    struct ggml_v2_tensor * inp);
