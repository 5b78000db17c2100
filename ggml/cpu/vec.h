// Row primitives under the CPU kernels: element-wise maps and reductions written once as templates
// over the SIMD wrapper (simd::native for speed, simd::scalar for the reference), the scaled
// accumulation of 32 rows, and the exponentiate-and-sum step of a soft-max row. The float dot
// products live with the type traits (ggml-quants-float.h). Rows are contiguous, unaligned.
#pragma once

#include "ggml.h"
#include "ggml-quants-float.h"

#include "simd.h"
#include "simd-expf.h"

#include <cmath>

typedef double ggml_float;

#define GGML_F32_EPR        8  // lanes per register
#define GGML_F32_ARR        4  // registers per main-loop step
#define GGML_F32_STEP       32 // elements per main-loop step
#define GGML_VEC_MAD_UNROLL 32 // rows of ggml_vec_mad_f32_unroll

extern "C" {

// y[i] += sum over k < 32 of x_k[i] * v_k; row x_k starts xs*k bytes after xv, v_k is the float
// vs*k bytes after vv.
void ggml_vec_mad_f32_unroll(int n, int xs, int vs, float * y, const float * xv, const float * vv);

// y[i] = exp(x[i] - max); returns the sum of the y[i] in double. The caller divides by it.
ggml_float ggml_vec_soft_max_f32(int n, float * y, const float * x, float max);

} // extern "C"

// Whether the processor runs the library's AVX-512F forms (the operating system's saving of the
// 512-bit registers included): the one check behind every such choice in this layer.
bool vec_has_avx512();

// ggml_vec_soft_max_f32 for k rows of n (1 <= k <= 4): sum[r] the sum of row r, every bit the
// one-row call's. Where the processor has AVX-512 the rows' sums are added side by side.
void ggml_vec_soft_max_rows_f32(int n, int k, float * const * y, const float * const * x, const float * max,
                                ggml_float * sum);

// The same rows on sixteen lanes (vec-avx512.cpp), bit for bit the results of vec::silu and
// vec::soft_max on simd::native; call them only where vec_has_avx512() holds.
void       vec_silu_avx512(int n, float * y, const float * x);
ggml_float vec_soft_max_avx512(int n, float * y, const float * x, float max);
// vec_soft_max_avx512 for k rows of n (1 <= k <= 4) at once: sum[r] for row r, every bit as one
// row alone gives.
void vec_soft_max_rows_avx512(int n, int k, float * const * y, const float * const * x, const float * max,
                              ggml_float * sum);

