// The v3 GPU normalisations, checked on the host: each block's threads, its reduction replayed in
// the device's order and the per-row factors against the CPU operations (which sum in double
// precision, the device in single: a tolerance of a few float roundings of the row's scale), the
// block size per row length and the checks that stop a launch.
#if QLFN_TEST_CUDA_BUILT

#include "v3-cuda-test-helpers.h"

#include "cuda/norm.cuh"
#include "test-names.h"

namespace {

using namespace v3_cuda;
using namespace v3_cuda_test;

// One block of `bs` threads over one row, as norm_f32 / rms_norm_f32 run it.
std::vector<float> norm_row(const float * x, int ncols, float eps, bool rms) {
    const int bs = norm_block_size(ncols);
    std::vector<float> partial(static_cast<size_t>(bs));
    std::vector<float> partial_sq(static_cast<size_t>(bs));
    for (int tid = 0; tid < bs; tid++) {
        partial[tid] = norm_partial(x, 0, ncols, tid, bs).x;
        partial_sq[tid] = norm_partial(x, 0, ncols, tid, bs).y;
    }
    std::vector<float> y(static_cast<size_t>(ncols));
    if (rms) {
        const float scale = rms_norm_scale(block_combine(partial_sq, sum_op(), 0.0f), ncols, eps);
        for (int i = 0; i < ncols; i++) {
            y[i] = scale * x[i];
        }
    } else {
        // The mean first, then the spread about it.
        const float mean = block_combine(partial, sum_op(), 0.0f) / ncols;
        for (int tid = 0; tid < bs; tid++) {
            partial[tid] = norm_partial_spread(x, 0, ncols, tid, bs, mean);
        }
        const float inv_std = fast_rsqrtf(norm_variance(block_combine(partial, sum_op(), 0.0f), ncols, mean) + eps);
        for (int i = 0; i < ncols; i++) {
            y[i] = (x[i] - mean) * inv_std;
        }
    }
    return y;
}

struct norm_case {
    const char * name;
    int ncols;
    int block_size;
};
TEST_ROW_NAME(norm_case, name)

const norm_case k_norm_cases[] = {
    {"one_warp_row_of_32", 32, 32},
    {"one_warp_row_of_768", 768, 32},
    {"full_block_row_of_1024", 1024, 1024},
    {"full_block_row_of_4096", 4096, 1024},
};

class V3CudaNorm : public CpuReference, public testing::WithParamInterface<norm_case> {};

TEST_P(V3CudaNorm, NormAndRmsNormMatchTheCpu) {
    const norm_case & c = GetParam();
    EXPECT_EQ(norm_block_size(c.ncols), c.block_size);
    ggml_v3_tensor * x = filled({c.ncols, 3}, 21, 2.0f);
    for (int i = 0; i < c.ncols; i++) {
        data(x)[i] += 3.0f; // an offset row: the mean matters
    }
    ggml_v3_tensor * ref_norm = compute(ggml_v3_norm(ctx_.get(), x, 1e-5f));
    ggml_v3_tensor * ref_rms = compute(ggml_v3_rms_norm(ctx_.get(), x, 1e-6f));
    for (int r = 0; r < 3; r++) {
        const float * row = data(x) + r * c.ncols;
        const std::vector<float> n = norm_row(row, c.ncols, 1e-5f, false);
        const std::vector<float> m = norm_row(row, c.ncols, 1e-6f, true);
        for (int i = 0; i < c.ncols; i++) {
            ASSERT_TRUE(close(n[i], data(ref_norm)[r * c.ncols + i], 2e-4f, 2e-4f)) << "norm row " << r << " col " << i;
            ASSERT_TRUE(close(m[i], data(ref_rms)[r * c.ncols + i], 1e-5f, 2e-5f)) << "rms row " << r << " col " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, V3CudaNorm, testing::ValuesIn(k_norm_cases), test_names::param_name);

// Rows whose mean is large against their spread: the variance taken as the mean square less the
// squared mean cancels there (and can come out negative, a NaN); about the mean it does not.
struct offset_case {
    const char * name;
    int ncols;
    float offset;
    float spread;
};
TEST_ROW_NAME(offset_case, name)

const offset_case k_offset_cases[] = {
    {"warp_row_offset_1000", 512, 1000.0f, 1.0f},
    {"block_row_offset_1000", 4096, 1000.0f, 1.0f},
    {"block_row_offset_1000_narrow", 1024, 1000.0f, 0.2f},
};

class V3CudaNormOffset : public CpuReference, public testing::WithParamInterface<offset_case> {};

TEST_P(V3CudaNormOffset, MatchesTheCpu) {
    const offset_case & c = GetParam();
    ggml_v3_tensor * x = filled({c.ncols, 3}, 23, c.spread);
    for (int i = 0; i < 3 * c.ncols; i++) {
        data(x)[i] += c.offset;
    }
    ggml_v3_tensor * ref = compute(ggml_v3_norm(ctx_.get(), x, 1e-5f));
    for (int r = 0; r < 3; r++) {
        const std::vector<float> n = norm_row(data(x) + r * c.ncols, c.ncols, 1e-5f, false);
        for (int i = 0; i < c.ncols; i++) {
            // The single-precision mean is a few roundings of the offset away from the exact one.
            ASSERT_TRUE(close(n[i], data(ref)[r * c.ncols + i], 2e-3f, 2e-3f))
                << "row " << r << " col " << i << ": " << n[i] << " for " << data(ref)[r * c.ncols + i];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, V3CudaNormOffset, testing::ValuesIn(k_offset_cases), test_names::param_name);

// group_norm_f32 for one block: the mean, then the variance of the centred values.
void group_norm_block(const float * x, float * dst, int g, int group_size, int ne_elements) {
    const int bs = norm_block_size(group_size);
    const int2 r = group_norm_range(g, group_size, ne_elements);
    const int n = r.y - r.x;
    if (n == 0) {
        return;
    }
    std::vector<float> partial(static_cast<size_t>(bs));
    for (int tid = 0; tid < bs; tid++) {
        partial[tid] = norm_partial(x, r.x, r.y, tid, bs).x;
    }
    const float mean = block_combine(partial, sum_op(), 0.0f) / n;
    for (int tid = 0; tid < bs; tid++) {
        float sq = 0.0f;
        for (int i = r.x + tid; i < r.y; i += bs) {
            dst[i] = x[i] - mean;
            sq += dst[i] * dst[i];
        }
        partial[tid] = sq;
    }
    const float scale = fast_rsqrtf(block_combine(partial, sum_op(), 0.0f) / n + GROUP_NORM_EPS);
    for (int i = r.x; i < r.y; i++) {
        dst[i] *= scale;
    }
}

struct group_case {
    const char * name;
    std::vector<int64_t> ne;
    int n_groups;
    int group_size;
    int block_size;
};
TEST_ROW_NAME(group_case, name)

const group_case k_group_cases[] = {
    {"four_groups_of_one_channel", {8, 8, 4}, 4, 64, 32},
    // 10 channels in groups of 3: the last group holds one channel.
    {"last_group_cut_short", {4, 4, 10}, 4, 48, 32},
    {"groups_of_1024_and_more", {16, 16, 12}, 3, 1024, 1024},
    // One launch per sample of dimension 3, each over its own groups.
    {"two_samples", {4, 4, 10, 2}, 4, 48, 32},
};

class V3CudaGroupNorm : public CpuReference, public testing::WithParamInterface<group_case> {};

TEST_P(V3CudaGroupNorm, MatchesTheCpuOverEveryGroup) {
    const group_case & c = GetParam();
    ggml_v3_tensor * x = filled(c.ne, 22, 3.0f);
    ggml_v3_tensor * ref = compute(ggml_v3_group_norm(ctx_.get(), x, c.n_groups));
    const int cpg = int((x->ne[2] + c.n_groups - 1) / c.n_groups);
    const int group_size = int(x->ne[0] * x->ne[1]) * cpg;
    const int ne_elements = int(x->ne[0] * x->ne[1] * x->ne[2]);
    EXPECT_EQ(group_size, c.group_size);
    EXPECT_EQ(norm_block_size(group_size), c.block_size);
    const int n_samples = int(x->ne[3]);
    std::vector<float> out(size_t(ne_elements) * n_samples, NAN);
    for (int i3 = 0; i3 < n_samples; i3++) {
        for (int g = 0; g < c.n_groups; g++) {
            group_norm_block(data(x) + i3 * ne_elements, out.data() + i3 * ne_elements, g, group_size, ne_elements);
        }
    }
    for (size_t i = 0; i < out.size(); i++) {
        ASSERT_TRUE(close(out[i], data(ref)[i], 2e-4f, 2e-4f)) << "element " << i << ": " << out[i] << " vs " << data(ref)[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Groups, V3CudaGroupNorm, testing::ValuesIn(k_group_cases), test_names::param_name);

TEST(V3CudaGroupNormLaunch, LargeGroupsTakeTheFullBlock) {
    // 64 x 64 x 320 in 32 groups: 10 channels per group, 40960 values each.
    const int group_size = 64 * 64 * ((320 + 32 - 1) / 32);
    EXPECT_EQ(group_size, 40960);
    EXPECT_EQ(norm_block_size(group_size), 1024);
}

using V3CudaNormChecksDeathTest = CpuReference;

TEST_F(V3CudaNormChecksDeathTest, RowsMustBeWholeWarps) {
    ggml_v3_tensor * x = tensor(GGML_V3_TYPE_F32, {1000, 2});
    ggml_v3_tensor * n = ggml_v3_norm(ctx_.get(), x, 1e-5f);
    EXPECT_DEATH(ggml_v3_cuda_op_norm(x, nullptr, n, nullptr, nullptr, nullptr, nullptr), "ncols % WARP_SIZE == 0");
    EXPECT_DEATH(ggml_v3_cuda_op_rms_norm(x, nullptr, n, nullptr, nullptr, nullptr, nullptr), "ncols % WARP_SIZE == 0");
    ggml_v3_tensor * h = tensor(GGML_V3_TYPE_F16, {32, 2});
    EXPECT_DEATH(ggml_v3_cuda_op_group_norm(h, nullptr, n, nullptr, nullptr, nullptr, nullptr),
                 "src0->type == GGML_V3_TYPE_F32");
}

} // namespace

#endif // QLFN_TEST_CUDA_BUILT
