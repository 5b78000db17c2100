// The distance of two values for the tests' worst-difference helpers: |a - b|, 0 for equal values
// (equal infinities too), and infinity when either is NaN, so that a NaN result never drops out of
// a running std::max (which keeps its first operand against a NaN).
#pragma once

#include <cmath>

inline double abs_diff(double a, double b) {
    if (a == b) {
        return 0.0;
    }
    const double d = std::fabs(a - b);
    return std::isnan(d) ? INFINITY : d;
}

// abs_diff over a scale, for relative errors: 0 for equal values whatever the scale, and infinity
// where the quotient is NaN (a NaN scale, or an infinite distance over an infinite scale).
inline double rel_diff(double a, double b, double scale) {
    const double d = abs_diff(a, b);
    if (d == 0.0) {
        return 0.0;
    }
    const double r = d / scale;
    return std::isnan(r) ? INFINITY : r;
}

// A magnitude for a tolerance's scale: 0 for an infinity or NaN, so that a result whose own
// magnitude scales its tolerance cannot make that tolerance infinite (abs_diff counts it instead).
inline double finite_abs(double v) {
    return std::isfinite(v) ? std::fabs(v) : 0.0;
}
