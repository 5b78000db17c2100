// The exponential rows (SiLU, the soft-max step) on sixteen lanes, for processors with AVX-512.
// Every lane takes the operations of the eight-lane form (the same polynomial, the same slow path,
// the same division) and the soft-max sum adds the eight-lane folds in the eight-lane order, so the
// results equal the AVX2 forms bit for bit; eight lanes left over run as one masked step, fewer
// than eight through the library's expf, as the AVX2 forms' tails do.
//
// Compiled with -mavx512f and called only after vec_has_avx512(): nothing here may be shared with
// the AVX2 code (the sixteen-lane wrapper and the exponential's instantiation for it are used by
// AVX-512 files only; no other header's inline helper is called).

// GCC 12's AVX-512 headers pass an undefined vector as the unused source of unmasked operations
// and then warn that it may be uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "simd-avx512.h"
#include "vec.h"

#include <immintrin.h>
#include <math.h>

namespace {

using S = simd::avx512;

constexpr __mmask16 k_low8 = 0x00ff;

// x / (1 + e^-x) lane by lane, -0 at -inf (where the quotient is NaN).
inline S::vf silu16(S::vf v) {
    const S::vf e = simd::expf<S>(S::sub(S::zero(), v));
    const S::vf r = S::div(v, S::add(S::set1(1.0f), e));
    return S::select(S::le(v, S::set1(-INFINITY)), S::set1(-0.0f), r);
}

// The eight-lane fold of the AVX2 wrapper: upper half onto lower, lanes 2, 3 onto 0, 1, lane 1
// onto 0.
inline float hsum_fold8(__m256 v) {
    const __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 r = _mm_add_ps(h, _mm_movehl_ps(h, h));
    return _mm_cvtss_f32(_mm_add_ss(r, _mm_movehdup_ps(r)));
}

} // namespace

void vec_silu_avx512(int n, float * y, const float * x) {
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        S::store(y + i, silu16(S::load(x + i)));
    }
    if (i + 8 <= n) {
        _mm512_mask_storeu_ps(y + i, k_low8, silu16(_mm512_maskz_loadu_ps(k_low8, x + i)));
        i += 8;
    }
    for (; i < n; ++i) {
        y[i] = x[i] == -INFINITY ? -0.0f : x[i] / (1.0f + expf(-x[i]));
    }
}

ggml_float vec_soft_max_avx512(int n, float * y, const float * x, float max) {
    const S::vf vmax = S::set1(max);
    ggml_float  sum = 0.0;
    int         i = 0;
    for (; i + 16 <= n; i += 16) {
        const S::vf e = simd::expf<S>(S::sub(S::load(x + i), vmax));
        S::store(y + i, e);
        sum += (ggml_float) hsum_fold8(_mm512_castps512_ps256(e));
        sum += (ggml_float) hsum_fold8(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(e), 1)));
    }
    if (i + 8 <= n) {
        const S::vf e = simd::expf<S>(S::sub(_mm512_maskz_loadu_ps(k_low8, x + i), vmax));
        _mm512_mask_storeu_ps(y + i, k_low8, e);
        sum += (ggml_float) hsum_fold8(_mm512_castps512_ps256(e));
        i += 8;
    }
    for (; i < n; ++i) {
        const float e = expf(x[i] - max);
        y[i] = e;
        sum += (ggml_float) e;
    }
    return sum;
}
