// The v1 matrix product as the oldest engines run it: one token's activations times a weight
// matrix of each type, through a graph on 1 and all threads (workers started per call, as the
// library does). Reports the weight bytes streamed per second beside the machine's read bandwidth
// (the bound of a matrix-vector product) and GFLOPS.
#include "ggml_v1.h"
#include "bench-threads.h"

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

constexpr int32_t k_rows = 4096, k_cols = 4096;

void mul_mat_vec(benchmark::State & state, ggml_v1_type type) {
    const int         n_threads = static_cast<int>(state.range(0));
    ggml_v1_context * ctx       = ggml_v1_init({ size_t{ 128 } << 20, nullptr });
    ggml_v1_tensor *  w         = ggml_v1_new_tensor_2d(ctx, type, k_cols, k_rows);
    ggml_v1_tensor *  x         = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, k_cols, 1);
    // Small valid values of every type: 0x11 bytes are finite halves and mid-range nibbles.
    memset(w->data, 0x11, ggml_v1_nbytes(w));
    ggml_v1_set_f32(x, 0.5f);
    ggml_v1_tensor * y = ggml_v1_mul_mat(ctx, w, x);
    for (auto _ : state) {
        ggml_v1_cgraph g = ggml_v1_build_forward(y);
        g.n_threads      = n_threads;
        ggml_v1_graph_compute(ctx, &g);
        benchmark::DoNotOptimize(y->data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(ggml_v1_nbytes(w)));
    state.counters["GFLOPS"] = benchmark::Counter(2.0 * k_rows * k_cols * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
    state.counters["read_limit_GBps"] = bench::read_bandwidth_bytes_per_s(n_threads) / 1e9;
    ggml_v1_free(ctx);
}

void threads(benchmark::internal::Benchmark * b) {
    b->Arg(1)->Arg(bench::all_threads())->UseRealTime()->Unit(benchmark::kMicrosecond);
}

} // namespace

BENCHMARK_CAPTURE(mul_mat_vec, f32, GGML_V1_TYPE_F32)->Apply(threads);
BENCHMARK_CAPTURE(mul_mat_vec, f16, GGML_V1_TYPE_F16)->Apply(threads);
BENCHMARK_CAPTURE(mul_mat_vec, q4_0, GGML_V1_TYPE_Q4_0)->Apply(threads);
BENCHMARK_CAPTURE(mul_mat_vec, q4_1, GGML_V1_TYPE_Q4_1)->Apply(threads);
