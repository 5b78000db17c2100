// The read a product's speed is judged against: as many threads of the library's executor as the
// product uses stream once through the very weights it reads (same pages, same working set), as a
// graph of one node per weight tensor whose tasks take chunks (about four per thread) from a counter
// as the products' do, so a thread without a core leaves its share to the others in both measures
// alike. Integer adds of every 32-byte word: nothing a product would not do, and no floating-point
// assists on weight bytes that read as denormals.
#pragma once

#include "ggml.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace bench {

struct read_job {
    const ggml_tensor *  w = nullptr;
    std::atomic<int64_t> next{0};
};

inline void read_chunks(ggml_tensor * dst, const ggml_tensor *, int, int nth, void * userdata) {
    read_job &      job     = *static_cast<read_job *>(userdata);
    const int64_t   n_lines = (int64_t) (ggml_nbytes(job.w) / 128);
    const int64_t   per     = std::max<int64_t>(1, n_lines / (4 * nth));
    const __m256i * v       = static_cast<const __m256i *>(job.w->data);
    __m256i         s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
    for (int64_t c = job.next.fetch_add(1); c * per < n_lines; c = job.next.fetch_add(1)) {
        const int64_t end = std::min(n_lines, (c + 1) * per);
        for (int64_t l = c * per; l < end; ++l) {
            s0 = _mm256_add_epi32(s0, _mm256_loadu_si256(v + 4 * l));
            s1 = _mm256_add_epi32(s1, _mm256_loadu_si256(v + 4 * l + 1));
            s2 = _mm256_add_epi32(s2, _mm256_loadu_si256(v + 4 * l + 2));
            s3 = _mm256_add_epi32(s3, _mm256_loadu_si256(v + 4 * l + 3));
        }
    }
    const __m256i s = _mm256_add_epi32(_mm256_add_epi32(s0, s1), _mm256_add_epi32(s2, s3));
    // A store the compiler cannot prove dead, so the loads stay.
    if (_mm256_testz_si256(s, s)) {
        ((float *) dst->data)[0] = 0.0f;
    }
}

// One read of `weights` by n_threads, timed by seconds(); the graph is built once.
class weight_reader {
public:
    weight_reader(const std::vector<const ggml_tensor *> & weights, int n_threads) : jobs_(weights.size()) {
        ggml_init_params p = {(weights.size() * 2 + 16) * (ggml_tensor_overhead() + 64) +
                                  ggml_graph_overhead_custom(2 * weights.size() + 16, false) + 4096,
                              nullptr, false};
        ctx_ = ggml_init(p);
        ggml_tensor * token = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, 1);
        graph_ = ggml_new_graph_custom(ctx_, 2 * weights.size() + 16, false);
        for (size_t i = 0; i < weights.size(); ++i) {
            jobs_[i].w = weights[i];
            ggml_build_forward_expand(graph_, ggml_map_custom1(ctx_, token, read_chunks, GGML_N_TASKS_MAX, &jobs_[i]));
            bytes_ += (double) ggml_nbytes(weights[i]);
        }
        plan_ = ggml_graph_plan(graph_, n_threads);
        work_.resize(plan_.work_size);
        plan_.work_data = work_.data();
    }
    ~weight_reader() { ggml_free(ctx_); }
    weight_reader(const weight_reader &) = delete;
    weight_reader & operator=(const weight_reader &) = delete;

    // Reads every weight once; the wall time in seconds.
    double seconds() {
        for (read_job & job : jobs_) {
            job.next.store(0);
        }
        const auto t0 = std::chrono::steady_clock::now();
        ggml_graph_compute(graph_, &plan_);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    double bytes() const { return bytes_; }

private:
    std::vector<read_job> jobs_;
    ggml_context *        ctx_   = nullptr;
    ggml_cgraph *         graph_ = nullptr;
    ggml_cplan            plan_{};
    std::vector<uint8_t>  work_;
    double                bytes_ = 0.0;
};

} // namespace bench
