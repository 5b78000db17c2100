// The small nodes of one decoding step, one token at a 7B-class shape (4096 embedding values, 32
// query heads and 8 key/value heads of 128): RMS_NORM, MUL by the norm weights, ROPE (normal and
// NeoX forms), GET_ROWS of the token's embedding (F16 and Q4_0 tables), and the CPY of the
// token's keys into an F16 cache. Each graph holds k_nodes of the same node on inputs that stay in
// cache, as in a decoding step, so the figure is the node's own cost with the graph's start
// spread over many: nanoseconds per node, and bytes read plus written per second. At all threads
// these nodes run on one (they are too small to split): the figure shows what that costs.
#include "bench-threads.h"

#include "ggml.h"
#include "ggml-cpu.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <random>
#include <vector>

namespace {

constexpr int     k_nodes    = 64;
constexpr int64_t k_embd     = 4096;
constexpr int64_t k_head     = 128;
constexpr int64_t k_heads    = 32;
constexpr int64_t k_kv_heads = 8;
constexpr int64_t k_vocab    = 32000;
constexpr int64_t k_ctx      = 4096; // cache rows

void fill_random(ggml_tensor * t, uint32_t seed) {
    std::mt19937                          rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    const int64_t                         n = ggml_nelements(t);
    if (t->type == GGML_TYPE_F32) {
        for (int64_t i = 0; i < n; ++i) ((float *) t->data)[i] = d(rng);
        return;
    }
    std::vector<float> row(t->ne[0]);
    for (int64_t r = 0; r < n / t->ne[0]; ++r) {
        for (auto & x : row) x = d(rng);
        ggml_internal_get_type_traits(t->type).from_float(row.data(), (char *) t->data + r * t->nb[1], t->ne[0]);
    }
}

// A context for the inputs and k_nodes copies of one node, computed as one graph.
struct node_graph {
    ggml_context * ctx;

    explicit node_graph(size_t input_bytes) {
        ggml_init_params p = {input_bytes + ((size_t) 16 << 20), nullptr, false};
        ctx = ggml_init(p);
    }
    ~node_graph() { ggml_free(ctx); }
    node_graph(const node_graph &) = delete;
    node_graph & operator=(const node_graph &) = delete;

    ggml_tensor * random(ggml_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, uint32_t seed = 1) {
        ggml_tensor * t = ggml_new_tensor_3d(ctx, type, ne0, ne1, ne2);
        fill_random(t, seed);
        return t;
    }

