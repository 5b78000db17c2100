// The Q8_K activation format of the 256-value formats: codes -127..127 from iscale = -127 / max
// (max the first value of largest magnitude), d = 1 / iscale, and the sums of each 16 codes that
// the k-quant dot products use for their minimums. It runs on every activation row of a k-quant
// product, so it works eight values at a time; the results are those of the scalar definition
// (the rounding is the same add-and-mask as nearest_integer, the narrowing keeps the low byte).
#include "ggml-quants-blocks.h"
#include "scale-search.h"
#include "simd-avx2.h"

#include <immintrin.h>

namespace {

// The first value whose magnitude is the block's largest, with its sign, and that magnitude; 0 for
// a block of zeros and NaNs. Four interleaved accumulators keep per lane the largest magnitude so
// far and the index where it first occurred (replaced only by a strictly larger one); the first
// occurrence of the block's largest is the smallest index among the lanes that reached it. max_ps
// answers its second operand when either is NaN, so with the running maximum second a NaN leaves
// the lane as it was and never compares above it: NaNs are skipped as the scalar scan skips them.
float first_largest(const float * x, float & amax_out) {
    const __m256  sign = _mm256_set1_ps(-0.0f);
    const __m256i step = _mm256_set1_epi32(32);
    __m256        m[4];
    __m256i       first[4], index[4];
    for (int t = 0; t < 4; ++t) {
        m[t]     = _mm256_setzero_ps();
        index[t] = _mm256_setr_epi32(8 * t, 8 * t + 1, 8 * t + 2, 8 * t + 3, 8 * t + 4, 8 * t + 5, 8 * t + 6, 8 * t + 7);
        first[t] = index[t];
    }
    for (int j = 0; j < QK_K; j += 32) {
        for (int t = 0; t < 4; ++t) {
            const __m256 a     = _mm256_andnot_ps(sign, _mm256_loadu_ps(x + j + 8 * t));
            const __m256 above = _mm256_cmp_ps(a, m[t], _CMP_GT_OQ);
            first[t] = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(first[t]), _mm256_castsi256_ps(index[t]), above));
            m[t]     = _mm256_max_ps(a, m[t]);
            index[t] = _mm256_add_epi32(index[t], step);
        }
    }
    const float amax = simd::avx2::hmax_fold(_mm256_max_ps(_mm256_max_ps(m[0], m[1]), _mm256_max_ps(m[2], m[3])));
    amax_out = amax;
    const __m256 target = _mm256_set1_ps(amax);
    __m256i      best   = _mm256_set1_epi32(QK_K);
    for (int t = 0; t < 4; ++t) {
        const __m256 is_max = _mm256_cmp_ps(m[t], target, _CMP_EQ_OQ);
        best = _mm256_min_epi32(best, _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(best),
                                                                           _mm256_castsi256_ps(first[t]), is_max)));
    }
    __m128i b = _mm_min_epi32(_mm256_castsi256_si128(best), _mm256_extracti128_si256(best, 1));
    b = _mm_min_epi32(b, _mm_shuffle_epi32(b, _MM_SHUFFLE(1, 0, 3, 2)));
    b = _mm_min_epi32(b, _mm_shuffle_epi32(b, _MM_SHUFFLE(2, 3, 0, 1)));
    return x[_mm_cvtsi128_si32(b)];
}

