// The seven lattice quantisers against a plain scalar model of their search written out step by
// step here (single precision, each operation rounded on its own, sums in index order): the stored
// bytes must agree on rows of random values with and without an importance matrix. The model reads
// the library's search tables (checked on their own in lattice_tables_test.cpp) and nothing else of
// the quantisers.
#include "ggml-quants.h"
#include "iq/iq-blocks.h"
#include "iq/iq-tables.h"
#include "iq/lattice-grids.h"
#include "../quants_test_util.h"
#include "scale-search.h"
#include "test-names.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

::testing::Environment * const g_env = ::testing::AddGlobalTestEnvironment(new HalfTable);

// ---- the shared group search of the IQ2 and IQ3 formats ----

struct search_params {
    // G values share one scale and split into G / D lattice points of D values each. A level l in
    // 0..Lmax stands for the magnitude 2 l + 1, so Lmax = 2 gives 1, 3 and 5.
    int   G, D, Lmax;
    // Candidate is, from -n_is to n_is, tries the inverse scale (T + is step) / R. T = 2 Lmax + 1
    // puts the reference magnitude R on the top level; T = 5, step = 0.1, n_is = 6 scans 4.4 / R
    // to 5.6 / R.
    float T, step;
    int   n_is;
    // Each sign byte is forced to an even number of set bits, so bit 7 follows from the other
    // seven and need not be stored.
    bool  parity;
    float zero_eps; // 0: only an exact zero
    // When set, R comes from a fitted scale instead of the largest magnitude of the group.
    bool  fit_seed;
    int   refine; // 0: all sub-groups always, 1: the off-lattice ones, 2: all when one is off
};

// The defaults are the result for a zero group: scale 0, lattice point 0 and no signs set. Eight
// indices cover 32 values in fours; four sign bytes cover 32 values.
struct model_group {
    float    scale = 0.0f;
    uint16_t index[8] = {};
    uint8_t  signs[4] = {};
};

// Listed point of least error (w diff) diff, diff = scale q - x; strict, so the first listed wins.
int model_best_neighbour(const uint16_t * list, const int8_t * grid, int D, const float * x, const float * w,
                         float scale, int8_t * L) {
    // Starting at the largest finite float means that a point whose error is infinite or NaN is
    // not chosen.
    float best  = 3.4028235e38f;
    int   index = -1;
    // A list stores its length first and the point numbers after it.
    for (int m = 1; m <= list[0]; ++m) {
        const int p = list[m];
        float     e = 0.0f;
        for (int k = 0; k < D; ++k) {
            const float diff = scale * (float) grid[D * p + k] - x[k];
            // The bracketing fixes where rounding happens; another order of the products could
            // turn a near tie and change the stored bytes.
            e += (w[k] * diff) * diff;
        }
        if (e < best) {
            best  = e;
            index = p;
        }
    }
    EXPECT_GE(index, 0);
    // Overwrites the rounded levels with those of the chosen point; grid entries are odd
    // magnitudes, so 5 becomes level 2.
    for (int k = 0; k < D; ++k) L[k] = (int8_t) ((grid[D * index + k] - 1) / 2);
    return index;
}

// Levels of one sub-group at (id, scale); true when the rounded key lies on the lattice.
bool model_project(const lattice_tables & t, const search_params & p, const float * v, const float * u, float id,
                   float scale, int8_t * L) {
    // Two bits hold the levels 0..2 and three bits the levels 0..7, giving a 16-bit key for eight
    // values and a 12-bit key for four.
    const int bits = p.D == 8 ? 2 : 3;
    int       key  = 0;
    for (int k = 0; k < p.D; ++k) {
        // Inverts 2 l + 1: a scaled magnitude of 3.4 gives 0.5 * 2.4 = 1.2, level 1, magnitude 3.
        // The clamp also sends a value made negative by the parity step to level 0.
        int l = nearest_integer(0.5f * (id * v[k] - 1.0f));
        l     = std::max(0, std::min(p.Lmax, l));
        L[k]  = (int8_t) l;
        key += l << (bits * k);
    }
    // A map entry of zero or more is the point's index. A negative entry encodes an offset into
    // the neighbour lists: -1 is offset 0, -2 is offset 1.
    if (t.map[key] >= 0) return true;
    // The caller passes square roots of the weights as u, so the neighbour choice is weighted more
    // softly than the scale fit. Either way L ends on a lattice point.
    model_best_neighbour(t.neighbours + (-t.map[key] - 1), t.grid, p.D, v, u, scale, L);
    return false;
}

// Sums for the weighted least-squares scale: the s that minimises the sum of w (v - s q)^2 is
// sumqx / sumq2, and it lowers the error by sumqx^2 / sumq2. Higher is therefore better when
// candidates are compared.
void model_sums(int G, const float * v, const float * w, const int8_t * L, float & sumqx, float & sumq2) {
    sumqx = sumq2 = 0.0f;
    for (int i = 0; i < G; ++i) {
        const float q = (float) (2 * L[i] + 1);
        sumqx += (w[i] * v[i]) * q;
        sumq2 += (w[i] * q) * q;
    }
}