    // make(i) builds node i; bytes_per_node: what one node reads and writes.
    void run(benchmark::State & state, const std::function<ggml_tensor *(int)> & make, double bytes_per_node) {
        ggml_cgraph * g = ggml_new_graph(ctx);
        for (int i = 0; i < k_nodes; ++i) {
            ggml_build_forward_expand(g, make(i));
        }
        ggml_cplan           plan = ggml_graph_plan(g, (int) state.range(0));
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.data();
        for (auto _ : state) {
            benchmark::DoNotOptimize(ggml_graph_compute(g, &plan));
        }
        state.counters["ns_per_node"] = benchmark::Counter((double) state.iterations() * k_nodes * 1e-9,
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
        state.counters["GB/s"] = benchmark::Counter(bytes_per_node * k_nodes * (double) state.iterations() * 1e-9,
                                                    benchmark::Counter::kIsRate);
    }
};

void BM_DecodeRmsNorm(benchmark::State & state) {
    node_graph    b(0);
    ggml_tensor * x = b.random(GGML_TYPE_F32, k_embd);
    b.run(state, [&](int) { return ggml_rms_norm(b.ctx, x, 1e-5f); }, 2.0 * k_embd * sizeof(float));
}

void BM_DecodeMulNormWeights(benchmark::State & state) {
    node_graph    b(0);
    ggml_tensor * x = b.random(GGML_TYPE_F32, k_embd, 1, 1, 1);
    ggml_tensor * w = b.random(GGML_TYPE_F32, k_embd, 1, 1, 2);
    b.run(state, [&](int) { return ggml_mul(b.ctx, x, w); }, 3.0 * k_embd * sizeof(float));
}

// range(1): the rotation form, 0 normal (adjacent pairs), 2 NeoX.
void BM_DecodeRope(benchmark::State & state) {
    const int     mode = (int) state.range(1);
    node_graph    b(0);
    ggml_tensor * q   = b.random(GGML_TYPE_F32, k_head, k_heads, 1, 3);
    ggml_tensor * pos = ggml_new_tensor_1d(b.ctx, GGML_TYPE_I32, 1);
    ((int32_t *) pos->data)[0] = 1234;
    b.run(state,
          [&](int) {
              return ggml_rope_ext(b.ctx, q, pos, nullptr, (int) k_head, mode, 0, 4096, 10000.0f, 1.0f, 0.0f, 1.0f,
                                   32.0f, 1.0f);
          },
          2.0 * k_head * k_heads * sizeof(float));
    state.SetLabel(mode == 0 ? "normal" : "neox");
}

// range(1): the table's type.
void BM_DecodeGetRows(benchmark::State & state) {
    const ggml_type type = (ggml_type) state.range(1);
    node_graph      b(ggml_row_size(type, k_embd) * k_vocab);
    ggml_tensor *   table = b.random(type, k_embd, k_vocab, 1, 4);
    ggml_tensor *   token = ggml_new_tensor_1d(b.ctx, GGML_TYPE_I32, 1);
    ((int32_t *) token->data)[0] = 12345;
    b.run(state, [&](int) { return ggml_get_rows(b.ctx, table, token); },
          (double) ggml_row_size(type, k_embd) + k_embd * sizeof(float));
    state.SetLabel(ggml_type_name(type));
}

// The keys of one token (k_head x k_kv_heads F32) into a row of an F16 cache.
void BM_DecodeCpyToKvCache(benchmark::State & state) {
    const int64_t n = k_head * k_kv_heads;
    node_graph    b((size_t) k_ctx * n * sizeof(ggml_fp16_t));
    ggml_tensor * k     = b.random(GGML_TYPE_F32, n, 1, 1, 5);
    ggml_tensor * cache = ggml_new_tensor_1d(b.ctx, GGML_TYPE_F16, k_ctx * n);
    b.run(state,
          [&](int i) { return ggml_cpy(b.ctx, k, ggml_view_1d(b.ctx, cache, n, (size_t) (100 + i) * n * sizeof(ggml_fp16_t))); },
          (double) n * (sizeof(float) + sizeof(ggml_fp16_t)));
}

void threads(benchmark::internal::Benchmark * b) {
    b->Arg(1)->Arg(bench::all_threads())->ArgName("threads")->UseRealTime();
}

void rope_args(benchmark::internal::Benchmark * b) {
    for (int64_t mode : {0, 2}) {
        for (int64_t t : {1, bench::all_threads()}) {
            b->Args({t, mode});
        }
    }
    b->ArgNames({"threads", "mode"})->UseRealTime();
}

void get_rows_args(benchmark::internal::Benchmark * b) {
    for (int64_t type : {(int64_t) GGML_TYPE_F16, (int64_t) GGML_TYPE_Q4_0, (int64_t) GGML_TYPE_Q6_K}) {
        for (int64_t t : {1, bench::all_threads()}) {
            b->Args({t, type});
        }
    }
    b->ArgNames({"threads", "type"})->UseRealTime();
}

BENCHMARK(BM_DecodeRmsNorm)->Apply(threads);
BENCHMARK(BM_DecodeMulNormWeights)->Apply(threads);
BENCHMARK(BM_DecodeRope)->Apply(rope_args);
BENCHMARK(BM_DecodeGetRows)->Apply(get_rows_args);
BENCHMARK(BM_DecodeCpyToKvCache)->Apply(threads);

} // namespace
