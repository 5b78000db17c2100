// Element-wise single-precision activations (tanh, ReLU, sigmoid, GELU, quick GELU, SiLU, hard
// swish, hard sigmoid, leaky ReLU, square) and the scalar scale and clamp: the launchers and the
// per-element formulas, shared with host checks. One kernel template serves all of them.
#pragma once

#include "device-maths.cuh"

struct ggml_backend_cuda_context;
struct ggml_tensor;

void ggml_cuda_op_gelu(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_silu(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_gelu_quick(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_tanh(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_relu(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_sigmoid(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_hardsigmoid(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_hardswish(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_leaky_relu(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_sqr(ggml_backend_cuda_context & ctx, ggml_tensor * dst);

constexpr int CUDA_UNARY_BLOCK_SIZE = 256;

// The launch over k elements: its block count, and the element of thread t of block b.
inline int64_t unary_block_count(int64_t k) {
    return cuda_flat_block_count(k, CUDA_UNARY_BLOCK_SIZE);
}
GGML_CUDA_HD int64_t unary_element_index(uint32_t b, uint32_t block_dim, uint32_t t) {
    return cuda_flat_index(b, block_dim, t);
}

// At -inf the factor 1 + tanh is 0 and -inf * 0 would be NaN; the function tends to -0 there (its
// value from about -10 down already).
struct gelu_f32 {
    GGML_CUDA_HD float operator()(float x) const {
        if (x == -INFINITY) {
            return -0.0f;
        }
        const float GELU_COEF_A    = 0.044715f;
        const float SQRT_2_OVER_PI = 0.79788456080286535587989211986876f;
        return 0.5f * x * (1.0f + tanhf(SQRT_2_OVER_PI * x * (1.0f + GELU_COEF_A * x * x)));
    }
};
// -inf / inf at -inf; the function tends to -0 there.
struct silu_f32 {
    GGML_CUDA_HD float operator()(float x) const { return x == -INFINITY ? -0.0f : x / (1.0f + cuda_expf(-x)); }
};
// At -inf the logistic factor is 0 and -inf * 0 would be NaN; the function tends to -0 there.
struct gelu_quick_f32 {
    GGML_CUDA_HD float operator()(float x) const {
        if (x == -INFINITY) {
            return -0.0f;
        }
        return x * (1.0f / (1.0f + cuda_expf(-1.702f * x)));
    }
};
struct tanh_f32 {
    GGML_CUDA_HD float operator()(float x) const { return tanhf(x); }
};
struct relu_f32 {
    GGML_CUDA_HD float operator()(float x) const { return fmaxf(x, 0.0f); }
};
struct sigmoid_f32 {
    GGML_CUDA_HD float operator()(float x) const { return 1.0f / (1.0f + cuda_expf(-x)); }
};
struct hardsigmoid_f32 {
    GGML_CUDA_HD float operator()(float x) const { return fminf(1.0f, fmaxf(0.0f, (x + 3.0f) / 6.0f)); }
};
// -inf * 0 at -inf; the function is -0 from -3 down.
struct hardswish_f32 {
    GGML_CUDA_HD float operator()(float x) const {
        return x == -INFINITY ? -0.0f : x * fminf(1.0f, fmaxf(0.0f, (x + 3.0f) / 6.0f));
    }
};
struct sqr_f32 {
    GGML_CUDA_HD float operator()(float x) const { return x * x; }
};
struct leaky_relu_f32 {
    float negative_slope;
    // Without a slope the negative side is 0 all the way down; 0 * -inf would make -inf NaN.
    GGML_CUDA_HD float operator()(float x) const {
        return fmaxf(x, 0.0f) + (negative_slope != 0.0f ? fminf(x, 0.0f) * negative_slope : 0.0f);
    }
};
struct scale_f32 {
    float scale;
    GGML_CUDA_HD float operator()(float x) const { return x * scale; }
};
// x < min is tested first, so with min > max everything below min becomes min, the rest max; NaN
// passes through.
struct clamp_f32 {
    float min, max;
    GGML_CUDA_HD float operator()(float x) const { return x < min ? min : (x > max ? max : x); }
};
