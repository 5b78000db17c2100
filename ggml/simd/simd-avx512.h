// The AVX-512 vector wrapper: sixteen float lanes per register, the operations of simd-avx2.h that
// the lane-wise kernels use (simd::expf among them). A lane mask is a float whose bits are all ones
// or all zeros, as in the eight-lane wrapper, so a template gives each lane the eight-lane result.
// Include it only in files compiled with -mavx512f whose code runs after a processor check: its
// inline functions must not stand in for any the rest of the library calls.
#pragma once

#include <immintrin.h>
#include <stdint.h>

namespace simd {

struct avx512 {
    using vf = __m512;
    using vi = __m512i;
    static constexpr int width = 16;

    static vf zero() { return _mm512_setzero_ps(); }
    static vf set1(float x) { return _mm512_set1_ps(x); }
    static vf load(const float * p) { return _mm512_loadu_ps(p); }
    static void store(float * p, vf v) { _mm512_storeu_ps(p, v); }

    // Exact widening of sixteen half-precision values.
    static vf load_f16(const uint16_t * p) {
        return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
    }
    // Exact widening of sixteen signed bytes.
    static vf load_i8(const int8_t * p) {
        return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))));
    }

    static vf add(vf a, vf b) { return _mm512_add_ps(a, b); }
    static vf sub(vf a, vf b) { return _mm512_sub_ps(a, b); }
    static vf mul(vf a, vf b) { return _mm512_mul_ps(a, b); }
    static vf div(vf a, vf b) { return _mm512_div_ps(a, b); }
    static vf fma(vf a, vf b, vf c) { return _mm512_fmadd_ps(a, b, c); }
    static vf fnma(vf a, vf b, vf c) { return _mm512_fnmadd_ps(a, b, c); }
    static vf abs(vf a) { return from_bits(_mm512_and_si512(bits(a), _mm512_set1_epi32(0x7fffffff))); }

    static vf mask(__mmask16 m) { return from_bits(_mm512_maskz_set1_epi32(m, -1)); }
    static __mmask16 lanes(vf m) { return _mm512_test_epi32_mask(bits(m), bits(m)); }
    static vf gt(vf a, vf b) { return mask(_mm512_cmp_ps_mask(a, b, _CMP_GT_OQ)); }
    static vf le(vf a, vf b) { return mask(_mm512_cmp_ps_mask(a, b, _CMP_LE_OQ)); }
    static bool any(vf m) { return lanes(m) != 0; }
    static vf select(vf m, vf a, vf b) { return _mm512_mask_blend_ps(lanes(m), b, a); } // m ? a : b
    static vf and_bits(vf a, vf b) { return from_bits(_mm512_and_si512(bits(a), bits(b))); }

    static vi bits(vf a) { return _mm512_castps_si512(a); }
    static vf from_bits(vi a) { return _mm512_castsi512_ps(a); }
    static vi set1_i(uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
    static vi add_i(vi a, vi b) { return _mm512_add_epi32(a, b); }
    static vi sub_i(vi a, vi b) { return _mm512_sub_epi32(a, b); }
    static vi shl23_i(vi a) { return _mm512_slli_epi32(a, 23); }
};

} // namespace simd
