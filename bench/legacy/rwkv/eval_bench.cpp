// RWKV v3 evaluation on a mid-sized random model (n_embed 768, 4 blocks, ffn 3072, 4096 tokens,
// FP16 block matrices): one token with and without the head, and a run of 16 tokens, reported in
// tokens per second and in weight bytes read per second (the one-token step reads every matrix
// once, so that figure is its memory-bandwidth use).
#include "rwkv-bench-model.h"
#include "rwkv.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace {

// Written once per run of the program; removed at exit.
struct bench_model {
    rwkv_bench_file file{ "rwkv-bench" };
    rwkv_context *  ctx = nullptr;

    bench_model() {
        ctx = rwkv_init_from_file(file.path.c_str(), 1);
        if (ctx == nullptr) {
            std::abort();
        }
    }
    ~bench_model() { rwkv_free(ctx); }
};

bench_model & model() {
    static bench_model m;
    return m;
}

void BM_RwkvOneToken(benchmark::State & state) {
    bench_model &      m         = model();
    const bool         has_head  = state.range(0) != 0;
    const int          n_threads = int(state.range(1));
    std::vector<float> st(rwkv_get_state_len(m.ctx)), logits(rwkv_get_logits_len(m.ctx));
    rwkv_init_state(m.ctx, st.data());
    uint32_t token = 1;
    for (auto _ : state) {
        rwkv_eval(m.ctx, n_threads, token, st.data(), st.data(), has_head ? logits.data() : nullptr);
        token = (token * 7 + 3) % 4096;
    }
    state.counters["tokens/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.file.block_bytes + (has_head ? m.file.head_bytes : 0)));
}

void BM_RwkvSequence(benchmark::State & state) {
    bench_model &         m         = model();
    const size_t          L         = size_t(state.range(0));
    const int             n_threads = int(state.range(1));
    std::vector<float>    st(rwkv_get_state_len(m.ctx)), logits(rwkv_get_logits_len(m.ctx));
    std::vector<uint32_t> tokens(L);
    for (size_t i = 0; i < L; ++i) {
        tokens[i] = uint32_t(i * 131 % 4096);
    }
    rwkv_eval_sequence(m.ctx, n_threads, nullptr, L, nullptr, nullptr, nullptr); // build the graph first
    for (auto _ : state) {
        rwkv_eval_sequence(m.ctx, n_threads, tokens.data(), L, nullptr, st.data(), logits.data());
    }
    state.counters["tokens/s"] = benchmark::Counter(double(state.iterations() * L), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_RwkvOneToken)->ArgNames({ "head", "threads" })->Args({ 1, 1 })->Args({ 0, 1 })->Args({ 1, 4 })
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RwkvSequence)->ArgNames({ "tokens", "threads" })->Args({ 16, 1 })->Args({ 16, 4 })
    ->Unit(benchmark::kMillisecond);

}  // namespace
