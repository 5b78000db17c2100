// Public C interface of the LLM engine: model loading, contexts and decoding, vocabulary,
// sampling and grammars.
#pragma once

#include "ggml.h"
#include "ggml-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LLAMA_API GGML_API

// ---- model loading: parameters, load, metadata, LoRA, quantiser ----

struct llama_model;

// Called with the fraction of the weights loaded; returning false cancels the load.
typedef bool (*llama_progress_callback)(float progress, void * user_data);

enum llama_split_mode {
    LLAMA_SPLIT_MODE_NONE  = 0, // the offloaded part on main_gpu
    LLAMA_SPLIT_MODE_LAYER = 1, // whole layers spread over the GPUs
    LLAMA_SPLIT_MODE_ROW   = 2, // rows of the weight matrices spread over the GPUs
};

enum llama_rope_type {
    LLAMA_ROPE_TYPE_NONE = -1,
    LLAMA_ROPE_TYPE_NORM = 0, // rotates adjacent pairs
    LLAMA_ROPE_TYPE_NEOX = 2, // rotates the two halves of a head
};

struct llama_model_kv_override;

struct llama_model_params {
    int32_t               n_gpu_layers; // how many of the last layers go to GPUs
    enum llama_split_mode split_mode;
    int32_t               main_gpu;     // the GPU of modes none and row
    const float *         tensor_split; // per-device shares, or null
    const char *          rpc_servers;  // ignored: there is no remote backend
    llama_progress_callback progress_callback; // null: a dot per whole percent on the log
    void *                  progress_callback_user_data;
    const struct llama_model_kv_override * kv_overrides; // ends with an entry whose key is empty
    bool vocab_only;    // the vocabulary only, no weights
    bool use_mmap;      // map the files instead of reading them
    bool use_mlock;     // lock the weights in memory
    bool check_tensors; // validate every tensor's data while loading
};

// Every field zero or null except split mode "layer" and memory mapping on.
LLAMA_API struct llama_model_params llama_model_default_params(void);

// Loads a GGUF model (the first file of a split set); null on failure or cancellation, with the
// reason on the log. Free the model with llama_free_model (null is ignored).
LLAMA_API struct llama_model * llama_load_model_from_file(const char * path_model, struct llama_model_params params);
LLAMA_API void                 llama_free_model(struct llama_model * model);

LLAMA_API enum llama_rope_type llama_rope_type(const struct llama_model * model);
LLAMA_API bool                 llama_supports_gpu_offload(void);


// ---- runtime: contexts, batches, decode, state ----


// ---- vocabulary, tokenisers, sampling, grammar ----


#ifdef __cplusplus
}
#endif
