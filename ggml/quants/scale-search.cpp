// The scale searches of the quantisers. Each keeps the exact operation order of its definition:
// a changed grouping of one product changes which candidate wins and therefore the stored bytes.
#include "scale-search.h"

#include <math.h>

// Fits short groups of floats to small integer levels and a scale by weighted least squares. Each
// fit makes a first guess from the extreme values, tries nearby inverse scales and keeps the best,
// or improves the levels one at a time, or does both. For fixed levels the best scale is sum w x l
// / sum w l^2, and the squared error falls as (sum w x l)^2 / sum w l^2 grows, so most comparisons
// need just these two sums. No state is kept between calls; levels and scratch space belong to the
// caller.
static inline int clamp_level(int l, int lo, int hi) {
    if (l > hi) {
        l = hi;
    }
    if (l < lo) {
        l = lo;
    }
    return l;
}

// The element of largest magnitude, sign kept (the first of equals); its magnitude goes to amax.
static inline float signed_max(int n, const float * x, float * amax) {
    float a = 0.0f;
    float max = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float ax = fabsf(x[i]);
        // A NaN fails this test and is skipped. A group of zeros leaves both results at 0, which
        // callers must catch before dividing by the maximum.
        if (ax > a) {
            a = ax;
            max = x[i];
        }
    }
    *amax = a;
    return max;
}

// Levels l = round(c x) in [-nmax, nmax - 1] with weights w (x^2 when null): the sums
// sum w x l and sum w l^2 of the least-squares scale. L (when given) takes l + bias.
struct level_sums {
    float sumlx;
    float suml2;
};

static inline level_sums symmetric_levels(int n, int nmax, float c, const float * x, const float * w,
                                          int8_t * L, int bias) {
    level_sums s = {0.0f, 0.0f};
    for (int i = 0; i < n; ++i) {
        // Callers pass c near -nmax / max, so the largest element lands on -nmax, the longer end
        // of the range. With nmax = 4 and max = 2, c is -2: 2 becomes -4, while -2 becomes 4 and
        // is clamped to 3.
        const int l = clamp_level(nearest_integer(c * x[i]), -nmax, nmax - 1);
        if (L) {
            L[i] = (int8_t) (l + bias);
        }
        const float wi = w ? w[i] : x[i] * x[i];
        s.sumlx += (x[i] * wi) * (float) l;
        s.suml2 += (wi * (float) l) * (float) l;
    }
    return s;
}

// Guesses a scale, tries eight neighbours by error, then refines single levels. n may not exceed
// 256, the size of the level array.
float fit_positive_scale(int n, int nmax, const float * x, const float * w, uint8_t * L) {
    float max = 0.0f;
    for (int i = 0; i < n; ++i) {
        // Starting from 0 means negative values never set the maximum; a group without a positive
        // value takes the zero exit below.
        max = x[i] > max ? x[i] : max;
    }
    if (max == 0.0f) {
        memset(L, 0, (size_t) n);
        return 0.0f;
    }
    float iscale = (float) nmax / max;
    for (int i = 0; i < n; ++i) {
        L[i] = (uint8_t) nearest_integer(iscale * x[i]);
    }
    const float scale = 1.0f / iscale;
    float best = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float d = x[i] - scale * (float) L[i];
        best += (d * w[i]) * d;
    }
    // The trials put the maximum at nmax - 0.4 to nmax + 0.4. With nmax = 15 and max = 3, c runs
    // from about 4.87 to 5.13 around the first guess of 5.
    for (int is = -4; is <= 4; ++is) {
        if (is == 0) {
            continue;
        }
        const float c = (0.1f * (float) is + (float) nmax) / max;
        const float s = 1.0f / c;
        float err = 0.0f;
        for (int i = 0; i < n; ++i) {
            int l = nearest_integer(c * x[i]);
            l = l < nmax ? l : nmax;
            const float d = x[i] - s * (float) l;
            err += (d * w[i]) * d;
        }
        if (err < best) {
            best = err;
            iscale = c;
        }
    }
    // The refinement works on the levels themselves: a negative value (the lattice search hands
    // in negated magnitudes) has a negative level, whose stored low byte reads back as 255 or so.
    int lev[256]; // a group is at most one super-block
    float sumlx = 0.0f;
    float suml2 = 0.0f;
    for (int i = 0; i < n; ++i) {
        int l = nearest_integer(iscale * x[i]);
        l = l < nmax ? l : nmax;
        lev[i] = l;
        sumlx += (x[i] * w[i]) * (float) l;
        suml2 += ((float) l * w[i]) * (float) l;
    }
    // Each step takes one value out of both sums, finds its best level against the rest and puts
    // it back if the fit improves. The sums change at once, so later values in the same pass see
    // the new level.
    for (int pass = 0; pass < 5; ++pass) {
        int n_changed = 0;
        for (int i = 0; i < n; ++i) {
            const float li = (float) lev[i];
            const float slx = sumlx - (w[i] * x[i]) * li;
            if (!(slx > 0.0f)) {
                continue;
            }
            const float sl2 = suml2 - (w[i] * li) * li;
            if (!(sl2 > 0.0f)) {
                continue;
            }
            // The other values alone give the scale slx / sl2, so the ideal level is x divided by
            // that. With sl2 = 10, slx = 5 and x = 1.4 it is 2.8, rounded to 3.
            int nl = nearest_integer((x[i] * sl2) / slx);
            nl = nl < nmax ? nl : nmax;
            if (nl == lev[i]) {
                continue;
            }
            const float slx_new = (w[i] * x[i]) * (float) nl + slx;
            const float sl2_new = (w[i] * (float) nl) * (float) nl + sl2;
            // Compares slx_new^2 / sl2_new with sumlx^2 / suml2, multiplied out to avoid dividing.
            // The strict test keeps ties from changing levels.
            if ((slx_new * slx_new) * suml2 > (sumlx * sumlx) * sl2_new) {
                lev[i] = nl;
                sumlx = slx_new;
                suml2 = sl2_new;
                ++n_changed;
            }
        }
        if (n_changed == 0) {
            break;
        }
    }
    for (int i = 0; i < n; ++i) {
        L[i] = (uint8_t) lev[i];
    }
    // All weights zero: every error ties and 0 / 0 would be stored as the scale.
    if (!(suml2 > 0.0f)) {
        return 1.0f / iscale;
    }
    return sumlx / suml2;
}

