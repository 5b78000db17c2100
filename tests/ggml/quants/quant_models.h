// Plain scalar models of the scale searches and of the k-quant block steps, written out step by
// step from the formats' definitions (single precision, each operation rounded on its own; the test
// program is compiled without contraction). The quantisers' stored bytes are compared with them.
#pragma once

#include "ggml-base.h"
#include "ggml-quants-blocks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace quant_models {

// Adding 1.5 * 2^23 moves v to where floats are 1 apart, so the addition itself rounds, halves to
// even, and the low mantissa bits hold 0x400000 plus the result: 2.5 gives 2, 3.5 gives 4. This
// holds for magnitudes below 2^22; an infinity of either sign gives -4194304.
inline int nint(float v) {
    const float s = v + 12582912.0f;
    int32_t b;
    memcpy(&b, &s, sizeof(b));
    return (b & 0x007fffff) - 0x00400000;
}

inline int clampi(int l, int lo, int hi) { return l > hi ? hi : (l < lo ? lo : l); }

// Gives the factor as a decoder will read it back. Levels computed against this value instead of
// the unrounded one fit what is really stored.
inline float half_round(float v) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(v)); }

inline void put_half(uint8_t * p, float v) {
    const ggml_fp16_t h = ggml_fp32_to_fp16(v);
    memcpy(p, &h, 2);
}

// Adds in index order. Another order can round differently and change the bytes derived from the
// sum.
inline float sum_sq(const float * x, int n) {
    float s = 0.0f;
    for (int i = 0; i < n; ++i) s += x[i] * x[i];
    return s;
}

// The first value of largest magnitude, sign kept; its magnitude goes to amax.
inline float first_largest(const float * x, int n, float & amax) {
    float max = 0.0f;
    amax = 0.0f;
    // The strict comparison keeps the first of equal magnitudes and is false for NaN, so a NaN is
    // never chosen. If nothing exceeds zero, both results stay 0.
    for (int i = 0; i < n; ++i) if (std::fabs(x[i]) > amax) { amax = std::fabs(x[i]); max = x[i]; }
    return max;
}

// ---- the scale searches ----

inline float ref_positive(int n, int nmax, const float * x, const float * w, int * L) {
    // Fits x by scale * L with levels 0..nmax and returns the scale. Only the upper end is
    // limited, so the values must not be negative. The inverse scale is picked by weighted squared
    // error, then single levels are improved, and the scale is the least-squares one for the final
    // levels.
    float max = 0.0f;
    for (int i = 0; i < n; ++i) max = x[i] > max ? x[i] : max;
    if (max == 0.0f) {
        for (int i = 0; i < n; ++i) L[i] = 0;
        return 0.0f;
    }
    float iscale = nmax / max;
    const float scale = 1.0f / iscale;
    float best = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float d = x[i] - scale * (float) nint(iscale * x[i]);
        best += (d * w[i]) * d;
    }
    for (int is = -4; is <= 4; ++is) {
        if (is == 0) continue;
        // The eight other candidates run from (nmax - 0.4) / max to (nmax + 0.4) / max. Those
        // above nmax can round the largest value past the top level, which is why the levels are
        // limited here but not in the first trial.
        const float c = (0.1f * is + nmax) / max;
        const float s = 1.0f / c;
        float err = 0.0f;
        for (int i = 0; i < n; ++i) {
            const float d = x[i] - s * (float) std::min(nmax, nint(c * x[i]));
            err += (d * w[i]) * d;
        }
        if (err < best) { best = err; iscale = c; }
    }
    float sumlx = 0.0f, suml2 = 0.0f;
    for (int i = 0; i < n; ++i) {
        L[i] = std::min(nmax, nint(iscale * x[i]));
        sumlx += (x[i] * w[i]) * L[i];
        suml2 += (L[i] * w[i]) * (float) L[i];
    }
    for (int pass = 0; pass < 5; ++pass) {
        int changed = 0;
        for (int i = 0; i < n; ++i) {
            // Take value i out of both sums: slx / sl2 is then the best scale for the others, and
            // x[i] divided by it is the level that value i would like.
            const float slx = sumlx - (w[i] * x[i]) * L[i];
            if (!(slx > 0.0f)) continue;
            const float sl2 = suml2 - (w[i] * L[i]) * L[i];
            if (!(sl2 > 0.0f)) continue;
            const int nw = std::min(nmax, nint((x[i] * sl2) / slx));
            if (nw == L[i]) continue;
            const float slx2 = (w[i] * x[i]) * nw + slx;
            const float sl22 = (w[i] * nw) * nw + sl2;
            // For fixed levels the best scale lowers the squared error by sumlx^2 / suml2. This
            // asks whether the new level raises that quotient, multiplied out to avoid the
            // divisions. The sums are replaced at once, so later values in the same pass see the
            // change.
            if ((slx2 * slx2) * suml2 > (sumlx * sumlx) * sl22) {
                L[i] = nw; sumlx = slx2; suml2 = sl22; ++changed;
            }
        }
        if (!changed) break;
    }
    return sumlx / suml2;
}

