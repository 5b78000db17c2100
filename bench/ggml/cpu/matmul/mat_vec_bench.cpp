// Token generation's products: quantised weights times one activation column, through the graph
// executor, in weight bytes per second beside the streaming read bandwidth of the same threads.
// Each product's line carries its own limit: read, the mean rate at which as many threads of the
// same executor stream through the very same weights (same pages, same working set), one read
// before every product graph, and of_read = bytes_per_second / read, the share the targets name.
// BM_ReadBandwidth reads 256 MiB of fresh memory on a spinning pool: the machine's figure, which
// can differ from the weights' own (fresh allocations on this virtual machine read at speeds up to
// 2x apart, and a spinning pool loses more than the executor when the machine is busy).
// Graph shapes, each with up to 32 products and 384 MiB of weights (at least 270 MiB: far beyond
// the 32 MiB last-level cache, so every weight comes from memory):
// - independent: many products of the same activation in one graph (the executor hands out the
//   rows of up to four consecutive ones as one phase);
// - decode: a chain of 32 products, each followed by the small element-wise nodes of a layer
//   (RMS norm, multiply, add), so every product waits for the one before it;
// - columns: independent products of 2 to 4 activation columns (a few tokens decoded at once),
//   4096 x 4096, where each weight byte still counts once.
// Shapes 4096 x 4096 and 11008 x 4096 (rows x row length), at 1 thread and all threads. Both
// graph shapes of one type and size read the same weights (made once, kept for the next
// benchmark): two allocations of fresh memory read at speeds up to 2x apart on this virtual
// machine, which hid what the graph shape costs. The weights live in a CPU backend buffer, as a
// model's do when it is read without a file mapping.
#include "bench-threads.h"
#include "weight-read.h"

#include "ggml.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

namespace {

constexpr ggml_type k_types[] = {GGML_TYPE_Q4_0, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_Q6_K, GGML_TYPE_IQ4_XS};
constexpr int64_t   k_rows[]  = {4096, 11008};
constexpr int64_t   k_length  = 4096;
constexpr size_t    k_weight_bytes = (size_t) 384 << 20;
constexpr int64_t   k_max_products = 32;

// Fills t with rows of random values in its type; the rows repeat a few random ones (quantising
// 384 MiB of distinct rows would take longer than the measurement).
void fill_random_weights(ggml_tensor * t, uint32_t seed) {
    std::mt19937                          rng(seed);
    std::uniform_real_distribution<float> val(-1.0f, 1.0f);
    std::vector<float>                    row(t->ne[0]);
    std::vector<char>                     samples[7];
    for (auto & s : samples) {
        for (auto & x : row) x = val(rng);
        s.resize(t->nb[1]);
        ggml_internal_get_type_traits(t->type).from_float(row.data(), s.data(), t->ne[0]);
    }
    for (int64_t r = 0; r < t->ne[1]; ++r) {
        const std::vector<char> & s = samples[(r * 5 + seed) % 7];
        std::copy(s.begin(), s.end(), (char *) t->data + r * t->nb[1]);
    }
}

void fill_random_activation(ggml_tensor * t) {
    std::mt19937                          rng(7);
    std::uniform_real_distribution<float> val(-1.0f, 1.0f);
    for (int64_t i = 0; i < ggml_nelements(t); ++i) ((float *) t->data)[i] = val(rng);
}

void BM_ReadBandwidth(benchmark::State & state) {
    bench::measure_read_bandwidth(state);
    state.SetLabel("streaming read of fresh memory (each product: read of its own weights)");
}
BENCHMARK(BM_ReadBandwidth)->Arg(1)->Arg(bench::all_threads())->ArgName("threads")->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The weights of one type and shape, kept while consecutive benchmarks use them.
struct weight_set {
    ggml_type                   type   = GGML_TYPE_COUNT;
    int64_t                     n_rows = 0;
    ggml_context *              ctx    = nullptr;
    ggml_backend_buffer_t       buffer = nullptr;
    std::vector<ggml_tensor *>  mats;
    ggml_tensor *               x    = nullptr;
    ggml_tensor *               gain = nullptr;

