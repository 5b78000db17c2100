// Opening a model with the loader: metadata of a large vocabulary plus a few thousand tensor
// descriptions, the shape of a real 70B-class file without its data. Reported as metadata MB/s
// and tensors indexed per second.
#include "loader/llama-model-loader.h"
#include "llama-impl.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

void quiet(ggml_log_level, const char *, void *) {}

// 150k tokens, 80 blocks x 9 tensors (+3 global), all F16 descriptions; the data section is
// sparse so the file costs no disk.
std::string write_bench_model(int n_tensors) {
    const std::string path = "/tmp/qlfn-loader-bench-" + std::to_string(getpid()) + ".gguf";
    gguf_context * g = gguf_init_empty();
    gguf_set_val_str(g, "general.architecture", "llama");
    gguf_set_val_u32(g, "llama.context_length", 4096);
    std::vector<std::string> tokens(150000);
    std::vector<const char *> ptrs(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
        tokens[i] = "tok" + std::to_string(i);
        ptrs[i] = tokens[i].c_str();
    }
    gguf_set_arr_str(g, "tokenizer.ggml.tokens", ptrs.data(), (int) ptrs.size());
    const ggml_init_params params = { (size_t) n_tensors * ggml_tensor_overhead() + 1024, nullptr, true };
    ggml_context * ctx = ggml_init(params);
    for (int i = 0; i < n_tensors; ++i) {
        ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 64);
        ggml_format_name(t, "blk.%d.tensor_%d.weight", i / 9, i % 9);
        gguf_add_tensor(g, t);
    }
    gguf_write_to_file(g, path.c_str(), true);
    const size_t meta = gguf_get_meta_size(g);
    gguf_free(g);
    ggml_free(ctx);
    // Extend to the full size so the bounds checks pass.
    FILE * f = fopen(path.c_str(), "r+b");
    fseek(f, (long) (meta + (size_t) n_tensors * 64 * 64 * 2 - 1), SEEK_SET);
    fputc(0, f);
    fclose(f);
    return path;
}

void BM_model_loader_open(benchmark::State & state) {
    const int n_tensors = (int) state.range(0);
    const std::string path = write_bench_model(n_tensors);
    llama_log_set(quiet, nullptr);
    size_t meta_bytes = 0;
    for (auto _ : state) {
        llama_model_loader ml(path, false, false, nullptr);
        meta_bytes = gguf_get_data_offset(ml.metadata);
        benchmark::DoNotOptimize(ml.n_tensors);
    }
    llama_log_set(nullptr, nullptr);
    state.counters["MB/s"] = benchmark::Counter((double) meta_bytes * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["tensors/s"] = benchmark::Counter((double) n_tensors, benchmark::Counter::kIsIterationInvariantRate);
    std::remove(path.c_str());
}

} // namespace

BENCHMARK(BM_model_loader_open)->Arg(723)->Arg(20000)->Unit(benchmark::kMillisecond);
