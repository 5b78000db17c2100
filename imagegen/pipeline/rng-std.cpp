// The standard generator: Park and Miller's minimal LCG feeding Marsaglia's polar method, every step
// in single precision so that a seed reproduces the same noise the C++ standard library's
// default engine and float normal distribution would give.
#include "pipeline/rng.h"

#include <cmath>

void STDDefaultRNG::manual_seed(uint64_t seed) {
    state = (seed & 0xFFFFFFFFu) % modulus;
    if (state == 0) {
        state = 1; // zero is the generator's fixed point
    }
}

uint64_t STDDefaultRNG::next_raw() {
    state = state * multiplier % modulus; // below 2^31 * 2^15: no 64-bit overflow
    return state;
}

float STDDefaultRNG::next_unit() {
    // (raw - 1) over the range 2147483646, which rounds to 2^31 in single precision.
    const float u = (float) (next_raw() - 1) * (1.0f / 2147483648.0f);
    return u < 1.0f ? u : 0.99999994f; // the largest float below 1
}

std::vector<float> STDDefaultRNG::randn(uint32_t n) {
    std::vector<float> out(n);
    // The second value of a pair lives only as long as this call: an odd n drops it.
    bool  has_cached = false;
    float cached     = 0.0f;
    for (uint32_t i = 0; i < n; ++i) {
        if (has_cached) {
            out[i]     = cached;
            has_cached = false;
            continue;
        }
        float x, y, r2;
        do {
            x  = 2.0f * next_unit() - 1.0f;
            y  = 2.0f * next_unit() - 1.0f;
            r2 = x * x + y * y;
        } while (r2 > 1.0f || r2 == 0.0f);
        const float m = std::sqrt(-2.0f * std::log(r2) / r2);
        cached        = x * m;
        has_cached    = true;
        out[i]        = y * m;
    }
    return out;
}