// The candidate constants of one fit with a minimum.
struct min_search {
    // Candidate number is, from 0 to nstep inclusive, divides the range into nmax + rmin + rdelta
    // * is steps. With abs_error the fits are compared by weighted absolute instead of squared
    // error.
    float rmin, rdelta;
    int nstep;
    bool abs_error;
};

// 37 candidates, from nmax - 0.9 to nmax + 0.9: for nmax 15 that is 14.1 to 15.9 steps.
constexpr min_search k_weighted_search = {-0.9f, 0.05f, 36, false};

// Fits x by scale * L + min with min at most 0, and hands back -min through m, so the stored
// minimum is never negative. Laux limits n to 32, and n must be at least 1.
inline float ref_scale_min(int n, int nmax, const float * x, const float * w, int * L, float * m,
                           min_search s = k_weighted_search) {
    auto err = [&](float d) { return s.abs_error ? std::fabs(d) : d * d; };
    float min = x[0], max = x[0], sum_w = w[0], sum_x = w[0] * x[0];
    for (int i = 1; i < n; ++i) {
        if (x[i] < min) min = x[i];
        if (x[i] > max) max = x[i];
        sum_w += w[i];
        sum_x += x[i] * w[i];
    }
    if (min > 0.0f) min = 0.0f;
    // After the limit above, this is the case of a group of zeros or of equal negative values.
    // Values all -2 give scale 0, levels 0 and m = 2, so the minimum alone carries the group.
    if (!(max > min)) {
        for (int i = 0; i < n; ++i) L[i] = 0;
        *m = -min;
        return 0.0f;
    }
    const float iscale = nmax / (max - min);
    float scale = 1.0f / iscale;
    float best = 0.0f;
    for (int i = 0; i < n; ++i) {
        L[i] = clampi(nint((x[i] - min) * iscale), 0, nmax);
        best += err(L[i] * scale + min - x[i]) * w[i];
    }
    int Laux[32];
    for (int is = 0; is <= s.nstep; ++is) {
        // min is replaced whenever a candidate wins, so the following candidates spread their
        // levels from the fitted minimum, not from the smallest value. The candidates therefore
        // depend on each other and must run in this order.
        const float c = ((s.rdelta * is + s.rmin) + nmax) / (max - min);
        float sl = 0.0f, sl2 = 0.0f, sxl = 0.0f;
        for (int i = 0; i < n; ++i) {
            Laux[i] = clampi(nint(c * (x[i] - min)), 0, nmax);
            const float p = w[i] * Laux[i];
            sl += p; sl2 += Laux[i] * p; sxl += x[i] * p;
        }
        // Determinant of the two weighted least-squares equations for scale and minimum. It is
        // zero when all levels are equal, as no slope can then be found.
        const float D = sl2 * sum_w - sl * sl;
        if (!(D > 0.0f)) continue;
        float tmin = (sum_x * sl2 - sl * sxl) / D;
        float tscale;
        // A positive minimum cannot be stored, so it is fixed at 0 and the scale is fitted again
        // for a line through the origin.
        if (tmin > 0.0f) { tmin = 0.0f; tscale = sxl / sl2; }
        else tscale = (sxl * sum_w - sum_x * sl) / D;
        float cur = 0.0f;
        for (int i = 0; i < n; ++i) cur += err(Laux[i] * tscale + tmin - x[i]) * w[i];
        if (cur < best) {
            for (int i = 0; i < n; ++i) L[i] = Laux[i];
            best = cur; scale = tscale; min = tmin;
        }
    }
    *m = -min;
    return scale;
}

