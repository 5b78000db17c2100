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

// The soft-max step's tails of one row from element i: eight lanes as one masked step, then one
// by one, each adding to sum in the eight-lane order.
ggml_float soft_max_tail(int n, int i, float * y, const float * x, float max, ggml_float sum) {
    if (i + 8 <= n) {
        const S::vf e = simd::expf<S>(S::sub(_mm512_maskz_loadu_ps(k_low8, x + i), S::set1(max)));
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

// hsum_fold8 of the eight eight-lane halves of v[0..3] at once: lane 2r of the result is the fold
// of the lower half of v[r], lane 2r + 1 of its upper half, each addition hsum_fold8's with its
// operands in the same order.
inline __m256 fold8_each(const S::vf * v) {
    // 128-bit lane 2r + j of h: quarters 2j and 2j + 1 of v[r] added (the halves' upper onto lower).
    __m512 h[2];
    for (int q = 0; q < 2; q++) {
        const __m512 a = v[2 * q], b = v[2 * q + 1];
        h[q] = _mm512_add_ps(_mm512_shuffle_f32x4(a, b, 0x88), _mm512_shuffle_f32x4(a, b, 0xdd));
    }
    // Elements 2, 3 onto 0, 1 (of h[0] into elements 0, 1 of r, of h[1] into 2, 3), then 1 onto 0
    // and 3 onto 2.
    const __m512 r = _mm512_add_ps(_mm512_shuffle_ps(h[0], h[1], 0x44), _mm512_shuffle_ps(h[0], h[1], 0xee));
    const __m512 f = _mm512_add_ps(_mm512_shuffle_ps(r, r, 0xa0), _mm512_shuffle_ps(r, r, 0xf5));
    // Element 0 of each 128-bit lane of h[0] sits at 4·lane, of h[1] at 4·lane + 2.
    const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 2, 6, 10, 14, 0, 0, 0, 0, 0, 0, 0, 0);
    return _mm512_castps512_ps256(_mm512_permutexvar_ps(order, f));
}

// The whole sixteen-lane steps of K rows, their sums side by side: each row's sum is a chain of
// its own, and interleaved no row's additions wait on another's. Returns where the tails start.
template <int K>
int soft_max_rows(int n, float * const * y, const float * const * x, const float * max, ggml_float * sum) {
    S::vf vmax[K];
    for (int r = 0; r < K; r++) {
        vmax[r] = S::set1(max[r]);
        sum[r] = 0.0;
    }
    alignas(32) float folds[8];
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        S::vf e[4];
        for (int r = 0; r < 4; r++) {
            e[r] = r < K ? simd::expf<S>(S::sub(S::load(x[r] + i), vmax[r])) : S::zero();
        }
        for (int r = 0; r < K; r++) {
            S::store(y[r] + i, e[r]);
        }
        _mm256_store_ps(folds, fold8_each(e));
        for (int r = 0; r < K; r++) {
            sum[r] += (ggml_float) folds[2 * r];
            sum[r] += (ggml_float) folds[2 * r + 1];
        }
    }
    return i;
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
    return soft_max_tail(n, i, y, x, max, sum);
}

void vec_soft_max_rows_avx512(int n, int k, float * const * y, const float * const * x, const float * max,
                              ggml_float * sum) {
    int i = 0;
    switch (k) {
        case 1: sum[0] = vec_soft_max_avx512(n, y[0], x[0], max[0]); return;
        case 2: i = soft_max_rows<2>(n, y, x, max, sum); break;
        case 3: i = soft_max_rows<3>(n, y, x, max, sum); break;
        default: i = soft_max_rows<4>(n, y, x, max, sum); break;
    }
    for (int r = 0; r < k; r++) {
        sum[r] = soft_max_tail(n, i, y[r], x[r], max[r], sum[r]);
    }
}
