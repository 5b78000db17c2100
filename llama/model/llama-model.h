// The loaded language model: identity, hyper-parameters, vocabulary, weight tensor fields and
// every resource that holds the weights (contexts, backend buffers, file mappings, locks).
// The weight fields do not own their tensors: the contexts in ctxs and the buffers in bufs do,
// and the destructor releases those before the mappings they may point into.
#pragma once

#include "llama.h"
#include "llama-hparams.h"

#include "arch/llama-arch.h"
#include "loader/llama-mmap.h"
#include "vocab/llama-vocab.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct ggml_tensor;
struct ggml_context;

// One block's weights; a field is null when the architecture has no such tensor or an optional
// one is absent. Fields are named after the tensor's name pattern, "_b" for its bias.
struct llama_layer {
    // normalisation
    ggml_tensor * attn_norm          = nullptr;
    ggml_tensor * attn_norm_b        = nullptr;
    ggml_tensor * attn_norm_2        = nullptr;
    ggml_tensor * attn_norm_2_b      = nullptr;
    ggml_tensor * attn_q_norm        = nullptr;
    ggml_tensor * attn_q_norm_b      = nullptr;
    ggml_tensor * attn_k_norm        = nullptr;
    ggml_tensor * attn_k_norm_b      = nullptr;
    ggml_tensor * attn_output_norm   = nullptr;
    ggml_tensor * attn_output_norm_b = nullptr;
    ggml_tensor * attn_q_a_norm      = nullptr;
    ggml_tensor * attn_kv_a_norm     = nullptr;

    // attention
    ggml_tensor * attn_q        = nullptr;
    ggml_tensor * attn_k        = nullptr;
    ggml_tensor * attn_v        = nullptr;
    ggml_tensor * attn_output   = nullptr;
    ggml_tensor * attn_qkv      = nullptr;
    ggml_tensor * attn_q_a      = nullptr;
    ggml_tensor * attn_q_b_proj = nullptr; // "blk.%d.attn_q_b" (the query bias is attn_q_b)
    ggml_tensor * attn_kv_a_mqa = nullptr;
    ggml_tensor * attn_kv_b     = nullptr;

    // attention biases
    ggml_tensor * attn_q_b      = nullptr;
    ggml_tensor * attn_k_b      = nullptr;
    ggml_tensor * attn_v_b      = nullptr;
    ggml_tensor * attn_output_b = nullptr;
    ggml_tensor * attn_qkv_b    = nullptr;

    // feed-forward normalisation
    ggml_tensor * ffn_norm            = nullptr;
    ggml_tensor * ffn_norm_b          = nullptr;
    ggml_tensor * layer_output_norm   = nullptr;
    ggml_tensor * layer_output_norm_b = nullptr;
    ggml_tensor * ffn_norm_exps       = nullptr;

    // feed-forward
    ggml_tensor * ffn_gate = nullptr; // w1
    ggml_tensor * ffn_down = nullptr; // w2
    ggml_tensor * ffn_up   = nullptr; // w3

    // experts
    ggml_tensor * ffn_gate_inp  = nullptr;
    ggml_tensor * ffn_gate_exps = nullptr;
    ggml_tensor * ffn_down_exps = nullptr;
    ggml_tensor * ffn_up_exps   = nullptr;

    // shared expert
    ggml_tensor * ffn_gate_inp_shexp = nullptr;
    ggml_tensor * ffn_gate_shexp     = nullptr;
    ggml_tensor * ffn_down_shexp     = nullptr;
    ggml_tensor * ffn_up_shexp       = nullptr;

    // feed-forward biases and scales
    ggml_tensor * ffn_gate_b = nullptr;
    ggml_tensor * ffn_down_b = nullptr;
    ggml_tensor * ffn_up_b   = nullptr;
    ggml_tensor * ffn_act    = nullptr;

    // state-space blocks
    ggml_tensor * ssm_in       = nullptr;
    ggml_tensor * ssm_x        = nullptr;
    ggml_tensor * ssm_dt       = nullptr;
    ggml_tensor * ssm_out      = nullptr;
    ggml_tensor * ssm_conv1d   = nullptr;
    ggml_tensor * ssm_a        = nullptr;
    ggml_tensor * ssm_d        = nullptr;
    ggml_tensor * ssm_conv1d_b = nullptr;
    ggml_tensor * ssm_dt_b     = nullptr;

    // long and short context RoPE factors (one model-wide tensor referenced by every layer)
    ggml_tensor * rope_factors_long  = nullptr;
    ggml_tensor * rope_factors_short = nullptr;
};

struct llama_model {
    int32_t     type  = MODEL_UNKNOWN;        // llama_model_type
    llm_arch    arch  = LLM_ARCH_UNKNOWN;
    int32_t     ftype = LLAMA_FTYPE_ALL_F32;  // llama_ftype

    std::string name = "n/a";

    llama_hparams hparams = {};
    llama_vocab   vocab;

    ggml_tensor * token_embd        = nullptr;
    ggml_tensor * token_types       = nullptr;
    ggml_tensor * position_embd     = nullptr;
    ggml_tensor * token_embd_norm   = nullptr;
    ggml_tensor * token_embd_norm_b = nullptr;

    ggml_tensor * output_norm   = nullptr;
    ggml_tensor * output_norm_b = nullptr;
    ggml_tensor * output        = nullptr;
    ggml_tensor * output_b      = nullptr;

    std::vector<llama_layer> layers;

    int32_t split_mode   = 0; // llama_split_mode
    int32_t main_gpu     = 0;
    int32_t n_gpu_layers = 0;

    // metadata key -> value text (array-typed keys left out); looked up by a caller's text in
    // place, without a copy that could fail to allocate
    std::map<std::string, std::string, std::less<>> gguf_kv;

    // where the weights of the input, the output and each block live
    struct layer_buft {
        ggml_backend_buffer_type_t buft_matrix = nullptr; // matrices multiplied by activations
        ggml_backend_buffer_type_t buft_other  = nullptr; // norms, biases, vectors
    };
    layer_buft              buft_input;
    layer_buft              buft_output;
    std::vector<layer_buft> buft_layer;

    std::vector<ggml_context *>          ctxs;
    std::vector<ggml_backend_buffer_t>   bufs;
    llama_mmaps                          mappings;
    llama_mlocks                         mlock_bufs;
    llama_mlocks                         mlock_mmaps;

    std::vector<std::pair<std::string, ggml_tensor *>> tensors_by_name;

    int64_t t_load_us  = 0;
    int64_t t_start_us = 0;

    llama_model() = default;
    llama_model(const llama_model &) = delete;
    llama_model & operator=(const llama_model &) = delete;
    ~llama_model();
};

// The display name of a file type; " (guessed)" follows when the guessed flag is set.
std::string llama_model_ftype_name(int32_t ftype);

// RoPE kind of an architecture: 0 normal, 2 NeoX style, -1 none (from the hyper-parameter table).
int32_t llm_arch_rope_type(llm_arch arch);

// Whether the model's blocks rotate its cached keys by their positions, so that a cache shift must
// rotate them again: not ALiBi models, whose positions live in the mask (baichuan 13B among them,
// whose RoPE kind says "normal"), nor starcoder, whose positions are learned rows added to its
// input although its RoPE kind says "normal".
bool llama_model_rotates_keys(const llama_model & model);
