// Q6_K: 6-bit levels (low four bits and top two bits in separate planes) in groups of 16 with a
// signed 8-bit scale per group and one half super-block factor: value = (q - 32) * (scale * d).
#include "ggml-base.h"
#include "format-table.h"
#include "kquants-common.h"
#include "dequant-avx2.h"

#include <immintrin.h>

namespace {

// w == NULL weighs each value by its square; with importance, the weights are the importance itself.
void quantize_block(const float * x, block_q6_K & b, const float * qw) {
    int8_t L[QK_K];
    float scales[16];
    float max_scale = 0.0f;
    float max_abs = 0.0f;
    for (int j = 0; j < QK_K / 16; ++j) {
        const float * w = nullptr;
        float wg[16];
        if (qw) {
            float total = 0.0f;
            for (int l = 0; l < 16; ++l) {
                // The weights are built per group from the importance alone; the values themselves
                // do not enter.
                wg[l] = importance_weight(qw[16 * j + l]);
                total += wg[l];
            }
            // A group whose weights do not add up to more than zero falls back to weighting by
            // squares, as if no importance had been given.
            w = total > 0.0f ? wg : nullptr;
        }
        scales[j] = fit_symmetric_scale(16, 32, x + 16 * j, L + 16 * j, w);
        const float a = fabsf(scales[j]);
        if (a > max_abs) {
            max_abs = a;
            // Keeps the sign of the scale with the largest magnitude, which the factor below
            // depends on.
            max_scale = scales[j];
        }
    }
    // Returning here also keeps a zero max_scale out of the division below. The zeroed levels
    // stand for -32, yet the block decodes to zeros because scales and d are 0.
    if (max_abs < QLFN_GROUP_MAX_EPS || (qw && !is_finite_f32(max_scale))) {
        memset(&b, 0, sizeof(b));
        return;
    }
    // Places the largest scale at -128, the far end of int8_t. With 0.64, iscale is -200, a scale
    // of 0.1 is stored as -20, and d = -0.005 restores 0.1.
    const float iscale = -128.0f / max_scale;
    b.d = GGML_FP32_TO_FP16(1.0f / iscale);
    for (int j = 0; j < QK_K / 16; ++j) {
        const int s = nearest_integer(iscale * scales[j]);
        // Only the upper end needs a clamp: no scale exceeds the maximum in magnitude, but one of
        // equal size and opposite sign would reach +128.
        b.scales[j] = (int8_t) (s < 127 ? s : 127);
    }
    // The rounded d is used from here on, so the levels fit what the decoder computes.
    const float D = GGML_FP16_TO_FP32(b.d);
    for (int j = 0; j < QK_K / 16; ++j) {
        const float dl = D * (float) b.scales[j];
        if (dl == 0.0f) {
            continue;
        }
        for (int i = 0; i < 16; ++i) {
            int l = nearest_integer(x[16 * j + i] / dl);
            l = l > 31 ? 31 : l;
            l = l < -32 ? -32 : l;
            // The offset makes levels 0..63, so they split cleanly into four low and two top bits.
            L[16 * j + i] = (int8_t) (l + 32);
        }
    }
    for (int h = 0; h < 2; ++h) {
        for (int c = 0; c < 32; ++c) {
            const int q1 = L[128 * h + c], q2 = L[128 * h + 32 + c];
            const int q3 = L[128 * h + 64 + c], q4 = L[128 * h + 96 + c];
            // Values 64 apart share a byte of ql, with the earlier one in the low nibble.
            b.ql[64 * h + c] = (uint8_t) ((q1 & 15) | ((q3 & 15) << 4));
            b.ql[64 * h + 32 + c] = (uint8_t) ((q2 & 15) | ((q4 & 15) << 4));
            // Gathers the top two bits of four values 32 apart; a level of 45 puts 13 in ql and 2
            // here.
            b.qh[32 * h + c] = (uint8_t) ((q1 >> 4) | ((q2 >> 4) << 2) | ((q3 >> 4) << 4) | ((q4 >> 4) << 6));
        }
    }
}

} // namespace

void quantize_row_q6_K_reference(const float * x, void * vy, int64_t k) {
    block_q6_K * y = (block_q6_K *) vy;
    for (int64_t i = 0; i < k / QK_K; ++i) {
        quantize_block(x + QK_K * i, y[i], nullptr);
    }
}

void quantize_row_q6_K(const float * x, void * y, int64_t k) {
    quantize_row_q6_K_reference(x, (block_q6_K *) y, k);
}

size_t quantize_q6_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    return kquant_rows(GGML_TYPE_Q6_K, src, dst, nrows, n_per_row, qw, quantize_row_q6_K_reference,
                       quantize_block);
}

void dequantize_row_q6_K(const void * __restrict vx, float * __restrict y, int64_t k) {
    const block_q6_K * __restrict x = (const block_q6_K *) vx;
    const __m256i low4 = _mm256_set1_epi8(0xF);
    const __m256i three = _mm256_set1_epi8(3);
    for (int64_t i = 0; i < k / QK_K; ++i, y += QK_K) {
        const float D = GGML_FP16_TO_FP32(x[i].d);
        for (int h = 0; h < 2; ++h) {
            const __m256i ql0 = _mm256_loadu_si256((const __m256i *) (x[i].ql + 64 * h));
            const __m256i ql1 = _mm256_loadu_si256((const __m256i *) (x[i].ql + 64 * h + 32));
            const __m256i qh = _mm256_loadu_si256((const __m256i *) (x[i].qh + 32 * h));
            // Ordered so that low[p] holds values 128h + 32p onward: the low nibbles of both
            // registers come first, then their high nibbles.
            const __m256i low[4] = {
                _mm256_and_si256(ql0, low4), _mm256_and_si256(ql1, low4),
                _mm256_and_si256(_mm256_srli_epi16(ql0, 4), low4), _mm256_and_si256(_mm256_srli_epi16(ql1, 4), low4)};
            for (int p = 0; p < 4; ++p) {
                const __m256i top = _mm256_and_si256(_mm256_srli_epi16(qh, 2 * p), three);
                // The top bits are at most 3, so shifting them by 4 gives at most 48 and stays
                // inside the byte. Subtracting 32 then yields -32..31.
                const __m256i q = _mm256_sub_epi8(_mm256_or_si256(low[p], _mm256_slli_epi16(top, 4)), _mm256_set1_epi8(32));
                // The 32 values of a plane span two groups: the lower register half uses scale g,
                // the upper half g + 1.
                const int g = 8 * h + 2 * p;
                float * out = y + 128 * h + 32 * p;
                quant_store16<QUANT_NO_OFFSET>(_mm256_castsi256_si128(q), (float) x[i].scales[g] * D, 0.0f, out);
                quant_store16<QUANT_NO_OFFSET>(_mm256_extracti128_si256(q, 1), (float) x[i].scales[g + 1] * D, 0.0f, out + 16);
            }
        }
    }
}
