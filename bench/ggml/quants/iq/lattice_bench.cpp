// Throughput of the lattice formats on one core: dot products against Q8_K (GB/s of weight bytes),
// dequantisation (GB/s of weight bytes, and values/s), quantisation (values/s of float input), and
// the time of a first build of each lattice's search tables.
#include "ggml-base.h"
#include "ggml-quants.h"
#include "iq/iq-blocks.h"
#include "iq/iq-tables.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

typedef void (*vec_dot_fn)(int, float *, size_t, const void *, size_t, const void *, size_t, int);
typedef void (*dequantize_fn)(const void *, float *, int64_t);

// block_bytes is the size of one block of 256 values, and weight_row sizes its buffers from it, so
// it must equal the size the quantiser writes for that type.
struct format {
    ggml_type     type;
    size_t        block_bytes;
    vec_dot_fn    dot;
    dequantize_fn dequantize;
};

// A block size converts to bits per weight as bytes * 8 / 256: 66 bytes give 2.0625 bits for
// IQ2_XXS, and 50 bytes give 1.5625 for IQ1_S.
const format k_formats[] = {
    {GGML_TYPE_IQ2_XXS, 66, ggml_vec_dot_iq2_xxs_q8_K, dequantize_row_iq2_xxs},
    {GGML_TYPE_IQ2_XS, 74, ggml_vec_dot_iq2_xs_q8_K, dequantize_row_iq2_xs},
    {GGML_TYPE_IQ2_S, 82, ggml_vec_dot_iq2_s_q8_K, dequantize_row_iq2_s},
    {GGML_TYPE_IQ3_XXS, 98, ggml_vec_dot_iq3_xxs_q8_K, dequantize_row_iq3_xxs},
    {GGML_TYPE_IQ3_S, 110, ggml_vec_dot_iq3_s_q8_K, dequantize_row_iq3_s},
    {GGML_TYPE_IQ1_S, 50, ggml_vec_dot_iq1_s_q8_K, dequantize_row_iq1_s},
    {GGML_TYPE_IQ1_M, 56, ggml_vec_dot_iq1_m_q8_K, dequantize_row_iq1_m},
};

// The same seed gives the same values in each run with a given standard library, so timings are
// compared on identical data.
std::vector<float> gaussian(size_t n, uint32_t seed) {
    std::mt19937                    rng(seed);
    std::normal_distribution<float> dist;
    std::vector<float>              x(n);
    for (float & v : x) v = dist(rng);
    return x;
}

// A weight row of n values quantised from Gaussian data (importance all ones).
std::vector<uint8_t> weight_row(const format & f, int64_t n) {
    ggml_fp16_table_init();
    const std::vector<float> x = gaussian(n, 1);
    const std::vector<float> im(n, 1.0f);
    // The division truncates, so n has to be a multiple of 256. For the row of 16384 values it
    // gives 64 blocks, which is 64 * 66 = 4224 bytes for IQ2_XXS.
    std::vector<uint8_t>     q(n / 256 * f.block_bytes);
    ggml_quantize_chunk(f.type, x.data(), q.data(), 0, 1, n, im.data());
    return q;
}

constexpr int64_t k_row = 16384; // 4 to 7 KiB of weights: cache-resident, so this is compute speed

void BM_Dot(benchmark::State & state, format f) {
    const std::vector<uint8_t> w = weight_row(f, k_row);
    std::vector<block_q8_K>    a(k_row / 256);
    const std::vector<float>   x = gaussian(k_row, 2);
    // The dot kernels take activations as Q8_K blocks, so the conversion is done once here and
    // stays out of the timing.
    quantize_row_q8_K(x.data(), a.data(), k_row);
    float s;
    for (auto _ : state) {
        // The last argument asks for a single row pair, so the three strides have nothing to step
        // over and are passed as 0.
        f.dot((int) k_row, &s, 0, w.data(), 0, a.data(), 0, 1);
        benchmark::DoNotOptimize(s);
    }
    // Only the weight bytes count, not the activations. The total over all iterations is divided
    // by elapsed time: 4224 bytes over a million iterations in one second would read as 4.224
    // GB/s.
    state.counters["GB/s"] = benchmark::Counter((double) w.size() * state.iterations(), benchmark::Counter::kIsRate,
                                                benchmark::Counter::kIs1000);
}

