// The small nodes of one decoding step, one token at a 7B-class shape (4096 embedding values, 32
// query heads and 8 key/value heads of 128, 11008 feed-forward values): RMS_NORM, MUL by the norm
// weights, ROPE (normal and NeoX forms), GET_ROWS of the token's embedding (F16, Q4_0, Q6_K
// tables), SiLU, the soft-max of the scores at a 512-cell context, and the CPY of the token's keys
// and values into F16 caches (plain and transposed; a batch of tokens' values transposed too, also
// into BF16 and F32 caches).
// Each graph holds k_nodes of the same node on inputs that stay in cache, so the figure is the
// node's own cost with the graph's start spread over many: nanoseconds per node, and bytes read
// plus written per second. At all threads most of these nodes run on one (they are too small to
// split): the figure shows what that costs.
// BM_DecodeAfterProduct puts each node where a decoding step has it, after a product on all threads.
#include "bench-threads.h"

#include "ggml.h"
#include "ggml-cpu.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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

// The keys' soft-max of one token at a 512-cell context, through the causal mask row, as
// SOFT_MAX after the keys-times-queries product: 32 rows of 512 scores.
void BM_DecodeSoftMax(benchmark::State & state) {
    constexpr int64_t n_kv = 512;
    node_graph        b(0);
    ggml_tensor *     kq   = b.random(GGML_TYPE_F32, n_kv, 1, k_heads, 6);
    ggml_tensor *     mask = ggml_new_tensor_2d(b.ctx, GGML_TYPE_F16, n_kv, 1);
    for (int64_t i = 0; i < n_kv; ++i) ((ggml_fp16_t *) mask->data)[i] = ggml_fp32_to_fp16(0.0f);
    b.run(state, [&](int) { return ggml_soft_max_ext(b.ctx, kq, mask, 0.088f, 0.0f); },
          2.0 * n_kv * k_heads * sizeof(float));
}

// SiLU of the gate product of one token (n_ff 11008).
void BM_DecodeSilu(benchmark::State & state) {
    constexpr int64_t n_ff = 11008;
    node_graph        b(0);
    ggml_tensor *     x = b.random(GGML_TYPE_F32, n_ff, 1, 1, 7);
    b.run(state, [&](int) { return ggml_silu(b.ctx, x); }, 2.0 * n_ff * sizeof(float));
}

// The token's values into a transposed F16 cache: one value on each of 1024 cache rows.
void BM_DecodeCpyToTransposedCache(benchmark::State & state) {
    const int64_t n = k_head * k_kv_heads;
    node_graph    b((size_t) k_ctx * n * sizeof(ggml_fp16_t));
    ggml_tensor * v     = b.random(GGML_TYPE_F32, n, 1, 1, 8);
    ggml_tensor * cache = ggml_new_tensor_2d(b.ctx, GGML_TYPE_F16, k_ctx, n);
    b.run(state,
          [&](int i) {
              ggml_tensor * cell = ggml_view_2d(b.ctx, cache, 1, n, cache->nb[1], (size_t) (100 + i) * sizeof(ggml_fp16_t));
              return ggml_cpy(b.ctx, ggml_reshape_2d(b.ctx, v, 1, n), cell);
          },
          (double) n * (sizeof(float) + sizeof(ggml_fp16_t)));
}

// A batch of `tokens` tokens' values into a transposed cache of `type`, as a prompt's chunk writes
// them: the transpose of the batch's values, each cache row taking `tokens` consecutive cells.
void copy_tokens_to_transposed_cache(benchmark::State & state, ggml_type type, int64_t tokens, uint32_t seed) {
    const int64_t n = k_head * k_kv_heads;
    node_graph    b((size_t) k_ctx * n * ggml_type_size(type) + (size_t) tokens * n * sizeof(float));
    ggml_tensor * v     = b.random(GGML_TYPE_F32, n, tokens, 1, seed);
    ggml_tensor * cache = ggml_new_tensor_2d(b.ctx, type, k_ctx, n);
    ggml_tensor * vt    = ggml_transpose(b.ctx, v);
    b.run(state,
          [&](int i) {
              const int64_t pos   = (i * tokens) % (k_ctx - tokens + 1);
              ggml_tensor * cells = ggml_view_2d(b.ctx, cache, tokens, n, cache->nb[1], (size_t) pos * ggml_type_size(type));
              return ggml_cpy(b.ctx, vt, cells);
          },
          (double) tokens * n * (sizeof(float) + ggml_type_size(type)));
}

// range(1) tokens into the F16 cache.
void BM_CpyTokensToTransposedCache(benchmark::State & state) {
    copy_tokens_to_transposed_cache(state, GGML_TYPE_F16, state.range(1), 13);
}

// The same into a cache of another type, range(2) (BF16 or F32).
void BM_CpyTokensToTransposedCacheOfType(benchmark::State & state) {
    const ggml_type type = (ggml_type) state.range(2);
    copy_tokens_to_transposed_cache(state, type, state.range(1), 14);
    state.SetLabel(ggml_type_name(type));
}

