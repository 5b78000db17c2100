// Q3_K: 3-bit levels -4..3 (two low bits in planes, the third in hmask) in groups of 16 with a signed
// 6-bit scale per group and one half super-block factor: value = d * (s - 32) * l.
#include "ggml-base.h"
#include "format-table.h"
#include "kquants-common.h"
#include "dequant-avx2.h"

namespace {

// Stored scale s_j (0..63, offset 32) of group j.
inline int stored_scale(const uint8_t * sc, int j) {
    // Bytes 0 to 7 hold the low four bits of two groups each, bytes 8 to 11 the top two bits of
    // four groups each. For group 13 with s = 45, the 13 sits in the high nibble of sc[5] and the
    // 2 in bits 6 and 7 of sc[9].
    const int lo = j < 8 ? sc[j] & 0xF : sc[j - 8] >> 4;
    const int hi = (sc[8 + j % 4] >> (2 * (j / 4))) & 3;
    return lo | (hi << 4);
}

// Expects s in 0..63, a zeroed array and ascending j: the top bits are ORed in, and the plain
// store for j < 8 would wipe the nibble of group j + 8.
inline void pack_scale(uint8_t * sc, int j, int s) {
    if (j < 8) {
        sc[j] = (uint8_t) (s & 0xF);
    } else {
        sc[j - 8] |= (uint8_t) ((s & 0xF) << 4);
    }
    sc[8 + j % 4] |= (uint8_t) ((s >> 4) << (2 * (j / 4)));
}

// Requantisation with the stored scales, then the hmask plane and the 2-bit planes.
void finish_block(const float * x, int8_t * L, block_q3_K & b) {
    const float D = GGML_FP16_TO_FP32(b.d);
    for (int j = 0; j < QK_K / 16; ++j) {
        // A stored 32 means a scale of zero. The product may be negative, which the division below
        // handles through its sign.
        const float dl = D * (float) (stored_scale(b.scales, j) - 32);
        if (dl == 0.0f) {
            continue;
        }
        for (int i = 0; i < 16; ++i) {
            int l = nearest_integer(x[16 * j + i] / dl);
            l = l > 3 ? 3 : l;
            // With dl = -0.5, x = 2.1 gives -4.2 and level -4, which decodes to 2.0.
            l = l < -4 ? -4 : l;
            // The offset of 4 makes the level 0..7, the form the bit split below works on; groups
            // skipped above must already be in it.
            L[16 * j + i] = (int8_t) (l + 4);
        }
    }
    // Cleared first because the loop only sets bits.
    memset(b.hmask, 0, sizeof(b.hmask));
    uint8_t levels[QK_K];
    for (int v = 0; v < QK_K; ++v) {
        int l = L[v];
        if (l > 3) {
            // Byte v % 32, bit v / 32: value 200 uses bit 6 of byte 8. A level of 6 sets its bit
            // and leaves 2 for the planes.
            b.hmask[v % 32] |= (uint8_t) (1 << (v / 32));
            l -= 4;
        }
        levels[v] = (uint8_t) l;
    }
    pack_2bit_planes(levels, b.qs);
}

// Fits a signed scale per group, then treats the 16 scales as values to be fitted with 6-bit
// levels.
void quantize_weighted(const float * x, block_q3_K & b, const float * qw) {
    int8_t L[QK_K], Ls[16];
    float w[16], sw[16], scales[16];
    const float sigma2 = 2.0f * sum_of_squares(x, QK_K) / (float) QK_K;
    for (int j = 0; j < QK_K / 16; ++j) {
        const float * xg = x + 16 * j;
        // The null test comes first so that qw is not offset or read when absent; the squares then
        // serve as weights.
        if (!qw || !importance_weights(xg, qw + 16 * j, sigma2, 16, w)) {
            for (int l = 0; l < 16; ++l) {
                w[l] = xg[l] * xg[l];
            }
        }
        float s = 0.0f;
        for (int l = 0; l < 16; ++l) {
            s += w[l];
        }
        sw[j] = s;
        scales[j] = fit_symmetric_scale(16, 4, xg, L + 16 * j, w);
    }
    // pack_scale ORs into these bytes, so leftovers in the destination would corrupt the scales.
    memset(b.scales, 0, sizeof(b.scales));
    // Range 32 yields levels offset by 32, matching the subtraction made when they are read; sw
    // lets groups with more weight steer the step.
    const float d_block = fit_symmetric_scale(16, 32, scales, Ls, sw);
    if (!is_finite_f32(d_block)) {
        memset(&b, 0, sizeof(b));
        return;
    }
    for (int j = 0; j < QK_K / 16; ++j) {
        pack_scale(b.scales, j, Ls[j]);
    }
    b.d = GGML_FP32_TO_FP16(d_block);
    finish_block(x, L, b);
}

} // namespace

