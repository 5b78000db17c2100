// IQ1_S and IQ1_M: every 8 values one point of the 2048-point ternary lattice (-1, 0, +1), shifted
// by +-1/8 and scaled by an odd multiplier of one fp16 scale; IQ1_S has one multiplier and shift
// per 32 values, IQ1_M a multiplier per 16 and a shift per 8. Quantisers and dequantisers.
// The split search sorts a sub-block's values and tries every two-threshold split into the levels.
#include "ggml-quants.h"
#include "decode-avx2.h"
#include "iq-blocks.h"
#include "lattice-grids.h"
#include "iq-tables.h"
#include "lattice-search.h"
#include "lattice-tables.h"
#include "scale-search.h"

#include "ggml-base.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// An eighth is a power of two, so the shifted levels are exact floats: -0.875, 0.125 and 1.125 for
// the positive set, -1.125, -0.125 and 0.875 for the negative one.
constexpr float k_delta = 0.125f;
// Value of levels 0, 1, 2 under the positive and under the negative shift.
constexpr float k_values_pos[3] = {-1.0f + k_delta, k_delta, 1.0f + k_delta};
// Level l here is the negation of level 2 - l in the positive set. The two fits depend on this:
// when the best scale is negative they mirror the levels and swap the sets instead.
constexpr float k_values_neg[3] = {-1.0f - k_delta, -k_delta, 1.0f - k_delta};

// x has to stay the first member, because compare_float_keys reads the leading float of each
// element. j remembers the position before sorting.
struct value_key {
    float   x;
    int32_t j;
};

// Values of the sub-block in ascending order; equal values keep their index order.
template <int N>
void sort_values(const float * x, value_key * sorted) {
    for (int j = 0; j < N; ++j) {
        sorted[j] = {x[j], j};
    }
    std::stable_sort(sorted, sorted + N, [](const value_key & a, const value_key & b) {
        return compare_float_keys(&a, &b) < 0;
    });
}

// Written so that NaN fails as well as negatives and infinity; zero passes.
inline bool finite_scale(float s) {
    return s >= 0.0f && s <= 3.4028235e38f;
}

// One sub-block: scale, the lattice index of each group of 8 and the shift choice (IQ1_S: a sign
// for all; IQ1_M: a 2-bit code, bit 1 for group 0 and bit 0 for group 1, set = negative shift).
template <int N>
struct iq1_sub {
    // The defaults describe a near-zero sub-block: scale 0, lattice index 0 and a shift that both
    // packers store as positive.
    float    scale = 0.0f;
    uint16_t index[N / 8] = {};
    int      shift = 0;
};

// Shared tail of both searches: settle levels on the lattice, refitting the scale when a group had
// to move. values[k] is group k's value set.
template <int N>
bool settle(const lattice_tables & t, const float * x, const float * w, int8_t * L,
            const float * const * values, iq1_sub<N> & out) {
    // The caller must have set out.scale already, since the neighbour search measures its errors
    // with it.
    bool searched = false;
    for (int k = 0; k < N / 8; ++k) {
        int key = 0;
        for (int j = 0; j < 8; ++j) {
            // Two bits per level, first value lowest. With levels up to 2 the largest key is
            // 0xAAAA = 43690, which fits the 43692 entries of the map.
            key |= L[8 * k + j] << (2 * j);
        }
        int index = t.map[key];
        // A negative entry is -(offset + 1), so -6 leads to the list at offset 5. The search also
        // overwrites the group's levels in L, which the refit below then reads.
        if (index < 0) {
            index    = best_lattice_neighbour_iq1(t.neighbours - index - 1, t.grid, x + 8 * k, w + 8 * k,
                                                  out.scale, values[k], L + 8 * k);
            searched = true;
        }
        out.index[k] = (uint16_t) index;
    }
    // Moved levels make the old scale stale, so the weighted least-squares scale is recomputed
    // over the whole sub-block, including the groups that did not move.
    if (searched) {
        float sumqx = 0.0f, sumq2 = 0.0f;
        for (int k = 0; k < N / 8; ++k) {
            for (int j = 0; j < 8; ++j) {
                const float q = values[k][L[8 * k + j]];
                sumqx += w[8 * k + j] * q * x[8 * k + j];
                sumq2 += w[8 * k + j] * q * q;
            }
        }
        // A zero, negative or NaN sum would give an unusable scale, so the one from the split
        // search is kept.
        if (sumqx > 0.0f && sumq2 > 0.0f) {
            out.scale = sumqx / sumq2;
        }
    }
    // A false result sends quantize_sub to its next attempt.
    return finite_scale(out.scale);
}

