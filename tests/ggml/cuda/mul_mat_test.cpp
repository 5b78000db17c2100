// The matrix product's decisions over fabricated devices: which path the routing takes for the
// shapes, types and capabilities that matter, which devices a split brings in, when the cuBLAS
// slice computes in half precision, and how a 2-D slice is copied into packed rows.
#include "mul-mat.cuh"

#include "test-names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace {

struct CudaMulMatRouting : testing::Test {
    ggml_context * ctx = nullptr;

    void SetUp() override {
        ggml_init_params params = { 16 * 1024 * 1024, nullptr, true };
        ctx = ggml_init(params);
    }
    void TearDown() override { ggml_free(ctx); }

    ggml_tensor * t(ggml_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        return ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    }

    // The path of a × b on one device of capability cc.
    ggml_cuda_mul_mat_path path(ggml_tensor * a, ggml_tensor * b, int cc, bool mmq_flag = false) {
        const ggml_cuda_mul_mat_devices devices = { false, cc, cc == 610 };
        return path_on(a, b, devices, mmq_flag);
    }

    ggml_cuda_mul_mat_path path_on(ggml_tensor * a, ggml_tensor * b, const ggml_cuda_mul_mat_devices & devices, bool mmq_flag = false) {
        ggml_tensor * d = ggml_mul_mat(ctx, a, b);
        return ggml_cuda_mul_mat_choose(a, b, d, devices, mmq_flag, mmq_type(a->type));
    }

    static bool mmq_type(ggml_type type) {
        switch (type) {
            case GGML_TYPE_Q4_0: case GGML_TYPE_Q4_1: case GGML_TYPE_Q5_0: case GGML_TYPE_Q5_1: case GGML_TYPE_Q8_0:
            case GGML_TYPE_Q2_K: case GGML_TYPE_Q3_K: case GGML_TYPE_Q4_K: case GGML_TYPE_Q5_K: case GGML_TYPE_Q6_K:
                return true;
            default:
                return false;
        }
    }
};

TEST_F(CudaMulMatRouting, QuantisedWeightsByColumnsAndCapability) {
    ggml_tensor * w = t(GGML_TYPE_Q4_K, 4096, 4096);
    EXPECT_EQ(path(w, t(GGML_TYPE_F32, 4096, 1), 860), GGML_CUDA_MUL_MAT_MMVQ);
    EXPECT_EQ(path(w, t(GGML_TYPE_F32, 4096, 1), 520), GGML_CUDA_MUL_MAT_DMMV);
    EXPECT_EQ(path(w, t(GGML_TYPE_F32, 4096, 20), 860), GGML_CUDA_MUL_MAT_MMQ);
    EXPECT_EQ(path(w, t(GGML_TYPE_F32, 4096, 100), 860), GGML_CUDA_MUL_MAT_CUBLAS);
    EXPECT_EQ(path(w, t(GGML_TYPE_F32, 4096, 100), 860, true), GGML_CUDA_MUL_MAT_MMQ);
    // 6.1 has no fast half arithmetic: the quantised product for any column count.
    EXPECT_EQ(path(w, t(GGML_TYPE_F32, 4096, 100), 610), GGML_CUDA_MUL_MAT_MMQ);
    // 6.0 has no 8-bit dot: the dequantising kernel for one column of a multiple of 32, else cuBLAS.
    EXPECT_EQ(path(w, t(GGML_TYPE_F32, 4096, 1), 600), GGML_CUDA_MUL_MAT_DMMV);
    EXPECT_EQ(path(w, t(GGML_TYPE_F32, 4096, 5), 600), GGML_CUDA_MUL_MAT_CUBLAS);
    // Rows that are no multiple of 32 values (only half weights can have them): cuBLAS.
    ggml_tensor * odd = t(GGML_TYPE_F16, 100, 64);
    EXPECT_EQ(path(odd, t(GGML_TYPE_F32, 100, 1), 520), GGML_CUDA_MUL_MAT_CUBLAS);
}

TEST_F(CudaMulMatRouting, LatticeWeightsHaveNoMatrixKernel) {
    ggml_tensor * w = t(GGML_TYPE_IQ2_XS, 4096, 256);
    EXPECT_EQ(path(w, t(GGML_TYPE_F32, 4096, 20), 860), GGML_CUDA_MUL_MAT_CUBLAS);
    EXPECT_EQ(path(w, t(GGML_TYPE_F32, 4096, 4), 860), GGML_CUDA_MUL_MAT_MMVQ);
    // Below 6.1 the dequantising kernel has no lattice decoder either.
    EXPECT_EQ(path(w, t(GGML_TYPE_F32, 4096, 1), 520), GGML_CUDA_MUL_MAT_CUBLAS);
}

