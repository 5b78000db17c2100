// Shared by the v2 library's tests: the half-precision tables the routines read, random rows, and
// tensors made by hand over owned memory, so a kernel can be run phase by phase without a graph.
#pragma once

#include "ggml_v2-impl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <random>
#include <vector>

namespace v2_test {

// The routines read half fields and activations through the tables the first context fills.
inline void ensure_half_table() {
    static const bool filled = [] {
        ggml_v2_free(ggml_v2_init({1024, nullptr, false}));
        return true;
    }();
    (void) filled;
}

inline std::vector<float> random_row(int n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> x(n);
    for (float & v : x) {
        v = dist(rng);
    }
    return x;
}

inline uint32_t bits_of(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof(b));
    return b;
}

inline float half(ggml_v2_fp16_t h) { return _cvtsh_ss(h); }

// A contiguous tensor record over memory of its own (a little spare at the end).
struct host_tensor {
    ggml_v2_tensor       t{};
    std::vector<uint8_t> bytes;

    host_tensor(ggml_v2_type type, std::initializer_list<int64_t> ne) {
        t.type   = type;
        t.n_dims = int32_t(ne.size());
        int d = 0;
        for (int64_t n : ne) {
            t.ne[d++] = n;
        }
        for (; d < GGML_V2_MAX_DIMS; ++d) {
            t.ne[d] = 1;
        }
        t.nb[0] = GGML_V2_TYPE_SIZE[type];
        t.nb[1] = t.nb[0] * size_t(t.ne[0] / GGML_V2_BLCK_SIZE[type]);
        t.nb[2] = t.nb[1] * size_t(t.ne[1]);
        t.nb[3] = t.nb[2] * size_t(t.ne[2]);
        bytes.assign(t.nb[3] * size_t(t.ne[3]) + 64, 0);
        t.data = bytes.data();
    }
    host_tensor(const host_tensor &) = delete;

    ggml_v2_tensor * operator->() { return &t; }
    ggml_v2_tensor * get() { return &t; }
    float *          f32() { return reinterpret_cast<float *>(bytes.data()); }
    ggml_v2_fp16_t * f16() { return reinterpret_cast<ggml_v2_fp16_t *>(bytes.data()); }
};

// Runs one node's kernel as graph execution does: INIT on thread 0, then COMPUTE and FINALIZE on
// every thread of nth (one after another: the threads write disjoint rows and scratch).
template <class Kernel> void run_phases(int nth, size_t wsize, Kernel && kernel) {
    std::vector<uint8_t> work(wsize + 64);
    void * wdata = wsize > 0 ? work.data() : nullptr;
    ggml_v2_compute_params p = {GGML_V2_TASK_INIT, 0, nth, wsize, wdata};
    kernel(&p);
    for (ggml_v2_task_type type : {GGML_V2_TASK_COMPUTE, GGML_V2_TASK_FINALIZE}) {
        for (int ith = 0; ith < nth; ++ith) {
            p = {type, ith, nth, wsize, wdata};
            kernel(&p);
        }
    }
}

} // namespace v2_test
