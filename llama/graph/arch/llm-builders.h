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

// The mixture-of-experts decoders (experts.cpp).
ggml_cgraph * llm_build_grok(llm_build_context & b);
ggml_cgraph * llm_build_dbrx(llm_build_context & b);
ggml_cgraph * llm_build_qwen2moe(llm_build_context & b);
ggml_cgraph * llm_build_arctic(llm_build_context & b);

// Latent attention (deepseek2.cpp).
ggml_cgraph * llm_build_deepseek2(llm_build_context & b);

// The encoders bert, nomic-bert and jina-bert-v2 (bert.cpp).
ggml_cgraph * llm_build_bert(llm_build_context & b);

// The recurrent state-space decoder (mamba.cpp).
ggml_cgraph * llm_build_mamba(llm_build_context & b);

// phi3-command-r.cpp
ggml_cgraph * llm_build_phi3(llm_build_context & b);
ggml_cgraph * llm_build_command_r(llm_build_context & b);

// The GPT-2 block (gpt2-style.cpp).
ggml_cgraph * llm_build_gpt2(llm_build_context & b);
ggml_cgraph * llm_build_starcoder(llm_build_context & b);
ggml_cgraph * llm_build_codeshell(llm_build_context & b);

// The ALiBi decoders (alibi.cpp).
ggml_cgraph * llm_build_mpt(llm_build_context & b);
ggml_cgraph * llm_build_bloom(llm_build_context & b);
ggml_cgraph * llm_build_refact(llm_build_context & b);

// Parallel-residual rotary decoders (parallel-residual.cpp).
ggml_cgraph * llm_build_falcon(llm_build_context & b);
ggml_cgraph * llm_build_gptneox(llm_build_context & b);
ggml_cgraph * llm_build_phi2(llm_build_context & b);
ggml_cgraph * llm_build_plamo(llm_build_context & b);
ggml_cgraph * llm_build_stablelm(llm_build_context & b);

// Sequential rotary decoders (sequential-rotary.cpp).
ggml_cgraph * llm_build_starcoder2(llm_build_context & b);
ggml_cgraph * llm_build_qwen(llm_build_context & b);
ggml_cgraph * llm_build_olmo(llm_build_context & b);

llm_builder_fn llm_builder_for(int arch);

// An upper bound of the graph nodes (and leaves) of the model's decode graph: a model deeper than
// the graph capacity allows is refused before its builder runs. 0 for architectures without a
// builder.
int64_t llm_graph_nodes_bound(const llama_model & model);
