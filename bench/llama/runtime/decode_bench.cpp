// Decoding speed of a llama-shaped model (n_embd 2048, 16 layers, n_ff 5632, 32 heads over 4 KV
// heads, 32000 tokens; about 0.47 GB in Q4_0 and 0.89 GB in Q8_0), written with random weights
// when the benchmark starts:
//   - generation: one token at a time at a 512-token context, reported as tokens/s beside the
//     bound "read bandwidth measured here / weight bytes read per token";
//   - prompt: 512 tokens in one batch, reported as tokens/s and GFLOPS beside the tiled product
//     of one feed-forward matrix by 512 rows measured in the same run;
//   - overhead: one token of the tiny test model, where the graph work is negligible and what is
//     timed is building, scheduling and reading back.
#include "bench-threads.h"
#include "tiny-model.h"

#include "llama.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

void quiet(ggml_log_level, const char *, void *) {}

using model_ptr   = std::unique_ptr<llama_model, decltype(&llama_free_model)>;
using context_ptr = std::unique_ptr<llama_context, decltype(&llama_free)>;

// One written and loaded model per weight type, kept for the whole run.
struct bench_model {
    tiny_gguf g;
    model_ptr model{ nullptr, llama_free_model };
    uint64_t  bytes_per_token = 0; // weights read to produce one token: all but the embedding table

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
    }
};

tiny_llama_config llama_shape(ggml_type type) {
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

bench_model & shaped_model(ggml_type type) {
    static std::map<ggml_type, std::unique_ptr<bench_model>> models;
    auto & m = models[type];
    if (!m) {
        m = std::make_unique<bench_model>(llama_shape(type));
    }
    return *m;
}

bench_model & tiny_model() {
    static bench_model m([] {
        tiny_llama_config cfg;
        cfg.n_vocab = 64;
        cfg.n_embd  = 128;
        return cfg;
    }());
    return m;
}

context_ptr make_context(llama_model * model, uint32_t n_ctx, int n_threads) {
    llama_context_params p = llama_context_default_params();
    p.n_ctx           = n_ctx;
    p.n_batch         = 512;
    p.n_ubatch        = 512;
    p.seed            = 1;
    p.n_threads       = (uint32_t) n_threads;
    p.n_threads_batch = (uint32_t) n_threads;
    return context_ptr(llama_new_context_with_model(model, p), llama_free);
}

std::vector<llama_token> tokens(size_t n, int32_t n_vocab) {
    std::vector<llama_token> t(n);
    for (size_t i = 0; i < n; ++i) {
        t[i] = (llama_token) ((i * 7919 + 13) % (size_t) n_vocab);
    }
    return t;
}

// Streaming read bandwidth with n threads, in bytes per second, measured once per count.
double read_bandwidth(int n_threads) {
    static std::map<int, double> measured;
    if (!measured.count(n_threads)) {
        measured[n_threads] = bench::read_bandwidth_bytes_per_s(n_threads);
    }
    return measured[n_threads];
}

int threads_of(const benchmark::State & state) {
    return state.range(1) == 0 ? 1 : bench::all_threads();
}

// The model of the benchmark's weight type and a 1024-cell context with its thread choice;
// null (and the benchmark skipped) when the model did not load.
struct bench_run {
    ggml_type     type;
    int           n_threads;
    bench_model & m;
    context_ptr   ctx{ nullptr, llama_free };

    explicit bench_run(benchmark::State & state)
        : type((ggml_type) state.range(0)), n_threads(threads_of(state)), m(shaped_model(type)) {
        if (!m.model) {
            state.SkipWithError("the benchmark model did not load");
            return;
        }
        ctx = make_context(m.model.get(), 1024, n_threads);
        state.SetLabel(std::string(ggml_type_name(type)) + " threads=" + std::to_string(n_threads));
    }
};

void BM_generation(benchmark::State & state) {
    bench_run run(state);
    if (!run.ctx) {
        return;
    }
    bench_model & m = run.m;
    llama_context * ctx = run.ctx.get();
    std::vector<llama_token> prompt = tokens(512, llama_n_vocab(m.model.get()));
    if (llama_decode(ctx, llama_batch_get_one(prompt.data(), 512, 0, 0)) != 0) {
        state.SkipWithError("prompt decode failed");
        return;
    }
    llama_synchronize(ctx);
    llama_token t = 1;
    for (auto _ : state) {
        llama_decode(ctx, llama_batch_get_one(&t, 1, 512, 0));
        benchmark::DoNotOptimize(llama_get_logits(ctx));
        llama_kv_cache_seq_rm(ctx, 0, 512, -1); // stay at a 512-token context
    }
    const double bandwidth = read_bandwidth(run.n_threads);
    state.counters["tokens/s"] = benchmark::Counter((double) state.iterations(), benchmark::Counter::kIsRate);
    state.counters["bound_tokens/s"] = bandwidth / (double) m.bytes_per_token;
    state.counters["weight_GB/token"] = m.bytes_per_token / 1e9;
    state.counters["read_GB/s"] = bandwidth / 1e9;
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) m.bytes_per_token);
}