TEST_F(CudaMulMatRouting, HalfWeightsPermutedNonContiguousAndBatched) {
    // K of attention: (128, 32 heads, 512 positions) viewed as (128, 512, 32); one query column.
    ggml_tensor * k = ggml_permute(ctx, t(GGML_TYPE_F16, 128, 32, 512), 0, 2, 1, 3);
    ggml_tensor * q = ggml_permute(ctx, t(GGML_TYPE_F32, 128, 32, 1), 0, 2, 1, 3);
    EXPECT_EQ(path(k, q, 860), GGML_CUDA_MUL_MAT_BATCHED_CUBLAS);
    EXPECT_EQ(path(k, q, 860, true), GGML_CUDA_MUL_MAT_P021_F16);
    EXPECT_EQ(path(k, q, 520), GGML_CUDA_MUL_MAT_P021_F16);

    // Every other row of a matrix: not contiguous, not permuted.
    ggml_tensor * m = t(GGML_TYPE_F16, 128, 64);
    ggml_tensor * rows = ggml_view_2d(ctx, m, 128, 32, 2 * m->nb[1], 0);
    EXPECT_EQ(path(rows, t(GGML_TYPE_F32, 128, 1), 610), GGML_CUDA_MUL_MAT_VEC_NC_F16);

    ggml_tensor * h = t(GGML_TYPE_F16, 64, 64, 8);
    EXPECT_EQ(path(h, t(GGML_TYPE_F16, 64, 4, 8), 520), GGML_CUDA_MUL_MAT_BATCHED_CUBLAS);
    EXPECT_EQ(path(h, t(GGML_TYPE_F32, 64, 4, 8), 520), GGML_CUDA_MUL_MAT_CUBLAS);
    // One matrix: no batch; one column of a multiple of 32 takes the dequantising kernel.
    ggml_tensor * one = t(GGML_TYPE_F16, 64, 64);
    EXPECT_EQ(path(one, t(GGML_TYPE_F32, 64, 1), 860), GGML_CUDA_MUL_MAT_DMMV);
    EXPECT_EQ(path(one, t(GGML_TYPE_F32, 64, 3), 860), GGML_CUDA_MUL_MAT_CUBLAS);
}

// The batched product converts a float src1 to half in storage order and keeps its strides: only
// a src1 whose elements fill its storage can go there. Views with gaps take the driver.
TEST_F(CudaMulMatRouting, BatchedHalfProductTakesOnlyPackedFloatInputs) {
    ggml_tensor * k = ggml_permute(ctx, t(GGML_TYPE_F16, 128, 8, 512), 0, 2, 1, 3);
    // Queries of 4 tokens, permuted: packed.
    ggml_tensor * q = ggml_permute(ctx, t(GGML_TYPE_F32, 128, 8, 4), 0, 2, 1, 3);
    EXPECT_EQ(path(k, q, 860), GGML_CUDA_MUL_MAT_BATCHED_CUBLAS);
    // The first half of each row of a wider tensor (a fused projection's output), permuted.
    ggml_tensor * wide = t(GGML_TYPE_F32, 256, 8, 4);
    ggml_tensor * q_part = ggml_permute(ctx, ggml_view_3d(ctx, wide, 128, 8, 4, wide->nb[1], wide->nb[2], 0), 0, 2, 1, 3);
    EXPECT_EQ(path(k, q_part, 860), GGML_CUDA_MUL_MAT_CUBLAS);
    // As a half tensor it is used in place, whatever its strides.
    ggml_tensor * wide_h = t(GGML_TYPE_F16, 256, 8, 4);
    ggml_tensor * q_part_h = ggml_permute(ctx, ggml_view_3d(ctx, wide_h, 128, 8, 4, wide_h->nb[1], wide_h->nb[2], 0), 0, 2, 1, 3);
    EXPECT_EQ(path(k, q_part_h, 860), GGML_CUDA_MUL_MAT_BATCHED_CUBLAS);

    ggml_tensor * h = t(GGML_TYPE_F16, 64, 64, 4);
    ggml_tensor * b = t(GGML_TYPE_F32, 64, 3, 8);
    // The first 4 of 8 matrices: packed. Every other matrix: gaps.
    EXPECT_EQ(path(h, ggml_view_3d(ctx, b, 64, 3, 4, b->nb[1], b->nb[2], 0), 860), GGML_CUDA_MUL_MAT_BATCHED_CUBLAS);
    EXPECT_EQ(path(h, ggml_view_3d(ctx, b, 64, 3, 4, b->nb[1], 2 * b->nb[2], 0), 860), GGML_CUDA_MUL_MAT_CUBLAS);
    // Rows apart within each matrix.
    EXPECT_EQ(path(h, ggml_view_3d(ctx, b, 64, 2, 4, 2 * b->nb[1], b->nb[2], 0), 860), GGML_CUDA_MUL_MAT_CUBLAS);
}

