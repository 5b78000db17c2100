// What a graph costs beyond its kernels, at 1, 4, 8 and all threads, waking the workers included
// (every graph pays it). A decode step has one to two thousand nodes, so this is paid per token:
// - 1,000 ADD nodes on 16-float rows, too small to split: they run on one thread;
// - 1,000 custom nodes of one task per thread that do nothing: one hand-out and wait per node;
// - the attention of a decoding step without flash attention, 16 layers of a 2048-wide model with
//   32 heads over 4 key-value heads at a 512-token (or longer) context: the token's values copied
//   into the transposed cache, keys times queries, soft-max, weighted values; nodes of a few
//   microseconds each, where every hand-out and wait shows. Its steps argument leaves the later
//   nodes out (the soft-max, then the weighted values too), so the differences between its rows
//   are what each node adds to a layer.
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

// range(0): threads, range(1): cached tokens, range(2): 0 every node, 1 without the soft-max (the
// weighted values take the raw scores), 2 the copy and the keys times queries only.
void BM_AttentionSteps(benchmark::State & state) {
    const int     n_threads = (int) state.range(0);
    const int64_t pos       = state.range(1);
    const int     steps     = (int) state.range(2);
    constexpr int n_layers = 16;
    // The cells attended to are padded to 32 as the decoding step pads them: 513 cells took the
    // untiled weighted-values product (81 against 34 us a layer at one thread).
    constexpr int64_t head_dim = 64, n_head = 32, n_head_kv = 4;
    const int64_t     n_ctx = pos + 512, n_kv = GGML_PAD(pos + 1, 32);
    constexpr int64_t n_embd_kv = head_dim * n_head_kv;
    constexpr size_t  h = sizeof(ggml_fp16_t);
    const size_t      n_cache_bytes = (size_t) (n_layers * 2 * n_ctx * n_embd_kv) * h;
    ggml_init_params p = {(256u << 20) + n_cache_bytes, nullptr, false};
    ggml_context * ctx = ggml_init(p);
    ggml_cgraph *  g   = ggml_new_graph(ctx);
    for (int l = 0; l < n_layers; ++l) {
        ggml_tensor * k_cache = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_embd_kv, n_ctx);
        ggml_tensor * v_cache = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, n_ctx * n_embd_kv);
        ggml_tensor * q_cur   = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, head_dim, n_head, 1);
        ggml_tensor * v_cur   = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_embd_kv, 1);
        for (ggml_tensor * t : {k_cache, v_cache}) {
            auto * d = static_cast<ggml_fp16_t *>(t->data);
            for (int64_t i = 0; i < ggml_nelements(t); ++i) {
                d[i] = ggml_fp32_to_fp16(0.01f * (float) ((i * 7 + l) % 101) - 0.5f);
            }
        }
        for (ggml_tensor * t : {q_cur, v_cur}) {
            for (int64_t i = 0; i < ggml_nelements(t); ++i) {
                ggml_set_f32_1d(t, (int) i, 0.01f * (float) ((i * 7 + l) % 101) - 0.5f);
            }
        }
        ggml_tensor * column = ggml_view_2d(ctx, v_cache, 1, n_embd_kv, n_ctx * h, pos * h);
        ggml_build_forward_expand(g, ggml_cpy(ctx, ggml_transpose(ctx, v_cur), column));
        ggml_tensor * k  = ggml_view_3d(ctx, k_cache, head_dim, n_kv, n_head_kv, k_cache->nb[1], head_dim * h, 0);
        ggml_tensor * kq = ggml_mul_mat(ctx, k, ggml_permute(ctx, q_cur, 0, 2, 1, 3));
        if (steps == 2) {
            ggml_build_forward_expand(g, kq);
            continue;
        }
        if (steps == 0) {
            kq = ggml_soft_max_ext(ctx, kq, nullptr, 0.125f, 0.0f);
        }
        ggml_tensor * v = ggml_view_3d(ctx, v_cache, n_kv, head_dim, n_head_kv, n_ctx * h, n_ctx * h * head_dim, 0);
        ggml_build_forward_expand(g, ggml_mul_mat(ctx, v, kq));
    }
    ggml_cplan plan = ggml_graph_plan(g, n_threads);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ggml_graph_compute(g, &plan));
    }
    state.counters["us_per_layer"] = benchmark::Counter((double) state.iterations() * n_layers * 1e-6,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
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

// One, 8, 14 (a full machine but one core) and all threads, at 512 and 4096 cached tokens.
void attention_args(benchmark::internal::Benchmark * b) {
    const int all = (int) std::thread::hardware_concurrency();
    for (int n_threads : {1, 8, 14, all}) {
        if (n_threads > all || (n_threads == 14 && all == 14)) {
            continue;
        }
        for (int64_t pos : {512, 4096}) {
            for (int64_t steps : {0, 1, 2}) {
                b->Args({n_threads, pos, steps});
            }
        }
    }
    b->ArgNames({"threads", "cached", "steps"})->UseRealTime();
}

BENCHMARK(BM_GraphOverhead_1000Adds)->Apply(thread_args);
BENCHMARK(BM_GraphOverhead_1000ParallelNodes)->Apply(thread_args);
BENCHMARK(BM_AttentionSteps)->Apply(attention_args);

} // namespace
