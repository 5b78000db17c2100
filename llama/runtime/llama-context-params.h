// Deriving a context's computation parameters from its options and the model.
#pragma once

#include "llama.h"
#include "runtime/llama-cparams.h"

struct llama_model;

// flash_attn is the effective setting (after the architecture rule); *n_batch_raised tells
// whether n_batch was below the mask padding and was raised to it.
llama_cparams llama_derive_cparams(const llama_model & model, const llama_context_params & params, bool flash_attn,
                                   bool * n_batch_raised);
