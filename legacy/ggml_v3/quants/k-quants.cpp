// The 256-value K-quant formats Q2_K, Q3_K, Q4_K, Q5_K and Q6_K (reference quantisers with their
// scale searches, dequantisers, dots with Q8_K) and the Q8_K activation quantiser. The quantisers
// run when a model file is converted and favour accuracy (up to 21 trial scales per sub-block); the
// dots unpack a super-block's quants to bytes in element order, multiply them with the activation
// bytes, apply the sub-block scales in 16-bit lanes and subtract offsets and minimums through the
// Q8_K sums of 16. Scalar decoders in element order serve the dequantisers and the references.
#include "quants/blocks.h"

#include "simd-avx2.h"

#include <cmath>
#include <cstring>

namespace ggml_v3 {
namespace {

int clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

enum class error_kind { absolute, squared };

// The squared kind suits the Q4_K and Q5_K searches, the absolute one Q2_K, where weights already
// grow with the size of the value.
float error_of(float diff, error_kind kind) { return kind == error_kind::squared ? diff * diff : std::fabs(diff); }

// Scale and minimum of n values with weights w, x ≈ scale · L − m with L in 0..nmax and m ≥ 0:
// a first fit from the range, then nstep + 1 trial scales, each refitted by weighted least squares
// and kept only when its weighted error is strictly smaller.
float search_scale_min(int n, const float * x, const float * w, int nmax, float rmin, float rdelta, int nstep,
                       error_kind kind, uint8_t * L, float * m) {
    float min = x[0];
    float max = x[0];
    float sum_w = w[0];
    float sum_x = sum_w * x[0];
    for (int i = 1; i < n; ++i) {
        min = x[i] < min ? x[i] : min;
        max = x[i] > max ? x[i] : max;
        sum_w += w[i];
        sum_x += w[i] * x[i];
    }
    // The minimum is stored as an unsigned amount to subtract, so it may not lie above zero. A
    // group of values from 2 to 5 is therefore coded over the range 0 to 5.
    if (min > 0) {
        min = 0;
    }
    // With min capped at zero, this holds only when the values are all equal and not positive.
    // Codes of 0 with scale 0 and m = -min reproduce them exactly: sixteen values of -2 give m =
    // 2. It also keeps the divisions by max - min below away from zero.
    if (max == min) {
        std::memset(L, 0, n);
        *m = -min;
        return 0.0f;
    }
    float iscale = nmax / (max - min);
    float scale = (max - min) * (1.0f / nmax);
    float best = 0.0f;
    for (int i = 0; i < n; ++i) {
        L[i] = uint8_t(clamp(nearest_even_fma(iscale, x[i] - min), 0, nmax));
        best += w[i] * error_of(scale * L[i] + min - x[i], kind);
    }
    // Holds one candidate set of codes, so L changes only when a trial wins. Its size bounds n to
    // 32; the callers pass 16 and 32.
    uint8_t trial[32];
    for (int is = 0; is <= nstep; ++is) {
        // Trial is stretches the range over nmax + rmin + rdelta · is steps. Q4_K (15, -1, 0.1, 20
        // steps) tries 14.0 to 16.0, Q5_K 30.5 to 32.0 and Q2_K 2.5 to 4.0. More steps than nmax
        // clip the top values but place the others more finely. An accepted fit changes min, which
        // the later trials then use both here and when forming codes, so the order of the trials
        // affects the result.
        iscale = __builtin_fmaf(float(is), rdelta, float(nmax) + rmin) / (max - min);
        float sum_l = 0, sum_l2 = 0, sum_xl = 0;
        for (int i = 0; i < n; ++i) {
            const int l = clamp(nearest_even_fma(iscale, x[i] - min), 0, nmax);
            trial[i] = uint8_t(l);
            sum_l += w[i] * l;
            sum_l2 += w[i] * l * l;
            sum_xl += w[i] * l * x[i];
        }
        // Determinant of the weighted normal equations for the line x = scale · l + min. It is
        // zero when the weighted codes are all the same; no slope can be solved from them, and the
        // trial is dropped.
        const float D = sum_w * sum_l2 - sum_l * sum_l;
        if (D > 0) {
            float this_scale = (sum_w * sum_xl - sum_x * sum_l) / D;
            float this_min = (sum_l2 * sum_x - sum_l * sum_xl) / D;
            // A positive offset cannot be stored, so min is pinned to 0 and the scale is solved
            // again for that one-parameter fit, Σwxl / Σwl². Keeping the two-parameter scale would
            // no longer be optimal without its offset.
            if (this_min > 0) {
                this_min = 0;
                this_scale = sum_xl / sum_l2;
            }
            float err = 0.0f;
            for (int i = 0; i < n; ++i) {
                err += w[i] * error_of(this_scale * trial[i] + this_min - x[i], kind);
            }
            if (err < best) {
                std::memcpy(L, trial, n);
                best = err;
                scale = this_scale;
                min = this_min;
            }
        }
    }
    *m = -min;
    return scale;
}

// Signed scale of 16 values for quants -4..3 (stored +4), refined element by element while the
// weighted fit improves (Q3_K).
float refine_scale_signed(const float * x, uint8_t * L) {
    float amax;
    const float max = signed_max(x, 16, amax);
    // The codes are left at 0, which stand for -4 once the offset is removed; the returned scale
    // of 0 makes them decode to zero all the same.
    if (amax == 0.0f) {
        std::memset(L, 0, 16);
        return 0.0f;
    }
    // The range -4..3 reaches further on the negative side, so the factor is negated to send max
    // to -4. With max = 2 the factor is -2, 2 becomes -4, and the scale near -0.5 turns it back
    // into 2. The scale can therefore have either sign.
    const float iscale = -4.0f / max;
    int l[16];
    float w[16];
    float sumlx = 0, suml2 = 0;
    for (int i = 0; i < 16; ++i) {
        l[i] = clamp(nearest_even_fma(iscale, x[i]), -4, 3);
        // Weighting by the square makes the large values of the sub-block dominate the fit.
        w[i] = x[i] * x[i];
        sumlx += w[i] * x[i] * l[i];
        suml2 += w[i] * l[i] * l[i];
    }
    for (int pass = 0; pass < 5; ++pass) {
        int changed = 0;
        for (int i = 0; i < 16; ++i) {
            // Takes element i out of both sums. The ratio slx / sl2 is then the scale fitted to
            // the other fifteen, and x[i] divided by it is the code that suits this element best
            // under that scale.
            float slx = sumlx - w[i] * x[i] * l[i];
            if (slx > 0) {
                float sl2 = suml2 - w[i] * l[i] * l[i];
                const int nl = clamp(nearest_even(x[i] * sl2 / slx), -4, 3);
                if (nl != l[i]) {
                    slx += w[i] * x[i] * nl;
                    sl2 += w[i] * nl * nl;
                    // The weighted squared error of a fit is Σwx² - sumlx² / suml2, so a larger
                    // ratio means a smaller error. The two ratios are compared by
                    // cross-multiplication, which avoids dividing.
                    if (sl2 > 0 && slx * slx * suml2 > sumlx * sumlx * sl2) {
                        // The code and both sums must change together: the next element subtracts
                        // its own share from these sums, and the returned scale is their quotient.
                        l[i] = nl;
                        sumlx = slx;
                        suml2 = sl2;
                        ++changed;
                    }
                }
            }
        }
        // A pass without a change would repeat itself exactly, so the loop can end before its
        // limit of five passes.
        if (!changed) {
            break;
        }
    }
    for (int i = 0; i < 16; ++i) {
        L[i] = uint8_t(l[i] + 4);
    }
    return sumlx / suml2;
}

// Signed scale of 16 values for quants -32..31 (stored +32), best of 19 trial scales (Q6_K).
float search_scale_signed(const float * x, uint8_t * L) {
    float amax;
    const float max = signed_max(x, 16, amax);
    // Sub-blocks of negligible size are treated as zero. As in refine_scale_signed, codes of 0
    // stand for the lowest quant, here -32, and are cancelled by the scale of 0.
    if (amax < 1e-30f) {
        std::memset(L, 0, 16);
        return 0.0f;
    }
    int l[16];
    // Quantises the sixteen values with one factor and gathers the two sums whose quotient is the
    // least-squares scale for those codes. Both results are written over, so each trial needs its
    // own code array.
    auto fit = [&](float iscale, int * q, float & sumlx, float & suml2) {
        sumlx = 0;
        suml2 = 0;
        for (int i = 0; i < 16; ++i) {
            q[i] = clamp(nearest_even_fma(iscale, x[i]), -32, 31);
            const float w = x[i] * x[i];
            sumlx += w * x[i] * q[i];
            suml2 += w * q[i] * q[i];
        }
    };
    float sumlx, suml2;
    fit(-32.0f / max, l, sumlx, suml2);
    float scale = sumlx / suml2;
    // This is sumlx² / suml2, the part of the weighted energy the fit explains. The highest value
    // marks the smallest error, and later trials compete against it.
    float best = scale * sumlx;
    // The factors run from 31.1 / max to 32.9 / max in size. Step 0 equals the first fit made
    // above and is skipped.
    for (int is = -9; is <= 9; ++is) {
        if (is == 0) {
            continue;
        }
        int t[16];
        fit(-(32.0f + 0.1f * is) / max, t, sumlx, suml2);
        if (suml2 > 0 && sumlx * sumlx > best * suml2) {
            std::memcpy(l, t, sizeof(l));
            scale = sumlx / suml2;
            best = scale * sumlx;
        }
    }
    for (int i = 0; i < 16; ++i) {
        L[i] = uint8_t(l[i] + 32);
    }
    return scale;
}

// 2-bit planes of Q2_K and Q3_K: byte 32n + l holds elements 128n + l + 32k at bits 2k.
void pack_2bit(const uint8_t * L, uint8_t * quants) {
    for (int n = 0; n < 2; ++n) {
        for (int l = 0; l < 32; ++l) {
            const uint8_t * q = L + 128 * n + l;
            // Nothing is masked here, so the codes must already be in 0..3; a larger one would
            // spill into its neighbour's bits. Element 37 (n = 0, l = 5, k = 1) goes to bits 2-3
            // of byte 5.
            quants[32 * n + l] = uint8_t(q[0] | q[32] << 2 | q[64] << 4 | q[96] << 6);
        }
    }
}

// Inverse of pack_2bit. Element 200 lies in the second half: byte 32 + 8 = 40, and (200 % 128) /
// 32 = 2 gives a shift of 4.
int q2_of(const uint8_t * quants, int v) { return (quants[32 * (v / 128) + v % 32] >> (2 * ((v % 128) / 32))) & 3; }

// Byte v % 32 holds one bit for each of eight elements that lie 32 apart. Element 70 is bit 2 of
// byte 6. Q3_K and Q5_K share this layout.
int high_bit_of(const uint8_t * high_bits, int v) { return (high_bits[v % 32] >> (v / 32)) & 1; }

// Every 32 bytes hold 64 elements, the first 32 in the low nibbles and the next 32 in the high
// ones. Element 100 gives c = 1, r = 36, so it is the high nibble of byte 36.
int q4_of(const uint8_t * quants, int v) {
    const int c = v / 64, r = v % 64;
    return r < 32 ? quants[32 * c + r] & 15 : quants[32 * c + r - 32] >> 4;
}

// The twelve scale bytes of Q3_K: sixteen 6-bit values, offset 32.
int q3_scale_of(const uint8_t * b, int s) {
    // For s = 13 the low four bits are the high nibble of byte 5 and the upper two are bits 6-7 of
    // byte 9. A stored 45 (low 13, high 2) comes back as 13.
    const int low = s < 8 ? b[s] & 15 : b[s - 8] >> 4;
    const int high = (b[8 + s % 4] >> (2 * (s / 4))) & 3;
    return (low | high << 4) - 32;
}

// The twelve scale bytes of Q4_K and Q5_K: eight 6-bit scales and minimums.
void q4_scale_min_of(const uint8_t * b, int t, int & sc, int & m) {
    // The first four pairs sit in the low six bits of their own bytes. The last four are split:
    // for t = 5, byte 9 holds the low nibbles of scale and minimum, byte 1 the scale's upper two
    // bits and byte 5 the minimum's.
    if (t < 4) {
        sc = b[t] & 63;
        m = b[t + 4] & 63;
    } else {
        sc = (b[t + 4] & 15) | (b[t - 4] >> 6) << 4;
        m = (b[t + 4] >> 4) | (b[t] >> 6) << 4;
    }
}

// All sixteen Q3_K scales at once (offset 32 removed), word by word: bytes 0-7 hold the low four
// bits (sub-blocks 0-7 in the low nibbles, 8-15 in the high ones), bytes 8-11 two high bits each.
void q3_scales(const uint8_t * b, int8_t * sc) {
    // Each 32-bit word handles four scales together. The shifts also pull bits across byte
    // borders, and the masks lo and hi remove them. The result must agree with q3_scale_of for
    // every sub-block, as the scalar decoders use that.
    uint32_t w[3];
    std::memcpy(w, b, 12);
    const uint32_t lo = 0x0f0f0f0f, hi = 0x03030303;
    const uint32_t out[4] = {
        (w[0] & lo) | ((w[2] >> 0) & hi) << 4,        // sub-blocks 0-3
        (w[1] & lo) | ((w[2] >> 2) & hi) << 4,        // 4-7
        ((w[0] >> 4) & lo) | ((w[2] >> 4) & hi) << 4, // 8-11
        ((w[1] >> 4) & lo) | ((w[2] >> 6) & hi) << 4, // 12-15
    };
    std::memcpy(sc, out, 16);
    // The offset is taken off byte by byte, because a subtraction on whole words would let a
    // borrow run into the next scale.
    for (int s = 0; s < 16; ++s) {
        sc[s] = int8_t(sc[s] - 32);
    }
}

// All eight Q4_K / Q5_K scales and minimums at once: bytes 0-3 and 4-7 hold the low six bits of
// scales and minimums 0-3, bytes 8-11 the low four bits of 4-7 (scales low, minimums high) and the
// top bits of bytes 0-7 their upper two.
void q4_scales(const uint8_t * b, uint8_t * sc, uint8_t * m) {
    // Same results as q4_scale_min_of for t = 0..7. Shifting a word right by 6 brings the top two
    // bits of each byte to its bottom, and the hi mask drops what came from the neighbouring byte.
    uint32_t w[3];
    std::memcpy(w, b, 12);
    const uint32_t six = 0x3f3f3f3f, lo = 0x0f0f0f0f, hi = 0x03030303;
    const uint32_t scales[2] = { w[0] & six, (w[2] & lo) | ((w[0] >> 6) & hi) << 4 };
    const uint32_t mins[2] = { w[1] & six, ((w[2] >> 4) & lo) | ((w[1] >> 6) & hi) << 4 };
    std::memcpy(sc, scales, 8);
    std::memcpy(m, mins, 8);
}

// Returns the stored code 0..63; callers subtract the offset of 32. Element 100 (n = 0, k = 3, l =
// 4) takes its low four bits from the high nibble of low byte 36 and its upper two from bits 6-7
// of high byte 4.
int q6_of(const block_q6_K & b, int v) {
    const int n = v / 128, k = (v % 128) / 32, l = v % 32;
    const int byte = b.low_quants[64 * n + l + 32 * (k % 2)];
    const int low = k < 2 ? byte & 15 : byte >> 4;
    const int high = (b.high_quants[32 * n + l] >> (2 * k)) & 3;
    return low | high << 4;
}

// Shared re-quantisation with the stored scales: q = clamp(nearest((x + dm) / dd), lo, hi) + off,
// the quotient a product with the reciprocal; sub-blocks whose dd is 0 keep their first quants.
void requantize(const float * x, int n, float dd, float dm, int lo, int hi, int off, uint8_t * L) {
    // The first codes were fitted to unrounded scales. This second pass fits them to the scales a
    // decoder will see, after rounding to a few bits and to half precision. A zero dd cannot be
    // inverted, and with it the codes have no effect on the decoded values.
    if (dd == 0.0f) {
        return;
    }
    const float id = 1.0f / dd;
    for (int i = 0; i < n; ++i) {
        L[i] = uint8_t(clamp(nearest_even_fma(x[i] + dm, id), lo, hi) + off);
    }
}

// Processes one super-block for Q4_K (nmax 15) and Q5_K (nmax 31): fits eight groups of 32, rounds
// their scales and minimums to six bits relative to the largest, packs them, then forms the final
// codes. L is returned in element order with one code per byte; the caller packs it into the
// block.
template <int nmax>
void quantize_q45_K(const float * x, uint8_t * sub_scales, ggml_v3_fp16_t & scale, ggml_v3_fp16_t & min_scale,
                    uint8_t * L, float rmin, int nstep) {
    float scales[8], mins[8], w[32];
    float max_scale = 0, max_min = 0;
    for (int t = 0; t < 8; ++t) {
        const float * xt = x + 32 * t;
        float sum_x2 = 0;
        for (int i = 0; i < 32; ++i) {
            sum_x2 += xt[i] * xt[i];
        }
        // 0.03125 is 1/32, so av is the root mean square of the group. Adding it to |x| favours
        // large values while still giving zeros a say in the fit.
        const float av = std::sqrt(sum_x2 * 0.03125f);
        for (int i = 0; i < 32; ++i) {
            w[i] = av + std::fabs(xt[i]);
        }
        scales[t] = search_scale_min(32, xt, w, nmax, rmin, 0.1f, nstep, error_kind::squared, L + 32 * t, &mins[t]);
        max_scale = scales[t] > max_scale ? scales[t] : max_scale;
        max_min = mins[t] > max_min ? mins[t] : max_min;
    }
    // A largest value of 0 yields the factor 0, so the codes become 0 without a division by zero.
    const float inv_scale = max_scale > 0 ? 63.0f / max_scale : 0.0f;
    const float inv_min = max_min > 0 ? 63.0f / max_min : 0.0f;
    for (int t = 0; t < 8; ++t) {
        // With max_scale = 2 the factor is 31.5, and a scale of 0.5 becomes 15.75, rounded to 16.
        // It decodes as 16 · 2 / 63, about 0.508, which is why the codes are formed anew below.
        uint8_t ls = uint8_t(nearest_even_fma(inv_scale, scales[t]));
        uint8_t lm = uint8_t(nearest_even_fma(inv_min, mins[t]));
        ls = ls < 63 ? ls : 63;
        lm = lm < 63 ? lm : 63;
        // The first four rounds assign bytes 0-7 whole, which clears old contents and leaves bits
        // 6-7 free. The later rounds OR their upper bits into these bytes, so t has to run
        // upwards. For t = 5 and ls = 45, 13 goes into byte 9 and 2 into the top of byte 1.
        if (t < 4) {
            sub_scales[t] = ls;
            sub_scales[t + 4] = lm;
        } else {
            sub_scales[t + 4] = uint8_t((ls & 15) | (lm & 15) << 4);
            sub_scales[t - 4] |= uint8_t((ls >> 4) << 6);
            sub_scales[t] |= uint8_t((lm >> 4) << 6);
        }
    }
    // The factor is 1/63, the counterpart of the 63 used to form the six-bit codes.
    scale = f2h(max_scale * 0.015873017f);
    min_scale = f2h(max_min * 0.015873017f);
    for (int t = 0; t < 8; ++t) {
        int sc, m;
        // Scales are read back from the packed bytes and from half precision, so the final codes
        // are fitted to exactly the numbers dequantisation multiplies with.
        q4_scale_min_of(sub_scales, t, sc, m);
        requantize(x + 32 * t, 32, h2f(scale) * sc, h2f(min_scale) * m, 0, nmax, 0, L + 32 * t);
    }
}

// ---- vector helpers of the dots ------------------------------------------------------------------

__m256i bits_at(__m256i v, int shift, int mask) {
    // AVX2 has no shift for single bytes. The 16-bit shift moves bits of the upper byte into the
    // lower one, and the mask clears them; this works as long as the mask keeps no more than the 8
    // - shift bits that belong to the byte.
    return _mm256_and_si256(_mm256_srli_epi16(v, shift), _mm256_set1_epi8(char(mask)));
}

// Σ_s sc16[s] · Σ_(v in s) u_v · y_v over a super-block as eight 32-bit lanes: u[m] holds elements
// 32m..32m+31 as unsigned bytes below 64, sc16 the sixteen sub-block scales of 16.
__m256i scaled_sums(const __m256i * u, const int8_t * y, const int16_t * sc16) {
    __m256i acc = _mm256_setzero_si256();
    for (int m = 0; m < 8; ++m) {
        // The multiply-add takes unsigned bytes times signed ones and saturates at 16 bits. With
        // codes up to 63 a pair reaches at most 2 · 63 · 128 = 16128, so nothing is clipped. This
        // is why offsets are left in the codes and subtracted separately.
        const __m256i pairs = _mm256_maddubs_epi16(u[m], load32(y + 32 * m));
        // The low 128 bits cover elements 32m to 32m + 15, which is sub-block 2m, and the high
        // half covers sub-block 2m + 1; hence the order of the arguments.
        const __m256i scales = _mm256_set_m128i(_mm_set1_epi16(sc16[2 * m + 1]), _mm_set1_epi16(sc16[2 * m]));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, scales));
    }
    return acc;
}

