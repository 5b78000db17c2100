// Memory-bound kernels in GB/s (bytes read plus written per second) over working sets several
// times the last-level cache, to compare with the machine's streaming bandwidth: ADD with a
// broadcast row, RMS_NORM, SILU, GELU, CPY F32 -> F16 and F32 -> Q8_0, at 1, 4 and all threads; then the
// bias ADD and permuted copy of a convolution layer in its cached shapes. Beside them the vector
// kernels on rows that stay in L1/L2, single-threaded.
#include "ggml.h"
#include "ggml-cpu.h"
#include "vec.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

// 4096 x 4096 floats: 64 MiB per F32 tensor, twice the 32 MiB last-level cache.
constexpr int64_t k_ne0 = 4096;
constexpr int64_t k_ne1 = 4096;

struct node_bench {
    ggml_context * ctx = nullptr;
    ggml_cgraph *  graph = nullptr;
    ggml_cplan     plan = {};
    std::vector<uint8_t> work;

    explicit node_bench(size_t mem) {
        ggml_init_params p = {mem, nullptr, false};
        ctx = ggml_init(p);
    }
    ~node_bench() { ggml_free(ctx); }

    ggml_tensor * random_f32(int64_t ne0, int64_t ne1) {
        ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
        std::mt19937 rng(42);
        std::uniform_real_distribution<float> d(-3.0f, 3.0f);
        float * x = (float *) t->data;
        for (int64_t i = 0; i < ne0 * ne1; ++i) x[i] = d(rng);
        return t;
    }
    ggml_tensor * node(ggml_op op, ggml_type type, ggml_tensor * a, ggml_tensor * b = nullptr, ggml_tensor * view_of = nullptr) {
        ggml_tensor * t = view_of ? ggml_view_tensor(ctx, view_of) : ggml_new_tensor_2d(ctx, type, a->ne[0], a->ne[1]);
        t->op = op;
        t->src[0] = a;
        t->src[1] = b;
        return t;
    }
    void run(benchmark::State & state, ggml_tensor * out, double bytes) {
        graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(graph, out);
        plan = ggml_graph_plan(graph, (int) state.range(0));
        work.resize(plan.work_size);
        plan.work_data = work.data();
        for (auto _ : state) {
            benchmark::DoNotOptimize(ggml_graph_compute(graph, &plan));
        }
        state.counters["GB/s"] = benchmark::Counter(bytes * state.iterations() * 1e-9, benchmark::Counter::kIsRate);
    }
};

constexpr size_t k_mem = 4 * k_ne0 * k_ne1 * sizeof(float) + (64u << 20);
constexpr double k_f32_bytes = (double) k_ne0 * k_ne1 * sizeof(float);

void BM_AddBroadcastRow(benchmark::State & state) {
    node_bench b(k_mem);
    ggml_tensor * x = b.random_f32(k_ne0, k_ne1);
    ggml_tensor * bias = b.random_f32(k_ne0, 1);
    b.run(state, b.node(GGML_OP_ADD, GGML_TYPE_F32, x, bias), 2 * k_f32_bytes);
}

void BM_RmsNorm(benchmark::State & state) {
    node_bench b(k_mem);
    ggml_tensor * n = b.node(GGML_OP_RMS_NORM, GGML_TYPE_F32, b.random_f32(k_ne0, k_ne1));
    const float eps = 1e-5f;
    std::memcpy(n->op_params, &eps, sizeof(eps));
    b.run(state, n, 2 * k_f32_bytes);
}

void BM_Silu(benchmark::State & state) {
    node_bench b(k_mem);
    ggml_tensor * u = b.node(GGML_OP_UNARY, GGML_TYPE_F32, b.random_f32(k_ne0, k_ne1));
    u->op_params[0] = GGML_UNARY_OP_SILU;
    b.run(state, u, 2 * k_f32_bytes);
}

void BM_Gelu(benchmark::State & state) {
    node_bench b(k_mem);
    ggml_tensor * u = b.node(GGML_OP_UNARY, GGML_TYPE_F32, b.random_f32(k_ne0, k_ne1));
    u->op_params[0] = GGML_UNARY_OP_GELU;
    b.run(state, u, 2 * k_f32_bytes);
}

void BM_CpyF32ToF16(benchmark::State & state) {
    node_bench b(k_mem);
    ggml_tensor * x = b.random_f32(k_ne0, k_ne1);
    ggml_tensor * h = ggml_new_tensor_2d(b.ctx, GGML_TYPE_F16, k_ne0, k_ne1);
    b.run(state, b.node(GGML_OP_CPY, GGML_TYPE_F16, x, h, h), k_f32_bytes * 1.5);
}

