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

// Logging. The engine's messages go to one callback (standard error until one is set); a null
// callback restores that default. The same pair is handed to the CUDA backend.
LLAMA_API void llama_log_set(ggml_log_callback log_callback, void * user_data);

// File types: the type most weights of a model are stored in. Codes are stored in model files
// ("general.file_type"); 5 and 6 are retired.
enum llama_ftype {
    LLAMA_FTYPE_ALL_F32              = 0,
    LLAMA_FTYPE_MOSTLY_F16           = 1,
    LLAMA_FTYPE_MOSTLY_Q4_0          = 2,
    LLAMA_FTYPE_MOSTLY_Q4_1          = 3,
    LLAMA_FTYPE_MOSTLY_Q4_1_SOME_F16 = 4,
    LLAMA_FTYPE_MOSTLY_Q8_0          = 7,
    LLAMA_FTYPE_MOSTLY_Q5_0          = 8,
    LLAMA_FTYPE_MOSTLY_Q5_1          = 9,
    LLAMA_FTYPE_MOSTLY_Q2_K          = 10,
    LLAMA_FTYPE_MOSTLY_Q3_K_S        = 11,
    LLAMA_FTYPE_MOSTLY_Q3_K_M        = 12,
    LLAMA_FTYPE_MOSTLY_Q3_K_L        = 13,
    LLAMA_FTYPE_MOSTLY_Q4_K_S        = 14,
    LLAMA_FTYPE_MOSTLY_Q4_K_M        = 15,
    LLAMA_FTYPE_MOSTLY_Q5_K_S        = 16,
    LLAMA_FTYPE_MOSTLY_Q5_K_M        = 17,
    LLAMA_FTYPE_MOSTLY_Q6_K          = 18,
    LLAMA_FTYPE_MOSTLY_IQ2_XXS       = 19,
    LLAMA_FTYPE_MOSTLY_IQ2_XS        = 20,
    LLAMA_FTYPE_MOSTLY_Q2_K_S        = 21,
    LLAMA_FTYPE_MOSTLY_IQ3_XS        = 22,
    LLAMA_FTYPE_MOSTLY_IQ3_XXS       = 23,
    LLAMA_FTYPE_MOSTLY_IQ1_S         = 24,
    LLAMA_FTYPE_MOSTLY_IQ4_NL        = 25,
    LLAMA_FTYPE_MOSTLY_IQ3_S         = 26,
    LLAMA_FTYPE_MOSTLY_IQ3_M         = 27,
    LLAMA_FTYPE_MOSTLY_IQ2_S         = 28,
    LLAMA_FTYPE_MOSTLY_IQ2_M         = 29,
    LLAMA_FTYPE_MOSTLY_IQ4_XS        = 30,
    LLAMA_FTYPE_MOSTLY_IQ1_M         = 31,
    LLAMA_FTYPE_MOSTLY_BF16          = 32,

    LLAMA_FTYPE_GUESSED = 1024, // flag: not stored in the file, inferred from the weights' types
};

enum llama_rope_scaling_type {
    LLAMA_ROPE_SCALING_TYPE_UNSPECIFIED = -1,
    LLAMA_ROPE_SCALING_TYPE_NONE        = 0,
    LLAMA_ROPE_SCALING_TYPE_LINEAR      = 1,
    LLAMA_ROPE_SCALING_TYPE_YARN        = 2,
    LLAMA_ROPE_SCALING_TYPE_MAX_VALUE   = LLAMA_ROPE_SCALING_TYPE_YARN,
};

enum llama_pooling_type {
    LLAMA_POOLING_TYPE_UNSPECIFIED = -1,
    LLAMA_POOLING_TYPE_NONE = 0,
    LLAMA_POOLING_TYPE_MEAN = 1,
    LLAMA_POOLING_TYPE_CLS  = 2,
};

// A typed replacement for one metadata value. A list of them ends with an entry whose key is
// empty. The key is the full key text ("llama.context_length", "split.count").
enum llama_model_kv_override_type {
    LLAMA_KV_OVERRIDE_TYPE_INT,
    LLAMA_KV_OVERRIDE_TYPE_FLOAT,
    LLAMA_KV_OVERRIDE_TYPE_BOOL,
    LLAMA_KV_OVERRIDE_TYPE_STR,
};

struct llama_model_kv_override {
    enum llama_model_kv_override_type tag;

    char key[128];

    union {
        int64_t val_i64;
        double  val_f64;
        bool    val_bool;
        char    val_str[128];
    };
};

// Split files: "<prefix>-00002-of-00005.gguf" for split 1 of 5 (split_no counts from 0).
// llama_split_path writes the name (cut to maxlen) and returns its length, 0 when nothing was
// written; llama_split_prefix writes the prefix of a split's path when the path ends with that
// split's suffix (cut to maxlen) and returns its full length, else 0.
LLAMA_API int llama_split_path  (char * split_path, size_t maxlen, const char * path_prefix,
                                 int split_no, int split_count);
