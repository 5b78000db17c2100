// Shared fixtures of the quantisation tests: seeded random rows and the half table set-up.
#pragma once

#include "ggml-base.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

inline std::vector<float> random_row(size_t n, uint32_t seed, float scale = 1.0f) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> x(n);
    for (float & v : x) {
        v = dist(rng);
    }
    return x;
}

// Every test program here reads half values through the table.
class HalfTable : public ::testing::Environment {
public:
    void SetUp() override { ggml_fp16_table_init(); }
};
