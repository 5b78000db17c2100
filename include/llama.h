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


// ---- runtime: contexts, batches, decode, state ----


// ---- vocabulary, tokenisers, sampling, grammar ----


#ifdef __cplusplus
}
#endif
