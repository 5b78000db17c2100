// IQ4_NL and IQ4_XS: 4-bit codes into the non-linear code book kvalues_iq4nl, with one half scale
// per 32 values (IQ4_NL) or a half super-block scale and signed 6-bit group scales (IQ4_XS). Both
// go through quantize_iq4_block, a weighted least-squares fit over a few candidate scales.
#include "ggml-base.h"
#include "ggml-quants-blocks.h"
#include "iq4/iq4-codebook.h"
#include "dequant-avx2.h"
#include "dot-avx2.h"
#include "scale-search.h"

#include <math.h>
#include <string.h>

// Turns rows of floats into IQ4_NL or IQ4_XS blocks and back, the level of each code being looked
// up in this table, whose ascending order the bisection in nearest_code_index relies on.
// Quantising fits each 32-value group on its own in fit_group, then derives the stored scale and
// picks the codes by nearest level, and pack_codes writes them as nibbles. An IQ4_XS block first
// fits its eight groups, since the shared scale depends on the largest of them, and then codes
// every group again with its rounded scale. The dequantisers rebuild the scale and multiply it by
// the shuffled levels.
const int8_t kvalues_iq4nl[16] = {-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113};

namespace {

// The weighted fit of one 32-value group with the indices of id * x.
inline void fit_sums(const float * x, const float * w, float id, float & sumqx, float & sumq2, uint8_t * L) {
    // For fixed codes the weighted squared error is least at scale sumqx / sumq2, and that scale
    // lowers it by sumqx^2 / sumq2, so these two sums are enough to rank candidates.
    sumqx = 0.0f;
    sumq2 = 0.0f;
    for (int j = 0; j < 32; ++j) {
        const int c = nearest_code_index(id * x[j]);
        if (L) {
            L[j] = (uint8_t) c;
        }
        const float q = (float) kvalues_iq4nl[c];
        sumqx += x[j] * (q * w[j]);
        sumq2 += q * (q * w[j]);
    }
}

// Scale of one group; false (levels 8) when the group counts as zero. qw may be NULL.
bool fit_group(const float * x, const float * qw, float sigma2, int ntry, uint8_t * L, float & scale) {
    float w[32];
    // Without importance, or when the importance of the whole group is zero, weigh by x^2.
    if (!qw || !importance_weights(x, qw, sigma2, 32, w)) {
        for (int j = 0; j < 32; ++j) {
            w[j] = x[j] * x[j];
        }
    }
    float amax = 0.0f, max = 0.0f;
    for (int j = 0; j < 32; ++j) {
        // Keeps the sign of the largest magnitude, which decides which end of the asymmetric table
        // it is mapped to. NaN fails the comparison and is passed over here.
        if (amax < fabsf(x[j])) {
            amax = fabsf(x[j]);
            max = x[j];
        }
    }
    scale = 0.0f;
    if (amax < QLFN_GROUP_MAX_EPS) {
        // Code 8 is level 1, which decodes to zero because the scale returned with it is 0.
        memset(L, 8, 32);
        return false;
    }
    // With a search, the first candidate sends the extreme value to +127, which clamps to the top
    // level 113; without one it goes to -127, the lowest level exactly.
    const float d0 = ntry > 0 ? max / 127.0f : max / -127.0f;
    float sumqx, sumq2;
    fit_sums(x, w, 1.0f / d0, sumqx, sumq2, L);
    float d = sumqx / sumq2;
    float best = sumqx * d;
    // With ntry = 7 the extreme value lands on -134 to -120, which is code 0 each time, while the
    // other values shift between levels. A negative ntry gives no passes.
    for (int t = -ntry; t <= ntry; ++t) {
        fit_sums(x, w, (float) (t - 127) / max, sumqx, sumq2, nullptr);
        // Compares sumqx^2 / sumq2 with the best so far without dividing. L is not updated for a
        // winner, so after a search it still holds the first candidate's codes and the caller must
        // pick them again.
        if (sumq2 > 0.0f && sumqx * sumqx > best * sumq2) {
            d = sumqx / sumq2;
            best = sumqx * d;
        }
    }
    // Non-finite values (or a fit without any weight) are stored as a zero group, never as NaN.
    if (!is_finite_f32(d)) {
        memset(L, 8, 32);
        return false;
    }
    scale = d;
    return true;
}

inline float sigma2_of(const float * x, int n) {
    float sum = 0.0f;
    for (int j = 0; j < n; ++j) {
        sum += x[j] * x[j];
    }
    return sum * 2.0f / (float) n;
}

// Byte j of a group holds value j in its low nibble and value j + 16 in its high one, the layout
// quant_nibbles_32 is given when decoding. Codes must be at most 15 or they would spill into the
// neighbour.
void pack_codes(const uint8_t * L, uint8_t * qs, int ngroups) {
    for (int i = 0; i < ngroups; ++i) {
        for (int j = 0; j < 16; ++j) {
            qs[16 * i + j] = (uint8_t) (L[32 * i + j] | (L[32 * i + 16 + j] << 4));
        }
    }
}

void quantize_iq4_nl_block(const float * x, const float * qw, int ntry, block_iq4_nl & b) {
    uint8_t L[32];
    float scale;
    const bool reached = fit_group(x, qw, sigma2_of(x, 32), ntry, L, scale);
    b.d = GGML_FP32_TO_FP16(scale);
    // Without a search L already belongs to the only candidate, and a zero group must keep its
    // codes of 8.
    if (reached && ntry > 0) {
        const float id = scale != 0.0f ? 1.0f / scale : 0.0f;
        for (int j = 0; j < 32; ++j) {
            L[j] = (uint8_t) nearest_code_index(id * x[j]);
        }
    }
    pack_codes(L, b.qs, 1);
}

void quantize_iq4_xs_block(const float * x, const float * qw, block_iq4_xs & b) {
    uint8_t L[QK_K];
    float scales[8];
    bool reached[8];
    const float sigma2 = sigma2_of(x, QK_K);
    float amax = 0.0f, max_scale = 0.0f;
    for (int g = 0; g < 8; ++g) {
        reached[g] = fit_group(x + 32 * g, qw ? qw + 32 * g : nullptr, sigma2, 7, L + 32 * g, scales[g]);
        if (reached[g] && fabsf(scales[g]) > amax) {
            amax = fabsf(scales[g]);
            max_scale = scales[g];
        }
    }
    // Dividing by -32 puts the largest group scale on -32, the end of the signed range that has
    // one step more. For scales 0.64, 0.32 and -0.64, D is -0.02 and l becomes -32, -16 and 32,
    // the last clamped to 31.
    const float D = -max_scale * 0.03125f;
    b.d = GGML_FP32_TO_FP16(D);
    b.scales_h = 0;
    const float id = D != 0.0f ? 1.0f / D : 0.0f;
    for (int g = 0; g < 8; ++g) {
        int l = nearest_integer(id * scales[g]);
        l = l > 31 ? 31 : l;
        l = l < -32 ? -32 : l;
        const float dl = (float) l * D;
        // A group scale that rounds to l = 0 decodes to zeros whatever its codes are; the zero
        // inverse avoids a division by zero.
        const float idl = dl != 0.0f ? 1.0f / dl : 0.0f;
        for (int j = 0; j < 32; ++j) {
            L[32 * g + j] = (uint8_t) nearest_code_index(idl * x[32 * g + j]);
        }
        const int ls = l + 32;
        if (g % 2 == 0) {
            // The even group assigns, clearing whatever dst held, so it has to come before the odd
            // group's OR into the same byte.
            b.scales_l[g / 2] = (uint8_t) (ls & 0xF);
        } else {
            b.scales_l[g / 2] |= (uint8_t) ((ls & 0xF) << 4);
        }
        // For g = 3 and l = 13, ls is 45: nibble 13 goes to the upper half of scales_l[1] and the
        // top bits, 2, to bits 6 and 7 of scales_h.
        b.scales_h |= (uint16_t) ((ls >> 4) << (2 * g));
    }
    pack_codes(L, b.qs, 8);
}

} // namespace

