// Q2_K: 2-bit levels in groups of 16 with a 4-bit scale and a 4-bit minimum per group, and two half
// super-block factors: value = d * sc * q - dmin * m.
#include "ggml-base.h"
#include "format-table.h"
#include "kquants-common.h"
#include "dequant-avx2.h"

namespace {

// Levels with the stored factors; a group whose scale factor is 0 keeps its search levels.
void requantize(const float * x, const block_q2_K & b, uint8_t * L) {
    // Both factors are read back from their half-float form, so the levels are chosen against the
    // rounded values the decoder will multiply by, not the exact fit.
    const float D = GGML_FP16_TO_FP32(b.d);
    const float M = GGML_FP16_TO_FP32(b.dmin);
    for (int j = 0; j < QK_K / 16; ++j) {
        const float dl = D * (float) (b.scales[j] & 0xF);
        // This avoids a division by zero. With dl at 0 each value of the group decodes to -ml
        // whatever its level, so the old levels may stay, but they must already fit two bits
        // because the packing does not mask them.
        if (dl == 0.0f) {
            continue;
        }
        const float ml = M * (float) (b.scales[j] >> 4);
        for (int i = 0; i < 16; ++i) {
            // Solves value = dl * q - ml for q: with dl = 0.5 and ml = 0.25, x = 0.8 gives 1.05 /
            // 0.5 = 2.1, hence level 2, which decodes to 0.75.
            int l = nearest_integer((x[16 * j + i] + ml) / dl);
            l = l > 3 ? 3 : l;
            // The clamp at 0 has to come before the narrowing; -1 would turn into 255 and spill
            // into the bit pairs of other values.
            L[16 * j + i] = (uint8_t) (l < 0 ? 0 : l);
        }
    }
}

// Two-stage fit: first a scale and minimum per group, then a common step for the 16 scales and
// another for the 16 minimums.
void quantize_weighted(const float * x, block_q2_K & b, const float * qw) {
    uint8_t L[QK_K], Laux[16], Ls[16], Lm[16];
    float w[16], sw[16], scales[16], mins[16];
    const float sigma2 = sum_of_squares(x, QK_K) / (float) QK_K;
    for (int j = 0; j < QK_K / 16; ++j) {
        const float * xg = x + 16 * j;
        if (!importance_weights(xg, qw + 16 * j, sigma2, 16, w)) {
            for (int l = 0; l < 16; ++l) {
                // The block's mean square keeps the weight of a zero value above zero as long as
                // the block holds some nonzero value.
                w[l] = sqrtf(sigma2 + xg[l] * xg[l]);
            }
        }
        float s = 0.0f;
        for (int l = 0; l < 16; ++l) {
            s += w[l];
        }
        // The summed weight makes a heavy group count for more when the scales and minimums are
        // themselves rounded to four bits.
        sw[j] = s;
        scales[j] = fit_scale_and_min(16, 3, xg, w, L + 16 * j, &mins[j], Laux, -0.9f, 0.05f, 36, false);
    }
    const float dm = fit_positive_scale(16, 15, scales, sw, Ls);
    const float mm = fit_positive_scale(16, 15, mins, sw, Lm);
    // A zeroed block has both factors at 0 and so decodes to zeros; L is dropped.
    if (!is_finite_f32(dm) || !is_finite_f32(mm)) {
        memset(&b, 0, sizeof(b));
        return;
    }
    b.d = GGML_FP32_TO_FP16(dm);
    b.dmin = GGML_FP32_TO_FP16(mm);
    for (int j = 0; j < QK_K / 16; ++j) {
        // Scale in the low nibble, minimum in the high one: 9 and 3 give 0x39.
        b.scales[j] = (uint8_t) (Ls[j] | (Lm[j] << 4));
    }
    // Needs d, dmin and scales in place, since it reads all three from the block.
    requantize(x, b, L);
    pack_2bit_planes(L, b.qs);
}

} // namespace