// Levels from the split: sorted positions below i1 get 0, up to i2 get 1, the rest 2; a negative
// scale mirrors them.
template <int N>
void split_levels(const value_key * sorted, int i1, int i2, bool mirror, int8_t * L) {
    for (int m = 0; m < N; ++m) {
        // For example i1 = 3 and i2 = 10 give level 0 to positions 0..2, level 1 to 3..9 and level
        // 2 to the rest. Equal thresholds leave level 1 empty.
        const int l         = m < i1 ? 0 : m < i2 ? 1 : 2;
        L[sorted[m].j] = (int8_t) (mirror ? 2 - l : l);
    }
}

bool fit_iq1_s(const lattice_tables & t, const float * x, const float * w, iq1_sub<32> & out) {
    value_key sorted[32];
    sort_values<32>(x, sorted);
    // Prefix sums over the sorted order: the weight at positions a..b-1 is sw[b] - sw[a], so each
    // split is scored in constant time. This works because all 32 values share one shift.
    float sw[33], sx[33];
    sw[0] = sx[0] = 0.0f;
    for (int m = 0; m < 32; ++m) {
        const int j = sorted[m].j;
        sw[m + 1]   = sw[m] + w[j];
        sx[m + 1]   = sx[m] + w[j] * x[j];
    }
    float best = 0.0f, scale = 0.0f;
    int   besti1 = -1, besti2 = -1, best_shift = 0;
    for (int i1 = 0; i1 <= 32; ++i1) {
        // i2 starts at i1, so a level may be empty. That makes 561 splits, each scored under both
        // value sets.
        for (int i2 = i1; i2 <= 32; ++i2) {
            for (int set = 0; set < 2; ++set) {
                const float * v     = set == 0 ? k_values_pos : k_values_neg;
                const float   sumqx = sx[i1] * v[0] + (sx[i2] - sx[i1]) * v[1] + (sx[32] - sx[i2]) * v[2];
                const float   sumq2 = sw[i1] * v[0] * v[0] + (sw[i2] - sw[i1]) * v[1] * v[1] + (sw[32] - sw[i2]) * v[2] * v[2];
                // sumqx^2 / sumq2 is how much the best scale for this split lowers the weighted
                // error. Cross-multiplying avoids the division, squaring admits negative scales,
                // and the strict comparison keeps the earliest of equal candidates.
                if (sumq2 > 0.0f && sumqx * sumqx > best * sumq2) {
                    scale      = sumqx / sumq2;
                    best       = scale * sumqx;
                    besti1     = i1;
                    besti2     = i2;
                    best_shift = set == 0 ? 1 : -1;
                }
            }
        }
    }
    if (besti1 < 0) {
        return false; // zero weights, or sums beyond the float range
    }
    int8_t L[32];
    // Must run before the sign flip below, as it mirrors the levels according to the sign of
    // scale.
    split_levels<32>(sorted, besti1, besti2, scale < 0.0f, L);
    // The product of scale and value is unchanged: scale -2 with level 0 of the positive set
    // (-0.875) gives 1.75, and so does scale 2 with level 2 of the negative set (0.875).
    if (scale < 0.0f) {
        scale      = -scale;
        best_shift = -best_shift;
    }
    out.scale                 = scale;
    out.shift                 = best_shift;
    const float * set         = best_shift > 0 ? k_values_pos : k_values_neg;
    const float * values[4]   = {set, set, set, set};
    return settle<32>(t, x, w, L, values, out);
}