size_t quantize_iq4_nl(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    GGML_ASSERT(n_per_row%QK4_NL == 0);
    const int64_t nblock = n_per_row / QK4_NL;
    block_iq4_nl * y = (block_iq4_nl *) dst;
    for (int64_t r = 0; r < nrows; ++r, src += n_per_row, y += nblock) {
        for (int64_t b = 0; b < nblock; ++b) {
            // The importance is indexed by column only, so every row uses the same n_per_row
            // entries.
            quantize_iq4_nl_block(src + 32 * b, imatrix ? imatrix + 32 * b : nullptr, 7, y[b]);
        }
    }
    return (size_t) (nrows * nblock) * sizeof(block_iq4_nl);
}

// Takes the fast path: ntry = -1 skips the scale search and a null importance weighs each value by
// its square.
void quantize_row_iq4_nl(const float * x, void * vy, int64_t k) {
    GGML_ASSERT(k%QK4_NL == 0);
    block_iq4_nl * y = (block_iq4_nl *) vy;
    for (int64_t b = 0; b < k / QK4_NL; ++b) {
        quantize_iq4_nl_block(x + 32 * b, nullptr, -1, y[b]);
    }
}

void quantize_row_iq4_nl_reference(const float * x, void * vy, int64_t k) {
    block_iq4_nl * y = (block_iq4_nl *) vy;
    quantize_row_iq4_nl(x, y, k);
}

