// The computation parameters a context derives once, at creation, from its options and the
// model (llama_context_derive_cparams); only the thread counts and causal_attn change later.
#pragma once

#include "llama.h"

#include <cstdint>

struct llama_cparams {
    uint32_t n_ctx;           // cells of a normal cache, padded for the attention mask
    uint32_t n_batch;         // at least GGML_KQ_MASK_PAD
    uint32_t n_ubatch;        // at most n_batch
    uint32_t n_seq_max;       // at least 1
    uint32_t n_threads;       // micro-batches below 32 tokens
    uint32_t n_threads_batch; // micro-batches of 32 tokens or more

    float rope_freq_base;
    float rope_freq_scale;

    uint32_t n_yarn_orig_ctx;
    float    yarn_ext_factor;
    float    yarn_attn_factor;
    float    yarn_beta_fast;
    float    yarn_beta_slow;
    float    defrag_thold;

    bool embeddings;
    bool causal_attn;
    bool offload_kv;
    bool flash_attn;

    int32_t pooling_type; // resolved: never LLAMA_POOLING_TYPE_UNSPECIFIED

    ggml_backend_sched_eval_callback eval_callback;
    void *                           eval_callback_data;
};

// Rows of the attention mask are padded to this many tokens (and n_batch raised to it).
#define GGML_KQ_MASK_PAD 32