// Sixteen sub-block scales widened to 16 bits (stored for scaled_sums) and Σ_s scale_s · sum_s
// with the Q8_K sums of 16, for the offsets and minimums that are their own products.
int widen_scales(__m256i scales, const int16_t * sums, int16_t * sc16) {
    // Since Σ scale · (q - c) · y equals Σ scale · q · y - c · Σ scale · sum, a constant c per
    // quant needs just this one short product per super-block.
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(sc16), scales);
    return hsum_i32(_mm256_madd_epi16(scales, load32(sums)));
}

// Element-order bytes of each format's quants (before offsets).
void unpack_q2(const uint8_t * quants, __m256i * u) {
    for (int n = 0; n < 2; ++n) {
        const __m256i v = load32(quants + 32 * n);
        for (int k = 0; k < 4; ++k) {
            // The same bit pair of 32 neighbouring bytes belongs to 32 consecutive elements,
            // starting at 128n + 32k. One shift and mask therefore yields them in order, without a
            // shuffle.
            u[4 * n + k] = bits_at(v, 2 * k, 3);
        }
    }
}

void add_high_bits(const uint8_t * high_bits, int shift, __m256i * u) {
    const __m256i h = load32(high_bits);
    for (int m = 0; m < 8; ++m) {
        // Bit m of the 32 bytes belongs to elements 32m to 32m + 31. The shift is 2 above the
        // codes of Q3_K and 4 above those of Q5_K; as each byte holds just 0 or 1, the 16-bit
        // shift stays within it.
        u[m] = _mm256_or_si256(u[m], _mm256_slli_epi16(bits_at(h, m, 1), shift));
    }
}

