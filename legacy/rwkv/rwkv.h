// The exported interface of the RWKV v3 engine: loading, contexts, evaluation, its error flags and
// the model-file quantiser.
// Failures are reported by result and by flags, never by an exception.
#pragma once

#include "ggml_v3.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RWKV_API GGML_V3_API

// A failure's flags: a kind in the low byte, or-ed with the category of the operation that failed.
enum rwkv_error_flags {
    RWKV_ERR_NONE          = 0,

    RWKV_ERR_ALLOC         = 1,
    RWKV_ERR_FILE_OPEN     = 2,
    RWKV_ERR_FILE_STAT     = 3,
    RWKV_ERR_FILE_READ     = 4,
    RWKV_ERR_FILE_WRITE    = 5,
    RWKV_ERR_FILE_MAGIC    = 6,
    RWKV_ERR_FILE_VERSION  = 7,
    RWKV_ERR_DATA_TYPE     = 8,
    RWKV_ERR_UNSUPPORTED   = 9,
    RWKV_ERR_SHAPE         = 10,
    RWKV_ERR_DIMENSION     = 11,
    RWKV_ERR_DATA          = 13,
    RWKV_ERR_PARAM_MISSING = 14,

    RWKV_ERR_ARGS          = 0x100,
    RWKV_ERR_FILE          = 0x200,
    RWKV_ERR_MODEL_PARAMS  = 0x400,
    RWKV_ERR_GRAPH         = 0x500,
    RWKV_ERR_CTX           = 0x600,
};

// An evaluation context over a loaded model; contexts cloned from one share its weights.
struct rwkv_context;

// Loads the model file and creates a context that evaluates with `n_threads` threads; null on any
// failure, with the flags in the calling thread's last error.
RWKV_API struct rwkv_context * rwkv_init_from_file(const char * file_path, uint32_t n_threads);
// A new context over the same weights, with its own state, graphs and flags; null on failure.
RWKV_API struct rwkv_context * rwkv_clone_context(struct rwkv_context * ctx, uint32_t n_threads);
// Moves the matrices of further blocks to the GPU until `n_layers` blocks are there; true when it
// moved at least one (never without a working GPU path).
RWKV_API bool rwkv_gpu_offload_layers(struct rwkv_context * ctx, uint32_t n_layers);
// Frees the context (null: nothing); the last context over a model frees its weights.
RWKV_API void rwkv_free(struct rwkv_context * ctx);

// Evaluates one token or a run of tokens from `state_in` (null: a fresh state) into `state_out`
// and, when given, the last token's logits. The state buffers may be the same. A run with null
// tokens only prepares the graph for that length.
RWKV_API bool rwkv_eval(struct rwkv_context * ctx, int n_threads, uint32_t token, const float * state_in,
                        float * state_out, float * logits_out);
RWKV_API bool rwkv_eval_sequence(struct rwkv_context * ctx, int n_threads, const uint32_t * tokens,
                                 size_t sequence_len, const float * state_in, float * state_out, float * logits_out);
// Writes a fresh state (0, and -1e30 in every block's running maximum).
RWKV_API void rwkv_init_state(const struct rwkv_context * ctx, float * state);

RWKV_API uint32_t rwkv_get_n_vocab(const struct rwkv_context * ctx);
RWKV_API uint32_t rwkv_get_n_embed(const struct rwkv_context * ctx);
RWKV_API uint32_t rwkv_get_n_layer(const struct rwkv_context * ctx);
// Floats of a state buffer and of a logits buffer (the two element counts are the same answers).
RWKV_API size_t rwkv_get_state_len(const struct rwkv_context * ctx);
RWKV_API size_t rwkv_get_logits_len(const struct rwkv_context * ctx);
RWKV_API size_t rwkv_get_state_buffer_element_count(const struct rwkv_context * ctx);
RWKV_API size_t rwkv_get_logits_buffer_element_count(const struct rwkv_context * ctx);

// The context's message switch and flags, or with null the calling thread's; reading the flags
// clears them.
RWKV_API void     rwkv_set_print_errors(struct rwkv_context * ctx, bool print_errors);
RWKV_API bool     rwkv_get_print_errors(const struct rwkv_context * ctx);
RWKV_API uint32_t rwkv_get_last_error(struct rwkv_context * ctx);

// The build's CPU features, "AVX=1 AVX2=1 ..."; valid until the next call.
RWKV_API const char * rwkv_get_system_info_string(void);

// Quantises an FP32 or FP16 model file into a version-101 file of the block format named by
// `type_name` ("Q4_0", "Q4_1", "Q5_0", "Q5_1" or "Q8_0"). Large matrices are converted; the
// embedding, the head and every vector are copied. On failure the flags are left in the calling
// thread's last error, and an output file already created stays behind, incomplete.
RWKV_API bool rwkv_quantize_model_file(const char * model_file_path_in, const char * model_file_path_out,
                                       const char * type_name);

#ifdef __cplusplus
}
#endif