LLAMA_API int llama_split_prefix(char * split_prefix, size_t maxlen, const char * split_path,
                                 int split_no, int split_count);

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

// LoRA adapters ("ggla" files): adds scale * alpha / r times B*A into each weight the adapter
// has both factors of, in place and once, computed on the CPU whatever holds the weights. With
// a base model path, each sum starts from that (unquantised) file's weight instead and is
// converted to the loaded weight's type. Every factor is checked before the first weight is
// written, so a refused adapter leaves the model as it was. The weights must be writable: a
// model loaded with memory mapping is refused. 0 on success, 1 on failure (reason on the log).
LLAMA_API int32_t llama_model_apply_lora_from_file(struct llama_model * model, const char * path_lora, float scale,
                                                   const char * path_base_model, int32_t n_threads);

// Model quantiser: writes a copy of a model whose weights are converted to a target file type.
typedef struct llama_model_quantize_params {
    int32_t          thread_count;    // worker threads; 0 or less: the hardware's concurrency
    enum llama_ftype target_ftype;    // file type to produce
    enum ggml_type   output_type;     // forced on "output.weight"; GGML_TYPE_COUNT: none
    enum ggml_type   token_embd_type; // forced on "token_embd.weight"; GGML_TYPE_COUNT: none
    bool allow_requant;   // allow converting weights that are already block-quantised
    bool quantize_output; // false: "output.weight" is copied unchanged
    bool copy_only;       // copy every tensor unchanged (only the metadata changes)
    bool uniform;         // every converted weight gets the target's default type
    bool keep_splits;     // one output file per input split file
    void * imatrix;       // null, or std::unordered_map<std::string, std::vector<float>> *: name -> importance
    void * kv_overrides;  // null, or std::vector<llama_model_kv_override> *, read up to an entry with an empty key
} llama_model_quantize_params;

// Thread count 0, target Q5_1, no forced types, quantise the output, everything else off or null.
LLAMA_API struct llama_model_quantize_params llama_model_quantize_default_params(void);

// Quantises the model at fname_inp into fname_out (with keep_splits, the prefix of the output
// splits). The output is written under a temporary name and appears only when complete; an
// output that is one of the input's files is refused. 0 on success, 1 on failure.
LLAMA_API uint32_t llama_model_quantize(const char * fname_inp, const char * fname_out,
                                        const llama_model_quantize_params * params);


// ---- runtime: contexts, batches, decode, state ----

typedef int32_t llama_pos;    // position of a token in its sequence
typedef int32_t llama_token;  // vocabulary id
typedef int32_t llama_seq_id; // sequence id, 0 .. n_seq_max - 1

struct llama_context;

#define LLAMA_DEFAULT_SEED 0xFFFFFFFF // take the current time

// Options of a context, passed by value. Zero sizes and scaling values mean "the model's".
struct llama_context_params {
    uint32_t seed;            // random generator seed; 0xFFFFFFFF: the current time
    uint32_t n_ctx;           // cache length in tokens; 0: the model's training context
    uint32_t n_batch;         // most tokens one llama_decode call may carry
    uint32_t n_ubatch;        // most tokens computed in one graph; 0: n_batch
    uint32_t n_seq_max;       // most distinct sequences (cells of a recurrent cache)
    uint32_t n_threads;       // CPU threads for micro-batches below 32 tokens
    uint32_t n_threads_batch; // CPU threads for micro-batches of 32 tokens or more

    int32_t rope_scaling_type; // enum llama_rope_scaling_type; -1: the model's
    int32_t pooling_type;      // enum llama_pooling_type; -1: the model's

    float    rope_freq_base;   // 0: the model's
    float    rope_freq_scale;  // 0: the model's
    float    yarn_ext_factor;  // negative: decided by the scaling type
    float    yarn_attn_factor; // multiplies the model's RoPE attention factor
    float    yarn_beta_fast;
    float    yarn_beta_slow;
    uint32_t yarn_orig_ctx;    // 0: the model's
    float    defrag_thold;     // fragmentation above which the cache is compacted; negative: never

    ggml_backend_sched_eval_callback eval_callback; // handed to the scheduler before every graph
    void *                           eval_callback_data;

    enum ggml_type type_k; // K cache element type
    enum ggml_type type_v; // V cache element type; other than F16 only with flash_attn

    bool logits_all;  // a batch without output flags produces a logits row per token
    bool embeddings;  // extract embeddings
    bool offload_kv;  // cache tensors live on their layer's device; false: host memory
    bool flash_attn;  // fused attention in the graphs

    ggml_abort_callback abort_callback; // polled by the CPU backend; true aborts the computation
    void *              abort_callback_data;
};

