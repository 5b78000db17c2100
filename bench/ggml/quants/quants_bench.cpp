// Throughput of the block formats, registered from the type list the traits table expands:
// dot products on cache-resident rows (GB/s of weight bytes, one core), dequantisers and the
// activation converters (G values/s), quantisers through ggml_quantize_chunk (M weights/s, with
// and without an importance matrix, and their scaling with threads), and Q4_K / Q6_K matrix-vector
// products on weights several times the last-level cache, beside the machine's read bandwidth.
#include "ggml-base.h"
#include "ggml-quants.h"
#include "format-table.h"

#include "bench-threads.h"

#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef void (*to_float_fn)(const void *, float *, int64_t);
typedef void (*from_float_fn)(const float *, void *, int64_t);
typedef void (*vec_dot_fn)(int, float *, size_t, const void *, size_t, const void *, size_t, int);

// One row of the traits table, reduced to what the benchmarks call. A null function pointer means
// the format lacks that operation, and registration tests for it. vec_dot_type names the format
// the activations must be in before vec_dot can read them.
struct format_row {
    const char *  name;
    ggml_type     type;
    to_float_fn   to_float;
    from_float_fn from_float;
    vec_dot_fn    vec_dot;
    ggml_type     vec_dot_type;
};

// Each entry of the included list expands to one initialiser here, so a type added to the list is
// picked up without editing this file. The casts bring functions with typed block pointers to one
// untyped signature; the block size, byte size, reference quantiser and row count are dropped.
const format_row k_formats[] = {
#define QLFN_QUANT_TYPE(TYPE, name, blck, bytes, to_f, from_f, from_f_ref, dot, dot_type, n_rows) \
    {name, GGML_TYPE_##TYPE, (to_float_fn) (to_f), (from_float_fn) (from_f), (vec_dot_fn) (dot), dot_type},
#include "quant-types.inc"
#undef QLFN_QUANT_TYPE
};

// Returns null for a type outside the table. The dot and matrix-vector benchmarks use the result
// without a test, so each vec_dot_type needs a row of its own with a from_float.
const format_row * find_format(ggml_type type) {
    for (const format_row & f : k_formats) {
        if (f.type == type) return &f;
    }
    return nullptr;
}

std::vector<float> random_floats(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> x(n);
    for (float & v : x) v = dist(rng);
    return x;
}

std::vector<float> random_importance(size_t n) {
    std::vector<float> im = random_floats(n, 99);
    // Squaring removes the sign and the offset keeps every importance above zero: a draw of -1
    // becomes 1.05 and a draw of 0 becomes 0.05.
    for (float & v : im) v = v * v + 0.05f;
    return im;
}

const int64_t k_row = 4096;

// Takes the work of one iteration, because this counter kind multiplies by the iteration count
// itself before dividing by time. With 65536 values per iteration, 10000 iterations in one second
// read as about 0.655. Passing a total here would count the iterations twice.
void set_values_rate(benchmark::State & state, int64_t values_per_iter) {
    state.counters["Gvalues/s"] = benchmark::Counter((double) values_per_iter * 1e-9,
                                                     benchmark::Counter::kIsIterationInvariantRate);
}

// 16 weight rows of 4096 values (at most 70 KB) against one activation row: all in L2.
void BM_vec_dot(benchmark::State & state, const format_row * f) {
    const int64_t nrows = 16;
    const size_t wrow = quant_row_size(f->type, k_row), arow = quant_row_size(f->vec_dot_type, k_row);
    std::vector<float> w = random_floats((size_t) (k_row * nrows), 1), a = random_floats((size_t) k_row, 2);
    std::vector<uint8_t> qw(wrow * nrows), qa(arow);
    std::vector<float> im = random_importance((size_t) k_row);
    // The importance vector covers one row of 4096 columns, and the quantiser applies it to each
    // of the 16 rows.
    ggml_quantize_chunk(f->type, w.data(), qw.data(), 0, nrows, k_row, im.data());
    // The activation row goes into the partner format named by vec_dot_type, which need not be the
    // format of the weights.
    find_format(f->vec_dot_type)->from_float(a.data(), qa.data(), k_row);
    float s = 0.0f;
    for (auto _ : state) {
        for (int64_t r = 0; r < nrows; ++r) {
            // wrow is in bytes, so r * wrow lands on the start of row r in the packed buffer.
            f->vec_dot((int) k_row, &s, 0, qw.data() + r * wrow, 0, qa.data(), 0, 1);
            benchmark::DoNotOptimize(s);
        }
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) (wrow * nrows));
}