bool fit_iq1_m(const lattice_tables & t, const float * x, const float * w, iq1_sub<16> & out) {
    value_key sorted[16];
    sort_values<16>(x, sorted);
    float best = 0.0f, scale = 0.0f;
    int   besti1 = -1, besti2 = -1, best_k = -1;
    // The four shift codes side by side, one per lane: lane c of by_level[g][l] is the value of
    // level l in group g under code c. Each lane adds in the scalar order.
    __m128 by_level[2][3];
    for (int l = 0; l < 3; ++l) {
        // Lane order is code 0 to 3. Group 0 turns negative in lanes 2 and 3 (bit 1), group 1 in
        // lanes 1 and 3 (bit 0).
        by_level[0][l] = _mm_setr_ps(k_values_pos[l], k_values_pos[l], k_values_neg[l], k_values_neg[l]);
        by_level[1][l] = _mm_setr_ps(k_values_pos[l], k_values_neg[l], k_values_pos[l], k_values_neg[l]);
    }
    for (int i1 = 0; i1 <= 16; ++i1) {
        for (int i2 = i1; i2 <= 16; ++i2) {
            __m128 vqx = _mm_setzero_ps(), vq2 = _mm_setzero_ps();
            // The value of a level depends on the group as well as the sorted position, so the
            // sums are taken directly for each split instead of from single prefix sums.
            for (int m = 0; m < 16; ++m) {
                const int    j  = sorted[m].j;
                const int    l  = m < i1 ? 0 : m < i2 ? 1 : 2;
                const __m128 v  = by_level[j < 8 ? 0 : 1][l];
                const __m128 wv = _mm_mul_ps(_mm_set1_ps(w[j]), v);
                vqx             = _mm_add_ps(vqx, _mm_mul_ps(wv, _mm_set1_ps(x[j])));
                vq2             = _mm_add_ps(vq2, _mm_mul_ps(wv, v));
            }
            float sumqx[4], sumq2[4];
            _mm_storeu_ps(sumqx, vqx);
            _mm_storeu_ps(sumq2, vq2);
            for (int c = 0; c < 4; ++c) {
                // Same criterion as in fit_iq1_s; among equal scores the earliest split wins, then
                // the lowest code.
                if (sumq2[c] > 0.0f && sumqx[c] * sumqx[c] > best * sumq2[c]) {
                    scale  = sumqx[c] / sumq2[c];
                    best   = scale * sumqx[c];
                    besti1 = i1;
                    besti2 = i2;
                    best_k = c;
                }
            }
        }
    }
    if (besti1 < 0) {
        return false;
    }
    int8_t L[16];
    split_levels<16>(sorted, besti1, besti2, scale < 0.0f, L);
    if (scale < 0.0f) {
        scale  = -scale;
        // Subtracting from 3 inverts both bits, swapping the set of each group: code 1 (group 1
        // negative) becomes code 2 (group 0 negative).
        best_k = 3 - best_k;
    }
    out.scale               = scale;
    out.shift               = best_k;
    const float * values[2] = {best_k & 2 ? k_values_neg : k_values_pos, best_k & 1 ? k_values_neg : k_values_pos};
    return settle<16>(t, x, w, L, values, out);
}

