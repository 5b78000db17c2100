// MPT models of the "ggml" file layout on the v3 tensor library (format 500): no biases, layer norms
// without a bias term, ALiBi position biases instead of a rotary embedding, an optional clamp of
// the fused query-key-value projection, a GELU feed-forward, and the token embedding as the output
// projection.
#pragma once

#include "gpt-file.h"
#include "gpt-vocab.h"

#include "ggml_v3.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct mpt_hparams {
    int32_t d_model        = 0;
    int32_t max_seq_len    = 0;
    int32_t n_heads        = 0;
    int32_t n_layers       = 0;
    int32_t n_vocab        = 0;
    float   alibi_bias_max = 0.0f;
    float   clip_qkv       = 0.0f; // 0 or less: no clamp
    int32_t ftype          = 0;
    int32_t n_ctx          = 0;    // not in the file: preset by the caller, lowered to max_seq_len
};

struct mpt_layer {
    struct ggml_v3_tensor * norm_1_w;
    struct ggml_v3_tensor * attn_wqkv_w; // [d_model, 3 d_model]: all queries, then keys, then values
    struct ggml_v3_tensor * attn_out_proj_w;
    struct ggml_v3_tensor * norm_2_w;
    struct ggml_v3_tensor * ffn_up_proj_w;
    struct ggml_v3_tensor * ffn_down_proj_w;
};

struct mpt_model {
    mpt_hparams hparams;

    struct ggml_v3_tensor * wte;
    struct ggml_v3_tensor * norm_f_w;

    std::vector<mpt_layer> layers;

    // Layer l owns n_ctx x d_model elements from l x n_ctx x d_model, both position-major.
    struct ggml_v3_tensor * memory_k;
    struct ggml_v3_tensor * memory_v;

    struct ggml_v3_context * ctx = nullptr;
    std::map<std::string, struct ggml_v3_tensor *> tensors;
};

// True when the file loaded; it never asks for a retry.
bool mpt_model_load(const std::string & fname, mpt_model & model, gpt_vocab & vocab, int gpulayers);

// With logits_all, embd_w receives every position's n_vocab logits (position t's at t x n_vocab).
bool mpt_eval(const mpt_model & model, const int n_threads, const int n_past, const std::vector<int32_t> & embd_inp,
              std::vector<float> & embd_w, bool logits_all, uint64_t & mem_per_token, bool use_scratch);
