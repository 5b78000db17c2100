// IQ2_XXS, IQ2_XS and IQ2_S: 8 values per point of an 8-coordinate lattice (levels 0..2), with
// 7 parity-completed sign bits (XXS, XS) or a full sign byte (S), and 4-bit group scales.
// Quantisers, dequantisers and from_float rows; the search itself is lattice-search.h.
#include "ggml-quants.h"
#include "decode-avx2.h"
#include "iq-blocks.h"
#include "lattice-grids.h"
#include "lattice-search.h"
#include "lattice-tables.h"

namespace {

// With G = 32 and D = 8, one scale covers four lattice points. T is the coordinate 2 * Lmax + 1 of
// the top level, so it has to change together with Lmax.
struct iq2_xxs_format {
    static constexpr int            G = 32, D = 8, Lmax = 2;
    static constexpr float          T = 5.0f, step = 0.1f, zero_eps = 1e-15f;
    // Thirteen candidates, (4.4 to 5.6) / range, where range is three times the fitted scale
    // because use_fit_seed is set.
    static constexpr int            n_is = 6;
    static constexpr bool           is_parity = true, use_fit_seed = true;
    // Every sub-group is projected again at the winning scale, even those that already landed on
    // the lattice.
    static constexpr lattice_refine refine = lattice_refine::all;
};

// Half the group size of iq2_xxs_format: two lattice points share a scale, giving 16 scales per
// super-block. Without the fit seed, range is the group's largest magnitude, so the middle
// candidate 5 / max puts that value exactly on level 2: 0.5 * (5 - 1) = 2.
struct iq2_xs_format {
    static constexpr int            G = 16, D = 8, Lmax = 2;
    static constexpr float          T = 5.0f, step = 0.1f, zero_eps = 1e-15f;
    static constexpr int            n_is = 9;
    static constexpr bool           is_parity = true, use_fit_seed = false;
    static constexpr lattice_refine refine = lattice_refine::off_lattice;
};

struct iq2_s_format {
    static constexpr int            G = 16, D = 8, Lmax = 2;
    static constexpr float          T = 5.0f, step = 0.1f, zero_eps = 1e-8f;
    static constexpr int            n_is = 9;
    // All eight sign bits are stored, so no element has to be fitted with a flipped sign to make
    // the parity even.
    static constexpr bool           is_parity = false, use_fit_seed = false;
    static constexpr lattice_refine refine = lattice_refine::off_lattice;
};

// Packs each group of 32 values into two 32-bit words: four 8-bit lattice indices in the first,
// four 7-bit sign patterns plus the scale nibble in bits 28..31 in the second. The nibble is
// relative to the largest scale of the super-block, so it can only be added once all eight groups
// are settled. The caller must keep the search tables in use for the duration;
// lattice_quantize_rows does.
void quantize_row_iq2_xxs_lattice(const float * x, block_iq2_xxs * y, int64_t n, const float * quant_weights) {
    GGML_ASSERT(quant_weights && "missing quantization weights");
    const lattice_tables & slot = lattice_slot_built_q2xs(iq2_slot_of(GGML_TYPE_IQ2_XXS));
    GGML_ASSERT(n%QK_K == 0);

    const lattice_search<iq2_xxs_format> search{slot};
    for (int64_t b = 0; b < n / QK_K; ++b) {
        float xs[QK_K], w[QK_K];
        const float sigma2 = lattice_clean_block(x + QK_K * b, xs, 1.0f);
        lattice_block_weights(xs, quant_weights + QK_K * b, sigma2, w, lattice_square_weight); // matrix required

        uint32_t      q2[16] = {};
        lattice_group groups[8];
        const float max_scale = lattice_search_groups(search, xs, w, groups, [&](int g, const lattice_group & grp) {
            for (int k = 0; k < 4; ++k) {
                q2[2 * g] |= (uint32_t) grp.index[k] << (8 * k);
                // Bit 7 is dropped because even parity implies it: sign byte 0x81 is stored as 1,
                // and ksigns_iq2xs turns 1 back into 0x81.
                q2[2 * g + 1] |= (uint32_t) (grp.signs[k] & 127) << (7 * k);
            }
        });
        block_iq2_xxs & out = y[b];
        // Has to come before the scale object, whose id0 would be 1 / 0. An all-zero block has d =
        // 0 and so decodes to zeros.
        if (max_scale == 0.0f) {
            memset(&out, 0, sizeof(out));
            continue;
        }
        const lattice_superblock_scale sb(max_scale);
        out.d = sb.stored(1.0f);
        for (int g = 0; g < 8; ++g) {
            // With max_scale 6.2, d0 is 0.2; a group scale of 3.0 gives 0.5 * (15 - 1) = nibble 7.
            // A zero group beside non-zero ones gets nibble 0, which still decodes to small
            // positive values, since neither the step nor the lowest grid magnitude is 0.
            q2[2 * g + 1] |= (uint32_t) sb.nibble(groups[g].scale) << 28;
        }
        memcpy(out.qs, q2, sizeof(out.qs));
    }
}

// Each 8-value point becomes one 16-bit entry, 9 index bits below 7 sign bits, while the 16 group
// scales go to a separate nibble array. An importance matrix is mandatory here too.
void quantize_row_iq2_xs_lattice(const float * x, block_iq2_xs * y, int64_t n, const float * quant_weights) {
    GGML_ASSERT(quant_weights && "missing quantization weights");
    const lattice_tables & slot = lattice_slot_built_q2xs(iq2_slot_of(GGML_TYPE_IQ2_XS), true);
    GGML_ASSERT(n%QK_K == 0);

    const lattice_search<iq2_xs_format> search{slot};
    for (int64_t b = 0; b < n / QK_K; ++b) {
        float xs[QK_K], w[QK_K];
        const float sigma2 = lattice_clean_block(x + QK_K * b, xs, 1.0f);
        lattice_block_weights(xs, quant_weights + QK_K * b, sigma2, w, lattice_square_weight); // matrix required

        uint16_t      q2[32] = {};
        lattice_group groups[16];
        const float max_scale = lattice_search_groups(search, xs, w, groups, [&](int h, const lattice_group & grp) {
            for (int k = 0; k < 2; ++k) {
                // Index 300 with sign pattern 5 gives 300 + 5 * 512 = 2860; the decoder gets them
                // back as 2860 & 511 and 2860 >> 9.
                q2[2 * h + k] = (uint16_t) (grp.index[k] | (grp.signs[k] & 127) << 9);
            }
        });
        block_iq2_xs & out = y[b];
        // The scale nibbles are OR-ed in below, so the bytes must start at 0; this also leaves a
        // finished block when every group is zero.
        memset(&out, 0, sizeof(out));
        if (max_scale == 0.0f) {
            continue;
        }
        const lattice_superblock_scale sb(max_scale);
        out.d = sb.stored(1.0f);
        for (int h = 0; h < 16; ++h) {
            // Even groups take the low nibble and odd groups the high one: group 5 goes to bits
            // 4..7 of scales[2].
            out.scales[h / 2] |= (uint8_t) (sb.nibble(groups[h].scale) << (4 * (h % 2)));
        }
        memcpy(out.qs, q2, sizeof(out.qs));
    }
}

// Unlike the other two, this works without an importance matrix. The fallback weight adds a
// quarter of sigma2 to the square, so values at or near zero still count in the fit.
void quantize_row_iq2_s_lattice(const float * x, block_iq2_s * y, int64_t n, const float * quant_weights) {
    const lattice_tables & slot = lattice_slot_built_q2xs(iq2_slot_of(GGML_TYPE_IQ2_S), true);
    GGML_ASSERT(n%QK_K == 0);

    const lattice_search<iq2_s_format> search{slot};
    for (int64_t b = 0; b < n / QK_K; ++b) {
        float xs[QK_K], w[QK_K];
        const float sigma2 = lattice_clean_block(x + QK_K * b, xs, 2.0f);
        lattice_block_weights(xs, quant_weights ? quant_weights + QK_K * b : nullptr, sigma2, w,
                              [](float v, float s2) { return 0.25f * s2 + v * v; });

        block_iq2_s & out = y[b];
        memset(&out, 0, sizeof(out));
        lattice_group groups[16];
        const float max_scale = lattice_search_groups(search, xs, w, groups, [&](int h, const lattice_group & grp) {
            // A zero group's indices and signs are 0: storing them leaves the cleared bytes.
            for (int k = 0; k < 2; ++k) {
                const int e = 2 * h + k;
                out.qs[e]   = (uint8_t) (grp.index[k] & 255);
                // The 10-bit index is split: the low byte goes to qs, the top two bits to qh, four
                // entries per byte. For e = 6 and index 700, qs[6] = 188 and qh[1] gets 2 << 4.
                out.qh[e / 4] |= (uint8_t) ((grp.index[k] >> 8) << (2 * (e % 4)));
                out.qs[32 + e] = grp.signs[k];
            }
        });
        if (max_scale == 0.0f) {
            // The callback wrote straight into the block during the search, so it is cleared again
            // rather than assumed to be zero.
            memset(&out, 0, sizeof(out));
            continue;
        }
        const lattice_superblock_scale sb(max_scale);
        // The factor touches only the stored scale; the nibbles below are still chosen against the
        // unscaled d0. For max_scale 31, d0 is 1 and nibble 15 decodes to about 30.6.
        out.d = sb.stored(0.9875f);
        for (int h = 0; h < 16; ++h) {
            out.scales[h / 2] |= (uint8_t) (sb.nibble(groups[h].scale) << (4 * (h % 2)));
        }
    }
}

// Group scale of 16 values from a nibble: (n + 0.5) x d / 4.
inline float iq2_step(int nibble, float d) {
    // The division by 4 matches grid magnitudes that are about 8 times the coordinates 1, 3, 5.
    // Nibble 15 gives 3.875 * d, times 8 is 31 * d, which undoes max_scale / 31.
    return ((float) nibble + 0.5f) * d * 0.25f;
}

} // namespace

