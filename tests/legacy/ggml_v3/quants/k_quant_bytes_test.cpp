// The K-quant quantisers byte for byte: each format's scale searches, scale packing, re-quantisation
// and quant packing restated as plain loops over byte offsets (not the block records), on fixed rows
// of two super-blocks: all zeros, a constant, one large value among small ones, negative values only,
// integers, a wide range of magnitudes and plain random values. Converted model files hold these
// bytes, so a change in a search step or in the rounding shows here. This file is compiled without
// contraction, as the library is: a product rounded once is an explicit fused multiply-add.
#include "quants_helpers.h"

#include <cmath>

namespace {

using namespace v3_quants_test;

// ---- the restatement -----------------------------------------------------------------------------

// Nearest integer, halves to even, as the formats form it: 1.5 * 2^23 added, the low bits read.
int nearest(float v) {
    // Floats between 2^23 and 2^24 are whole numbers, so the addition itself does the rounding.
    // The mantissa then holds v + 2^22, and the subtraction removes that offset: 2.5 gives
    // mantissa 0x400002 and so 2. This holds only for magnitudes below 2^22; beyond that the low
    // bits wrap.
    const float s = v + 12582912.0f;
    int32_t i;
    std::memcpy(&i, &s, sizeof(i));
    return (i & 0x007fffff) - 0x00400000;
}
int nearest_of_product(float a, float b) {
    // Rounding the product to float first could move it onto a tie, and the second rounding would
    // then pick a different integer than the single one here.
    const float s = std::fma(a, b, 12582912.0f);
    int32_t i;
    std::memcpy(&i, &s, sizeof(i));
    return (i & 0x007fffff) - 0x00400000;
}
int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

uint16_t to_half(float f) { return _cvtss_sh(f, 0); }
// The value a reader of the block gets back. Re-quantisation has to use this, not the unrounded
// float, to match what will be decoded.
float half_value(float f) { return _cvtsh_ss(to_half(f)); }
void put_half(uint8_t * p, float f) {
    const uint16_t h = to_half(f);
    std::memcpy(p, &h, sizeof(h));
}

// First value of largest magnitude, with its sign; 0 for all zeros.
float signed_max(const float * x, int n) {
    float amax = 0.0f, max = 0.0f;
    for (int i = 0; i < n; ++i) {
        if (std::fabs(x[i]) > amax) {
            amax = std::fabs(x[i]);
            max = x[i];
        }
    }
    return max;
}

// Q2_K searches with absolute errors, Q4_K and Q5_K with squared ones.
float error_of(float diff, bool squared) { return squared ? diff * diff : std::fabs(diff); }

// x ≈ scale · L − m over n values with weights w: the first fit from the range, then nstep + 1 trial
// scales refitted by weighted least squares, each kept only when its error is strictly smaller.
float search_scale_min(int n, const float * x, const float * w, int nmax, float rmin, int nstep, bool squared,
                       uint8_t * L, float & m) {
    float min = x[0], max = x[0], sum_w = 0.0f, sum_x = 0.0f;
    for (int i = 0; i < n; ++i) {
        min = std::min(min, x[i]);
        max = std::max(max, x[i]);
        sum_w += w[i];
        sum_x += w[i] * x[i];
    }
    // The returned m is -min and is later packed into an unsigned field, so min may not be
    // positive. A constant row of 0.75 therefore gets the range 0..0.75, and all its quants become
    // nmax.
    if (min > 0.0f) {
        min = 0.0f;
    }
    // Reached only when all values are equal and not positive. The offset alone then represents
    // them: a row of -2 returns scale 0 and m = 2.
    if (max == min) {
        std::fill(L, L + n, 0);
        m = -min;
        return 0.0f;
    }
    float scale = (max - min) * (1.0f / float(nmax));
    float best = 0.0f;
    for (int i = 0; i < n; ++i) {
        // This first fit sets the error that the trials below have to beat.
        L[i] = uint8_t(clamp(nearest_of_product(float(nmax) / (max - min), x[i] - min), 0, nmax));
        best += w[i] * error_of(scale * float(L[i]) + min - x[i], squared);
    }
    for (int is = 0; is <= nstep; ++is) {
        // The trial numerators run from nmax + rmin upward in steps of 0.1: 2.5 to 4.0 for Q2_K,
        // 14 to 16 for Q4_K, 30.5 to 32 for Q5_K. Those above nmax push the largest values into
        // the clamp in exchange for finer steps elsewhere.
        const float iscale = std::fma(float(is), 0.1f, float(nmax) + rmin) / (max - min);
        uint8_t trial[32];
        float sum_l = 0.0f, sum_l2 = 0.0f, sum_xl = 0.0f;
        for (int i = 0; i < n; ++i) {
            const int l = clamp(nearest_of_product(iscale, x[i] - min), 0, nmax);
            trial[i] = uint8_t(l);
            sum_l += w[i] * float(l);
            sum_l2 += w[i] * float(l) * float(l);
            sum_xl += w[i] * float(l) * x[i];
        }
        const float D = sum_w * sum_l2 - sum_l * sum_l;
        // D is the determinant of the two-parameter fit. It vanishes when all trial quants are
        // equal, which leaves no slope to solve for; written as a negation, the test skips a NaN
        // too.
        if (!(D > 0.0f)) {
            continue;
        }
        float this_scale = (sum_w * sum_xl - sum_x * sum_l) / D;
        float this_min = (sum_l2 * sum_x - sum_l * sum_xl) / D;
        // A positive minimum cannot be stored, so it is fixed at 0 and the scale is fitted alone.
        // D > 0 implies sum_l2 > 0, so this division is defined.
        if (this_min > 0.0f) {
            this_min = 0.0f;
            this_scale = sum_xl / sum_l2;
        }
        float error = 0.0f;
        for (int i = 0; i < n; ++i) {
            error += w[i] * error_of(this_scale * float(trial[i]) + this_min - x[i], squared);
        }
        if (error < best) {
            // L, scale and min have to change together: requantize keeps these quants when the
            // stored scale rounds to zero.
            std::copy(trial, trial + n, L);
            best = error;
            scale = this_scale;
            min = this_min;
        }
    }
    m = -min;
    return scale;
}

// 16 values, quants -4..3 (stored +4), refined one element at a time while the weighted fit gains.
float refine_scale_signed(const float * x, uint8_t * L) {
    const float max = signed_max(x, 16);
    // An all-zero block stores plain 0, without the offset of 4. Its scale stays 0 through
    // packing, so requantize leaves these quants alone and they reach the output bytes.
    if (max == 0.0f) {
        std::fill(L, L + 16, 0);
        return 0.0f;
    }
    int l[16];
    float w[16], sumlx = 0.0f, suml2 = 0.0f;
    for (int i = 0; i < 16; ++i) {
        // Dividing by the signed maximum sends the largest value to -4, the longer end of the
        // range: with max = 2, the value 2 becomes -4, while -2 would be 4 and is clamped to 3.
        l[i] = clamp(nearest_of_product(-4.0f / max, x[i]), -4, 3);
        w[i] = x[i] * x[i];
        sumlx += w[i] * x[i] * float(l[i]);
        suml2 += w[i] * float(l[i]) * float(l[i]);
    }
    for (int pass = 0; pass < 5; ++pass) {
        bool changed = false;
        for (int i = 0; i < 16; ++i) {
            // Element i is taken out of both sums, so sl2 / slx below is the inverse of the best
            // scale for the other fifteen, and the candidate is x[i] quantised with it.
            float slx = sumlx - w[i] * x[i] * float(l[i]);
            // Without a positive remainder no candidate is formed and the element keeps its quant.
            // That holds for the whole block when max is positive, because each quant then has the
            // opposite sign to its value or is 0.
            if (!(slx > 0.0f)) {
                continue;
            }
            float sl2 = suml2 - w[i] * float(l[i]) * float(l[i]);
            const int candidate = clamp(nearest(x[i] * sl2 / slx), -4, 3);
            if (candidate == l[i]) {
                continue;
            }
            slx += w[i] * x[i] * float(candidate);
            sl2 += w[i] * float(candidate) * float(candidate);
            // The weighted error falls as sumlx² / suml2 grows. The two ratios are compared by
            // cross-multiplication, which avoids divisions and their rounding; the sums are
            // updated at once, so later elements see the new quant.
            if (sl2 > 0.0f && slx * slx * suml2 > sumlx * sumlx * sl2) {
                l[i] = candidate;
                sumlx = slx;
                suml2 = sl2;
                changed = true;
            }
        }
        if (!changed) {
            break;
        }
    }
    for (int i = 0; i < 16; ++i) {
        L[i] = uint8_t(l[i] + 4);
    }
    return sumlx / suml2;
}

// 16 values, quants -32..31 (stored +32): the best of the scale -32 / max and 18 trials around it.
float search_scale_signed(const float * x, uint8_t * L) {
    const float max = signed_max(x, 16);
    // Blocks below this magnitude count as zero. As in refine_scale_signed, the stored quants are
    // 0 without the offset.
    if (std::fabs(max) < 1e-30f) {
        std::fill(L, L + 16, 0);
        return 0.0f;
    }
    const auto fit = [&](float iscale, int * q, float & sumlx, float & suml2) {
        sumlx = suml2 = 0.0f;
        for (int i = 0; i < 16; ++i) {
            q[i] = clamp(nearest_of_product(iscale, x[i]), -32, 31);
            sumlx += x[i] * x[i] * x[i] * float(q[i]);
            suml2 += x[i] * x[i] * float(q[i]) * float(q[i]);
        }
    };
    int l[16];
    float sumlx, suml2;
    fit(-32.0f / max, l, sumlx, suml2);
    // best is sumlx² / suml2, the part of the weighted energy that the fit explains, which the
    // trials compare against cross-multiplied.
    float scale = sumlx / suml2, best = scale * sumlx;
    for (int is = -9; is <= 9; ++is) {
        int trial[16];
        if (is == 0) {
            // Step 0 would repeat the first fit. The others use numerators from 31.1 to 32.9.
            continue;
        }
        fit(-(32.0f + 0.1f * float(is)) / max, trial, sumlx, suml2);
        if (suml2 > 0.0f && sumlx * sumlx > best * suml2) {
            std::copy(trial, trial + 16, l);
            scale = sumlx / suml2;
            best = scale * sumlx;
        }
    }
    for (int i = 0; i < 16; ++i) {
        L[i] = uint8_t(l[i] + 32);
    }
    return scale;
}

// Quants of n values again from the stored scale dd (and minimum dm); dd = 0 keeps the first ones.
void requantize(const float * x, int n, float dd, float dm, int lo, int hi, int offset, uint8_t * L) {
    // A scale can be nonzero in the search and still be stored as zero: 0.02 beside a largest
    // scale of 1 gives 15 · 0.02 = 0.3, which rounds to 0 in Q2_K. Dividing by it would be
    // meaningless, so the search's quants stand.
    if (dd == 0.0f) {
        return;
    }
    for (int i = 0; i < n; ++i) {
        L[i] = uint8_t(clamp(nearest_of_product(x[i] + dm, 1.0f / dd), lo, hi) + offset);
    }
}

// Byte 32n + l holds the 2-bit quants of elements 128n + l + 32k at bits 2k.
void pack_two_bits(const uint8_t * L, uint8_t * quants) {
    for (int n = 0; n < 2; ++n) {
        for (int l = 0; l < 32; ++l) {
            const uint8_t * q = L + 128 * n + l;
            // Nothing is masked here, so each quant must already be in 0..3 or it would spill into
            // its neighbours. Element 37 goes to byte 5, bits 2 and 3.
            quants[32 * n + l] = uint8_t(q[0] | q[32] << 2 | q[64] << 4 | q[96] << 6);
        }
    }
}

// Q2_K: sub_scales at 0, quants at 16, d at 80, dmin at 82.
void q2_K(const float * x, uint8_t * b) {
    uint8_t L[256];
    float scale[16], min[16], max_scale = 0.0f, max_min = 0.0f;
    for (int s = 0; s < 16; ++s) {
        float w[16];
        for (int l = 0; l < 16; ++l) {
            w[l] = std::fabs(x[16 * s + l]);
        }
        scale[s] = search_scale_min(16, x + 16 * s, w, 3, -0.5f, 15, false, L + 16 * s, min[s]);
        max_scale = std::max(max_scale, scale[s]);
        max_min = std::max(max_min, min[s]);
    }
    float d = 0.0f, dmin = 0.0f;
    for (int s = 0; s < 16; ++s) {
        // The scale takes the low nibble and the minimum the high one, each as a fraction of its
        // largest: with max_scale = 3, a scale of 1 is stored as 5. The plain assignment also
        // clears the byte before the minimum is OR-ed in.
        b[s] = max_scale > 0.0f ? uint8_t(nearest_of_product(15.0f / max_scale, scale[s])) : 0;
        if (max_min > 0.0f) {
            b[s] |= uint8_t(nearest_of_product(15.0f / max_min, min[s]) << 4);
        }
    }
    if (max_scale > 0.0f) {
        d = max_scale * 0.06666667f;
    }
    if (max_min > 0.0f) {
        dmin = max_min * 0.06666667f;
    }
    put_half(b + 80, d);
    put_half(b + 82, dmin);
    for (int s = 0; s < 16; ++s) {
        // The quants are formed again from the rounded nibbles and half-precision factors, so they
        // partly make up for the error of storing the scales coarsely.
        requantize(x + 16 * s, 16, half_value(d) * float(b[s] & 15), half_value(dmin) * float(b[s] >> 4), 0, 3, 0,
                   L + 16 * s);
    }
    pack_two_bits(L, b + 16);
}

// Q3_K: high_bits at 0, quants at 32, sixteen 6-bit scales in 12 bytes at 96, d at 108.
void q3_K(const float * x, uint8_t * b) {
    uint8_t L[256];
    float scale[16];
    for (int s = 0; s < 16; ++s) {
        scale[s] = refine_scale_signed(x + 16 * s, L + 16 * s);
    }
    // These scales carry a sign, so the signed maximum is used and the largest one maps to -32,
    // stored as 0.
    const float max_scale = signed_max(scale, 16);
    uint8_t * sc = b + 96;
    std::fill(sc, sc + 12, 0);
    float d = 0.0f;
    if (max_scale != 0.0f) {
        for (int s = 0; s < 16; ++s) {
            const int l = clamp(int8_t(nearest_of_product(-32.0f / max_scale, scale[s])), -32, 31) + 32;
            // The low four bits go to bytes 0..7, two scales per byte, and the top two bits to
            // bytes 8..11, four per byte. For s = 9 and l = 45, 13 goes to the high nibble of byte
            // 1 and 2 to bits 4 and 5 of byte 9.
            sc[s % 8] |= uint8_t((l & 15) << (s < 8 ? 0 : 4));
            sc[8 + s % 4] |= uint8_t((l >> 4) << (2 * (s / 4)));
        }
        // The negative factor, -1/32, undoes the sign of the mapping: -32 times d is max_scale
        // again.
        d = max_scale * -0.03125f;
    }
    put_half(b + 108, d);
    for (int s = 0; s < 16; ++s) {
        // The scale is read back from the packed bytes, as a decoder would do it. If all scales
        // are zero this yields -32, but d is 0 as well and requantize still keeps the first
        // quants.
        const int low = s < 8 ? sc[s] & 15 : sc[s - 8] >> 4;
        const int high = (sc[8 + s % 4] >> (2 * (s / 4))) & 3;
        requantize(x + 16 * s, 16, half_value(d) * float((low | high << 4) - 32), 0.0f, -4, 3, 4, L + 16 * s);
    }
    std::fill(b, b + 32, 0);
    for (int v = 0; v < 256; ++v) {
        // Quants are 0..7 here. The third bit of element v goes to byte v % 32, bit v / 32, so
        // element 70 uses byte 6, bit 2. Subtracting 4 leaves the 0..3 that pack_two_bits
        // requires.
        if (L[v] > 3) {
            b[v % 32] |= uint8_t(1 << (v / 32));
            L[v] -= 4;
        }
    }
    pack_two_bits(L, b + 32);
}

// Q4_K and Q5_K: d at 0, dmin at 2, eight 6-bit scales and minimums in 12 bytes at 4; Q5_K's
// high_bits at 16; the 4-bit quants at 16 (Q4_K) or 48 (Q5_K).
template <int nmax> void q45_K(const float * x, uint8_t * b) {
    uint8_t L[256];
    float scale[8], min[8], max_scale = 0.0f, max_min = 0.0f;
    for (int t = 0; t < 8; ++t) {
        const float * xt = x + 32 * t;
        float sum_x2 = 0.0f, w[32];
        for (int i = 0; i < 32; ++i) {
            sum_x2 += xt[i] * xt[i];
        }
        // The weight is the root mean square of the block plus the value's own magnitude, so small
        // values still count in the fit.
        const float av = std::sqrt(sum_x2 * 0.03125f);
        for (int i = 0; i < 32; ++i) {
            w[i] = av + std::fabs(xt[i]);
        }
        scale[t] = nmax == 15 ? search_scale_min(32, xt, w, 15, -1.0f, 20, true, L + 32 * t, min[t])
                              : search_scale_min(32, xt, w, 31, -0.5f, 15, true, L + 32 * t, min[t]);
        max_scale = std::max(max_scale, scale[t]);
        max_min = std::max(max_min, min[t]);
    }
    uint8_t * sc = b + 4;
    std::fill(sc, sc + 12, 0);
    int ls[8], lm[8];
    for (int t = 0; t < 8; ++t) {
        ls[t] = std::min(63, int(uint8_t(nearest_of_product(max_scale > 0.0f ? 63.0f / max_scale : 0.0f, scale[t]))));
        lm[t] = std::min(63, int(uint8_t(nearest_of_product(max_min > 0.0f ? 63.0f / max_min : 0.0f, min[t]))));
        // The first four blocks must be written first: they assign whole bytes, which would wipe
        // the two top bits that blocks 4..7 OR into them. For t = 5 and ls = 45, 13 goes to the
        // low nibble of byte 9 and 2 to bits 6 and 7 of byte 1.
        if (t < 4) {
            sc[t] = uint8_t(ls[t]);
            sc[t + 4] = uint8_t(lm[t]);
        } else {
            sc[t + 4] = uint8_t((ls[t] & 15) | (lm[t] & 15) << 4);
            sc[t - 4] |= uint8_t((ls[t] >> 4) << 6);
            sc[t] |= uint8_t((lm[t] >> 4) << 6);
        }
    }
    const float d = max_scale * 0.015873017f, dmin = max_min * 0.015873017f;
    put_half(b, d);
    put_half(b + 2, dmin);
    for (int t = 0; t < 8; ++t) {
        requantize(x + 32 * t, 32, half_value(d) * float(ls[t]), half_value(dmin) * float(lm[t]), 0, nmax, 0, L + 32 * t);
    }
    uint8_t * quants = b + (nmax == 15 ? 16 : 48);
    if (nmax == 31) {
        std::fill(b + 16, b + 48, 0);
    }
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 32; ++r) {
            // Each output byte pairs elements 32 apart within a group of 64. Element 100 has c = 1
            // and r = 4 and is the hi half: its low four bits fill the high nibble of quants[36],
            // its fifth bit is bit 3 of b[20]. For Q4_K the quants stop at 15, so neither branch
            // touches byte 16 + r, which there belongs to the quants.
            int lo = L[64 * c + r], hi = L[64 * c + r + 32];
            if (lo > 15) {
                b[16 + r] |= uint8_t(1 << (2 * c));
                lo -= 16;
            }
            if (hi > 15) {
                b[16 + r] |= uint8_t(1 << (2 * c + 1));
            }
            quants[32 * c + r] = uint8_t(lo | (hi & 15) << 4);
        }
    }
}