void quantize_row_q2_K_reference(const float * x, void * vy, int64_t k) {
    block_q2_K * y = (block_q2_K *) vy;
    for (int64_t i = 0; i < k / QK_K; ++i, x += QK_K) {
        uint8_t L[QK_K], Laux[16];
        float w[16], scales[16], mins[16];
        float max_scale = 0.0f;
        float max_min = 0.0f;
        for (int j = 0; j < QK_K / 16; ++j) {
            for (int l = 0; l < 16; ++l) {
                w[l] = fabsf(x[16 * j + l]);
            }
            scales[j] = fit_scale_and_min(16, 3, x + 16 * j, w, L + 16 * j, &mins[j], Laux, -0.5f, 0.1f, 15, true);
            if (scales[j] > max_scale) {
                max_scale = scales[j];
            }
            if (mins[j] > max_min) {
                max_min = mins[j];
            }
        }
        if (max_scale > 0.0f) {
            // The largest scale lands on 15. With a maximum of 0.3, iscale is 50, a scale of 0.1
            // is stored as 5, and d = 0.02 brings back 0.1.
            const float iscale = 15.0f / max_scale;
            for (int j = 0; j < QK_K / 16; ++j) {
                // A plain store that sets the whole byte; the minimum is ORed into it further
                // down, so this step or the memset below must run first.
                y[i].scales[j] = (uint8_t) nearest_integer(iscale * scales[j]);
            }
            y[i].d = GGML_FP32_TO_FP16(max_scale / 15.0f);
        } else {
            memset(y[i].scales, 0, sizeof(y[i].scales));
            y[i].d = GGML_FP32_TO_FP16(0.0f);
        }
        if (max_min > 0.0f) {
            const float iscale = 15.0f / max_min;
            for (int j = 0; j < QK_K / 16; ++j) {
                y[i].scales[j] |= (uint8_t) ((unsigned) nearest_integer(iscale * mins[j]) << 4);
            }
            y[i].dmin = GGML_FP32_TO_FP16(max_min / 15.0f);
        } else {
            y[i].dmin = GGML_FP32_TO_FP16(0.0f);
        }
        requantize(x, y[i], L);
        pack_2bit_planes(L, y[i].qs);
    }
}

void quantize_row_q2_K(const float * x, void * y, int64_t k) {
    quantize_row_q2_K_reference(x, (block_q2_K *) y, k);
}

size_t quantize_q2_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    return kquant_rows(GGML_TYPE_Q2_K, src, dst, nrows, n_per_row, qw, quantize_row_q2_K_reference,
                       quantize_weighted);
}

void dequantize_row_q2_K(const void * __restrict vx, float * __restrict y, int64_t k) {
    const block_q2_K * __restrict x = (const block_q2_K *) vx;
    for (int64_t i = 0; i < k / QK_K; ++i) {
        const float D = GGML_FP16_TO_FP32(x[i].d);
        const float M = GGML_FP16_TO_FP32(x[i].dmin);
        // Value 128h + 32p + c is plane p of qs[32h + c]; each 16 of them share a group.
        for (int h = 0; h < 2; ++h) {
            for (int p = 0; p < 4; ++p) {
                for (int half = 0; half < 2; ++half) {
                    // For h = 1, p = 2, half = 1 this is group 13, covering values 208 to 223.
                    const int j = 8 * h + 2 * p + half;
                    const float dl = D * (float) (x[i].scales[j] & 0xF);
                    const float ml = M * (float) (x[i].scales[j] >> 4);
                    const __m128i q = _mm_loadu_si128((const __m128i *) (x[i].qs + 32 * h + 16 * half));
                    // The shift works on 16-bit lanes and drags bits of the upper byte into the
                    // lower one; the mask with 3 removes them.
                    const __m128i codes = _mm_and_si128(_mm_srli_epi16(q, 2 * p), _mm_set1_epi8(3));
                    quant_store16<QLFN_SUB_OFFSET>(codes, dl, ml, y);
                    // The loop order h, p, half follows the order of the values, so the output can
                    // simply advance.
                    y += 16;
                }
            }
        }
    }
}