// FLOPs of one token through the matrices (2 per weight) and the attention over n_past cells.
double flops_per_token(const tiny_llama_config & c, double n_past) {
    const double n_embd_gqa = (double) c.n_embd / c.n_head * c.n_head_kv;
    const double per_layer = 2.0 * c.n_embd * (2.0 * c.n_embd + 2.0 * n_embd_gqa + 3.0 * c.n_ff) +
                             4.0 * c.n_embd * n_past;
    return c.n_layer * per_layer + 2.0 * c.n_embd * c.n_vocab;
}

// GFLOPS of the library's tiled product: one feed-forward matrix (n_ff x n_embd) times 512 rows.
double tiled_product_gflops(ggml_type type, int n_threads) {
    const tiny_llama_config c = llama_shape(type);
    const size_t mem = ggml_row_size(type, c.n_embd) * c.n_ff + (size_t) c.n_embd * 512 * 4 +
                       (size_t) c.n_ff * 512 * 4 + 16 * ggml_tensor_overhead() + ggml_graph_overhead() + (64 << 20);
    ggml_init_params params = { mem, nullptr, false };
    ggml_context * ctx = ggml_init(params);
    ggml_tensor * w = ggml_new_tensor_2d(ctx, type, c.n_embd, c.n_ff);
    ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.n_embd, 512);
    std::vector<float> row(c.n_embd);
    for (int64_t i = 0; i < c.n_embd; ++i) {
        row[i] = tiny_value("w", i) * 0.02f;
    }
    for (int64_t r = 0; r < c.n_ff; ++r) {
        ggml_quantize_chunk(type, row.data(), (char *) w->data + r * w->nb[1], 0, 1, c.n_embd, nullptr);
    }
    for (int64_t i = 0; i < c.n_embd * 512; ++i) {
        ((float *) x->data)[i] = tiny_value("x", i);
    }
    ggml_cgraph * graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, ggml_mul_mat(ctx, w, x));
    ggml_graph_compute_with_ctx(ctx, graph, n_threads); // warm
    double best = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        ggml_graph_compute_with_ctx(ctx, graph, n_threads);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    ggml_free(ctx);
    return 2.0 * c.n_embd * c.n_ff * 512 / best / 1e9;
}

void BM_prompt(benchmark::State & state) {
    bench_run run(state);
    if (!run.ctx) {
        return;
    }
    llama_context * ctx = run.ctx.get();
    std::vector<llama_token> prompt = tokens(512, llama_n_vocab(run.m.model.get()));
    for (auto _ : state) {
        llama_kv_cache_clear(ctx);
        llama_decode(ctx, llama_batch_get_one(prompt.data(), 512, 0, 0));
        benchmark::DoNotOptimize(llama_get_logits(ctx));
    }
    // the output head runs for the last token only
    const tiny_llama_config c = llama_shape(run.type);
    double flops = 0.0;
    for (int i = 0; i < 512; ++i) {
        flops += flops_per_token(c, i) - 2.0 * c.n_embd * c.n_vocab;
    }
    flops += 2.0 * c.n_embd * c.n_vocab;
    state.counters["tokens/s"] = benchmark::Counter(512.0 * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["GFLOPS"] = benchmark::Counter(flops * state.iterations() / 1e9, benchmark::Counter::kIsRate);
    state.counters["tiled_product_GFLOPS"] = tiled_product_gflops(run.type, run.n_threads);
}

void BM_tiny_overhead(benchmark::State & state) {
    bench_model & m = tiny_model();
    context_ptr ctx = make_context(m.model.get(), 256, 1);
    llama_token t = 1;
    llama_decode(ctx.get(), llama_batch_get_one(&t, 1, 0, 0));
    for (auto _ : state) {
        llama_decode(ctx.get(), llama_batch_get_one(&t, 1, 1, 0));
        benchmark::DoNotOptimize(llama_get_logits(ctx.get()));
        llama_kv_cache_seq_rm(ctx.get(), 0, 1, -1);
    }
    state.SetLabel("time per token");
}

// Weight types by code, thread choice 0 (one) or 1 (all).
BENCHMARK(BM_generation)->ArgsProduct({ { GGML_TYPE_Q4_0, GGML_TYPE_Q8_0 }, { 0, 1 } })->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_prompt)->ArgsProduct({ { GGML_TYPE_Q4_0, GGML_TYPE_Q8_0 }, { 0, 1 } })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_tiny_overhead)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