TEST_F(CudaMulMatRouting, HalfWeightsTallerThanTheGridTakeTheDriver) {
    // A KV cache of 70000 positions: more rows than the single-column kernels' grid holds.
    ggml_tensor * q = ggml_permute(ctx, t(GGML_TYPE_F32, 128, 32, 1), 0, 2, 1, 3);
    for (int64_t positions : { 65535, 70000 }) {
        ggml_tensor * k = ggml_permute(ctx, t(GGML_TYPE_F16, 128, 8, positions), 0, 2, 1, 3);
        const ggml_cuda_mul_mat_path fitting = positions <= 65535 ? GGML_CUDA_MUL_MAT_P021_F16 : GGML_CUDA_MUL_MAT_DMMV;
        EXPECT_EQ(path(k, q, 520), fitting) << positions;
        EXPECT_EQ(path(k, q, 860, true), fitting) << positions;

        ggml_tensor * m = t(GGML_TYPE_F16, 128, 2 * positions);
        ggml_tensor * rows = ggml_view_2d(ctx, m, 128, positions, 2 * m->nb[1], 0);
        EXPECT_EQ(path(rows, t(GGML_TYPE_F32, 128, 1), 610),
                  positions <= 65535 ? GGML_CUDA_MUL_MAT_VEC_NC_F16 : GGML_CUDA_MUL_MAT_DMMV) << positions;
    }
    // Head sizes that are no multiple of 32 values: cuBLAS.
    ggml_tensor * k80 = ggml_permute(ctx, t(GGML_TYPE_F16, 80, 8, 70000), 0, 2, 1, 3);
    ggml_tensor * q80 = ggml_permute(ctx, t(GGML_TYPE_F32, 80, 32, 1), 0, 2, 1, 3);
    EXPECT_EQ(path(k80, q80, 520), GGML_CUDA_MUL_MAT_CUBLAS);
}