// The same n_per_row importance values serve every row. Passing null trips the assertion in the
// row function. Returns the number of bytes written.
size_t quantize_iq2_xxs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    return lattice_quantize_rows<block_iq2_xxs>(src, dst, nrows, n_per_row, imatrix, quantize_row_iq2_xxs_lattice);
}

size_t quantize_iq2_xs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    return lattice_quantize_rows<block_iq2_xs>(src, dst, nrows, n_per_row, imatrix, quantize_row_iq2_xs_lattice);
}

size_t quantize_iq2_s(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    return lattice_quantize_rows<block_iq2_s>(src, dst, nrows, n_per_row, imatrix, quantize_row_iq2_s_lattice);
}

// Goes through quantize_iq2_s as a single row, so the tables are held in use and k must be a
// multiple of QK_K.
void quantize_row_iq2_s_reference(const float * x, void * vy, int64_t k) {
    block_iq2_s * y = (block_iq2_s *) vy;
    quantize_iq2_s(x, y, 1, k, nullptr);
}

void quantize_row_iq2_s(const float * x, void * y, int64_t k) {
    quantize_row_iq2_s_reference(x, static_cast<block_iq2_s *>(y), k);
}

// Reads back the two words per group. Only whole super-blocks are decoded: a remainder of k / QK_K
// is ignored without an assertion.
void dequantize_row_iq2_xxs(const void * vx, float * y, int64_t k) {
    const block_iq2_xxs * x = (const block_iq2_xxs *) vx;
    for (int64_t b = 0; b < k / QK_K; ++b) {
        const float d = GGML_FP16_TO_FP32(x[b].d);
        for (int g = 0; g < 8; ++g) {
            uint32_t aux[2];
            memcpy(aux, x[b].qs + 4 * g, sizeof(aux));
            const float db = iq2_step((int) (aux[1] >> 28), d);
            for (int s = 0; s < 4; ++s) {
                const uint8_t index = (uint8_t) (aux[0] >> (8 * s));
                // The mask is needed for s = 3, where the scale nibble sits directly above the
                // seven sign bits and would push the lookup past its 128 entries.
                iq_decode8(iq2xxs_grid[index], ksigns_iq2xs[(aux[1] >> (7 * s)) & 127], db, y);
                y += 8;
            }
        }
    }
}

