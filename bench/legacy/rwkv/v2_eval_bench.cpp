// RWKV v2 evaluation on the mid-sized random model of the v3 benchmark (n_embed 768, 4 blocks, ffn
// 3072, 4096 tokens, FP16 block matrices, version-100 file): one token with the head, on the
// thread counts fixed at load, in tokens per second and in weight bytes read per second (one step
// reads every matrix once, so that figure is its memory-bandwidth use).
#include "rwkv-bench-model.h"
#include "rwkv-v2.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <vector>

namespace {

// Written once per run of the program; removed at exit. One context per thread count.
struct bench_v2_model {
    rwkv_bench_file                         file{ "rwkv-v2-bench" };
    std::map<int, struct rwkv_v2_context *> contexts;

    ~bench_v2_model() {
        for (auto & entry : contexts) {
            rwkv_v2_free(entry.second);
        }
    }

    struct rwkv_v2_context * context(int n_threads) {
        struct rwkv_v2_context *& ctx = contexts[n_threads];
        if (ctx == nullptr && (ctx = rwkv_v2_init_from_file(file.path.c_str(), n_threads)) == nullptr) {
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
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.file.block_bytes + m.file.head_bytes));
}

BENCHMARK(BM_RwkvV2OneToken)->ArgNames({ "threads" })->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
