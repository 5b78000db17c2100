// What the scheduler costs per decoding step besides the kernels: reset and allocation of a graph
// of 1,000 small nodes on the CPU, with the scheduler sized for a model's graph (8,192 nodes), as
// the runtime does once per token.
#include "ggml-alloc.h"
#include "ggml-backend.h"

#include <benchmark/benchmark.h>

namespace {

void BM_SchedResetAndAlloc(benchmark::State & state) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 8192, false);
    // The leaf lives in a CPU buffer, as a model's weights do.
    ggml_context * ctx_w = ggml_init({ggml_tensor_overhead(), nullptr, true});
    ggml_tensor * x = ggml_new_tensor_1d(ctx_w, GGML_TYPE_F32, 16);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx_w, cpu);
    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    ggml_context * ctx = ggml_init({2000 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true});
    ggml_tensor * y = x;
    for (int i = 0; i < 1000; ++i) {
        y = ggml_add(ctx, y, x);
    }
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, y);
    for (auto _ : state) {
        ggml_backend_sched_reset(sched);
        benchmark::DoNotOptimize(ggml_backend_sched_alloc_graph(sched, g));
    }
    ggml_free(ctx);
    ggml_backend_sched_free(sched);
    ggml_backend_buffer_free(buf);
    ggml_free(ctx_w);
    ggml_backend_free(cpu);
}
BENCHMARK(BM_SchedResetAndAlloc)->Unit(benchmark::kMicrosecond);

} // namespace
