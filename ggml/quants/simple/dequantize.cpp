// Dequantisers of Q4_0, Q4_1, Q5_0, Q5_1 and Q8_0: codes times the block scale (plus the offset),
// each product and sum rounded on its own; the codes are unpacked 32 at a time with AVX2.
#include "ggml-base.h"
#include "ggml-quants-blocks.h"
#include "dequant-avx2.h"
#include "dot-avx2.h"

#include <string.h>

namespace {

// Codes 0..31: low nibbles plus the fifth bit of each value.
inline __m256i q5_codes(const uint8_t * qs, const uint8_t * qh) {
    return _mm256_or_si256(quant_nibbles_32(qs), _mm256_and_si256(quant_bits_32(qh), _mm256_set1_epi8(16)));
}

} // namespace

void dequantize_row_q4_0(const void * __restrict vx, float * __restrict y, int64_t k) {
    const block_q4_0 * __restrict x = (const block_q4_0 *) vx;
    for (int64_t i = 0; i < k / QK4_0; ++i, y += QK4_0) {
        const __m256i codes = _mm256_sub_epi8(quant_nibbles_32(x[i].qs), _mm256_set1_epi8(8));
        quant_store32<QUANT_NO_OFFSET>(codes, GGML_FP16_TO_FP32(x[i].d), 0.0f, y);
    }
}

void dequantize_row_q4_1(const void * __restrict vx, float * __restrict y, int64_t k) {
    const block_q4_1 * __restrict x = (const block_q4_1 *) vx;
    for (int64_t i = 0; i < k / QK4_1; ++i, y += QK4_1) {
        quant_store32<QUANT_ADD_OFFSET>(quant_nibbles_32(x[i].qs), GGML_FP16_TO_FP32(x[i].d),
                                      GGML_FP16_TO_FP32(x[i].m), y);
    }
}

void dequantize_row_q5_0(const void * __restrict vx, float * __restrict y, int64_t k) {
    const block_q5_0 * __restrict x = (const block_q5_0 *) vx;
    for (int64_t i = 0; i < k / QK5_0; ++i, y += QK5_0) {
        const __m256i codes = _mm256_sub_epi8(q5_codes(x[i].qs, x[i].qh), _mm256_set1_epi8(16));
        quant_store32<QUANT_NO_OFFSET>(codes, GGML_FP16_TO_FP32(x[i].d), 0.0f, y);
    }
}

void dequantize_row_q5_1(const void * __restrict vx, float * __restrict y, int64_t k) {
    const block_q5_1 * __restrict x = (const block_q5_1 *) vx;
    for (int64_t i = 0; i < k / QK5_1; ++i, y += QK5_1) {
        quant_store32<QUANT_ADD_OFFSET>(q5_codes(x[i].qs, x[i].qh), GGML_FP16_TO_FP32(x[i].d),
                                      GGML_FP16_TO_FP32(x[i].m), y);
    }
}

void dequantize_row_q8_0(const void * __restrict vx, float * __restrict y, int64_t k) {
    const block_q8_0 * __restrict x = (const block_q8_0 *) vx;
    for (int64_t i = 0; i < k / QK8_0; ++i, y += QK8_0) {
        const float d = GGML_FP16_TO_FP32(x[i].d);
        for (int j = 0; j < 32; ++j) {
            y[j] = (float) x[i].qs[j] * d;
        }
    }
}
