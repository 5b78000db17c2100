// The row kernels of the matrix-vector products on one thread, on weights that stay in the core's
// cache: what each weight type's kernel can do when memory is not the limit, through the entry the
// product calls (the several-row product four quarters side by side, as mul_mat_vec_rows walks a
// chunk, or the type's one-row dot row after row). Beside it: the one-thread streaming read of the
// same run (read1), the kernel's rate over it (headroom: below about 1.5 a one-thread product is
// held by its kernel as much as by memory), and the weight bytes per core cycle at the clock a
// chain of dependent integer adds measures (GHz).
#include "bench-threads.h"

#include "ggml.h"
#include "ggml-quants.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr ggml_type k_kernel_types[] = {GGML_TYPE_Q4_0, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K, GGML_TYPE_Q6_K,
                                        GGML_TYPE_IQ4_XS};
constexpr int64_t   k_kernel_length  = 4096;
// 64 rows of 4,096 values: 147 KB (Q4_0) to 278 KB (Q8_0), inside one core's L2.
constexpr int64_t   k_kernel_rows    = 64;

// Cycles per second of this core: a chain of dependent adds, one per cycle on every x86 core.
double core_hz() {
    static const double hz = [] {
        constexpr int64_t k_adds = (int64_t) 1 << 28;
        uint64_t          v      = 0;
        const auto        t0     = std::chrono::steady_clock::now();
        for (int64_t i = 0; i < k_adds; i += 64) {
            __asm__ volatile(".rept 64\n\taddq $1, %0\n\t.endr" : "+r"(v));
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(v);
        return (double) k_adds / s;
    }();
    return hz;
}

double one_thread_read() {
    static const double bytes_per_s = bench::read_bandwidth_bytes_per_s(1);
    return bytes_per_s;
}

void BM_RowKernel(benchmark::State & state) {
    const ggml_type            type   = k_kernel_types[state.range(0)];
    const ggml_type_traits_t   traits = ggml_internal_get_type_traits(type);
    const ggml_type_traits_t   act    = ggml_internal_get_type_traits(traits.vec_dot_type);
    const ggml_vec_dot_rows_t  rows   = ggml_get_vec_dot_rows(type);
    const size_t               row_bytes = ggml_row_size(type, k_kernel_length);
    std::mt19937               rng(3);
    std::uniform_real_distribution<float> val(-1.0f, 1.0f);
    std::vector<float>         f((size_t) (k_kernel_rows * k_kernel_length));
    for (float & v : f) v = val(rng);
    bench::aligned_vector<uint8_t> w(row_bytes * k_kernel_rows);
    ggml_quantize_chunk(type, f.data(), w.data(), 0, k_kernel_rows, k_kernel_length, nullptr);
    std::vector<uint8_t> y(ggml_row_size(traits.vec_dot_type, k_kernel_length));
    act.from_float(f.data(), y.data(), k_kernel_length);
    std::vector<float> out((size_t) k_kernel_rows);
    const int64_t      q  = k_kernel_rows / 4;
    const auto         t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (rows != nullptr) {
            float s[4];
            for (int64_t i = 0; i < q; ++i) {
                rows((int) k_kernel_length, s, w.data() + i * row_bytes, (size_t) q * row_bytes, y.data(), 4);
                for (int64_t k = 0; k < 4; ++k) out[(size_t) (i + k * q)] = s[k];
            }
        } else {
            for (int64_t i = 0; i < k_kernel_rows; ++i) {
                traits.vec_dot((int) k_kernel_length, &out[(size_t) i], 0, w.data() + i * row_bytes, 0, y.data(), 0, 1);
            }
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double bytes   = (double) state.iterations() * (double) (row_bytes * k_kernel_rows);
    state.SetBytesProcessed((int64_t) bytes);
    // Plain counters (no "/s"); read1 in the unit of bytes_per_second (2^30 bytes as "G").
    state.counters["read1"]    = benchmark::Counter(one_thread_read(), benchmark::Counter::kDefaults,
                                                    benchmark::Counter::kIs1024);
    state.counters["headroom"] = bytes / seconds / one_thread_read();
    state.counters["B/cycle"]  = bytes / seconds / core_hz();
    state.counters["GHz"]      = core_hz() * 1e-9;
    state.SetLabel(std::string(ggml_type_name(type)) + (rows != nullptr ? " four-row" : " one-row"));
}

void row_kernel_args(benchmark::internal::Benchmark * b) {
    for (int64_t type = 0; type < (int64_t) std::size(k_kernel_types); ++type) {
        b->Arg(type);
    }
    b->ArgName("type")->UseRealTime()->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_RowKernel)->Apply(row_kernel_args);

} // namespace