void BM_dequantize(benchmark::State & state, const format_row * f) {
    const int64_t nrows = 16;
    const size_t wrow = quant_row_size(f->type, k_row);
    std::vector<float> w = random_floats((size_t) (k_row * nrows), 3), out(w.size());
    std::vector<uint8_t> qw(wrow * nrows);
    std::vector<float> im = random_importance((size_t) k_row);
    ggml_quantize_chunk(f->type, w.data(), qw.data(), 0, nrows, k_row, im.data());
    for (auto _ : state) {
        // All 16 rows are decoded in one call as a run of 65536 values. This works because each
        // row is a whole number of blocks and the rows lie end to end.
        f->to_float(qw.data(), out.data(), k_row * nrows);
        benchmark::ClobberMemory();
    }
    set_values_rate(state, k_row * nrows);
}

// Times from_float, the converter applied to activations at run time, rather than the weight
// quantiser behind ggml_quantize_chunk.
void BM_activation_convert(benchmark::State & state, const format_row * f) {
    const int64_t n = k_row * 4;
    std::vector<float> a = random_floats((size_t) n, 4);
    std::vector<uint8_t> q(quant_row_size(f->type, n));
    for (auto _ : state) {
        f->from_float(a.data(), q.data(), n);
        benchmark::ClobberMemory();
    }
    set_values_rate(state, n);
}

// Whole-row quantisation; range(0) is 1 with an importance matrix.
void BM_quantize(benchmark::State & state, const format_row * f) {
    const bool use_imatrix = state.range(0) != 0;
    const int64_t nrows = 4;
    std::vector<float> w = random_floats((size_t) (k_row * nrows), 5);
    std::vector<float> im = random_importance((size_t) k_row);
    std::vector<uint8_t> q(quant_row_size(f->type, k_row) * nrows);
    // Some formats cannot be quantised without importances. SkipWithError only marks the run as
    // failed, so the return is needed to leave before the null pointer reaches the quantiser.
    if (!use_imatrix && ggml_quantize_requires_imatrix(f->type)) {
        state.SkipWithError("needs an importance matrix");
        return;
    }
    for (auto _ : state) {
        ggml_quantize_chunk(f->type, w.data(), q.data(), 0, nrows, k_row, use_imatrix ? im.data() : nullptr);
        benchmark::ClobberMemory();
    }
    state.counters["Mweights/s"] = benchmark::Counter((double) (k_row * nrows) * 1e-6,
                                                      benchmark::Counter::kIsIterationInvariantRate);
}

// ggml_quantize_chunk from range(0) threads on disjoint rows, as the model quantiser calls it.
void BM_quantize_threads(benchmark::State & state, const format_row * f) {
    const int nth = (int) state.range(0);
    const int64_t nrows = 64;
    std::vector<float> w = random_floats((size_t) (k_row * nrows), 6);
    std::vector<float> im = random_importance((size_t) k_row);
    std::vector<uint8_t> q(quant_row_size(f->type, k_row) * nrows);
    for (auto _ : state) {
        // Threads are started and joined inside the timed loop, so their start-up cost is part of
        // the result; 64 rows per iteration spread that cost.
        std::vector<std::thread> workers;
        for (int t = 0; t < nth; ++t) {
            workers.emplace_back([&, t] {
                // Multiplying before dividing makes the ranges meet exactly for any thread count:
                // three threads would take rows 0 to 21, 21 to 42 and 42 to 64, upper ends
                // excluded. No row is done twice or missed, so the threads write disjoint parts of
                // q without locking.
                const int64_t first = nrows * t / nth, last = nrows * (t + 1) / nth;
                // The start position is counted in values, not rows or bytes, and applies to both
                // source and destination, so every thread passes the same base pointers.
                ggml_quantize_chunk(f->type, w.data(), q.data(), first * k_row, last - first, k_row, im.data());
            });
        }
        for (std::thread & th : workers) th.join();
    }
    state.counters["Mweights/s"] = benchmark::Counter((double) (k_row * nrows) * 1e-6,
                                                      benchmark::Counter::kIsIterationInvariantRate);
}

using bench::all_threads;
using bench::spin_pool;

template <class T>
using aligned_vector = bench::aligned_vector<T>;

void BM_read_bandwidth(benchmark::State & state) { bench::measure_read_bandwidth(state); }

