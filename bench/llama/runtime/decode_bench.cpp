// Decoding speed of the llama-shaped model of decode-model.h:
//   - generation: one token at a time at a 512-token context, reported as tokens/s beside the
//     bound "read of the token's own weights by the same threads, before every token / weight
//     bytes read per token" (decode_nodes_bench.cpp shows where a token's time goes);
//   - prompt: 512 tokens in one batch, reported as tokens/s and GFLOPS beside the tiled product
//     of one feed-forward matrix by 512 rows measured in the same run;
//   - overhead: one token of the tiny test model, where the graph work is negligible and what is
//     timed is building, scheduling and reading back.
#include "decode-model.h"

#include "llama.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace decode_bench;

bench_model & tiny_model() {
    static bench_model m([] {
        tiny_llama_config cfg;
        cfg.n_vocab = 64;
        cfg.n_embd  = 128;
        return cfg;
    }());
    return m;
}

// Thread choice 0: one, 1: all, larger: that many (clipped to the machine).
int threads_of(const benchmark::State & state) {
    return threads_of_choice(state.range(1));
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
    // Before every token, off the clock, the same threads of the executor stream once through
    // the weights the token reads (same pages): the bound and the figure are taken in the same
    // minutes, so their ratio holds when other work on the machine moves both.
    bench::weight_reader reader(m.read_per_token, run.n_threads);
    double               read_seconds = 0.0;
    llama_token t = 1;
    for (auto _ : state) {
        state.PauseTiming();
        read_seconds += reader.seconds();
        state.ResumeTiming();
        llama_decode(ctx, llama_batch_get_one(&t, 1, 512, 0));
        benchmark::DoNotOptimize(llama_get_logits(ctx));
        llama_kv_cache_seq_rm(ctx, 0, 512, -1); // stay at a 512-token context
    }
    const double bandwidth = reader.bytes() * (double) state.iterations() / read_seconds;
    state.counters["tokens/s"] = benchmark::Counter((double) state.iterations(), benchmark::Counter::kIsRate);
    state.counters["bound_tokens/s"] = bandwidth / (double) m.bytes_per_token;
    state.counters["weight_GB/token"] = m.bytes_per_token / 1e9;
    state.counters["read_GB/s"] = bandwidth / 1e9;
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) m.bytes_per_token);
}

// Generation at a longer context, with the plain or the fused attention: range(2) cached tokens
// (filled 512 at a time), range(3) 1 for the fused attention; tokens/s only (the attention's share
// of a token grows with the context, the weights' read bound does not).
void BM_generation_context(benchmark::State & state) {
    const ggml_type type      = (ggml_type) state.range(0);
    const int       n_threads = threads_of(state);
    const int       n_past    = (int) state.range(2);
    bench_model &   m         = shaped_model(type);
    if (!m.model) {
        state.SkipWithError("the benchmark model did not load");
        return;
    }
    llama_context_params p = context_params((uint32_t) std::max(1024, n_past + 256), n_threads);
    p.flash_attn           = state.range(3) != 0;
    context_ptr ctx(llama_new_context_with_model(m.model.get(), p), llama_free);
    if (!fill_cache(ctx.get(), n_past, llama_n_vocab(m.model.get()))) {
        state.SkipWithError("prompt decode failed");
        return;
    }
    llama_token t = 1;
    for (auto _ : state) {
        llama_decode(ctx.get(), llama_batch_get_one(&t, 1, n_past, 0));
        benchmark::DoNotOptimize(llama_get_logits(ctx.get()));
        llama_kv_cache_seq_rm(ctx.get(), 0, n_past, -1);
    }
    state.counters["tokens/s"] = benchmark::Counter((double) state.iterations(), benchmark::Counter::kIsRate);
    state.SetLabel(std::string(ggml_type_name(type)) + " threads=" + std::to_string(n_threads) + " cached=" +
                   std::to_string(n_past) + (p.flash_attn ? " fused" : " plain"));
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

// Weight types by code, thread choice 0 (one), 1 (all), 8 (part of the machine, as a user
// leaving cores to other work would choose) or 13 (a machine shared with one-thread work).
BENCHMARK(BM_generation)->ArgsProduct({ { GGML_TYPE_Q4_0, GGML_TYPE_Q8_0 }, { 0, 1, 8, 13 } })->Unit(benchmark::kMillisecond)->UseRealTime();
// Weight type, thread choice (as above, or 13 and 14: a machine shared with one-thread work, or a
// full machine but one core), cached tokens, fused.
BENCHMARK(BM_generation_context)
    ->ArgsProduct({ { GGML_TYPE_Q4_0 }, { 0, 8, 13, 14, 1 }, { 512, 4096 }, { 0, 1 } })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_prompt)->ArgsProduct({ { GGML_TYPE_Q4_0, GGML_TYPE_Q8_0 }, { 0, 1 } })->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_tiny_overhead)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