namespace vec {

// Asks for the cache lines of a row's first 32 KiB at once (more would not stay in L1). The norms
// of a decoding step sum a row a product has just written on the other cores, in a loop bound by
// its additions' latency: its loads cross over a few lines at a time; asked for together, the
// transfers overlap (an 8 KiB row from 14 other cores: about half the time here). Element-wise
// loops keep enough loads in flight by themselves and gain nothing from it. Each line is asked for
// by an instruction of its own: the compiler drops prefetch builtins from loops it reshapes.
inline void prefetch_row(const void * p, size_t n_bytes) {
    const size_t n = n_bytes < 32768 ? n_bytes : 32768;
    // Every line the row touches, the last one too when the row does not start on a line.
    const size_t first = (size_t) ((uintptr_t) p % 64);
    const char * c     = (const char *) ((uintptr_t) p - first);
    for (size_t i = 0; i < first + n; i += 64) {
#if defined(__x86_64__) || defined(__i386__)
        __asm__ volatile("prefetcht0 %0" : : "m"(c[i]));
#else
        __builtin_prefetch(c + i);
#endif
    }
}

// Calls a functor's lane operation on wrapper S. A functor holds at most the constants of its
// operation (op_scale's factor), never lane data, so one object serves every wrapper.
template <class S, class F, class... A>
typename S::vf apply(const F & f, A... a) {
    return f.template operator()<S>(a...);
}

// y = f(x) lane-wise: whole registers of S, then the tail on the width-1 wrapper.
template <class S, class F>
void map1(int n, float * y, const float * x, const F & f) {
    int i = 0;
    for (; i + S::width <= n; i += S::width) {
        S::store(y + i, apply<S>(f, S::load(x + i)));
    }
    for (; i < n; ++i) {
        y[i] = apply<simd::scalar>(f, x[i]);
    }
}

// z = f(x, y) lane-wise.
template <class S, class F>
void map2(int n, float * z, const float * x, const float * y, const F & f) {
    int i = 0;
    for (; i + S::width <= n; i += S::width) {
        S::store(z + i, apply<S>(f, S::load(x + i), S::load(y + i)));
    }
    for (; i < n; ++i) {
        z[i] = apply<simd::scalar>(f, x[i], y[i]);
    }
}

struct op_add { template <class S> typename S::vf operator()(typename S::vf a, typename S::vf b) const { return S::add(a, b); } };
struct op_sub { template <class S> typename S::vf operator()(typename S::vf a, typename S::vf b) const { return S::sub(a, b); } };
struct op_mul { template <class S> typename S::vf operator()(typename S::vf a, typename S::vf b) const { return S::mul(a, b); } };
struct op_div { template <class S> typename S::vf operator()(typename S::vf a, typename S::vf b) const { return S::div(a, b); } };
struct op_identity { template <class S> typename S::vf operator()(typename S::vf a) const { return a; } };
struct op_sqr { template <class S> typename S::vf operator()(typename S::vf a) const { return S::mul(a, a); } };
struct op_scale {
    float s;
    template <class S> typename S::vf operator()(typename S::vf a) const { return S::mul(a, S::set1(s)); }
};
struct op_add_scalar {
    float v;
    template <class S> typename S::vf operator()(typename S::vf a) const { return S::add(a, S::set1(v)); }
};

template <class S = simd::native> void add(int n, float * z, const float * x, const float * y) { map2<S>(n, z, x, y, op_add{}); }
template <class S = simd::native> void sub(int n, float * z, const float * x, const float * y) { map2<S>(n, z, x, y, op_sub{}); }
template <class S = simd::native> void mul(int n, float * z, const float * x, const float * y) { map2<S>(n, z, x, y, op_mul{}); }
template <class S = simd::native> void div(int n, float * z, const float * x, const float * y) { map2<S>(n, z, x, y, op_div{}); }
template <class S = simd::native> void sqr(int n, float * y, const float * x) { map1<S>(n, y, x, op_sqr{}); }
template <class S = simd::native> void scale(int n, float * y, const float * x, float s) { map1<S>(n, y, x, op_scale{s}); }
template <class S = simd::native> void add_scalar(int n, float * y, const float * x, float v) { map1<S>(n, y, x, op_add_scalar{v}); }

// y = x / (1 + e^-x): whole registers through the polynomial exponential, the tail (fewer than a
// register) through the library's expf. On simd::scalar the whole row takes the polynomial, which
// makes it the lane-by-lane reference of the vector path. At -inf the quotient is -inf / inf, NaN,
// where the function tends to -0 (the value it has from about -88 down already).
template <class S = simd::native>
void silu(int n, float * y, const float * x) {
    int i = 0;
    for (; i + S::width <= n; i += S::width) {
        const typename S::vf v = S::load(x + i);
        const typename S::vf e = simd::expf<S>(S::sub(S::zero(), v));
        const typename S::vf r = S::div(v, S::add(S::set1(1.0f), e));
        S::store(y + i, S::select(S::le(v, S::set1(-INFINITY)), S::set1(-0.0f), r));
    }
    for (; i < n; ++i) {
        y[i] = x[i] == -INFINITY ? -0.0f : x[i] / (1.0f + expf(-x[i]));
    }
}

// Sum of f(x) accumulated in double, lane by lane in two independent accumulators (the widening
// adds are latency-bound), then across the lanes; the tail in double too.
template <class S, class F>
ggml_float sum_map(int n, const float * x, F f) {
    typename S::vd acc0 = S::zero_d(), acc1 = S::zero_d();
    int i = 0;
    for (; i + 2 * S::width <= n; i += 2 * S::width) {
        acc0 = S::add_d(acc0, apply<S>(f, S::load(x + i)));
        acc1 = S::add_d(acc1, apply<S>(f, S::load(x + i + S::width)));
    }
    for (; i + S::width <= n; i += S::width) {
        acc0 = S::add_d(acc0, apply<S>(f, S::load(x + i)));
    }
    ggml_float s = S::hsum_d(acc0) + S::hsum_d(acc1);
    for (; i < n; ++i) {
        s += (ggml_float) apply<simd::scalar>(f, x[i]);
    }
    return s;
}

template <class S = simd::native>
ggml_float sum(int n, const float * x) {
    return sum_map<S>(n, x, op_identity{});
}

// Sum of the single-precision squares x[i]^2, accumulated in double.
template <class S = simd::native>
ggml_float sum_sq(int n, const float * x) {
    return sum_map<S>(n, x, op_sqr{});
}

// The strides are 64-bit here: a kernel's row strides can pass the int of the C entry point.
template <class S = simd::native>
void mad_f32_unroll(int n, int64_t xs, int64_t vs, float * y, const float * xv, const float * vv) {
    constexpr int K = GGML_VEC_MAD_UNROLL;
    constexpr int STEP = 4 * S::width;
    const float * x[K];
    typename S::vf v[K];
    for (int k = 0; k < K; ++k) {
        x[k] = (const float *) ((const char *) xv + (size_t) xs * k);
        v[k] = S::set1(*(const float *) ((const char *) vv + (size_t) vs * k));
    }
    // Each y element gets its 32 products in k order, on every path.
    const int np = n - n % STEP;
    for (int i = 0; i < np; i += STEP) {
        // Four output registers, each its own chain of 32 fused multiply-adds.
        typename S::vf acc[4];
        for (int j = 0; j < 4; ++j) {
            acc[j] = S::load(y + i + j * S::width);
        }
        for (int k = 0; k < K; ++k) {
            for (int j = 0; j < 4; ++j) {
                acc[j] = S::fma(S::load(x[k] + i + j * S::width), v[k], acc[j]);
            }
        }
        for (int j = 0; j < 4; ++j) {
            S::store(y + i + j * S::width, acc[j]);
        }
    }
    for (int k = 0; k < K; ++k) {
        const float vk = *(const float *) ((const char *) vv + (size_t) vs * k);
        for (int i = np; i < n; ++i) {
            y[i] += x[k][i] * vk;
        }
    }
}

// Whether some x[i] is NaN. The soft-max rows' maxima pass NaN over, so a row whose maximum is
// -inf may still hold one; only such rows ask.
inline bool has_nan(int64_t n, const float * x) {
    for (int64_t i = 0; i < n; i++) {
        if (std::isnan(x[i])) {
            return true;
        }
    }
    return false;
}

template <class S = simd::native>
ggml_float soft_max(int n, float * y, const float * x, float max) {
    ggml_float sum = 0.0;
    int i = 0;
    for (; i + S::width <= n; i += S::width) {
        const typename S::vf e = simd::expf<S>(S::sub(S::load(x + i), S::set1(max)));
        S::store(y + i, e);
        sum += (ggml_float) S::hsum_fold(e);
    }
    for (; i < n; ++i) {
        const float e = expf(x[i] - max);
        y[i] = e;
        sum += (ggml_float) e;
    }
    return sum;
}

} // namespace vec

// The C-named forms on the widest wrapper of the build.
inline void ggml_vec_add_f32(int n, float * z, const float * x, const float * y) { vec::add(n, z, x, y); }
inline void ggml_vec_sub_f32(int n, float * z, const float * x, const float * y) { vec::sub(n, z, x, y); }
inline void ggml_vec_mul_f32(int n, float * z, const float * x, const float * y) { vec::mul(n, z, x, y); }
inline void ggml_vec_div_f32(int n, float * z, const float * x, const float * y) { vec::div(n, z, x, y); }
inline void ggml_vec_acc_f32(int n, float * y, const float * x) { vec::add(n, y, y, x); }
inline void ggml_vec_sqr_f32(int n, float * y, const float * x) { vec::sqr(n, y, x); }
inline void ggml_vec_scale_f32(int n, float * y, float v) { vec::scale(n, y, y, v); }
inline void ggml_vec_add1_f32(int n, float * y, const float * x, float v) { vec::add_scalar(n, y, x, v); }
inline void ggml_vec_silu_f32(int n, float * y, const float * x) { vec::silu(n, y, x); }
inline void ggml_vec_sum_f32_ggf(int n, ggml_float * s, const float * x) { *s = vec::sum(n, x); }
