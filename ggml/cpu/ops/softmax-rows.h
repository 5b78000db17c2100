// The first step of a soft-max row, written once over a vector wrapper: softmax.cpp instantiates
// it for the AVX2 wrapper, softmax-avx512.cpp for the sixteen-lane one. Every element takes the
// same operations at any width, and the largest of them is the same in any lane order (NaN passed
// over; the sign of a zero maximum never reaches a result: x - (+0) and x - (-0) have one
// exponential), so both give the same bits. Internal linkage: each file keeps its own copies.
#pragma once

#include "ggml-base.h"

#include <math.h>

namespace {

template <class S> typename S::vf load_mask(const float * p) { return S::load(p); }
template <class S> typename S::vf load_mask(const ggml_fp16_t * p) { return S::load_f16(p); }

// w = x·scale + slope·mask (mask in F16, F32 or absent), returning the largest w. A masked position
// (-inf) stays -inf whatever its score and slope (see ggml_alibi_mask_term).
// The elements after the last whole register are read through Tail (a width-1 wrapper: load and
// load_f16 on scalars).
template <class S, class Tail, typename M>
float scale_add_mask(int n, float * w, const float * x, float scale, float slope, const M * mask) {
    const typename S::vf vs = S::set1(scale), vm = S::set1(slope), masked = S::set1(-INFINITY);
    typename S::vf vmax = masked;
    int i = 0;
    for (; i + S::width <= n; i += S::width) {
        typename S::vf v = S::mul(S::load(x + i), vs);
        if (mask) {
            const typename S::vf m = load_mask<S>(mask + i);
            v = S::select(S::ne(m, masked), S::fma(m, vm, v), masked);
        }
        S::store(w + i, v);
        vmax = S::max(v, vmax);
    }
    float max = -INFINITY;
    alignas(32) float lanes[S::width];
    S::store(lanes, vmax);
    for (int l = 0; l < S::width; l++) {
        max = lanes[l] > max ? lanes[l] : max;
    }
    for (; i < n; i++) {
        float v = x[i] * scale;
        if (mask) {
            const float m = load_mask<Tail>(mask + i);
            v = m == -INFINITY ? -INFINITY : fmaf(m, slope, v);
        }
        w[i] = v;
        max = v > max ? v : max;
    }
    return max;
}

// w = x·scale + slope·mask with the mask in F16 (m16), F32 (m32) or absent (both null); returns
// the largest w.
template <class S, class Tail>
float soft_max_scale_mask(int n, float * w, const float * x, float scale, float slope, const ggml_fp16_t * m16,
                          const float * m32) {
    if (m16) {
        return scale_add_mask<S, Tail>(n, w, x, scale, slope, m16);
    }
    return m32 ? scale_add_mask<S, Tail>(n, w, x, scale, slope, m32)
               : scale_add_mask<S, Tail, float>(n, w, x, scale, slope, nullptr);
}

} // namespace

// soft_max_scale_mask on sixteen lanes (softmax-avx512.cpp), its bits; call it only where
// vec_has_avx512() holds.
float soft_max_scale_mask_avx512(int n, float * w, const float * x, float scale, float slope, const ggml_fp16_t * m16,
                                 const float * m32);