// The single-column half kernels cover three dimensions of a float src1 with packed channels, and
// the strided one a src0 that is not permuted (they stop on any other): products beyond them take
// the other paths.
TEST_F(CudaMulMatRouting, SingleColumnHalfKernelsTakeOnlyWhatTheyCover) {
    auto q3_of = [&](int64_t heads) { return ggml_permute(ctx, t(GGML_TYPE_F32, 128, heads, 1), 0, 2, 1, 3); };
    // A permuted src0 beside a src1 that is not permuted.
    ggml_tensor * k = ggml_permute(ctx, t(GGML_TYPE_F16, 128, 32, 64), 0, 2, 1, 3);
    EXPECT_EQ(path(k, t(GGML_TYPE_F32, 128, 1, 32), 520), GGML_CUDA_MUL_MAT_DMMV);
    EXPECT_EQ(path(k, t(GGML_TYPE_F32, 128, 1, 32), 860, true), GGML_CUDA_MUL_MAT_DMMV);
    ggml_tensor * k80 = ggml_permute(ctx, t(GGML_TYPE_F16, 80, 32, 64), 0, 2, 1, 3);
    EXPECT_EQ(path(k80, t(GGML_TYPE_F32, 80, 1, 32), 520), GGML_CUDA_MUL_MAT_CUBLAS);

    // Two batches along dimension 3, permuted and strided.
    ggml_tensor * k4 = ggml_permute(ctx, t(GGML_TYPE_F16, 128, 8, 512, 2), 0, 2, 1, 3);
    ggml_tensor * q4 = ggml_permute(ctx, t(GGML_TYPE_F32, 128, 8, 1, 2), 0, 2, 1, 3);
    EXPECT_EQ(path(k4, q4, 520), GGML_CUDA_MUL_MAT_DMMV);
    ggml_tensor * m = t(GGML_TYPE_F16, 128, 64, 2, 2);
    ggml_tensor * rows = ggml_view_4d(ctx, m, 128, 32, 2, 2, 2 * m->nb[1], m->nb[2], m->nb[3], 0);
    EXPECT_EQ(path(rows, t(GGML_TYPE_F32, 128, 1, 2, 2), 610), GGML_CUDA_MUL_MAT_DMMV);

    // Half src1: the kernels read floats. Many matrices take the batched product, one cuBLAS.
    ggml_tensor * qh = ggml_permute(ctx, t(GGML_TYPE_F16, 128, 8, 1, 1), 0, 2, 1, 3);
    ggml_tensor * k3h = ggml_permute(ctx, t(GGML_TYPE_F16, 128, 8, 512, 1), 0, 2, 1, 3);
    EXPECT_EQ(path(k3h, qh, 520), GGML_CUDA_MUL_MAT_BATCHED_CUBLAS);
    ggml_tensor * rows2 = ggml_view_2d(ctx, m, 128, 32, 2 * m->nb[1], 0);
    EXPECT_EQ(path(rows2, t(GGML_TYPE_F16, 128, 1), 610), GGML_CUDA_MUL_MAT_CUBLAS);

    // A src1 whose channels are not packed vectors (a column of each matrix, or a view of the
    // first half of each row before the permutation): the kernels read its channels packed.
    ggml_tensor * cols = t(GGML_TYPE_F32, 128, 2, 2);
    ggml_tensor * rows_2ch = ggml_view_3d(ctx, m, 128, 32, 2, 2 * m->nb[1], m->nb[2], 0);
    ggml_tensor * col_0 = ggml_view_3d(ctx, cols, 128, 1, 2, cols->nb[1], cols->nb[2], 0);
    EXPECT_EQ(path(rows_2ch, col_0, 610), GGML_CUDA_MUL_MAT_DMMV);
    EXPECT_EQ(path(rows_2ch, t(GGML_TYPE_F32, 128, 1, 2), 610), GGML_CUDA_MUL_MAT_VEC_NC_F16);
    ggml_tensor * wide = t(GGML_TYPE_F32, 256, 8, 1);
    ggml_tensor * q_half_rows = ggml_permute(ctx, ggml_view_3d(ctx, wide, 128, 8, 1, wide->nb[1], wide->nb[2], 0), 0, 2, 1, 3);
    EXPECT_EQ(path(k3h, q_half_rows, 520), GGML_CUDA_MUL_MAT_DMMV);

    // A permuted src0 that is not a whole tensor with dims 1 and 2 swapped (8 of 16 heads of
    // each position): the permuted kernel reads it as one.
    ggml_tensor * cache = t(GGML_TYPE_F16, 128, 16, 512);
    ggml_tensor * k_8_of_16 = ggml_view_3d(ctx, cache, 128, 512, 8, cache->nb[2], cache->nb[1], 0);
    EXPECT_EQ(path(k_8_of_16, q3_of(8), 520), GGML_CUDA_MUL_MAT_DMMV);
    ggml_tensor * k_16 = ggml_view_3d(ctx, cache, 128, 512, 16, cache->nb[2], cache->nb[1], 0);
    EXPECT_EQ(path(k_16, q3_of(16), 520), GGML_CUDA_MUL_MAT_P021_F16);

    // One batch: the kernels as before.
    ggml_tensor * k3 = ggml_permute(ctx, t(GGML_TYPE_F16, 128, 8, 512, 1), 0, 2, 1, 3);
    ggml_tensor * q3 = ggml_permute(ctx, t(GGML_TYPE_F32, 128, 8, 1, 1), 0, 2, 1, 3);
    EXPECT_EQ(path(k3, q3, 520), GGML_CUDA_MUL_MAT_P021_F16);
    ggml_tensor * rows3 = ggml_view_4d(ctx, m, 128, 32, 2, 1, 2 * m->nb[1], m->nb[2], m->nb[3], 0);
    EXPECT_EQ(path(rows3, t(GGML_TYPE_F32, 128, 1, 2, 1), 610), GGML_CUDA_MUL_MAT_VEC_NC_F16);
}

