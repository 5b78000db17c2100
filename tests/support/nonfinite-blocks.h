// 32-value blocks holding not-a-number or infinite values among finite ones, for the quantisers'
// tests: whatever codes those values take, the rest of the block must stay defined.
#pragma once

#include "test-names.h"

#include <cmath>
#include <vector>

namespace nonfinite_blocks {

struct block_case {
    const char * name;
    std::vector<int> at; // positions of the value, alternating in sign; empty: all of them
    float value;
};
TEST_ROW_NAME(block_case, name)

inline const block_case k_cases[] = {
    {"one_nan", {5}, NAN},
    {"nan_in_each_half", {0, 17}, NAN},
    {"all_nan", {}, NAN},
    {"one_inf", {9}, INFINITY},
    {"inf_and_minus_inf", {3, 30}, INFINITY},
};

// The block of the case over the finite values of x (32 of them).
inline std::vector<float> block_of(const block_case & c, std::vector<float> x) {
    if (c.at.empty()) {
        x.assign(x.size(), c.value);
    }
    for (size_t i = 0; i < c.at.size(); ++i) {
        x[c.at[i]] = i % 2 ? -c.value : c.value;
    }
    return x;
}

// Equal as numbers, or both not a number.
inline bool same_or_both_nan(float got, float want) {
    return std::isnan(want) ? std::isnan(got) : got == want;
}

} // namespace nonfinite_blocks
