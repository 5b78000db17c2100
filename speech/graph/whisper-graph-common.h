// Helpers of the graph builders and runs.
#pragma once

#include "graph/whisper-graph.h"

// A no-allocation tensor context over the allocator's metadata buffer (null when it cannot start).
ggml_context * whisper_graph_context(whisper_allocr & allocr);

// Computes the graph on the backend, with n_threads threads on the CPU; true on success.
bool whisper_graph_compute(ggml_backend_t backend, ggml_cgraph * graph, int n_threads);

// norm(x) * weight + bias over the first dimension.
ggml_tensor * whisper_layer_norm(ggml_context * ctx0, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias,
                                 float eps);

// An F32 attention-mask input [n_kv, n_q rounded up to 32] of that name.
ggml_tensor * whisper_mask_input(ggml_context * ctx0, const char * name, int64_t n_kv, int64_t n_q);

// Fills a mask input: every key from n_valid on is -inf in every row, the rest 0.
void whisper_set_padding_mask(ggml_tensor * mask, int64_t n_valid, std::vector<float> & staging);
