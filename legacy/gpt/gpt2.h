// GPT-2 models of the "ggml" file layout: the records, loaders and evaluations of the
// first-generation (format 200), v2 (201, 202) and v3 (format 203) engines. Each engine keeps its tensors in its
// own tensor library's context, owned by the record (and released only by the caller).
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

struct gpt2_hparams {
    int32_t n_vocab = 50257;
    int32_t n_ctx   = 1024; // preset by the caller; the file's value after loading
    int32_t n_embd  = 768;
    int32_t n_head  = 12;
    int32_t n_layer = 12;
    int32_t ftype   = 1;    // the first generation's f16 word
};

// The twelve tensors of a block, in every generation.
template <typename Tensor> struct gpt2_layer_of {
    Tensor * ln_1_g;
    Tensor * ln_1_b;
    Tensor * ln_2_g;
    Tensor * ln_2_b;
    Tensor * c_attn_attn_w; // [e, 3e]; the first generation stores it [3e, e]
    Tensor * c_attn_attn_b;
    Tensor * c_attn_proj_w; // the first generation stores it transposed
    Tensor * c_attn_proj_b;
    Tensor * c_mlp_fc_w;    // [e, 4e]; the first generation stores it [4e, e]
    Tensor * c_mlp_fc_b;
    Tensor * c_mlp_proj_w;  // [4e, e]
    Tensor * c_mlp_proj_b;
};

// The v2 and v3 records; the output projection is its own matrix there.
template <typename Tensor, typename Context> struct gpt2_model_of {
    gpt2_hparams hparams;

    Tensor * ln_f_g;
    Tensor * ln_f_b;
    Tensor * wte;     // [e, V]
    Tensor * wpe;     // [e, file n_ctx]
    Tensor * lm_head; // [e, V]

    std::vector<gpt2_layer_of<Tensor>> layers;

    // Layer l, position p at element n_embd * (l * n_ctx + p).
    Tensor * memory_k;
    Tensor * memory_v;

    Context * ctx = nullptr;
    std::map<std::string, Tensor *> tensors;
};

using gpt2_layer    = gpt2_layer_of<struct ggml_v3_tensor>;
using gpt2_model    = gpt2_model_of<struct ggml_v3_tensor, struct ggml_v3_context>;
using gpt2_layer_v2 = gpt2_layer_of<struct ggml_v2_tensor>;
using gpt2_v2_model = gpt2_model_of<struct ggml_v2_tensor, struct ggml_v2_context>;

// Format 203. file_format is not read; gpulayers leading layers' matrices are offered to the GPU.
LoadResult gpt2_model_load(const std::string & fname, gpt2_model & model, gpt_vocab & vocab, int32_t file_format,
                           int gpulayers);

// Runs embd_inp at positions n_past.. and leaves the last position's n_vocab logits in embd_w.
// False when the work buffer cannot grow or the positions lie outside the model.
bool gpt2_eval(const gpt2_model & model, const int n_threads, const int n_past, const std::vector<int32_t> & embd_inp,
               std::vector<float> & embd_w, uint64_t & mem_per_token, bool use_scratch);

using gpt2_v1_layer = gpt2_layer_of<struct ggml_v1_tensor>;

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

// Formats 201 and 202 (the caller sets the v2 block layout first); neither argument is read. The
// cache holds 1.5 x the file's context, strided by it.
LoadResult gpt2_v2_model_load(const std::string & fname, gpt2_v2_model & model, gpt_vocab & vocab,
                              int32_t file_format, int gpulayers);

bool gpt2_v2_eval(const gpt2_v2_model & model, const int n_threads, const int n_past,
                  const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, uint64_t & mem_per_token,
                  int32_t file_format);

// Format 200. LOAD_RETRY (context released) when a weight is stored in the later orientation.
LoadResult legacy_gpt2_model_load(const std::string & fname, gpt2_v1_model & model, gpt_vocab & vocab,
                                  int32_t file_format);

bool legacy_gpt2_eval(const gpt2_v1_model & model, const int n_threads, const int n_past,
                      const std::vector<int32_t> & embd_inp, std::vector<float> & embd_w, uint64_t & mem_per_token,
                      int32_t file_format);
