// Sums of float rows accumulated in double precision (every term widened exactly), for the
// kernels whose sums must not lose small terms beside large ones: NORM, GROUP_NORM, SUM_ROWS.
#pragma once

#include <stdint.h>

// Σ x[i]; four independent chains so the additions pipeline (and pack into one vector register).
static inline double ggml_row_sum_f64(const float * x, int64_t n) {
    double a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        a0 += x[i];
        a1 += x[i + 1];
        a2 += x[i + 2];
        a3 += x[i + 3];
    }
    for (; i < n; i++) {
        a0 += x[i];
    }
    return (a0 + a1) + (a2 + a3);
}
