// The exported interface of the v3 LLaMA engine, which runs "ggjt" version 3 LLaMA files (and reads
// the older "ggml"/"ggmf"/"ggjt" layouts) on the v3 tensor library. Flat functions with C linkage;
// failures come back as a null pointer or the value 1, with a line in the engine's log. Special
// token ids are fixed: beginning of sequence 1, end of sequence 2, newline 13.
#pragma once

#include "ggml_v3.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define LLAMA_V3_API GGML_V3_API

#define LLAMA_V3_MAX_DEVICES 16

#define LLAMA_V3_FILE_MAGIC_GGJT 0x67676a74u // "ggjt"
#define LLAMA_V3_FILE_MAGIC_GGLA 0x67676c61u // "ggla", LoRA adapters
#define LLAMA_V3_FILE_MAGIC_GGMF 0x67676d66u // "ggmf"
#define LLAMA_V3_FILE_MAGIC_GGML 0x67676d6cu // "ggml", no version word
#define LLAMA_V3_FILE_MAGIC_GGSN 0x6767736eu // "ggsn", session files

#define LLAMA_V3_FILE_VERSION   3
#define LLAMA_V3_FILE_MAGIC     LLAMA_V3_FILE_MAGIC_GGJT
#define LLAMA_V3_SESSION_MAGIC   LLAMA_V3_FILE_MAGIC_GGSN
#define LLAMA_V3_SESSION_VERSION 1
#define LLAMA_V3_MAX_RNG_STATE   (64 * 1024)

