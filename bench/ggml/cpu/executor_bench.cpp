// What a graph costs beyond its kernels, at 1, 4, 8 and all threads, waking the workers included
// (every graph pays it). A decode step has one to two thousand nodes, so this is paid per token:
// - 1,000 ADD nodes on 16-float rows, too small to split: they run on one thread;
// - 1,000 custom nodes of one task per thread that do nothing: one hand-out and wait per node.
#include "ggml.h"
#include "ggml-cpu.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int k_nodes = 1000;

void run_graph(benchmark::State & state, ggml_context * ctx, ggml_tensor * out, int n_threads) {
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, out);
    ggml_cplan plan = ggml_graph_plan(g, n_threads);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ggml_graph_compute(g, &plan));
    }
    state.counters["us_per_graph"] = benchmark::Counter((double) state.iterations() * 1e-6,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["ns_per_node"] = benchmark::Counter((double) state.iterations() * k_nodes * 1e-9,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_GraphOverhead_1000Adds(benchmark::State & state) {
    const int n_threads = (int) state.range(0);
    ggml_init_params p = {64u << 20, nullptr, false};
    ggml_context * ctx = ggml_init(p);
    ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
    ggml_set_f32(x, 0.5f);
    ggml_tensor * y = x;
    for (int i = 0; i < k_nodes; ++i) {
        ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
        t->op = GGML_OP_ADD;
        t->src[0] = y;
        t->src[1] = x;
        y = t;
    }
    run_graph(state, ctx, y, n_threads);
    ggml_free(ctx);
}

void do_nothing(ggml_tensor *, const ggml_tensor *, int, int, void *) {}

void BM_GraphOverhead_1000ParallelNodes(benchmark::State & state) {
    const int n_threads = (int) state.range(0);
    ggml_init_params p = {64u << 20, nullptr, false};
    ggml_context * ctx = ggml_init(p);
    ggml_tensor * y = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
    for (int i = 0; i < k_nodes; ++i) {
        y = ggml_map_custom1(ctx, y, do_nothing, GGML_N_TASKS_MAX, nullptr);
    }
    run_graph(state, ctx, y, n_threads);
    ggml_free(ctx);
}

void thread_args(benchmark::internal::Benchmark * b) {
    const int all = (int) std::thread::hardware_concurrency();
    b->Arg(1)->Arg(4)->Arg(8);
    if (all > 8) {
        b->Arg(all);
    }
    b->ArgName("threads")->UseRealTime();
}

BENCHMARK(BM_GraphOverhead_1000Adds)->Apply(thread_args);
BENCHMARK(BM_GraphOverhead_1000ParallelNodes)->Apply(thread_args);

} // namespace
