// Tiled products beside the same products through OpenBLAS, with the machine's measured limits in
// the same run: the FMA peak (independent fused multiply-adds in registers) and the streaming read
// bandwidth. F32 GEMM of LLM shapes, the image networks' 3x3 convolution product (F16 kernel rows),
// and Q4_0/Q8_0 matrix-vector products whose weights rotate through more matrices than the
// last-level cache holds, so the weights stream from memory.
#include "ggml-sgemm.h"

#include "ggml-base.h"
#include "ggml-quants-blocks.h"

#include "bench-threads.h"
#include "matmul/sgemm-tiling.h"

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

constexpr int kCompute = 1;

using bench::aligned_vector;
using bench::all_threads;
using bench::spin_pool;

void threads_args(benchmark::internal::Benchmark * b) {
    b->Arg(1)->Arg(all_threads())->UseRealTime()->Unit(benchmark::kMillisecond);
}

// ---- machine limits ----

// 256-bit registers: the AVX2 tiles' peak.
void BM_fma_peak(benchmark::State & state) {
    spin_pool    pool((int) state.range(0));
    const int64_t iters = 1 << 22;
    for (auto _ : state) {
        pool.run([&](int) {
            // Ten independent chains cover the FMA latency on two pipes.
            __m256 acc[10];
            for (int r = 0; r < 10; ++r) acc[r] = _mm256_set1_ps(1.0f + r * 1e-3f);
            const __m256 x = _mm256_set1_ps(0.999999f), y = _mm256_set1_ps(1e-7f);
            for (int64_t it = 0; it < iters; ++it) {
                for (int r = 0; r < 10; ++r) acc[r] = _mm256_fmadd_ps(acc[r], x, y);
            }
            for (int r = 0; r < 10; ++r) benchmark::DoNotOptimize(acc[r]);
        });
    }
    state.counters["FLOPS"] = benchmark::Counter(2.0 * 8 * 10 * iters * pool.size(),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_fma_peak)->Apply(threads_args);

// The same with 512-bit registers (the wide tiles' instructions): twice the flops per FMA where the
// processor issues them at the same rate. Twenty chains: the latency times two pipes, with room.
__attribute__((target("avx512f"))) void fma_chains_512(int64_t iters) {
    __m512 acc[20];
    for (int r = 0; r < 20; ++r) acc[r] = _mm512_set1_ps(1.0f + r * 1e-3f);
    const __m512 x = _mm512_set1_ps(0.999999f), y = _mm512_set1_ps(1e-7f);
    for (int64_t it = 0; it < iters; ++it) {
#pragma GCC unroll 20 // whole, so that the chains stay in registers
        for (int r = 0; r < 20; ++r) acc[r] = _mm512_fmadd_ps(acc[r], x, y);
    }
    for (int r = 0; r < 20; ++r) benchmark::DoNotOptimize(acc[r]);
}

void BM_fma_peak_512(benchmark::State & state) {
    if (!qlfn::sgemm::has_wide_tiles()) {
        state.SkipWithError("no AVX-512 on this processor");
        return;
    }
    spin_pool     pool((int) state.range(0));
    const int64_t iters = 1 << 21;
    for (auto _ : state) {
        pool.run([&](int) { fma_chains_512(iters); });
    }
    state.counters["FLOPS"] = benchmark::Counter(2.0 * 16 * 20 * iters * pool.size(),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_fma_peak_512)->Apply(threads_args);

void BM_read_bandwidth(benchmark::State & state) { bench::measure_read_bandwidth(state); }
BENCHMARK(BM_read_bandwidth)->Apply(threads_args);

// ---- F32 GEMM: weights m x k times n tokens (the last: a feed-forward down projection, long k) ----

struct gemm_shape {
    int64_t m, n, k;
};
constexpr gemm_shape kGemmShapes[] = {{4096, 512, 4096}, {2048, 512, 2048}, {11008, 512, 4096}, {4096, 512, 11008}};

void gemm_args(benchmark::internal::Benchmark * b) {
    for (int s = 0; s < (int) std::size(kGemmShapes); ++s) {
        for (int nth : {1, all_threads()}) b->Args({s, nth});
    }
    b->ArgNames({"shape", "threads"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

struct gemm_operands {
    aligned_vector<float> a, b, c;
    explicit gemm_operands(const gemm_shape & s) : a(s.m * s.k), b(s.n * s.k), c(s.m * s.n) {
        std::mt19937                          rng(3);
        std::uniform_real_distribution<float> val(-1.0f, 1.0f);
        for (auto & x : a) x = val(rng);
        for (auto & x : b) x = val(rng);
    }
};

void set_gemm_counters(benchmark::State & state, const gemm_shape & s, const char * note = "") {
    state.counters["FLOPS"] = benchmark::Counter(2.0 * s.m * s.n * s.k, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(std::to_string(s.m) + "x" + std::to_string(s.k) + " * " + std::to_string(s.n) + note);
}

void BM_gemm_f32_tiled(benchmark::State & state) {
    const gemm_shape & s = kGemmShapes[state.range(0)];
    gemm_operands      o(s);
    spin_pool          pool((int) state.range(1));
    for (auto _ : state) {
        pool.run([&](int ith) {
            tiled_sgemm(s.m, s.n, s.k, o.a.data(), s.k, o.b.data(), s.k, o.c.data(), s.m, ith, pool.size(),
                        kCompute, GGML_TYPE_F32, GGML_TYPE_F32, GGML_TYPE_F32);
        });
        benchmark::ClobberMemory();
    }
    // Which tiles ran: the 512-bit ones need AVX-512.
    set_gemm_counters(state, s, qlfn::sgemm::has_wide_tiles() ? ", 512-bit tiles" : ", 256-bit tiles");
}
BENCHMARK(BM_gemm_f32_tiled)->Apply(gemm_args);

// The same refusing the 512-bit tiles, so that an AVX-512 machine measures the AVX2 walks at every
// thread count too (beside OpenBLAS run with OPENBLAS_CORETYPE=Haswell).
void BM_gemm_f32_tiled_avx2(benchmark::State & state) {
    qlfn::sgemm::allow_wide_tiles(false);
    BM_gemm_f32_tiled(state);
    qlfn::sgemm::allow_wide_tiles(true);
}
BENCHMARK(BM_gemm_f32_tiled_avx2)->Apply(gemm_args);

void BM_gemm_f32_openblas(benchmark::State & state) {
    const gemm_shape & s = kGemmShapes[state.range(0)];
    gemm_operands      o(s);
    openblas_set_num_threads((int) state.range(1));
    for (auto _ : state) {
        // Rows of A and B are columns of length k: C = A^T B, column-major.
        cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, (int) s.m, (int) s.n, (int) s.k, 1.0f, o.a.data(),
                    (int) s.k, o.b.data(), (int) s.k, 0.0f, o.c.data(), (int) s.m);
        benchmark::ClobberMemory();
    }
    set_gemm_counters(state, s);
}
BENCHMARK(BM_gemm_f32_openblas)->Apply(gemm_args);

// One thread, ours and OpenBLAS by turns within each iteration: a one-thread call of these shapes
// outlasts the minimum time, so the two benchmarks above are one sample each, taken at different
// moments of a shared machine; here both rates come from the same seconds. (Not at all threads:
// each library's idle workers would spin through the other's turn.) The second argument refuses
// our 512-bit tiles, so that an AVX-512 machine measures the AVX2 ones too (beside OpenBLAS's
// AVX2 kernels, with OPENBLAS_CORETYPE=Haswell in the environment); the label names the kernels
// OpenBLAS runs.
void BM_gemm_f32_by_turns(benchmark::State & state) {
    const gemm_shape & s = kGemmShapes[state.range(0)];
    gemm_operands      o(s);
    openblas_set_num_threads(1);
    const bool avx2_only = state.range(1) != 0;
    qlfn::sgemm::allow_wide_tiles(!avx2_only);
    using clock = std::chrono::steady_clock;
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        tiled_sgemm(s.m, s.n, s.k, o.a.data(), s.k, o.b.data(), s.k, o.c.data(), s.m, 0, 1, kCompute, GGML_TYPE_F32,
                    GGML_TYPE_F32, GGML_TYPE_F32);
        benchmark::ClobberMemory();
        const auto t1 = clock::now();
        cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, (int) s.m, (int) s.n, (int) s.k, 1.0f, o.a.data(),
                    (int) s.k, o.b.data(), (int) s.k, 0.0f, o.c.data(), (int) s.m);
        benchmark::ClobberMemory();
        ours += std::chrono::duration<double>(t1 - t0).count();
        theirs += std::chrono::duration<double>(clock::now() - t1).count();
    }
    const double flops = 2.0 * s.m * s.n * s.k * (double) state.iterations();
    state.counters["GFLOPS_ours"]     = flops / ours * 1e-9;
    state.counters["GFLOPS_openblas"] = flops / theirs * 1e-9;
    state.counters["ratio"]           = theirs / ours;
    const bool wide = qlfn::sgemm::has_wide_tiles();
    qlfn::sgemm::allow_wide_tiles(true);
    state.SetLabel(std::to_string(s.m) + "x" + std::to_string(s.k) + " * " + std::to_string(s.n) +
                   (wide ? ", 512-bit tiles" : ", 256-bit tiles") + ", openblas " +
                   openblas_get_corename());
}
BENCHMARK(BM_gemm_f32_by_turns)
    ->ArgsProduct({benchmark::CreateDenseRange(0, (int) std::size(kGemmShapes) - 1, 1), {0, 1}})
    ->ArgNames({"shape", "avx2_only"})
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);


// The image networks' most common convolution as its layer multiplies (64x64 map, 320 -> 320
// channels, 3x3): the half-precision kernel, 320 rows of 2880, times 4096 single-precision patch
// columns, by turns with OpenBLAS's single-precision product of the same shape, one thread. The
// first argument gives our A in F16 (as the layer has it) or F32; the second refuses the 512-bit
// tiles, as in BM_gemm_f32_by_turns.
void BM_conv3x3_product_by_turns(benchmark::State & state) {
    constexpr int64_t m = 320, n = 64 * 64, k = 320 * 9;
    const bool        half      = state.range(0) != 0;
    const bool        avx2_only = state.range(1) != 0;
    gemm_operands     o(gemm_shape{m, n, k});
    std::vector<ggml_fp16_t> a16((size_t) (m * k));
    ggml_fp32_to_fp16_row(o.a.data(), a16.data(), m * k);
    ggml_fp16_to_fp32_row(a16.data(), o.a.data(), m * k); // the same values in both
    openblas_set_num_threads(1);
    qlfn::sgemm::allow_wide_tiles(!avx2_only);
    using clock = std::chrono::steady_clock;
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        tiled_sgemm(m, n, k, half ? (const void *) a16.data() : (const void *) o.a.data(), k, o.b.data(), k,
                    o.c.data(), m, 0, 1, kCompute, half ? GGML_TYPE_F16 : GGML_TYPE_F32, GGML_TYPE_F32,
                    GGML_TYPE_F32);
        benchmark::ClobberMemory();
        const auto t1 = clock::now();
        cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, (int) m, (int) n, (int) k, 1.0f, o.a.data(), (int) k,
                    o.b.data(), (int) k, 0.0f, o.c.data(), (int) m);
        benchmark::ClobberMemory();
        ours += std::chrono::duration<double>(t1 - t0).count();
        theirs += std::chrono::duration<double>(clock::now() - t1).count();
    }
    const double flops = 2.0 * m * n * k * (double) state.iterations();
    state.counters["GFLOPS_ours"]     = flops / ours * 1e-9;
    state.counters["GFLOPS_openblas"] = flops / theirs * 1e-9;
    state.counters["ratio"]           = theirs / ours;
    const bool wide = qlfn::sgemm::has_wide_tiles();
    qlfn::sgemm::allow_wide_tiles(true);
    state.SetLabel(std::string(half ? "F16" : "F32") + " A" + (wide ? ", 512-bit tiles" : ", 256-bit tiles") +
                   ", openblas " + openblas_get_corename());
}
BENCHMARK(BM_conv3x3_product_by_turns)
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->ArgNames({"f16", "avx2_only"})
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// ---- quantised matrix-vector: 4096 x 4096 weights, one activation row ----

