// Soft-max and log-softmax references in double over rows holding infinities and NaN, shared by the
// sampler tests of every engine: a +inf top shares the whole mass among the +inf entries, a NaN
// gets no mass (and in the log-softmax stays NaN on its own), and a row with no mass (all -inf)
// has p 0 and stays -inf.
#pragma once

#include "test-names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

// Soft-max of logits in double: the oracle of every p. A +inf shares the mass with the other
// +inf logits; -inf and NaN get 0.
inline std::vector<double> softmax_double(const std::vector<float> & logits) {
    double top = -INFINITY;
    for (float l : logits) {
        if (!std::isnan(l) && l > top) {
            top = l;
        }
    }
    std::vector<double> p(logits.size(), 0.0);
    double sum = 0.0;
    for (size_t i = 0; i < logits.size(); i++) {
        const float l = logits[i];
        if (std::isnan(l) || l == -INFINITY) {
            continue;
        }
        p[i] = top == INFINITY ? (l == INFINITY ? 1.0 : 0.0) : std::exp((double) l - top);
        sum += p[i];
    }
    for (double & x : p) {
        x = sum > 0 ? x / sum : 0.0;
    }
    return p;
}

// The log-softmax over the entries that are numbers (a NaN stays NaN alone).
inline std::vector<double> log_softmax_reference(const std::vector<float> & row) {
    double top   = -INFINITY;
    size_t n_inf = 0;
    for (float x : row) {
        if (!std::isnan(x) && x > top) {
            top = x;
        }
        n_inf += x == INFINITY;
    }
    std::vector<double> out(row.begin(), row.end());
    if (top == -INFINITY) {
        return out;
    }
    double sum = 0.0;
    for (float x : row) {
        sum += std::isnan(x) || top == INFINITY ? 0.0 : std::exp((double) x - top);
    }
    for (size_t i = 0; i < row.size(); i++) {
        if (std::isnan(row[i])) {
            continue;
        }
        if (top == INFINITY) {
            out[i] = row[i] == INFINITY ? -std::log((double) n_inf) : -INFINITY;
        } else {
            out[i] = (double) row[i] - top - std::log(sum);
        }
    }
    return out;
}

// An infinity or NaN of the reference must come out as the same kind, sign included; a number to a
// few units in the last place of single precision, relative.
inline void expect_log_softmax_of(const std::vector<float> & row, const std::vector<float> & got) {
    const std::vector<double> want = log_softmax_reference(row);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < row.size(); i++) {
        if (std::isnan(want[i]) || std::isinf(want[i])) {
            EXPECT_EQ(std::isnan(got[i]), std::isnan(want[i])) << "entry " << i << " got " << got[i];
            EXPECT_EQ(std::isinf(got[i]), std::isinf(want[i])) << "entry " << i << " got " << got[i];
            EXPECT_EQ(std::signbit(got[i]), std::signbit(want[i])) << "entry " << i;
        } else {
            EXPECT_NEAR(got[i], want[i], 1e-6 * std::max(1.0, std::fabs(want[i]))) << "entry " << i;
        }
    }
}

struct nonfinite_row_case {
    const char *       name;
    std::vector<float> row;
};
TEST_ROW_NAME(nonfinite_row_case, name)

// Rows a model, a bias or a grammar can hand a sampler.
inline const std::vector<nonfinite_row_case> & nonfinite_row_cases() {
    static const std::vector<nonfinite_row_case> cases = {
        { "plus_inf_takes_all", { 1.0f, INFINITY, -2.0f } },
        { "two_plus_inf_share", { INFINITY, 3.0f, INFINITY, -INFINITY } },
        { "minus_inf_masked", { 0.5f, -INFINITY, 2.0f } },
        { "all_minus_inf", { -INFINITY, -INFINITY } },
        { "nan_inside", { 1.0f, NAN, 2.0f } },
        { "nan_first", { NAN, 1.0f, 0.0f } },
        { "nan_beside_plus_inf", { NAN, INFINITY, 0.0f } },
        { "single_entry", { 7.0f } },
    };
    return cases;
}

// Positive temperatures from the infinite to the tiny: a finite logit divided by them stays finite.
struct temperature_case {
    const char * name;
    float        temp;
};
TEST_ROW_NAME(temperature_case, name)

inline const std::vector<temperature_case> & extreme_temperature_cases() {
    static const std::vector<temperature_case> cases = {
        { "infinite", INFINITY },
        { "huge", 1e30f },
        { "one", 1.0f },
        { "tiny", 1e-30f },
    };
    return cases;
}
