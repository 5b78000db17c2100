// The nearest level of the IQ4 code book, shared by the IQ4_NL and IQ4_XS quantisers.
#pragma once

#include "ggml-quants-blocks.h"

// Index 0..15 of the level nearest to v; halfway between two levels takes the upper one, NaN 15.
static inline int nearest_code_index(float v) {
    if (v <= -127.0f) {
        return 0;
    }
    if (v >= 113.0f) {
        return 15;
    }
    int lo = 0, hi = 15;
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (v < (float) kvalues_iq4nl[mid]) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    return v - (float) kvalues_iq4nl[hi - 1] < (float) kvalues_iq4nl[hi] - v ? hi - 1 : hi;
}