// The same nodes where a decoding step meets them: right after a product on every thread, whose
// output rows lie in the other cores' caches. Each graph holds k_nodes products, each followed by
// the node on its output; a graph of the products alone is computed beside it in every iteration,
// and the time counted is the difference: the node's cost on a product's fresh output, with the
// other threads' wait for the next product (they spin, then sleep, while one thread runs it).
// range(1): 0 RMS_NORM, 1 MUL by norm weights, 2 ADD of the residual, 3 SiLU (n_ff values),
// 4 ROPE (normal form), 5 CPY of the keys into an F16 cache.
void BM_DecodeAfterProduct(benchmark::State & state) {
    constexpr int64_t n_ff = 11008, k_in = 256;
    const int         kind = (int) state.range(1);
    const char *      names[] = {"rms_norm", "mul", "add", "silu", "rope", "cpy_f16"};
    const int64_t     n_out = kind == 3 ? n_ff : kind == 5 ? k_head * k_kv_heads : k_embd;
    node_graph        b((size_t) k_ctx * k_head * k_kv_heads * sizeof(ggml_fp16_t) + (size_t) n_out * k_in * 2);
    // A small Q8_0 matrix: the product is short and split among all threads, as a token's are.
    ggml_tensor * w     = b.random(GGML_TYPE_Q8_0, k_in, n_out, 1, 9);
    ggml_tensor * x     = b.random(GGML_TYPE_F32, k_in, 1, 1, 10);
    ggml_tensor * norm  = b.random(GGML_TYPE_F32, n_out, 1, 1, 11);
    ggml_tensor * resid = b.random(GGML_TYPE_F32, n_out, 1, 1, 12);
    ggml_tensor * cache = ggml_new_tensor_1d(b.ctx, GGML_TYPE_F16, k_ctx * k_head * k_kv_heads);
    ggml_tensor * pos   = ggml_new_tensor_1d(b.ctx, GGML_TYPE_I32, 1);
    ((int32_t *) pos->data)[0] = 1234;
    auto node = [&](ggml_tensor * y, int i) -> ggml_tensor * {
        switch (kind) {
            case 0: return ggml_rms_norm(b.ctx, y, 1e-5f);
            case 1: return ggml_mul(b.ctx, y, norm);
            case 2: return ggml_add(b.ctx, y, resid);
            case 3: return ggml_silu(b.ctx, y);
            case 4:
                return ggml_rope_ext(b.ctx, ggml_reshape_3d(b.ctx, y, k_head, k_heads, 1), pos, nullptr, (int) k_head,
                                     0, 0, 4096, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
            default: {
                const int64_t n = k_head * k_kv_heads;
                return ggml_cpy(b.ctx, y, ggml_view_1d(b.ctx, cache, n, (size_t) (100 + i) * n * sizeof(ggml_fp16_t)));
            }
        }
    };
    ggml_cgraph * with_nodes = ggml_new_graph(b.ctx);
    ggml_cgraph * products   = ggml_new_graph(b.ctx);
    for (int i = 0; i < k_nodes; ++i) {
        ggml_build_forward_expand(products, ggml_mul_mat(b.ctx, w, x));
        ggml_build_forward_expand(with_nodes, node(ggml_mul_mat(b.ctx, w, x), i));
    }
    const int            n_threads = (int) state.range(0);
    ggml_cplan           plan_with = ggml_graph_plan(with_nodes, n_threads);
    ggml_cplan           plan_prod = ggml_graph_plan(products, n_threads);
    std::vector<uint8_t> work(std::max(plan_with.work_size, plan_prod.work_size));
    plan_with.work_data = plan_prod.work_data = work.data();
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const auto t0 = clock::now();
        ggml_graph_compute(products, &plan_prod);
        const auto t1 = clock::now();
        ggml_graph_compute(with_nodes, &plan_with);
        const auto t2 = clock::now();
        const double node_s = std::chrono::duration<double>((t2 - t1) - (t1 - t0)).count();
        state.SetIterationTime(std::max(node_s, 1e-9));
    }
    state.counters["ns_per_node"] = benchmark::Counter((double) state.iterations() * k_nodes * 1e-9,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel(names[kind]);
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

void token_batch_args(benchmark::internal::Benchmark * b) {
    for (int64_t tokens : {32, 512}) {
        for (int64_t t : {1, bench::all_threads()}) {
            b->Args({t, tokens});
        }
    }
    b->ArgNames({"threads", "tokens"})->UseRealTime();
}

void cache_type_args(benchmark::internal::Benchmark * b) {
    for (int64_t type : {(int64_t) GGML_TYPE_BF16, (int64_t) GGML_TYPE_F32}) {
        for (int64_t tokens : {32, 512}) {
            for (int64_t t : {1, bench::all_threads()}) {
                b->Args({t, tokens, type});
            }
        }
    }
    b->ArgNames({"threads", "tokens", "type"})->UseRealTime();
}

void after_product_args(benchmark::internal::Benchmark * b) {
    for (int64_t kind = 0; kind < 6; ++kind) {
        b->Args({bench::all_threads(), kind});
    }
    b->ArgNames({"threads", "node"})->UseManualTime();
}

BENCHMARK(BM_DecodeRmsNorm)->Apply(threads);
BENCHMARK(BM_DecodeMulNormWeights)->Apply(threads);
BENCHMARK(BM_DecodeRope)->Apply(rope_args);
BENCHMARK(BM_DecodeGetRows)->Apply(get_rows_args);
BENCHMARK(BM_DecodeCpyToKvCache)->Apply(threads);
BENCHMARK(BM_DecodeSoftMax)->Apply(threads);
BENCHMARK(BM_DecodeSilu)->Apply(threads);
BENCHMARK(BM_DecodeCpyToTransposedCache)->Apply(threads);
BENCHMARK(BM_CpyTokensToTransposedCache)->Apply(token_batch_args);
BENCHMARK(BM_CpyTokensToTransposedCacheOfType)->Apply(cache_type_args);
BENCHMARK(BM_DecodeAfterProduct)->Apply(after_product_args);

} // namespace