// A sub-block whose weighted search accepts nothing is searched again unweighted on its values
// scaled by a power of two into [1, 2) (exact, and keeps tiny or huge values in range); failing
// that it is stored as a near-zero sub-block.
template <int N, class Fit>
void quantize_sub(const lattice_tables & t, const float * x, const float * w, float eps, Fit fit, iq1_sub<N> & out) {
    float amax = 0.0f;
    for (int j = 0; j < N; ++j) {
        amax = fabsf(x[j]) > amax ? fabsf(x[j]) : amax;
    }
    out = iq1_sub<N>{};
    // Below eps the search is skipped and the cleared sub-block stands.
    if (amax < eps || fit(t, x, w, out)) {
        return;
    }
    // amax is at least eps here, so the exponent is defined. With amax = 6, e is 2 and the largest
    // magnitude becomes 1.5.
    const int e = ilogbf(amax);
    float     xn[N], ones[N];
    for (int j = 0; j < N; ++j) {
        xn[j]   = ldexpf(x[j], -e);
        ones[j] = 1.0f;
    }
    // A failed fit may already have written a scale, a shift and indices, so each attempt starts
    // from a cleared result.
    out = iq1_sub<N>{};
    if (fit(t, xn, ones, out)) {
        out.scale = ldexpf(out.scale, e);
        // Undoing the normalisation can overflow, hence the second range check.
        if (finite_scale(out.scale)) {
            return;
        }
    }
    out = iq1_sub<N>{};
}

inline int sub_scale_index(float id, float scale) {
    // Inverts the odd multiplier 2l + 1. The largest scale gives id * scale = 15 and index 7; half
    // of it gives 7.5, so 3.25 rounds to 3, multiplier 7. A zero scale clamps to 0 and is still
    // stored with multiplier 1.
    const int l = nearest_integer(0.5f * (id * scale - 1.0f));
    return l > 7 ? 7 : l < 0 ? 0 : l;
}

} // namespace

size_t quantize_iq1_s(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights) {
    GGML_ASSERT(n_per_row%QK_K == 0);
    const quant_tables_in_use reading; // ggml_quantize_free waits for us
    const int64_t nblock = n_per_row / QK_K;
    // With no rows, neither the weights nor the tables are required.
    if (nrows > 0) {
        GGML_ASSERT(quant_weights && "missing quantization weights");
        lattice_slot_built_q2xs(iq2_slot_of(GGML_TYPE_IQ1_S));
    }
    const lattice_tables & t   = iq2_slot_of(GGML_TYPE_IQ1_S);
    block_iq1_s *          out = static_cast<block_iq1_s *>(dst);
    for (int64_t r = 0; r < nrows; ++r) {
        const float * xrow = src + r * n_per_row;
        for (int64_t b = 0; b < nblock; ++b) {
            float xs[QK_K], w[QK_K];
            const float sigma2 = lattice_clean_block(xrow + QK_K * b, xs, 2.0f);
            lattice_block_weights(xs, quant_weights + QK_K * b, sigma2, w, lattice_square_weight); // matrix required
            block_iq1_s & y = out[r * nblock + b];
            // The qh words are assembled with OR below, so they must start at zero.
            memset(&y, 0, sizeof(y));
            iq1_sub<32> subs[8];
            float       max_scale = 0.0f;
            for (int ib = 0; ib < 8; ++ib) {
                quantize_sub<32>(t, xs + 32 * ib, w + 32 * ib, 1e-12f, fit_iq1_s, subs[ib]);
                for (int k = 0; k < 4; ++k) {
                    y.qs[4 * ib + k] = (uint8_t) (subs[ib].index[k] & 255);
                    // An 11-bit index is split in two: 1500 = 5 * 256 + 220 puts 220 in qs and 5
                    // in the three bits starting at 3k.
                    y.qh[ib] |= (uint16_t) ((subs[ib].index[k] >> 8) << (3 * k));
                }
                max_scale = subs[ib].scale > max_scale ? subs[ib].scale : max_scale;
            }
            if (max_scale == 0.0f) {
                // Clears indices already packed; with d zero, the scale of each sub-block decodes
                // to zero.
                memset(&y, 0, sizeof(y));
                continue;
            }
            // The largest sub-block scale is to land on the top multiplier, 15. This needs all
            // eight scales, so the multipliers are packed in a second loop.
            const float d  = max_scale / 15;
            // The factor 1.125 enlarges only the stored scale; id comes from the plain d, so the
            // choice of multipliers is not affected.
            y.d            = GGML_FP32_TO_FP16(1.125f * d);
            const float id = 1.0f / d;
            for (int ib = 0; ib < 8; ++ib) {
                // A near-zero sub-block carries the positive shift.
                y.qh[ib] |= (uint16_t) (sub_scale_index(id, subs[ib].scale) << 12);
                y.qh[ib] |= subs[ib].shift < 0 ? 0x8000 : 0;
            }
        }
    }
    return (size_t) (nrows * nblock) * sizeof(block_iq1_s);
}

