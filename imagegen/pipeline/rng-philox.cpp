// The counter generator: Philox4x32 with ten rounds (Salmon et al., "Parallel random numbers: as
// easy as 1, 2, 3"), one block per value, and the sine half of a Box-Muller transform. It keeps no
// stream, only a call counter, so any value can be recomputed from (seed, call, index).
#include "pipeline/rng.h"

#include <cmath>

philox4x32_block PhiloxRNG::philox4x32_10(philox4x32_block b, uint32_t k0, uint32_t k1) const {
    const uint64_t m0 = round_multipliers[0];
    const uint64_t m1 = round_multipliers[1];
    for (int round = 0; round < 10; ++round) {
        const uint64_t p0 = m0 * b.c[0];
        const uint64_t p2 = m1 * b.c[2];
        b = {{(uint32_t) (p2 >> 32) ^ b.c[1] ^ k0, (uint32_t) p2, (uint32_t) (p0 >> 32) ^ b.c[3] ^ k1, (uint32_t) p0}};
        if (round < 9) {
            k0 += key_increments[0];
            k1 += key_increments[1];
        }
    }
    return b;
}

void PhiloxRNG::manual_seed(uint64_t s) {
    seed   = s;
    offset = 0;
}

float PhiloxRNG::box_muller(uint32_t c0, uint32_t c1) const {
    // Half a step added to each word keeps u away from 0 (whose logarithm is -inf).
    const float u     = (float) c0 * unit_scale + unit_scale * 0.5f;
    const float angle = (float) c1 * angle_scale + angle_scale * 0.5f;
    return std::sqrt(-2.0f * std::log(u)) * std::sin(angle);
}

std::vector<float> PhiloxRNG::randn(uint32_t n) {
    const uint32_t k0 = (uint32_t) seed;
    const uint32_t k1 = (uint32_t) (seed >> 32);

    std::vector<float> out(n);
    for (uint32_t i = 0; i < n; ++i) {
        const philox4x32_block b = philox4x32_10({{offset, 0, i, 0}}, k0, k1);
        out[i]                   = box_muller(b.c[0], b.c[1]);
    }
    ++offset; // once per call, also for n = 0
    return out;
}