// The tokens (or input embeddings) of one llama_decode call. Null arrays fall back to the
// all_* values: positions all_pos_0 + i * all_pos_1, every token in sequence all_seq_id.
// logits[i] non-zero asks for an output row for token i; without logits only the last token
// (or every token, see logits_all) produces one.
typedef struct llama_batch {
    int32_t n_tokens;

    llama_token  *  token;    // n_tokens ids, or null when embd is given
    float        *  embd;     // n_tokens * n_embd values, or null when token is given
    llama_pos    *  pos;
    int32_t      *  n_seq_id;
    llama_seq_id ** seq_id;
    int8_t       *  logits;

    llama_pos    all_pos_0;
    llama_pos    all_pos_1;
    llama_seq_id all_seq_id;
} llama_batch;

// A caller-owned snapshot of the cache cells, for debugging.
struct llama_kv_cache_view_cell {
    llama_pos pos; // position plus pending shift; -1 for an empty cell
};

struct llama_kv_cache_view {
    int32_t n_cells;
    int32_t n_seq_max;          // sequence ids shown per cell
    int32_t token_count;        // sequence ids over all cells
    int32_t used_cells;
    int32_t max_contiguous;     // longest run of empty cells
    int32_t max_contiguous_idx; // its first cell, -1 when there is none
    struct llama_kv_cache_view_cell * cells;
    llama_seq_id * cells_sequences; // n_seq_max per cell, -1 in unused slots
};

struct llama_timings {
    double t_start_ms;
    double t_end_ms;
    double t_load_ms;
    double t_sample_ms;
    double t_p_eval_ms;
    double t_eval_ms;

    int32_t n_sample;
    int32_t n_p_eval;
    int32_t n_eval;
};

// Process-wide set-up: the clock and the tensor library's tables; NUMA placement of the
// workers (strategy 0 does nothing); release of the lazily built quantisation tables.
LLAMA_API void   llama_backend_init(void);
LLAMA_API void   llama_backend_free(void);
LLAMA_API void   llama_numa_init(enum ggml_numa_strategy numa);
LLAMA_API size_t llama_max_devices(void); // most GPUs a tensor split can name

// Contexts. Creation returns null (the reason on the log) for options or a model it cannot
// serve; the model must outlive its contexts. llama_free ignores null.
LLAMA_API struct llama_context_params llama_context_default_params(void);
LLAMA_API struct llama_context * llama_new_context_with_model(struct llama_model * model, struct llama_context_params params);
LLAMA_API void                   llama_free(struct llama_context * ctx);

LLAMA_API void     llama_set_n_threads(struct llama_context * ctx, uint32_t n_threads, uint32_t n_threads_batch);
LLAMA_API uint32_t llama_n_threads(struct llama_context * ctx);
LLAMA_API uint32_t llama_n_threads_batch(struct llama_context * ctx);
LLAMA_API void     llama_set_abort_callback(struct llama_context * ctx, ggml_abort_callback abort_callback, void * abort_callback_data);
LLAMA_API void     llama_set_causal_attn(struct llama_context * ctx, bool causal_attn);

// Queries of a context's derived parameters.
LLAMA_API const struct llama_model * llama_get_model(const struct llama_context * ctx);
LLAMA_API uint32_t                   llama_n_ctx(const struct llama_context * ctx);
LLAMA_API uint32_t                   llama_n_batch(const struct llama_context * ctx);
LLAMA_API uint32_t                   llama_n_ubatch(const struct llama_context * ctx);
LLAMA_API uint32_t                   llama_n_seq_max(const struct llama_context * ctx); // cells of the cache
LLAMA_API enum llama_pooling_type    llama_pooling_type(const struct llama_context * ctx);

// Queries of a model. The metadata functions write "%s" of the value into buf (cut to buf_size,
// always terminated) and return the value's full length, -1 when there is none.
LLAMA_API int32_t  llama_n_vocab(const struct llama_model * model);
LLAMA_API int32_t  llama_n_ctx_train(const struct llama_model * model);
LLAMA_API int32_t  llama_n_embd(const struct llama_model * model);
LLAMA_API int32_t  llama_n_layer(const struct llama_model * model);
LLAMA_API float    llama_rope_freq_scale_train(const struct llama_model * model);
LLAMA_API int32_t  llama_model_meta_count(const struct llama_model * model);
LLAMA_API int32_t  llama_model_meta_val_str(const struct llama_model * model, const char * key, char * buf, size_t buf_size);
LLAMA_API int32_t  llama_model_meta_key_by_index(const struct llama_model * model, int32_t i, char * buf, size_t buf_size);
LLAMA_API int32_t  llama_model_meta_val_str_by_index(const struct llama_model * model, int32_t i, char * buf, size_t buf_size);
LLAMA_API int32_t  llama_model_desc(const struct llama_model * model, char * buf, size_t buf_size); // "llama 7B Q4_0"
LLAMA_API uint64_t llama_model_size(const struct llama_model * model);     // bytes of all weights
LLAMA_API uint64_t llama_model_n_params(const struct llama_model * model); // elements of all weights
LLAMA_API struct ggml_tensor * llama_get_model_tensor(struct llama_model * model, const char * name);

