// RWKV v3 evaluation on a mid-sized random model (n_embed 768, 4 blocks, ffn 3072, 4096 tokens,
// FP16 block matrices): one token with and without the head, and a run of 16 tokens, reported in
// tokens per second and in weight bytes read per second (the one-token step reads every matrix
// once, so that figure is its memory-bandwidth use).
#include "rwkv.h"
#include "tiny-rwkv.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Written once per run of the program; removed at exit.
struct bench_model {
    std::string    path;
    rwkv_context * ctx = nullptr;
    size_t         block_bytes = 0; // of the block matrices
    size_t         head_bytes  = 0;

    bench_model() {
        tiny_rwkv_options options;
        options.n_vocab     = 4096;
        options.n_embed     = 768;
        options.n_layer     = 4;
        options.ffn_size    = 3072;
        options.matrix_type = 1;
        const std::vector<uint8_t> bytes = tiny_rwkv_model(options);
        path = "/tmp/qlfn-rwkv-bench-" + std::to_string(getpid()) + ".bin";
        FILE * f = fopen(path.c_str(), "wb");
        if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
            std::abort();
        }
        fclose(f);
        ctx = rwkv_init_from_file(path.c_str(), 1);
        if (ctx == nullptr) {
            std::abort();
        }
        const size_t n = options.n_embed, f_n = options.ffn_size;
        block_bytes = options.n_layer * (5 * n * n + 2 * n * f_n) * 2;
        head_bytes  = n * options.n_vocab * 4;
    }
    ~bench_model() {
        rwkv_free(ctx);
        unlink(path.c_str());
    }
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
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.block_bytes + (has_head ? m.head_bytes : 0)));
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
