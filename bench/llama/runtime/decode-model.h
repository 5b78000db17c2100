// The llama-shaped model the decoding benchmarks share (n_embd 2048, 16 layers, n_ff 5632, 32 heads
// over 4 KV heads, 32000 tokens; about 0.47 GB in Q4_0 and 0.89 GB in Q8_0), written with random
// weights and loaded once per weight type for the whole run, and the read of its own weights that
// bounds a decoded token.
#pragma once

#include "bench-threads.h"
#include "tiny-model.h"
#include "weight-read.h"

#include "llama.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace decode_bench {

inline void quiet(ggml_log_level, const char *, void *) {}

using model_ptr   = std::unique_ptr<llama_model, decltype(&llama_free_model)>;
using context_ptr = std::unique_ptr<llama_context, decltype(&llama_free)>;

struct bench_model {
    tiny_gguf g;
    model_ptr model{ nullptr, llama_free_model };
    uint64_t  bytes_per_token = 0; // weights read to produce one token: all but the embedding table
    std::vector<const ggml_tensor *> read_per_token; // the tensors of those bytes (not the table)

    explicit bench_model(const tiny_llama_config & cfg) {
        llama_log_set(quiet, nullptr);
        tiny_llama(g, cfg);
        for (tiny_tensor & t : g.tensors) {
            t.scale = 0.02f; // keeps random activations in a sane range
        }
        model = model_ptr(llama_load_model_from_file(g.write().c_str(), llama_model_default_params()), llama_free_model);
        if (!model) {
            return;
        }
        bytes_per_token = llama_model_size(model.get());
        if (ggml_tensor * e = llama_get_model_tensor(model.get(), "token_embd.weight")) {
            bytes_per_token -= ggml_nbytes(e) - ggml_row_size(e->type, e->ne[0]);
        }
        for (const tiny_tensor & t : g.tensors) {
            const ggml_tensor * w = llama_get_model_tensor(model.get(), t.name.c_str());
            if (w != nullptr && t.name != "token_embd.weight") {
                read_per_token.push_back(w);
            }
        }
    }
};

inline tiny_llama_config llama_shape(ggml_type type) {
    tiny_llama_config cfg;
    cfg.n_vocab     = 32000;
    cfg.n_embd      = 2048;
    cfg.n_head      = 32;
    cfg.n_head_kv   = 4;
    cfg.n_layer     = 16;
    cfg.n_ff        = 5632;
    cfg.n_ctx       = 4096;
    cfg.matrix_type = type;
    return cfg;
}

// One model per type for the whole program (inline: every benchmark file shares it).
inline bench_model & shaped_model(ggml_type type) {
    static std::map<ggml_type, std::unique_ptr<bench_model>> models;
    auto & m = models[type];
    if (!m) {
        m = std::make_unique<bench_model>(llama_shape(type));
    }
    return *m;
}

inline llama_context_params context_params(uint32_t n_ctx, int n_threads) {
    llama_context_params p = llama_context_default_params();
    p.n_ctx           = n_ctx;
    p.n_batch         = 512;
    p.n_ubatch        = 512;
    p.seed            = 1;
    p.n_threads       = (uint32_t) n_threads;
    p.n_threads_batch = (uint32_t) n_threads;
    return p;
}

inline context_ptr make_context(llama_model * model, uint32_t n_ctx, int n_threads) {
    return context_ptr(llama_new_context_with_model(model, context_params(n_ctx, n_threads)), llama_free);
}

inline std::vector<llama_token> tokens(size_t n, int32_t n_vocab) {
    std::vector<llama_token> t(n);
    for (size_t i = 0; i < n; ++i) {
        t[i] = (llama_token) ((i * 7919 + 13) % (size_t) n_vocab);
    }
    return t;
}

// Thread choice 0: one, 1: all, larger: that many (clipped to the machine).
inline int threads_of_choice(int64_t choice) {
    const int all = bench::all_threads();
    return choice == 0 ? 1 : choice == 1 ? all : (int) std::min<int64_t>(choice, all);
}

// Decodes n_past prompt tokens into the context's cache, 512 at a time; false without a context
// or when a decode fails.
inline bool fill_cache(llama_context * ctx, int n_past, int32_t n_vocab) {
    if (ctx == nullptr) {
        return false;
    }
    std::vector<llama_token> prompt = tokens((size_t) n_past, n_vocab);
    for (int at = 0; at < n_past; at += 512) {
        const int n = std::min(512, n_past - at);
        if (llama_decode(ctx, llama_batch_get_one(prompt.data() + at, n, at, 0)) != 0) {
            return false;
        }
    }
    return true;
}

// The rate at which n_threads of the executor stream through the weights a token reads (mean of
// three reads), in bytes per second.
inline double weight_read_bytes_per_s(const bench_model & m, int n_threads) {
    bench::weight_reader reader(m.read_per_token, n_threads);
    double               seconds = 0.0;
    for (int rep = 0; rep < 3; ++rep) {
        seconds += reader.seconds();
    }
    return 3.0 * reader.bytes() / seconds;
}

} // namespace decode_bench