    ~weight_set() { release(); }
    void release() {
        if (buffer != nullptr) {
            ggml_backend_buffer_free(buffer);
        }
        if (ctx != nullptr) {
            ggml_free(ctx);
        }
        buffer = nullptr;
        ctx    = nullptr;
        mats.clear();
    }
};

const weight_set & weights_of(ggml_type type, int64_t n_rows) {
    static weight_set set;
    if (set.ctx != nullptr && set.type == type && set.n_rows == n_rows) {
        return set;
    }
    set.release();
    const size_t     mat_bytes = ggml_row_size(type, k_length) * n_rows;
    const int64_t    n_mats    = std::min<int64_t>(k_max_products, (int64_t) (k_weight_bytes / mat_bytes));
    ggml_init_params p = {(size_t) (n_mats + 2) * ggml_tensor_overhead(), nullptr, true};
    set.ctx    = ggml_init(p);
    set.type   = type;
    set.n_rows = n_rows;
    set.x      = ggml_new_tensor_1d(set.ctx, GGML_TYPE_F32, k_length);
    set.gain   = ggml_new_tensor_1d(set.ctx, GGML_TYPE_F32, k_length);
    for (int64_t i = 0; i < n_mats; ++i) {
        set.mats.push_back(ggml_new_tensor_2d(set.ctx, type, k_length, n_rows));
    }
    set.buffer = ggml_backend_alloc_ctx_tensors_from_buft(set.ctx, ggml_backend_cpu_buffer_type());
    fill_random_activation(set.x);
    fill_random_activation(set.gain);
    for (int64_t i = 0; i < n_mats; ++i) {
        fill_random_weights(set.mats[(size_t) i], 10 + (uint32_t) i);
    }
    return set;
}

// range(0): type index, range(1): row count index, range(2): threads, range(3): 1 for the decode
// chain, 0 for independent products.
void BM_MatVec(benchmark::State & state) {
    const ggml_type    type      = k_types[state.range(0)];
    const int64_t      n_rows    = k_rows[state.range(1)];
    const int          n_threads = (int) state.range(2);
    const bool         is_chain  = state.range(3) != 0;
    const weight_set & set       = weights_of(type, n_rows);
    const int64_t      n_mats    = (int64_t) set.mats.size();
    const size_t       mat_bytes = ggml_nbytes(set.mats[0]);

    // The graph and its results live apart from the weights.
    ggml_init_params p = {(size_t) n_mats * (size_t) (n_rows + 4 * k_length) * 4 * 4 + ((size_t) 16 << 20), nullptr,
                          false};
    ggml_context *   ctx = ggml_init(p);
    ggml_cgraph *    g   = ggml_new_graph_custom(ctx, 8 * n_mats + 64, false);
    ggml_tensor *    h   = set.x;
    for (ggml_tensor * w : set.mats) {
        if (!is_chain) {
            ggml_build_forward_expand(g, ggml_mul_mat(ctx, w, set.x));
            continue;
        }
        // The product's first k_length values feed the next layer, as a residual stream would.
        ggml_tensor * y = ggml_mul_mat(ctx, w, ggml_mul(ctx, ggml_rms_norm(ctx, h, 1e-5f), set.gain));
        h = ggml_add(ctx, h, ggml_view_1d(ctx, y, k_length, 0));
    }
    if (is_chain) {
        ggml_build_forward_expand(g, h);
    }
    ggml_cplan           plan = ggml_graph_plan(g, n_threads);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    // Before every product graph, off the clock, the same threads stream through exactly the
    // bytes the products read: the two rates are taken in the same minutes, so their ratio holds
    // even when other work on the machine moves both.
    bench::weight_reader reader(std::vector<const ggml_tensor *>(set.mats.begin(), set.mats.end()), n_threads);
    const size_t         weight_bytes = (size_t) n_mats * mat_bytes;
    double               read_seconds = 0.0, product_seconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        read_seconds += reader.seconds();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ggml_graph_compute(g, &plan));
        product_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double bytes            = (double) state.iterations() * (double) weight_bytes;
    const double read_bytes_per_s = bytes / read_seconds;
    state.SetBytesProcessed((int64_t) bytes);
    // Plain counters (no "/s"): read in the unit of bytes_per_second (2^30 bytes as "G").
    state.counters["read"]    = benchmark::Counter(read_bytes_per_s, benchmark::Counter::kDefaults,
                                                   benchmark::Counter::kIs1024);
    state.counters["of_read"] = bytes / product_seconds / read_bytes_per_s;
    state.SetLabel(std::string(ggml_type_name(type)) + (is_chain ? " decode chain" : " independent"));
    ggml_free(ctx);
}

void mat_vec_args(benchmark::internal::Benchmark * b) {
    // Type and shape outermost: the four benchmarks of one weight set run one after another.
    for (int64_t shape : {0, 1}) {
        for (int64_t type = 0; type < (int64_t) std::size(k_types); ++type) {
            for (int64_t threads : {1, bench::all_threads()}) {
                for (int64_t chain : {0, 1}) {
                    b->Args({type, shape, threads, chain});
                }
            }
        }
    }
    b->ArgNames({"type", "rows11008", "threads", "chain"})->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_MatVec)->Apply(mat_vec_args);

// range(0): type index, range(1): activation columns, range(2): threads.
void BM_MatVecColumns(benchmark::State & state) {
    const ggml_type    type      = k_types[state.range(0)];
    const int64_t      n_columns = state.range(1);
    const weight_set & set       = weights_of(type, k_rows[0]);
    ggml_init_params   p         = {(size_t) 32 << 20, nullptr, false};
    ggml_context *     ctx       = ggml_init(p);
    ggml_tensor *      x         = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k_length, n_columns);
    for (int64_t c = 0; c < n_columns; ++c) {
        std::copy((const float *) set.x->data, (const float *) set.x->data + k_length, (float *) x->data + c * k_length);
    }
    ggml_cgraph * g = ggml_new_graph_custom(ctx, 2 * (int64_t) set.mats.size() + 16, false);
    for (ggml_tensor * w : set.mats) {
        ggml_build_forward_expand(g, ggml_mul_mat(ctx, w, x));
    }
    ggml_cplan           plan = ggml_graph_plan(g, (int) state.range(2));
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ggml_graph_compute(g, &plan));
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) (set.mats.size() * ggml_nbytes(set.mats[0])));
    state.SetLabel(std::string(ggml_type_name(type)) + ", " + std::to_string(n_columns) + " columns");
    ggml_free(ctx);
}

void columns_args(benchmark::internal::Benchmark * b) {
    for (int64_t type : {0, 1, 2}) {
        for (int64_t threads : {1, bench::all_threads()}) {
            for (int64_t columns : {2, 3, 4}) {
                b->Args({type, columns, threads});
            }
        }
    }
    b->ArgNames({"type", "columns", "threads"})->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_MatVecColumns)->Apply(columns_args);

} // namespace