void unpack_q4(const uint8_t * quants, __m256i * u) {
    for (int c = 0; c < 4; ++c) {
        const __m256i v = load32(quants + 32 * c);
        u[2 * c] = bits_at(v, 0, 15);
        u[2 * c + 1] = bits_at(v, 4, 15);
    }
}

void unpack_q6(const block_q6_K & b, __m256i * u) {
    for (int n = 0; n < 2; ++n) {
        const __m256i high = load32(b.high_quants + 32 * n);
        for (int k = 0; k < 4; ++k) {
            // Groups 0 and 2 share the first 32 low bytes as low and high nibbles, groups 1 and 3
            // the next 32. The joined codes stay below 64, as scaled_sums requires.
            const __m256i low = bits_at(load32(b.low_quants + 64 * n + 32 * (k % 2)), 4 * (k / 2), 15);
            u[4 * n + k] = _mm256_or_si256(low, _mm256_slli_epi16(bits_at(high, 2 * k, 3), 4));
        }
    }
}

// Q4_K and Q5_K: scales per 32 values, spread over both halves; minimums through the pair sums.
template <bool has_high_bits, typename Block>
float dot_q45_K(int n, const Block * x, const block_q8_K * y) {
    float sum = 0.0f;
    float mins = 0.0f;
    for (int i = 0; i < n / QK_K; ++i) {
        __m256i u[8];
        int16_t sc[16];
        int m_sum = 0;
        uint8_t sc_t[8], m_t[8];
        q4_scales(x[i].sub_scales, sc_t, m_t);
        for (int t = 0; t < 8; ++t) {
            // scaled_sums expects a scale per 16 elements, so each scale of 32 is entered twice.
            // The minimum likewise needs the sum of 32 activations, made of two neighbouring sums
            // of 16.
            sc[2 * t] = sc[2 * t + 1] = int16_t(sc_t[t]);
            m_sum += m_t[t] * (y[i].sums[2 * t] + y[i].sums[2 * t + 1]);
        }
        unpack_q4(x[i].quants, u);
        if constexpr (has_high_bits) {
            add_high_bits(x[i].high_bits, 4, u);
        }
        // The super-block is summed exactly in integers; floating point enters once per block,
        // when the two block scales are applied.
        const int isum = hsum_i32(scaled_sums(u, y[i].quants, sc));
        sum = __builtin_fmaf(y[i].scale * h2f(x[i].scale), float(isum), sum);
        mins = __builtin_fmaf(y[i].scale * h2f(x[i].min_scale), float(m_sum), mins);
    }
    // Minimums are accumulated apart from the products and taken off at the end, since a value
    // decodes as scale · code - minimum.
    return sum - mins;
}

