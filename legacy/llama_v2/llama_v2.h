// The exported interface of the llama_v2 engine, which runs the older LLaMA files (unversioned
// "ggml", "ggmf" v1, "ggjt" v1 and v2, models split over several files) on the v2 tensor library.
// Failures print a line to standard error. Special token ids are fixed: beginning of sequence 1,
// end of sequence 2, newline 13.
#pragma once

#include "ggml_v2.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define LLAMA_V2_API GGML_V2_API

#define LLAMA_V2_FILE_MAGIC_GGJT 0x67676a74u // "ggjt"
#define LLAMA_V2_FILE_MAGIC_GGLA 0x67676c61u // "ggla", LoRA adapters
#define LLAMA_V2_FILE_MAGIC_GGMF 0x67676d66u // "ggmf"
#define LLAMA_V2_FILE_MAGIC_GGML 0x67676d6cu // "ggml", no version word
#define LLAMA_V2_FILE_MAGIC_GGSN 0x6767736eu // "ggsn", session files

// The quantiser's output version: its blocks are the v2 library's newer layout (32-bit scales for
// Q4_0, Q4_1 and Q8_0), which is what a "ggjt" v2 file holds; a v3 file has 16-bit scales.
#define LLAMA_V2_FILE_VERSION    2
#define LLAMA_V2_FILE_MAGIC      LLAMA_V2_FILE_MAGIC_GGJT
#define LLAMA_V2_SESSION_MAGIC   LLAMA_V2_FILE_MAGIC_GGSN
#define LLAMA_V2_SESSION_VERSION 1
#define LLAMA_V2_MAX_RNG_STATE   (64 * 1024)

