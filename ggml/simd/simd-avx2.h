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
    // Exact widening of eight signed bytes.
    static vf load_i8(const int8_t * p) {
        return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))));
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
    // Eight floats to bfloat16 by the scalar rule: NaN -> quiet NaN, zero exponent -> signed zero,
    // else nearest with ties to even. The results in the low halves of the 32-bit lanes.
    static __m256i bf16_bits(vf v) {
        const __m256i u = _mm256_castps_si256(v);
        const __m256i hi = _mm256_srli_epi32(u, 16);
        // Signed compare is safe: the absolute value is below 2^31.
        const __m256i is_nan = _mm256_cmpgt_epi32(_mm256_and_si256(u, _mm256_set1_epi32(0x7fffffff)),
                                                  _mm256_set1_epi32(0x7f800000));
        const __m256i is_small = _mm256_cmpeq_epi32(_mm256_and_si256(u, _mm256_set1_epi32(0x7f800000)),
                                                    _mm256_setzero_si256());
        const __m256i odd = _mm256_and_si256(hi, _mm256_set1_epi32(1));
        __m256i r = _mm256_srli_epi32(_mm256_add_epi32(u, _mm256_add_epi32(_mm256_set1_epi32(0x7fff), odd)), 16);
        r = _mm256_blendv_epi8(r, _mm256_and_si256(hi, _mm256_set1_epi32(0x8000)), is_small);
        return _mm256_blendv_epi8(r, _mm256_or_si256(hi, _mm256_set1_epi32(0x40)), is_nan);
    }
    static void store_bf16(uint16_t * p, vf v) {
        const __m256i r = bf16_bits(v);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p),
                         _mm_packus_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1)));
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
    // hsum of eight registers at once: lane r of the result is hsum(v[r]), every addition the one
    // hsum makes with its operands in the same order.
    static vf hsum_each(const vf * v) {
        vf half[4]; // the halves of v[q] added in the low 128 bits, those of v[q + 4] in the high
        for (int q = 0; q < 4; ++q) {
            half[q] = _mm256_add_ps(_mm256_permute2f128_ps(v[q], v[q + 4], 0x20), _mm256_permute2f128_ps(v[q], v[q + 4], 0x31));
        }
        return _mm256_hadd_ps(_mm256_hadd_ps(half[0], half[1]), _mm256_hadd_ps(half[2], half[3]));
    }
    // Sum of the lanes by folding: upper half onto lower half, lanes 2, 3 onto 0, 1, lane 1 onto 0,
    // that is ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)). The fixed order of the quantised
    // dots and the tiled products: their scalar references add in it.
    static float hsum_fold(vf v) {
        return hsum_fold4(_mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1)));
    }
    // hsum_fold of eight registers at once: lane r of the result is hsum_fold(v[r]), every addition
    // the one hsum_fold makes with its operands in the same order.
    static vf hsum_fold_each(const vf * v) {
        vf half[4]; // the halves of v[q] added in the low 128 bits, those of v[q + 4] in the high
        for (int q = 0; q < 4; ++q) {
            half[q] = _mm256_add_ps(_mm256_permute2f128_ps(v[q], v[q + 4], 0x20), _mm256_permute2f128_ps(v[q], v[q + 4], 0x31));
        }
        // Lanes 2, 3 onto 0, 1 (of two registers at once), then lane 1 onto 0.
        const vf a = _mm256_add_ps(_mm256_shuffle_ps(half[0], half[1], 0x44), _mm256_shuffle_ps(half[0], half[1], 0xee));
        const vf b = _mm256_add_ps(_mm256_shuffle_ps(half[2], half[3], 0x44), _mm256_shuffle_ps(half[2], half[3], 0xee));
        return _mm256_add_ps(_mm256_shuffle_ps(a, b, 0x88), _mm256_shuffle_ps(a, b, 0xdd));
    }
    // The same fold over four lanes: (l0 + l2) + (l1 + l3).
    static float hsum_fold4(__m128 v) {
        const __m128 r = _mm_add_ps(v, _mm_movehl_ps(v, v));
        return _mm_cvtss_f32(_mm_add_ss(r, _mm_movehdup_ps(r)));
    }

    // Largest lane by the same fold (upper half first). max_ps answers its second operand when either
    // is NaN, so the operand order is part of the result for NaN lanes.
    static float hmax_fold(vf v) {
        __m128 r = _mm_max_ps(_mm256_extractf128_ps(v, 1), _mm256_castps256_ps128(v));
        r = _mm_max_ps(r, _mm_movehl_ps(r, r));
        return _mm_cvtss_f32(_mm_max_ss(r, _mm_movehdup_ps(r)));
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
    // The eight lanes of the accumulator, in order.
    static void store_d(double * p, vd acc) {
        _mm256_storeu_pd(p, acc.lo);
        _mm256_storeu_pd(p + 4, acc.hi);
    }

    // Lane masks (all bits set where the comparison holds) and their use.
    static vf gt(vf a, vf b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
    static vf le(vf a, vf b) { return _mm256_cmp_ps(a, b, _CMP_LE_OQ); }
    static vf ge(vf a, vf b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
    static vf ne(vf a, vf b) { return _mm256_cmp_ps(a, b, _CMP_NEQ_UQ); } // a != b, true for NaN
    static bool any(vf m) { return _mm256_movemask_ps(m) != 0; }
    static unsigned lane_bits(vf m) { return (unsigned) _mm256_movemask_ps(m); } // lane l at bit l
    static vf select(vf m, vf a, vf b) { return _mm256_blendv_ps(b, a, m); } // m ? a : b
    static vf and_bits(vf a, vf b) { return _mm256_and_ps(a, b); }

    static vi bits(vf a) { return _mm256_castps_si256(a); }
    static vf from_bits(vi a) { return _mm256_castsi256_ps(a); }
    static vi set1_i(uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
    static vi add_i(vi a, vi b) { return _mm256_add_epi32(a, b); }
    static vi sub_i(vi a, vi b) { return _mm256_sub_epi32(a, b); }
    static vi shl23_i(vi a) { return _mm256_slli_epi32(a, 23); }

    // Integer dots of 32 bytes into eight 32-bit lanes: lane k sums the products of bytes 4k..4k+3,
    // exactly. The quantised dots and the 8-bit tiled products scale these lanes per block.

    // Signed x by signed y through the sign trick: x's sign moves onto y, so |x| (given, as the
    // caller may reuse it) multiplies unsigned. Exact unless y holds -128 where x is negative, as
    // 8-bit negation leaves -128 as it is.
    static __m256i dot_i8_sign_trick(__m256i abs_x, __m256i x, __m256i y) {
        return _mm256_madd_epi16(_mm256_maddubs_epi16(abs_x, _mm256_sign_epi8(y, x)), _mm256_set1_epi16(1));
    }
    // The same lanes exact for every byte: products widened to 16 bits; hadd gives lanes
    // 0 1 4 5 | 2 3 6 7 and the permute restores 0..7.
    static __m256i dot_i8_widened(__m256i x, __m256i y) {
        const __m256i lo = _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm256_castsi256_si128(x)),
                                             _mm256_cvtepi8_epi16(_mm256_castsi256_si128(y)));
        const __m256i hi = _mm256_madd_epi16(_mm256_cvtepi8_epi16(_mm256_extracti128_si256(x, 1)),
                                             _mm256_cvtepi8_epi16(_mm256_extracti128_si256(y, 1)));
        return _mm256_permute4x64_epi64(_mm256_hadd_epi32(lo, hi), _MM_SHUFFLE(3, 1, 2, 0));
    }
    // Exact for every pair: the sign trick, or the widened form when y holds -128.
    static __m256i dot_i8(__m256i x, __m256i y) {
        const __m256i has_min = _mm256_cmpeq_epi8(y, _mm256_set1_epi8(-128));
        if (__builtin_expect(!_mm256_testz_si256(has_min, has_min), 0)) {
            return dot_i8_widened(x, y);
        }
        return dot_i8_sign_trick(_mm256_sign_epi8(x, x), x, y);
    }
    // Unsigned u by signed y; exact while u stays below 128 (the format codes do), as its 16-bit pair
    // sums cannot saturate then.
    static __m256i dot_u8_i8(__m256i u, __m256i y) {
        return _mm256_madd_epi16(_mm256_maddubs_epi16(u, y), _mm256_set1_epi16(1));
    }
};

} // namespace simd