// Works in four stages: split off the signs, scan candidate scales, refine the best one, then turn
// the levels into indices. A zero group leaves after the first stage.
model_group model_search_group(const lattice_tables & t, const search_params & p, const float * x, const float * w) {
    const int   n_sub = p.G / p.D, bits = p.D == 8 ? 2 : 3;
    float       v[32], u[32];
    uint8_t     signs[4];
    model_group out;
    // Signs are packed per eight values even where a lattice point covers only four.
    for (int s = 0; s < p.G / 8; ++s) {
        int byte = 0;
        for (int j = 0; j < 8; ++j) {
            const int i = 8 * s + j;
            v[i]        = x[i] >= 0.0f ? x[i] : -x[i];
            if (x[i] < 0.0f) byte |= 1 << j;
        }
        // With an odd count of negatives one sign has to be stored wrong. The value with the least
        // w x^2 is taken, the first one on a tie: byte 0x07 with position 5 cheapest becomes 0x27.
        if (p.parity && __builtin_popcount(byte) % 2 == 1) {
            int imin = 8 * s;
            for (int i = 8 * s + 1; i < 8 * s + 8; ++i) {
                if ((w[i] * x[i]) * x[i] < (w[imin] * x[imin]) * x[imin]) imin = i;
            }
            // The magnitude turns negative so that the fit sees the wrong sign as an error;
            // rounding then gives this value the lowest level.
            v[imin] = -v[imin];
            byte ^= 1 << (imin - 8 * s);
        }
        signs[s] = (uint8_t) byte;
    }
    float max = v[0];
    for (int i = 1; i < p.G; ++i) max = std::max(max, v[i]);
    // Taken after the parity step, so a flipped value no longer counts towards max. The early
    // return also discards the signs gathered above and avoids dividing by a zero R.
    if (p.zero_eps > 0.0f ? max < p.zero_eps : max == 0.0f) return out;
    // Used only to pick neighbours; every scale fit below works with w itself.
    for (int i = 0; i < p.G; ++i) u[i] = sqrtf(w[i]);

    // on[k] records whether sub-group k of the accepted candidate rounded straight onto the
    // lattice. L and on belong to the best candidate, Lc and onc to the current one.
    int8_t L[32] = {}, Lc[32];
    bool   on[8] = {}, onc[8];
    float  R     = max;
    if (p.fit_seed) {
        uint8_t Lfit[32];
        // Three times the fitted scale takes the place of the largest magnitude as R.
        R = 3.0f * fit_positive_scale(p.G, 4, v, w, Lfit);
    }
    float best = 0.0f, scale = 0.0f;
    for (int is = -p.n_is; is <= p.n_is; ++is) {
        const float id = (p.T + (float) is * p.step) / R;
        const float c  = 1.0f / id;
        for (int k = 0; k < n_sub; ++k) onc[k] = model_project(t, p, v + p.D * k, u + p.D * k, id, c, Lc + p.D * k);
        float sumqx, sumq2;
        model_sums(p.G, v, w, Lc, sumqx, sumq2);
        // Compares sumqx^2 / sumq2 with the best so far without dividing. With sums 6 and 4 the
        // scale is 1.5 and best is 9; a later 5 and 3 fails because 25 is not above 27. Squaring
        // also lets a negative sumqx win, which is why the scale's sign is handled further down.
        if (sumq2 > 0.0f && sumqx * sumqx > best * sumq2) {
            scale = sumqx / sumq2;
            best  = scale * sumqx;
            std::copy(Lc, Lc + p.G, L);
            std::copy(onc, onc + n_sub, on);
        }
    }
    EXPECT_GT(best, 0.0f) << "the rows are chosen so that some candidate is accepted";
    bool any_off = false;
    for (int k = 0; k < n_sub; ++k) any_off |= !on[k];
    // The scan rounded at trial scales, whereas the fitted scale lies between them, so levels are
    // projected once more at the fitted one. Mode 0 does this for each group, modes 1 and 2 only
    // if some sub-group was off the lattice.
    if (scale > 0.0f && (p.refine == 0 || any_off)) {
        const float id = 1.0f / scale;
        for (int k = 0; k < n_sub; ++k) {
            // Mode 1 keeps sub-groups that were already on the lattice; mode 2 goes on to project
            // them all again.
            if (p.refine == 1 && on[k]) continue;
            model_project(t, p, v + p.D * k, u + p.D * k, id, scale, L + p.D * k);
        }
        float sumqx, sumq2;
        model_sums(p.G, v, w, L, sumqx, sumq2);
        // The levels may have changed, so the scale is fitted again; with no weight behind them
        // the earlier scale stays.
        if (sumq2 > 0.0f) scale = sumqx / sumq2;
    }
    // Only a positive scale can be stored, so the minus moves into the signs. Flipping all eight
    // keeps an even count even: 0x03 becomes 0xFC, of which the parity formats keep 0x7C.
    if (scale < 0.0f) {
        scale = -scale;
        for (int s = 0; s < p.G / 8; ++s) signs[s] = (uint8_t) (p.parity ? (~signs[s] & 127) | (signs[s] & 128) : ~signs[s]);
    }
    // Both paths of the projection leave lattice levels in L, so each rebuilt key must map to an
    // index and not to a neighbour list.
    for (int k = 0; k < n_sub; ++k) {
        int key = 0;
        for (int j = 0; j < p.D; ++j) key += L[p.D * k + j] << (bits * j);
        EXPECT_GE(t.map[key], 0);
        out.index[k] = (uint16_t) t.map[key];
    }
    // The parity formats drop the implied eighth sign here; the others keep the full byte.
    for (int s = 0; s < p.G / 8; ++s) out.signs[s] = (uint8_t) (p.parity ? signs[s] & 127 : signs[s]);
    out.scale = scale;
    return out;
}