size_t quantize_iq1_m(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * quant_weights) {
    GGML_ASSERT(n_per_row%QK_K == 0);
    const quant_tables_in_use reading; // ggml_quantize_free waits for us
    const int64_t nblock = n_per_row / QK_K;
    if (nrows > 0) {
        lattice_slot_built_q2xs(iq2_slot_of(GGML_TYPE_IQ1_M));
    }
    const lattice_tables & t   = iq2_slot_of(GGML_TYPE_IQ1_M);
    block_iq1_m *          out = static_cast<block_iq1_m *>(dst);
    for (int64_t r = 0; r < nrows; ++r) {
        const float * xrow = src + r * n_per_row;
        for (int64_t b = 0; b < nblock; ++b) {
            float xs[QK_K], w[QK_K];
            const float sigma2 = lattice_clean_block(xrow + QK_K * b, xs, 2.0f);
            // Weights are optional here, unlike in IQ1_S, and a null pointer is passed on as it
            // is.
            lattice_block_weights(xs, quant_weights ? quant_weights + QK_K * b : nullptr, sigma2, w,
                                  lattice_square_weight);
            block_iq1_m & y = out[r * nblock + b];
            memset(&y, 0, sizeof(y));
            iq1_sub<16> subs[16];
            float       max_scale = 0.0f;
            for (int ib = 0; ib < 16; ++ib) {
                quantize_sub<16>(t, xs + 16 * ib, w + 16 * ib, 1e-7f, fit_iq1_m, subs[ib]);
                y.qs[2 * ib]     = (uint8_t) (subs[ib].index[0] & 255);
                y.qs[2 * ib + 1] = (uint8_t) (subs[ib].index[1] & 255);
                // The high index bits of the two groups go to bits 0..2 and 4..6, leaving bits 3
                // and 7 free for the shift signs added later.
                y.qh[ib]         = (uint8_t) ((subs[ib].index[0] >> 8) | ((subs[ib].index[1] >> 8) << 4));
                max_scale        = subs[ib].scale > max_scale ? subs[ib].scale : max_scale;
            }
            if (max_scale == 0.0f) {
                memset(&y, 0, sizeof(y));
                continue;
            }
            float       d  = max_scale / 15;
            const float id = 1.0f / d;
            uint16_t    sc[4] = {};
            float       sumqx = 0.0f, sumq2 = 0.0f;
            for (int ib = 0; ib < 16; ++ib) {
                // A near-zero sub-block carries code 0 (both shifts positive).
                const int s = sub_scale_index(id, subs[ib].scale);
                // Sub-block 6, for instance, uses bits 6..8 of word 1. Four indices fill bits
                // 0..11, leaving the top nibble for the super-block scale.
                sc[ib / 4] |= (uint16_t) (s << (3 * (ib % 4)));
                const int code = subs[ib].shift;
                y.qh[ib] |= (uint8_t) ((code & 2 ? 0x08 : 0) | (code & 1 ? 0x80 : 0));
                for (int k = 0; k < 2; ++k) {
                    // Index and shift are read back from the packed record, so the refit works on
                    // the values the decoder will rebuild. The shift bits must therefore be in qh
                    // before this point.
                    const int      index = y.qs[2 * ib + k] | (((y.qh[ib] >> (4 * k)) & 7) << 8);
                    const float    delta = (y.qh[ib] >> (4 * k + 3)) & 1 ? -k_delta : k_delta;
                    const uint64_t row   = iq1s_grid[index];
                    for (int j = 0; j < 8; ++j) {
                        const int   i = 16 * ib + 8 * k + j;
                        // The decoded value for a super-block scale of 1: coordinate 1 with a
                        // negative shift and s = 2 gives 0.875 * 5 = 4.375.
                        const float q = ((float) (int8_t) (row >> (8 * j)) + delta) * (float) (2 * s + 1);
                        sumqx += w[i] * q * xs[i];
                        sumq2 += w[i] * q * q;
                    }
                }
            }
            if (sumq2 > 0.0f) {
                // Keep max_scale / 15 where the refit degenerates (zero or overflowing weights).
                const float refit = sumqx / sumq2;
                // The multipliers stay as chosen with the provisional d; only the common scale is
                // refitted. NaN fails the test too.
                d                 = refit > 0.0f && refit <= 3.4028235e38f ? refit : d;
            }
            const ggml_fp16_t h = GGML_FP32_TO_FP16(1.1125f * d);
            for (int i = 0; i < 4; ++i) {
                // Nibble i of the half-float goes to the top of word i, lowest nibble first.
                sc[i] |= (uint16_t) (((h >> (4 * i)) & 0xF) << 12);
            }
            memcpy(y.scales, sc, sizeof(sc));
        }
    }
    return (size_t) (nrows * nblock) * sizeof(block_iq1_m);
}

