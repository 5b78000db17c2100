// A v2 context that frees itself (tests share the process-wide table of 64 slots), and small
// helpers to fill and read F32 tensors.
#pragma once

#include "ggml_v2.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

struct v2_context_deleter {
    void operator()(ggml_v2_context * ctx) const { ggml_v2_free(ctx); }
};
using v2_context_ptr = std::unique_ptr<ggml_v2_context, v2_context_deleter>;

inline v2_context_ptr make_v2_context(size_t mem_size, void * buffer = nullptr, bool no_alloc = false) {
    return v2_context_ptr(ggml_v2_init({ mem_size, buffer, no_alloc }));
}

// Fills a contiguous F32 tensor with normal values of the given seed.
inline void fill_random(ggml_v2_tensor * t, uint32_t seed, float scale = 1.0f) {
    std::mt19937                    rng(seed);
    std::normal_distribution<float> dist(0.0f, scale);
    float *                         data = static_cast<float *>(t->data);
    for (int64_t i = 0; i < ggml_v2_nelements(t); ++i) {
        data[i] = dist(rng);
    }
}

inline std::vector<float> values_of(const ggml_v2_tensor * t) {
    const float * data = static_cast<const float *>(t->data);
    return std::vector<float>(data, data + ggml_v2_nelements(t));
}

// Computes the graph of t on n_threads threads.
inline void compute(ggml_v2_context * ctx, ggml_v2_tensor * t, int n_threads) {
    ggml_v2_cgraph gf = ggml_v2_build_forward(t);
    gf.n_threads      = n_threads;
    ggml_v2_graph_compute(ctx, &gf);
}