// The KV cache. Ranges are p0 <= pos < p1; a negative p0 means 0 and a negative p1 the end.
// Shifts and divisions only edit the cells: the keys are re-rotated by the next update (run
// by llama_kv_cache_update or at the start of the next decode), as is a requested compaction.
LLAMA_API struct llama_kv_cache_view llama_kv_cache_view_init(const struct llama_context * ctx, int32_t n_seq_max);
LLAMA_API void    llama_kv_cache_view_free(struct llama_kv_cache_view * view);
LLAMA_API void    llama_kv_cache_view_update(const struct llama_context * ctx, struct llama_kv_cache_view * view);
LLAMA_API int32_t llama_get_kv_cache_token_count(const struct llama_context * ctx); // ids over all cells
LLAMA_API int32_t llama_get_kv_cache_used_cells(const struct llama_context * ctx);

LLAMA_API void      llama_kv_cache_clear(struct llama_context * ctx);
// seq_id < 0: every sequence. False when a recurrent cache cannot drop that part of a state.
LLAMA_API bool      llama_kv_cache_seq_rm  (struct llama_context * ctx, llama_seq_id seq_id, llama_pos p0, llama_pos p1);
LLAMA_API void      llama_kv_cache_seq_cp  (struct llama_context * ctx, llama_seq_id seq_id_src, llama_seq_id seq_id_dst, llama_pos p0, llama_pos p1);
LLAMA_API void      llama_kv_cache_seq_keep(struct llama_context * ctx, llama_seq_id seq_id);
LLAMA_API void      llama_kv_cache_seq_add (struct llama_context * ctx, llama_seq_id seq_id, llama_pos p0, llama_pos p1, llama_pos delta);
LLAMA_API void      llama_kv_cache_seq_div (struct llama_context * ctx, llama_seq_id seq_id, llama_pos p0, llama_pos p1, int d); // d >= 1
LLAMA_API llama_pos llama_kv_cache_seq_pos_max(struct llama_context * ctx, llama_seq_id seq_id);
LLAMA_API void      llama_kv_cache_defrag(struct llama_context * ctx);
LLAMA_API void      llama_kv_cache_update(struct llama_context * ctx);

// Batches. llama_batch_get_one allocates nothing (one sequence, positions from pos_0 on);
// llama_batch_init allocates room for n_tokens tokens (embd > 0: input embeddings of that width
// instead of ids) with up to n_seq_max sequences each, released by llama_batch_free; a batch
// whose arrays cannot all be allocated comes without any (token and embd null, logged).
LLAMA_API struct llama_batch llama_batch_get_one(llama_token * tokens, int32_t n_tokens, llama_pos pos_0, llama_seq_id seq_id);
LLAMA_API struct llama_batch llama_batch_init(int32_t n_tokens, int32_t embd, int32_t n_seq_max);
LLAMA_API void               llama_batch_free(struct llama_batch batch);

// Evaluates a batch: 0 on success; 1 when the cache has no room for it (nothing of the batch is
// kept: shrink it or free cells and retry); -1 for a malformed batch; -2 when the outputs cannot
// be reserved; -3 when the computation or a cache update failed or was aborted.
LLAMA_API int32_t llama_decode(struct llama_context * ctx, struct llama_batch batch);

// Outputs of the last decode. These wait for the computation first. The _ith forms take a batch
// position (negative: output rows from the end) and return null, with the reason on the log,
// for a position that produced no row.
LLAMA_API void    llama_synchronize(struct llama_context * ctx);
LLAMA_API float * llama_get_logits(struct llama_context * ctx);     // n_vocab per output row
LLAMA_API float * llama_get_logits_ith(struct llama_context * ctx, int32_t i);
LLAMA_API float * llama_get_embeddings(struct llama_context * ctx); // n_embd per output row
LLAMA_API float * llama_get_embeddings_ith(struct llama_context * ctx, int32_t i);
LLAMA_API float * llama_get_embeddings_seq(struct llama_context * ctx, llama_seq_id seq_id); // pooled; null if none

// Control vectors: data holds n_embd floats for each of layers 1, 2, ... (len floats in all; a
// layer whose vector is cut short keeps its previous one), added to the output of every layer
// from il_start to il_end in later graphs. Null data switches them off and keeps the values.
// 0 on success; 1 for a width other than the model's, or when the vectors cannot be allocated.
LLAMA_API int32_t llama_control_vector_apply(struct llama_context * lctx, const float * data, size_t len, int32_t n_embd,
                                             int32_t il_start, int32_t il_end);

