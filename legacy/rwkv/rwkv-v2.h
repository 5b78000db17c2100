// The exported interface of the RWKV v2 engine: the oldest RWKV model files (version 100) on the v2
// tensor library, one token per evaluation, the recurrent state in the caller's buffers; and the
// quantiser of the same file format.
// Failures are reported by result (with a message and a location line on standard error), never by
// an exception.
#pragma once

#include "ggml_v2.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RWKV_V2_API GGML_V2_API

// A loaded model with its one-token graph (rwkv-v2-context.h).
struct rwkv_v2_context;

// Loads the model file and builds its graph, to be computed with `n_threads` threads; null on any
// failure.
RWKV_V2_API struct rwkv_v2_context * rwkv_v2_init_from_file(const char * model_file_path, int n_threads);

// Evaluates `token` from `state_in` (null: a fresh state) into `state_out` and `logits_out`; the two
// state buffers may be the same. False, with the buffers untouched, for a null output or a token
// outside the vocabulary.
RWKV_V2_API bool rwkv_v2_eval(struct rwkv_v2_context * ctx, int32_t token, const float * state_in, float * state_out,
                              float * logits_out);

// Floats of a state buffer (n_layer x 5 x n_embed) and of a logits buffer (n_vocab).
RWKV_V2_API uint32_t rwkv_v2_get_state_buffer_element_count(const struct rwkv_v2_context * ctx);
RWKV_V2_API uint32_t rwkv_v2_get_logits_buffer_element_count(const struct rwkv_v2_context * ctx);

// Frees the model, its graph and the context (null: nothing); the caller's buffers stay.
RWKV_V2_API void rwkv_v2_free(struct rwkv_v2_context * ctx);

// The v2 library's CPU features, "AVX = 1 | AVX2 = 1 | ... | "; valid until the next call.
RWKV_V2_API const char * rwkv_v2_get_system_info_string(void);

// Quantises an FP32 or FP16 model file into the block format named by `format_name` ("Q4_0",
// "Q4_1", "Q4_2", "Q5_0", "Q5_1" or "Q8_0"): every matrix but the embedding and the head; the rest
// is copied. False on any refusal; an output file already created then stays behind, incomplete.
RWKV_V2_API bool rwkv_v2_quantize_model_file(const char * model_file_path_in, const char * model_file_path_out,
                                             const char * format_name);

#ifdef __cplusplus
}
#endif
