// The q8_1 activation quantiser's block maths (one warp per block, emulated lane by lane): the
// scale is bit-equal to the CPU quantiser's, the codes agree with it to one step where a product
// rounds the other way, and s is the inputs' own sum (the CPU stores d times the codes' sum).
#include "quantize.cuh"
#include "quant_blocks_helpers.h"

#include "ggml-quants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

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
