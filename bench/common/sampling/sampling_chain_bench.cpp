// The sampling context's default chain (penalties on: repeat 1.1 over a 64-token history, top-k
// 40, top-p 0.95, min-p 0.05, temperature 0.8, the draw) over 32k, 128k and 256k candidates, and a
// full sort of the same candidates in the same run, the cost the chain's top-k avoids.
#include "sampling/sampling.h"

#include "model/llama-model.h"
#include "runtime/llama-context.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

std::vector<float> random_logits(size_t n) {
    std::mt19937 rng(17);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    std::vector<float> logits(n);
    for (float & l : logits) {
        l = normal(rng);
    }
    return logits;
}

void BM_sampling_default_chain(benchmark::State & state) {
    const int n_vocab = (int) state.range(0);
    llama_model model;
    model.hparams.n_vocab = (uint32_t) n_vocab;
    std::vector<float> logits = random_logits(n_vocab);
    llama_context ctx;
    ctx.model      = &model;
    ctx.logits     = logits.data();
    ctx.n_outputs  = 1;
    ctx.output_ids = { 0 };

    llama_sampling_params params;
    params.repeat_penalty = 1.1f;
    params.seed = 1;
    llama_sampling_context * s = llama_sampling_init(params);
    std::mt19937 rng(3);
    for (int i = 0; i < params.n_prev; i++) {
        llama_sampling_accept(s, &ctx, (llama_token) (rng() % n_vocab), false);
    }

    for (auto _ : state) {
        benchmark::DoNotOptimize(llama_sampling_sample(s, &ctx, nullptr));
    }
    state.SetItemsProcessed((int64_t) n_vocab * state.iterations());

    llama_sampling_free(s);
    ctx.logits = nullptr;
}
BENCHMARK(BM_sampling_default_chain)->Arg(32000)->Arg(128000)->Arg(256000)->Unit(benchmark::kMicrosecond);

void BM_sampling_full_sort(benchmark::State & state) {
    const size_t n = (size_t) state.range(0);
    const std::vector<float> logits = random_logits(n);
    std::vector<llama_token_data> cur(n);
    for (auto _ : state) {
        for (size_t i = 0; i < n; i++) {
            cur[i] = { (llama_token) i, logits[i], 0.0f };
        }
        llama_token_data_array a = { cur.data(), cur.size(), false };
        llama_sample_softmax(nullptr, &a);
        benchmark::DoNotOptimize(cur.data());
    }
    state.SetItemsProcessed((int64_t) n * state.iterations());
}
BENCHMARK(BM_sampling_full_sort)->Arg(32000)->Arg(128000)->Arg(256000)->Unit(benchmark::kMicrosecond);

} // namespace