// The single-column half kernels read a layer's KV cache in place: at long contexts it holds more
// than 2^31 halves, which their element indices must reach without wrapping.
TEST_F(CudaMulMatRouting, SingleColumnHalfKernelsIndexWholeLongCaches) {
    // Transposed V of 40 heads of 128 at 524288 positions, 512 of them empty: 2.5 x 2^31 halves.
    const int64_t kv_size = 1 << 19, n_kv = kv_size - 512, head = 128, heads = 40;
    ggml_tensor * v_cache = t(GGML_TYPE_F16, kv_size, head, heads);
    ggml_tensor * v = ggml_view_3d(ctx, v_cache, n_kv, head, heads, v_cache->nb[1], v_cache->nb[2], 0);
    ASSERT_EQ(path(v, t(GGML_TYPE_F32, n_kv, 1, heads), 520), GGML_CUDA_MUL_MAT_VEC_NC_F16);
    // The strides as the launcher passes them; the last value read.
    const int64_t last_nc = mul_mat_vec_nc_src0_index((int) head - 1, (int) heads - 1, (int) (v->nb[1] / 2),
                                                      (int) (v->nb[2] / 2), (int) n_kv - 1);
    EXPECT_EQ(last_nc, (heads - 1) * kv_size * head + (head - 1) * kv_size + n_kv - 1);
    EXPECT_LT(last_nc, ggml_nelements(v_cache));

    // K of 256 heads of 256 at 65535 positions, dims 1 and 2 swapped.
    const int64_t k_head = 256, k_heads = 256, k_pos = 65535;
    ggml_tensor * k = ggml_permute(ctx, t(GGML_TYPE_F16, k_head, k_heads, k_pos), 0, 2, 1, 3);
    ggml_tensor * q = ggml_permute(ctx, t(GGML_TYPE_F32, k_head, k_heads, 1), 0, 2, 1, 3);
    ASSERT_EQ(path(k, q, 520), GGML_CUDA_MUL_MAT_P021_F16);
    EXPECT_EQ(mul_mat_p021_src0_index((int) k_pos - 1, (int) k_heads - 1, (int) k_head, (int) k_heads, (int) k_head - 1),
              ggml_nelements(k) - 1);

    // A cache so long that a head's stride exceeds an int: the driver computes it.
    const int64_t huge = (int64_t) 1 << 24;
    ggml_tensor * huge_cache = t(GGML_TYPE_F16, huge, head, 2);
    ggml_tensor * huge_v = ggml_view_3d(ctx, huge_cache, huge - 512, head, 2, huge_cache->nb[1], huge_cache->nb[2], 0);
    EXPECT_EQ(path(huge_v, t(GGML_TYPE_F32, huge - 512, 1, 2), 520), GGML_CUDA_MUL_MAT_DMMV);
}

// The half kernels and cuBLAS read each operand's rows as packed elements, and the permuted
// kernel's launch stops on a dimension 3 strided below dimension 2: such layouts take the driver.
TEST_F(CudaMulMatRouting, HalfPathsTakeOnlyLayoutsTheirKernelsRead) {
    // A (0, 2, 1) layout whose size-1 dimension 3 has the smallest stride, in src0 and in src1.
    ggml_tensor * k_low_3 = ggml_permute(ctx, t(GGML_TYPE_F16, 1, 128, 8, 512), 3, 0, 2, 1);
    ggml_tensor * q = ggml_permute(ctx, t(GGML_TYPE_F32, 128, 8, 1), 0, 2, 1, 3);
    EXPECT_EQ(path(k_low_3, q, 520), GGML_CUDA_MUL_MAT_DMMV);
    ggml_tensor * k = ggml_permute(ctx, t(GGML_TYPE_F16, 128, 8, 512), 0, 2, 1, 3);
    ggml_tensor * q_low_3 = ggml_permute(ctx, t(GGML_TYPE_F32, 1, 128, 1, 8), 3, 0, 1, 2);
    EXPECT_EQ(path(k, q_low_3, 520), GGML_CUDA_MUL_MAT_DMMV);
    EXPECT_EQ(path(k, q, 520), GGML_CUDA_MUL_MAT_P021_F16);

    // Dimension 0 moved up to dimension 2 (the heads of a (heads, positions, channels) tensor
    // read per head): the elements of a row lie 8 bytes apart, in src0 or in a half src1.
    ggml_tensor * w_apart = ggml_permute(ctx, t(GGML_TYPE_F16, 4, 128, 64), 2, 0, 1, 3);
    ggml_tensor * w = t(GGML_TYPE_F16, 128, 64, 4);
    ggml_tensor * x_apart = ggml_permute(ctx, t(GGML_TYPE_F16, 4, 128, 3), 2, 0, 1, 3);
    EXPECT_EQ(path(w_apart, t(GGML_TYPE_F16, 128, 3, 4), 520), GGML_CUDA_MUL_MAT_CUBLAS);
    EXPECT_EQ(path(w_apart, t(GGML_TYPE_F32, 128, 3, 4), 860), GGML_CUDA_MUL_MAT_CUBLAS);
    EXPECT_EQ(path(w, x_apart, 520), GGML_CUDA_MUL_MAT_CUBLAS);
    EXPECT_EQ(path(w, t(GGML_TYPE_F16, 128, 3, 4), 520), GGML_CUDA_MUL_MAT_BATCHED_CUBLAS);
}