// Q4_K and Q5_K values: eight 32-value sub-blocks, each with a 6-bit scale and minimum; Q5_K adds a
// fifth bit above each code.
template <bool has_high_bits, typename Block> void dequantize_q45_K(const Block * x, float * y, int k) {
    for (int i = 0; i < k / QK_K; ++i, y += QK_K) {
        const float d = h2f(x[i].scale), dmin = h2f(x[i].min_scale);
        for (int t = 0; t < 8; ++t) {
            int sc, m;
            q4_scale_min_of(x[i].sub_scales, t, sc, m);
            for (int r = 0; r < 32; ++r) {
                const int v = 32 * t + r;
                int q = q4_of(x[i].quants, v);
                if constexpr (has_high_bits) {
                    q |= high_bit_of(x[i].high_bits, v) << 4;
                }
                y[v] = d * sc * q - dmin * m;
            }
        }
    }
}

} // namespace
} // namespace ggml_v3

using namespace ggml_v3;

extern "C" {

// ---- quantisers ----------------------------------------------------------------------------------

void ggml_v3_quantize_row_q2_K_reference(const float * x, void * vy, int k) {
    // Sixteen groups of 16 are fitted with weights |x|, then scale and minimum are rounded to four
    // bits each and share a byte. As in the other quantisers, k counts values and should be a
    // multiple of QK_K: a remainder is not converted.
    block_q2_K * y = static_cast<block_q2_K *>(vy);
    uint8_t L[QK_K];
    float w[16], scales[16], mins[16];
    for (int i = 0; i < k / QK_K; ++i, x += QK_K) {
        block_q2_K & b = y[i];
        float max_scale = 0, max_min = 0;
        for (int s = 0; s < 16; ++s) {
            for (int l = 0; l < 16; ++l) {
                w[l] = std::fabs(x[16 * s + l]);
            }
            scales[s] = search_scale_min(16, x + 16 * s, w, 3, -0.5f, 0.1f, 15, error_kind::absolute, L + 16 * s, &mins[s]);
            max_scale = scales[s] > max_scale ? scales[s] : max_scale;
            max_min = mins[s] > max_min ? mins[s] : max_min;
        }
        if (max_scale > 0) {
            const float iscale = 15.0f / max_scale;
            for (int s = 0; s < 16; ++s) {
                // This assignment, or the memset in the other branch, must come before the
                // minimums, which are ORed into the high nibble. The largest scale maps to 15, so
                // the low nibble is not exceeded.
                b.sub_scales[s] = uint8_t(nearest_even_fma(iscale, scales[s]));
            }
            b.scale = f2h(max_scale * 0.06666667f);
        } else {
            std::memset(b.sub_scales, 0, sizeof(b.sub_scales));
            b.scale = f2h(0.0f);
        }
        if (max_min > 0) {
            const float iscale = 15.0f / max_min;
            for (int s = 0; s < 16; ++s) {
                // Shifted unsigned: a minimum of subnormal size makes the factor infinite and the
                // conversion's result negative, which a signed shift may not take.
                b.sub_scales[s] |= uint8_t(unsigned(nearest_even_fma(iscale, mins[s])) << 4);
            }
            b.min_scale = f2h(max_min * 0.06666667f);
        } else {
            b.min_scale = f2h(0.0f);
        }
        for (int s = 0; s < 16; ++s) {
            // The nibbles just stored and the half-precision factors are used here, so the final
            // codes match what the decoder multiplies.
            requantize(x + 16 * s, 16, h2f(b.scale) * (b.sub_scales[s] & 15), h2f(b.min_scale) * (b.sub_scales[s] >> 4),
                       0, 3, 0, L + 16 * s);
        }
        pack_2bit(L, b.quants);
    }
}

void ggml_v3_quantize_row_q3_K_reference(const float * x, void * vy, int k) {
    block_q3_K * y = static_cast<block_q3_K *>(vy);
    uint8_t L[QK_K];
    float scales[16];
    for (int i = 0; i < k / QK_K; ++i, x += QK_K) {
        block_q3_K & b = y[i];
        for (int s = 0; s < 16; ++s) {
            scales[s] = refine_scale_signed(x + 16 * s, L + 16 * s);
        }
        float       amax;
        const float max_scale = signed_max(scales, 16, amax);
        // Bytes 8-11 are built up by ORs alone and would keep old bits without this. With all
        // scales zero the bytes stay 0, which decodes as -32, but the block scale is then 0 too.
        std::memset(b.sub_scales, 0, sizeof(b.sub_scales));
        if (max_scale != 0) {
            const float iscale = -32.0f / max_scale;
            for (int s = 0; s < 16; ++s) {
                // The scale equal to max_scale becomes -32. One of equal size and opposite sign
                // would give 32 and is held at 31. Adding 32 makes the code 0..63 for packing.
                const int l = clamp(int8_t(nearest_even_fma(iscale, scales[s])), -32, 31) + 32;
                if (s < 8) {
                    b.sub_scales[s] = uint8_t(l & 15);
                } else {
                    b.sub_scales[s - 8] |= uint8_t((l & 15) << 4);
                }
                b.sub_scales[8 + s % 4] |= uint8_t((l >> 4) << (2 * (s / 4)));
            }
            // Multiplying by -1/32 undoes the negated factor: max_scale = 0.64 stores -0.02, and
            // -32 · -0.02 is 0.64 again.
            b.scale = f2h(max_scale * -0.03125f);
        } else {
            b.scale = f2h(0.0f);
        }
        for (int s = 0; s < 16; ++s) {
            requantize(x + 16 * s, 16, h2f(b.scale) * q3_scale_of(b.sub_scales, s), 0.0f, -4, 3, 4, L + 16 * s);
        }
        // Codes 0..7 lose their third bit to the high-bit plane before packing, because pack_2bit
        // needs values below 4. Code 6 sets its bit and leaves 2, which decodes as 2; code 1
        // leaves the bit clear and decodes as 1 - 4 = -3.
        std::memset(b.high_bits, 0, sizeof(b.high_bits));
        for (int v = 0; v < QK_K; ++v) {
            if (L[v] > 3) {
                b.high_bits[v % 32] |= uint8_t(1 << (v / 32));
                L[v] -= 4;
            }
        }
        pack_2bit(L, b.quants);
    }
}

void ggml_v3_quantize_row_q4_K_reference(const float * x, void * vy, int k) {
    block_q4_K * y = static_cast<block_q4_K *>(vy);
    uint8_t L[QK_K];
    for (int i = 0; i < k / QK_K; ++i, x += QK_K) {
        block_q4_K & b = y[i];
        quantize_q45_K<15>(x, b.sub_scales, b.scale, b.min_scale, L, -1.0f, 20);
        for (int c = 0; c < 4; ++c) {
            for (int r = 0; r < 32; ++r) {
                // The codes do not exceed 15, so two elements 32 apart fit one byte. This is the
                // layout q4_of and unpack_q4 read.
                b.quants[32 * c + r] = uint8_t(L[64 * c + r] | L[64 * c + r + 32] << 4);
            }
        }
    }
}

void ggml_v3_quantize_row_q5_K_reference(const float * x, void * vy, int k) {
    block_q5_K * y = static_cast<block_q5_K *>(vy);
    uint8_t L[QK_K];
    for (int i = 0; i < k / QK_K; ++i, x += QK_K) {
        block_q5_K & b = y[i];
        quantize_q45_K<31>(x, b.sub_scales, b.scale, b.min_scale, L, -0.5f, 15);
        std::memset(b.high_bits, 0, sizeof(b.high_bits));
        for (int c = 0; c < 4; ++c) {
            for (int r = 0; r < 32; ++r) {
                int lo = L[64 * c + r];
                int hi = L[64 * c + r + 32];
                if (lo > 15) {
                    // Elements 64c + r and 64c + r + 32 use bits 2c and 2c + 1 of byte r, the same
                    // place high_bit_of finds as v / 32. Code 21 sets its bit and leaves 5 in the
                    // nibble.
                    b.high_bits[r] |= uint8_t(1 << (2 * c));
                    lo -= 16;
                }
                if (hi > 15) {
                    b.high_bits[r] |= uint8_t(1 << (2 * c + 1));
                }
                b.quants[32 * c + r] = uint8_t(lo | (hi & 15) << 4);
            }
        }
    }
}

void ggml_v3_quantize_row_q6_K_reference(const float * x, void * vy, int k) {
    block_q6_K * y = static_cast<block_q6_K *>(vy);
    uint8_t L[QK_K];
    float scales[16];
    for (int i = 0; i < k / QK_K; ++i, x += QK_K) {
        block_q6_K & b = y[i];
        for (int s = 0; s < 16; ++s) {
            scales[s] = search_scale_signed(x + 16 * s, L + 16 * s);
        }
        float       amax;
        const float max_scale = signed_max(scales, 16, amax);
        // A zero block would make the factor below infinite. The cleared codes stand for -32, but
        // with all scales zero the values decode to zero.
        if (amax == 0) {
            std::memset(&b, 0, sizeof(b));
            continue;
        }
        const float iscale = -128.0f / max_scale;
        b.scale = f2h(max_scale * -0.0078125f);
        for (int s = 0; s < 16; ++s) {
            const int l = nearest_even_fma(iscale, scales[s]);
            // The largest scale maps to -128, the far end of a signed byte. One of equal size and
            // opposite sign would reach 128, which does not fit and is held at 127.
            b.sub_scales[s] = int8_t(l < 127 ? l : 127);
        }
        for (int s = 0; s < 16; ++s) {
            requantize(x + 16 * s, 16, h2f(b.scale) * b.sub_scales[s], 0.0f, -32, 31, 32, L + 16 * s);
        }
        for (int n = 0; n < 2; ++n) {
            for (int l = 0; l < 32; ++l) {
                const uint8_t * q = L + 128 * n + l;
                // Codes are 0..63 with the offset of 32 included. Low nibbles pair elements 64
                // apart, while the upper two bits of four elements 32 apart share a byte; q6_of
                // and unpack_q6 depend on this arrangement.
                b.low_quants[64 * n + l] = uint8_t((q[0] & 15) | (q[64] & 15) << 4);
                b.low_quants[64 * n + l + 32] = uint8_t((q[32] & 15) | (q[96] & 15) << 4);
                b.high_quants[32 * n + l] = uint8_t((q[0] >> 4) | (q[32] >> 4) << 2 | (q[64] >> 4) << 4 | (q[96] >> 4) << 6);
            }
        }
    }
}

void ggml_v3_quantize_row_q8_K(const float * x, void * vy, int k) {
    block_q8_K * y = static_cast<block_q8_K *>(vy);
    for (int i = 0; i < k / QK_K; ++i, x += QK_K) {
        block_q8_K & b = y[i];
        float amax;
        const float max = signed_max(x, QK_K, amax);
        // Clears the sums as well as the codes, so the offset products of the dots also come out
        // as zero.
        if (amax == 0) {
            std::memset(&b, 0, sizeof(b));
            continue;
        }
        // A block of subnormal size has a reciprocal past the float range, and codes formed with an
        // infinite factor are meaningless: such a block is scaled up by an exact 2^64 first.
        float iscale = -127.0f / max;
        float up = 1.0f;
        if (__builtin_isinf(iscale)) {
            up = 18446744073709551616.0f;
            iscale = -127.0f / (max * up);
        }
        for (int v = 0; v < QK_K; ++v) {
            // The value equal to max becomes -127. With max = -2.54 the factor is 50 and 1.0
            // becomes 50; the block scale of 0.02 brings it back. Multiplying both x and max by up
            // leaves the codes' meaning unchanged, so the stored scale uses the plain max.
            const int q = nearest_even_fma(iscale, x[v] * up);
            b.quants[v] = int8_t(q < 127 ? q : 127);
        }
        for (int j = 0; j < QK_K / 16; ++j) {
            int sum = 0;
            for (int l = 0; l < 16; ++l) {
                sum += b.quants[16 * j + l];
            }
            // Sixteen codes of at most 127 in size add up to no more than 2032, well within 16
            // bits. The sums must be taken from the final codes, or the offset corrections in the
            // dots would not cancel.
            b.sums[j] = int16_t(sum);
        }
        b.scale = max * (-1.0f / 127.0f);
    }
}

// These entry points run the reference quantisers directly, so both names give identical blocks.
void ggml_v3_quantize_row_q2_K(const float * x, void * y, int k) { ggml_v3_quantize_row_q2_K_reference(x, y, k); }
void ggml_v3_quantize_row_q3_K(const float * x, void * y, int k) { ggml_v3_quantize_row_q3_K_reference(x, y, k); }
void ggml_v3_quantize_row_q4_K(const float * x, void * y, int k) { ggml_v3_quantize_row_q4_K_reference(x, y, k); }
void ggml_v3_quantize_row_q5_K(const float * x, void * y, int k) { ggml_v3_quantize_row_q5_K_reference(x, y, k); }
void ggml_v3_quantize_row_q6_K(const float * x, void * y, int k) { ggml_v3_quantize_row_q6_K_reference(x, y, k); }

// ---- dequantisers --------------------------------------------------------------------------------

void ggml_v3_dequantize_row_q2_K(const void * vx, float * y, int k) {
    const block_q2_K * x = static_cast<const block_q2_K *>(vx);
    for (int i = 0; i < k / QK_K; ++i, y += QK_K) {
        const float d = h2f(x[i].scale), dmin = h2f(x[i].min_scale);
        for (int v = 0; v < QK_K; ++v) {
            const int sc = x[i].sub_scales[v / 16];
            // The low nibble scales the code and the high nibble, with its own block factor, gives
            // the amount subtracted from all sixteen values of the sub-block.
            y[v] = d * (sc & 15) * q2_of(x[i].quants, v) - dmin * (sc >> 4);
        }
    }
}

void ggml_v3_dequantize_row_q3_K(const void * vx, float * y, int k) {
    const block_q3_K * x = static_cast<const block_q3_K *>(vx);
    for (int i = 0; i < k / QK_K; ++i, y += QK_K) {
        const float d = h2f(x[i].scale);
        for (int v = 0; v < QK_K; ++v) {
            // A clear high bit means a negative quant: two-bit value 3 decodes as 3 with the bit
            // set and as -1 without it.
            const int q = q2_of(x[i].quants, v) - (high_bit_of(x[i].high_bits, v) ? 0 : 4);
            y[v] = d * q3_scale_of(x[i].sub_scales, v / 16) * q;
        }
    }
}

void ggml_v3_dequantize_row_q4_K(const void * vx, float * y, int k) {
    dequantize_q45_K<false>(static_cast<const block_q4_K *>(vx), y, k);
}

void ggml_v3_dequantize_row_q5_K(const void * vx, float * y, int k) {
    dequantize_q45_K<true>(static_cast<const block_q5_K *>(vx), y, k);
}

void ggml_v3_dequantize_row_q6_K(const void * vx, float * y, int k) {
    const block_q6_K * x = static_cast<const block_q6_K *>(vx);
    for (int i = 0; i < k / QK_K; ++i, y += QK_K) {
        const float d = h2f(x[i].scale);
        for (int v = 0; v < QK_K; ++v) {
            y[v] = d * x[i].sub_scales[v / 16] * (q6_of(x[i], v) - 32);
        }
    }
}

// ---- dot products with Q8_K ----------------------------------------------------------------------

void ggml_v3_vec_dot_q2_K_q8_K(int n, float * s, const void * vx, const void * vy) {
    const block_q2_K * x = static_cast<const block_q2_K *>(vx);
    const block_q8_K * y = static_cast<const block_q8_K *>(vy);
    float sum = 0.0f;
    for (int i = 0; i < n / QK_K; ++i) {
        __m256i u[8];
        int16_t sc[16], m16[16];
        // Widening the bytes to 16 bits first means a plain shift by 4 isolates the high nibble,
        // with no bits arriving from a neighbour.
        const __m256i packed = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(x[i].sub_scales)));
        // Of this call just the returned product of minimums and sums counts; of the next, just
        // the stored scales. The array m16 is merely where the helper writes.
        const int mins = widen_scales(_mm256_srli_epi16(packed, 4), y[i].sums, m16);
        widen_scales(_mm256_and_si256(packed, _mm256_set1_epi16(15)), y[i].sums, sc);
        unpack_q2(x[i].quants, u);
        const int isum = hsum_i32(scaled_sums(u, y[i].quants, sc));
        const float dy = y[i].scale;
        sum = __builtin_fmaf(dy * h2f(x[i].scale), float(isum), sum);
        sum = __builtin_fmaf(-dy * h2f(x[i].min_scale), float(mins), sum);
    }
    *s = sum;
}

