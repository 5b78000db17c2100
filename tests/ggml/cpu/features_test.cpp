// The build-feature queries describe what was compiled: the instruction sets of this build, and CUDA
// (with its BLAS products) only when the real CUDA layer is linked in rather than its stand-in.
#include "ggml-cpu.h"
#include "ggml-cuda.h"

#include <gtest/gtest.h>

namespace {

TEST(Features, InstructionSetsOfTheBuild) {
    EXPECT_EQ(ggml_cpu_has_avx2(), 1);
    EXPECT_EQ(ggml_cpu_has_fma(), 1);
    EXPECT_EQ(ggml_cpu_has_f16c(), 1);
    EXPECT_EQ(ggml_cpu_has_sse3(), 1);
    EXPECT_EQ(ggml_cpu_has_ssse3(), 1);
    EXPECT_EQ(ggml_cpu_has_avx512(), 0);
    EXPECT_EQ(ggml_cpu_has_neon(), 0);
}

// QLFN_TEST_CUDA_BUILT comes from the build: 1 when ggml/cuda built the real layer.
TEST(Features, CudaAndBlasOnlyWithTheRealCudaLayer) {
    EXPECT_EQ(ggml_cpu_has_cuda(), QLFN_TEST_CUDA_BUILT);
    EXPECT_EQ(ggml_cpu_has_blas(), QLFN_TEST_CUDA_BUILT);
    EXPECT_EQ(ggml_cpu_has_gpublas(), QLFN_TEST_CUDA_BUILT);
    if (!QLFN_TEST_CUDA_BUILT) {
        EXPECT_EQ(ggml_backend_cuda_get_device_count(), 0);
    }
}

} // namespace
