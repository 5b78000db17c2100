// IQ3_XXS and IQ3_S: 4 values per point of a 4-coordinate lattice (levels 0..7), 32 values per
// 4-bit scale; XXS stores 7 parity-completed sign bits per 8 values, S a full sign byte.
// Quantisers, dequantisers and from_float rows; the search itself is lattice-search.h.
#include "ggml-quants.h"
#include "decode-avx2.h"
#include "iq-blocks.h"
#include "lattice-grids.h"
#include "lattice-search.h"
#include "lattice-tables.h"

namespace {

// Points cover 4 values here, so a group has eight indices but only four sign bytes. The 31
// candidates run from 12 / max to 18 / max around T = 15, the coordinate of level 7.
struct iq3_xxs_format {
    static constexpr int            G = 32, D = 4, Lmax = 7;
    static constexpr float          T = 15.0f, step = 0.2f, zero_eps = 1e-8f;
    static constexpr int            n_is = 15;
    static constexpr bool           is_parity = true, use_fit_seed = false;
    static constexpr lattice_refine refine = lattice_refine::off_lattice;
};

struct iq3_s_format {
    static constexpr int            G = 32, D = 4, Lmax = 7;
    static constexpr float          T = 15.0f, step = 0.2f, zero_eps = 0.0f; // only exact zero
    static constexpr int            n_is = 9;
    static constexpr bool           is_parity = false, use_fit_seed = false;
    // One sub-group off the lattice is enough to have all eight projected again at the winning
    // scale; if none is off, the sweep's result stands.
    static constexpr lattice_refine refine = lattice_refine::all_if_off;
};

// Builds a 96-byte image: 64 index bytes, then eight 32-bit words with four 7-bit sign patterns
// and a scale nibble each. Without an importance matrix the weight is the plain square, so a zero
// value does not influence the fit. The function does not hold the tables in use itself; its
// callers have to.
void quantize_row_iq3_xxs_lattice(const float * x, block_iq3_xxs * y, int64_t n, const float * quant_weights) {
    const lattice_tables & slot = lattice_slot_built_q3xs(iq3_slot_of(256));
    GGML_ASSERT(n%QK_K == 0);

    const lattice_search<iq3_xxs_format> search{slot};
    for (int64_t b = 0; b < n / QK_K; ++b) {
        float xs[QK_K], w[QK_K];
        const float sigma2 = lattice_clean_block(x + QK_K * b, xs, 2.0f);
        lattice_block_weights(xs, quant_weights ? quant_weights + QK_K * b : nullptr, sigma2, w, lattice_square_weight);

        uint8_t       q3[96] = {};
        uint32_t      words[8] = {};
        lattice_group groups[8];
        const float max_scale = lattice_search_groups(search, xs, w, groups, [&](int g, const lattice_group & grp) {
            for (int k = 0; k < 8; ++k) {
                q3[8 * g + k] = (uint8_t) grp.index[k];
            }
            for (int m = 0; m < 4; ++m) {
                // Sign byte m covers the two lattice points 2m and 2m + 1 of the group.
                words[g] |= (uint32_t) (grp.signs[m] & 127) << (7 * m);
            }
        });
        block_iq3_xxs & out = y[b];
        if (max_scale == 0.0f) {
            memset(&out, 0, sizeof(out));
            continue;
        }
        const lattice_superblock_scale sb(max_scale);
        // Raises only the stored scale by 1.25 %; the nibbles are computed from the unraised d0.
        out.d = sb.stored(1.0125f);
        for (int g = 0; g < 8; ++g) {
            words[g] |= (uint32_t) sb.nibble(groups[g].scale) << 28;
        }
        // The words are copied only now because their top four bits needed max_scale, which is
        // known after the last group.
        memcpy(q3 + 64, words, sizeof(words));
        memcpy(out.qs, q3, sizeof(out.qs));
    }
}

// Writes indices and signs directly into the block during the search, and the scale nibbles
// afterwards. With zero_eps = 0, even a group of very small values is fitted instead of being
// treated as zero.
void quantize_row_iq3_s_lattice(const float * x, block_iq3_s * y, int64_t n, const float * quant_weights) {
    const lattice_tables & slot = lattice_slot_built_q3xs(iq3_slot_of(512));
    GGML_ASSERT(n%QK_K == 0);

    const lattice_search<iq3_s_format> search{slot};
    for (int64_t b = 0; b < n / QK_K; ++b) {
        float xs[QK_K], w[QK_K];
        const float sigma2 = lattice_clean_block(x + QK_K * b, xs, 2.0f);
        lattice_block_weights(xs, quant_weights ? quant_weights + QK_K * b : nullptr, sigma2, w, lattice_square_weight);

        block_iq3_s & out = y[b];
        // Both qh and scales are filled by OR, so stale bits in the destination would corrupt
        // indices and scales.
        memset(&out, 0, sizeof(out));
        lattice_group groups[8];
        const float max_scale = lattice_search_groups(search, xs, w, groups, [&](int g, const lattice_group & grp) {
            // A zero group's indices and signs are 0: storing them leaves the cleared bytes.
            for (int k = 0; k < 8; ++k) {
                out.qs[8 * g + k] = (uint8_t) (grp.index[k] & 255);
                // The ninth index bit of point k goes to bit k of the group's byte: index 300 at k
                // = 5 stores 44 in qs and sets bit 5 of qh[g].
                out.qh[g] |= (uint8_t) ((grp.index[k] >> 8) << k);
            }
            // Four whole sign bytes per group; bit 7 is real data here, not parity.
            memcpy(out.signs + 4 * g, grp.signs, 4);
        });
        if (max_scale == 0.0f) {
            memset(&out, 0, sizeof(out));
            continue;
        }
        const lattice_superblock_scale sb(max_scale);
        out.d = sb.stored(1.033f);
        for (int g = 0; g < 8; ++g) {
            out.scales[g / 2] |= (uint8_t) (sb.nibble(groups[g].scale) << (4 * (g % 2)));
        }
    }
}

} // namespace

