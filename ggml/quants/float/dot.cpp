// Dot products of F32, F16 and BF16 rows, written once over the SIMD wrapper. The main loop keeps
// four independent accumulators (32 elements per step on AVX2) to hide the latency of the fused
// multiply-add; leftovers are added after the horizontal sum: F32 ones in single precision, half
// and bfloat16 ones into a double sum. Half leftovers are widened by computation (exactly what the
// conversion table holds), so the traits' dot is right even before the first ggml_init.
#include "ggml-quants-float.h"
#include "ggml-base.h"

#include "simd.h"

#include <cmath>

namespace {

// Widening loads of one register from each element type.
template <class S> struct loader_f32 {
    static typename S::vf load(const float * p) { return S::load(p); }
};
template <class S> struct loader_f16 {
    static typename S::vf load(const ggml_fp16_t * p) { return S::load_f16(p); }
};
template <class S> struct loader_bf16 {
    static typename S::vf load(const ggml_bf16_t * p) { return S::load_bf16(&p->bits); }
};

// Four-accumulator sum over the first np elements, np a multiple of 4 registers.
template <class S, class L, class T>
typename S::vf dot_main(int np, const T * x, const T * y) {
    constexpr int W = S::width;
    typename S::vf acc[4] = {S::zero(), S::zero(), S::zero(), S::zero()};
    for (int i = 0; i < np; i += 4 * W) {
        for (int j = 0; j < 4; ++j) {
            acc[j] = S::fma(L::load(x + i + j * W), L::load(y + i + j * W), acc[j]);
        }
    }
    return S::add(S::add(acc[0], acc[1]), S::add(acc[2], acc[3]));
}

template <class S>
float dot_f32(int n, const float * x, const float * y) {
    const int np = n - n % (4 * S::width);
    float sum = S::hsum(dot_main<S, loader_f32<S>>(np, x, y));
    for (int i = np; i < n; ++i) {
        sum = std::fma(x[i], y[i], sum);
    }
    return sum;
}

template <class S>
float dot_f16(int n, const ggml_fp16_t * x, const ggml_fp16_t * y) {
    const int np = n - n % (4 * S::width);
    double sum = S::hsum(dot_main<S, loader_f16<S>>(np, x, y));
    for (int i = np; i < n; ++i) {
        sum += (double) (GGML_COMPUTE_FP16_TO_FP32(x[i]) * GGML_COMPUTE_FP16_TO_FP32(y[i]));
    }
    return (float) sum;
}

template <class S>
float dot_bf16(int n, const ggml_bf16_t * x, const ggml_bf16_t * y) {
    const int np = n - n % (4 * S::width);
    double sum = S::hsum_fold(dot_main<S, loader_bf16<S>>(np, x, y));
    for (int i = np; i < n; ++i) {
        sum += (double) (GGML_BF16_TO_FP32(x[i]) * GGML_BF16_TO_FP32(y[i]));
    }
    return (float) sum;
}

} // namespace

void ggml_vec_dot_f32(int n, float * s, size_t bs, const float * x, size_t bx, const float * y, size_t by, int nrc) {
    GGML_UNUSED(bs), GGML_UNUSED(bx), GGML_UNUSED(by), GGML_UNUSED(nrc);
    s[0] = dot_f32<simd::native>(n, x, y);
}

void ggml_vec_dot_f16(int n, float * s, size_t bs, const ggml_fp16_t * x, size_t bx, const ggml_fp16_t * y, size_t by, int nrc) {
    GGML_UNUSED(bs), GGML_UNUSED(bx), GGML_UNUSED(by), GGML_UNUSED(nrc);
    s[0] = dot_f16<simd::native>(n, x, y);
}

void ggml_vec_dot_bf16(int n, float * s, size_t bs, const ggml_bf16_t * x, size_t bx, const ggml_bf16_t * y, size_t by, int nrc) {
    GGML_UNUSED(bs), GGML_UNUSED(bx), GGML_UNUSED(by), GGML_UNUSED(nrc);
    s[0] = dot_bf16<simd::native>(n, x, y);
}

float ggml_vec_dot_f32_scalar(int n, const float * x, const float * y) {
    return dot_f32<simd::scalar>(n, x, y);
}

float ggml_vec_dot_f16_scalar(int n, const ggml_fp16_t * x, const ggml_fp16_t * y) {
    return dot_f16<simd::scalar>(n, x, y);
}

float ggml_vec_dot_bf16_scalar(int n, const ggml_bf16_t * x, const ggml_bf16_t * y) {
    return dot_bf16<simd::scalar>(n, x, y);
}