void dequantize_row_iq1_s(const void * vx, float * y, int64_t k) {
    const block_iq1_s * x = (const block_iq1_s *) vx;
    // Only whole blocks are decoded; a remainder of k below QK_K is not written.
    for (int64_t b = 0; b < k / QK_K; ++b) {
        const float d = GGML_FP16_TO_FP32(x[b].d);
        for (int ib = 0; ib < 8; ++ib) {
            const uint16_t qh    = x[b].qh[ib];
            const float    dl    = d * (float) (2 * ((qh >> 12) & 7) + 1);
            const float    delta = qh & 0x8000 ? -k_delta : k_delta;
            for (int g = 0; g < 4; ++g) {
                // Joins the low byte with the three high bits at 3g, the reverse of the packing in
                // quantize_iq1_s.
                iq1_decode8(iq1s_grid[x[b].qs[4 * ib + g] | (((qh >> (3 * g)) & 7) << 8)], delta, dl, y);
                y += 8;
            }
        }
    }
}

void dequantize_row_iq1_m(const void * vx, float * y, int64_t k) {
    const block_iq1_m * x = (const block_iq1_m *) vx;
    for (int64_t b = 0; b < k / QK_K; ++b) {
        uint16_t sc[4];
        memcpy(sc, x[b].scales, sizeof(sc));
        // Gathers the scale from the top nibbles of the four words: 0xC in word 2 and 0x3 in word
        // 3, with zeros in the others, give 0x3C00, which is 1.0.
        const ggml_fp16_t h = (ggml_fp16_t) ((sc[0] >> 12) | ((sc[1] >> 8) & 0x00F0) | ((sc[2] >> 4) & 0x0F00) | (sc[3] & 0xF000));
        const float       d = GGML_FP16_TO_FP32(h);
        for (int ib = 0; ib < 16; ++ib) {
            const float m = d * (float) (2 * ((sc[ib / 4] >> (3 * (ib % 4))) & 7) + 1);
            for (int g = 0; g < 2; ++g) {
                const uint8_t  qh    = x[b].qh[ib];
                // The shift is read per group of 8 from bit 3 or bit 7, while the multiplier m
                // covers both groups.
                const float    delta = (qh >> (4 * g + 3)) & 1 ? -k_delta : k_delta;
                iq1_decode8(iq1s_grid[x[b].qs[2 * ib + g] | (((qh >> (4 * g)) & 7) << 8)], delta, m, y);
                y += 8;
            }
        }
    }
}
