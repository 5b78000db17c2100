// MUL_MAT through the graph executor, as models run it (thread start, activation conversion and
// the tiled or chunked path included): prompt-sized products of F32, F16, Q8_0 and Q4_0 weights
// in GFLOPS, and token-sized matrix-vector products over several 4096 x 4096 weight matrices in one
// graph (three times what the last-level cache holds) in weight bytes per second. Compare with the
// tiled-kernel, OpenBLAS and machine-limit figures of sgemm_bench.cpp in the same binary.
#include "ggml.h"
#include "ggml-cpu.h"

#include <benchmark/benchmark.h>

#include <random>
#include <thread>
#include <vector>

namespace {

int all_threads() { return (int) std::max(1u, std::thread::hardware_concurrency()); }

ggml_tensor * random_tensor(ggml_context * ctx, ggml_type type, int64_t ne0, int64_t ne1, uint32_t seed) {
    std::mt19937                          rng(seed);
    std::uniform_real_distribution<float> val(-1.0f, 1.0f);
    std::vector<float>                    row(ne0);
    ggml_tensor *                         t = ggml_new_tensor_2d(ctx, type, ne0, ne1);
    for (int64_t r = 0; r < ne1; ++r) {
        for (auto & x : row) x = val(rng);
        char * dst = (char *) t->data + r * t->nb[1];
        if (type == GGML_TYPE_F32) {
            std::copy(row.begin(), row.end(), (float *) dst);
        } else {
            ggml_internal_get_type_traits(type).from_float(row.data(), dst, ne0);
        }
    }
    return t;
}

struct graph_run {
    ggml_context *       ctx;
    ggml_cgraph *        graph;
    ggml_cplan           plan;
    std::vector<uint8_t> work;

    explicit graph_run(size_t mem) : ctx(ggml_init({mem, nullptr, false})), graph(ggml_new_graph(ctx)), plan{} {}
    void plan_for(int n_threads) {
        plan = ggml_graph_plan(graph, n_threads);
        work.resize(plan.work_size);
        plan.work_data = work.data();
    }
    ~graph_run() { ggml_free(ctx); }
};

constexpr ggml_type kTypes[] = {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_0};

// Weights 4096 x 4096 times 512 tokens.
void BM_mul_mat_prompt(benchmark::State & state) {
    const ggml_type type = kTypes[state.range(0)];
    const int       nth  = (int) state.range(1);
    const int64_t   k = 4096, m = 4096, n = 512;
    graph_run       g((size_t) 160 << 20);
    ggml_tensor *   w = random_tensor(g.ctx, type, k, m, 1);
    ggml_tensor *   x = random_tensor(g.ctx, GGML_TYPE_F32, k, n, 2);
    ggml_build_forward_expand(g.graph, ggml_mul_mat(g.ctx, w, x));
    g.plan_for(nth);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ggml_graph_compute(g.graph, &g.plan));
    }
    state.counters["FLOPS"] = benchmark::Counter(2.0 * m * n * k, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(ggml_type_name(type));
}
BENCHMARK(BM_mul_mat_prompt)
    ->ArgsProduct({{0, 1, 2, 3}, {1, all_threads()}})
    ->ArgNames({"type", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// 4096 x 4096 matrices, each times one token, in one graph: as many as make 96 MiB of weights,
// three times the last-level cache.
void BM_mul_mat_token(benchmark::State & state) {
    const ggml_type type = kTypes[state.range(0)];
    const int       nth  = all_threads();
    const int64_t   k = 4096, m = 4096;
    const size_t    matrix_bytes = ggml_row_size(type, k) * m;
    const int64_t   n_mats       = (int64_t) ((((size_t) 96 << 20) + matrix_bytes - 1) / matrix_bytes);
    graph_run       g(n_mats * (matrix_bytes + ((size_t) 1 << 20)) + ((size_t) 8 << 20));
    ggml_tensor *   x = random_tensor(g.ctx, GGML_TYPE_F32, k, 1, 2);
    size_t          weight_bytes = 0;
    for (int64_t i = 0; i < n_mats; ++i) {
        ggml_tensor * w = random_tensor(g.ctx, type, k, m, 10 + (uint32_t) i);
        weight_bytes += ggml_nbytes(w);
        ggml_build_forward_expand(g.graph, ggml_mul_mat(g.ctx, w, x));
    }
    g.plan_for(nth);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ggml_graph_compute(g.graph, &g.plan));
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) weight_bytes);
    state.SetLabel(ggml_type_name(type));
}
BENCHMARK(BM_mul_mat_token)->DenseRange(0, 3)->ArgName("type")->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