// Stored levels l + nmax (0 for a group counted as zero); w null weighs each value by its square.
inline float ref_symmetric(int n, int nmax, const float * x, const float * w, int * L) {
    float amax;
    const float max = first_largest(x, n, amax);
    if (amax < 1e-15f) {
        for (int i = 0; i < n; ++i) L[i] = 0;
        return 0.0f;
    }
    auto sums = [&](float c, int * out, float & slx, float & sl2) {
        slx = 0.0f; sl2 = 0.0f;
        for (int i = 0; i < n; ++i) {
            const int l = clampi(nint(c * x[i]), -nmax, nmax - 1);
            // Trials pass no output, so L keeps the levels of the best candidate so far; a winner
            // is run a second time to store its own.
            if (out) out[i] = l + nmax;
            const float wi = w ? w[i] : x[i] * x[i];
            slx += (x[i] * wi) * l;
            sl2 += (wi * l) * (float) l;
        }
    };
    float slx, sl2;
    // The largest value goes to -nmax because the negative side has one level more. With nmax 32
    // and a largest value of 2, c is -16 and 2 becomes level -32, stored as 0. The scale is then
    // negative.
    sums(-nmax / max, L, slx, sl2);
    float scale = sl2 != 0.0f ? slx / sl2 : 0.0f;
    float best = slx * scale;
    for (int is = -9; is <= 9; ++is) {
        if (is == 0) continue;
        const float c = -((0.1f * is) + nmax) / max;
        sums(c, nullptr, slx, sl2);
        // slx^2 / sl2 is the error removed by a candidate, compared with best without dividing.
        // Equal candidates do not replace an earlier one.
        if (sl2 > 0.0f && slx * slx > sl2 * best) {
            sums(c, L, slx, sl2);
            scale = slx / sl2;
            best = slx * scale;
        }
    }
    return scale;
}

// The 3-bit search of 16 values, levels -4..3 refined value by value; stored levels l + 4.
inline float ref_q3_fit(const float * x, int * L) {
    float amax;
    const float max = first_largest(x, 16, amax);
    if (amax < 1e-15f) {
        for (int i = 0; i < 16; ++i) L[i] = 0;
        return 0.0f;
    }
    const float iscale = -4.0f / max;
    int l[16];
    float sumlx = 0.0f, suml2 = 0.0f;
    for (int i = 0; i < 16; ++i) {
        l[i] = clampi(nint(iscale * x[i]), -4, 3);
        const float w = x[i] * x[i];
        sumlx += (x[i] * w) * l[i];
        suml2 += (w * l[i]) * (float) l[i];
    }
    for (int pass = 0; pass < 5; ++pass) {
        int changed = 0;
        for (int i = 0; i < 16; ++i) {
            const float w = x[i] * x[i];
            const float slx = sumlx - (x[i] * w) * l[i];
            // With a positive largest value iscale is negative, so every x * l is at most 0 and,
            // rounding aside, this test skips the refinement. It takes effect when the largest
            // value is negative.
            if (!(slx > 0.0f)) continue;
            const float sl2 = suml2 - (w * l[i]) * l[i];
            const int nw = clampi(nint((x[i] * sl2) / slx), -4, 3);
            if (nw == l[i]) continue;
            const float sl22 = (w * nw) * nw + sl2;
            // Unlike ref_positive, the test is on the sum with the new level added, not on the sum
            // without value i.
            if (!(sl22 > 0.0f)) continue;
            const float slx2 = (x[i] * w) * nw + slx;
            if ((slx2 * slx2) * suml2 > (sumlx * sumlx) * sl22) {
                l[i] = nw; sumlx = slx2; suml2 = sl22; ++changed;
            }
        }
        if (!changed) break;
    }
    for (int i = 0; i < 16; ++i) L[i] = l[i] + 4;
    return sumlx / suml2;
}

// ---- the last steps of the k-quant blocks, shared by their reference and weighted forms ----

inline void pack_planes2(const int * L, uint8_t * qs) {
    for (int h = 0; h < 2; ++h)
        for (int c = 0; c < 32; ++c) {
            const int * l = L + 128 * h + c;
            // One byte holds four levels that lie 32 values apart, the first in the lowest bits:
            // 1, 2, 3, 0 give 1 + 8 + 48 = 57. Levels must be 0..3, or they spill into their
            // neighbours.
            qs[32 * h + c] = (uint8_t) (l[0] | l[32] << 2 | l[64] << 4 | l[96] << 6);
        }
}

