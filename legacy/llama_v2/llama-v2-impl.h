// The llama_v2 engine's state: the model (weights, KV cache, buffers, mapping and locks) held inside
// the one context that also owns the vocabulary, the output vectors, the generator and the timings.
#pragma once

#include "llama-v2-loader.h"
#include "llama_v2.h"

#include <random>
#include <string>
#include <utility>
#include <vector>

enum e_model2 {
    MODEL_UNKNOWN,
    MODEL_7B,
    MODEL_13B,
    MODEL_30B,
    MODEL_65B,
};

// Host memory, page-locked through the v2 GPU layer when it gives it (faster copies to and from the
// device), ordinary memory otherwise.
struct llama_v2_pinned_buffer {
    uint8_t * addr = nullptr;
    bool is_cuda = false;
    size_t size = 0;

    llama_v2_pinned_buffer() = default;
    ~llama_v2_pinned_buffer();
    llama_v2_pinned_buffer(const llama_v2_pinned_buffer &) = delete;
    llama_v2_pinned_buffer & operator=(const llama_v2_pinned_buffer &) = delete;

    // Replaces the bytes by n uninitialised ones; an ordinary allocation the host refuses throws.
    void resize(size_t n);
};

struct llama_v2_layer {
    struct ggml_v2_tensor * attention_norm = nullptr;

    struct ggml_v2_tensor * wq = nullptr;
    struct ggml_v2_tensor * wk = nullptr;
    struct ggml_v2_tensor * wv = nullptr;
    struct ggml_v2_tensor * wo = nullptr;

    struct ggml_v2_tensor * ffn_norm = nullptr;

    struct ggml_v2_tensor * w1 = nullptr;
    struct ggml_v2_tensor * w2 = nullptr;
    struct ggml_v2_tensor * w3 = nullptr;
};

// Keys position-major per layer ([n_embd] x n_ctx x n_layer); values transposed per layer
// ([n_ctx] x n_embd x n_layer).
struct llama_v2_kv_cache {
    struct ggml_v2_tensor * k = nullptr;
    struct ggml_v2_tensor * v = nullptr;
    struct ggml_v2_context * ctx = nullptr;
    llama_v2_pinned_buffer buf;
    int n = 0; // number of tokens currently in the cache

    llama_v2_kv_cache() = default;
    ~llama_v2_kv_cache();
    llama_v2_kv_cache(const llama_v2_kv_cache &) = delete;
    llama_v2_kv_cache & operator=(const llama_v2_kv_cache &) = delete;
};

struct llama_v2_model {
    e_model2 type = MODEL_UNKNOWN;
    llama_v2_hparams hparams;

    struct ggml_v2_tensor * tok_embeddings = nullptr;
    struct ggml_v2_tensor * norm = nullptr;
    struct ggml_v2_tensor * output = nullptr;
    std::vector<llama_v2_layer> layers;

    struct ggml_v2_context * ctx = nullptr; // the weights
    llama_v2_kv_cache kv_self;
    llama_v2_pinned_buffer buf; // the weights' arena when the file is read, not mapped

    std::unique_ptr<llama_v2_mmap> mapping;
    llama_v2_mlock mlock_buf;
    llama_v2_mlock mlock_mmap;

    std::vector<std::pair<std::string, struct ggml_v2_tensor *>> tensors_by_name;

    llama_v2_model() = default;
    ~llama_v2_model();
    llama_v2_model(const llama_v2_model &) = delete;
    llama_v2_model & operator=(const llama_v2_model &) = delete;
};

struct llama_v2_context {
    std::mt19937 rng;

    int64_t t_load_us = 0;
    int64_t t_start_us = 0;
    bool has_evaluated_once = false;

    int64_t t_sample_us = 0;
    int64_t t_eval_us = 0;
    int64_t t_p_eval_us = 0;

    int32_t n_sample = 0; // number of tokens sampled
    int32_t n_eval = 0;   // number of eval calls
    int32_t n_p_eval = 0; // number of tokens in eval calls for the prompt (with batch size > 1)

    llama_v2_model model;
    llama_v2_vocab vocab;

    // decode output (2-dimensional array: [n_tokens][n_vocab])
    std::vector<float> logits;
    bool logits_all = false;

    // input embedding (1-dimensional array: [n_embd])
    std::vector<float> embedding;

    // memory buffers used to evaluate the model
    llama_v2_pinned_buffer buf_compute;
    llama_v2_pinned_buffer buf_scratch[2];

    // Selects scratch area i for what ctx creates next; -1 selects none.
    void use_buf(struct ggml_v2_context * ctx, int i);
};

const char * llama_v2_model_type_name(e_model2 type);

void llama_v2_model_load_internal(const std::string & fname, llama_v2_context & lctx, int n_ctx, int n_gpu_layers,
                                  enum ggml_v2_type memory_type, bool use_mmap, bool use_mlock, bool vocab_only,
                                  llama_v2_progress_callback progress_callback, void * progress_callback_user_data);

bool llama_v2_eval_internal(llama_v2_context & lctx, const llama_v2_token * tokens, int n_tokens, int n_past,
                            int n_threads);

// Byte sizes of a context's work areas.
struct llama_v2_work_areas {
    size_t scratch0, scratch1, compute;
};

// The most ids, at most n_tokens, that one evaluation graph at n_past fits into `areas`; 0 when not
// even one does. The evaluation splits larger batches by it.
int llama_v2_batch_limit(const llama_v2_hparams & hparams, uint32_t n_ff, const llama_v2_work_areas & areas,
                         int n_tokens, int n_past, int n_threads);

void llama_v2_default_progress_callback(float progress, void * ctx);

// The LoRA application under the C entry, which turns what it raises into a message and 1.
int llama_v2_apply_lora_from_file_internal(struct llama_v2_context * ctx, const char * path_lora,
                                           const char * path_base_model, int n_threads);

// The model's tensors by name, for the LoRA reader and the tests.
std::vector<std::pair<std::string, struct ggml_v2_tensor *>> & llama_v2_internal_get_tensor_map(
    struct llama_v2_context * ctx);

// The older tokenizer on a vocabulary (the context forms call it).
std::vector<llama_v2_vocab::id> legacy_llama_v2_tokenize(const llama_v2_vocab & vocab, const std::string & text,
                                                         bool bos);