// Fits scale and minimum together, and needs n of at least 1 because the first element seeds the
// sums.
float fit_scale_and_min(int n, int nmax, const float * x, const float * w, uint8_t * L, float * m,
                        uint8_t * Laux, float rmin, float rdelta, int nstep, bool use_abs_error) {
    float min = x[0];
    float max = x[0];
    float sum_w = w[0];
    float sum_x = w[0] * x[0];
    for (int i = 1; i < n; ++i) {
        if (x[i] < min) {
            min = x[i];
        }
        if (x[i] > max) {
            max = x[i];
        }
        sum_w += w[i];
        sum_x += x[i] * w[i];
    }
    // The offset is returned as -min and must not be negative, so an all-positive group is fitted
    // from 0.
    if (min > 0.0f) {
        min = 0.0f;
    }
    // Reached when all values are equal and not positive. For a group of -3 the levels and scale
    // are 0 and the offset is 3, which gives -3 back exactly.
    if (!(max > min)) {
        memset(L, 0, (size_t) n);
        *m = -min;
        return 0.0f;
    }
    const float iscale = (float) nmax / (max - min);
    float scale = 1.0f / iscale;
    float best = 0.0f;
    for (int i = 0; i < n; ++i) {
        const int l = clamp_level(nearest_integer((x[i] - min) * iscale), 0, nmax);
        L[i] = (uint8_t) l;
        float d = (float) l * scale + min - x[i];
        d = use_abs_error ? fabsf(d) : d * d;
        best += d * w[i];
    }
    for (int is = 0; is <= nstep; ++is) {
        const float c = ((rdelta * (float) is + rmin) + (float) nmax) / (max - min);
        float sum_l = 0.0f;
        float sum_l2 = 0.0f;
        float sum_xl = 0.0f;
        for (int i = 0; i < n; ++i) {
            const int l = clamp_level(nearest_integer(c * (x[i] - min)), 0, nmax);
            Laux[i] = (uint8_t) l;
            const float p = w[i] * (float) l;
            sum_l += p;
            sum_l2 += (float) l * p;
            sum_xl += x[i] * p;
        }
        // The determinant of the two least-squares equations. It vanishes when all weighted levels
        // are equal, and the negated test also rejects NaN.
        const float D = sum_l2 * sum_w - sum_l * sum_l;
        if (!(D > 0.0f)) {
            continue;
        }
        float this_min = (sum_x * sum_l2 - sum_l * sum_xl) / D;
        float this_scale;
        // A positive minimum cannot be stored, so it is fixed at 0 and the scale is fitted alone.
        if (this_min > 0.0f) {
            this_min = 0.0f;
            this_scale = sum_xl / sum_l2;
        } else {
            this_scale = (sum_xl * sum_w - sum_x * sum_l) / D;
        }
        // Levels rise with the values, so a true fit never has a negative scale; one comes only
        // from rounding when every weighted level is the same (D is then 0 but for rounding).
        // The scale levels of the k-quants cannot hold it either.
        if (this_scale < 0.0f) {
            continue;
        }
        float cur = 0.0f;
        for (int i = 0; i < n; ++i) {
            float d = (float) Laux[i] * this_scale + this_min - x[i];
            // The candidate's scale and minimum come from least squares in either mode;
            // use_abs_error changes only how candidates are ranked.
            d = use_abs_error ? fabsf(d) : d * d;
            cur += d * w[i];
        }
        if (cur < best) {
            memcpy(L, Laux, (size_t) n);
            best = cur;
            scale = this_scale;
            // The new minimum also feeds the inverse scale and levels of the candidates that
            // follow, so their order affects the result.
            min = this_min;
        }
    }
    *m = -min;
    return scale;
}