void BM_CpyF32ToQ8_0(benchmark::State & state) {
    node_bench b(k_mem);
    ggml_tensor * x = b.random_f32(k_ne0, k_ne1);
    ggml_tensor * q = ggml_new_tensor_2d(b.ctx, GGML_TYPE_Q8_0, k_ne0, k_ne1);
    b.run(state, b.node(GGML_OP_CPY, GGML_TYPE_Q8_0, x, q, q), k_f32_bytes + (double) ggml_nbytes(q));
}

// The two element-wise nodes around a convolution layer's product, in its shapes (a 64 x 64 map,
// 320 channels: 5.2 MB a tensor, held in the last-level cache): the per-channel bias, one element
// broadcast over each row of the map, and the product [channels, pixels] permuted into
// [pixels, channels] and made contiguous.
constexpr int64_t k_map_side = 64, k_map_channels = 320;
constexpr double k_map_bytes = (double) (k_map_side * k_map_side * k_map_channels) * sizeof(float);

void BM_AddChannelBias(benchmark::State & state) {
    node_bench b(64u << 20);
    ggml_tensor * x = ggml_reshape_3d(b.ctx, b.random_f32(k_map_side * k_map_side, k_map_channels), k_map_side,
                                      k_map_side, k_map_channels);
    ggml_tensor * bias = ggml_reshape_3d(b.ctx, b.random_f32(k_map_channels, 1), 1, 1, k_map_channels);
    b.run(state, ggml_add(b.ctx, x, bias), 2 * k_map_bytes);
}

void BM_ContPermutedProduct(benchmark::State & state) {
    node_bench b(64u << 20);
    ggml_tensor * y = b.random_f32(k_map_channels, k_map_side * k_map_side);
    b.run(state, ggml_cont(b.ctx, ggml_permute(b.ctx, y, 1, 0, 2, 3)), 2 * k_map_bytes);
}

// The reference: the machine's copy bandwidth for the same 64 MiB, split into one slice per thread
// (bytes read plus written, as for the kernels).
void BM_MemcpyReference(benchmark::State & state) {
    const int n_threads = (int) state.range(0);
    const size_t bytes = (size_t) k_f32_bytes;
    std::vector<char> src(bytes, 1), dst(bytes, 0);
    for (auto _ : state) {
        std::vector<std::thread> threads;
        const size_t slice = bytes / n_threads;
        for (int t = 0; t < n_threads; ++t) {
            threads.emplace_back([&, t] { std::memcpy(dst.data() + t * slice, src.data() + t * slice, slice); });
        }
        for (auto & th : threads) th.join();
        benchmark::ClobberMemory();
    }
    state.counters["GB/s"] = benchmark::Counter(2 * k_f32_bytes * state.iterations() * 1e-9, benchmark::Counter::kIsRate);
}

void thread_args(benchmark::internal::Benchmark * b) {
    const int all = (int) std::thread::hardware_concurrency();
    b->Arg(1)->Arg(4);
    if (all > 4) {
        b->Arg(all);
    }
    b->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_MemcpyReference)->Apply(thread_args);
BENCHMARK(BM_AddBroadcastRow)->Apply(thread_args);
BENCHMARK(BM_RmsNorm)->Apply(thread_args);
BENCHMARK(BM_Silu)->Apply(thread_args);
BENCHMARK(BM_Gelu)->Apply(thread_args);
BENCHMARK(BM_CpyF32ToF16)->Apply(thread_args);
BENCHMARK(BM_CpyF32ToQ8_0)->Apply(thread_args);
BENCHMARK(BM_AddChannelBias)->Apply(thread_args);
BENCHMARK(BM_ContPermutedProduct)->Apply(thread_args);

// ---- vector kernels on cached rows (bytes of the operands read per second) ----

constexpr int k_row = 4096;

std::vector<float> row(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(k_row);
    for (float & x : v) x = d(rng);
    return v;
}

void BM_VecDotF32(benchmark::State & state) {
    const std::vector<float> x = row(1), y = row(2);
    float s;
    for (auto _ : state) {
        ggml_vec_dot_f32(k_row, &s, 0, x.data(), 0, y.data(), 0, 1);
        benchmark::DoNotOptimize(s);
    }
    state.counters["GB/s"] = benchmark::Counter(2.0 * k_row * sizeof(float) * state.iterations() * 1e-9, benchmark::Counter::kIsRate);
}

void BM_VecDotF16(benchmark::State & state) {
    const std::vector<float> xf = row(1), yf = row(2);
    std::vector<ggml_fp16_t> x(k_row), y(k_row);
    ggml_fp32_to_fp16_row(xf.data(), x.data(), k_row);
    ggml_fp32_to_fp16_row(yf.data(), y.data(), k_row);
    float s;
    for (auto _ : state) {
        ggml_vec_dot_f16(k_row, &s, 0, x.data(), 0, y.data(), 0, 1);
        benchmark::DoNotOptimize(s);
    }
    state.counters["GB/s"] = benchmark::Counter(2.0 * k_row * 2 * state.iterations() * 1e-9, benchmark::Counter::kIsRate);
}