TEST_F(CudaMulMatRouting, SplitWeightsGoThroughTheDriverAtTheSlowestDevicesPace) {
    ggml_cuda_device_props props[3] = {};
    props[0].major = 8; props[0].minor = 6; props[0].total_mem = 1;
    props[1].major = 6; props[1].minor = 1; props[1].total_mem = 1;
    props[2].major = 5; props[2].minor = 2; props[2].total_mem = 1;
    const ggml_cuda_device_info info = ggml_cuda_device_table(props, 3);

    // Devices 0 and 1 share the rows; device 2 has none and does not count.
    const float split[GGML_CUDA_MAX_DEVICES] = { 0.0f, 0.5f, 1.0f };
    const ggml_cuda_mul_mat_devices devices = ggml_cuda_split_devices(split, info);
    EXPECT_TRUE(devices.split);
    EXPECT_EQ(devices.min_cc, 610);
    EXPECT_TRUE(devices.has_610);
    EXPECT_EQ(path_on(t(GGML_TYPE_Q4_K, 4096, 4096), t(GGML_TYPE_F32, 4096, 300), devices), GGML_CUDA_MUL_MAT_MMQ);

    // Half weights never take the single-device half paths when split.
    ggml_tensor * h = t(GGML_TYPE_F16, 64, 64);
    EXPECT_EQ(path_on(h, t(GGML_TYPE_F32, 64, 1), devices), GGML_CUDA_MUL_MAT_DMMV);
    EXPECT_EQ(path_on(h, t(GGML_TYPE_F32, 64, 2), devices), GGML_CUDA_MUL_MAT_CUBLAS);

    const float none[GGML_CUDA_MAX_DEVICES] = { 1.0f, 1.0f, 1.0f };
    EXPECT_EQ(ggml_cuda_split_devices(none, info).min_cc, INT_MAX);
}

TEST_F(CudaMulMatRouting, CublasHalfModeNeedsTensorCoresWholeWeightsAndDefaultPrecision) {
    ggml_tensor * w = t(GGML_TYPE_Q4_K, 4096, 11008);
    ggml_tensor * d = ggml_mul_mat(ctx, w, t(GGML_TYPE_F32, 4096, 64));
    EXPECT_TRUE(ggml_cuda_cublas_half_mode(860, w, 11008, d));
    EXPECT_FALSE(ggml_cuda_cublas_half_mode(610, w, 11008, d));
    EXPECT_FALSE(ggml_cuda_cublas_half_mode(860, w, 2048, d)); // a slice of a split matrix
    ggml_tensor * f32 = t(GGML_TYPE_F32, 4096, 11008);
    EXPECT_FALSE(ggml_cuda_cublas_half_mode(860, f32, 11008, d));
    ggml_mul_mat_set_prec(d, GGML_PREC_F32);
    EXPECT_FALSE(ggml_cuda_cublas_half_mode(860, w, 11008, d));
}

TEST_F(CudaMulMatRouting, TypesWithoutAConversionAreNotComputable) {
    EXPECT_TRUE(ggml_cuda_mul_mat_computable(ggml_mul_mat(ctx, t(GGML_TYPE_Q4_K, 256, 8), t(GGML_TYPE_F32, 256, 4))));
    EXPECT_TRUE(ggml_cuda_mul_mat_computable(ggml_mul_mat(ctx, t(GGML_TYPE_F32, 256, 8), t(GGML_TYPE_F32, 256, 4))));
    EXPECT_TRUE(ggml_cuda_mul_mat_computable(ggml_mul_mat(ctx, t(GGML_TYPE_F16, 256, 8), t(GGML_TYPE_F16, 256, 4))));
    EXPECT_FALSE(ggml_cuda_mul_mat_computable(ggml_mul_mat(ctx, t(GGML_TYPE_BF16, 256, 8), t(GGML_TYPE_F32, 256, 4))));
}

