// One decoding step of attention at context lengths 512 .. 8192: FLASH_ATTN_EXT over F16 (and Q8_0)
// keys and values (32 query heads on 8 key/value heads, head size 128; F16 also as views of a
// cache holding every head of a cell side by side) and SOFT_MAX over the 32 score rows,
// at 1, 6 and all threads; and the two products of the unfused form as a decoding step builds
// them (keys times the permuted queries from a cache whose cells hold every key/value head side by
// side, the transposed values times the soft-max rows), for head sizes 64 (32 query heads on 4)
// and 128 (32 on 8).
// Reported: key/value bytes read per second (each cached byte counted once), to set against the
// machine's memory bandwidth, for SOFT_MAX the score bytes read and written, and for the
// products their multiply-adds per second.
#include "bench-threads.h"

#include "ggml.h"
#include "ggml-cpu.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int64_t kHeadSize = 128, kHeads = 32, kKvHeads = 8;
constexpr int kThreads = 6;

void fill_f16(ggml_tensor * t, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (int64_t i = 0; i < ggml_nelements(t); i++) ((ggml_fp16_t *) t->data)[i] = ggml_fp32_to_fp16(d(rng));
}

void fill_f32(ggml_tensor * t, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (int64_t i = 0; i < ggml_nelements(t); i++) ((float *) t->data)[i] = d(rng);
}

// Plans and computes one graph repeatedly with a work buffer of its own.
struct Runner {
    ggml_cgraph * graph;
    ggml_cplan plan;
    std::vector<uint8_t> work;

    Runner(ggml_context * ctx, ggml_tensor * out, int n_threads) {
        graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, out);
        plan = ggml_graph_plan(graph, n_threads);
        work.resize(plan.work_size);
        plan.work_data = work.data();
    }
    void run() { ggml_graph_compute(graph, &plan); }
};

ggml_context * new_context(size_t bytes) {
    ggml_init_params p = {bytes, nullptr, false};
    return ggml_init(p);
}

// Fills a quantised tensor with the quantisation of seeded values.
void fill_quantised(ggml_tensor * t, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> row(t->ne[0]);
    for (int64_t r = 0; r < ggml_nrows(t); r++) {
        for (float & x : row) x = d(rng);
        ggml_internal_get_type_traits(t->type).from_float(row.data(), (char *) t->data + r * t->nb[1], t->ne[0]);
    }
}

// cache_view: keys and values as a decoding step views its cache, every head of a cell side by
// side (the rows of one head a cell apart).
void flash_attn_decode(benchmark::State & state, ggml_type kv_type, bool cache_view = false,
                       int64_t n_kv_heads = kKvHeads) {
    const int64_t n_kv = state.range(0);
    const int n_threads = (int) state.range(1);
    ggml_context * ctx = new_context(64 * 1024 * 1024 + 2 * 2 * kHeadSize * n_kv * n_kv_heads);
    ggml_tensor * q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kHeadSize, 1, kHeads);
    ggml_tensor * k = ggml_new_tensor_3d(ctx, kv_type, kHeadSize, n_kv, n_kv_heads);
    ggml_tensor * v = ggml_new_tensor_3d(ctx, kv_type, kHeadSize, n_kv, n_kv_heads);
    if (cache_view) {
        k = ggml_new_tensor_2d(ctx, kv_type, kHeadSize * n_kv_heads, n_kv);
        v = ggml_new_tensor_2d(ctx, kv_type, kHeadSize * n_kv_heads, n_kv);
    }
    ggml_tensor * mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, GGML_KQ_MASK_PAD);
    fill_f32(q, 1);
    if (kv_type == GGML_TYPE_F16) {
        fill_f16(k, 2);
        fill_f16(v, 3);
    } else {
        fill_quantised(k, 2);
        fill_quantised(v, 3);
    }
    std::memset(mask->data, 0, ggml_nbytes(mask));
    if (cache_view) {
        k = ggml_view_3d(ctx, k, kHeadSize, n_kv, n_kv_heads, k->nb[1], ggml_row_size(kv_type, kHeadSize), 0);
        v = ggml_view_3d(ctx, v, kHeadSize, n_kv, n_kv_heads, v->nb[1], ggml_row_size(kv_type, kHeadSize), 0);
    }
    ggml_tensor * out = ggml_flash_attn_ext(ctx, q, k, v, mask, 1.0f / std::sqrt((float) kHeadSize), 0.0f);
    Runner r(ctx, out, n_threads);
    for (auto _ : state) {
        r.run();
        benchmark::ClobberMemory();
    }
    state.counters["KV_GB/s"] = benchmark::Counter((double) (ggml_nbytes(k) + ggml_nbytes(v)) * state.iterations(),
                                                   benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
    ggml_free(ctx);
}

void BM_FlashAttnExtDecode(benchmark::State & state) { flash_attn_decode(state, GGML_TYPE_F16); }

// The same over a Q8_0 cache.
void BM_FlashAttnExtDecodeQ8_0(benchmark::State & state) { flash_attn_decode(state, GGML_TYPE_Q8_0); }

// The F16 cache as a decoding step views it.
void BM_FlashAttnExtDecodeCache(benchmark::State & state) { flash_attn_decode(state, GGML_TYPE_F16, true); }

// The F16 cache of a model with four key and value heads (32 query heads on 4), fewer than the
// threads, at thread counts that are and are not multiples of the heads.
void BM_FlashAttnExtDecodeCacheFourKvHeads(benchmark::State & state) {
    flash_attn_decode(state, GGML_TYPE_F16, true, 4);
}

