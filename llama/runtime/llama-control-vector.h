// The control vector record of a context: per layer an n_embd vector that the graph builders
// add to the layer's output when the layer lies in [first_layer, last_layer].
#pragma once

#include "llama.h"

#include <cstdint>
#include <vector>

struct llama_control_vector {
    std::vector<ggml_tensor *> layer_vectors; // entry 0 is always null; empty until first applied

    std::vector<ggml_context *>        ctxs;
    std::vector<ggml_backend_buffer_t> bufs;

    int32_t first_layer = -1; // -1: disabled
    int32_t last_layer  = -1;

    // The vector added to layer il's output, or null.
    ggml_tensor * tensor_for(int il) const {
        if (il < first_layer || il > last_layer || il < 0 || (size_t) il >= layer_vectors.size()) {
            return nullptr;
        }
        return layer_vectors[il];
    }

    llama_control_vector() = default;
    llama_control_vector(const llama_control_vector &) = delete;
    llama_control_vector & operator=(const llama_control_vector &) = delete;
    ~llama_control_vector();
};
