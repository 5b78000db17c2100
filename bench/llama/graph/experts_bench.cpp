// Generation speed of a mixture-of-experts model against the dense model of its active weights,
// in one run: a llama-shaped model of 8 layers with 8 experts of n_ff 1408 per block, 2 used per
// token (about 160 MB in Q4_0, above the caches), and its dense twin with n_ff 2816 (the bytes of
// the two experts a token reads). Both generate one token at a time at a 128-token context;
// "of_dense" is the expert model's tokens/s over the dense model's, measured back to back, and
// should stay above 0.8: routing costs the router product, the top-k and one extra product per
// used expert, not a read of every expert.
#include "bench-threads.h"
#include "tiny-model.h"

#include "llama.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

namespace {

void quiet(ggml_log_level, const char *, void *) {}

using model_ptr   = std::unique_ptr<llama_model, decltype(&llama_free_model)>;
using context_ptr = std::unique_ptr<llama_context, decltype(&llama_free)>;

constexpr int k_context = 128;

struct bench_model {
    tiny_gguf g;
    model_ptr model{ nullptr, llama_free_model };

    explicit bench_model(bool experts) {
        llama_log_set(quiet, nullptr);
        tiny_llama_config cfg;
        cfg.n_vocab     = 8192;
        cfg.n_embd      = 1024;
        cfg.n_head      = 16;
        cfg.n_head_kv   = 4;
        cfg.n_layer     = 8;
        cfg.n_ctx       = 1024;
        cfg.matrix_type = GGML_TYPE_Q4_0;
        cfg.n_ff        = experts ? 1408 : 2816;
        if (experts) {
            cfg.n_expert      = 8;
            cfg.n_expert_used = 2;
        }
        tiny_llama(g, cfg);
        for (tiny_tensor & t : g.tensors) {
            t.scale = 0.02f; // keeps random activations in a sane range
        }
        model = model_ptr(llama_load_model_from_file(g.write().c_str(), llama_model_default_params()), llama_free_model);
    }
};

bench_model & model_of(bool experts) {
    static std::map<bool, std::unique_ptr<bench_model>> models;
    auto & m = models[experts];
    if (!m) {
        m = std::make_unique<bench_model>(experts);
    }
    return *m;
}

// A context holding a 128-token prompt.
context_ptr primed_context(llama_model * model, int n_threads) {
    llama_context_params p = llama_context_default_params();
    p.n_ctx           = 512;
    p.n_batch         = 512;
    p.n_ubatch        = 512;
    p.seed            = 1;
    p.n_threads       = (uint32_t) n_threads;
    p.n_threads_batch = (uint32_t) n_threads;
    context_ptr ctx(llama_new_context_with_model(model, p), llama_free);
    if (!ctx) {
        return ctx;
    }
    std::vector<llama_token> prompt(k_context);
    for (int i = 0; i < k_context; ++i) {
        prompt[i] = (llama_token) ((i * 7919 + 13) % llama_n_vocab(model));
    }
    if (llama_decode(ctx.get(), llama_batch_get_one(prompt.data(), k_context, 0, 0)) != 0) {
        return context_ptr(nullptr, llama_free);
    }
    llama_synchronize(ctx.get());
    return ctx;
}

void next_token(llama_context * ctx) {
    llama_token t = 1;
    llama_decode(ctx, llama_batch_get_one(&t, 1, k_context, 0));
    benchmark::DoNotOptimize(llama_get_logits(ctx));
    llama_kv_cache_seq_rm(ctx, 0, k_context, -1); // stay at the prompt's context
}

// tokens/s over n generated tokens (the best of three runs)
double generation_rate(llama_context * ctx, int n) {
    double best = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) {
            next_token(ctx);
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return n / best;
}

// thread choice 0 (one) or 1 (all)
void BM_expert_generation(benchmark::State & state) {
    const int n_threads = state.range(0) == 0 ? 1 : bench::all_threads();
    bench_model & experts = model_of(true);
    bench_model & dense   = model_of(false);
    if (!experts.model || !dense.model) {
        state.SkipWithError("the benchmark models did not load");
        return;
    }
    context_ptr ctx       = primed_context(experts.model.get(), n_threads);
    context_ptr dense_ctx = primed_context(dense.model.get(), n_threads);
    if (!ctx || !dense_ctx) {
        state.SkipWithError("the benchmark contexts did not decode their prompt");
        return;
    }
    for (auto _ : state) {
        next_token(ctx.get());
    }
    const double expert_rate = generation_rate(ctx.get(), 16);
    const double dense_rate  = generation_rate(dense_ctx.get(), 16);
    state.counters["tokens/s"]       = benchmark::Counter((double) state.iterations(), benchmark::Counter::kIsRate);
    state.counters["dense_tokens/s"] = dense_rate;
    state.counters["of_dense"]       = expert_rate / dense_rate;
    state.counters["model_GB"]       = llama_model_size(experts.model.get()) / 1e9;
    state.SetLabel("8 experts, 2 used, Q4_0 threads=" + std::to_string(n_threads));
}

BENCHMARK(BM_expert_generation)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