// The super-block: clean weights, the groups, d0 = max / 31 and the nibbles against d0.
struct model_superblock {
    // Groups of 16 values fill all sixteen entries, groups of 32 only the first eight.
    model_group groups[16];
    float       max_scale = 0.0f;
    // The unrounded unit that the group scales are measured in; d is the half-precision value that
    // gets stored, with the format's factor applied.
    float       d0        = 0.0f;
    ggml_fp16_t d         = 0;

    // Needs d0 > 0, so callers check max_scale first. A group scale of 10.4 d0 gives 0.5 * 9.4 =
    // 4.7, nibble 5, which stands for 11 d0. A zero group gives nibble 0, the smallest step and
    // not zero.
    int nibble(int g) const {
        const int l = nearest_integer(0.5f * ((1.0f / d0) * groups[g].scale - 1.0f));
        return std::max(0, std::min(15, l));
    }
};

// c scales the mean square that enters the weights, no_matrix_rule picks the weights used without
// a matrix, and factor adjusts only the stored d.
model_superblock model_superblock_search(const lattice_tables & t, const search_params & p, const float * x,
                                         const float * imatrix, float c, int no_matrix_rule, float factor) {
    float sumx2 = 0.0f;
    for (int i = 0; i < 256; ++i) sumx2 += x[i] * x[i];
    const float sigma2 = c * sumx2 / 256;
    float       w[256];
    for (int i = 0; i < 256; ++i) {
        // Adding sigma2 under the root keeps a small value from losing its weight when its
        // importance is not zero. Rule 0 does the same without a matrix, while the other rule
        // weights by x^2 alone.
        w[i] = imatrix ? imatrix[i] * sqrtf(sigma2 + x[i] * x[i])
                       : no_matrix_rule == 0 ? 0.25f * sigma2 + x[i] * x[i] : x[i] * x[i];
    }
    model_superblock sb;
    for (int g = 0; g < 256 / p.G; ++g) {
        sb.groups[g] = model_search_group(t, p, x + p.G * g, w + p.G * g);
        sb.max_scale = std::max(sb.max_scale, sb.groups[g].scale);
    }
    // With no positive group scale d0 stays 0, and the format functions then write a block of
    // zeros.
    if (sb.max_scale > 0.0f) {
        // The largest nibble, 15, stands for 2 * 15 + 1 = 31 units, so the largest group scale
        // lands on it.
        sb.d0 = sb.max_scale / 31;
        sb.d  = ggml_fp32_to_fp16(sb.d0 * factor);
    }
    return sb;
}

// ---- each format's storage ----

const search_params k_iq2_xxs = {32, 8, 2, 5.0f, 0.1f, 6, true, 1e-15f, true, 0};
// Sixteen values share a scale here, in two lattice points; the scan runs from 4.1 / R to 5.9 / R.
const search_params k_iq2_xs  = {16, 8, 2, 5.0f, 0.1f, 9, true, 1e-15f, false, 1};
// Same scan as IQ2_XS, but all eight signs are stored, so no sign is ever flipped, and the zero
// threshold is higher.
const search_params k_iq2_s   = {16, 8, 2, 5.0f, 0.1f, 9, false, 1e-8f, false, 1};
// Fours with eight levels: T = 15 = 2 * 7 + 1, scanned from 12 / R to 18 / R.
const search_params k_iq3_xxs = {32, 4, 7, 15.0f, 0.2f, 15, true, 1e-8f, false, 1};
// A narrower scan, 13.2 / R to 16.8 / R, with full sign bytes and only an exact zero group
// skipped.
const search_params k_iq3_s   = {32, 4, 7, 15.0f, 0.2f, 9, false, 0.0f, false, 2};

