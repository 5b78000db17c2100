// The Q8_K activation format of the 256-value formats: codes -127..127 from iscale = -127 / max
// (max the first value of largest magnitude), d = 1 / iscale, and the sums of each 16 codes that
// the k-quant dot products use for their minimums. It runs on every activation row of a k-quant
// product, so it works eight values at a time; the results are those of the scalar definition
// (the rounding is the same add-and-mask as nearest_integer, the narrowing keeps the low byte).
#include "ggml-quants-blocks.h"
#include "scale-search.h"
#include "simd-avx2.h"

#include <immintrin.h>
#include <math.h>

namespace {

// The first value whose magnitude is the block's largest, with its sign; 0 for an all-zero block.
float first_largest(const float * x, float & amax_out) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 m = _mm256_setzero_ps();
    for (int j = 0; j < QK_K; j += 8) {
        m = _mm256_max_ps(m, _mm256_andnot_ps(sign, _mm256_loadu_ps(x + j)));
    }
    const float amax = simd::avx2::hmax_fold(m);
    amax_out = amax;
    const __m256 target = _mm256_set1_ps(amax);
    for (int j = 0; j < QK_K; j += 8) {
        const int hit = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_andnot_ps(sign, _mm256_loadu_ps(x + j)), target, _CMP_EQ_OQ));
        if (hit) {
            return x[j + __builtin_ctz((unsigned) hit)];
        }
    }
    // Only NaN inputs get here (no value compares equal); the scalar scan ignores NaNs the same way.
    float best = 0.0f, max = 0.0f;
    for (int j = 0; j < QK_K; ++j) {
        if (best < fabsf(x[j])) {
            best = fabsf(x[j]);
            max = x[j];
        }
    }
    amax_out = best;
    return max;
}

} // namespace

void quantize_row_q8_K_reference(const float * x, block_q8_K * y, int64_t k) {
    const __m256 magic = _mm256_set1_ps(12582912.0f);
    const __m256i mantissa = _mm256_set1_epi32(0x007fffff);
    const __m256i bias = _mm256_set1_epi32(0x00400000);
    const __m256i top = _mm256_set1_epi32(127);
    // Byte 0 of each 32-bit lane, per 128-bit half.
    const __m256i low_bytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                               0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    for (int64_t i = 0; i < k / QK_K; ++i, x += QK_K) {
        float amax;
        const float max = first_largest(x, amax);
        if (amax == 0.0f) {
            memset(&y[i], 0, sizeof(y[i]));
            continue;
        }
        const float iscale = -127.0f / max;
        const __m256 s = _mm256_set1_ps(iscale);
        for (int j = 0; j < QK_K; j += 8) {
            const __m256 v = _mm256_add_ps(_mm256_mul_ps(s, _mm256_loadu_ps(x + j)), magic);
            __m256i q = _mm256_sub_epi32(_mm256_and_si256(_mm256_castps_si256(v), mantissa), bias);
            q = _mm256_min_epi32(q, top);
            const __m256i b = _mm256_shuffle_epi8(q, low_bytes);
            const uint32_t lo = (uint32_t) _mm256_extract_epi32(b, 0), hi = (uint32_t) _mm256_extract_epi32(b, 4);
            memcpy(y[i].qs + j, &lo, 4);
            memcpy(y[i].qs + j + 4, &hi, 4);
        }
        for (int g = 0; g < QK_K / 16; ++g) {
            const __m256i c = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) (y[i].qs + 16 * g)));
            const __m256i p = _mm256_madd_epi16(c, _mm256_set1_epi16(1));
            __m128i t = _mm_add_epi32(_mm256_castsi256_si128(p), _mm256_extracti128_si256(p, 1));
            t = _mm_add_epi32(t, _mm_unpackhi_epi64(t, t));
            t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 1));
            y[i].bsums[g] = (int16_t) _mm_cvtsi128_si32(t);
        }
        y[i].d = 1.0f / iscale;
    }
}

void quantize_row_q8_K(const float * x, void * y, int64_t k) {
    quantize_row_q8_K_reference(x, (block_q8_K *) y, k);
}

void dequantize_row_q8_K(const block_q8_K * x, float * y, int64_t k) {
    for (int64_t i = 0; i < k / QK_K; ++i, y += QK_K) {
        for (int j = 0; j < QK_K; ++j) {
            y[j] = (float) x[i].qs[j] * x[i].d;
        }
    }
}
