// What an architecture's weight table works with: the loader, the model, the weight contexts
// chosen by the placement, and the flag that merged expert tensors clear. One creation function
// per architecture family, found by architecture code.
#pragma once

#include "arch/llama-arch.h"
#include "model/llama-model.h"
#include "weights/tensor-create.h"

#include <map>
#include <vector>

struct llama_model_loader;

struct llama_weight_contexts {
    ggml_context * input;        // token embeddings
    ggml_context * output;       // final norm, other output vectors
    ggml_context * output_split; // the output matrix
    std::vector<ggml_context *> layer;       // per block: norms, biases, vectors
    std::vector<ggml_context *> layer_split; // per block: matrices (may split rows over devices)
    // per block: the stacked expert matrices, never split by rows (the expert product reads whole
    // matrices): with the block's other tensors, the same context as layer_split unless rows split
    std::vector<ggml_context *> layer_experts;
};

// The contexts of every placement from the buffer types the placement chose (buft_input,
// buft_output, buft_layer of the model) and the context made for each buffer type.
llama_weight_contexts llama_weight_contexts_of(const llama_model & model,
                                               const std::map<ggml_backend_buffer_type_t, ggml_context *> & ctx_map);

struct llama_weight_builder {
    llama_model_loader &        ml;
    llama_model &               model;
    const llama_weight_contexts ctx;
    const LLM_TN                tn;
    bool                        use_mmap_buffer = true;
};

using llama_create_weights_fn = void (*)(llama_weight_builder & b);

// The creation function of an architecture, or null when its weights cannot be created.
llama_create_weights_fn llama_weights_of_arch(llm_arch arch);

void llama_create_weights_llama(llama_weight_builder & b);
void llama_create_weights_gpt2_family(llama_weight_builder & b); // falcon gpt2 gptneox mpt starcoder bloom
void llama_create_weights_gated_ffn(llama_weight_builder & b);   // baichuan stablelm qwen qwen2
void llama_create_weights_bert_family(llama_weight_builder & b); // bert nomic-bert jina-bert-v2
void llama_create_weights_grok(llama_weight_builder & b);
void llama_create_weights_qwen2moe(llama_weight_builder & b);

// plamo, orion, internlm2, gemma, starcoder2, xverse, command-r, olmo
void llama_create_weights_decoder(llama_weight_builder & b);

void llama_create_weights_phi2(llama_weight_builder & b);
void llama_create_weights_phi3(llama_weight_builder & b);
void llama_create_weights_codeshell(llama_weight_builder & b);

void llama_create_weights_mamba(llama_weight_builder & b);
void llama_create_weights_dbrx(llama_weight_builder & b);
void llama_create_weights_arctic(llama_weight_builder & b);
void llama_create_weights_deepseek2(llama_weight_builder & b);
