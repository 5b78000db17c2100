// The v3 GPU path's frame, checked on the host (no device here): a machine without a device starts
// with the path off and every node declined; the default split, the row rounding and both pools'
// decisions from fabricated device properties; and the fatal report of a failed CUDA call.
#if QLFN_TEST_CUDA_BUILT

#include "../v3-test-context.h"

#include "cuda/v3-cuda-common.cuh"
#include "ggml_v3-impl.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

constexpr size_t k_mib = 1024 * 1024;
constexpr size_t k_gib = 1024 * k_mib;

TEST(V3CudaStart, NoDeviceLeavesThePathOffAndDeclinesEveryNode) {
    v3_context_ptr ctx = v3_make_context(1 << 20);
    ASSERT_NE(ctx, nullptr);
    EXPECT_FALSE(ggml_v3_cublas_loaded());
    EXPECT_EQ(ggml_v3_cuda_get_device_count(), 0);
    // The build flags say the GPU layer is compiled in, whether or not a device is there.
    EXPECT_EQ(ggml_v3_cpu_has_cublas(), 1);
    EXPECT_EQ(ggml_v3_cpu_has_gpublas(), 1);

    ggml_v3_tensor * a = ggml_v3_new_tensor_2d(ctx.get(), GGML_V3_TYPE_F32, 4, 4);
    ggml_v3_tensor * b = ggml_v3_new_tensor_2d(ctx.get(), GGML_V3_TYPE_F32, 4, 4);
    ggml_v3_tensor * mm = ggml_v3_mul_mat(ctx.get(), a, b);
    for (int phase : {GGML_V3_TASK_INIT, GGML_V3_TASK_COMPUTE, GGML_V3_TASK_FINALIZE}) {
        ggml_v3_compute_params params = {};
        params.type = (enum ggml_v3_task_type) phase;
        params.nth  = 1;
        EXPECT_FALSE(ggml_v3_cuda_compute_forward(&params, mm)) << "phase " << phase;
    }
    // Neither pinned memory nor a split is there to be had.
    EXPECT_EQ(ggml_v3_cuda_host_malloc(4096), nullptr);
    const float split[2] = {3.0f, 1.0f};
    ggml_v3_cuda_set_tensor_split(split);
    EXPECT_EQ(g_tensor_split_v3[0], 0.0f);
    EXPECT_EQ(g_tensor_split_v3[1], 0.0f);
}

TEST(V3CudaStart, NoPinnedEnvironmentVariableDisablesPinnedMemoryEvenWhenEmpty) {
    ASSERT_EQ(setenv("GGML_V3_CUDA_NO_PINNED", "", 1), 0);
    EXPECT_EQ(ggml_v3_cuda_host_malloc(4096), nullptr);
    unsetenv("GGML_V3_CUDA_NO_PINNED");
}

TEST(V3CudaStart, ScratchSizeOnlyGrows) {
    const size_t before = g_scratch_size_v3;
    ggml_v3_cuda_set_scratch_size(before + 100 * k_mib);
    EXPECT_EQ(ggml_v3_cuda_set_scratch_size(before + 50 * k_mib), before + 100 * k_mib);
    EXPECT_EQ(g_scratch_size_v3, before + 100 * k_mib);
    ggml_v3_cuda_set_scratch_size(before + 200 * k_mib);
    EXPECT_EQ(g_scratch_size_v3, before + 200 * k_mib);
    EXPECT_EQ(g_scratch_buffer_v3, nullptr);
}

TEST(V3CudaSplit, DefaultSplitFollowsDeviceMemory) {
    const size_t mem[2] = {8 * k_gib, 24 * k_gib};
    float        split[2];
    ggml_v3_cuda_split_by_memory(mem, 2, split);
    EXPECT_EQ(split[0], 0.0f);
    EXPECT_EQ(split[1], 0.25f);
    EXPECT_TRUE(ggml_v3_cuda_owns_rows(split, 2, 0));
    EXPECT_TRUE(ggml_v3_cuda_owns_rows(split, 2, 1));
}

