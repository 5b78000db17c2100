// The AVX2/FMA/F16C vector wrapper: eight float lanes per register. Defines the same operations as
// simd-scalar.h, so kernels written as templates over a wrapper compile for either. Needs the
// library's -mavx2 -mfma -mf16c flags.
#pragma once

#include <immintrin.h>
#include <stdint.h>

namespace simd {

struct avx2 {
    using vf = __m256;  // eight floats
    using vi = __m256i; // eight 32-bit integers (bit patterns for the exponential)
    static constexpr int width = 8;

    static vf zero() { return _mm256_setzero_ps(); }
    static vf set1(float x) { return _mm256_set1_ps(x); }
    static vf load(const float * p) { return _mm256_loadu_ps(p); }
    static void store(float * p, vf v) { _mm256_storeu_ps(p, v); }

    // Exact widening of eight half-precision values.
    static vf load_f16(const uint16_t * p) {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
    }
    // Exact widening of eight bfloat16 values: their bits become the upper half of each float.
    static vf load_bf16(const uint16_t * p) {
        const __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
        return _mm256_castsi256_ps(_mm256_slli_epi32(w, 16));
    }

    // Eight floats rounded to half precision (nearest, ties to even), as the processor converts.
    static void store_f16(uint16_t * p, vf v) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }

    static vf add(vf a, vf b) { return _mm256_add_ps(a, b); }
    static vf sub(vf a, vf b) { return _mm256_sub_ps(a, b); }
    static vf mul(vf a, vf b) { return _mm256_mul_ps(a, b); }
    static vf div(vf a, vf b) { return _mm256_div_ps(a, b); }
    static vf fma(vf a, vf b, vf c) { return _mm256_fmadd_ps(a, b, c); }  // a*b + c, one rounding
    static vf fnma(vf a, vf b, vf c) { return _mm256_fnmadd_ps(a, b, c); } // c - a*b, one rounding
    static vf max(vf a, vf b) { return _mm256_max_ps(a, b); }
    static vf min(vf a, vf b) { return _mm256_min_ps(a, b); }
    static vf abs(vf a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }

    // Sum of the lanes: upper half onto lower half, then (l0 + l1) + (l2 + l3).
    static float hsum(vf v) {
        __m128 r = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        r = _mm_hadd_ps(r, r);
        r = _mm_hadd_ps(r, r);
        return _mm_cvtss_f32(r);
    }
    // Sum of the lanes by folding: upper half onto lower half, lanes 2, 3 onto 0, 1, lane 1 onto 0.
    static float hsum_fold(vf v) {
        __m128 r = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        r = _mm_add_ps(r, _mm_movehl_ps(r, r));
        r = _mm_add_ss(r, _mm_movehdup_ps(r));
        return _mm_cvtss_f32(r);
    }

    // Sum of the lanes in double: each lane widened exactly, so the sum loses nothing to the order.
    static double hsum_f64(vf v) {
        __m256d d = _mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v)), _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
        __m128d r = _mm_add_pd(_mm256_castpd256_pd128(d), _mm256_extractf128_pd(d, 1));
        r = _mm_add_sd(r, _mm_unpackhi_pd(r, r));
        return _mm_cvtsd_f64(r);
    }

    // A double-precision accumulator of eight lanes: floats are widened exactly and added.
    struct vd {
        __m256d lo, hi;
    };
    static vd zero_d() { return {_mm256_setzero_pd(), _mm256_setzero_pd()}; }
    static vd add_d(vd acc, vf v) {
        return {_mm256_add_pd(acc.lo, _mm256_cvtps_pd(_mm256_castps256_ps128(v))),
                _mm256_add_pd(acc.hi, _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)))};
    }
    static double hsum_d(vd acc) {
        const __m256d d = _mm256_add_pd(acc.lo, acc.hi);
        __m128d r = _mm_add_pd(_mm256_castpd256_pd128(d), _mm256_extractf128_pd(d, 1));
        r = _mm_add_sd(r, _mm_unpackhi_pd(r, r));
        return _mm_cvtsd_f64(r);
    }

    // Lane masks (all bits set where the comparison holds) and their use.
    static vf gt(vf a, vf b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
    static vf le(vf a, vf b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
    static vf ge(vf a, vf b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
    static bool any(vf m) { return _mm256_movemask_ps(m) != 0; }
    static vf select(vf m, vf a, vf b) { return _mm256_blendv_ps(b, a, m); } // m ? a : b
    static vf and_bits(vf a, vf b) { return _mm256_and_ps(a, b); }

    static vi bits(vf a) { return _mm256_castps_si256(a); }
    static vf from_bits(vi a) { return _mm256_castsi256_ps(a); }
    static vi set1_i(uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
    static vi add_i(vi a, vi b) { return _mm256_add_epi32(a, b); }
    static vi sub_i(vi a, vi b) { return _mm256_sub_epi32(a, b); }
    static vi shl23_i(vi a) { return _mm256_slli_epi32(a, 23); }
};

} // namespace simd
