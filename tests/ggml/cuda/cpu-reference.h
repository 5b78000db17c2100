// Test support: one node computed by the CPU backend, the oracle of the CUDA kernels' host checks.
#pragma once

#include "ggml.h"
#include "ggml-cpu.h"

#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace cpu_reference {

class Context {
  public:
    explicit Context(size_t bytes = 64u << 20) {
        ggml_init_params p = {bytes, nullptr, false};
        ctx_ = ggml_init(p);
    }
    ~Context() { ggml_free(ctx_); }
    Context(const Context &) = delete;
    Context & operator=(const Context &) = delete;
    operator ggml_context *() const { return ctx_; }

    // An F32 tensor filled with uniform values in [lo, hi) from a fixed seed.
    ggml_tensor * uniform(std::vector<int64_t> ne, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
        ggml_tensor * t = ggml_new_tensor(ctx_, GGML_TYPE_F32, (int) ne.size(), ne.data());
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> dist(lo, hi);
        float * d = (float *) t->data;
        for (int64_t i = 0; i < ggml_nelements(t); i++) {
            d[i] = dist(rng);
        }
        return t;
    }

    // Computes the graph ending in out on one thread; returns out's elements as floats.
    std::vector<float> compute(ggml_tensor * out) {
        ggml_cgraph * gf = ggml_new_graph(ctx_);
        ggml_build_forward_expand(gf, out);
        ggml_graph_compute_with_ctx(ctx_, gf, 1);
        std::vector<float> v(ggml_nelements(out));
        if (out->type == GGML_TYPE_F16) {
            const ggml_fp16_t * h = (const ggml_fp16_t *) out->data;
            for (size_t i = 0; i < v.size(); i++) {
                v[i] = ggml_fp16_to_fp32(h[i]);
            }
        } else {
            memcpy(v.data(), out->data, v.size() * sizeof(float));
        }
        return v;
    }

  private:
    ggml_context * ctx_;
};

inline const float * f32(const ggml_tensor * t) { return (const float *) t->data; }

// An F32 or F16 tensor whose elements hold values unique to their position (base plus steps of
// 0.25 within runs of 61, runs 0.5 apart), so that a read from the wrong place shows.
inline ggml_tensor * numbered(ggml_context * ctx, ggml_type type, std::vector<int64_t> ne, float base = 0.0f) {
    ggml_tensor * t = ggml_new_tensor(ctx, type, (int) ne.size(), ne.data());
    for (int64_t i = 0; i < ggml_nelements(t); i++) {
        const float v = base + 0.25f * (float) (i % 61) - 0.5f * (float) (i / 61);
        if (type == GGML_TYPE_F16) {
            ((ggml_fp16_t *) t->data)[i] = ggml_fp32_to_fp16(v);
        } else {
            ((float *) t->data)[i] = v;
        }
    }
    return t;
}

} // namespace cpu_reference