// Q2_K with d, dmin and the scales bytes stored: requantise groups whose scale factor is not 0.
inline void finish_q2_K(const float * x, int * L, block_q2_K & b) {
    const float D = ggml_fp16_to_fp32(b.d), M = ggml_fp16_to_fp32(b.dmin);
    for (int j = 0; j < 16; ++j) {
        const float dl = D * (b.scales[j] & 15);
        // A group with a zero factor keeps the levels its search left in L.
        if (dl == 0.0f) continue;
        const float ml = M * (b.scales[j] >> 4);
        // The minimum is stored negated, so it is added: x = 0.5 with ml = 0.25 and dl = 0.25
        // gives level 3.
        for (int i = 0; i < 16; ++i) L[16 * j + i] = clampi(nint((x[16 * j + i] + ml) / dl), 0, 3);
    }
    pack_planes2(L, b.qs);
}

// Q3_K from the stored group scales s_j (0..63) and the super-block factor d.
inline void finish_q3_K(const float * x, int * L, const int * s, float d, block_q3_K & b) {
    for (int j = 0; j < 16; ++j) {
        if (j < 8) b.scales[j] = (uint8_t) (s[j] & 15);
        else b.scales[j - 8] |= (uint8_t) ((s[j] & 15) << 4);
        // The upper two bits of four groups share a byte. Group 13 with s = 45 puts 13 in the high
        // half of scales[5] and 2 in bits 6-7 of scales[9]. These bytes and hmask are only ORed
        // into, so b must come in zeroed.
        b.scales[8 + j % 4] |= (uint8_t) ((s[j] >> 4) << (2 * (j / 4)));
    }
    b.d = ggml_fp32_to_fp16(d);
    const float D = half_round(d);
    for (int j = 0; j < 16; ++j) {
        const float dl = D * (s[j] - 32);
        if (dl == 0.0f) continue;
        for (int i = 0; i < 16; ++i) L[16 * j + i] = clampi(nint(x[16 * j + i] / dl), -4, 3) + 4;
    }
    // Levels are 0..7 here. Bit 2 moves to hmask and the rest fits the 2-bit planes: value 70 at
    // level 6 sets bit 2 of hmask[6] and leaves 2.
    for (int v = 0; v < 256; ++v)
        if (L[v] > 3) { b.hmask[v % 32] |= (uint8_t) (1 << (v / 32)); L[v] -= 4; }
    pack_planes2(L, b.qs);
}

// Q4_K (nmax 15, 144 bytes) and Q5_K (nmax 31, 176 bytes) from the 6-bit levels and the factors.
inline void finish_q45_K(int nmax, const float * x, int * L, const int * Ls, const int * Lm, float d, float dmin,
                         uint8_t * out) {
    uint8_t scales[12] = {};
    for (int j = 0; j < 8; ++j) {
        if (j < 4) { scales[j] = (uint8_t) Ls[j]; scales[j + 4] = (uint8_t) Lm[j]; }
        else {
            // Groups 4..7 have their low halves in bytes 8..11 and their top bits above the
            // six-bit levels of groups 0..3, so those must be written first. Group 5 with levels
            // 45 and 18 gives scales[9] = 0x2D and adds 0x80 to scales[1] and 0x40 to scales[5].
            scales[j + 4] = (uint8_t) ((Ls[j] & 15) | (Lm[j] & 15) << 4);
            scales[j - 4] |= (uint8_t) ((Ls[j] >> 4) << 6);
            scales[j] |= (uint8_t) ((Lm[j] >> 4) << 6);
        }
    }
    const float D = half_round(d), M = half_round(dmin);
    for (int j = 0; j < 8; ++j) {
        const float dj = D * Ls[j];
        if (dj == 0.0f) continue;
        const float dmj = M * Lm[j];
        for (int i = 0; i < 32; ++i) L[32 * j + i] = clampi(nint((x[32 * j + i] + dmj) / dj), 0, nmax);
    }
    put_half(out, d);
    put_half(out + 2, dmin);
    memcpy(out + 4, scales, 12);
    // The header takes 2 + 2 + 12 = 16 bytes. The larger format puts 32 bytes of fifth bits
    // between it and the low halves.
    uint8_t * qs = out + (nmax == 15 ? 16 : 48);
    uint8_t * qh = out + 16;
    if (nmax == 31) memset(qh, 0, 32);
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 32; ++c) {
            int a = L[64 * k + c], h = L[64 * k + 32 + c];
            if (nmax == 31) {
                if (a > 15) { qh[c] |= (uint8_t) (1 << (2 * k)); a -= 16; }
                if (h > 15) qh[c] |= (uint8_t) (1 << (2 * k + 1));
            }
            // h needs no subtraction like a: its fifth bit is shifted to bit 8 and lost in the
            // cast, while that of a would land in the half belonging to h.
            qs[32 * k + c] = (uint8_t) (a | (h << 4));
        }
}