// A Q8_0 cache with four key and value heads, fewer than the threads: each head group's rows are
// split over several tasks.
void BM_FlashAttnExtDecodeQ8_0FourKvHeads(benchmark::State & state) {
    flash_attn_decode(state, GGML_TYPE_Q8_0, true, 4);
}

void BM_SoftMaxDecode(benchmark::State & state) {
    const int64_t n_kv = state.range(0);
    const int n_threads = (int) state.range(1);
    ggml_context * ctx = new_context(64 * 1024 * 1024);
    ggml_tensor * kq = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n_kv, 1, kHeads);
    ggml_tensor * mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, 1);
    fill_f32(kq, 4);
    std::memset(mask->data, 0, ggml_nbytes(mask));
    ggml_tensor * out = ggml_soft_max_ext(ctx, kq, mask, 1.0f / std::sqrt((float) kHeadSize), 0.0f);
    Runner r(ctx, out, n_threads);
    for (auto _ : state) {
        r.run();
        benchmark::ClobberMemory();
    }
    state.counters["GB/s"] = benchmark::Counter((double) (2 * ggml_nbytes(kq) + ggml_nbytes(mask)) * state.iterations(),
                                                benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
    ggml_free(ctx);
}

// range(0): cells, range(1): threads, range(2): head size (64 or 128), range(3): 0 keys times
// queries, 1 values times soft-max rows.
void BM_AttentionProductDecode(benchmark::State & state) {
    const int64_t n_kv = state.range(0), n_ctx = 2 * n_kv;
    const int n_threads = (int) state.range(1);
    const int64_t D = state.range(2), kv_heads = D == 64 ? 4 : kKvHeads;
    const bool is_values = state.range(3) == 1;
    ggml_context * ctx = new_context(64 * 1024 * 1024 + 2 * 2 * D * n_ctx * kv_heads);
    ggml_tensor * out = nullptr;
    if (!is_values) {
        // q as the step has it: [D, heads, 1] permuted to [D, 1, heads]; k: the first n_kv cells.
        ggml_tensor * q_cur = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, kHeads, 1);
        ggml_tensor * cache = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, D * kv_heads, n_ctx);
        fill_f32(q_cur, 5);
        fill_f16(cache, 6);
        ggml_tensor * k = ggml_view_3d(ctx, cache, D, n_kv, kv_heads, cache->nb[1], D * sizeof(ggml_fp16_t), 0);
        out = ggml_mul_mat(ctx, k, ggml_permute(ctx, q_cur, 0, 2, 1, 3));
    } else {
        // One channel per cache row, cells along the row.
        ggml_tensor * cache = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_ctx, D * kv_heads);
        ggml_tensor * kq = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n_kv, 1, kHeads);
        fill_f16(cache, 7);
        fill_f32(kq, 8);
        ggml_tensor * v = ggml_view_3d(ctx, cache, n_kv, D, kv_heads, cache->nb[1], cache->nb[1] * D, 0);
        out = ggml_mul_mat(ctx, v, kq);
    }
    Runner r(ctx, out, n_threads);
    for (auto _ : state) {
        r.run();
        benchmark::ClobberMemory();
    }
    state.counters["GMAC/s"] = benchmark::Counter((double) (D * n_kv * kHeads) * state.iterations(),
                                                  benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
    state.SetLabel(is_values ? "values x soft-max" : "keys x queries");
    ggml_free(ctx);
}

void product_args(benchmark::internal::Benchmark * b) {
    for (int64_t product : {0, 1}) {
        for (int64_t D : {64, 128}) {
            for (int64_t n_kv : {512, 4096}) {
                for (int n_threads : {1, 8, 13, 14, bench::all_threads()}) {
                    // 13 and 14: a machine shared with one-thread work, where that is not all of it.
                    const bool is_part = n_threads == 13 || n_threads == 14;
                    if (n_threads <= bench::all_threads() && (!is_part || n_threads < bench::all_threads())) {
                        b->Args({n_kv, n_threads, D, product});
                    }
                }
            }
        }
    }
    b->ArgNames({"n_kv", "threads", "D", "product"})->UseRealTime();
}

void contexts(benchmark::internal::Benchmark * b) {
    for (int64_t n_kv : {512, 1024, 2048, 4096, 8192}) {
        for (int n_threads : {1, kThreads, bench::all_threads()}) {
            b->Args({n_kv, n_threads});
        }
    }
    b->ArgNames({"n_kv", "threads"})->UseRealTime();
}

// A short and a long context at the thread counts of a full machine, of part of it and of one.
void thread_counts(benchmark::internal::Benchmark * b) {
    for (int64_t n_kv : {512, 4096}) {
        for (int n_threads : {1, 8, 12, 14, 15}) {
            b->Args({n_kv, std::min(n_threads, bench::all_threads())});
        }
    }
    b->ArgNames({"n_kv", "threads"})->UseRealTime();
}

BENCHMARK(BM_FlashAttnExtDecode)->Apply(contexts);
BENCHMARK(BM_FlashAttnExtDecodeQ8_0)->Apply(contexts);
BENCHMARK(BM_FlashAttnExtDecodeCache)->Apply(contexts);
BENCHMARK(BM_FlashAttnExtDecodeQ8_0FourKvHeads)->Apply(contexts);
BENCHMARK(BM_FlashAttnExtDecodeCacheFourKvHeads)->Apply(thread_counts);
BENCHMARK(BM_SoftMaxDecode)->Apply(contexts);
BENCHMARK(BM_AttentionProductDecode)->Apply(product_args);

} // namespace