void BM_VecDotBF16(benchmark::State & state) {
    const std::vector<float> xf = row(1), yf = row(2);
    std::vector<ggml_bf16_t> x(k_row), y(k_row);
    ggml_fp32_to_bf16_row(xf.data(), x.data(), k_row);
    ggml_fp32_to_bf16_row(yf.data(), y.data(), k_row);
    float s;
    for (auto _ : state) {
        ggml_vec_dot_bf16(k_row, &s, 0, x.data(), 0, y.data(), 0, 1);
        benchmark::DoNotOptimize(s);
    }
    state.counters["GB/s"] = benchmark::Counter(2.0 * k_row * 2 * state.iterations() * 1e-9, benchmark::Counter::kIsRate);
}

void BM_VecMadUnroll(benchmark::State & state) {
    // Rows a cache line further apart than their length: at exactly 16 KiB they would all fall
    // into one L1 set and measure conflict misses.
    const int stride = k_row + 16;
    std::vector<float> xs(stride * GGML_VEC_MAD_UNROLL, 0.25f), vs(GGML_VEC_MAD_UNROLL, 0.5f), y = row(3);
    for (auto _ : state) {
        ggml_vec_mad_f32_unroll(k_row, stride * sizeof(float), sizeof(float), y.data(), xs.data(), vs.data());
        benchmark::ClobberMemory();
    }
    state.counters["GB/s"] = benchmark::Counter((GGML_VEC_MAD_UNROLL + 2.0) * k_row * sizeof(float) * state.iterations() * 1e-9,
                                                benchmark::Counter::kIsRate);
}

void BM_VecSoftMax(benchmark::State & state) {
    const std::vector<float> x = row(4);
    std::vector<float> y(k_row);
    for (auto _ : state) {
        benchmark::DoNotOptimize(ggml_vec_soft_max_f32(k_row, y.data(), x.data(), 1.0f));
    }
    state.counters["GB/s"] = benchmark::Counter(2.0 * k_row * sizeof(float) * state.iterations() * 1e-9, benchmark::Counter::kIsRate);
}

template <class S>
void BM_VecSilu(benchmark::State & state) {
    const std::vector<float> x = row(5);
    std::vector<float> y(k_row);
    for (auto _ : state) {
        vec::silu<S>(k_row, y.data(), x.data());
        benchmark::ClobberMemory();
    }
    state.counters["GB/s"] = benchmark::Counter(2.0 * k_row * sizeof(float) * state.iterations() * 1e-9, benchmark::Counter::kIsRate);
}

// Half rows of a head against its query heads' widened columns, as the keys times queries of a
// decoding step with the keys in cache: 64 cache cells whose rows hold eight heads side by side,
// head size range(0), range(1) columns. Multiply-adds per second.
void BM_VecDotF16Columns(benchmark::State & state) {
    const int n = (int) state.range(0), n_cols = (int) state.range(1), n_rows = 64;
    const size_t bx = (size_t) 8 * n * sizeof(ggml_fp16_t);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<ggml_fp16_t> x(bx / sizeof(ggml_fp16_t) * n_rows);
    for (auto & v : x) v = ggml_fp32_to_fp16(d(rng));
    // The columns on whole lines, as the product widens them: no load of a register straddles two.
    std::vector<float> y_buf((size_t) n * n_cols + 16), s((size_t) n_rows * n_cols);
    float * y = y_buf.data() + (16 - (reinterpret_cast<uintptr_t>(y_buf.data()) / sizeof(float)) % 16) % 16;
    for (size_t i = 0; i < (size_t) n * n_cols; i++) y[i] = ggml_fp16_to_fp32(ggml_fp32_to_fp16(d(rng)));
    for (auto _ : state) {
        ggml_vec_dot_f16_columns(n, n_rows, x.data(), bx, n_cols, y, (size_t) n, s.data(), (size_t) n_rows);
        benchmark::ClobberMemory();
    }
    state.counters["GMAC/s"] = benchmark::Counter((double) n * n_rows * n_cols * state.iterations() * 1e-9,
                                                  benchmark::Counter::kIsRate);
}

BENCHMARK(BM_VecDotF32);
BENCHMARK(BM_VecDotF16);
BENCHMARK(BM_VecDotBF16);
BENCHMARK(BM_VecMadUnroll);
BENCHMARK(BM_VecSoftMax);
BENCHMARK(BM_VecDotF16Columns)->ArgsProduct({{64, 128, 256}, {4, 8}})->ArgNames({"n", "columns"});
BENCHMARK_TEMPLATE(BM_VecSilu, simd::native);
BENCHMARK_TEMPLATE(BM_VecSilu, simd::scalar);

} // namespace