TEST(V3CudaSplit, RowRoundingFollowsTheNewestDeviceThatOwnsRows) {
    const ggml_v3_cuda_device_caps caps[2] = {{610, 48 * 1024, false, 0}, {860, 48 * 1024, true, 2 * k_mib}};
    const float both[2]        = {0.0f, 0.5f};
    const float only_first[2]  = {0.0f, 1.0f}; // the 8.6 device owns no rows
    EXPECT_EQ(ggml_v3_cuda_row_rounding_of(GGML_V3_TYPE_Q4_K, caps, both, 2), 128);
    EXPECT_EQ(ggml_v3_cuda_row_rounding_of(GGML_V3_TYPE_Q4_K, caps, only_first, 2), 64);
    EXPECT_EQ(ggml_v3_cuda_row_rounding_of(GGML_V3_TYPE_IQ2_XS, caps, both, 2), 128);
    EXPECT_EQ(ggml_v3_cuda_row_rounding_of(GGML_V3_TYPE_Q8_0, caps, both, 2), 64);
    EXPECT_EQ(ggml_v3_cuda_row_rounding_of(GGML_V3_TYPE_Q6_K, caps, only_first, 2), 64);
    EXPECT_EQ(ggml_v3_cuda_row_rounding_of(GGML_V3_TYPE_F16, caps, both, 2), 1);
    EXPECT_EQ(ggml_v3_cuda_row_rounding_of(GGML_V3_TYPE_F32, caps, both, 2), 1);
    EXPECT_DEATH(ggml_v3_cuda_row_rounding_of(GGML_V3_TYPE_Q8_1, caps, both, 2), "GGML_V3_ASSERT: .*: false");
}

TEST(V3CudaPool, LegacyPoolTakesTheSmallestCachedBufferThatFits) {
    ggml_v3_cuda_pool_slot slots[MAX_CUDA_BUFFERS_V3] = {};
    int                    tags[3];
    slots[3] = {&tags[0], 1000};
    slots[7] = {&tags[1], 4096};
    slots[9] = {&tags[2], 2048};
    ggml_v3_cuda_pool_pick pick = ggml_v3_cuda_pool_pick_leg(slots, 1500);
    EXPECT_EQ(pick.best_fit, 9);
    EXPECT_EQ(pick.largest, 7);
    // Equal sizes: the first slot scanned wins.
    slots[12] = {&tags[2], 2048};
    EXPECT_EQ(ggml_v3_cuda_pool_pick_leg(slots, 2048).best_fit, 9);
}

TEST(V3CudaPool, LegacyPoolWithNothingThatFitsAllocatesFivePercentMore) {
    ggml_v3_cuda_pool_slot slots[MAX_CUDA_BUFFERS_V3] = {};
    int                    tag;
    slots[0] = {&tag, 1000};
    const ggml_v3_cuda_pool_pick pick = ggml_v3_cuda_pool_pick_leg(slots, 1500);
    EXPECT_EQ(pick.best_fit, -1);
    EXPECT_EQ(pick.largest, 0);
    EXPECT_EQ(ggml_v3_cuda_pool_look_ahead_size(1500), 1792u); // 1575 rounded up to 256
    EXPECT_EQ(ggml_v3_cuda_pool_look_ahead_size(256), 512u);   // 268.8 truncated, then rounded
    const ggml_v3_cuda_pool_slot empty[MAX_CUDA_BUFFERS_V3] = {};
    EXPECT_EQ(ggml_v3_cuda_pool_pick_leg(empty, 1).largest, -1);
}

TEST(V3CudaPool, VirtualMemoryPoolGrowsInGranularitySteps) {
    const size_t gran = 2 * k_mib;
    // A first request of 100 bytes (128 once rounded) maps one step.
    EXPECT_EQ(ggml_v3_cuda_pool_vmm_growth(0, 0, ggml_v3_cuda_round_up(100, 128), gran), 2 * k_mib);
    // A second of 3 MiB behind it maps one step more.
    EXPECT_EQ(ggml_v3_cuda_pool_vmm_growth(2 * k_mib, 128, 3 * k_mib, gran), 2 * k_mib);
    // What is mapped and unused serves a request exactly.
    EXPECT_EQ(ggml_v3_cuda_pool_vmm_growth(4 * k_mib, 128 + 3 * k_mib, k_mib - 128, gran), 0u);
    EXPECT_EQ(ggml_v3_cuda_pool_vmm_growth(4 * k_mib, 128 + 3 * k_mib, k_mib, gran), 2 * k_mib);
}

TEST(V3CudaErrors, FailedCallIsReportedWithStatementDeviceAndPlaceThenAborts) {
    EXPECT_DEATH(ggml_v3_cuda_error("cudaSetDevice(device)", "ggml_v3_cuda_set_device", 42, "invalid device ordinal"),
                 "CUDA error: invalid device ordinal\n"
                 "  current device: -?[0-9]+, in function ggml_v3_cuda_set_device at otherarch/ggml_v3-cuda:42\n"
                 "  cudaSetDevice\\(device\\)\n"
                 "(.|\n)*GGML_V3_ASSERT: .*: !\"CUDA error\"");
}

} // namespace

#endif
