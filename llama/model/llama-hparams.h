// The hyper-parameters of a language model and its size class: what every later loading step
// (weight shapes, placement) and the graph builders read. Filled from the GGUF metadata by
// llm_read_hyperparams through the loader's typed getters.
#pragma once

#include "llama.h"

#include <cstdint>

struct llama_model;
struct llama_model_loader;

#define LLAMA_MAX_EXPERTS 160

// Size classes; the codes are stable (display names in llama_model_type_name).
enum llama_model_type {
    MODEL_UNKNOWN, // "?B"
    MODEL_14M,
    MODEL_17M,
    MODEL_22M,
    MODEL_33M,
    MODEL_70M,
    MODEL_109M,
    MODEL_137M,
    MODEL_160M,
    MODEL_335M,
    MODEL_410M,
    MODEL_0_5B,
    MODEL_1B,
    MODEL_1_4B,
    MODEL_2B,
    MODEL_2_8B,
    MODEL_3B,
    MODEL_4B,
    MODEL_6_9B,
    MODEL_7B,
    MODEL_8B,
    MODEL_12B,
    MODEL_13B,
    MODEL_14B,
    MODEL_15B,
    MODEL_16B,
    MODEL_20B,
    MODEL_30B,
    MODEL_34B,
    MODEL_35B,
    MODEL_40B,
    MODEL_65B,
    MODEL_70B,
    MODEL_236B,
    MODEL_314B,
    MODEL_SMALL,  // "0.1B"
    MODEL_MEDIUM, // "0.4B"
    MODEL_LARGE,  // "0.8B"
    MODEL_XL,     // "1.5B"
    MODEL_A2_7B,
    MODEL_8x7B,
    MODEL_8x22B,
    MODEL_16x12B,
    MODEL_10B_128x3_66B,
    MODEL_TYPE_COUNT,
};

// "?B" for any code outside the table.
const char * llama_model_type_name(int type);

struct llama_hparams {
    bool     vocab_only            = false;
    bool     rope_finetuned        = false;
    bool     use_parallel_residual = false;

    uint32_t n_vocab       = 0;
    uint32_t n_ctx_train   = 0;
    uint32_t n_embd        = 0;
    uint32_t n_head        = 0;
    uint32_t n_head_kv     = 0;
    uint32_t n_layer       = 0;
    uint32_t n_rot         = 0;
    uint32_t n_embd_head_k = 0;
    uint32_t n_embd_head_v = 0;
    uint32_t n_ff          = 0;
    uint32_t n_expert      = 0;
    uint32_t n_expert_used = 0;
    uint32_t n_token_types = 0;

    // deepseek2
    uint32_t n_layer_dense_lead   = 0;
    uint32_t n_lora_q             = 0;
    uint32_t n_lora_kv            = 0;
    uint32_t n_ff_exp             = 0;
    uint32_t n_expert_shared      = 0;
    float    expert_weights_scale = 0.0f;

    float f_norm_eps     = 0.0f;
    float f_norm_rms_eps = 0.0f;

    float    rope_scaling_attn_factor = 0.0f;
    float    freq_base_train          = 0.0f;
    float    freq_scale_train         = 0.0f;
    uint32_t n_yarn_orig_ctx          = 0;
    float    rope_yarn_log_mul        = 0.0f;

    // mamba
    uint32_t ssm_d_conv  = 0;
    uint32_t ssm_d_inner = 0;
    uint32_t ssm_d_state = 0;
    uint32_t ssm_dt_rank = 0;

    float f_clamp_kqv      = 0.0f;
    float f_max_alibi_bias = 0.0f;
    float f_logit_scale    = 0.0f;

    bool causal_attn   = true;
    bool alibi_enabled = false;

    int32_t pooling_type            = 0; // llama_pooling_type
    int32_t rope_type               = -1;
    int32_t rope_scaling_type_train = 0; // llama_rope_scaling_type

    uint32_t n_gqa() const { return n_head_kv == 0 ? 0 : n_head / n_head_kv; }
    uint32_t n_embd_k_gqa() const { return n_embd_head_k * n_head_kv; }
    uint32_t n_embd_v_gqa() const { return n_embd_head_v * n_head_kv; }
    // state widths of a recurrent cache cell: the convolution window and the scan state
    uint32_t n_embd_k_s() const { return ssm_d_conv > 0 ? (ssm_d_conv - 1) * ssm_d_inner : 0; }
    uint32_t n_embd_v_s() const { return ssm_d_state * ssm_d_inner; }
};

// Fills model.hparams, type, ftype, name and gguf_kv; throws std::runtime_error on bad metadata.
void llm_read_hyperparams(llama_model_loader & ml, llama_model & model);