// State of a context: the random generator, the outputs of the last decode and the KV cache, as
// one blob for a context over the same model and cache types. llama_state_get_size bounds the
// blob; get_data (which first applies a pending cache shift or copy, as the next decode would)
// writes at most that many bytes and returns the count (0 on failure). set_data returns the
// bytes it read, or 0 (the reason on the log) for a blob it refuses, leaving the context as it
// was; it reads at most llama_state_get_size bytes.
#define LLAMA_MAX_RNG_STATE (64 * 1024)
LLAMA_API size_t llama_state_get_size(const struct llama_context * ctx);
LLAMA_API size_t llama_state_get_data(struct llama_context * ctx, uint8_t * dst);
LLAMA_API size_t llama_state_set_data(struct llama_context * ctx, const uint8_t * src);

// Session files: the model's hyper-parameters, a token history and the state blob. Loading
// refuses files of another model or version and histories beyond n_token_capacity; the tokens
// and their count are written only when the whole file is accepted. A failed save leaves the
// file at path as it was.
LLAMA_API bool llama_state_load_file(struct llama_context * ctx, const char * path_session, llama_token * tokens_out,
                                     size_t n_token_capacity, size_t * n_token_count_out);
LLAMA_API bool llama_state_save_file(struct llama_context * ctx, const char * path_session, const llama_token * tokens,
                                     size_t n_token_count);

// The cells of one sequence with their K and V rows, restorable under any sequence id of a
// context over the same model and cache types (normal caches only). set_data and load_file
// return 0, with the reason on the log, for what they refuse, and leave dest_seq_id as it was;
// set_data reads at most the bytes a state of every cell would take. The files also carry a token
// history.
LLAMA_API size_t llama_state_seq_get_size(struct llama_context * ctx, llama_seq_id seq_id);
LLAMA_API size_t llama_state_seq_get_data(struct llama_context * ctx, uint8_t * dst, llama_seq_id seq_id);
LLAMA_API size_t llama_state_seq_set_data(struct llama_context * ctx, const uint8_t * src, llama_seq_id dest_seq_id);
LLAMA_API size_t llama_state_seq_save_file(struct llama_context * ctx, const char * filepath, llama_seq_id seq_id,
                                           const llama_token * tokens, size_t n_token_count);
LLAMA_API size_t llama_state_seq_load_file(struct llama_context * ctx, const char * filepath, llama_seq_id dest_seq_id,
                                           llama_token * tokens_out, size_t n_token_capacity,
                                           size_t * n_token_count_out);

// The older names of the state functions.
LLAMA_API size_t llama_get_state_size(const struct llama_context * ctx);
LLAMA_API size_t llama_copy_state_data(struct llama_context * ctx, uint8_t * dst);
LLAMA_API size_t llama_set_state_data(struct llama_context * ctx, const uint8_t * src);
LLAMA_API bool   llama_load_session_file(struct llama_context * ctx, const char * path_session, llama_token * tokens_out,
                                         size_t n_token_capacity, size_t * n_token_count_out);
LLAMA_API bool   llama_save_session_file(struct llama_context * ctx, const char * path_session,
                                         const llama_token * tokens, size_t n_token_count);

// Timings of a context: the record, the report on the log, YAML lines, and a restart of the
// measured period (the load time stays).
LLAMA_API struct llama_timings llama_get_timings(struct llama_context * ctx);
LLAMA_API void                 llama_print_timings(struct llama_context * ctx);
LLAMA_API void                 llama_reset_timings(struct llama_context * ctx);
LLAMA_API void                 llama_dump_timing_info_yaml(FILE * stream, const struct llama_context * ctx);

// The build's features as "AVX = 1 | AVX2 = 1 | ...", valid until the next call.
LLAMA_API const char * llama_print_system_info(void);
LLAMA_API int64_t      llama_time_us(void);
LLAMA_API bool         llama_supports_mmap(void);
LLAMA_API bool         llama_supports_mlock(void);


// ---- vocabulary, tokenisers ----

// The kind of vocabulary, and so of tokeniser, a model has ("tokenizer.ggml.model").
enum llama_vocab_type {
    LLAMA_VOCAB_TYPE_NONE = 0, // "no_vocab": the model has no tokens
    LLAMA_VOCAB_TYPE_SPM  = 1, // "llama": SentencePiece-style, byte fall-back
    LLAMA_VOCAB_TYPE_BPE  = 2, // "gpt2": byte-level byte-pair
    LLAMA_VOCAB_TYPE_WPM  = 3, // "bert": WordPiece
};

LLAMA_API enum llama_vocab_type llama_vocab_type(const struct llama_model * model);

