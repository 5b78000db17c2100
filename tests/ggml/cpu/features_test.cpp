// The build-feature queries describe what was compiled: the instruction sets of this build, and CUDA
// (with its BLAS products) only when the real CUDA layer is linked in rather than its stand-in.
#include "ggml-cpu.h"
#include "ggml-cuda.h"

#include "cuda-log-capture.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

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

struct refused_device {
    const char * name;
    int          device;
    const char * report;
};
TEST_ROW_NAME(refused_device, name)

class CudaRefusedDevice : public ::testing::TestWithParam<refused_device> {};

// Whichever CUDA layer is linked in, a refused device index is reported to the backend's sink,
// and a null sink silences it.
TEST_P(CudaRefusedDevice, ReportsThroughTheSinkOnly) {
    const refused_device & row = GetParam();
    ASSERT_EQ(ggml_backend_cuda_get_device_count(), 0) << "these tests describe a machine without a GPU";
    cuda_log::scoped_capture log;
    EXPECT_EQ(ggml_backend_cuda_init(row.device), nullptr);
    ggml_backend_cuda_log_set_callback(nullptr, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ggml_backend_cuda_init(row.device), nullptr);
    const std::string silenced = testing::internal::GetCapturedStderr();
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, GGML_LOG_LEVEL_ERROR);
    EXPECT_EQ(log.lines[0].second, row.report);
    EXPECT_EQ(silenced, "");
}

const refused_device k_refused_devices[] = {
    { "first", 0, "ggml_backend_cuda_init: invalid device 0\n" },
    { "negative", -1, "ggml_backend_cuda_init: invalid device -1\n" },
    { "lowest", INT_MIN, "ggml_backend_cuda_init: invalid device -2147483648\n" },
    { "past_the_table", GGML_CUDA_MAX_DEVICES, "ggml_backend_cuda_init: invalid device 16\n" },
};
INSTANTIATE_TEST_SUITE_P(Indices, CudaRefusedDevice, ::testing::ValuesIn(k_refused_devices), test_names::param_name);

} // namespace
