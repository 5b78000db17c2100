// Greedy choice over NaN logits, shared by the older LLaMA engines' sampler tests: a NaN (a model's
// own, or a temperature of 0 over a logit of 0) is never the highest logit wherever it stands, and
// only a list of nothing but NaNs gives its first id.
#pragma once

#include "test-names.h"

#include <cmath>
#include <vector>

struct greedy_nan_case {
    const char * name;
    std::vector<float> logits;
    int want;
};
TEST_ROW_NAME(greedy_nan_case, name)

inline const std::vector<greedy_nan_case> & greedy_nan_cases() {
    static const std::vector<greedy_nan_case> cases = {
        {"nan_first", {NAN, 5.0f, 3.0f}, 1},
        {"nan_between", {1.0f, NAN, 5.0f, 5.0f}, 2},
        {"nan_before_masked", {NAN, -INFINITY, -INFINITY}, 1},
        {"only_nan", {NAN, NAN}, 0},
        {"single", {NAN}, 0},
    };
    return cases;
}