#ifdef __cplusplus
extern "C" {
#endif

struct llama_v3_model;
struct llama_v3_context;

typedef int llama_v3_token;

// ---------------------------------------------------------------------------------------------
// Candidates the samplers edit in place (the array belongs to the caller).

typedef struct llama_v3_token_data {
    llama_v3_token id;
    float logit;
    float p; // probability, valid after a softmax step
} llama_v3_token_data;

typedef struct llama_v3_token_data_array {
    llama_v3_token_data * data;
    size_t size;   // live candidates: the first `size` entries of data
    bool   sorted; // live candidates are in descending logit order
} llama_v3_token_data_array;

typedef void (*llama_v3_progress_callback)(float progress, void * ctx);

// The one option record of loading and context creation, passed by value.
struct llama_v3_context_params {
    uint32_t seed;         // 0xFFFFFFFF: seed from the clock
    int32_t  n_ctx;        // context length in tokens
    int32_t  n_batch;      // largest batch that will be evaluated (sizes the scratch areas)
    int32_t  n_gqa;        // query heads per key/value head
    float    rms_norm_eps;
    int32_t  n_gpu_layers;
    int32_t  main_gpu;
    const float * tensor_split; // per-device fractions of split rows, LLAMA_V3_MAX_DEVICES entries

    float    rope_freq_base;
    float    rope_freq_scale;

    llama_v3_progress_callback progress_callback; // (0..1, user data) while the weights load
    void * progress_callback_user_data;

    bool low_vram;   // no GPU scratch area; norm and KV cache stay on the host
    bool mul_mat_q;  // quantised matrix-product kernels on the GPU
    bool f16_kv;     // KV cache in F16 (else F32)
    bool logits_all; // keep the logits of every evaluated position
    bool vocab_only; // hyper-parameters and vocabulary only
    bool use_mmap;
    bool use_mlock;
    bool embedding;  // keep the final hidden state of the last position
};

// The weight-type code of a model file's header (stored as read: any 32-bit value can occur).
#ifdef __cplusplus
enum llama_v3_ftype : uint32_t {
#else
enum llama_v3_ftype {
#endif
    LLAMA_V3_FTYPE_ALL_F32              = 0,
    LLAMA_V3_FTYPE_MOSTLY_F16           = 1,
    LLAMA_V3_FTYPE_MOSTLY_Q4_0          = 2,
    LLAMA_V3_FTYPE_MOSTLY_Q4_1          = 3,
    LLAMA_V3_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    LLAMA_V3_FTYPE_MOSTLY_Q8_0          = 7,
    LLAMA_V3_FTYPE_MOSTLY_Q5_0          = 8,
    LLAMA_V3_FTYPE_MOSTLY_Q5_1          = 9,
    LLAMA_V3_FTYPE_MOSTLY_Q2_K          = 10,
    LLAMA_V3_FTYPE_MOSTLY_Q3_K_S        = 11,
    LLAMA_V3_FTYPE_MOSTLY_Q3_K_M        = 12,
    LLAMA_V3_FTYPE_MOSTLY_Q3_K_L        = 13,
    LLAMA_V3_FTYPE_MOSTLY_Q4_K_S        = 14,
    LLAMA_V3_FTYPE_MOSTLY_Q4_K_M        = 15,
    LLAMA_V3_FTYPE_MOSTLY_Q5_K_S        = 16,
    LLAMA_V3_FTYPE_MOSTLY_Q5_K_M        = 17,
    LLAMA_V3_FTYPE_MOSTLY_Q6_K          = 18,
};

// ---------------------------------------------------------------------------------------------
// Logging: every message not written straight to a standard stream goes through one callback.

enum llama_v3_log_level {
    LLAMA_V3_LOG_LEVEL_ERROR = 2,
    LLAMA_V3_LOG_LEVEL_WARN  = 3,
    LLAMA_V3_LOG_LEVEL_INFO  = 4,
};

typedef void (*llama_v3_log_callback)(enum llama_v3_log_level level, const char * text, void * user_data);

// Installs the callback (null: standard error again) with its user data. Not thread-safe: install
// before any thread logs.
LLAMA_V3_API void llama_v3_log_set(llama_v3_log_callback log_callback, void * user_data);

// ---------------------------------------------------------------------------------------------
// Start-up, loading and releasing

LLAMA_V3_API int  llama_v3_max_devices(void);
LLAMA_V3_API struct llama_v3_context_params llama_v3_context_default_params(void);
LLAMA_V3_API bool llama_v3_mmap_supported(void);
LLAMA_V3_API bool llama_v3_mlock_supported(void);

// Starts the tensor library's clock and tables (and its NUMA discovery when asked); call once.
LLAMA_V3_API void llama_v3_backend_init(bool numa);
LLAMA_V3_API void llama_v3_backend_free(void);

LLAMA_V3_API struct llama_v3_model * llama_v3_load_model_from_file(const char * path_model,
                                                                  struct llama_v3_context_params params);
LLAMA_V3_API void llama_v3_free_model(struct llama_v3_model * model);

// A context on a model that must outlive it.
LLAMA_V3_API struct llama_v3_context * llama_v3_new_context_with_model(struct llama_v3_model * model,
                                                                      struct llama_v3_context_params params);
// Loads the model and a context that owns it; null when either fails.
LLAMA_V3_API struct llama_v3_context * llama_v3_init_from_file(const char * path_model,
                                                              struct llama_v3_context_params params);
// Releases the context and, when it owns one, its model. Null is ignored.
LLAMA_V3_API void llama_v3_free(struct llama_v3_context * ctx);

// Adds an adapter's low-rank products to the model's weights (permanently); the sums are taken from
// the base model file's weights when a path is given. 0 on success, 1 on failure.
LLAMA_V3_API int llama_v3_model_apply_lora_from_file(const struct llama_v3_model * model, const char * path_lora,
                                                     const char * path_base_model, int n_threads);
LLAMA_V3_API int llama_v3_apply_lora_from_file(struct llama_v3_context * ctx, const char * path_lora,
                                               const char * path_base_model, int n_threads);

// ---------------------------------------------------------------------------------------------
// State and session files

// Upper bound of the state image's bytes (generator, logits, embedding, KV cache).
LLAMA_V3_API size_t llama_v3_get_state_size(const struct llama_v3_context * ctx);
// Writes the image into dst (room for llama_v3_get_state_size bytes); returns the bytes written,
// 0 when the memory the copy needs cannot be had.
LLAMA_V3_API size_t llama_v3_copy_state_data(struct llama_v3_context * ctx, uint8_t * dst);
// Reads an image made by a context of the same model and settings; returns the bytes read.
LLAMA_V3_API size_t llama_v3_set_state_data(struct llama_v3_context * ctx, uint8_t * src);
LLAMA_V3_API bool   llama_v3_load_session_file(struct llama_v3_context * ctx, const char * path_session,
                                               llama_v3_token * tokens_out, size_t n_token_capacity,
                                               size_t * n_token_count_out);
LLAMA_V3_API bool   llama_v3_save_session_file(struct llama_v3_context * ctx, const char * path_session,
                                               const llama_v3_token * tokens, size_t n_token_count);

// ---------------------------------------------------------------------------------------------
// Evaluation: a batch continuing the n_past positions already in the cache. 0 on success, 1 on
// failure. n_past + n_tokens must stay within the context length, n_tokens within n_batch.

LLAMA_V3_API int llama_v3_eval(struct llama_v3_context * ctx, const llama_v3_token * tokens, int n_tokens,
                               int n_past, int n_threads);
// The same from ready-made input embeddings (n_tokens x n_embd floats, position-major).
LLAMA_V3_API int llama_v3_eval_embd(struct llama_v3_context * ctx, const float * embd, int n_tokens, int n_past,
                                    int n_threads);
// Evaluates one beginning-of-sequence token and writes the graph to a graph file.
LLAMA_V3_API int llama_v3_eval_export(struct llama_v3_context * ctx, const char * fname);

// ---------------------------------------------------------------------------------------------
// Sizes and outputs

LLAMA_V3_API int  llama_v3_get_kv_cache_token_count(const struct llama_v3_context * ctx);
LLAMA_V3_API void llama_v3_set_rng_seed(struct llama_v3_context * ctx, uint32_t seed);

LLAMA_V3_API int llama_v3_n_vocab(const struct llama_v3_context * ctx);
LLAMA_V3_API int llama_v3_n_ctx(const struct llama_v3_context * ctx);
LLAMA_V3_API int llama_v3_n_embd(const struct llama_v3_context * ctx);
LLAMA_V3_API int llama_v3_n_vocab_from_model(const struct llama_v3_model * model);
LLAMA_V3_API int llama_v3_n_ctx_from_model(const struct llama_v3_model * model);
LLAMA_V3_API int llama_v3_n_embd_from_model(const struct llama_v3_model * model);
// "LLaMA <size class> <file type>" with snprintf's result.
LLAMA_V3_API int llama_v3_model_type(const struct llama_v3_model * model, char * buf, size_t buf_size);
LLAMA_V3_API const char * llama_v3_ftype_name(enum llama_v3_ftype ftype);

// n_vocab floats of the last position, or n_tokens x n_vocab with logits_all.
LLAMA_V3_API float * llama_v3_get_logits(struct llama_v3_context * ctx);
// n_embd floats of the last position's final hidden state (when the context keeps them).
LLAMA_V3_API float * llama_v3_get_embeddings(struct llama_v3_context * ctx);

// ---------------------------------------------------------------------------------------------
// Vocabulary, tokenizer

// Text is tokenised as given (no leading space added). The C forms write the ids into
// the buffer and return their number, or the negative of the number needed when it is too small.
LLAMA_V3_API int llama_v3_tokenize_with_model(const struct llama_v3_model * model, const char * text,
                                              llama_v3_token * tokens, int n_max_tokens, bool add_bos);
LLAMA_V3_API int llama_v3_tokenize(struct llama_v3_context * ctx, const char * text, llama_v3_token * tokens,
                                   int n_max_tokens, bool add_bos);
// Up to `capacity` texts and scores of the vocabulary, in id order; returns min(capacity, n_vocab).
LLAMA_V3_API int llama_v3_get_vocab_from_model(const struct llama_v3_model * model, const char ** strings,
                                               float * scores, int capacity);
LLAMA_V3_API int llama_v3_get_vocab(const struct llama_v3_context * ctx, const char ** strings, float * scores,
                                    int capacity);
// The token's stored text (raw bytes, empty for control tokens), or null for an id outside the vocabulary.
LLAMA_V3_API const char * llama_v3_token_to_str_with_model(const struct llama_v3_model * model, llama_v3_token token);
LLAMA_V3_API const char * llama_v3_token_to_str(const struct llama_v3_context * ctx, llama_v3_token token);
// Fixed special ids, not read from the vocabulary.
LLAMA_V3_API llama_v3_token llama_v3_token_bos(void);
LLAMA_V3_API llama_v3_token llama_v3_token_eos(void);
LLAMA_V3_API llama_v3_token llama_v3_token_nl(void);

// ---------------------------------------------------------------------------------------------
// Grammar

// Rules given as arrays of elements (alternatives split by ALT, closed by END).
enum llama_v3_gretype {
    LLAMA_V3_GRETYPE_END            = 0, // end of a rule
    LLAMA_V3_GRETYPE_ALT            = 1, // start of the next alternative
    LLAMA_V3_GRETYPE_RULE_REF       = 2, // reference to the rule of index `value`
    LLAMA_V3_GRETYPE_CHAR           = 3, // start of a character class; `value` a code point
    LLAMA_V3_GRETYPE_CHAR_NOT       = 4, // start of an inverted class
    LLAMA_V3_GRETYPE_CHAR_RNG_UPPER = 5, // the element before is a range's lower end, this its upper end
    LLAMA_V3_GRETYPE_CHAR_ALT       = 6, // a further code point (or range start) of the same class
};

typedef struct llama_v3_grammar_element {
    enum llama_v3_gretype type;
    uint32_t              value;
} llama_v3_grammar_element;

struct llama_v3_grammar;

// Copies the rules (the caller's arrays may go once this returns). Null, with an error logged, for
// rules it cannot run: a reference to no rule, a class not opened by CHAR or CHAR_NOT, an unknown
// element type, a start index outside the rules, or a rule that reaches itself before any character.
LLAMA_V3_API struct llama_v3_grammar * llama_v3_grammar_init(const llama_v3_grammar_element ** rules, size_t n_rules,
                                                             size_t start_rule_index);
LLAMA_V3_API void llama_v3_grammar_free(struct llama_v3_grammar * grammar);
// Sets the logit of every candidate the grammar cannot take to minus infinity.
LLAMA_V3_API void llama_v3_sample_grammar(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                          const struct llama_v3_grammar * grammar);
// Advances the grammar over the chosen token. A token it cannot take leaves it unchanged (logged).
LLAMA_V3_API void llama_v3_grammar_accept_token(struct llama_v3_context * ctx, struct llama_v3_grammar * grammar,
                                                llama_v3_token token);

// ---------------------------------------------------------------------------------------------
// Sampling

// Filters edit the candidate array in place; the choosing functions return an id. The
// context is optional where it only gathers time (null records none); random choice, mirostat and
// guidance need it.
LLAMA_V3_API void llama_v3_sample_softmax(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates);
LLAMA_V3_API void llama_v3_sample_top_k(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates, int k,
                                        size_t min_keep);
LLAMA_V3_API void llama_v3_sample_top_p(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates, float p,
                                        size_t min_keep);
LLAMA_V3_API void llama_v3_sample_tail_free(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                            float z, size_t min_keep);
LLAMA_V3_API void llama_v3_sample_typical(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                          float p, size_t min_keep);
LLAMA_V3_API void llama_v3_sample_temperature(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                                              float temp);
LLAMA_V3_API void llama_v3_sample_repetition_penalty(struct llama_v3_context * ctx,
                                                     llama_v3_token_data_array * candidates,
                                                     const llama_v3_token * last_tokens, size_t last_tokens_size,
                                                     float penalty);
LLAMA_V3_API void llama_v3_sample_frequency_and_presence_penalties(struct llama_v3_context * ctx,
                                                                   llama_v3_token_data_array * candidates,
                                                                   const llama_v3_token * last_tokens,
                                                                   size_t last_tokens_size, float alpha_frequency,
                                                                   float alpha_presence);
// Mixes in the guidance context's logits; the array must hold the whole vocabulary in id order
// (any other array is left unchanged).
LLAMA_V3_API void llama_v3_sample_classifier_free_guidance(struct llama_v3_context * ctx,
                                                           llama_v3_token_data_array * candidates,
                                                           struct llama_v3_context * guidance_ctx, float scale);
LLAMA_V3_API llama_v3_token llama_v3_sample_token_greedy(struct llama_v3_context * ctx,
                                                         llama_v3_token_data_array * candidates);
LLAMA_V3_API llama_v3_token llama_v3_sample_token(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates);
LLAMA_V3_API llama_v3_token llama_v3_sample_token_mirostat(struct llama_v3_context * ctx,
                                                           llama_v3_token_data_array * candidates, float tau, float eta,
                                                           int m, float * mu);
LLAMA_V3_API llama_v3_token llama_v3_sample_token_mirostat_v2(struct llama_v3_context * ctx,
                                                              llama_v3_token_data_array * candidates, float tau,
                                                              float eta, float * mu);

// ---------------------------------------------------------------------------------------------
// Model quantiser

// Rewrites a model file as a "ggjt" v3 file of the chosen file type; 0 on success, 1 on
// failure (logged).
typedef struct llama_v3_model_quantize_params {
    int                 nthread;                // worker threads; 0 or less: the hardware threads
    enum llama_v3_ftype ftype;                  // target file type
    bool                allow_requantize;       // quantised tensors may be dequantised and quantised again
    bool                quantize_output_tensor; // "output.weight" is quantised like the other weights
} llama_v3_model_quantize_params;

LLAMA_V3_API struct llama_v3_model_quantize_params llama_v3_model_quantize_default_params(void);
LLAMA_V3_API int llama_v3_model_quantize(const char * fname_inp, const char * fname_out,
                                         const llama_v3_model_quantize_params * params);

// ---------------------------------------------------------------------------------------------
// Timings and system information

typedef struct llama_v3_timings {
    double t_start_ms;
    double t_end_ms;
    double t_load_ms;
    double t_sample_ms;
    double t_p_eval_ms;
    double t_eval_ms;

    int32_t n_sample; // each count at least 1, so per-token averages never divide by zero
    int32_t n_p_eval;
    int32_t n_eval;
} llama_v3_timings;

LLAMA_V3_API int64_t llama_v3_time_us(void);
LLAMA_V3_API struct llama_v3_timings llama_v3_get_timings(struct llama_v3_context * ctx);
LLAMA_V3_API void llama_v3_print_timings(struct llama_v3_context * ctx);
LLAMA_V3_API void llama_v3_reset_timings(struct llama_v3_context * ctx);
// One process-wide text, rebuilt by every call (valid until the next).
LLAMA_V3_API const char * llama_v3_print_system_info(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>
#include <utility>
#include <vector>

// The tokenizer on a standard string, as the adapter calls it.
LLAMA_V3_API std::vector<llama_v3_token> llama_v3_tokenize(struct llama_v3_context * ctx, const std::string & text,
                                                           bool add_bos);

// UTF-8 decoding state carried from one token's text to the next.
struct llama_v3_partial_utf8 {
    uint32_t value;     // bits of the code point decoded so far
    int32_t  remaining; // continuation bytes still expected; 0 when none is open, -1 after an invalid byte
};

// The code points of `src` (the list ends with 0), continuing the sequence `partial_start` left open.
LLAMA_V3_API std::pair<std::vector<uint32_t>, llama_v3_partial_utf8> decode_utf8(const char * src,
                                                                                 llama_v3_partial_utf8 partial_start);
#endif