// What a token is. Every type but NORMAL is special: its text is matched whole when special
// parsing is asked for. CONTROL tokens have no text unless special output is asked for.
enum llama_token_type {
    LLAMA_TOKEN_TYPE_UNDEFINED    = 0,
    LLAMA_TOKEN_TYPE_NORMAL       = 1,
    LLAMA_TOKEN_TYPE_UNKNOWN      = 2,
    LLAMA_TOKEN_TYPE_CONTROL      = 3,
    LLAMA_TOKEN_TYPE_USER_DEFINED = 4,
    LLAMA_TOKEN_TYPE_UNUSED       = 5,
    LLAMA_TOKEN_TYPE_BYTE         = 6,
};

// Text to tokens. Writes at most n_tokens_max ids and returns their count, or, when more are
// needed, minus that count with nothing written. add_special adds the sequence-start and -end
// tokens the vocabulary asks for; parse_special lets texts of special tokens become those tokens.
// A byte no token stands for, or text that is not valid UTF-8, throws to the caller (a C++
// exception: call from C++).
LLAMA_API int32_t llama_tokenize(const struct llama_model * model, const char * text, int32_t text_len,
                                 llama_token * tokens, int32_t n_tokens_max, bool add_special, bool parse_special);

// Token to text, without a terminator: the byte count written, or minus the count needed when
// the buffer is too small (-3 for an unknown token, -1 for a byte token). special renders control
// tokens as their text. Ids outside the vocabulary give 0 bytes. The _old form is the conversion
// kept for vocabularies on the older tokeniser.
LLAMA_API int32_t llama_token_to_piece(const struct llama_model * model, llama_token token, char * buf, int32_t length,
                                       bool special);
LLAMA_API int32_t llama_token_to_piece_old(const struct llama_model * model, llama_token token, char * buf,
                                           int32_t length);

// One token's text (owned by the model), score and type; ids outside the vocabulary give "", 0
// and LLAMA_TOKEN_TYPE_UNDEFINED.
LLAMA_API const char *          llama_token_get_text (const struct llama_model * model, llama_token token);
LLAMA_API float                 llama_token_get_score(const struct llama_model * model, llama_token token);
LLAMA_API enum llama_token_type llama_token_get_type (const struct llama_model * model, llama_token token);

LLAMA_API bool llama_token_is_control(const struct llama_model * model, llama_token token);
// End of generation: the EOS or the EOT token (never -1).
LLAMA_API bool llama_token_is_eog(const struct llama_model * model, llama_token token);

// The special ids; -1 when the vocabulary has no such token.
LLAMA_API llama_token llama_token_bos   (const struct llama_model * model); // beginning of sequence
LLAMA_API llama_token llama_token_eos   (const struct llama_model * model); // end of sequence
LLAMA_API llama_token llama_token_cls   (const struct llama_model * model); // classifier
LLAMA_API llama_token llama_token_sep   (const struct llama_model * model); // separator
LLAMA_API llama_token llama_token_nl    (const struct llama_model * model); // line feed
LLAMA_API llama_token llama_token_prefix(const struct llama_model * model); // fill-in-the-middle prefix
LLAMA_API llama_token llama_token_middle(const struct llama_model * model); // fill-in-the-middle middle
LLAMA_API llama_token llama_token_suffix(const struct llama_model * model); // fill-in-the-middle suffix
LLAMA_API llama_token llama_token_eot   (const struct llama_model * model); // end of turn

// Whether tokenising with add_special adds a BOS / an EOS: 1 yes, 0 no, -1 the model does not say.
LLAMA_API int32_t llama_add_bos_token(const struct llama_model * model);
LLAMA_API int32_t llama_add_eos_token(const struct llama_model * model);


// ---- sampling, grammar ----

// One sampling candidate: a vocabulary id with its score and, after a soft-max, its probability.
typedef struct llama_token_data {
    llama_token id;
    float       logit;
    float       p;
} llama_token_data;

// The candidate list the samplers edit in place. Only the first size entries are live; sorted
// says they are ordered by logit, highest first.
typedef struct llama_token_data_array {
    llama_token_data * data;
    size_t             size;
    bool               sorted;
} llama_token_data_array;

// Grammar rules. A rule is a run of alternatives separated by ALT and closed by one END; a
// character class is a CHAR or CHAR_NOT element followed by CHAR_ALT members, any of which may be
// followed by a CHAR_RNG_UPPER that makes it the lower end of an inclusive range.
enum llama_gretype {
    LLAMA_GRETYPE_END            = 0, // end of a rule
    LLAMA_GRETYPE_ALT            = 1, // start of the next alternative of the same rule
    LLAMA_GRETYPE_RULE_REF       = 2, // reference to the rule whose index is value
    LLAMA_GRETYPE_CHAR           = 3, // first item of a class that must match; value is a code point
    LLAMA_GRETYPE_CHAR_NOT       = 4, // first item of a class that must not match
    LLAMA_GRETYPE_CHAR_RNG_UPPER = 5, // inclusive upper end of a range begun by the element before
    LLAMA_GRETYPE_CHAR_ALT       = 6, // a further item (code point or range start) of the same class
};