void dequantize_row_iq2_xs(const void * vx, float * y, int64_t k) {
    const block_iq2_xs * x = (const block_iq2_xs *) vx;
    for (int64_t b = 0; b < k / QK_K; ++b) {
        const float d = GGML_FP16_TO_FP32(x[b].d);
        for (int e = 0; e < 32; ++e) {
            // Two consecutive entries share a scale, so e / 2 is the group. Entry 13 belongs to
            // group 6, the low nibble of scales[3].
            const int      nib = (x[b].scales[e / 4] >> (4 * ((e / 2) % 2))) & 15;
            const uint16_t q   = x[b].qs[e];
            iq_decode8(iq2xs_grid[q & 511], ksigns_iq2xs[q >> 9], iq2_step(nib, d), y);
            y += 8;
        }
    }
}

void dequantize_row_iq2_s(const void * vx, float * y, int64_t k) {
    const block_iq2_s * x = (const block_iq2_s *) vx;
    for (int64_t b = 0; b < k / QK_K; ++b) {
        const float d = GGML_FP16_TO_FP32(x[b].d);
        for (int e = 0; e < 32; ++e) {
            const int nib   = (x[b].scales[e / 4] >> (4 * ((e / 2) % 2))) & 15;
            // The mask isolates this entry's two high bits from those of its three neighbours in
            // the same qh byte.
            const int index = x[b].qs[e] | (((x[b].qh[e / 4] >> (2 * (e % 4))) & 3) << 8);
            iq_decode8(iq2s_grid[index], x[b].qs[32 + e], iq2_step(nib, d), y);
            y += 8;
        }
    }
}