template <class Block>
void BM_matvec_q0(benchmark::State & state, int atype) {
    const int64_t m = 4096, k_blocks = 4096 / 32;
    const int     n_mats = 8; // 75 MB of Q4_0, 142 MB of Q8_0: several times the LLC
    std::vector<aligned_vector<Block>> weights(n_mats, aligned_vector<Block>(m * k_blocks));
    std::mt19937 rng(5);
    for (auto & w : weights) {
        for (auto & blk : w) {
            blk.d = ggml_fp32_to_fp16(0.01f);
            for (auto & q : blk.qs) q = (std::remove_reference_t<decltype(q)>) rng();
        }
    }
    std::vector<block_q8_0> x(k_blocks);
    for (auto & blk : x) {
        blk.d = ggml_fp32_to_fp16(0.02f);
        for (auto & q : blk.qs) q = (int8_t) (rng() % 255 - 127);
    }
    std::vector<float> y(m * n_mats);
    spin_pool          pool((int) state.range(0));
    for (auto _ : state) {
        // One job walks all the matrices, so the figure is the kernel's and not the pool's wake-up.
        pool.run([&](int ith) {
            for (int i = 0; i < n_mats; ++i) {
                tiled_sgemm(m, 1, k_blocks, weights[i].data(), k_blocks, x.data(), k_blocks, y.data() + i * m, m, ith,
                            pool.size(), kCompute, atype, GGML_TYPE_Q8_0, GGML_TYPE_F32);
            }
        });
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t) state.iterations() * n_mats * m * k_blocks * (int64_t) sizeof(Block));
}

void matvec_args(benchmark::internal::Benchmark * b) {
    b->Arg(all_threads())->ArgName("threads")->UseRealTime()->Unit(benchmark::kMicrosecond);
}
void BM_matvec_q4_0(benchmark::State & state) { BM_matvec_q0<block_q4_0>(state, GGML_TYPE_Q4_0); }
void BM_matvec_q8_0(benchmark::State & state) { BM_matvec_q0<block_q8_0>(state, GGML_TYPE_Q8_0); }
BENCHMARK(BM_matvec_q4_0)->Apply(matvec_args);
BENCHMARK(BM_matvec_q8_0)->Apply(matvec_args);

const bool kTablesReady = (ggml_fp16_table_init(), true);

} // namespace