typedef struct llama_grammar_element {
    enum llama_gretype type;
    uint32_t           value; // code point or rule index
} llama_grammar_element;

// Samplers edit a candidate list in place: they may reorder it, rewrite logits or probabilities
// and lower size, never grow it. ctx supplies the random generator and takes the time spent
// (t_sample_us) and the tokens drawn (n_sample); every sampler but the draws that need the
// generator accepts a null ctx and then keeps no account. Draws return -1 for an empty list or
// one with no finite logit; NaN logits rank below -inf everywhere.

// Reseeds the context's generator; 0xFFFFFFFF asks for the current time in seconds.
LLAMA_API void llama_set_rng_seed(struct llama_context * ctx, uint32_t seed);

// Sorts by logit (highest first) and sets p to each candidate's soft-max share. When the top
// logit is +inf the +inf candidates share the mass; with no finite logit every p is 0.
LLAMA_API void llama_sample_softmax(struct llama_context * ctx, llama_token_data_array * candidates);

// Truncating samplers; each keeps at least min_keep candidates (tail-free may empty the list
// with 0). Top-k with k <= 0 keeps (and sorts) all.
LLAMA_API void llama_sample_top_k    (struct llama_context * ctx, llama_token_data_array * candidates, int32_t k, size_t min_keep);
LLAMA_API void llama_sample_top_p    (struct llama_context * ctx, llama_token_data_array * candidates, float p, size_t min_keep);
LLAMA_API void llama_sample_min_p    (struct llama_context * ctx, llama_token_data_array * candidates, float p, size_t min_keep);
LLAMA_API void llama_sample_tail_free(struct llama_context * ctx, llama_token_data_array * candidates, float z, size_t min_keep);
LLAMA_API void llama_sample_typical  (struct llama_context * ctx, llama_token_data_array * candidates, float p, size_t min_keep);

// Temperature: logits divided by temp (a temperature that is not above 0 keeps only the top
// candidate), then optional quadratic smoothing. Dynamic temperature picks it between min_temp
// and max_temp from the list's normalised entropy.
LLAMA_API void llama_sample_entropy(struct llama_context * ctx, llama_token_data_array * candidates,
                                    float min_temp, float max_temp, float exponent_val, float smoothing_factor);
LLAMA_API void llama_sample_temp   (struct llama_context * ctx, llama_token_data_array * candidates, float temp, float smoothing_factor);

// Lowers the logits of ids among the first penalty_last_n of last_tokens: divided (positive) or
// multiplied (not positive) by penalty_repeat, then minus count * penalty_freq + penalty_present.
// A penalty_repeat of 0 is ignored with a warning.
LLAMA_API void llama_sample_repetition_penalties(struct llama_context * ctx, llama_token_data_array * candidates,
                                                 const llama_token * last_tokens, size_t penalty_last_n,
                                                 float penalty_repeat, float penalty_freq, float penalty_present);

// Draws. Greedy takes the first of the highest logits; llama_sample_token draws by probability
// with the context's generator (ctx required); mirostat keeps its state in *mu.
LLAMA_API llama_token llama_sample_token_greedy(struct llama_context * ctx, llama_token_data_array * candidates);
LLAMA_API llama_token llama_sample_token       (struct llama_context * ctx, llama_token_data_array * candidates);
LLAMA_API llama_token llama_sample_token_mirostat   (struct llama_context * ctx, llama_token_data_array * candidates,
                                                     float tau, float eta, int32_t m, float * mu);
LLAMA_API llama_token llama_sample_token_mirostat_v2(struct llama_context * ctx, llama_token_data_array * candidates,
                                                     float tau, float eta, float * mu);

// Classifier-free guidance: both arrays (n_vocab values) become log-probabilities, then
// logits = scale * (logits - guidance) + guidance.
LLAMA_API void llama_log_softmax(float * array, size_t size);
LLAMA_API void llama_sample_apply_guidance(struct llama_context * ctx, float * logits, float * logits_guidance, float scale);

// Grammar-constrained sampling. A grammar holds its rules, the parse stacks of every way the text
// so far can continue, and an unfinished UTF-8 character carried between tokens. init refuses
// (throws std::runtime_error) left recursion, references to missing rules, a bad start index and
// malformed character classes. llama_sample_grammar sets the logit of every candidate the grammar
// cannot take next to -inf; llama_grammar_accept_token advances it over the chosen token, and
// keeps it unchanged (with an error on the log) when the token cannot be accepted.
struct llama_grammar;

typedef struct llama_partial_utf8 {
    uint32_t value;    // bits decoded so far
    int32_t  n_remain; // continuation bytes still expected; 0 none; -1 after an invalid sequence
} llama_partial_utf8;