// A null imatrix is accepted, in contrast to the IQ2_XXS and IQ2_XS quantisers.
size_t quantize_iq3_xxs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    return lattice_quantize_rows<block_iq3_xxs>(src, dst, nrows, n_per_row, imatrix, quantize_row_iq3_xxs_lattice);
}

size_t quantize_iq3_s(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    return lattice_quantize_rows<block_iq3_s>(src, dst, nrows, n_per_row, imatrix, quantize_row_iq3_s_lattice);
}

void quantize_row_iq3_xxs_reference(const float * x, void * vy, int64_t k) {
    block_iq3_xxs * y = (block_iq3_xxs *) vy;
    // Calls the row function directly instead of through lattice_quantize_rows, so it must hold
    // the tables itself. The object needs its name: an unnamed temporary would be destroyed before
    // the next statement runs.
    const quant_tables_in_use reading;
    quantize_row_iq3_xxs_lattice(x, y, k, nullptr);
}

void quantize_row_iq3_xxs(const float * x, void * y, int64_t k) {
    quantize_row_iq3_xxs_reference(x, static_cast<block_iq3_xxs *>(y), k);
}

void quantize_row_iq3_s_reference(const float * x, void * vy, int64_t k) {
    block_iq3_s * y = (block_iq3_s *) vy;
    // No guard is needed at this level, as lattice_quantize_rows takes one inside this call.
    quantize_iq3_s(x, y, 1, k, nullptr);
}

void quantize_row_iq3_s(const float * x, void * y, int64_t k) {
    quantize_row_iq3_s_reference(x, static_cast<block_iq3_s *>(y), k);
}

// Mirrors the 96-byte layout: indices from the front, one sign-and-scale word per group from byte
// 64 on. Values beyond the last whole super-block are left unwritten.
void dequantize_row_iq3_xxs(const void * vx, float * y, int64_t k) {
    const block_iq3_xxs * x = (const block_iq3_xxs *) vx;
    for (int64_t b = 0; b < k / QK_K; ++b) {
        const float d = GGML_FP16_TO_FP32(x[b].d);
        for (int g = 0; g < 8; ++g) {
            uint32_t w;
            memcpy(&w, x[b].qs + 64 + 4 * g, sizeof(w));
            // The grid holds 4 times the coordinate 2l + 1, apart from its top level, so nibble 15
            // gives 15.5 * 0.5 * 4 = 31 times d per unit of coordinate.
            const float db = ((float) (w >> 28) + 0.5f) * d * 0.5f;
            for (int m = 0; m < 4; ++m) {
                const uint8_t sign = ksigns_iq2xs[(w >> (7 * m)) & 127];
                // Two 4-value rows are joined so that one call decodes eight values, the first
                // point in the low half. The cast applies before the shift; shifting a 32-bit
                // value by 32 would be undefined.
                const uint64_t row = iq3xxs_grid[x[b].qs[8 * g + 2 * m]] | (uint64_t) iq3xxs_grid[x[b].qs[8 * g + 2 * m + 1]] << 32;
                iq_decode8(row, sign, db, y);
                y += 8;
            }
        }
    }
}

void dequantize_row_iq3_s(const void * vx, float * y, int64_t k) {
    const block_iq3_s * x = (const block_iq3_s *) vx;
    for (int64_t b = 0; b < k / QK_K; ++b) {
        const float d = GGML_FP16_TO_FP32(x[b].d);
        for (int g = 0; g < 8; ++g) {
            const int   nib = (x[b].scales[g / 2] >> (4 * (g % 2))) & 15;
            // This grid holds the odd coordinates themselves, so no fraction is needed: nibble 3
            // and level 2 decode to 7 * 5 * d = 35 * d.
            const float db  = (float) (2 * nib + 1) * d;
            for (int m = 0; m < 4; ++m) {
                // Points 2m and 2m + 1 share sign byte m, and their ninth bits are neighbours in
                // qh[g].
                const int     ia   = x[b].qs[8 * g + 2 * m] | (((x[b].qh[g] >> (2 * m)) & 1) << 8);
                const int     ib   = x[b].qs[8 * g + 2 * m + 1] | (((x[b].qh[g] >> (2 * m + 1)) & 1) << 8);
                const uint8_t sign = x[b].signs[4 * g + m];
                iq_decode8(iq3s_grid[ia] | (uint64_t) iq3s_grid[ib] << 32, sign, db, y);
                y += 8;
            }
        }
    }
}
