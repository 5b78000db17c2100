// A scalar model of the lane arithmetic every block dot product must reproduce bit for bit:
// exact integer lanes (lane k of each 32-value group gets positions 4k..4k+3, times the multiplier
// those four share), one FMA per block into eight float lanes, and the fixed reductions.
#pragma once

#include <cmath>
#include <cstdint>

struct lane_model {
    float acc[8] = {};

    // Adds one block: q and y are the codes of n values (a multiple of 32), mult the integer
    // multiplier of each value (equal within each group of four).
    void add_block(float S, const int * q, const int8_t * y, const int * mult, int n) {
        int32_t lane[8] = {};
        for (int g = 0; g < n; g += 32) {
            for (int k = 0; k < 8; ++k) {
                int32_t four = 0;
                for (int j = 0; j < 4; ++j) {
                    four += q[g + 4 * k + j] * y[g + 4 * k + j];
                }
                lane[k] += mult[g + 4 * k] * four;
            }
        }
        add_lanes(S, lane);
    }

    void add_lanes(float S, const int32_t * lane) {
        for (int k = 0; k < 8; ++k) {
            acc[k] = std::fma(S, (float) lane[k], acc[k]);
        }
    }

    float hsum8() const {
        return ((acc[4] + acc[0]) + (acc[6] + acc[2])) + ((acc[5] + acc[1]) + (acc[7] + acc[3]));
    }
};

inline float model_hsum4(const float * a) {
    return (a[0] + a[2]) + (a[1] + a[3]);
}
