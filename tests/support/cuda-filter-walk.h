// A host device whose filter is the CUDA backend's for one compute capability: it lists every node
// that filter refuses, then says yes so the graph still computes on the host and one run shows all
// refusals. Modules that compute whole graphs on one backend are walked through it, since a node
// the filter refuses fails their run on a GPU. Only where the CUDA backend is built.
#pragma once

#include "common.cuh"
#include "fake_backend.h"

#include <string>
#include <vector>

struct cuda_filter_walk {
    std::vector<std::string> refused; // "OP of TYPE", TYPE the first source's
    ggml_backend_t           backend;
    explicit cuda_filter_walk(int cc) {
        fake_backend_options opts;
        opts.supports = [this, cc](const ggml_tensor * op) {
            if (!ggml_cuda_supports_op(cc, op)) {
                refused.push_back(std::string(ggml_op_desc(op)) + " of " + ggml_type_name(op->src[0]->type));
            }
            return true;
        };
        backend = fake_backend_new(opts, nullptr);
    }
    ~cuda_filter_walk() { ggml_backend_free(backend); }
    cuda_filter_walk(const cuda_filter_walk &)             = delete;
    cuda_filter_walk & operator=(const cuda_filter_walk &) = delete;
};