// Each group fills two 32-bit words: four 8-bit indices in the first, then four 7-bit sign
// patterns in bits 0..27 and the scale nibble in bits 28..31 of the second.
void model_iq2_xxs(const float * x, const float * im, uint8_t * out) {
    const model_superblock sb = model_superblock_search(iq2_slot_of(GGML_TYPE_IQ2_XXS), k_iq2_xxs, x, im, 1.0f, -1, 1.0f);
    block_iq2_xxs          y  = {};
    if (sb.max_scale > 0.0f) {
        uint32_t q[16] = {};
        for (int g = 0; g < 8; ++g) {
            for (int k = 0; k < 4; ++k) {
                q[2 * g] |= (uint32_t) sb.groups[g].index[k] << (8 * k);
                q[2 * g + 1] |= (uint32_t) sb.groups[g].signs[k] << (7 * k);
            }
            q[2 * g + 1] |= (uint32_t) sb.nibble(g) << 28;
        }
        y.d = sb.d;
        memcpy(y.qs, q, sizeof(q));
    }
    memcpy(out, &y, sizeof(y));
}

// Each 16-bit entry holds a 9-bit index with the seven stored signs above it: index 5 with pattern
// 127 is 0xFE05. Scale nibbles sit two to a byte, the even group in the low half.
void model_iq2_xs(const float * x, const float * im, uint8_t * out) {
    const model_superblock sb = model_superblock_search(iq2_slot_of(GGML_TYPE_IQ2_XS), k_iq2_xs, x, im, 1.0f, -1, 1.0f);
    block_iq2_xs           y  = {};
    if (sb.max_scale > 0.0f) {
        y.d = sb.d;
        for (int h = 0; h < 16; ++h) {
            for (int k = 0; k < 2; ++k) y.qs[2 * h + k] = (uint16_t) (sb.groups[h].index[k] | sb.groups[h].signs[k] << 9);
            y.scales[h / 2] |= (uint8_t) (sb.nibble(h) << (h % 2 ? 4 : 0));
        }
    }
    memcpy(out, &y, sizeof(y));
}

// Indices need ten bits here, so they are split between qs and qh; the full sign bytes follow the
// 32 low index bytes in qs.
void model_iq2_s(const float * x, const float * im, uint8_t * out) {
    const model_superblock sb = model_superblock_search(iq2_slot_of(GGML_TYPE_IQ2_S), k_iq2_s, x, im, 2.0f, 0, 0.9875f);
    block_iq2_s            y  = {};
    if (sb.max_scale > 0.0f) {
        y.d = sb.d;
        for (int h = 0; h < 16; ++h) {
            for (int k = 0; k < 2; ++k) {
                const int e = 2 * h + k;
                y.qs[e]     = (uint8_t) (sb.groups[h].index[k] & 255);
                // Four entries share a qh byte, two bits each. Index 0x2A5 at e = 5 puts 0xA5 in
                // qs[5] and 2 << 2 = 8 into qh[1].
                y.qh[e / 4] |= (uint8_t) ((sb.groups[h].index[k] >> 8) << (2 * (e % 4)));
                y.qs[32 + e] = sb.groups[h].signs[k];
            }
            y.scales[h / 2] |= (uint8_t) (sb.nibble(h) << (h % 2 ? 4 : 0));
        }
    }
    memcpy(out, &y, sizeof(y));
}

// A lattice of 256 points lets an index fit one byte. The 64 index bytes come first in qs, then
// one word per group with four 7-bit sign patterns and the scale nibble on top.
void model_iq3_xxs(const float * x, const float * im, uint8_t * out) {
    const model_superblock sb = model_superblock_search(iq3_slot_of(256), k_iq3_xxs, x, im, 2.0f, 1, 1.0125f);
    block_iq3_xxs          y  = {};
    if (sb.max_scale > 0.0f) {
        y.d = sb.d;
        for (int g = 0; g < 8; ++g) {
            for (int k = 0; k < 8; ++k) y.qs[8 * g + k] = (uint8_t) sb.groups[g].index[k];
            uint32_t word = (uint32_t) sb.nibble(g) << 28;
            for (int m = 0; m < 4; ++m) word |= (uint32_t) sb.groups[g].signs[m] << (7 * m);
            memcpy(y.qs + 64 + 4 * g, &word, 4);
        }
    }
    memcpy(out, &y, sizeof(y));
}

// With 512 points the ninth index bit goes to bit k of the group's qh byte: index 300 stores 44 in
// qs and sets that bit.
void model_iq3_s(const float * x, const float * im, uint8_t * out) {
    const model_superblock sb = model_superblock_search(iq3_slot_of(512), k_iq3_s, x, im, 2.0f, 1, 1.033f);
    block_iq3_s            y  = {};
    if (sb.max_scale > 0.0f) {
        y.d = sb.d;
        for (int g = 0; g < 8; ++g) {
            for (int k = 0; k < 8; ++k) {
                y.qs[8 * g + k] = (uint8_t) (sb.groups[g].index[k] & 255);
                y.qh[g] |= (uint8_t) ((sb.groups[g].index[k] >> 8) << k);
            }
            for (int m = 0; m < 4; ++m) y.signs[4 * g + m] = sb.groups[g].signs[m];
            y.scales[g / 2] |= (uint8_t) (sb.nibble(g) << (g % 2 ? 4 : 0));
        }
    }
    memcpy(out, &y, sizeof(y));
}

// ---- IQ1_S and IQ1_M ----

