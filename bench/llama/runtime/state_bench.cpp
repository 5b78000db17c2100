// Saving and restoring a full context whose cache rows are those of a grouped-query model (16
// layers of 4 KV heads of 128, F16, 4096 cells: 128 MiB of K and V; n_embd 512 keeps the weights
// small): the state blob into memory and back, one sequence's state, and a session file through
// the page cache. Throughput in GB/s of state, beside a plain memcpy of the same bytes measured in
// the same run (the copy every form makes at least once). The cells are marked in use directly,
// so no prompt has to be decoded first.
#include "tiny-model.h"

#include "llama.h"
#include "runtime/llama-context.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

void quiet(ggml_log_level, const char *, void *) {}

using model_ptr   = std::unique_ptr<llama_model, decltype(&llama_free_model)>;
using context_ptr = std::unique_ptr<llama_context, decltype(&llama_free)>;

constexpr uint32_t k_cells = 4096;

// The model (few vocabulary rows: the state does not depend on them) and a context whose every
// cell holds sequence 0 at its own position.
struct bench_state {
    tiny_gguf   g;
    model_ptr   model{ nullptr, llama_free_model };
    context_ptr ctx{ nullptr, llama_free };

    bench_state() {
        llama_log_set(quiet, nullptr);
        tiny_llama_config cfg;
        cfg.n_vocab     = 256;
        cfg.n_embd      = 512;
        cfg.n_head      = 4;
        cfg.n_head_kv   = 4;
        cfg.n_layer     = 16;
        cfg.n_ff        = 64;
        cfg.n_ctx       = k_cells;
        tiny_llama(g, cfg);
        model = model_ptr(llama_load_model_from_file(g.write().c_str(), llama_model_default_params()), llama_free_model);
        if (!model) {
            return;
        }
        llama_context_params p = llama_context_default_params();
        p.n_ctx = k_cells;
        p.seed  = 1;
        ctx = context_ptr(llama_new_context_with_model(model.get(), p), llama_free);
        if (!ctx) {
            return;
        }
        llama_kv_cache & kv = ctx->kv_self;
        for (uint32_t i = 0; i < kv.size; ++i) {
            kv.cells[i].pos = (llama_pos) i;
            kv.cells[i].seq_id.insert(0);
        }
        kv.used = kv.size;
        kv.head = 0;
    }
};

bench_state & state_of() {
    static bench_state s;
    return s;
}

// memcpy of n bytes between two buffers of that size, best of three, in bytes per second.
double copy_bandwidth(size_t n) {
    std::vector<uint8_t> a(n, 1), b(n);
    double best = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        memcpy(b.data(), a.data(), n);
        benchmark::DoNotOptimize(b.data());
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return (double) n / best;
}

void report(benchmark::State & state, size_t bytes) {
    static const double copy = copy_bandwidth(bytes);
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) bytes);
    state.counters["state_MB"] = (double) bytes / 1e6;
    state.counters["memcpy_GB/s"] = copy / 1e9;
}

void BM_state_save(benchmark::State & state) {
    bench_state & s = state_of();
    if (!s.ctx) {
        state.SkipWithError("the benchmark context was not made");
        return;
    }
    std::vector<uint8_t> blob(llama_state_get_size(s.ctx.get()));
    size_t n = 0;
    for (auto _ : state) {
        n = llama_state_get_data(s.ctx.get(), blob.data());
        benchmark::DoNotOptimize(blob.data());
    }
    report(state, n);
}

void BM_state_restore(benchmark::State & state) {
    bench_state & s = state_of();
    if (!s.ctx) {
        state.SkipWithError("the benchmark context was not made");
        return;
    }
    std::vector<uint8_t> blob(llama_state_get_size(s.ctx.get()));
    blob.resize(llama_state_get_data(s.ctx.get(), blob.data()));
    for (auto _ : state) {
        if (llama_state_set_data(s.ctx.get(), blob.data()) != blob.size()) {
            state.SkipWithError("the restore failed");
            return;
        }
    }
    report(state, blob.size());
}

void BM_state_seq_round_trip(benchmark::State & state) {
    bench_state & s = state_of();
    if (!s.ctx) {
        state.SkipWithError("the benchmark context was not made");
        return;
    }
    std::vector<uint8_t> st(llama_state_seq_get_size(s.ctx.get(), 0));
    size_t n = 0;
    for (auto _ : state) {
        n = llama_state_seq_get_data(s.ctx.get(), st.data(), 0);
        if (llama_state_seq_set_data(s.ctx.get(), st.data(), 0) != n) {
            state.SkipWithError("the restore failed");
            return;
        }
    }
    report(state, 2 * n);
}

void BM_session_file_round_trip(benchmark::State & state) {
    bench_state & s = state_of();
    if (!s.ctx) {
        state.SkipWithError("the benchmark context was not made");
        return;
    }
    const std::string path = std::string(P_tmpdir) + "/qlfn-state-bench.session";
    std::vector<llama_token> tokens(k_cells, 1);
    size_t n_tokens = 0;
    for (auto _ : state) {
        if (!llama_state_save_file(s.ctx.get(), path.c_str(), tokens.data(), tokens.size()) ||
            !llama_state_load_file(s.ctx.get(), path.c_str(), tokens.data(), tokens.size(), &n_tokens)) {
            state.SkipWithError("the session file round trip failed");
            break;
        }
    }
    std::vector<uint8_t> blob(llama_state_get_size(s.ctx.get()));
    report(state, 2 * llama_state_get_data(s.ctx.get(), blob.data()));
    std::remove(path.c_str());
}

BENCHMARK(BM_state_save)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_state_restore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_state_seq_round_trip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_session_file_round_trip)->Unit(benchmark::kMillisecond);

} // namespace
