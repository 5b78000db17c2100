// GPT-2 models of the "ggml" file layout: the records, loaders and evaluations of the
// first-generation (format 200) and v3 (format 203) engines. Each engine keeps its tensors in its
// own tensor library's context, owned by the record (and released only by the caller).
#pragma once

#include "gpt-file.h"
#include "gpt-vocab.h"

#include "ggml_v1.h"
#include "ggml_v3.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct gpt2_hparams {
    int32_t n_vocab = 50257;
    int32_t n_ctx   = 1024; // preset by the caller; the file's value after loading
    int32_t n_embd  = 768;
    int32_t n_head  = 12;
    int32_t n_layer = 12;
    int32_t ftype   = 1;    // the first generation's f16 word
};

struct gpt2_layer {
    struct ggml_v3_tensor * ln_1_g;
    struct ggml_v3_tensor * ln_1_b;
    struct ggml_v3_tensor * ln_2_g;
    struct ggml_v3_tensor * ln_2_b;
    struct ggml_v3_tensor * c_attn_attn_w; // [e, 3e]
    struct ggml_v3_tensor * c_attn_attn_b;
    struct ggml_v3_tensor * c_attn_proj_w;
    struct ggml_v3_tensor * c_attn_proj_b;
    struct ggml_v3_tensor * c_mlp_fc_w;
    struct ggml_v3_tensor * c_mlp_fc_b;
    struct ggml_v3_tensor * c_mlp_proj_w;
    struct ggml_v3_tensor * c_mlp_proj_b;
};

struct gpt2_model {
    gpt2_hparams hparams;

    struct ggml_v3_tensor * ln_f_g;
    struct ggml_v3_tensor * ln_f_b;
    struct ggml_v3_tensor * wte;     // [e, V]
    struct ggml_v3_tensor * wpe;     // [e, file n_ctx]
    struct ggml_v3_tensor * lm_head; // [e, V]

    std::vector<gpt2_layer> layers;

    // Layer l, position p at element n_embd * (l * n_ctx + p).
    struct ggml_v3_tensor * memory_k;
    struct ggml_v3_tensor * memory_v;

    struct ggml_v3_context * ctx = nullptr;
    std::map<std::string, struct ggml_v3_tensor *> tensors;
};

// Format 203. file_format is not read; gpulayers leading layers' matrices are offered to the GPU.
LoadResult gpt2_model_load(const std::string & fname, gpt2_model & model, gpt_vocab & vocab, int32_t file_format,
                           int gpulayers);

// Runs embd_inp at positions n_past.. and leaves the last position's n_vocab logits in embd_w.
// False when the work buffer cannot grow or the positions lie outside the model.
bool gpt2_eval(const gpt2_model & model, const int n_threads, const int n_past, const std::vector<int32_t> & embd_inp,
               std::vector<float> & embd_w, uint64_t & mem_per_token, bool use_scratch);

struct gpt2_v1_layer {
    struct ggml_v1_tensor * ln_1_g;
    struct ggml_v1_tensor * ln_1_b;
    struct ggml_v1_tensor * ln_2_g;
    struct ggml_v1_tensor * ln_2_b;
    struct ggml_v1_tensor * c_attn_attn_w; // [3e, e], stored transposed
    struct ggml_v1_tensor * c_attn_attn_b;
    struct ggml_v1_tensor * c_attn_proj_w; // transposed
    struct ggml_v1_tensor * c_attn_proj_b;
    struct ggml_v1_tensor * c_mlp_fc_w;    // [4e, e], transposed
    struct ggml_v1_tensor * c_mlp_fc_b;
    struct ggml_v1_tensor * c_mlp_proj_w;  // [4e, e]
    struct ggml_v1_tensor * c_mlp_proj_b;
};

struct gpt2_v1_model {
    gpt2_hparams hparams;

    struct ggml_v1_tensor * ln_f_g;
    struct ggml_v1_tensor * ln_f_b;
    struct ggml_v1_tensor * wte; // also the output projection
    struct ggml_v1_tensor * wpe;

    std::vector<gpt2_v1_layer> layers;

    struct ggml_v1_tensor * memory_k;
    struct ggml_v1_tensor * memory_v;

    struct ggml_v1_context * ctx = nullptr;
    std::map<std::string, struct ggml_v1_tensor *> tensors;
};

// Format 200. LOAD_RETRY (context released) when a weight is stored in the later orientation.
LoadResult legacy_gpt2_model_load(const std::string & fname, gpt2_v1_model & model, gpt_vocab & vocab,
                                  int32_t file_format);

bool legacy_gpt2_eval(const gpt2_v1_model & model, const int n_threads, const int n_past,
                      const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, uint64_t & mem_per_token,
                      int32_t file_format);
