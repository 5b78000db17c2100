// RWKV v2 evaluation on the mid-sized random model of the v3 benchmark (n_embed 768, 4 blocks, ffn
// 3072, 4096 tokens, FP16 block matrices, version-100 file): one token with the head, on the
// thread counts fixed at load, in tokens per second and in weight bytes read per second (one step
// reads every matrix once, so that figure is its memory-bandwidth use).
#include "rwkv-v2.h"
#include "tiny-rwkv.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Written once per run of the program; removed at exit. One context per thread count.
struct bench_v2_model {
    std::string                            path;
    std::map<int, struct rwkv_v2_context *> contexts;
    size_t                                 weight_bytes = 0; // block matrices and the F32 head

    bench_v2_model() {
        tiny_rwkv_options options;
        options.n_vocab     = 4096;
        options.n_embed     = 768;
        options.n_layer     = 4;
        options.ffn_size    = 3072;
        options.matrix_type = 1;
        options.version     = 100;
        const std::vector<uint8_t> bytes = tiny_rwkv_model(options);
        path = "/tmp/qlfn-rwkv-v2-bench-" + std::to_string(getpid()) + ".bin";
        FILE * f = fopen(path.c_str(), "wb");
        if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
            std::abort();
        }
        fclose(f);
        const size_t n = options.n_embed, f_n = options.ffn_size;
        weight_bytes = options.n_layer * (5 * n * n + 2 * n * f_n) * 2 + n * options.n_vocab * 4;
    }
    ~bench_v2_model() {
        for (auto & entry : contexts) {
            rwkv_v2_free(entry.second);
        }
        unlink(path.c_str());
    }

    struct rwkv_v2_context * context(int n_threads) {
        struct rwkv_v2_context *& ctx = contexts[n_threads];
        if (ctx == nullptr && (ctx = rwkv_v2_init_from_file(path.c_str(), n_threads)) == nullptr) {
            std::abort();
        }
        return ctx;
    }
};

bench_v2_model & model() {
    static bench_v2_model m;
    return m;
}

void BM_RwkvV2OneToken(benchmark::State & state) {
    bench_v2_model &         m   = model();
    struct rwkv_v2_context * ctx = m.context(int(state.range(0)));
    std::vector<float>       st(rwkv_v2_get_state_buffer_element_count(ctx));
    std::vector<float>       logits(rwkv_v2_get_logits_buffer_element_count(ctx));
    rwkv_v2_eval(ctx, 0, nullptr, st.data(), logits.data());
    int32_t token = 1;
    for (auto _ : state) {
        rwkv_v2_eval(ctx, token, st.data(), st.data(), logits.data());
        token = (token * 7 + 3) % 4096;
    }
    state.counters["tokens/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.weight_bytes));
}

BENCHMARK(BM_RwkvV2OneToken)->ArgNames({ "threads" })->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