LLAMA_API struct llama_grammar * llama_grammar_init(const llama_grammar_element ** rules, size_t n_rules, size_t start_rule_index);
LLAMA_API void                   llama_grammar_free(struct llama_grammar * grammar);
LLAMA_API struct llama_grammar * llama_grammar_copy(const struct llama_grammar * grammar);

LLAMA_API void llama_sample_grammar(struct llama_context * ctx, llama_token_data_array * candidates, const struct llama_grammar * grammar);
LLAMA_API void llama_grammar_accept_token(struct llama_context * ctx, struct llama_grammar * grammar, llama_token token);

// Beam search over sequence 0, continuing a prompt of n_past tokens whose last logits the context
// holds. The callback runs once per step (at most n_predict) with the current beams, their common
// prefix (committed to the KV cache right after it returns) and last_call false, then once with
// the winning beam and last_call true. It may change p and eob of the beams; the search never
// ends a beam itself. A decode that fails ends the search before the final call.
typedef struct llama_beam_entry {
    const llama_token * tokens;
    size_t              n_tokens;
    float               p;   // re-normalised over the beams of a step
    bool                eob; // ended: carried forward, never extended
} llama_beam_entry;

typedef struct llama_beams_state {
    llama_beam_entry * beams;
    size_t            n_beams;              // current beams, not the requested width
    size_t            common_prefix_length; // leading tokens shared by every beam
    bool              last_call;
} llama_beams_state;

typedef void (*llama_beam_search_callback_fn_t)(void * callback_data, llama_beams_state state);

LLAMA_API void llama_beam_search(struct llama_context * ctx, llama_beam_search_callback_fn_t callback,
                                 void * callback_data, size_t n_beams, int32_t n_past, int32_t n_predict);

// Chat templates. The format is chosen by name ("chatml", "llama2", "phi3", "zephyr", "monarch",
// "gemma", "orion", "openchat", "vicuna", "vicuna-orca", "deepseek", "command-r", "llama3") or by
// marker texts in a template text; with a null tmpl the model's "tokenizer.chat_template" (first
// 2047 bytes) is used, chatml when it has none. Returns the formatted length, -1 for an unknown
// template or a text that cannot be held or is longer than INT32_MAX bytes; the text is copied
// like strncpy into buf (length bytes, terminated only when shorter). add_ass appends the start of
// an assistant turn.
typedef struct llama_chat_message {
    const char * role;
    const char * content;
} llama_chat_message;

LLAMA_API int32_t llama_chat_apply_template(const struct llama_model * model, const char * tmpl,
                                            const struct llama_chat_message * chat, size_t n_msg, bool add_ass,
                                            char * buf, int32_t length);


#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// ---- sampling, grammar: C++ entries for callers that drive the engine below the flat interface ----

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

// A parse stack points into its grammar's rules; its last element (the top) is a character class.
// An empty stack is a finished parse.
using llama_grammar_rules  = std::vector<std::vector<llama_grammar_element>>;
using llama_grammar_stack  = std::vector<const llama_grammar_element *>;
using llama_grammar_stacks = std::vector<llama_grammar_stack>;

// One candidate under test: its position in the candidate list, its decoded text (ending with 0)
// and the unfinished character after that text.
struct llama_grammar_candidate {
    size_t             index;
    const uint32_t *   code_points;
    llama_partial_utf8 partial_utf8;
};
using llama_grammar_candidates = std::vector<llama_grammar_candidate>;

// The code points of src (read up to its first zero byte) continuing partial_start, ended by a 0,
// and the unfinished character after them. Invalid UTF-8 gives only the 0 and state {0, -1}.
LLAMA_API std::pair<std::vector<uint32_t>, llama_partial_utf8> decode_utf8(const std::string & src, llama_partial_utf8 partial_start);

// The stacks reachable from stacks after one code point, written into new_stacks (cleared first);
// empty when none can take it, or (with an error on the log) when the grammar is too ambiguous to
// follow: more stacks or expansion steps than the engine allows.
LLAMA_API void llama_grammar_accept(const llama_grammar_rules & rules, const llama_grammar_stacks & stacks,
                                    uint32_t chr, llama_grammar_stacks & new_stacks);

// The candidates no stack accepts (all of them when stacks is empty).
LLAMA_API llama_grammar_candidates llama_grammar_reject_candidates(const llama_grammar_rules & rules,
                                                                   const llama_grammar_stacks & stacks,
                                                                   const llama_grammar_candidates & candidates);

// A random draw with the caller's generator (ctx still required, for the accounting).
LLAMA_API llama_token llama_sample_token_with_rng(struct llama_context * ctx, llama_token_data_array * candidates, std::mt19937 & rng);

#include <string>
#include <utility>
#include <vector>

// Internal: the (name, tensor) pairs of the context's model in load order.
LLAMA_API const std::vector<std::pair<std::string, struct ggml_tensor *>> &
llama_internal_get_tensor_map(struct llama_context * ctx);
#endif