void BM_Dequantize(benchmark::State & state, format f) {
    const std::vector<uint8_t> w = weight_row(f, k_row);
    std::vector<float>         y(k_row);
    for (auto _ : state) {
        f.dequantize(w.data(), y.data(), k_row);
        // Marks memory as observed, so the stores into y cannot be treated as dead.
        benchmark::ClobberMemory();
    }
    state.counters["GB/s"] = benchmark::Counter((double) w.size() * state.iterations(), benchmark::Counter::kIsRate,
                                                benchmark::Counter::kIs1000);
    state.counters["values/s"] = benchmark::Counter((double) k_row * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Quantize(benchmark::State & state, format f) {
    ggml_fp16_table_init();
    const int64_t            n = 4096;
    const std::vector<float> x = gaussian(n, 3);
    const std::vector<float> im(n, 1.0f);
    std::vector<uint8_t>     q(n / 256 * f.block_bytes);
    // Any tables the type needs are set up before the loop, so the first iteration does not pay
    // for building them.
    ggml_quantize_init(f.type);
    for (auto _ : state) {
        ggml_quantize_chunk(f.type, x.data(), q.data(), 0, 1, n, im.data());
        benchmark::ClobberMemory();
    }
    state.counters["values/s"] = benchmark::Counter((double) n * state.iterations(), benchmark::Counter::kIsRate);
    // The rate of float input, at 4 bytes a value: 4096 values are 16384 bytes per iteration.
    state.counters["MB/s in"]  = benchmark::Counter((double) n * sizeof(float) * state.iterations(),
                                                    benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

// From empty: the counting and filling passes over every off-lattice key.
void BM_TableBuild(benchmark::State & state, bool is_iq2, int arg) {
    for (auto _ : state) {
        // Freeing happens with the clock stopped. It has to precede each build, or later
        // iterations could find the tables already in place and time nothing.
        state.PauseTiming();
        // arg has two meanings: a ggml_type for the iq2 family, which also serves iq1, and a grid
        // size of 256 or 512 for iq3.
        if (is_iq2) iq2xs_free_impl((ggml_type) arg); else iq3xs_free_impl(arg);
        state.ResumeTiming();
        const bool ok = is_iq2 ? iq2xs_init_impl((ggml_type) arg) : iq3xs_init_impl(arg);
        benchmark::DoNotOptimize(ok);
    }
}

const char * name_of(ggml_type t) {
    switch (t) {
        case GGML_TYPE_IQ2_XXS: return "iq2_xxs";
        case GGML_TYPE_IQ2_XS:  return "iq2_xs";
        case GGML_TYPE_IQ2_S:   return "iq2_s";
        case GGML_TYPE_IQ3_XXS: return "iq3_xxs";
        case GGML_TYPE_IQ3_S:   return "iq3_s";
        case GGML_TYPE_IQ1_S:   return "iq1_s";
        // IQ1_M is reached through the default, so a format added to k_formats needs its own case
        // here or its benchmarks will be registered under the iq1_m name.
        default:                return "iq1_m";
    }
}

// Initialising this constant runs the lambda before main, which is how the benchmarks get
// registered. Each registration takes its own copy of the table row.
const int g_registered = [] {
    for (const format & f : k_formats) {
        const std::string n = name_of(f.type);
        benchmark::RegisterBenchmark(("lattice_dot/" + n).c_str(), BM_Dot, f);
        benchmark::RegisterBenchmark(("lattice_dequantize/" + n).c_str(), BM_Dequantize, f);
        benchmark::RegisterBenchmark(("lattice_quantize/" + n).c_str(), BM_Quantize, f)->Unit(benchmark::kMicrosecond);
    }
    const struct { const char * name; bool is_iq2; int arg; } slots[] = {
        {"iq2_xxs", true, GGML_TYPE_IQ2_XXS}, {"iq2_xs", true, GGML_TYPE_IQ2_XS}, {"iq2_s", true, GGML_TYPE_IQ2_S},
        {"iq1", true, GGML_TYPE_IQ1_S},       {"iq3_xxs", false, 256},            {"iq3_s", false, 512},
    };
    for (const auto & s : slots) {
        // The iteration count is fixed at three, so the library does not keep rebuilding the
        // tables until its minimum time is reached.
        benchmark::RegisterBenchmark((std::string("lattice_table_build/") + s.name).c_str(), BM_TableBuild, s.is_iq2, s.arg)
            ->Unit(benchmark::kMillisecond)->Iterations(3);
    }
    return 0;
}();

} // namespace
