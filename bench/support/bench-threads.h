// What the throughput benchmarks share: a pool of workers that spin between jobs (so short kernels
// are not measured with thread start-up), 64-byte aligned buffers with 2 MiB pages asked for over
// large ones (as CPU backend buffers have), and the machine's streaming read bandwidth, measured in
// the same run as the kernels it bounds.
#pragma once

#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

namespace bench {

inline int all_threads() { return (int) std::max(1u, std::thread::hardware_concurrency()); }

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

// n threads; run(job) calls job(ith) on each, the caller being thread 0, and returns when all end.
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
    spin_pool(const spin_pool &) = delete;
    spin_pool & operator=(const spin_pool &) = delete;

    void run(const std::function<void(int)> & job) {
        job_ = job;
        pending_.store(n_ - 1, std::memory_order_release);
        generation_.fetch_add(1, std::memory_order_acq_rel);
        job(0);
        wait_until([&] { return pending_.load(std::memory_order_acquire) == 0; });
    }
    int size() const { return n_; }

private:
    int                      n_;
    std::vector<std::thread> workers_;
    std::function<void(int)> job_;
    std::atomic<int>         generation_{0};
    std::atomic<int>         pending_{0};
    std::atomic<bool>        stop_{false};
};

// Asks for 2 MiB pages over the whole such pages inside [p, p + bytes), before they are touched:
// the library's CPU buffers do, and a streaming read runs faster on them.
inline void advise_huge_pages(void * p, size_t bytes) {
    constexpr uintptr_t huge  = (uintptr_t) 2 << 20;
    const uintptr_t     begin = ((uintptr_t) p + huge - 1) & ~(huge - 1);
    const uintptr_t     end   = ((uintptr_t) p + bytes) & ~(huge - 1);
    if (end > begin) {
        madvise((void *) begin, end - begin, MADV_HUGEPAGE);
    }
}

template <class T>
struct aligned_allocator {
    using value_type = T;
    aligned_allocator() = default;
    template <class U>
    aligned_allocator(const aligned_allocator<U> &) {}
    T * allocate(size_t n) {
        const size_t bytes = (n * sizeof(T) + 63) / 64 * 64;
        void *       p     = std::aligned_alloc(64, bytes);
        if (p != nullptr) {
            advise_huge_pages(p, bytes);
        }
        return static_cast<T *>(p);
    }
    void deallocate(T * p, size_t) { std::free(p); }
    template <class U>
    bool operator==(const aligned_allocator<U> &) const { return true; }
    template <class U>
    bool operator!=(const aligned_allocator<U> &) const { return false; }
};
template <class T>
using aligned_vector = std::vector<T, aligned_allocator<T>>;

// Reads the n floats at f once, split over the pool's threads.
inline void read_all(spin_pool & pool, const float * f, size_t n) {
    pool.run([&](int ith) {
        const size_t chunk = n / pool.size(), begin = chunk * ith;
        __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
        for (size_t e = begin; e < begin + chunk; e += 32) {
            s0 = _mm256_add_ps(s0, _mm256_load_ps(f + e));
            s1 = _mm256_add_ps(s1, _mm256_load_ps(f + e + 8));
            s2 = _mm256_add_ps(s2, _mm256_load_ps(f + e + 16));
            s3 = _mm256_add_ps(s3, _mm256_load_ps(f + e + 24));
        }
        benchmark::DoNotOptimize(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
    });
}

// 256 MiB of floats: well beyond the last-level cache.
constexpr size_t k_bandwidth_floats = (size_t) 256 << 20 >> 2;

// Reads 256 MiB of floats split over state.range(0) threads.
inline void measure_read_bandwidth(benchmark::State & state) {
    spin_pool             pool((int) state.range(0));
    aligned_vector<float> buf(k_bandwidth_floats, 1.0f);
    for (auto _ : state) {
        read_all(pool, buf.data(), buf.size());
    }
    state.SetBytesProcessed((int64_t) state.iterations() * (int64_t) (buf.size() * sizeof(float)));
}

// The same measure outside a benchmark loop: the best of five reads, in bytes per second.
inline double read_bandwidth_bytes_per_s(int n_threads) {
    spin_pool             pool(n_threads);
    aligned_vector<float> buf(k_bandwidth_floats, 1.0f);
    double                best = 0.0;
    for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        read_all(pool, buf.data(), buf.size());
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, buf.size() * sizeof(float) / s);
    }
    return best;
}

} // namespace bench