// Q6_K: low_quants at 0, high_quants at 128, sixteen signed scales at 192, d at 208.
void q6_K(const float * x, uint8_t * b) {
    uint8_t L[256];
    float scale[16];
    for (int s = 0; s < 16; ++s) {
        scale[s] = search_scale_signed(x + 16 * s, L + 16 * s);
    }
    const float max_scale = signed_max(scale, 16);
    // Cleared up front because the early return must leave a complete block of zeros, quants
    // included.
    std::fill(b, b + 210, 0);
    if (max_scale == 0.0f) {
        return;
    }
    const float d = max_scale * -0.0078125f;
    put_half(b + 208, d);
    for (int s = 0; s < 16; ++s) {
        // The largest scale maps to -128, but one of equal size and opposite sign would give 128,
        // which wraps to -128 in a signed byte; hence the limit of 127.
        b[192 + s] = uint8_t(int8_t(std::min(127, nearest_of_product(-128.0f / max_scale, scale[s]))));
        requantize(x + 16 * s, 16, half_value(d) * float(int8_t(b[192 + s])), 0.0f, -32, 31, 32, L + 16 * s);
    }
    for (int n = 0; n < 2; ++n) {
        for (int l = 0; l < 32; ++l) {
            const uint8_t * q = L + 128 * n + l;
            // Elements 64 apart share a byte for their low four bits, and four elements 32 apart
            // share one for their top two. Element 70 uses the high nibble of byte 6 and bits 4
            // and 5 of byte 134.
            b[64 * n + l] = uint8_t((q[0] & 15) | (q[64] & 15) << 4);
            b[64 * n + l + 32] = uint8_t((q[32] & 15) | (q[96] & 15) << 4);
            b[128 + 32 * n + l] = uint8_t((q[0] >> 4) | (q[32] >> 4) << 2 | (q[64] >> 4) << 4 | (q[96] >> 4) << 6);
        }
    }
}

