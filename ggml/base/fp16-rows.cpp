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

void ggml_fp32_to_bf16_row(const float * x, ggml_bf16_t * y, int64_t n) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i lo = avx2::bf16_bits(_mm256_loadu_ps(x + i));
        const __m256i hi = avx2::bf16_bits(_mm256_loadu_ps(x + i + 8));
        // packus works per 128-bit lane; the permute restores element order.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xd8);
        _mm256_storeu_si256((__m256i *) (y + i), packed);
    }
    for (; i + 8 <= n; i += 8) {
        avx2::store_bf16(&y[i].bits, _mm256_loadu_ps(x + i));
    }
    for (; i < n; ++i) {
        y[i] = GGML_FP32_TO_BF16(x[i]);
    }
}