const float k_pos[3] = {-0.875f, 0.125f, 1.125f};
// Mirror image of k_pos: k_neg[l] = -k_pos[2 - l]. Reversing the levels and switching the set
// therefore negates every decoded value, which is how a negative scale is removed below.
const float k_neg[3] = {-1.125f, -0.125f, 0.875f};

// Listed point of least error under the value set, then the whole lattice.
int model_best_iq1(const uint16_t * list, const int8_t * grid, const float * x, const float * w, float scale,
                   const float * values, int8_t * L) {
    // Unlike the IQ2 and IQ3 neighbour search, this one receives the weights themselves and not
    // their square roots.
    float      best  = 3.4028235e38f;
    int        index = -1;
    const auto score = [&](int p) {
        float e = 0.0f;
        for (int j = 0; j < 8; ++j) {
            const float diff = scale * values[(grid[8 * p + j] - 1) / 2] - x[j];
            e += (w[j] * diff) * diff;
        }
        if (e < best) {
            best  = e;
            index = p;
        }
    };
    for (int m = 1; m <= list[0]; ++m) score(list[m]);
    // Reached when no listed point had an error below the largest float, for instance after an
    // overflow; the scan then covers all 2048 points.
    if (index < 0) {
        for (int p = 0; p < 2048; ++p) score(p);
    }
    EXPECT_GE(index, 0);
    for (int j = 0; j < 8; ++j) L[j] = (int8_t) ((grid[8 * index + j] - 1) / 2);
    return index;
}

// Sorted positions of n values, ascending by value (the rows hold no equal values).
void model_sort(const float * x, int n, int * order) {
    // Only positions are sorted. Equal values could come out in either order and change the levels
    // they get, hence the condition on the rows.
    for (int j = 0; j < n; ++j) order[j] = j;
    std::sort(order, order + n, [&](int a, int b) { return x[a] < x[b]; });
}

// Lattice lookup of each group of eight, the neighbour search where a key is off the lattice and
// the refit over the sub-block when one was needed. values[k]: the value set of group k.
void model_settle_iq1(const lattice_tables & t, const float * x, const float * w, int n, int8_t * L,
                      const float * const * values, float & scale, int * index) {
    // L, scale and index are updated in place. All groups are searched at the scale passed in,
    // since the refit waits until the loop is done.
    bool searched = false;
    for (int k = 0; k < n / 8; ++k) {
        int key = 0;
        for (int j = 0; j < 8; ++j) key += L[8 * k + j] << (2 * j);
        index[k] = t.map[key];
        if (index[k] < 0) {
            index[k] = model_best_iq1(t.neighbours + (-index[k] - 1), t.grid, x + 8 * k, w + 8 * k, scale, values[k],
                                      L + 8 * k);
            searched = true;
        }
    }
    if (searched) {
        float sumqx = 0.0f, sumq2 = 0.0f;
        for (int k = 0; k < n / 8; ++k) {
            for (int j = 0; j < 8; ++j) {
                const float q = values[k][L[8 * k + j]];
                sumqx += (w[8 * k + j] * q) * x[8 * k + j];
                sumq2 += (w[8 * k + j] * q) * q;
            }
        }
        // Without a search the levels still match the scale found earlier, so it is kept. The test
        // on sumqx keeps the result positive.
        if (sumqx > 0.0f && sumq2 > 0.0f) scale = sumqx / sumq2;
    }
}

