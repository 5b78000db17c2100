// The v3 engine's evaluation of a small LLaMA model (512 wide, 8 heads, 4 layers, 4096 tokens) per
// weight type: one token after a 64-token prompt (a decoding step) and a 32-token prompt batch,
// on 1 and 4 threads, in tokens per second and in the weight bytes read per second (every weight
// is read once per evaluation, so this is the figure to hold against memory bandwidth).
#include "llama-v3-impl.h"
#include "v3-model-writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

using namespace v3_test;

struct bench_model {
    std::string path;
    size_t weight_bytes = 0;
};

bench_model write_model(enum ggml_v3_type type) {
    model_shape shape;
    shape.n_vocab = 4096;
    shape.n_embd = 512;
    shape.n_mult = 256;
    shape.n_head = 8;
    shape.n_layer = 4;
    const std::vector<tensor_record> tensors = make_weights(shape, type, 1);
    bench_model m;
    m.path = "/tmp/qlfn-llama-v3-bench-" + std::to_string(getpid()) + "-" + ggml_v3_type_name(type) + ".bin";
    const bytes data = file_bytes(shape, default_vocab(shape.n_vocab), tensors);
    FILE * f = fopen(m.path.c_str(), "wb");
    fwrite(data.data(), data.size(), 1, f);
    fclose(f);
    for (const tensor_record & t : tensors) {
        m.weight_bytes += encode(t).size();
    }
    return m;
}

void BM_V3Eval(benchmark::State & state, enum ggml_v3_type type) {
    const int n_batch = (int) state.range(0);
    const int n_threads = (int) state.range(1);
    const bench_model m = write_model(type);
    llama_v3_log_set([](enum llama_v3_log_level, const char *, void *) {}, nullptr);
    llama_v3_context_params p = llama_v3_context_default_params();
    p.seed = 1;
    p.n_ctx = 256;
    p.n_batch = 64;
    llama_v3_context * ctx = llama_v3_init_from_file(m.path.c_str(), p);
    std::vector<llama_v3_token> prompt(64);
    for (size_t i = 0; i < prompt.size(); ++i) {
        prompt[i] = (llama_v3_token) (i * 37 % 4096);
    }
    if (!ctx || llama_v3_eval(ctx, prompt.data(), 64, 0, n_threads) != 0) {
        state.SkipWithError("the model did not load");
    }
    for (auto _ : state) {
        // a step after the prompt, or a prompt batch from the start
        const int at = n_batch == 1 ? 64 : 0;
        if (llama_v3_eval(ctx, prompt.data(), n_batch, at, n_threads) != 0) {
            state.SkipWithError("evaluation failed");
            break;
        }
    }
    state.counters["tokens/s"] = benchmark::Counter(double(n_batch) * state.iterations(), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m.weight_bytes));
    llama_v3_free(ctx);
    llama_v3_log_set(nullptr, nullptr);
    std::remove(m.path.c_str());
}

#define V3_EVAL(name, type)                                                                                  \
    BENCHMARK_CAPTURE(BM_V3Eval, name, type)->ArgNames({ "batch", "threads" })->Args({ 1, 1 })->Args({ 1, 4 }) \
        ->Args({ 32, 1 })->Args({ 32, 4 })->Unit(benchmark::kMillisecond)->UseRealTime()
V3_EVAL(f16, GGML_V3_TYPE_F16);
V3_EVAL(q8_0, GGML_V3_TYPE_Q8_0);
V3_EVAL(q4_0, GGML_V3_TYPE_Q4_0);

} // namespace
