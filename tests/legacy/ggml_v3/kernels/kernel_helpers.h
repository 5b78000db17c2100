// What the v3 kernel tests share: a context, tensors filled with seeded values, and a runner that
// calls a kernel through its phases the way the executor does (INIT and FINALIZE once on task 0,
// COMPUTE on every task), with the work buffer the planner would give it.
#pragma once

#include "ggml_v3-impl.h"
#include "kernels/kernels.h"
#include "quants/quants.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace v3_kernels_test {

class KernelTest : public testing::Test {
protected:
    void SetUp() override { ctx_ = ggml_v3_init({ 64 * 1024 * 1024, nullptr, false }); }
    void TearDown() override { ggml_v3_free(ctx_); }

    ggml_v3_tensor * tensor(ggml_v3_type type, std::vector<int64_t> ne) {
        return ggml_v3_new_tensor(ctx_, type, int(ne.size()), ne.data());
    }

    // A view of `src` with its own shape and byte strides, starting `offs` bytes in.
    ggml_v3_tensor * view(ggml_v3_tensor * src, std::vector<int64_t> ne, std::vector<size_t> nb, size_t offs = 0) {
        ggml_v3_tensor * v = ggml_v3_new_tensor_impl(ctx_, src->type, int(ne.size()), ne.data(), src, offs);
        for (size_t i = 0; i < nb.size(); ++i) v->nb[i] = nb[i];
        for (size_t i = nb.size(); i < 4; ++i) v->nb[i] = v->nb[i - 1] * size_t(v->ne[i - 1]);
        return v;
    }

    // Uniform values in [-scale, scale) into an f32 tensor (elements in flat order through its strides).
    void fill(ggml_v3_tensor * t, uint32_t seed, float scale = 1.0f) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-scale, scale);
        for (int64_t i = 0; i < ggml_v3_nelements(t); ++i) set(t, i, u(rng));
    }

    static float get(const ggml_v3_tensor * t, int64_t i) { return ggml_v3_get_f32_1d(t, int(i)); }
    static void set(ggml_v3_tensor * t, int64_t i, float v) { ggml_v3_set_f32_1d(t, int(i), v); }

    ggml_v3_context * ctx_ = nullptr;
};

// f32 values quantised into a block row through the row quantisation entry.
inline void quantize_into(ggml_v3_type type, const float * x, void * dst, int64_t n) {
    int64_t hist[16] = {};
    ggml_v3_quantize_chunk(type, x, dst, 0, int(n), hist);
}

// Runs one node's phases: INIT (when the op has one) and FINALIZE (likewise) on task 0, COMPUTE
// on tasks 0 .. nth-1 in turn. Tasks write disjoint results, so running them one after the other
// gives what threads would.
inline void run_phases(enum ggml_v3_op op, int nth, size_t wsize,
                       const std::function<void(const ggml_v3_compute_params *)> & kernel) {
    std::vector<uint8_t> work(wsize + 64 * size_t(nth));
    ggml_v3_compute_params p = { GGML_V3_TASK_INIT, 0, nth, work.size(), work.empty() ? nullptr : work.data() };
    if (ggml_v3_op_has_init[op]) {
        kernel(&p);
    }
    p.type = GGML_V3_TASK_COMPUTE;
    for (int i = 0; i < nth; ++i) {
        p.ith = i;
        kernel(&p);
    }
    p.type = GGML_V3_TASK_FINALIZE;
    p.ith = 0;
    if (ggml_v3_op_has_finalize[op]) {
        kernel(&p);
    }
}

} // namespace v3_kernels_test