// Needs an importance vector: qw is read without a check. Each sub-block of 32 values gets its own
// scale and one shift shared by its four lattice points.
void model_iq1_s(const float * x, const float * qw, uint8_t * out) {
    const lattice_tables & t = iq2_slot_of(GGML_TYPE_IQ1_S);
    block_iq1_s            y = {};
    float                  sumx2 = 0.0f;
    for (int i = 0; i < 256; ++i) sumx2 += x[i] * x[i];
    const float sigma2 = 2 * sumx2 / 256;
    float       scales[8] = {}, max_scale = 0.0f;
    int         shifts[8] = {};
    for (int ib = 0; ib < 8; ++ib) {
        const float * xb = x + 32 * ib;
        float         w[32], amax = 0.0f;
        for (int j = 0; j < 32; ++j) {
            w[j] = qw[32 * ib + j] * sqrtf(sigma2 + xb[j] * xb[j]);
            amax = std::max(amax, fabsf(xb[j]));
        }
        // A skipped sub-block keeps index 0, shift 0 and scale 0, so it is later stored with scale
        // index 0 and the positive shift.
        if (amax < 1e-12f) continue;
        int order[32];
        model_sort(xb, 32, order);
        // Prefix sums over the sorted values: sw[m] and sx[m] cover the m smallest. The sums for
        // any split then come from a few differences instead of a pass over 32 values.
        float sw[33] = {}, sx[33] = {};
        for (int m = 1; m <= 32; ++m) {
            sw[m] = sw[m - 1] + w[order[m - 1]];
            sx[m] = sx[m - 1] + w[order[m - 1]] * xb[order[m - 1]];
        }
        float best = 0.0f, scale = amax;
        int   i1b = -1, i2b = -1, shift = 0;
        // For a fixed positive scale the best levels rise with the value, so it is enough to try
        // the cut points: ranks below i1 get level 0, ranks from i1 to i2 - 1 level 1, the rest
        // level 2. That makes 561 splits for each value set.
        for (int i1 = 0; i1 <= 32; ++i1) {
            for (int i2 = i1; i2 <= 32; ++i2) {
                for (int set = 0; set < 2; ++set) {
                    const float * v     = set == 0 ? k_pos : k_neg;
                    const float   sumqx = sx[i1] * v[0] + (sx[i2] - sx[i1]) * v[1] + (sx[32] - sx[i2]) * v[2];
                    const float   sumq2 = sw[i1] * v[0] * v[0] + (sw[i2] - sw[i1]) * v[1] * v[1] + (sw[32] - sw[i2]) * v[2] * v[2];
                    if (sumq2 > 0.0f && sumqx * sumqx > best * sumq2) {
                        scale = sumqx / sumq2;
                        best  = scale * sumqx;
                        i1b   = i1;
                        i2b   = i2;
                        shift = set == 0 ? 1 : -1;
                    }
                }
            }
        }
        EXPECT_GE(i1b, 0);
        int8_t L[32];
        for (int m = 0; m < 32; ++m) L[order[m]] = (int8_t) (m < i1b ? 0 : m < i2b ? 1 : 2);
        // Reversing the levels and the shift negates the decoded values, so the scale can turn
        // positive without changing the fit.
        if (scale < 0.0f) {
            for (int8_t & l : L) l = (int8_t) (2 - l);
            scale = -scale;
            shift = -shift;
        }
        const float * set       = shift > 0 ? k_pos : k_neg;
        const float * values[4] = {set, set, set, set};
        int           index[4];
        model_settle_iq1(t, xb, w, 32, L, values, scale, index);
        for (int k = 0; k < 4; ++k) {
            y.qs[4 * ib + k] = (uint8_t) (index[k] & 255);
            // Bits 0..11 of qh take the upper three bits of the four 11-bit indices; the scale
            // index goes to bits 12..14 and a negative shift to bit 15.
            y.qh[ib] |= (uint16_t) ((index[k] >> 8) << (3 * k));
        }
        scales[ib] = scale;
        shifts[ib] = shift;
        max_scale  = std::max(max_scale, scale);
    }
    if (max_scale > 0.0f) {
        // A 3-bit index s stands for 2 s + 1 units, at most 15. A sub-block at 0.6 of the largest
        // scale is 9 units, hence s = 4.
        const float d  = max_scale / 15;
        // The factor touches only the stored d; the scale indices below are measured against the
        // plain one.
        y.d            = ggml_fp32_to_fp16(1.125f * d);
        const float id = 1.0f / d;
        for (int ib = 0; ib < 8; ++ib) {
            const int s = std::max(0, std::min(7, nearest_integer(0.5f * (id * scales[ib] - 1.0f))));
            y.qh[ib] |= (uint16_t) (s << 12);
            if (shifts[ib] < 0) y.qh[ib] |= 0x8000;
        }
    } else {
        y = {};
    }
    memcpy(out, &y, sizeof(y));
}