TEST_F(CudaMulMatRouting, TwoDimensionalCopyPlans) {
    ggml_tensor * m = t(GGML_TYPE_F32, 64, 32, 4);
    ggml_cuda_copy_plan p = ggml_cuda_cpy_tensor_2d_plan(m, 0, 2, 8, 16);
    EXPECT_EQ(p.kind, ggml_cuda_copy_plan::LINEAR);
    EXPECT_EQ(p.src_offset, 2 * m->nb[2] + 8 * m->nb[1]);
    EXPECT_EQ(p.bytes, 8u * 64 * 4);

    // Rows apart: one pitched copy.
    ggml_tensor * rows = ggml_view_3d(ctx, m, 32, 32, 4, m->nb[1], m->nb[2], 0);
    p = ggml_cuda_cpy_tensor_2d_plan(rows, 0, 0, 0, 32);
    EXPECT_EQ(p.kind, ggml_cuda_copy_plan::PITCHED);
    EXPECT_EQ(p.dpitch, 32u * 4);
    EXPECT_EQ(p.spitch, m->nb[1]);
    EXPECT_EQ(p.height, 32);

    // Transposed: elements apart, one 2-D copy per row of 4-byte columns.
    ggml_tensor * tr = ggml_transpose(ctx, t(GGML_TYPE_F32, 16, 8));
    p = ggml_cuda_cpy_tensor_2d_plan(tr, 0, 0, 0, 16);
    EXPECT_EQ(p.kind, ggml_cuda_copy_plan::PER_ROW);
    EXPECT_EQ(p.width, 4u);
    EXPECT_EQ(p.height, 8);
    EXPECT_EQ(p.copies, 16);
    EXPECT_EQ(p.row_bytes, 8u * 4);

    EXPECT_EQ(ggml_cuda_cpy_tensor_2d_plan(m, 0, 0, 5, 5).kind, ggml_cuda_copy_plan::NONE);
}

// The expert product gathers each expert's rows into one packed buffer. A token may name the same
// expert in several slots; when its slots share one src1 row (ne11 = 1) that expert then gathers
// more rows than src1 has, and the buffer must still hold them.
struct mmid_case {
    const char *         name;
    int64_t              ne11;      // src1 rows per token
    std::vector<int32_t> ids;       // 4 tokens x 2 slots, token-major
    std::vector<int64_t> rows;      // gathered rows of experts 0..7
    int64_t              packed_rows;
};
TEST_ROW_NAME(mmid_case, name)

struct CudaMulMatIdRows : testing::TestWithParam<mmid_case> {};

TEST_P(CudaMulMatIdRows, PackedSrc1HoldsEveryExpertsRows) {
    const mmid_case & c = GetParam();
    const int64_t ne10 = 64, n_ids = 2, n_tokens = 4, n_as = 8;
    ggml_init_params params = { 1024 * 1024, nullptr, true };
    ggml_context * ctx = ggml_init(params);
    ggml_tensor * as  = ggml_new_tensor_3d(ctx, GGML_TYPE_Q4_0, ne10, 32, n_as);
    ggml_tensor * b   = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, ne10, c.ne11, n_tokens);
    ggml_tensor * ids = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, n_ids, n_tokens);
    ggml_tensor * d   = ggml_mul_mat_id(ctx, as, b, ids);

    const std::vector<int64_t> rows = ggml_cuda_mul_mat_id_expert_rows(ids, (const char *) c.ids.data(), n_as);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(ggml_cuda_mul_mat_id_packed_src1_size(b, rows), c.packed_rows * ne10);
    EXPECT_LE(*std::max_element(rows.begin(), rows.end()), ggml_nrows(d)); // the packed dst holds them too
    ggml_free(ctx);
}

INSTANTIATE_TEST_SUITE_P(
    Ids, CudaMulMatIdRows,
    testing::Values(
        mmid_case{ "distinct_experts_own_rows", 2, { 0, 3, 3, 0, 3, 7, 0, 3 }, { 3, 0, 0, 4, 0, 0, 0, 1 }, 8 },
        mmid_case{ "distinct_experts_shared_row", 1, { 0, 3, 3, 0, 3, 7, 0, 3 }, { 3, 0, 0, 4, 0, 0, 0, 1 }, 4 },
        mmid_case{ "one_expert_twice_shared_row", 1, { 3, 3, 3, 3, 3, 3, 3, 3 }, { 0, 0, 0, 8, 0, 0, 0, 0 }, 8 },
        mmid_case{ "one_expert_twice_in_three_tokens_shared_row", 1, { 3, 3, 0, 1, 3, 3, 3, 3 }, { 1, 1, 0, 6, 0, 0, 0, 0 }, 6 },
        mmid_case{ "one_expert_twice_in_one_token", 1, { 5, 5, 0, 1, 2, 4, 6, 7 }, { 1, 1, 1, 0, 1, 2, 1, 1 }, 4 },
        mmid_case{ "one_expert_twice_own_rows", 2, { 2, 2, 2, 2, 0, 1, 2, 6 }, { 1, 1, 5, 0, 0, 0, 1, 0 }, 8 }),
    test_names::param_name);