void ggml_v3_vec_dot_q3_K_q8_K(int n, float * s, const void * vx, const void * vy) {
    const block_q3_K * x = static_cast<const block_q3_K *>(vx);
    const block_q8_K * y = static_cast<const block_q8_K *>(vy);
    float sum = 0.0f;
    for (int i = 0; i < n / QK_K; ++i) {
        __m256i u[8];
        int8_t sc8[16];
        int16_t sc[16];
        q3_scales(x[i].sub_scales, sc8);
        // The 4 that a clear high bit subtracts, as its own product.
        const int offsets = widen_scales(_mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(sc8))), y[i].sums, sc);
        unpack_q2(x[i].quants, u);
        add_high_bits(x[i].high_bits, 2, u);
        // The codes in u are 0..7, that is 4 above the true quants, so 4 times the scaled
        // activation sums is removed. This happens in integers and is exact.
        const int isum = hsum_i32(scaled_sums(u, y[i].quants, sc)) - 4 * offsets;
        sum = __builtin_fmaf(y[i].scale * h2f(x[i].scale), float(isum), sum);
    }
    *s = sum;
}

void ggml_v3_vec_dot_q4_K_q8_K(int n, float * s, const void * vx, const void * vy) {
    *s = dot_q45_K<false>(n, static_cast<const block_q4_K *>(vx), static_cast<const block_q8_K *>(vy));
}

