// For the fuzz targets' structure-keeping mutators, which change one size or setting of a file and
// write the rest to agree with it: a value near the old one, or a small count.
#pragma once

#include <cstdint>
#include <random>

// One more or less, twice or half, or 0 to 8; with `wide`, now and then any of 0 to 65535.
inline int64_t fuzz_mutated_int(int64_t v, std::minstd_rand & rng, bool wide = false) {
    switch (rng() % (wide ? 6 : 5)) {
        case 0: return v + 1;
        case 1: return v - 1;
        case 2: return v * 2;
        case 3: return v / 2;
        case 4: return (int64_t) (rng() % 9);
        default: return (int64_t) (rng() % 65536);
    }
}
