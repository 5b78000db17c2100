// The q8_1 activation quantiser's block maths (one warp per block, emulated lane by lane): the
// scale is bit-equal to the CPU quantiser's, the codes agree with it to one step where a product
// rounds the other way, and s is the inputs' own sum (the CPU stores d times the codes' sum).
#include "quantize.cuh"
#include "quant_blocks_helpers.h"
#include "test-names.h"

#include "ggml-quants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <string>

namespace {

block_q8_1 quantize_lanes(const float (&x)[32]) {
    block_q8_1 b;
    quantize_q8_1_block_host(x, b);
    return b;
}

TEST(QuantizeQ8_1, AllOnes) {
    float x[32];
    for (float & v : x) {
        v = 1.0f;
    }
    const block_q8_1 b = quantize_lanes(x);
    EXPECT_EQ(b.d, ggml_cuda_fp32_to_fp16(1.0f / 127.0f));
    EXPECT_EQ(ggml_cuda_fp16_to_fp32(b.s), 32.0f);
    for (int8_t q : b.qs) {
        EXPECT_EQ(q, 127);
    }
}

TEST(QuantizeQ8_1, AllZeros) {
    float x[32] = {};
    const block_q8_1 b = quantize_lanes(x);
    EXPECT_EQ(ggml_cuda_fp16_to_fp32(b.d), 0.0f);
    EXPECT_EQ(ggml_cuda_fp16_to_fp32(b.s), 0.0f);
    for (int8_t q : b.qs) {
        EXPECT_EQ(q, 0);
    }
}

// With amax 127 the scale is 1: halves round away from zero, the extreme value is +-127.
TEST(QuantizeQ8_1, HalvesRoundAwayFromZero) {
    float x[32] = {};
    x[0] = 2.5f;
    x[1] = -2.5f;
    x[2] = -127.0f;
    x[3] = 0.49f;
    const block_q8_1 b = quantize_lanes(x);
    EXPECT_EQ(ggml_cuda_fp16_to_fp32(b.d), 1.0f);
    EXPECT_EQ(b.qs[0], 3);
    EXPECT_EQ(b.qs[1], -3);
    EXPECT_EQ(b.qs[2], -127);
    EXPECT_EQ(b.qs[3], 0);
    EXPECT_EQ(b.s, ggml_cuda_fp32_to_fp16(2.5f - 2.5f - 127.0f + 0.49f));
}

TEST(QuantizeQ8_1, AgreesWithTheCpuQuantiser) {
    std::mt19937 rng(17);
    const int n = 32 * 64;
    const std::vector<float> x = random_floats(n, rng, 3.0f);
    std::vector<block_q8_1> cpu(n / 32);
    cpu_library_ready();
    quantize_row_q8_1_reference(x.data(), cpu.data(), n);
    for (int b = 0; b < n / 32; ++b) {
        float lanes[32];
        float sum = 0.0f;
        for (int i = 0; i < 32; ++i) {
            lanes[i] = x[32 * b + i];
            sum += lanes[i];
        }
        const block_q8_1 dev = quantize_lanes(lanes);
        EXPECT_EQ(dev.d, cpu[b].d) << "block " << b;
        EXPECT_NEAR(ggml_cuda_fp16_to_fp32(dev.s), sum, std::fabs(sum) / 1024.0f + 1e-3f) << "block " << b;
        for (int i = 0; i < 32; ++i) {
            EXPECT_LE(std::abs(dev.qs[i] - cpu[b].qs[i]), 1) << "block " << b << " value " << i;
        }
    }
}

// Blocks holding values at the ends of the range, against the block worked out from its
// definition: amax the largest magnitude, passing over NaN as the device's maximum does (NaN only
// when every value is NaN); d = amax / 127 in half, infinite past the half range; the codes
// round(x / d), 0 for a block of zeros and for a NaN quotient; s the plain sum.
struct q8_1_extreme_case {
    std::string name;
    float fill;                 // every value but the two below
    int   i0;
    float v0;
    int   i1;
    float v1;
};
TEST_ROW_NAME(q8_1_extreme_case, name)

class QuantizeQ8_1Extreme : public ::testing::TestWithParam<q8_1_extreme_case> {};

TEST_P(QuantizeQ8_1Extreme, MatchesTheDefinition) {
    const q8_1_extreme_case & c = GetParam();
    float x[32];
    for (int i = 0; i < 32; ++i) {
        x[i] = c.fill * (float) (i % 5 - 2);
    }
    x[c.i0] = c.v0;
    x[c.i1] = c.v1;
    float amax = NAN;
    float sum = 0.0f;
    for (int i = 0; i < 32; ++i) {
        if (!std::isnan(x[i])) {
            amax = std::isnan(amax) ? std::fabs(x[i]) : std::max(amax, std::fabs(x[i]));
        }
        sum += x[i];
    }
    const block_q8_1 b = quantize_lanes(x);
    const float d = amax / 127.0f;
    if (std::isnan(d)) {
        EXPECT_TRUE(std::isnan(ggml_cuda_fp16_to_fp32(b.d)));
    } else {
        EXPECT_EQ(b.d, ggml_cuda_fp32_to_fp16(d));
    }
    if (std::isnan(sum)) {
        EXPECT_TRUE(std::isnan(ggml_cuda_fp16_to_fp32(b.s)));
    } else {
        EXPECT_EQ(b.s, ggml_cuda_fp32_to_fp16(sum));
    }
    for (int i = 0; i < 32; ++i) {
        const float q = amax == 0.0f ? 0.0f : std::round(x[i] / d);
        EXPECT_EQ(b.qs[i], std::isnan(q) ? 0 : (int) q) << "value " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, QuantizeQ8_1Extreme,
    ::testing::Values(q8_1_extreme_case{"one_nan", 0.25f, 5, NAN, 6, 0.5f},
                      q8_1_extreme_case{"nan_first_and_last", 0.25f, 0, NAN, 31, NAN},
                      q8_1_extreme_case{"all_nan", NAN, 0, NAN, 1, NAN},
                      q8_1_extreme_case{"nan_in_zeros", 0.0f, 17, NAN, 18, 0.0f},
                      q8_1_extreme_case{"plus_inf", 0.25f, 3, INFINITY, 4, 1.0f},
                      q8_1_extreme_case{"minus_inf", 0.25f, 30, -INFINITY, 4, 1.0f},
                      q8_1_extreme_case{"inf_and_nan", 0.25f, 8, INFINITY, 9, NAN},
                      q8_1_extreme_case{"largest_finite", 0.0f, 2, FLT_MAX, 3, -1.0f},
                      q8_1_extreme_case{"largest_finite_negative", 0.0f, 2, -FLT_MAX, 3, 1.0f},
                      q8_1_extreme_case{"scale_past_half_range", 1.0f, 2, 1e7f, 3, 65504.0f},
                      q8_1_extreme_case{"largest_half_scale", 1.0f, 2, 65504.0f * 127.0f, 3, 1.0f}),
    test_names::param_name);

// However many activation rows a product has, each launch's grid holds at most 65535 of them in
// its y extent, and the launches cover every row once, in order.
TEST(QuantizeQ8_1, LaunchesSplitTallActivationsWithinTheGrid) {
    for (int64_t ky : { 1, 65535, 65536, 200000 }) {
        int64_t covered = 0;
        int     launches = 0;
        while (covered < ky) {
            const int64_t rows = quantize_q8_1_launch_rows(ky, covered);
            ASSERT_GT(rows, 0) << ky;
            EXPECT_LE(rows, 65535) << ky;
            covered += rows;
            ++launches;
        }
        EXPECT_EQ(covered, ky);
        EXPECT_EQ(launches, (ky + 65534) / 65535) << ky;
    }
}

} // namespace