size_t quantize_iq4_xs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    GGML_ASSERT(n_per_row%QK_K == 0);
    const int64_t nblock = n_per_row / QK_K;
    block_iq4_xs * y = (block_iq4_xs *) dst;
    for (int64_t r = 0; r < nrows; ++r, src += n_per_row, y += nblock) {
        for (int64_t b = 0; b < nblock; ++b) {
            quantize_iq4_xs_block(src + QK_K * b, imatrix ? imatrix + QK_K * b : nullptr, y[b]);
        }
    }
    return (size_t) (nrows * nblock) * sizeof(block_iq4_xs);
}

void quantize_row_iq4_xs_reference(const float * x, void * vy, int64_t k) {
    block_iq4_xs * y = (block_iq4_xs *) vy;
    // Unlike the IQ4_NL row functions, this runs the full scale search, as one row without
    // importance; the check that k is a multiple of QK_K happens in the callee.
    quantize_iq4_xs(x, y, 1, k, nullptr);
}

void quantize_row_iq4_xs(const float * x, void * y, int64_t k) {
    quantize_row_iq4_xs_reference(x, (block_iq4_xs *) y, k);
}

void dequantize_row_iq4_nl(const void * __restrict vx, float * __restrict y, int64_t k) {
    const block_iq4_nl * __restrict x = (const block_iq4_nl *) vx;
    const __m256i book = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) kvalues_iq4nl));
    // The block count is rounded down, so values past the last whole block are not written.
    for (int64_t i = 0; i < k / QK4_NL; ++i, y += QK4_NL) {
        const __m256i codes = _mm256_shuffle_epi8(book, quant_nibbles_32(x[i].qs));
        quant_store32<QUANT_NO_OFFSET>(codes, GGML_FP16_TO_FP32(x[i].d), 0.0f, y);
    }
}

void dequantize_row_iq4_xs(const void * __restrict vx, float * __restrict y, int64_t k) {
    const block_iq4_xs * __restrict x = (const block_iq4_xs *) vx;
    const __m256i book = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) kvalues_iq4nl));
    for (int64_t i = 0; i < k / QK_K; ++i) {
        const float d = GGML_FP16_TO_FP32(x[i].d);
        for (int g = 0; g < 8; ++g, y += 32) {
            // Joins the nibble and the two high bits into 0..63; taking off 32 restores the signed
            // multiplier, so 45 gives 13.
            const int ls = ((x[i].scales_l[g / 2] >> (4 * (g % 2))) & 0xF) | (((x[i].scales_h >> (2 * g)) & 3) << 4);
            const float dl = (float) (ls - 32) * d;
            const __m256i codes = _mm256_shuffle_epi8(book, quant_nibbles_32(x[i].qs + 16 * g));
            quant_store32<QUANT_NO_OFFSET>(codes, dl, 0.0f, y);
        }
    }
}
