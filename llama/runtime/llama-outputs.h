// The host output buffer of a context: logits and embeddings of the last batch's output rows.
#pragma once

#include <cstddef>

struct llama_context;

// Makes room for max(n_outputs, n_seq_max) rows, reusing the buffer when it is large enough,
// and clears every row and the batch-position map; the rows reserved, 0 on failure.
size_t llama_output_reserve(llama_context & lctx, size_t n_outputs);
// The floats of logits and of embeddings that reserving n_outputs rows makes room for.
void llama_output_capacity(const llama_context & lctx, size_t n_outputs, size_t * n_logits, size_t * n_embd);