// Q6_K: the group searches weighted by qw (x^2 when null), then scales, requantisation, planes.
inline void ref_q6_K(const float * x, const float * qw, uint8_t * out) {
    block_q6_K b = {};
    int L[256];
    float sc[16];
    float max_scale = 0.0f, max_abs = 0.0f;
    for (int j = 0; j < 16; ++j) {
        sc[j] = ref_symmetric(16, 32, x + 16 * j, qw ? qw + 16 * j : nullptr, L + 16 * j);
        if (std::fabs(sc[j]) > max_abs) { max_abs = std::fabs(sc[j]); max_scale = sc[j]; }
    }
    // If no group reaches the threshold, the zero-initialised block is written as it is.
    if (max_abs >= 1e-15f) {
        const float iscale = -128.0f / max_scale;
        b.d = ggml_fp32_to_fp16(1.0f / iscale);
        // The group scale of largest magnitude becomes -128. One of equal size and opposite sign
        // would become 128, which does not fit int8_t, hence the limit of 127.
        for (int j = 0; j < 16; ++j) b.scales[j] = (int8_t) std::min(127, nint(iscale * sc[j]));
        const float D = ggml_fp16_to_fp32(b.d);
        for (int j = 0; j < 16; ++j) {
            const float dl = D * b.scales[j];
            if (dl == 0.0f) continue;
            for (int i = 0; i < 16; ++i) L[16 * j + i] = clampi(nint(x[16 * j + i] / dl), -32, 31) + 32;
        }
        for (int h = 0; h < 2; ++h)
            for (int c = 0; c < 32; ++c) {
                const int q1 = L[128 * h + c], q2 = L[128 * h + 32 + c], q3 = L[128 * h + 64 + c], q4 = L[128 * h + 96 + c];
                // The six-bit levels are split: level 45 leaves 13 in ql and 2 in qh.
                b.ql[64 * h + c] = (uint8_t) ((q1 & 15) | (q3 & 15) << 4);
                b.ql[64 * h + 32 + c] = (uint8_t) ((q2 & 15) | (q4 & 15) << 4);
                b.qh[32 * h + c] = (uint8_t) ((q1 >> 4) | (q2 >> 4) << 2 | (q3 >> 4) << 4 | (q4 >> 4) << 6);
            }
    }
    memcpy(out, &b, sizeof(b));
}

// ---- IQ4_NL and IQ4_XS ----

constexpr int8_t k_iq4[16] = {-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113};

inline int iq4_index(float v) {
    if (v <= -127.0f) return 0;
    if (v >= 113.0f) return 15;
    int lo = 0, hi = 15;
    // Here k_iq4[lo] <= v < k_iq4[hi] holds until the two are neighbours. NaN fails every
    // comparison, so it ends at index 15.
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (v < k_iq4[mid]) hi = mid; else lo = mid;
    }
    return (v - k_iq4[hi - 1]) < (k_iq4[hi] - v) ? hi - 1 : hi;
}

