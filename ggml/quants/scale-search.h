// The rounding and scale searches shared by every quantiser: nearest_integer, the four fits that map
// a short group of floats onto integer levels with one scale (and possibly a minimum), and the pair
// ordering of the lattice tables. Pure functions; levels go into caller-provided byte arrays.
// Arithmetic is single precision with every operation rounded on its own (this layer is compiled
// without contraction) and sums in ascending index order: the stored bytes depend on it.
#pragma once

#include <math.h>
#include <stdint.h>
#include <string.h>

// Halves go to even: add 1.5 * 2^23 so the integer lands in the low mantissa bits, then read them.
static inline int nearest_integer(float v) {
    const float shifted = v + 12582912.0f;
    int32_t bits;
    memcpy(&bits, &shifted, sizeof(bits));
    return (bits & 0x007fffff) - 0x00400000;
}

// Truncation toward zero that is defined for every float: NaN, infinities and values outside the
// int range give 0 (a plain cast would be undefined behaviour there).
static inline int trunc_to_int(float v) {
    return (v > -2147483648.0f && v < 2147483648.0f) ? (int) v : 0;
}

// An importance value as a weight: negative, NaN and infinite entries weigh nothing.
static inline float importance_weight(float e) {
    return (e >= 0.0f && e <= 3.4028235e38f) ? e : 0.0f;
}

// Neither NaN nor infinite: only then is v - v zero.
static inline bool is_finite_f32(float v) {
    return v - v == 0.0f;
}

// Importance weights qw[l] * sqrt(sigma2 + x^2) of one group; false when they sum to no weight
// (all-zero, negative or NaN importance), in which case the caller uses its unweighted form.
static inline bool importance_weights(const float * x, const float * qw, float sigma2, int n, float * w) {
    float total = 0.0f;
    for (int l = 0; l < n; ++l) {
        w[l] = importance_weight(qw[l]) * sqrtf(sigma2 + x[l] * x[l]);
        total += w[l];
    }
    return total > 0.0f;
}

// Groups whose largest magnitude is below this are treated as zero.
#define QLFN_GROUP_MAX_EPS 1e-15f

// Non-negative x onto levels 0..nmax with one positive scale (k-quant sub-block scales and mins).
// A group whose weights are all zero gets the first-guess scale instead of 0 / 0.
float fit_positive_scale(int n, int nmax, const float * x, const float * w, uint8_t * L);

// x onto levels 0..nmax as scale * L - m with scale >= 0 and m >= 0; *m receives that offset. Laux
// is scratch of n bytes. Candidates (rdelta * is + rmin + nmax) / (max - min) for is = 0..nstep;
// use_abs_error picks |error| over error squared.
float fit_scale_and_min(int n, int nmax, const float * x, const float * w, uint8_t * L, float * m,
                        uint8_t * Laux, float rmin, float rdelta, int nstep, bool use_abs_error);

// x onto signed levels -nmax..nmax-1 with one signed scale; L receives level + nmax. w may be NULL,
// which weighs each value by its square.
float fit_symmetric_scale(int n, int nmax, const float * x, int8_t * L, const float * w);

// The 3-bit reference search over 16 values: levels -4..3 (L receives level + 4), refined value by
// value, each value weighed by its square.
float fit_q3_scale(const float * x, int8_t * L);

// qsort ordering of (int32, int32) pairs: first element, then second.
int compare_int_pairs(const void * a, const void * b);
