// The v3 GPU soft-max, checked on the host: the launch plan (threads per block, shared memory, the
// compiled instance, the fall-back to the destination row) and each block's three passes with its
// reductions replayed in the device's order, against the CPU soft-max (which takes exponentials
// from a half-precision table: agreement to a few half roundings).
#if QLFN_TEST_CUDA_BUILT

#include "v3-cuda-test-helpers.h"

#include "cuda/softmax.cuh"
#include "test-names.h"

namespace {

using namespace v3_cuda;
using namespace v3_cuda_test;

constexpr size_t k_smpb = 49152;

struct plan_case {
    const char * name;
    int    ncols;
    int    block_size;
    size_t shmem_bytes;
    bool   use_shared;
    int    instance_ncols, instance_block;
};
TEST_ROW_NAME(plan_case, name)

const plan_case k_plan_cases[] = {
    {"row_of_32", 32, 32, (32 + 32) * 4, true, 32, 32},
    {"row_of_33_generic", 33, 64, (64 + 32) * 4, true, 0, 0},
    {"row_of_2048_in_1024_threads", 2048, 1024, (2048 + 32) * 4, true, 2048, 1024},
    {"row_of_4096", 4096, 1024, (4096 + 32) * 4, true, 4096, 1024},
    {"row_of_12000_still_shared", 12000, 1024, (12000 + 32) * 4, true, 0, 0},
    // Exactly the device's limit is not below it: the row stays in the destination.
    {"row_of_12256_at_the_limit", 12256, 1024, 32 * 4, false, 0, 0},
};

class V3CudaSoftMaxPlan : public testing::TestWithParam<plan_case> {};

TEST_P(V3CudaSoftMaxPlan, ChoosesThreadsMemoryAndInstance) {
    const plan_case & c = GetParam();
    const soft_max_plan p = soft_max_plan_for(c.ncols, k_smpb);
    EXPECT_EQ(p.block_size, c.block_size);
    EXPECT_EQ(p.shmem_bytes, c.shmem_bytes);
    EXPECT_EQ(p.use_shared, c.use_shared);
    EXPECT_EQ(p.instance_ncols, c.instance_ncols);
    EXPECT_EQ(p.instance_block, c.instance_block);
}

INSTANTIATE_TEST_SUITE_P(Rows, V3CudaSoftMaxPlan, testing::ValuesIn(k_plan_cases), test_names::param_name);

// One block over one row as soft_max_f32 runs it; vals is shared memory or the destination row.
void soft_max_block(const float * x_row, const float * mask_row, float * dst_row, float * vals, int ncols,
                    float scale, int block_size) {
    std::vector<float> partial(static_cast<size_t>(block_size));
    for (int tid = 0; tid < block_size; tid++) {
        partial[tid] = soft_max_thread_values(x_row, mask_row, vals, ncols, scale, tid, block_size);
    }
    const float max_val = block_combine(partial, max_op(), -INFINITY);
    for (int tid = 0; tid < block_size; tid++) {
        partial[tid] = soft_max_thread_exp(vals, ncols, max_val, tid, block_size);
    }
    const float sum = block_combine(partial, sum_op(), 0.0f);
    for (int tid = 0; tid < block_size; tid++) {
        soft_max_thread_store(vals, dst_row, ncols, sum, tid, block_size);
    }
}

struct math_case {
    const char * name;
    int  ncols;
    bool with_mask;
    size_t smpb; // small limits force the instance without shared memory
};
TEST_ROW_NAME(math_case, name)

const math_case k_math_cases[] = {
    {"row_of_32_masked", 32, true, k_smpb},
    {"row_of_33_masked", 33, true, k_smpb},
    {"row_of_1000_unmasked", 1000, false, k_smpb},
    {"row_of_4096_masked", 4096, true, k_smpb},
    {"row_in_the_destination", 300, true, 1024},
};

class V3CudaSoftMax : public CpuReference, public testing::WithParamInterface<math_case> {};

// Eight rows and a mask of four (repeating over the rows), with -infinity entries that must come
// out as exactly 0.
TEST_P(V3CudaSoftMax, EveryRowMatchesTheCpu) {
    const math_case & c = GetParam();
    const float scale = 0.5f;
    ggml_v3_tensor * x = filled({c.ncols, 8}, 31, 4.0f);
    ggml_v3_tensor * mask = nullptr;
    if (c.with_mask) {
        mask = filled({c.ncols, 4}, 32, 1.0f);
        for (int r = 0; r < 4; r++) {
            for (int col = r + 1; col < c.ncols; col += 3) {
                data(mask)[r * c.ncols + col] = -INFINITY;
            }
        }
    }
    ggml_v3_tensor * ref = compute(ggml_v3_soft_max_ext(ctx_.get(), x, mask, scale));
    const soft_max_plan p = soft_max_plan_for(c.ncols, c.smpb);
    std::vector<float> out(static_cast<size_t>(8 * c.ncols), NAN);
    std::vector<float> shared(static_cast<size_t>(c.ncols));
    for (int r = 0; r < 8; r++) {
        float * dst_row = out.data() + r * c.ncols;
        const float * mask_row = mask != nullptr ? data(mask) + (r % 4) * c.ncols : nullptr;
        soft_max_block(data(x) + r * c.ncols, mask_row, dst_row, p.use_shared ? shared.data() : dst_row, c.ncols,
                       scale, p.block_size);
    }
    for (size_t i = 0; i < out.size(); i++) {
        if (data(ref)[i] == 0.0f) {
            ASSERT_EQ(out[i], 0.0f) << "element " << i;
        }
        ASSERT_TRUE(close(out[i], data(ref)[i], 2e-4f, 5e-3f)) << "element " << i << ": " << out[i] << " vs "
                                                              << data(ref)[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, V3CudaSoftMax, testing::ValuesIn(k_math_cases), test_names::param_name);

using V3CudaSoftMaxChecksDeathTest = CpuReference;

TEST_F(V3CudaSoftMaxChecksDeathTest, MaskMustBeSinglePrecision) {
    ggml_v3_tensor * x = tensor(GGML_V3_TYPE_F32, {32, 2});
    ggml_v3_tensor * mask = tensor(GGML_V3_TYPE_F16, {32, 2});
    EXPECT_DEATH(ggml_v3_cuda_op_soft_max(x, mask, x, nullptr, nullptr, nullptr, nullptr),
                 "!src1 \\|\\| src1->type == GGML_V3_TYPE_F32");
}

} // namespace

#endif // QLFN_TEST_CUDA_BUILT