void ggml_v3_vec_dot_q5_K_q8_K(int n, float * s, const void * vx, const void * vy) {
    *s = dot_q45_K<true>(n, static_cast<const block_q5_K *>(vx), static_cast<const block_q8_K *>(vy));
}

void ggml_v3_vec_dot_q6_K_q8_K(int n, float * s, const void * vx, const void * vy) {
    const block_q6_K * x = static_cast<const block_q6_K *>(vx);
    const block_q8_K * y = static_cast<const block_q8_K *>(vy);
    float sum = 0.0f;
    for (int i = 0; i < n / QK_K; ++i) {
        __m256i u[8];
        int16_t sc[16];
        // The 32 of every quant, as its own product.
        const int offsets = widen_scales(_mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(x[i].sub_scales))), y[i].sums, sc);
        // The codes keep their offset and are 0..63 here, since the byte product takes its first
        // operand as unsigned.
        unpack_q6(x[i], u);
        const int isum = hsum_i32(scaled_sums(u, y[i].quants, sc)) - 32 * offsets;
        sum = __builtin_fmaf(y[i].scale * h2f(x[i].scale), float(isum), sum);
    }
    *s = sum;
}

} // extern "C"

// ---- scalar references: the formulas over element-order quants ------------------------------------

namespace ggml_v3 {

// Works out in plain loops what the vector dot for Q2_K computes. The integer sums of a
// super-block agree exactly; the floating-point steps are grouped differently, so the final
// results can differ in the last digits.
float vec_dot_q2_K_q8_K_ref(int n, const void * vx, const void * vy) {
    const block_q2_K * x = static_cast<const block_q2_K *>(vx);
    const block_q8_K * y = static_cast<const block_q8_K *>(vy);
    float sum = 0.0f;
    for (int i = 0; i < n / QK_K; ++i) {
        int isum = 0, mins = 0;
        for (int s = 0; s < 16; ++s) {
            int part = 0;
            for (int l = 0; l < 16; ++l) {
                part += q2_of(x[i].quants, 16 * s + l) * y[i].quants[16 * s + l];
            }
            isum += (x[i].sub_scales[s] & 15) * part;
            mins += (x[i].sub_scales[s] >> 4) * y[i].sums[s];
        }
        sum += y[i].scale * h2f(x[i].scale) * isum - y[i].scale * h2f(x[i].min_scale) * mins;
    }
    return sum;
}

float vec_dot_q3_K_q8_K_ref(int n, const void * vx, const void * vy) {
    const block_q3_K * x = static_cast<const block_q3_K *>(vx);
    const block_q8_K * y = static_cast<const block_q8_K *>(vy);
    float sum = 0.0f;
    for (int i = 0; i < n / QK_K; ++i) {
        int isum = 0;
        for (int v = 0; v < QK_K; ++v) {
            // Here the 4 is taken off each quant before multiplying, where the vector dot
            // subtracts it through the sums. Both give the same integer as long as the sums match
            // the activation codes.
            const int q = q2_of(x[i].quants, v) - (high_bit_of(x[i].high_bits, v) ? 0 : 4);
            isum += q3_scale_of(x[i].sub_scales, v / 16) * q * y[i].quants[v];
        }
        sum += y[i].scale * h2f(x[i].scale) * isum;
    }
    return sum;
}

// One body for both formats. has_high_bits must be true just for block types with a high_bits
// member, as the constexpr branch is what keeps Q4_K from touching it.
template <typename Block, bool has_high_bits>
float dot_q45_K_ref(int n, const void * vx, const void * vy) {
    const Block * x = static_cast<const Block *>(vx);
    const block_q8_K * y = static_cast<const block_q8_K *>(vy);
    float sum = 0.0f;
    for (int i = 0; i < n / QK_K; ++i) {
        int isum = 0, mins = 0;
        for (int t = 0; t < 8; ++t) {
            int sc, m;
            q4_scale_min_of(x[i].sub_scales, t, sc, m);
            for (int r = 0; r < 32; ++r) {
                const int v = 32 * t + r;
                int q = q4_of(x[i].quants, v);
                if constexpr (has_high_bits) {
                    q |= high_bit_of(x[i].high_bits, v) << 4;
                }
                isum += sc * q * y[i].quants[v];
            }
            // Uses the stored activation sums, as the vector version does, so two sums of 16 cover
            // the 32 values under one minimum.
            mins += m * (y[i].sums[2 * t] + y[i].sums[2 * t + 1]);
        }
        sum += y[i].scale * h2f(x[i].scale) * isum - y[i].scale * h2f(x[i].min_scale) * mins;
    }
    return sum;
}

float vec_dot_q4_K_q8_K_ref(int n, const void * x, const void * y) { return dot_q45_K_ref<block_q4_K, false>(n, x, y); }
float vec_dot_q5_K_q8_K_ref(int n, const void * x, const void * y) { return dot_q45_K_ref<block_q5_K, true>(n, x, y); }

float vec_dot_q6_K_q8_K_ref(int n, const void * vx, const void * vy) {
    const block_q6_K * x = static_cast<const block_q6_K *>(vx);
    const block_q8_K * y = static_cast<const block_q8_K *>(vy);
    float sum = 0.0f;
    for (int i = 0; i < n / QK_K; ++i) {
        int isum = 0;
        for (int v = 0; v < QK_K; ++v) {
            // Applies the signed sub-block scale to the true quant -32..31 directly, which checks
            // the separate offset product of the vector dot.
            isum += x[i].sub_scales[v / 16] * (q6_of(x[i], v) - 32) * y[i].quants[v];
        }
        sum += y[i].scale * h2f(x[i].scale) * isum;
    }
    return sum;
}

} // namespace ggml_v3