// One group of 32; false when it counts as zero. Without importance e each value weighs x^2.
inline bool ref_iq4_group(const float * x, const float * e, float sigma2, int ntry, int * idx, float & scale) {
    float w[32];
    for (int j = 0; j < 32; ++j) w[j] = e ? e[j] * std::sqrt(sigma2 + x[j] * x[j]) : x[j] * x[j];
    float amax = 0.0f, max = 0.0f;
    for (int j = 0; j < 32; ++j) if (amax < std::fabs(x[j])) { amax = std::fabs(x[j]); max = x[j]; }
    scale = 0.0f;
    // On this exit idx is left untouched, so a caller that needs indices must set them itself.
    if (amax < 1e-15f) return false;
    auto fit = [&](float id, int * keep, float & sqx, float & sq2) {
        sqx = 0.0f; sq2 = 0.0f;
        for (int j = 0; j < 32; ++j) {
            const int c = iq4_index(id * x[j]);
            if (keep) keep[j] = c;
            const float q = k_iq4[c];
            sqx += x[j] * (q * w[j]);
            sq2 += q * (q * w[j]);
        }
    };
    float sqx, sq2;
    // With a search the largest value starts at +127, beyond the top level 113; without one it
    // starts at -127, an exact level.
    fit(1.0f / (ntry > 0 ? max / 127.0f : max / -127.0f), idx, sqx, sq2);
    float d = sqx / sq2, best = sqx * d;
    // For ntry 7 the largest value is tried at -134 to -120. Only the scale is kept, and idx still
    // belongs to the first fit, so callers that search must compute the indices again.
    for (int t = -ntry; t <= ntry; ++t) {
        fit((float) (t - 127) / max, nullptr, sqx, sq2);
        if (sq2 > 0.0f && sqx * sqx > best * sq2) { d = sqx / sq2; best = sqx * d; }
    }
    scale = d;
    return true;
}

inline void ref_iq4_nl_row(const float * x, int64_t n, const float * qw, int ntry, uint8_t * out) {
    for (int64_t b = 0; b < n / 32; ++b, out += 18) {
        const float * xb = x + 32 * b;
        int idx[32];
        float scale;
        for (int j = 0; j < 32; ++j) idx[j] = 8;
        // The preset index 8 survives when the group counts as zero. Without a search the indices
        // of the first fit stand; with one they are recomputed for the chosen scale.
        if (ref_iq4_group(xb, qw ? qw + 32 * b : nullptr, sum_sq(xb, 32) * 2.0f / 32.0f, ntry, idx, scale) && ntry > 0) {
            const float id = scale != 0.0f ? 1.0f / scale : 0.0f;
            for (int j = 0; j < 32; ++j) idx[j] = iq4_index(id * xb[j]);
        }
        put_half(out, scale);
        for (int j = 0; j < 16; ++j) out[2 + j] = (uint8_t) (idx[j] | idx[j + 16] << 4);
    }
}

inline void ref_iq4_xs(const float * x, int64_t n, const float * qw, uint8_t * out) {
    for (int64_t s = 0; s < n / 256; ++s, out += sizeof(block_iq4_xs)) {
        const float * xs = x + 256 * s;
        block_iq4_xs b = {};
        // Taken over all 256 values and shared by the eight groups, whereas ref_iq4_nl_row
        // computes it for each 32.
        const float sigma2 = sum_sq(xs, 256) * 2.0f / 256.0f;
        float scales[8], amax = 0.0f, max_scale = 0.0f;
        int idx[256];
        for (int g = 0; g < 8; ++g) {
            const bool reached = ref_iq4_group(xs + 32 * g, qw ? qw + 256 * s + 32 * g : nullptr, sigma2, 7, idx + 32 * g, scales[g]);
            if (reached && std::fabs(scales[g]) > amax) { amax = std::fabs(scales[g]); max_scale = scales[g]; }
        }
        // Dividing by -32 puts the largest group scale at level -32: 0.64 gives D = -0.02. An
        // equal scale of opposite sign is limited to 31.
        const float D = -max_scale * 0.03125f;
        b.d = ggml_fp32_to_fp16(D);
        const float id = D != 0.0f ? 1.0f / D : 0.0f;
        for (int g = 0; g < 8; ++g) {
            const int l = clampi(nint(id * scales[g]), -32, 31);
            // The unrounded D is used here, not the half-precision value in b.d, unlike the
            // k-quant steps above.
            const float dl = (float) l * D;
            const float idl = dl != 0.0f ? 1.0f / dl : 0.0f;
            for (int j = 0; j < 32; ++j) idx[32 * g + j] = iq4_index(idl * xs[32 * g + j]);
            const int ls = l + 32;
            // Group 5 with ls = 45 puts 13 in the high half of scales_l[2] and 2 in bits 10-11 of
            // scales_h.
            b.scales_l[g / 2] |= (uint8_t) ((ls & 15) << (4 * (g % 2)));
            b.scales_h |= (uint16_t) ((ls >> 4) << (2 * g));
            for (int j = 0; j < 16; ++j) b.qs[16 * g + j] = (uint8_t) (idx[32 * g + j] | idx[32 * g + 16 + j] << 4);
        }
        memcpy(out, &b, sizeof(b));
    }
}

} // namespace quant_models
