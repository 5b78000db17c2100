// GPT-J models of the "ggml" file layout: the records, loaders and evaluations of the
// first-generation (formats 100 and 101), v2 (102, 103) and v3 (format 104) engines. Attention and feed-forward
// read the same normalised input and join the residual together; the rotary embedding turns
// adjacent pairs of each head's first n_rot values.
#pragma once

#include "gpt-file.h"
#include "gpt-vocab.h"

#include "ggml_v1.h"
#include "ggml_v2.h"
#include "ggml_v3.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct gptj_hparams {
    int32_t n_vocab = 50400;
    int32_t n_ctx   = 2048; // preset by the caller (the v3 loader keeps the longer of it and the file's)
    int32_t n_embd  = 4096;
    int32_t n_head  = 16;
    int32_t n_layer = 28;
    int32_t n_rot   = 64;
    int32_t ftype   = 1;    // the first generation's f16 word
    // v3 only, set by the caller: the rotary frequency base and position scale.
    float rope_freq_base  = 10000.0f;
    float rope_freq_scale = 1.0f;
};

template <typename Tensor> struct gptj_layer_of {
    Tensor * ln_1_g;
    Tensor * ln_1_b;
    Tensor * c_attn_q_proj_w;
    Tensor * c_attn_k_proj_w;
    Tensor * c_attn_v_proj_w;
    Tensor * c_attn_proj_w;
    Tensor * c_mlp_fc_w;
    Tensor * c_mlp_fc_b;
    Tensor * c_mlp_proj_w;
    Tensor * c_mlp_proj_b;
};

template <typename Tensor, typename Context> struct gptj_model_of {
    gptj_hparams hparams;

    Tensor * ln_f_g;
    Tensor * ln_f_b;
    Tensor * wte;
    Tensor * lmh_g;
    Tensor * lmh_b;

    std::vector<gptj_layer_of<Tensor>> layers;

    // Layer l owns n_ctx x n_embd elements from l x n_ctx x n_embd; keys position-major, values
    // position-major in the first generation and channel-major in v2 and v3.
    Tensor * memory_k;
    Tensor * memory_v;

    Context * ctx = nullptr;
    std::map<std::string, Tensor *> tensors;
};

using gptj_layer    = gptj_layer_of<struct ggml_v3_tensor>;
using gptj_model    = gptj_model_of<struct ggml_v3_tensor, struct ggml_v3_context>;
using gptj_layer_v1 = gptj_layer_of<struct ggml_v1_tensor>;
using gptj_v1_model = gptj_model_of<struct ggml_v1_tensor, struct ggml_v1_context>;
using gptj_layer_v2 = gptj_layer_of<struct ggml_v2_tensor>;
using gptj_v2_model = gptj_model_of<struct ggml_v2_tensor, struct ggml_v2_context>;

// Format 104. LOAD_RETRY (context released) when the feed-forward input weight is stored swapped.
LoadResult gptj_model_load(const std::string & fname, gptj_model & model, gpt_vocab & vocab, int gpulayers);

bool gptj_eval(const gptj_model & model, const int n_threads, const int n_past, const std::vector<int32_t> & embd_inp,
               std::vector<float> & embd_w, uint64_t & mem_per_token, bool use_scratch);

// Formats 102 and 103 (the caller sets the v2 block layout first); the int is not read. The cache
// holds the file's context. LOAD_RETRY (context released) as the v3 loader.
LoadResult gptj_v2_model_load(const std::string & fname, gptj_v2_model & model, gpt_vocab & vocab, int gpulayers);

bool gptj_v2_eval(const gptj_v2_model & model, const int n_threads, const int n_past,
                  const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, uint64_t & mem_per_token);

// Formats 100 (the feed-forward input weight stored 4e x e and five matrices multiplied as their
// transposes) and 101.
LoadResult legacy_gptj_model_load(const std::string & fname, gptj_v1_model & model, gpt_vocab & vocab,
                                  int32_t file_format);

bool legacy_gptj_eval(const gptj_v1_model & model, const int n_threads, const int n_past,
                      const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, uint64_t & mem_per_token,
                      int32_t file_format);