// Q8_K: d (single) at 0, the quants at 4, sixteen 16-bit sums of 16 quants at 260.
void q8_K(const float * x, uint8_t * b) {
    std::fill(b, b + 292, 0);
    const float max = signed_max(x, 256);
    if (max == 0.0f) {
        return;
    }
    for (int j = 0; j < 16; ++j) {
        int16_t sum = 0;
        for (int l = 0; l < 16; ++l) {
            const int8_t q = int8_t(std::min(127, nearest_of_product(-127.0f / max, x[16 * j + l])));
            b[4 + 16 * j + l] = uint8_t(q);
            // Sixteen quants within ±127 add up to at most 2032 in magnitude, so the 16-bit sum
            // cannot overflow.
            sum = int16_t(sum + q);
        }
        std::memcpy(b + 260 + 2 * j, &sum, sizeof(sum));
    }
    // The sign is flipped back here, so quant -127 times d gives max again. The factor is stored
    // in single precision, without the half conversion of the other formats.
    const float d = max * (-1.0f / 127.0f);
    std::memcpy(b, &d, sizeof(d));
}

// ---- the rows ------------------------------------------------------------------------------------

std::vector<std::vector<float>> fixed_rows() {
    const size_t n = 512;
    std::vector<std::vector<float>> rows = { std::vector<float>(n, 0.0f), std::vector<float>(n, 0.75f) };
    std::vector<float> spike(n, 0.01f);
    // The spikes have opposite signs and sit in different super-blocks. Beside them the scales of
    // the 0.01 blocks round to zero, which exercises the path where requantize keeps the first
    // quants.
    spike[37] = 100.0f;
    spike[300] = -100.0f;
    rows.push_back(spike);
    std::vector<float> negative = random_row(n, 3);
    for (float & v : negative) {
        // Every value is at most -0.25, so the largest value of each block is negative too.
        v = -std::fabs(v) - 0.25f;
    }
    rows.push_back(negative);
    std::vector<float> integers = random_row(n, 4, 6.0f);
    for (float & v : integers) {
        // Integers bring repeated magnitudes and exact ties, which random values hardly ever do.
        v = std::round(v);
    }
    rows.push_back(integers);
    std::vector<float> wide = random_row(n, 5);
    for (size_t i = 0; i < n; ++i) {
        // The exponents run from -11 to 11 with period 23, which does not divide the block sizes,
        // so neighbouring blocks get different mixes of magnitudes.
        wide[i] = std::ldexp(wide[i], int(i % 23) - 11);
    }
    rows.push_back(wide);
    for (uint32_t seed = 10; seed < 40; ++seed) {
        rows.push_back(random_row(n, seed, seed % 3 == 0 ? 50.0f : 1.0f));
    }
    return rows;
}