float fit_symmetric_scale(int n, int nmax, const float * x, int8_t * L, const float * w) {
    float amax;
    const float max = signed_max(n, x, &amax);
    if (amax < QLFN_GROUP_MAX_EPS) {
        memset(L, 0, (size_t) n);
        return 0.0f;
    }
    const level_sums first = symmetric_levels(n, nmax, (float) -nmax / max, x, w, L, nmax);
    float scale = first.suml2 != 0.0f ? first.sumlx / first.suml2 : 0.0f;
    // This is sumlx^2 / suml2, the score to beat.
    float best = first.sumlx * scale;
    for (int is = -9; is <= 9; ++is) {
        if (is == 0) {
            continue;
        }
        const float c = -((0.1f * (float) is) + (float) nmax) / max;
        const level_sums t = symmetric_levels(n, nmax, c, x, w, nullptr, 0);
        // The score test multiplied out; the first condition rules out a zero divisor below.
        if (t.suml2 > 0.0f && t.sumlx * t.sumlx > t.suml2 * best) {
            // Trials run without storing levels, so the winner is computed again to write them.
            symmetric_levels(n, nmax, c, x, w, L, nmax);
            scale = t.sumlx / t.suml2;
            best = t.sumlx * scale;
        }
    }
    // The scale is negative when the largest element is positive: level -4 times -0.5 gives 2.
    return scale;
}

float fit_q3_scale(const float * x, int8_t * L) {
    const int n = 16;
    const int nmax = 4;
    float amax;
    const float max = signed_max(n, x, &amax);
    if (amax < QLFN_GROUP_MAX_EPS) {
        memset(L, 0, (size_t) n);
        return 0.0f;
    }
    // Bias 0 keeps the levels signed for the refinement; the shift to 0..7 comes only at the end.
    const level_sums first = symmetric_levels(n, nmax, (float) -nmax / max, x, nullptr, L, 0);
    float sumlx = first.sumlx;
    float suml2 = first.suml2;
    for (int pass = 0; pass < 5; ++pass) {
        int n_changed = 0;
        for (int i = 0; i < n; ++i) {
            const float w = x[i] * x[i];
            const float li = (float) L[i];
            const float slx = sumlx - (x[i] * w) * li;
            if (!(slx > 0.0f)) {
                continue;
            }
            const float sl2 = suml2 - (w * li) * li;
            const int nl = clamp_level(nearest_integer((x[i] * sl2) / slx), -nmax, nmax - 1);
            if (nl == L[i]) {
                continue;
            }
            const float sl2_new = (w * (float) nl) * (float) nl + sl2;
            // Skips a change that would leave every level at zero and the scale without a divisor.
            if (!(sl2_new > 0.0f)) {
                continue;
            }
            const float slx_new = (x[i] * w) * (float) nl + slx;
            if ((slx_new * slx_new) * suml2 > (sumlx * sumlx) * sl2_new) {
                L[i] = (int8_t) nl;
                sumlx = slx_new;
                suml2 = sl2_new;
                ++n_changed;
            }
        }
        if (n_changed == 0) {
            break;
        }
    }
    for (int i = 0; i < n; ++i) {
        L[i] = (int8_t) (L[i] + nmax);
    }
    return sumlx / suml2;
}

// Compares instead of subtracting, since a difference of two int32 values can overflow. (1, 5)
// sorts before (2, 0), and (2, 0) before (2, 3).
int compare_int_pairs(const void * a, const void * b) {
    const int32_t * l = (const int32_t *) a;
    const int32_t * r = (const int32_t *) b;
    if (l[0] != r[0]) {
        return l[0] < r[0] ? -1 : 1;
    }
    if (l[1] != r[1]) {
        return l[1] < r[1] ? -1 : 1;
    }
    return 0;
}