#ifdef __cplusplus
extern "C" {
#endif

typedef int llama_v2_token;

// The header's weight-type code. Files hold any 32-bit value here: in C++ the enum is fixed to 32
// bits so every value read is one of its values.
#ifdef __cplusplus
enum llama_v2_ftype : uint32_t {
#else
enum llama_v2_ftype {
#endif
    LLAMA_V2_FTYPE_ALL_F32              = 0,
    LLAMA_V2_FTYPE_MOSTLY_F16           = 1,
    LLAMA_V2_FTYPE_MOSTLY_Q4_0          = 2,
    LLAMA_V2_FTYPE_MOSTLY_Q4_1          = 3,
    LLAMA_V2_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4, // the token embedding and output stay F16
    LLAMA_V2_FTYPE_MOSTLY_Q4_2          = 5,
    LLAMA_V2_FTYPE_MOSTLY_Q4_3          = 6,
    LLAMA_V2_FTYPE_MOSTLY_Q8_0          = 7,
    LLAMA_V2_FTYPE_MOSTLY_Q5_0          = 8,
    LLAMA_V2_FTYPE_MOSTLY_Q5_1          = 9,
};

// Called while loading with the fraction done.
typedef void (*llama_v2_progress_callback)(float progress, void * ctx);

struct llama_v2_context;

// A candidate for sampling; the samplers edit the caller's array of them in place.
typedef struct llama_v2_token_data {
    llama_v2_token id; // token id
    float logit;       // log-odds of the token
    float p;           // probability of the token, after a softmax
} llama_v2_token_data;

typedef struct llama_v2_token_data_array {
    llama_v2_token_data * data;
    size_t size;  // live candidates: the first size entries of data
    bool sorted;  // the live candidates are in descending logit order
} llama_v2_token_data_array;

// Options of a context (and of the model it loads), passed by value.
struct llama_v2_context_params {
    int n_ctx;        // text context
    int n_gpu_layers; // layers whose matrices go to the GPU (newer block layout only)
    int seed;         // RNG seed; negative: the current time

    bool f16_kv;     // KV cache in F16, else F32
    bool logits_all; // keep the logits of every position, not only the last
    bool vocab_only; // header and vocabulary only
    bool use_mmap;   // map the file where its layout allows
    bool use_mlock;  // keep the model in memory
    bool embedding;  // keep the final hidden state of the last position

    llama_v2_progress_callback progress_callback; // null: dots on standard error
    void * progress_callback_user_data;
};

LLAMA_V2_API struct llama_v2_context_params llama_v2_context_default_params(void);

LLAMA_V2_API bool llama_v2_mmap_supported(void);
LLAMA_V2_API bool llama_v2_mlock_supported(void);

// ---------------------------------------------------------------------------------------------
// Lifecycle and evaluation

// Loads the model (all its part files) into a new context; null on failure, with the reason on
// standard error.
LLAMA_V2_API struct llama_v2_context * llama_v2_init_from_file(const char * path_model,
                                                               struct llama_v2_context_params params);
LLAMA_V2_API void llama_v2_free(struct llama_v2_context * ctx);

// Runs n_tokens ids that continue the cached sequence at n_past; 0 on success, 1 on failure.
LLAMA_V2_API int llama_v2_eval(struct llama_v2_context * ctx, const llama_v2_token * tokens, int n_tokens,
                               int n_past, int n_threads);

LLAMA_V2_API int  llama_v2_get_kv_cache_token_count(const struct llama_v2_context * ctx);
LLAMA_V2_API void llama_v2_set_rng_seed(struct llama_v2_context * ctx, int seed);

// Applies a LoRA adapter ("ggla" v1) to the context's weights, computing the sums from the same
// weights of path_base_model when it is given; 0 on success, 1 on failure (the reason on standard
// error). Every pair and shape is checked before the first weight changes: a refused adapter leaves
// the model as it was. Weights served from a file mapping cannot be changed and are refused.
LLAMA_V2_API int llama_v2_apply_lora_from_file(struct llama_v2_context * ctx, const char * path_lora,
                                               const char * path_base_model, int n_threads);

// Rewrites a model (all its part files) as one "ggjt" v2 file whose two-dimensional weights are of
// ftype's block type (Q4_0, Q4_1, Q5_0, Q5_1 or Q8_0); nthread <= 0 uses every hardware thread.
// 0 on success, 1 on a refusal (the reason on standard error, no output left behind); file errors
// (open, read, write) leave it as exceptions.
LLAMA_V2_API int llama_v2_model_quantize(const char * fname_inp, const char * fname_out, enum llama_v2_ftype ftype,
                                         int nthread);

// ---------------------------------------------------------------------------------------------
// Accessors, timings, system information

LLAMA_V2_API int llama_v2_n_vocab(const struct llama_v2_context * ctx);
LLAMA_V2_API int llama_v2_n_ctx(const struct llama_v2_context * ctx);
LLAMA_V2_API int llama_v2_n_embd(const struct llama_v2_context * ctx);

// Logits of the last evaluation: n_vocab floats per kept position (every position with logits_all).
LLAMA_V2_API float * llama_v2_get_logits(struct llama_v2_context * ctx);
// Final hidden state of the last position (n_embd floats), with params.embedding.
LLAMA_V2_API float * llama_v2_get_embeddings(struct llama_v2_context * ctx);

// ---------------------------------------------------------------------------------------------
// State and session files

// Upper bound of the state image (generator, logits, embedding, KV cache) in bytes.
LLAMA_V2_API size_t llama_v2_get_state_size(const struct llama_v2_context * ctx);
// Writes the image into dst (llama_v2_get_state_size bytes); returns the bytes written.
LLAMA_V2_API size_t llama_v2_copy_state_data(struct llama_v2_context * ctx, uint8_t * dst);
// Reads an image into the context; returns the bytes read, 0 (context unchanged) for an image that
// does not fit this context.
LLAMA_V2_API size_t llama_v2_set_state_data(struct llama_v2_context * ctx, const uint8_t * src);

// Session files: the state with the prompt's token ids. File errors (open, read, write) leave these
// as exceptions; a session of another model or context is refused with a message and false.
LLAMA_V2_API bool llama_v2_load_session_file(struct llama_v2_context * ctx, const char * path_session,
                                             llama_v2_token * tokens_out, size_t n_token_capacity,
                                             size_t * n_token_count_out);
LLAMA_V2_API bool llama_v2_save_session_file(struct llama_v2_context * ctx, const char * path_session,
                                             const llama_v2_token * tokens, size_t n_token_count);

// ---------------------------------------------------------------------------------------------
// Vocabulary and tokenizers

// Writes the ids of text (1 first with add_bos, nothing for an empty text); returns their number, or
// the negative of it when n_max_tokens is too small (nothing written then).
LLAMA_V2_API int llama_v2_tokenize(struct llama_v2_context * ctx, const char * text, llama_v2_token * tokens,
                                   int n_max_tokens, bool add_bos);

// The stored text of a token, null for ids outside the vocabulary.
LLAMA_V2_API const char * llama_v2_token_to_str(const struct llama_v2_context * ctx, llama_v2_token token);

LLAMA_V2_API llama_v2_token llama_v2_token_bos(void);
LLAMA_V2_API llama_v2_token llama_v2_token_eos(void);
LLAMA_V2_API llama_v2_token llama_v2_token_nl(void);

// ---------------------------------------------------------------------------------------------
// Samplers: a null context is accepted where the sampler needs none (no time is counted then)

LLAMA_V2_API void llama_v2_sample_softmax(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates);
LLAMA_V2_API void llama_v2_sample_top_k(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, int k,
                                        size_t min_keep);
LLAMA_V2_API void llama_v2_sample_top_p(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, float p,
                                        size_t min_keep);
LLAMA_V2_API void llama_v2_sample_tail_free(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates,
                                            float z, size_t min_keep);
LLAMA_V2_API void llama_v2_sample_typical(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates,
                                          float p, size_t min_keep);
LLAMA_V2_API void llama_v2_sample_temperature(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates,
                                              float temp);
LLAMA_V2_API void llama_v2_sample_repetition_penalty(struct llama_v2_context * ctx,
                                                     llama_v2_token_data_array * candidates,
                                                     const llama_v2_token * last_tokens, size_t last_tokens_size,
                                                     float penalty);
LLAMA_V2_API void llama_v2_sample_frequency_and_presence_penalties(struct llama_v2_context * ctx,
                                                                   llama_v2_token_data_array * candidates,
                                                                   const llama_v2_token * last_tokens,
                                                                   size_t last_tokens_size, float alpha_frequency,
                                                                   float alpha_presence);

LLAMA_V2_API llama_v2_token llama_v2_sample_token_greedy(struct llama_v2_context * ctx,
                                                         llama_v2_token_data_array * candidates);
// These four need the context (its generator).
LLAMA_V2_API llama_v2_token llama_v2_sample_token(struct llama_v2_context * ctx,
                                                  llama_v2_token_data_array * candidates);
LLAMA_V2_API llama_v2_token llama_v2_sample_token_mirostat(struct llama_v2_context * ctx,
                                                           llama_v2_token_data_array * candidates, float tau,
                                                           float eta, int m, float * mu);
LLAMA_V2_API llama_v2_token llama_v2_sample_token_mirostat_v2(struct llama_v2_context * ctx,
                                                              llama_v2_token_data_array * candidates, float tau,
                                                              float eta, float * mu);

LLAMA_V2_API void         llama_v2_print_timings(struct llama_v2_context * ctx);
LLAMA_V2_API void         llama_v2_reset_timings(struct llama_v2_context * ctx);
LLAMA_V2_API const char * llama_v2_print_system_info(void);

#ifdef __cplusplus
}

#include <string>
#include <vector>

// The same tokenizer, into a vector.
LLAMA_V2_API std::vector<llama_v2_token> llama_v2_tokenize(struct llama_v2_context * ctx, const std::string & text,
                                                           bool add_bos);

// The older tokenizer (for unversioned "ggml" files): over raw bytes, the segmentation into tokens of
// at most 18 bytes whose squared lengths sum highest; 1 first with add_bos, also for an empty text.
// The vector form keeps the C linkage it has always been linked with.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" LLAMA_V2_API std::vector<llama_v2_token> legacy_llama_v2_tokenize(struct llama_v2_context * ctx,
                                                                             const std::string & text, bool add_bos);
#ifdef __clang__
#pragma clang diagnostic pop
#endif
LLAMA_V2_API int legacy_llama_v2_tokenize(struct llama_v2_context * ctx, const char * text, llama_v2_token * tokens,
                                          int n_max_tokens, bool add_bos);
#endif