TEST(CudaMulMatIdRowsDeathTest, IdsOutsideTheExpertsStop) {
    ggml_init_params params = { 1024 * 1024, nullptr, true };
    ggml_context * ctx = ggml_init(params);
    ggml_tensor * ids = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 2, 1);
    for (const int32_t bad : { 8, -1 }) {
        const int32_t host[2] = { 0, bad };
        EXPECT_DEATH(ggml_cuda_mul_mat_id_expert_rows(ids, (const char *) host, 8), "row_id_i >= 0 && row_id_i < n_as");
    }
    ggml_free(ctx);
}

// The pointer kernel of a batched product runs one thread per product: up to 1024 products in the
// one block they always had, more over a grid of blocks within the device's limits.
TEST(CudaBatchedPointers, LaunchCoversEveryProductWithinTheLimits) {
    const ggml_cuda_batched_ptrs_launch small = ggml_cuda_batched_ptrs_launch_of(32, 4);
    EXPECT_EQ(small.block_x, 4u);
    EXPECT_EQ(small.block_y, 32u);
    EXPECT_EQ(small.grid_x, 1u);
    EXPECT_EQ(small.grid_y, 1u);

    const int64_t shapes[][2] = { { 1024, 1 }, { 2048, 1 }, { 1, 2048 }, { 96, 40 }, { 100000, 3 } };
    for (const auto & shape : shapes) {
        const int64_t ne12 = shape[0];
        const int64_t ne13 = shape[1];
        const ggml_cuda_batched_ptrs_launch l = ggml_cuda_batched_ptrs_launch_of(ne12, ne13);
        EXPECT_LE((int64_t) l.block_x * l.block_y, 1024) << ne12 << " x " << ne13;
        EXPECT_LE(l.grid_y, 65535u) << ne12 << " x " << ne13;
        EXPECT_GE((int64_t) l.block_x * l.grid_x, ne13) << ne12 << " x " << ne13;
        EXPECT_GE((int64_t) l.block_y * l.grid_y, ne12) << ne12 << " x " << ne13;
    }
}

// A chunk of src1 columns starts where those columns lie in src1's own type: a half src1 reaches
// the cuBLAS slice unconverted, so its columns are ne10 halves apart, not ne10 floats.
struct src1_offset_case {
    const char * name;
    ggml_type    type;
    int64_t      ne10, ne11, i0, col;
    size_t       bytes;
};
TEST_ROW_NAME(src1_offset_case, name)

struct CudaMulMatSrc1Offset : testing::TestWithParam<src1_offset_case> {};

TEST_P(CudaMulMatSrc1Offset, CountsColumnsInTheElementsOfSrc1) {
    const src1_offset_case & c = GetParam();
    ggml_init_params params = { 1024 * 1024, nullptr, true };
    ggml_context * ctx = ggml_init(params);
    ggml_tensor * b = ggml_new_tensor_2d(ctx, c.type, c.ne10, c.ne11);
    EXPECT_EQ(ggml_cuda_mul_mat_src1_col_offset(b, c.i0, c.col), c.bytes);
    // The columns of one chunk end inside src1.
    EXPECT_LE(ggml_cuda_mul_mat_src1_col_offset(b, c.i0, c.col) + ggml_cuda_mul_mat_src1_col_offset(b, 0, c.ne11 - c.col),
              ggml_nbytes(b) * (c.i0 + 1));
    ggml_free(ctx);
}

INSTANTIATE_TEST_SUITE_P(
    Chunks, CudaMulMatSrc1Offset,
    testing::Values(src1_offset_case{ "f32_second_chunk", GGML_TYPE_F32, 64, 300, 0, 128, 128 * 64 * 4 },
                    src1_offset_case{ "f32_second_matrix", GGML_TYPE_F32, 64, 300, 1, 256, (300 + 256) * 64 * 4 },
                    src1_offset_case{ "f16_second_chunk", GGML_TYPE_F16, 64, 300, 0, 128, 128 * 64 * 2 },
                    src1_offset_case{ "f16_last_chunk", GGML_TYPE_F16, 4096, 300, 0, 256, 256 * 4096 * 2 },
                    src1_offset_case{ "f16_first_chunk", GGML_TYPE_F16, 64, 300, 0, 0, 0 }),
    test_names::param_name);

} // namespace
