// The activations' quantiser into the device Q8_1 form, against the CPU library's reference Q8_1
// quantiser: the same 32 codes, and its two single-precision scales rounded to half precision.
#if QLFN_TEST_CUDA_BUILT

#include "v3-cuda-test-blocks.h"

#include "cuda/quantize.cuh"
#include "quants/blocks.h"

#include <gtest/gtest.h>

namespace {

using v3_cuda_test::fill_tables;

void expect_matches_cpu(const float * x, const char * what) {
    v3_cuda::block_q8_1 gpu;
    v3_cuda::quantize_q8_1_block_host(x, gpu);
    ggml_v3::block_q8_1 cpu;
    ggml_v3_quantize_row_q8_1_reference(x, &cpu, QK8_1);
    for (int j = 0; j < QK8_1; ++j) {
        ASSERT_EQ(gpu.qs[j], cpu.quants[j]) << what << ", code " << j;
    }
    EXPECT_EQ(gpu.d, v3_cuda::f2h(cpu.scale)) << what;
    EXPECT_EQ(gpu.s, v3_cuda::f2h(cpu.scaled_sum)) << what;
}

TEST(V3CudaQuantize, BlocksEqualTheCpuReferenceWithHalfPrecisionScales) {
    fill_tables();
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    for (int b = 0; b < 200; ++b) {
        float x[QK8_1];
        for (float & v : x) {
            v = u(rng) * (b % 7 == 3 ? 100.0f : 1.0f);
        }
        expect_matches_cpu(x, "random block");
    }
    // Values halfway between two codes after scaling round away from zero (127 / 127 * 0.5 ...).
    float halves[QK8_1];
    for (int j = 0; j < QK8_1; ++j) {
        halves[j] = (j == 0) ? 127.0f : (float) (j - 16) + 0.5f;
    }
    expect_matches_cpu(halves, "halves");
}

TEST(V3CudaQuantize, PaddingAndZeroBlocksHaveZeroScaleAndCodes) {
    fill_tables();
    const float zeros[QK8_1] = {};
    expect_matches_cpu(zeros, "zero block");
    v3_cuda::block_q8_1 b;
    v3_cuda::quantize_q8_1_block_host(zeros, b);
    EXPECT_EQ(b.d, 0);
    EXPECT_EQ(b.s, 0);
    // A block whose magnitudes are all denormal: the half scale underflows to zero, the codes are
    // those of the block scaled up into the normal range.
    float tiny[QK8_1];
    for (float & v : tiny) {
        v = 1.0e-40f;
    }
    expect_matches_cpu(tiny, "denormal block");
}

} // namespace

#endif