void quantize_row_q3_K_reference(const float * x, void * vy, int64_t k) {
    block_q3_K * y = (block_q3_K *) vy;
    for (int64_t i = 0; i < k / QK_K; ++i, x += QK_K) {
        int8_t L[QK_K];
        float scales[16];
        float max_scale = 0.0f;
        float amax = 0.0f;
        for (int j = 0; j < QK_K / 16; ++j) {
            scales[j] = fit_q3_scale(x + 16 * j, L + 16 * j);
            const float a = fabsf(scales[j]);
            if (a > amax) {
                amax = a;
                // Selection is by magnitude, but the sign is kept because it decides the sign of
                // iscale.
                max_scale = scales[j];
            }
        }
        memset(y[i].scales, 0, sizeof(y[i].scales));
        if (max_scale != 0.0f) {
            // Maps the scale of largest magnitude to -32, the longer end of the range. With 0.64,
            // iscale is -50, a scale of 0.2 becomes -10 and is stored as 22, and d = -0.02
            // restores 0.2.
            const float iscale = -32.0f / max_scale;
            for (int j = 0; j < QK_K / 16; ++j) {
                int l = nearest_integer(iscale * scales[j]);
                // A scale as large as the maximum but of opposite sign reaches +32, one past the
                // range.
                l = l > 31 ? 31 : l;
                l = l < -32 ? -32 : l;
                pack_scale(y[i].scales, j, l + 32);
            }
            y[i].d = GGML_FP32_TO_FP16(1.0f / iscale);
        } else {
            y[i].d = GGML_FP32_TO_FP16(0.0f);
        }
        // Comes last since it derives the final levels from the stored scales and d.
        finish_block(x, L, y[i]);
    }
}

void quantize_row_q3_K(const float * x, void * y, int64_t k) {
    quantize_row_q3_K_reference(x, (block_q3_K *) y, k);
}

size_t quantize_q3_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    return kquant_rows(GGML_TYPE_Q3_K, src, dst, nrows, n_per_row, qw, quantize_row_q3_K_reference,
                       quantize_weighted);
}

void dequantize_row_q3_K(const void * __restrict vx, float * __restrict y, int64_t k) {
    const block_q3_K * __restrict x = (const block_q3_K *) vx;
    for (int64_t i = 0; i < k / QK_K; ++i) {
        const float D = GGML_FP16_TO_FP32(x[i].d);
        float dl[16];
        for (int j = 0; j < 16; ++j) {
            dl[j] = D * (float) (stored_scale(x[i].scales, j) - 32);
        }
        for (int h = 0; h < 2; ++h) {
            for (int p = 0; p < 4; ++p) {
                // Bit 4h + p is v / 32 for the values of this plane, the same place finish_block
                // sets.
                const __m128i bit = _mm_set1_epi8((char) (1 << (4 * h + p)));
                for (int half = 0; half < 2; ++half) {
                    const __m128i q = _mm_loadu_si128((const __m128i *) (x[i].qs + 32 * h + 16 * half));
                    const __m128i hm = _mm_loadu_si128((const __m128i *) (x[i].hmask + 16 * half));
                    const __m128i clear = _mm_cmpeq_epi8(_mm_and_si128(hm, bit), _mm_setzero_si128());
                    // Subtracts 4 where the third bit is clear: low bits 2 become -2 with the bit
                    // clear and stay 2 with it set.
                    const __m128i codes = _mm_sub_epi8(_mm_and_si128(_mm_srli_epi16(q, 2 * p), _mm_set1_epi8(3)),
                                                       _mm_and_si128(clear, _mm_set1_epi8(4)));
                    quant_store16<QUANT_NO_OFFSET>(codes, dl[8 * h + 2 * p + half], 0.0f, y);
                    y += 16;
                }
            }
        }
    }
}
