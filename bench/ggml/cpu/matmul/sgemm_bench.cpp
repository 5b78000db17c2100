// Tiled products beside the same products through OpenBLAS, with the machine's measured limits in
// the same run: the FMA peak (independent fused multiply-adds in registers) and the streaming read
// bandwidth. F32 GEMM of LLM shapes, and Q4_0/Q8_0 matrix-vector products whose weights rotate
// through more matrices than the last-level cache holds, so the weights stream from memory.
#include "ggml-sgemm.h"

#include "ggml-base.h"
#include "ggml-quants-blocks.h"

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

constexpr int kCompute = 1;

// Tensor data lives in aligned backend buffers; plain vectors would split every other load across
// two cache lines and measure that instead.
template <class T>
struct aligned_allocator {
    using value_type = T;
    aligned_allocator() = default;
    template <class U>
    aligned_allocator(const aligned_allocator<U> &) {}
    T * allocate(size_t n) { return static_cast<T *>(std::aligned_alloc(64, (n * sizeof(T) + 63) / 64 * 64)); }
    void deallocate(T * p, size_t) { std::free(p); }
    template <class U>
    bool operator==(const aligned_allocator<U> &) const { return true; }
    template <class U>
    bool operator!=(const aligned_allocator<U> &) const { return false; }
};
template <class T>
using aligned_vector = std::vector<T, aligned_allocator<T>>;

int all_threads() { return (int) std::max(1u, std::thread::hardware_concurrency()); }

// Spins briefly, then yields: on a machine shared with other work a descheduled thread must not
// keep the others burning their time slices.
template <class Done>
void wait_until(Done done) {
    for (int spins = 0; !done(); ++spins) {
        if (spins < 4096) {
            _mm_pause();
        } else {
            std::this_thread::yield();
        }
    }
}

// Workers that stay alive for one benchmark and spin between jobs, so that short products are not
// dominated by thread start-up (the job runs on the caller as thread 0 too).
class spin_pool {
public:
    explicit spin_pool(int n) : n_(n) {
        for (int ith = 1; ith < n; ++ith) {
            workers_.emplace_back([this, ith] {
                int seen = 0;
                for (;;) {
                    wait_until([&] { return generation_.load(std::memory_order_acquire) != seen; });
                    seen = generation_.load(std::memory_order_acquire);
                    if (stop_) return;
                    job_(ith);
                    pending_.fetch_sub(1, std::memory_order_acq_rel);
                }
            });
        }
    }
    ~spin_pool() {
        stop_ = true;
        generation_.fetch_add(1, std::memory_order_acq_rel);
        for (auto & w : workers_) w.join();
    }
    void run(const std::function<void(int)> & job) {
        job_ = job;
        pending_.store(n_ - 1, std::memory_order_release);
        generation_.fetch_add(1, std::memory_order_acq_rel);
        job(0);
        wait_until([&] { return pending_.load(std::memory_order_acquire) == 0; });
    }
    int size() const { return n_; }

private:
    int                        n_;
    std::vector<std::thread>   workers_;
    std::function<void(int)>   job_;
    std::atomic<int>           generation_{0};
    std::atomic<int>           pending_{0};
    std::atomic<bool>          stop_{false};
};

void threads_args(benchmark::internal::Benchmark * b) {
    b->Arg(1)->Arg(all_threads())->UseRealTime()->Unit(benchmark::kMillisecond);
}

// ---- machine limits ----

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

void BM_read_bandwidth(benchmark::State & state) {
    spin_pool          pool((int) state.range(0));
    const size_t       n = (size_t) 256 << 20 >> 2; // 256 MiB of floats, well beyond the LLC
    aligned_vector<float> buf(n, 1.0f);
    for (auto _ : state) {
        pool.run([&](int ith) {
            const size_t chunk = n / pool.size(), begin = chunk * ith;
            __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
            for (size_t e = begin; e < begin + chunk; e += 32) {
                s0 = _mm256_add_ps(s0, _mm256_loadu_ps(&buf[e]));
                s1 = _mm256_add_ps(s1, _mm256_loadu_ps(&buf[e + 8]));
                s2 = _mm256_add_ps(s2, _mm256_loadu_ps(&buf[e + 16]));
                s3 = _mm256_add_ps(s3, _mm256_loadu_ps(&buf[e + 24]));
            }
            benchmark::DoNotOptimize(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
        });
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) (n * sizeof(float)));
}
BENCHMARK(BM_read_bandwidth)->Apply(threads_args);

// ---- F32 GEMM: weights m x k times n tokens ----

struct gemm_shape {
    int64_t m, n, k;
};
constexpr gemm_shape kGemmShapes[] = {{4096, 512, 4096}, {2048, 512, 2048}};

void gemm_args(benchmark::internal::Benchmark * b) {
    for (int s = 0; s < 2; ++s) {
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

void set_gemm_counters(benchmark::State & state, const gemm_shape & s) {
    state.counters["FLOPS"] = benchmark::Counter(2.0 * s.m * s.n * s.k, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(std::to_string(s.m) + "x" + std::to_string(s.k) + " * " + std::to_string(s.n));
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
    set_gemm_counters(state, s);
}
BENCHMARK(BM_gemm_f32_tiled)->Apply(gemm_args);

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
