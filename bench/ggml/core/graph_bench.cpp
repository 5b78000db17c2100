// Cost of building a decode-step-sized graph: tensor creation in a no-allocation arena plus
// ggml_build_forward_expand over a few thousand nodes (rebuilt for every evaluation step).
#include "ggml-impl.h"

#include <benchmark/benchmark.h>

namespace {

void BM_BuildChainGraph(benchmark::State & state) {
    const int n_nodes = (int) state.range(0);
    const size_t mem = (size_t) (n_nodes + 8) * ggml_tensor_overhead() + ggml_graph_overhead_custom(n_nodes, false);
    for (auto _ : state) {
        ggml_context * ctx = ggml_init({mem, nullptr, true});
        ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4096, 1);
        ggml_tensor * w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4096, 4096);
        ggml_tensor * cur = x;
        for (int i = 0; i < n_nodes; ++i) {
            ggml_tensor * t = ggml_dup_tensor(ctx, cur);
            t->op = GGML_OP_ADD;
            t->src[0] = cur;
            t->src[1] = (i % 2) ? w : x;
            cur = t;
        }
        ggml_cgraph * g = ggml_new_graph_custom(ctx, n_nodes, false);
        ggml_build_forward_expand(g, cur);
        benchmark::DoNotOptimize(g->n_nodes);
        ggml_free(ctx);
    }
    state.counters["nodes/s"] = benchmark::Counter((double) n_nodes * state.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_BuildChainGraph)->Arg(2048)->Arg(16384);

} // namespace