// 4096 x 4096 weights, one activation row; eight matrices in rotation keep the weights in memory.
void BM_matvec(benchmark::State & state, const format_row * f) {
    const int64_t m = 4096;
    const int n_mats = 8;
    const size_t wrow = quant_row_size(f->type, k_row);
    // For Q4_K, at 144 bytes per 256 values, a row takes 2304 bytes and a matrix 9 MiB, so the
    // eight together take 72 MiB.
    std::vector<aligned_vector<uint8_t>> mats(n_mats, aligned_vector<uint8_t>(wrow * m));
    std::vector<float> src = random_floats((size_t) (k_row * 64), 7);
    for (aligned_vector<uint8_t> & mat : mats) {
        // The same 64 source rows are quantised into every group of 64 rows, which keeps set-up
        // short. The copies have their own addresses, so reading them still costs full memory
        // traffic. m has to stay a multiple of 64.
        for (int64_t r = 0; r < m; r += 64) {
            ggml_quantize_chunk(f->type, src.data(), mat.data() + r * wrow, 0, 64, k_row, nullptr);
        }
    }
    std::vector<float> a = random_floats((size_t) k_row, 8), y((size_t) m);
    std::vector<uint8_t> qa(quant_row_size(f->vec_dot_type, k_row));
    find_format(f->vec_dot_type)->from_float(a.data(), qa.data(), k_row);
    // The pool is created once, before the loop, so thread creation is not timed here, unlike in
    // BM_quantize_threads.
    spin_pool pool((int) state.range(0));
    int next = 0;
    for (auto _ : state) {
        const uint8_t * w = mats[next].data();
        // Moving to the next matrix each iteration means one comes round again only after the
        // other seven have been read, by which time the caches should have dropped it.
        next = (next + 1) % n_mats;
        pool.run([&](int ith) {
            // Each thread gets a contiguous range of rows and writes only its own elements of y,
            // so no synchronisation is needed inside the product.
            const int64_t first = m * ith / pool.size(), last = m * (ith + 1) / pool.size();
            for (int64_t r = first; r < last; ++r) {
                f->vec_dot((int) k_row, &y[r], 0, w + r * wrow, 0, qa.data(), 0, 1);
            }
        });
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) (wrow * m));
}

// Registration runs during static initialisation. The half-precision table is filled first, so it
// is ready before any benchmark body runs. The benchmarks receive pointers into k_formats, which
// stay valid because the array has static storage.
const bool k_registered = [] {
    ggml_fp16_table_init();
    for (const format_row & f : k_formats) {
        const std::string name = f.name;
        if (f.vec_dot) {
            benchmark::RegisterBenchmark(("BM_vec_dot/" + name).c_str(), BM_vec_dot, &f);
        }
        if (f.to_float) {
            benchmark::RegisterBenchmark(("BM_dequantize/" + name).c_str(), BM_dequantize, &f);
        }
        if (f.type == GGML_TYPE_Q8_0 || f.type == GGML_TYPE_Q8_1 || f.type == GGML_TYPE_Q8_K) {
            benchmark::RegisterBenchmark(("BM_activation_convert/" + name).c_str(), BM_activation_convert, &f);
        }
        // Having a dot kernel also decides which formats have their quantiser timed. The two
        // arguments give one run without an importance matrix and one with it.
        if (f.vec_dot) {
            benchmark::RegisterBenchmark(("BM_quantize/" + name).c_str(), BM_quantize, &f)
                ->ArgName("imatrix")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
        }
        if (f.type == GGML_TYPE_Q4_0 || f.type == GGML_TYPE_Q4_K || f.type == GGML_TYPE_IQ4_XS) {
            // Wall-clock time is required here: the main thread mostly waits in join, so its CPU
            // time would make the rate look far too high.
            benchmark::RegisterBenchmark(("BM_quantize_threads/" + name).c_str(), BM_quantize_threads, &f)
                ->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
        }
        if (f.type == GGML_TYPE_Q4_K || f.type == GGML_TYPE_Q6_K) {
            benchmark::RegisterBenchmark(("BM_matvec/" + name).c_str(), BM_matvec, &f)
                ->ArgName("threads")->Arg(all_threads())->UseRealTime()->Unit(benchmark::kMicrosecond);
        }
    }
    // Measured at one thread and at all of them; the second figure is the one to hold against
    // BM_matvec, which also runs on all threads.
    benchmark::RegisterBenchmark("BM_read_bandwidth", BM_read_bandwidth)
        ->ArgName("threads")->Arg(1)->Arg(all_threads())->UseRealTime()->Unit(benchmark::kMillisecond);
    return true;
}();

} // namespace
