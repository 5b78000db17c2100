// The per-element operations on the main device (TANH, RELU, GELU, GELU_QUICK, SILU, SQR,
// LEAKY_RELU, SCALE, CLAMP), F32 to F32, one thread per element in blocks of 256. Each element
// function is host-callable, so its arithmetic can be checked against the CPU operations.
#pragma once

#include "v3-cuda-rows.cuh"

#define GGML_V3_CUDA_UNARY_OPS(X) \
    X(tanh) X(relu) X(gelu) X(gelu_quick) X(silu) X(sqr) X(leaky_relu) X(scale) X(clamp)

#define GGML_V3_CUDA_DECLARE_UNARY(name)                                                                         \
    void ggml_v3_cuda_op_##name(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst, \
                                const float * src0_dd, const float * src1_dd, float * dst_dd,                   \
                                cudaStream_t main_stream);
GGML_V3_CUDA_UNARY_OPS(GGML_V3_CUDA_DECLARE_UNARY)
#undef GGML_V3_CUDA_DECLARE_UNARY

namespace v3_cuda {

constexpr int UNARY_BLOCK_SIZE = 256;

constexpr float GELU_COEF_A     = 0.044715f;
constexpr float GELU_QUICK_COEF = -1.702f;
constexpr float SQRT_2_OVER_PI  = 0.79788456080286535587989211986876f;

// The device evaluates GELU by its tanh form in single precision; the CPU looks the value up in a
// half-precision table, so the two agree to half precision only.
// GELU, quick GELU and SiLU tend to -0 at -inf, where the gate is 0 (or the divisor infinite)
// and the formula would give -inf * 0 (or -inf / inf), NaN.
struct gelu_f32 {
    __host__ __device__ float operator()(float x) const {
        if (x == -INFINITY) {
            return -0.0f;
        }
        return 0.5f * x * (1.0f + tanhf(SQRT_2_OVER_PI * x * (1.0f + GELU_COEF_A * x * x)));
    }
};
struct gelu_quick_f32 {
    __host__ __device__ float operator()(float x) const {
        if (x == -INFINITY) {
            return -0.0f;
        }
        return x * (1.0f / (1.0f + fast_expf(GELU_QUICK_COEF * x)));
    }
};
struct silu_f32 {
    __host__ __device__ float operator()(float x) const {
        if (x == -INFINITY) {
            return -0.0f;
        }
        return x / (1.0f + fast_expf(-x));
    }
};
struct tanh_f32 {
    __host__ __device__ float operator()(float x) const { return tanhf(x); }
};
struct relu_f32 {
    __host__ __device__ float operator()(float x) const { return fmaxf(x, 0.0f); }
};
struct sqr_f32 {
    __host__ __device__ float operator()(float x) const { return x * x; }
};
struct leaky_relu_f32 {
    float negative_slope;
    // Without a slope the negative side is 0 all the way down; 0 * -inf would make -inf NaN.
    __host__ __device__ float operator()(float x) const {
        return fmaxf(x, 0.0f) + (negative_slope != 0.0f ? fminf(x, 0.0f) * negative_slope : 0.0f);
    }
};
struct scale_f32 {
    float scale;
    __host__ __device__ float operator()(float x) const { return scale * x; }
};
// Upper bound first, as the CPU operation: a NaN element comes out as the upper bound.
struct clamp_f32 {
    float min, max;
    __host__ __device__ float operator()(float x) const {
        const float lo = x < max ? x : max;
        return lo > min ? lo : min;
    }
};

// Thread i of a launch over k elements.
template <typename F>
static __host__ __device__ __forceinline__ void unary_thread(const float * x, float * dst, int k, F f, int i) {
    if (i >= k) {
        return;
    }
    dst[i] = f(x[i]);
}

inline int unary_grid(int k) { return (k + UNARY_BLOCK_SIZE - 1) / UNARY_BLOCK_SIZE; }

} // namespace v3_cuda