// Sub-blocks have 16 values here and each of the two lattice points picks its own shift. The
// common scale is fitted again at the end over the whole super-block.
void model_iq1_m(const float * x, const float * qw, uint8_t * out) {
    const lattice_tables & t = iq2_slot_of(GGML_TYPE_IQ1_M);
    block_iq1_m            y = {};
    float                  sumx2 = 0.0f;
    for (int i = 0; i < 256; ++i) sumx2 += x[i] * x[i];
    const float sigma2 = 2 * sumx2 / 256;
    float       w[256];
    // Weights are kept for all 256 values because the final refit needs them again.
    for (int i = 0; i < 256; ++i) w[i] = qw ? qw[i] * sqrtf(sigma2 + x[i] * x[i]) : x[i] * x[i];
    float scales[16] = {}, max_scale = 0.0f;
    int   codes[16] = {};
    for (int ib = 0; ib < 16; ++ib) {
        const float * xb = x + 16 * ib;
        const float * wb = w + 16 * ib;
        float         amax = 0.0f;
        for (int j = 0; j < 16; ++j) amax = std::max(amax, fabsf(xb[j]));
        if (amax < 1e-7f) continue;
        int order[16];
        model_sort(xb, 16, order);
        float best = 0.0f, scale = amax;
        int   i1b = -1, i2b = -1, cb = -1;
        for (int i1 = 0; i1 <= 16; ++i1) {
            for (int i2 = i1; i2 <= 16; ++i2) {
                float sumqx[4] = {}, sumq2[4] = {};
                // Bit 1 of the code c selects the negative set for the first eight values, bit 0
                // for the second eight.
                for (int c = 0; c < 4; ++c) {
                    // Adds in sorted order, not index order; the rounding of these sums depends on
                    // it and so can the winning split.
                    for (int m = 0; m < 16; ++m) {
                        const int     j = order[m];
                        const int     l = m < i1 ? 0 : m < i2 ? 1 : 2;
                        const float * v = (j < 8 ? c & 2 : c & 1) ? k_neg : k_pos;
                        sumqx[c] += (wb[j] * v[l]) * xb[j];
                        sumq2[c] += (wb[j] * v[l]) * v[l];
                    }
                }
                for (int c = 0; c < 4; ++c) {
                    if (sumq2[c] > 0.0f && sumqx[c] * sumqx[c] > best * sumq2[c]) {
                        scale = sumqx[c] / sumq2[c];
                        best  = scale * sumqx[c];
                        i1b   = i1;
                        i2b   = i2;
                        cb    = c;
                    }
                }
            }
        }
        EXPECT_GE(i1b, 0);
        int8_t L[16];
        for (int m = 0; m < 16; ++m) L[order[m]] = (int8_t) (m < i1b ? 0 : m < i2b ? 1 : 2);
        if (scale < 0.0f) {
            for (int8_t & l : L) l = (int8_t) (2 - l);
            scale = -scale;
            // 3 - cb inverts both bits, switching both groups to the other set: code 1 becomes 2.
            cb    = 3 - cb;
        }
        const float * values[2] = {cb & 2 ? k_neg : k_pos, cb & 1 ? k_neg : k_pos};
        int           index[2];
        model_settle_iq1(t, xb, wb, 16, L, values, scale, index);
        y.qs[2 * ib]     = (uint8_t) (index[0] & 255);
        y.qs[2 * ib + 1] = (uint8_t) (index[1] & 255);
        // Each half of the byte holds three upper index bits, leaving bits 3 and 7 free for the
        // shifts.
        y.qh[ib]         = (uint8_t) ((index[0] >> 8) | (index[1] >> 8) << 4);
        scales[ib]       = scale;
        codes[ib]        = cb;
        max_scale        = std::max(max_scale, scale);
    }
    if (max_scale > 0.0f) {
        float       d  = max_scale / 15;
        const float id = 1.0f / d;
        uint16_t    sc[4] = {};
        float       sumqx = 0.0f, sumq2 = 0.0f;
        for (int ib = 0; ib < 16; ++ib) {
            const int s = std::max(0, std::min(7, nearest_integer(0.5f * (id * scales[ib] - 1.0f))));
            // Four 3-bit scale indices fill the low twelve bits of a word; the top four are left
            // for a piece of d.
            sc[ib / 4] |= (uint16_t) (s << (3 * (ib % 4)));
            y.qh[ib] |= (uint8_t) (codes[ib] == 1 ? 0x80 : codes[ib] == 2 ? 0x08 : codes[ib] == 3 ? 0x88 : 0);
            for (int k = 0; k < 2; ++k) {
                // Rebuilds index and shift from the packed fields, so the refit works on what the
                // block decodes to. Skipped sub-blocks take part as well, with point 0 and scale
                // index 0.
                const int   index = y.qs[2 * ib + k] | ((y.qh[ib] >> (4 * k)) & 7) << 8;
                const float delta = (y.qh[ib] >> (4 * k + 3)) & 1 ? -0.125f : 0.125f;
                for (int j = 0; j < 8; ++j) {
                    const int   i = 16 * ib + 8 * k + j;
                    const float q = ((float) (int8_t) (iq1s_grid[index] >> (8 * j)) + delta) * (float) (2 * s + 1);
                    sumqx += (w[i] * q) * x[i];
                    sumq2 += (w[i] * q) * q;
                }
            }
        }
        // Rounding the scales to odd multiples of d shifts the best fit, so d is solved once more
        // with the indices held fixed. If all weights are zero the first estimate remains.
        if (sumq2 > 0.0f) d = sumqx / sumq2;
        const ggml_fp16_t h = ggml_fp32_to_fp16(1.1125f * d);
        // The 16 bits of the half float are spread over the four words, lowest nibble first:
        // 0x34CD gives D, C, 4, 3.
        for (int i = 0; i < 4; ++i) sc[i] |= (uint16_t) (((h >> (4 * i)) & 15) << 12);
        memcpy(y.scales, sc, sizeof(sc));
    }
    memcpy(out, &y, sizeof(y));
}

// ---- the comparison ----

typedef size_t (*quantize_fn)(const float *, void *, int64_t, int64_t, const float *);
// A model handles one super-block of 256 values per call, whereas quantize_fn takes whole rows.
typedef void (*model_fn)(const float *, const float *, uint8_t *);

struct reference_case {
    const char * name;
    ggml_type    type;
    quantize_fn  quantize;
    model_fn     model;
    size_t       block_bytes;
    // False passes a null matrix; the formats that require one have no such case in the table.
    bool         with_imatrix;
};

TEST_ROW_NAME(reference_case, name)