// The two functions differ in extent: restated writes one super-block of 256 values, while
// quantize takes a whole row of k values.
struct k_quant_case {
    const char * name;
    size_t block_bytes;
    void (*restated)(const float * x, uint8_t * block);
    void (*quantize)(const float * x, void * y, int k);
};
TEST_ROW_NAME(k_quant_case, name)

const k_quant_case k_k_quants[] = {
    { "q2_K", 84, q2_K, ggml_v3_quantize_row_q2_K_reference },
    { "q3_K", 110, q3_K, ggml_v3_quantize_row_q3_K_reference },
    { "q4_K", 144, q45_K<15>, ggml_v3_quantize_row_q4_K_reference },
    { "q5_K", 176, q45_K<31>, ggml_v3_quantize_row_q5_K_reference },
    { "q6_K", 210, q6_K, ggml_v3_quantize_row_q6_K_reference },
    { "q8_K", 292, q8_K, ggml_v3_quantize_row_q8_K },
};

// QuantsTest is already a gtest fixture, so only the parameter interface is added; TestWithParam
// would bring in a second testing::Test base.
class KQuantBytes : public QuantsTest, public testing::WithParamInterface<k_quant_case> {};

TEST_P(KQuantBytes, EqualTheRestatedQuantiser) {
    const k_quant_case & c = GetParam();
    const std::vector<std::vector<float>> rows = fixed_rows();
    for (size_t r = 0; r < rows.size(); ++r) {
        // The library's buffer starts as 0xA5, so a byte it leaves unwritten differs from the
        // restated one unless that happens to be 0xA5.
        std::vector<uint8_t> expected(2 * c.block_bytes), written(2 * c.block_bytes, 0xA5);
        c.restated(rows[r].data(), expected.data());
        c.restated(rows[r].data() + 256, expected.data() + c.block_bytes);
        c.quantize(rows[r].data(), written.data(), 512);
        // Comparing byte by byte names the super-block and the offset in it, which can be looked
        // up in the layout comment of the format's function above.
        for (size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(written[i], expected[i]) << "row " << r << ", super-block " << i / c.block_bytes << ", byte "
                                               << i % c.block_bytes;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(V3, KQuantBytes, testing::ValuesIn(k_k_quants), test_names::param_name);

} // namespace
