// Q4_K and Q5_K: 4- or 5-bit levels in groups of 32, each group with a 6-bit scale and a 6-bit
// minimum packed into 12 bytes, and two half super-block factors: value = d * sc * q - dmin * m.
// One template over the level range; Q5_K adds the plane of fifth bits.
#include "ggml-base.h"
#include "format-table.h"
#include "kquants-common.h"

namespace {

// Left undefined for other ranges, so instantiating the quantiser with an nmax other than 15 or 31
// fails to compile.
template <int nmax> struct kq_format;

template <> struct kq_format<15> {
    typedef block_q4_K block;
    static constexpr ggml_type type = GGML_TYPE_Q4_K;
    // Search settings for the reference path; the weighted path passes its own.
    static constexpr float rmin = -1.0f, rdelta = 0.1f;
    static constexpr int nstep = 20;
};

template <> struct kq_format<31> {
    typedef block_q5_K block;
    static constexpr ggml_type type = GGML_TYPE_Q5_K;
    static constexpr float rmin = -0.5f, rdelta = 0.1f;
    static constexpr int nstep = 15;
};

// Levels with the stored factors, then the nibble planes (and the fifth bits).
template <int nmax>
void finish_block(const float * x, uint8_t * L, typename kq_format<nmax>::block & b) {
    // Taken from the stored half floats so that the levels make up for the rounding of the
    // factors, as far as the level range allows.
    const float D = GGML_FP16_TO_FP32(b.d);
    const float M = GGML_FP16_TO_FP32(b.dmin);
    for (int j = 0; j < QK_K / 32; ++j) {
        uint8_t sc, m;
        unpack_scale_min(j, b.scales, &sc, &m);
        const float dj = D * (float) sc;
        // A zero factor cannot be divided by, and the group then decodes to -dm whatever its
        // levels are; the ones from the search stay and are packed.
        if (dj == 0.0f) {
            continue;
        }
        const float dm = M * (float) m;
        for (int i = 0; i < 32; ++i) {
            int l = nearest_integer((x[32 * j + i] + dm) / dj);
            // Both clamps act on the int, before the cast: a level above nmax or below 0 would
            // otherwise disturb the neighbouring nibble or the fifth bit.
            l = l > nmax ? nmax : l;
            L[32 * j + i] = (uint8_t) (l < 0 ? 0 : l);
        }
    }
    // The branch not taken is not instantiated, so the Q4_K block needs no qh member.
    if constexpr (nmax == 15) {
        for (int k = 0; k < 4; ++k) {
            for (int c = 0; c < 32; ++c) {
                // Each run of 64 values fills 32 bytes, the first half in the low nibbles and the
                // second in the high ones: byte 35 holds values 67 and 99.
                b.qs[32 * k + c] = (uint8_t) (L[64 * k + c] | (L[64 * k + 32 + c] << 4));
            }
        }
    } else {
        // The fifth bits are ORed in below, so the plane has to start empty.
        memset(b.qh, 0, sizeof(b.qh));
        for (int k = 0; k < 4; ++k) {
            for (int c = 0; c < 32; ++c) {
                int a = L[64 * k + c];
                const int h = L[64 * k + 32 + c];
                if (a > 15) {
                    // Byte c of qh collects the fifth bits of eight values, two for each k: bit 2k
                    // for the low nibble's value, bit 2k + 1 for the high nibble's.
                    b.qh[c] |= (uint8_t) (1 << (2 * k));
                    a -= 16;
                }
                if (h > 15) {
                    b.qh[c] |= (uint8_t) (1 << (2 * k + 1));
                }
                // Here a has lost its 16 already, while h loses it in the cast: 21 << 4 is 336,
                // which narrows to 80, or 5 in the high nibble.
                b.qs[32 * k + c] = (uint8_t) (a | (h << 4));
            }
        }
    }
}

template <int nmax>
void quantize_reference(const float * x, typename kq_format<nmax>::block * y, int64_t k) {
    typedef kq_format<nmax> F;
    for (int64_t i = 0; i < k / QK_K; ++i, x += QK_K) {
        uint8_t L[QK_K], Laux[32];
        float w[32], scales[8], mins[8];
        float max_scale = 0.0f;
        float max_min = 0.0f;
        for (int j = 0; j < QK_K / 32; ++j) {
            const float * xg = x + 32 * j;
            // 0.03125 is 1/32, so av is the root mean square of the group. Adding it to the weight
            // gives small values a say in the fit.
            const float av = sqrtf(sum_of_squares(xg, 32) * 0.03125f);
            for (int l = 0; l < 32; ++l) {
                w[l] = av + fabsf(xg[l]);
            }
            scales[j] = fit_scale_and_min(32, nmax, xg, w, L + 32 * j, &mins[j], Laux, F::rmin, F::rdelta, F::nstep, false);
            if (scales[j] > max_scale) {
                max_scale = scales[j];
            }
            if (mins[j] > max_min) {
                max_min = mins[j];
            }
        }
        // Without a positive maximum the factor is 0, which avoids the division and sends the
        // levels to 0.
        const float inv_scale = max_scale > 0.0f ? 63.0f / max_scale : 0.0f;
        const float inv_min = max_min > 0.0f ? 63.0f / max_min : 0.0f;
        for (int j = 0; j < QK_K / 32; ++j) {
            // With a maximum of 1.26 the factor is 50, a scale of 0.5 becomes level 25, and d =
            // 0.02 turns that back into 0.5.
            uint8_t ls = (uint8_t) nearest_integer(inv_scale * scales[j]);
            uint8_t lm = (uint8_t) nearest_integer(inv_min * mins[j]);
            // Levels must fit six bits, because bits 6 and 7 of the first eight bytes belong to
            // groups 4 to 7.
            ls = ls < 63 ? ls : 63;
            lm = lm < 63 ? lm : 63;
            // Running j upward, the plain stores cover all 12 bytes before anything is ORed into
            // them, so no clearing is needed.
            pack_scale_min(j, ls, lm, y[i].scales);
        }
        y[i].d = GGML_FP32_TO_FP16(max_scale / 63.0f);
        y[i].dmin = GGML_FP32_TO_FP16(max_min / 63.0f);
        // Reads scales, d and dmin back from the block, so it must follow the three stores.
        finish_block<nmax>(x, L, y[i]);
    }
}

// Differs from the reference in its weights and in the second stage, where the scales and minimums
// are fitted by weight instead of being divided by their maximum.
template <int nmax>
void quantize_weighted(const float * x, typename kq_format<nmax>::block & b, const float * qw) {
    uint8_t L[QK_K], Laux[32], Ls[8], Lm[8];
    float w[32], sw[8], scales[8], mins[8];
    const float sigma2 = 2.0f * sum_of_squares(x, QK_K) / (float) QK_K;
    // Computed once from the whole block, unlike the per-group average of the reference, and used
    // when a group has no usable importance weights.
    const float av = sqrtf(sigma2);
    for (int j = 0; j < QK_K / 32; ++j) {
        const float * xg = x + 32 * j;
        if (!qw || !importance_weights(xg, qw + 32 * j, sigma2, 32, w)) {
            for (int l = 0; l < 32; ++l) {
                w[l] = av + fabsf(xg[l]);
            }
        }
        float s = 0.0f;
        for (int l = 0; l < 32; ++l) {
            s += w[l];
        }
        // Total weight of the group, which sets how much its scale and minimum count in the two
        // fits below.
        sw[j] = s;
        scales[j] = fit_scale_and_min(32, nmax, xg, w, L + 32 * j, &mins[j], Laux, -0.9f, 0.05f, 36, false);
    }
    const float d_block = fit_positive_scale(8, 63, scales, sw, Ls);
    const float m_block = fit_positive_scale(8, 63, mins, sw, Lm);
    // If either step is not finite the block becomes zeros, which decode to zeros, and the levels
    // found so far are discarded.
    if (!is_finite_f32(d_block) || !is_finite_f32(m_block)) {
        memset(&b, 0, sizeof(b));
        return;
    }
    for (int j = 0; j < QK_K / 32; ++j) {
        pack_scale_min(j, Ls[j], Lm[j], b.scales);
    }
    b.d = GGML_FP32_TO_FP16(d_block);
    b.dmin = GGML_FP32_TO_FP16(m_block);
    finish_block<nmax>(x, L, b);
}

template <int nmax>
size_t quantize_rows(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    return kquant_rows(kq_format<nmax>::type, src, dst, nrows, n_per_row, qw, quantize_reference<nmax>,
                       quantize_weighted<nmax>);
}

template <int nmax>
void dequantize(const typename kq_format<nmax>::block * __restrict x, float * __restrict y, int64_t k) {
    for (int64_t i = 0; i < k / QK_K; ++i) {
        const float D = GGML_FP16_TO_FP32(x[i].d);
        const float M = GGML_FP16_TO_FP32(x[i].dmin);
        // Each pass decodes 64 values from 32 bytes, with group 2 * k2 in the low nibbles and the
        // next group in the high ones.
        for (int k2 = 0; k2 < 4; ++k2) {
            uint8_t sc, m;
            unpack_scale_min(2 * k2, x[i].scales, &sc, &m);
            // Must be worked out before the next unpack call overwrites sc and m.
            const float d1 = D * (float) sc, m1 = M * (float) m;
            unpack_scale_min(2 * k2 + 1, x[i].scales, &sc, &m);
            const float d2 = D * (float) sc, m2 = M * (float) m;
            const uint8_t * q = x[i].qs + 32 * k2;
            for (int c = 0; c < 32; ++c) {
                int l = q[c] & 0xF;
                if constexpr (nmax == 31) {
                    // The fifth bit is worth 16: a nibble of 5 with its bit set gives level 21.
                    l += ((x[i].qh[c] >> (2 * k2)) & 1) << 4;
                }
                *y++ = d1 * (float) l - m1;
            }
            // A second pass over the same bytes, since the high nibbles hold the 32 values that
            // follow those of the low nibbles.
            for (int c = 0; c < 32; ++c) {
                int l = q[c] >> 4;
                if constexpr (nmax == 31) {
                    l += ((x[i].qh[c] >> (2 * k2 + 1)) & 1) << 4;
                }
                *y++ = d2 * (float) l - m2;
            }
        }
    }
}

} // namespace