const reference_case k_cases[] = {
    {"iq2_xxs", GGML_TYPE_IQ2_XXS, quantize_iq2_xxs, model_iq2_xxs, sizeof(block_iq2_xxs), true},
    {"iq2_xs", GGML_TYPE_IQ2_XS, quantize_iq2_xs, model_iq2_xs, sizeof(block_iq2_xs), true},
    {"iq2_s", GGML_TYPE_IQ2_S, quantize_iq2_s, model_iq2_s, sizeof(block_iq2_s), true},
    {"iq2_s_no_imatrix", GGML_TYPE_IQ2_S, quantize_iq2_s, model_iq2_s, sizeof(block_iq2_s), false},
    {"iq3_xxs", GGML_TYPE_IQ3_XXS, quantize_iq3_xxs, model_iq3_xxs, sizeof(block_iq3_xxs), true},
    {"iq3_xxs_no_imatrix", GGML_TYPE_IQ3_XXS, quantize_iq3_xxs, model_iq3_xxs, sizeof(block_iq3_xxs), false},
    {"iq3_s", GGML_TYPE_IQ3_S, quantize_iq3_s, model_iq3_s, sizeof(block_iq3_s), true},
    {"iq3_s_no_imatrix", GGML_TYPE_IQ3_S, quantize_iq3_s, model_iq3_s, sizeof(block_iq3_s), false},
    {"iq1_s", GGML_TYPE_IQ1_S, quantize_iq1_s, model_iq1_s, sizeof(block_iq1_s), true},
    {"iq1_m", GGML_TYPE_IQ1_M, quantize_iq1_m, model_iq1_m, sizeof(block_iq1_m), true},
    {"iq1_m_no_imatrix", GGML_TYPE_IQ1_M, quantize_iq1_m, model_iq1_m, sizeof(block_iq1_m), false},
};

class LatticeReference : public ::testing::TestWithParam<reference_case> {};

// Four rows of eight super-blocks share one importance vector (a tenth of it zero). Row 0 holds a
// zero group (an exact-zero run of 32 values) and a run of tiny values, row 1 is row 0 scaled down,
// row 2 is offset so that most values are positive and its last super-block all negative, row 3 has
// outliers twenty times the rest.
TEST_P(LatticeReference, BytesEqualTheStepByStepModel) {
    const reference_case & c = GetParam();
    // Has to come before the model runs as well, since the model reads the same search tables.
    ggml_quantize_init(c.type);
    const int64_t      n_per_row = 8 * 256, nrows = 4;
    std::vector<float> x = random_row((size_t) (n_per_row * nrows), 4242);
    std::mt19937       rng(99);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    // Rows 1 to 3 are derived before the zero and tiny runs are written, so those runs exist only
    // in row 0.
    for (int64_t i = 0; i < n_per_row; ++i) {
        x[n_per_row + i] = x[i] * 1e-3f;
        x[2 * n_per_row + i] += i < n_per_row - 256 ? 3.0f : -4.0f;
        x[3 * n_per_row + i] *= unit(rng) < 0.05f ? 20.0f : 1.0f;
    }
    // Values 64..95 of super-block 3 cover whole groups in every format, so the equal zeros never
    // reach the sort of the IQ1 models.
    std::fill(x.begin() + 3 * 256 + 64, x.begin() + 3 * 256 + 96, 0.0f);
    if (c.with_imatrix) {
        // A run of values near 1e-10: a zero group for IQ2_S, IQ3_XXS and IQ1_M (thresholds 1e-8,
        // 1e-7), a normal one for the others; without a matrix its weights x^2 would be lost.
        for (int i = 5 * 256 + 128; i < 5 * 256 + 160; ++i) x[i] *= 1e-10f;
    }
    std::vector<float> imatrix(n_per_row);
    // Values that are not zero lie between 0.25 and 2.
    for (float & v : imatrix) v = unit(rng) < 0.1f ? 0.0f : 0.25f + 1.75f * unit(rng);
    const float * im = c.with_imatrix ? imatrix.data() : nullptr;

    const size_t         row_bytes = (size_t) (n_per_row / 256) * c.block_bytes;
    // Different fill bytes make a position that neither side writes show up as a mismatch.
    std::vector<uint8_t> got(nrows * row_bytes, 0xCD), want(nrows * row_bytes, 0xAB);
    ASSERT_EQ(c.quantize(x.data(), got.data(), nrows, n_per_row, im), got.size());
    for (int64_t r = 0; r < nrows; ++r) {
        for (int64_t b = 0; b < n_per_row / 256; ++b) {
            // Importance is indexed by position within the row, so the same slice serves all four
            // rows.
            c.model(x.data() + r * n_per_row + 256 * b, im ? im + 256 * b : nullptr,
                    want.data() + r * row_bytes + b * c.block_bytes);
        }
    }
    // Comparing block by block names the place of a mismatch: with eight blocks per row, block 13
    // is super-block 5 of row 1.
    for (size_t blk = 0; blk < got.size() / c.block_bytes; ++blk) {
        EXPECT_EQ(0, memcmp(got.data() + blk * c.block_bytes, want.data() + blk * c.block_bytes, c.block_bytes))
            << "block " << blk;
    }
}

INSTANTIATE_TEST_SUITE_P(Lattice, LatticeReference, ::testing::ValuesIn(k_cases), test_names::param_name);

} // namespace
