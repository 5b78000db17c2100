// Array conversions between float, half and bfloat16. Each vector loop must give exactly what the
// scalar conversion in ggml-base.h gives for every input (that scalar form is the reference); the
// tails run the scalar form itself.
#include "ggml-base.h"
#include "simd-avx2.h"

using simd::avx2;

void ggml_fp16_to_fp32_row(const ggml_fp16_t * x, float * y, int64_t n) {
    int64_t i = 0;
    // F16C widening is exact, so it agrees with the lookup table entry for entry.
    for (; i + 8 <= n; i += 8) {
        avx2::store(y + i, avx2::load_f16(x + i));
    }
    for (; i < n; ++i) {
        y[i] = GGML_COMPUTE_FP16_TO_FP32(x[i]);
    }
}

void ggml_fp32_to_fp16_row(const float * x, ggml_fp16_t * y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        avx2::store_f16(y + i, avx2::load(x + i));
    }
    for (; i + 4 <= n; i += 4) {
        _mm_storel_epi64((__m128i *) (y + i),
                         _mm_cvtps_ph(_mm_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
    for (; i < n; ++i) {
        y[i] = GGML_FP32_TO_FP16(x[i]);
    }
}

void ggml_bf16_to_fp32_row(const ggml_bf16_t * x, float * y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        avx2::store(y + i, avx2::load_bf16(&x[i].bits));
    }
    for (; i < n; ++i) {
        y[i] = GGML_BF16_TO_FP32(x[i]);
    }
}

// Eight lanes of the scalar rule: NaN -> quiet NaN, zero exponent -> signed zero, else round to
// nearest even. Returns the eight 16-bit results in the low halves of the 32-bit lanes.
static inline __m256i bf16_from_f32x8(__m256 v) {
    const __m256i u        = _mm256_castps_si256(v);
    const __m256i abs      = _mm256_and_si256(u, _mm256_set1_epi32(0x7fffffff));
    // Signed compare is safe: abs is below 2^31.
    const __m256i is_nan   = _mm256_cmpgt_epi32(abs, _mm256_set1_epi32(0x7f800000));
    const __m256i is_small = _mm256_cmpeq_epi32(_mm256_and_si256(u, _mm256_set1_epi32(0x7f800000)), _mm256_setzero_si256());

    const __m256i nan_bits  = _mm256_or_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(0x40));
    const __m256i zero_bits = _mm256_srli_epi32(_mm256_and_si256(u, _mm256_set1_epi32((int) 0x80000000u)), 16);
    const __m256i odd       = _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(1));
    const __m256i rounded   = _mm256_srli_epi32(
        _mm256_add_epi32(u, _mm256_add_epi32(_mm256_set1_epi32(0x7fff), odd)), 16);

    __m256i r = _mm256_blendv_epi8(rounded, zero_bits, is_small);
    r = _mm256_blendv_epi8(r, nan_bits, is_nan);
    return r;
}

void ggml_fp32_to_bf16_row(const float * x, ggml_bf16_t * y, int64_t n) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i lo = bf16_from_f32x8(_mm256_loadu_ps(x + i));
        const __m256i hi = bf16_from_f32x8(_mm256_loadu_ps(x + i + 8));
        // packus works per 128-bit lane; the permute restores element order.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xd8);
        _mm256_storeu_si256((__m256i *) (y + i), packed);
    }
    for (; i + 8 <= n; i += 8) {
        const __m256i r = bf16_from_f32x8(_mm256_loadu_ps(x + i));
        const __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
        _mm_storeu_si128((__m128i *) (y + i), packed);
    }
    for (; i < n; ++i) {
        y[i] = GGML_FP32_TO_BF16(x[i]);
    }
}