// The codes, group sums and d of one block with a nonzero largest magnitude. Each code is the low
// byte of min(q, 127) for q = (the mantissa bits of iscale * x + 1.5 * 2^23) - 2^22, the rounding
// of nearest_integer: the same low byte as min(mantissa bits, 2^22 + 127), gathered straight from
// the 32-bit lanes. The sums are exact whichever way the codes are added.
void q8_K_block(const float * x, float iscale, block_q8_K & y) {
    const __m256  magic    = _mm256_set1_ps(12582912.0f);
    const __m256i mantissa = _mm256_set1_epi32(0x007fffff);
    const __m256i top      = _mm256_set1_epi32(0x0040007f);
    const __m256i ones8    = _mm256_set1_epi8(1);
    const __m256i ones16   = _mm256_set1_epi16(1);
    const __m256i order    = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    // Vector t of four puts the low bytes of each half's four lanes into 32-bit lane t of the half.
    const __m256i gather[4] = {
        _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                         0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1),
        _mm256_setr_epi8(-1, -1, -1, -1, 0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1,
                         -1, -1, -1, -1, 0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1),
        _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12, -1, -1, -1, -1,
                         -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12, -1, -1, -1, -1),
        _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12,
                         -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12),
    };
    const __m256 s = _mm256_set1_ps(iscale);
    __m256i      quads[QK_K / 32]; // sums of four codes: groups 2i (low half) and 2i + 1 (high half)
    for (int j = 0; j < QK_K; j += 32) {
        __m256i q[4];
        for (int t = 0; t < 4; ++t) {
            const __m256 v = _mm256_add_ps(_mm256_mul_ps(s, _mm256_loadu_ps(x + j + 8 * t)), magic);
            q[t] = _mm256_shuffle_epi8(_mm256_min_epi32(_mm256_and_si256(_mm256_castps_si256(v), mantissa), top), gather[t]);
        }
        const __m256i c = _mm256_permutevar8x32_epi32(
            _mm256_or_si256(_mm256_or_si256(q[0], q[1]), _mm256_or_si256(q[2], q[3])), order);
        _mm256_storeu_si256((__m256i *) (y.qs + j), c);
        quads[j / 32] = _mm256_madd_epi16(_mm256_maddubs_epi16(ones8, c), ones16);
    }
    // Groups 0, 2, .., 14 in the low half, 1, 3, .., 15 in the high half; then interleaved.
    const __m256i h0 = _mm256_hadd_epi32(_mm256_hadd_epi32(quads[0], quads[1]), _mm256_hadd_epi32(quads[2], quads[3]));
    const __m256i h1 = _mm256_hadd_epi32(_mm256_hadd_epi32(quads[4], quads[5]), _mm256_hadd_epi32(quads[6], quads[7]));
    const __m256i w  = _mm256_packs_epi32(h0, h1);
    const __m128i lo = _mm256_castsi256_si128(w), hi = _mm256_extracti128_si256(w, 1);
    _mm_storeu_si128((__m128i *) y.bsums, _mm_unpacklo_epi16(lo, hi));
    _mm_storeu_si128((__m128i *) (y.bsums + 8), _mm_unpackhi_epi16(lo, hi));
    y.d = 1.0f / iscale;
}

} // namespace

// The next block's largest value is found before this block's codes are made, so the processor
// overlaps the search's latency with the codes' work.
void quantize_row_q8_K_reference(const float * x, void * vy, int64_t k) {
    block_q8_K * y = (block_q8_K *) vy;
    const int64_t nb = k / QK_K;
    float         amax = 0.0f, max = nb > 0 ? first_largest(x, amax) : 0.0f;
    for (int64_t i = 0; i < nb; ++i) {
        const float block_amax = amax, block_max = max;
        if (i + 1 < nb) {
            max = first_largest(x + (i + 1) * QK_K, amax);
        }
        if (block_amax == 0.0f) {
            memset(&y[i], 0, sizeof(y[i]));
            continue;
        }
        q8_K_block(x + i * QK_K, -127.0f / block_max, y[i]);
    }
}

void quantize_row_q8_K(const float * x, void * y, int64_t k) {
    quantize_row_q8_K_reference(x, (block_q8_K *) y, k);
}

void dequantize_row_q8_K(const void * vx, float * y, int64_t k) {
    const block_q8_K * x = (const block_q8_K *) vx;
    for (int64_t i = 0; i < k / QK_K; ++i, y += QK_K) {
        for (int j = 0; j < QK_K; ++j) {
            y[j] = (float) x[i].qs[j] * x[i].d;
        }
    }
}
