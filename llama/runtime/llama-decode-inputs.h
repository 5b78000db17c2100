// Filling a micro-batch graph's inputs once the scheduler has allocated it.
#pragma once

#include "llama.h"

struct llama_context;

// Writes tokens or embeddings, positions, the kept output rows, the attention mask (0 where a
// token may attend a cell, minus infinity elsewhere, minus the distance with ALiBi), the pooling
// matrices and the recurrent-state inputs of the last build. The batch's positions and sequence
// ids must be filled in.
void llama_fill_inputs(llama_context & lctx, const llama_batch & batch);
