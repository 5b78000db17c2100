// What the host checks of the v3 GPU kernels share: a context whose graphs run on the CPU (no device
// here, so the GPU path declines every node) as the reference, seeded fills, and the device's warp
// and block reductions replayed on the host in the same order.
#pragma once

#include "../v3-test-context.h"

#include <cuda_runtime.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace v3_cuda_test {

class CpuReference : public testing::Test {
protected:
    void SetUp() override { ctx_ = v3_make_context(256 * 1024 * 1024); }

    ggml_v3_tensor * tensor(ggml_v3_type type, std::vector<int64_t> ne) {
        return ggml_v3_new_tensor(ctx_.get(), type, int(ne.size()), ne.data());
    }

    // Uniform values in [-scale, scale) into an f32 tensor, in memory order.
    ggml_v3_tensor * filled(std::vector<int64_t> ne, uint32_t seed, float scale = 1.0f) {
        ggml_v3_tensor * t = tensor(GGML_V3_TYPE_F32, ne);
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-scale, scale);
        for (int64_t i = 0; i < ggml_v3_nelements(t); ++i) {
            data(t)[i] = u(rng);
        }
        return t;
    }

    // Computes t's graph on the CPU, one thread.
    ggml_v3_tensor * compute(ggml_v3_tensor * t) {
        ggml_v3_cgraph * g = ggml_v3_new_graph(ctx_.get());
        ggml_v3_build_forward_expand(g, t);
        ggml_v3_graph_compute_with_ctx(ctx_.get(), g, 1);
        return t;
    }

    static float * data(ggml_v3_tensor * t) { return static_cast<float *>(t->data); }

    v3_context_ptr ctx_;
};

// The device's butterfly over one warp: every lane ends with the combination of all 32.
template <typename T, typename Op>
T warp_combine(std::array<T, 32> lanes, Op op) {
    for (int m = 16; m > 0; m >>= 1) {
        std::array<T, 32> next;
        for (int l = 0; l < 32; l++) {
            next[l] = op(lanes[l], lanes[l ^ m]);
        }
        lanes = next;
    }
    return lanes[0];
}

// A block's total (one value per thread, a multiple of 32 threads): warp totals into 32 slots,
// absent warps' slots at `empty`, then the butterfly again.
template <typename T, typename Op>
T block_combine(const std::vector<T> & per_thread, Op op, T empty) {
    const size_t n_warps = per_thread.size() / 32;
    std::array<T, 32> slots;
    slots.fill(empty);
    for (size_t w = 0; w < n_warps; w++) {
        std::array<T, 32> lanes;
        for (int l = 0; l < 32; l++) {
            lanes[l] = per_thread[w * 32 + l];
        }
        slots[w] = warp_combine(lanes, op);
        if (n_warps == 1) {
            return slots[0];
        }
    }
    return warp_combine(slots, op);
}

struct sum_op {
    float operator()(float a, float b) const { return a + b; }
    float2 operator()(float2 a, float2 b) const { return make_float2(a.x + b.x, a.y + b.y); }
};
struct max_op {
    float operator()(float a, float b) const { return std::fmax(a, b); }
};

// |got - want| within an absolute floor plus a relative share of the value.
inline bool close(float got, float want, float abs_tol, float rel_tol) {
    if (std::isinf(want)) {
        return got == want;
    }
    return std::fabs(got - want) <= abs_tol + rel_tol * std::fabs(want);
}

} // namespace v3_cuda_test
