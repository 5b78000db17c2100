// Test data for the device decoders: random blocks of a format, random activations, and the CPU
// library's dequantisation as the oracle.
#pragma once

#include "ggml.h"

#include <cstdint>
#include <random>
#include <vector>

// Makes the CPU library's conversions usable (its half-precision table); the helpers below call it.
void cpu_library_ready();

// n_blocks blocks of type with random codes and moderate scales (|d| in [0.002, 0.05]).
std::vector<uint8_t> random_blocks(ggml_type type, int64_t n_blocks, std::mt19937 & rng);

// n normally distributed values of standard deviation spread.
std::vector<float> random_floats(int64_t n, std::mt19937 & rng, float spread = 1.0f);

// n activations that q8_1 holds exactly: per 32 values a power-of-two scale times codes in
// -127..127, one of them +-127, so d is the scale, every code is exact and so is the sum.
std::vector<float> q8_1_exact_floats(int64_t n, std::mt19937 & rng);

// k values of the CPU library's dequantisation of blocks.
std::vector<float> dequantize_cpu(ggml_type type, const void * blocks, int64_t k);
