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
// split's suffix and returns its length, else 0.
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


// ---- vocabulary, tokenisers, sampling, grammar ----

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


#ifdef __cplusplus
}
#endif
