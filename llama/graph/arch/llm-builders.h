// The architecture builders: each takes a filled build record and returns the finished forward
// graph of its micro-batch. llm_builder_for maps an architecture to its builder (null when the
// architecture has none yet); adding one is a row in the table of llm-dispatch.cpp.
#pragma once

#include "graph/llm-build-context.h"

using llm_builder_fn = ggml_cgraph * (*)(llm_build_context & b);

// The LLaMA-style decoders (llama-style.cpp).
ggml_cgraph * llm_build_llama(llm_build_context & b);
ggml_cgraph * llm_build_baichuan(llm_build_context & b);
ggml_cgraph * llm_build_xverse(llm_build_context & b);
ggml_cgraph * llm_build_qwen2(llm_build_context & b);
ggml_cgraph * llm_build_orion(llm_build_context & b);
ggml_cgraph * llm_build_internlm2(llm_build_context & b);
ggml_cgraph * llm_build_minicpm(llm_build_context & b);
ggml_cgraph * llm_build_gemma(llm_build_context & b);

llm_builder_fn llm_builder_for(int arch);
