// Weight tensor creation helpers shared by the architectures' weight tables: the creation
// flags, the shape texts of the loader's messages and the merge of per-expert tensors.
// The creation methods themselves are members of llama_model_loader.
#pragma once

#include "arch/llama-arch.h"

#include "ggml.h"

#include <cstdint>
#include <string>
#include <vector>

struct llama_layer;
struct llama_model_loader;

// Creation flags of llama_model_loader::create_tensor.
enum llama_tensor_flags {
    TENSOR_NOT_REQUIRED = 1, // a missing tensor gives null instead of an error
    TENSOR_DUPLICATED   = 2, // a second tensor over file data another creation already consumed
    // a weight of two or more dimensions that the graph reads element by element (added, multiplied
    // or convolved, not through a matrix product), so f32 like the one-dimensional weights
    TENSOR_F32          = 16,
};

// " 4096, 32000" (int64 dimensions), the four dimensions of a tensor, " 4096 x 32000" (uint32).
std::string llama_format_tensor_shape(const std::vector<int64_t> & ne);
std::string llama_format_tensor_shape(const ggml_tensor * t);
std::string llama_format_tensor_shape(const std::vector<uint32_t> & ne);

// Builds layer il's merged expert tensors from a file that stores one matrix per expert: three
// new tensors {n_embd, n_ff, n_expert} / {n_ff, n_embd, n_expert} / {n_embd, n_ff, n_expert} and
// one view per stored expert matrix; clears use_mmap_buffer.
void llama_create_merged_experts(llama_model_loader & ml, ggml_context * ctx, const LLM_TN & tn, llama_layer & layer,
                                 int il, int64_t n_embd, int64_t n_ff, int64_t n_expert, bool & use_mmap_buffer);