void quantize_row_q4_K_reference(const float * x, void * vy, int64_t k) {
    block_q4_K * y = (block_q4_K *) vy;
    // The template argument is the largest level, and through kq_format it also selects the block
    // type and search settings.
    quantize_reference<15>(x, y, k);
}

void quantize_row_q5_K_reference(const float * x, void * vy, int64_t k) {
    block_q5_K * y = (block_q5_K *) vy;
    quantize_reference<31>(x, y, k);
}

void quantize_row_q4_K(const float * x, void * y, int64_t k) {
    quantize_reference<15>(x, (block_q4_K *) y, k);
}

void quantize_row_q5_K(const float * x, void * y, int64_t k) {
    quantize_reference<31>(x, (block_q5_K *) y, k);
}

size_t quantize_q4_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    return quantize_rows<15>(src, dst, nrows, n_per_row, qw);
}

size_t quantize_q5_K(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * qw) {
    return quantize_rows<31>(src, dst, nrows, n_per_row, qw);
}

void dequantize_row_q4_K(const void * __restrict vx, float * __restrict y, int64_t k) {
    const block_q4_K * __restrict x = (const block_q4_K *) vx;
    dequantize<15>(x, y, k);
}

void dequantize_row_q5_K(const void * __restrict vx, float * __restrict y, int64_t k) {
    const block_q5_K * __restrict x = (const block_q5_K *) vx;
    dequantize<31>(x, y, k);
}
