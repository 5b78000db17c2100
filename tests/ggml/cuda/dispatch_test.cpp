// The operation filter's rules over nodes built by the core's constructors, and what the filter
// says as a whole: nothing without an operation function behind it.
#include "common.cuh"

#include <gtest/gtest.h>

namespace {

struct CudaFilter : testing::Test {
    ggml_context * ctx = nullptr;

    void SetUp() override {
        ggml_init_params params = { 16 * 1024 * 1024, nullptr, true };
        ctx = ggml_init(params);
    }
    void TearDown() override { ggml_free(ctx); }

    ggml_tensor * t(ggml_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        return ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    }
};

TEST_F(CudaFilter, MatrixProductOfLatticeWeightsNeedsAWholeBatch) {
    EXPECT_FALSE(ggml_cuda_op_admitted(860, ggml_mul_mat(ctx, t(GGML_TYPE_IQ4_XS, 4096, 64, 1), t(GGML_TYPE_F32, 4096, 1, 8))));
    EXPECT_TRUE(ggml_cuda_op_admitted(860, ggml_mul_mat(ctx, t(GGML_TYPE_IQ4_XS, 4096, 64, 1), t(GGML_TYPE_F32, 4096, 2, 8))));
    EXPECT_TRUE(ggml_cuda_op_admitted(860, ggml_mul_mat(ctx, t(GGML_TYPE_Q4_K, 4096, 64, 1), t(GGML_TYPE_F32, 4096, 1, 8))));
    // A single row is no batch: the lattice matrix-vector product takes it.
    EXPECT_TRUE(ggml_cuda_op_admitted(860, ggml_mul_mat(ctx, t(GGML_TYPE_IQ4_XS, 4096, 64), t(GGML_TYPE_F32, 4096, 1))));
}

// Several matrices of a half src1 are computed by the batched half product alone.
TEST_F(CudaFilter, MatrixProductOfHalfBatchesOnlyWhereTheBatchedProductReadsThem) {
    auto admitted = [&](ggml_tensor * a, ggml_tensor * b) { return ggml_cuda_op_admitted(860, ggml_mul_mat(ctx, a, b)); };
    ggml_tensor * h = t(GGML_TYPE_F16, 128, 64, 4);
    EXPECT_TRUE(admitted(h, t(GGML_TYPE_F16, 128, 3, 4)));
    EXPECT_TRUE(admitted(t(GGML_TYPE_Q4_0, 128, 64), t(GGML_TYPE_F16, 128, 3)));
    EXPECT_TRUE(admitted(t(GGML_TYPE_Q4_0, 128, 64), t(GGML_TYPE_F32, 128, 3, 4)));
    EXPECT_FALSE(admitted(t(GGML_TYPE_Q4_0, 128, 64), t(GGML_TYPE_F16, 128, 3, 4)));
    EXPECT_FALSE(admitted(t(GGML_TYPE_F32, 128, 64), t(GGML_TYPE_F16, 128, 3, 1, 2)));
    // Rows whose elements lie apart (dimension 0 moved up to dimension 2), in either operand.
    EXPECT_FALSE(admitted(ggml_permute(ctx, t(GGML_TYPE_F16, 4, 128, 64), 2, 0, 1, 3), t(GGML_TYPE_F16, 128, 3, 4)));
    EXPECT_FALSE(admitted(h, ggml_permute(ctx, t(GGML_TYPE_F16, 4, 128, 3), 2, 0, 1, 3)));
}

TEST_F(CudaFilter, CopiesOfTheConvertibleTypePairsOnly) {
    EXPECT_FALSE(ggml_cuda_op_admitted(860, ggml_cpy(ctx, t(GGML_TYPE_F16, 64), t(GGML_TYPE_Q8_0, 64))));
    EXPECT_TRUE(ggml_cuda_op_admitted(860, ggml_cpy(ctx, t(GGML_TYPE_F32, 64), t(GGML_TYPE_IQ4_NL, 64))));
    EXPECT_TRUE(ggml_cuda_op_admitted(860, ggml_cpy(ctx, t(GGML_TYPE_F16, 64), t(GGML_TYPE_F32, 64))));
    EXPECT_FALSE(ggml_cuda_op_admitted(860, ggml_cpy(ctx, t(GGML_TYPE_F32, 256), t(GGML_TYPE_Q4_K, 256))));
}

TEST_F(CudaFilter, CopiesOnlyOfTensorsBelowTwoGibibytes) {
    // 2^29 floats are 2 GiB: the copy launcher's 32-bit offsets stop the process there.
    const int64_t big = int64_t(1) << 29;
    EXPECT_TRUE(ggml_cuda_supports_op(860, ggml_cont(ctx, ggml_transpose(ctx, t(GGML_TYPE_F32, 1024, big / 2048)))));
    EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_cont(ctx, ggml_transpose(ctx, t(GGML_TYPE_F32, 1024, big / 1024)))));
    EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_cpy(ctx, t(GGML_TYPE_F32, big), t(GGML_TYPE_F16, big))));
    EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_cpy(ctx, t(GGML_TYPE_F16, big), t(GGML_TYPE_F32, big))));
    EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_dup(ctx, t(GGML_TYPE_F32, big))));
}

TEST_F(CudaFilter, QuantisesOnlySourcesWhoseBlocksAreNeighbouringFloats) {
    auto quantise = [&](ggml_tensor * src) {
        return ggml_cuda_supports_op(860, ggml_cpy(ctx, src, t(GGML_TYPE_Q8_0, 64, 4)));
    };
    ggml_tensor * a = t(GGML_TYPE_F32, 128, 4);
    EXPECT_TRUE(quantise(t(GGML_TYPE_F32, 64, 4)));
    EXPECT_TRUE(quantise(t(GGML_TYPE_F32, 16, 16)));
    EXPECT_TRUE(quantise(ggml_view_2d(ctx, a, 64, 4, a->nb[1], 0)));
    // Rows of 16 with gaps, or a transposed source: a block's values are not side by side.
    EXPECT_FALSE(quantise(ggml_view_2d(ctx, t(GGML_TYPE_F32, 32, 16), 16, 16, 32 * sizeof(float), 0)));
    EXPECT_FALSE(quantise(ggml_transpose(ctx, t(GGML_TYPE_F32, 4, 64))));
    // Element copies take any strides.
    EXPECT_TRUE(ggml_cuda_supports_op(860, ggml_cpy(ctx, ggml_transpose(ctx, t(GGML_TYPE_F32, 4, 64)), t(GGML_TYPE_F16, 64, 4))));
}

TEST_F(CudaFilter, FlashAttentionByHeadSizeCacheTypesAndCapability) {
    auto fa = [&](int64_t d, ggml_type kv) {
        return ggml_flash_attn_ext(ctx, t(GGML_TYPE_F32, d, 4, 8), t(kv, d, 256, 8), t(kv, d, 256, 8),
                                   t(GGML_TYPE_F16, 256, 32), 0.125f, 0.0f);
    };
    EXPECT_TRUE(ggml_cuda_op_admitted(750, fa(256, GGML_TYPE_F16)));
    EXPECT_FALSE(ggml_cuda_op_admitted(610, fa(256, GGML_TYPE_F16)));
    EXPECT_TRUE(ggml_cuda_op_admitted(610, fa(128, GGML_TYPE_Q8_0)));
    EXPECT_TRUE(ggml_cuda_op_admitted(610, fa(64, GGML_TYPE_F16)));
    EXPECT_FALSE(ggml_cuda_op_admitted(860, fa(64, GGML_TYPE_Q8_0)));
}

TEST_F(CudaFilter, FlashAttentionNeedsACachePaddedToWholeSteps) {
    // The kernels walk the cache 256 positions at a time.
    auto fa = [&](int64_t n_kv) {
        ggml_tensor * k = t(GGML_TYPE_F16, 128, n_kv, 8);
        ggml_tensor * v = t(GGML_TYPE_F16, 128, n_kv, 8);
        ggml_tensor * mask = t(GGML_TYPE_F16, n_kv, 32);
        ggml_tensor * q = t(GGML_TYPE_F32, 128, 4, 8);
        return ggml_cuda_supports_op(860, ggml_flash_attn_ext(ctx, q, k, v, mask, 0.125f, 0.0f));
    };
    EXPECT_TRUE(fa(256));
    EXPECT_TRUE(fa(1024));
    EXPECT_FALSE(fa(300));
    EXPECT_FALSE(fa(1500));
}

TEST_F(CudaFilter, FlashAttentionOfOneSequenceWithDenseRows) {
    auto fa = [&](ggml_tensor * q, int64_t n_seq) {
        ggml_tensor * k = t(GGML_TYPE_F16, 128, 256, 8, n_seq);
        ggml_tensor * v = t(GGML_TYPE_F16, 128, 256, 8, n_seq);
        ggml_tensor * mask = t(GGML_TYPE_F16, 256, 32);
        return ggml_cuda_supports_op(860, ggml_flash_attn_ext(ctx, q, k, v, mask, 0.125f, 0.0f));
    };
    EXPECT_TRUE(fa(t(GGML_TYPE_F32, 128, 4, 8), 1));
    // Queries and heads exchanged by a permutation keep each row's elements side by side.
    EXPECT_TRUE(fa(ggml_permute(ctx, t(GGML_TYPE_F32, 128, 8, 4), 0, 2, 1, 3), 1));
    // Sequences in dimension 3: every block would compute the first one.
    EXPECT_FALSE(fa(t(GGML_TYPE_F32, 128, 4, 8, 2), 2));
    EXPECT_FALSE(fa(t(GGML_TYPE_F32, 128, 4, 8, 2), 1));
    // A transposed Q: its rows' elements lie 16 bytes apart.
    EXPECT_FALSE(fa(ggml_permute(ctx, t(GGML_TYPE_F32, 4, 128, 8), 1, 0, 2, 3), 1));
    ggml_tensor * q = t(GGML_TYPE_F32, 128, 4, 8);
    ggml_tensor * mask = t(GGML_TYPE_F16, 256, 32);
    ggml_tensor * kt = ggml_permute(ctx, t(GGML_TYPE_F16, 256, 128, 8), 1, 0, 2, 3);
    EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_flash_attn_ext(ctx, q, kt, t(GGML_TYPE_F16, 128, 256, 8), mask,
                                                                0.125f, 0.0f)));
    EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_flash_attn_ext(ctx, q, t(GGML_TYPE_F16, 128, 256, 8), kt, mask,
                                                                0.125f, 0.0f)));
}

TEST_F(CudaFilter, UnaryFunctionsAndRowTypes) {
    EXPECT_TRUE(ggml_cuda_op_admitted(860, ggml_unary(ctx, t(GGML_TYPE_F32, 8), GGML_UNARY_OP_GELU)));
    EXPECT_TRUE(ggml_cuda_op_admitted(860, ggml_unary(ctx, t(GGML_TYPE_F32, 8), GGML_UNARY_OP_HARDSIGMOID)));
    EXPECT_FALSE(ggml_cuda_op_admitted(860, ggml_unary(ctx, t(GGML_TYPE_F32, 8), GGML_UNARY_OP_ELU)));
    EXPECT_FALSE(ggml_cuda_op_admitted(860, ggml_unary(ctx, t(GGML_TYPE_F32, 8), GGML_UNARY_OP_ABS)));
    EXPECT_TRUE(ggml_cuda_op_admitted(860, ggml_get_rows(ctx, t(GGML_TYPE_Q8_0, 64, 10), t(GGML_TYPE_I32, 3))));
    EXPECT_FALSE(ggml_cuda_op_admitted(860, ggml_get_rows(ctx, t(GGML_TYPE_Q4_K, 256, 10), t(GGML_TYPE_I32, 3))));
    EXPECT_FALSE(ggml_cuda_op_admitted(860, ggml_dup(ctx, t(GGML_TYPE_I32, 8))));
    EXPECT_TRUE(ggml_cuda_op_admitted(860, ggml_dup(ctx, t(GGML_TYPE_F16, 8))));
}

TEST_F(CudaFilter, ElementWiseNodesOnlyOverDenseOperands) {
    // The first 4 columns of an 8 x 3 matrix: rows with gaps between them, which the kernels would
    // read as the first 12 values of the matrix.
    auto gapped = [&]() {
        ggml_tensor * a = t(GGML_TYPE_F32, 8, 3);
        return ggml_view_2d(ctx, a, 4, 3, a->nb[1], 0);
    };
    struct row {
        const char * name;
        ggml_tensor * (*build)(ggml_context *, ggml_tensor *);
    };
    const row rows[] = {
        { "gelu", [](ggml_context * c, ggml_tensor * x) { return ggml_unary(c, x, GGML_UNARY_OP_GELU); } },
        { "silu", [](ggml_context * c, ggml_tensor * x) { return ggml_unary(c, x, GGML_UNARY_OP_SILU); } },
        { "sqr", [](ggml_context * c, ggml_tensor * x) { return ggml_sqr(c, x); } },
        { "scale", [](ggml_context * c, ggml_tensor * x) { return ggml_scale(c, x, 2.0f); } },
        { "clamp", [](ggml_context * c, ggml_tensor * x) { return ggml_clamp(c, x, -1.0f, 1.0f); } },
        { "leaky_relu", [](ggml_context * c, ggml_tensor * x) { return ggml_leaky_relu(c, x, 0.1f, false); } },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(ggml_cuda_supports_op(860, r.build(ctx, t(GGML_TYPE_F32, 4, 3))));
        EXPECT_FALSE(ggml_cuda_supports_op(860, r.build(ctx, gapped())));
        // Single precision only.
        EXPECT_FALSE(ggml_cuda_supports_op(860, r.build(ctx, t(GGML_TYPE_F16, 4, 3))));
    }
    EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_diag_mask_inf(ctx, t(GGML_TYPE_F16, 4, 4), 0)));
}

TEST_F(CudaFilter, RowKernelsOnlyOverPackedSources) {
    // The first 4 columns of an 8 x 4 x 2 tensor: rows with gaps between them, which the kernels
    // would read (or refuse at an assertion) as packed rows. The CPU computes them.
    struct row {
        const char * name;
        ggml_tensor * (*build)(ggml_context *, ggml_tensor *);
    };
    const row rows[] = {
        { "sum_rows", [](ggml_context * c, ggml_tensor * x) { return ggml_sum_rows(c, x); } },
        { "norm", [](ggml_context * c, ggml_tensor * x) { return ggml_norm(c, x, 1e-5f); } },
        { "rms_norm", [](ggml_context * c, ggml_tensor * x) { return ggml_rms_norm(c, x, 1e-5f); } },
        { "group_norm", [](ggml_context * c, ggml_tensor * x) { return ggml_group_norm(c, x, 2); } },
        { "pool_2d", [](ggml_context * c, ggml_tensor * x) {
              return ggml_pool_2d(c, x, GGML_OP_POOL_AVG, 2, 2, 2, 2, 0.0f, 0.0f);
          } },
        { "diag_mask_inf", [](ggml_context * c, ggml_tensor * x) { return ggml_diag_mask_inf(c, x, 0); } },
        { "argsort", [](ggml_context * c, ggml_tensor * x) { return ggml_argsort(c, x, GGML_SORT_ORDER_DESC); } },
        { "pad", [](ggml_context * c, ggml_tensor * x) { return ggml_pad(c, x, 4, 0, 0, 0); } },
        { "acc", [](ggml_context * c, ggml_tensor * x) {
              ggml_tensor * a = ggml_new_tensor_3d(c, GGML_TYPE_F32, 8, 4, 2);
              return ggml_acc(c, a, x, a->nb[1], a->nb[2], a->nb[3], 0);
          } },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        ggml_tensor * a = t(GGML_TYPE_F32, 8, 4, 2);
        EXPECT_TRUE(ggml_cuda_supports_op(860, r.build(ctx, t(GGML_TYPE_F32, 4, 4, 2))));
        EXPECT_FALSE(ggml_cuda_supports_op(860, r.build(ctx, ggml_view_3d(ctx, a, 4, 4, 2, a->nb[1], a->nb[2], 0))));
    }
    // The window of ACC spans one sample only.
    ggml_tensor * a = t(GGML_TYPE_F32, 8, 4, 1, 2);
    EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_acc(ctx, a, t(GGML_TYPE_F32, 4, 2, 1, 2), a->nb[1], a->nb[2], a->nb[3], 0)));
    // Nor may a window of two samples be laid into one sample of the node: the second was dropped.
    ggml_tensor * one = t(GGML_TYPE_F32, 8, 4);
    EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_acc(ctx, one, t(GGML_TYPE_F32, 2, 2, 1, 2), one->nb[1], one->nb[2],
                                                     16 * sizeof(float), 0)));
    // A window of the node's own strides, or one starting off a row, is the kernel's.
    EXPECT_TRUE(ggml_cuda_supports_op(860, ggml_acc(ctx, one, t(GGML_TYPE_F32, 2, 2), one->nb[1], one->nb[2],
                                                    one->nb[3], 3 * sizeof(float))));
    // Windows the kernel's division cannot take apart: planes between rows (2 x 3 x 2 at rows 4
    // and planes 2 elements apart), rows overlapping their stride, planes with no stride at all and
    // a start off a float. The CPU places them.
    ggml_tensor * wide = t(GGML_TYPE_F32, 16, 4);
    const struct {
        const char * name;
        ggml_tensor * window;
        size_t nb1, nb2, offset;
    } odd[] = {
        { "planes_between_rows", t(GGML_TYPE_F32, 2, 3, 2), 4 * sizeof(float), 2 * sizeof(float), 0 },
        { "rows_past_their_stride", t(GGML_TYPE_F32, 3, 2), 2 * sizeof(float), wide->nb[2], 0 },
        { "no_plane_stride", t(GGML_TYPE_F32, 2, 2), 4 * sizeof(float), 0, 0 },
        { "start_off_a_float", t(GGML_TYPE_F32, 2, 2), wide->nb[1], wide->nb[2], 2 },
    };
    for (const auto & o : odd) {
        SCOPED_TRACE(o.name);
        EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_acc(ctx, wide, o.window, o.nb1, o.nb2, wide->nb[3], o.offset)));
    }
}

TEST_F(CudaFilter, BroadcastsOnlyOverUnitStrideRows) {
    ggml_tensor * a = t(GGML_TYPE_F32, 8, 3);
    ggml_tensor * gapped = ggml_view_2d(ctx, a, 4, 3, a->nb[1], 0);
    ggml_tensor * transposed = ggml_transpose(ctx, t(GGML_TYPE_F32, 3, 4));
    // Strided rows are walked by the kernels.
    EXPECT_TRUE(ggml_cuda_supports_op(860, ggml_add(ctx, gapped, t(GGML_TYPE_F32, 4))));
    EXPECT_TRUE(ggml_cuda_supports_op(860, ggml_mul(ctx, t(GGML_TYPE_F32, 4, 3), gapped)));
    // A transposed operand has no unit-stride rows.
    EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_add(ctx, transposed, t(GGML_TYPE_F32, 4))));
    EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_mul(ctx, t(GGML_TYPE_F32, 4, 3), transposed)));
    EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_div(ctx, t(GGML_TYPE_F32, 4, 3), transposed)));
    EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_repeat(ctx, transposed, t(GGML_TYPE_F32, 4, 6))));
    EXPECT_TRUE(ggml_cuda_supports_op(860, ggml_repeat(ctx, gapped, t(GGML_TYPE_F32, 4, 6))));
}

TEST_F(CudaFilter, RowAndImageNodesOfTheTypesTheirLaunchersTake) {
    struct row {
        const char * name;
        ggml_tensor * (*build)(ggml_context *, ggml_tensor *);
    };
    const row rows[] = {
        { "sum_rows", [](ggml_context * c, ggml_tensor * x) { return ggml_sum_rows(c, x); } },
        { "norm", [](ggml_context * c, ggml_tensor * x) { return ggml_norm(c, x, 1e-5f); } },
        { "rms_norm", [](ggml_context * c, ggml_tensor * x) { return ggml_rms_norm(c, x, 1e-5f); } },
        { "group_norm", [](ggml_context * c, ggml_tensor * x) { return ggml_group_norm(c, x, 2); } },
        { "pool_2d", [](ggml_context * c, ggml_tensor * x) {
              return ggml_pool_2d(c, x, GGML_OP_POOL_AVG, 2, 2, 2, 2, 0.0f, 0.0f);
          } },
        { "soft_max", [](ggml_context * c, ggml_tensor * x) { return ggml_soft_max(c, x); } },
        { "upscale", [](ggml_context * c, ggml_tensor * x) { return ggml_upscale(c, x, 2); } },
        { "argsort", [](ggml_context * c, ggml_tensor * x) { return ggml_argsort(c, x, GGML_SORT_ORDER_DESC); } },
        { "pad", [](ggml_context * c, ggml_tensor * x) { return ggml_pad(c, x, 4, 0, 0, 0); } },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(ggml_cuda_supports_op(860, r.build(ctx, t(GGML_TYPE_F32, 4, 4, 2))));
        EXPECT_FALSE(ggml_cuda_supports_op(860, r.build(ctx, t(GGML_TYPE_F16, 4, 4, 2))));
    }
    // IM2COL takes an F16 kernel (only its extents are read) and F32 data.
    auto unfold = [&](ggml_type kernel, ggml_type data) {
        return ggml_cuda_supports_op(860, ggml_im2col(ctx, t(kernel, 3, 3, 2), t(data, 8, 8, 2), 1, 1, 1, 1, 1, 1,
                                                      true, GGML_TYPE_F32));
    };
    EXPECT_TRUE(unfold(GGML_TYPE_F16, GGML_TYPE_F32));
    EXPECT_FALSE(unfold(GGML_TYPE_F32, GGML_TYPE_F32));
    EXPECT_FALSE(unfold(GGML_TYPE_F16, GGML_TYPE_F16));
}

TEST_F(CudaFilter, BroadcastsCopiesAndJoinsOfTheTypesTheirLaunchersTake) {
    const ggml_type F32 = GGML_TYPE_F32, F16 = GGML_TYPE_F16, Q8 = GGML_TYPE_Q8_0;
    struct row {
        const char * name;
        ggml_type a, b;
        bool admitted;
    };
    const row adds[] = {
        { "f32+f32", F32, F32, true }, { "f16+f32", F16, F32, true },
        { "f32+f16", F32, F16, false }, { "q8_0+f32", Q8, F32, false },
    };
    for (const row & r : adds) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.admitted, ggml_cuda_supports_op(860, ggml_add(ctx, t(r.a, 32, 2), t(r.b, 32, 2))));
        EXPECT_EQ(r.admitted, ggml_cuda_supports_op(860, ggml_mul(ctx, t(r.a, 32, 2), t(r.b, 32))));
    }
    // REPEAT: an F32 source into F32 or F16 nodes.
    EXPECT_TRUE(ggml_cuda_supports_op(860, ggml_repeat(ctx, t(F32, 4), t(F16, 4, 3))));
    EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_repeat(ctx, t(F16, 4), t(F16, 4, 3))));
    // CONT and DUP copy F32 and F16, not block formats.
    EXPECT_TRUE(ggml_cuda_supports_op(860, ggml_cont(ctx, ggml_transpose(ctx, t(F16, 4, 3)))));
    EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_cont(ctx, t(Q8, 32, 2))));
    EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_dup(ctx, t(Q8, 32, 2))));
    // CONCAT is F32 only.
    EXPECT_TRUE(ggml_cuda_supports_op(860, ggml_concat(ctx, t(F32, 4, 2), t(F32, 4, 2), 1)));
    EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_concat(ctx, t(F16, 4, 2), t(F16, 4, 2), 1)));
}

TEST_F(CudaFilter, RotationsOfTheFormsTheKernelsHave) {
    auto rope = [&](int mode) {
        return ggml_cuda_supports_op(860, ggml_rope(ctx, t(GGML_TYPE_F32, 16, 2, 3), t(GGML_TYPE_I32, 3), 8, mode, 0));
    };
    EXPECT_TRUE(rope(0));
    EXPECT_TRUE(rope(2));
    EXPECT_FALSE(rope(4));

    // Frequency factors only in the NeoX form; rows are turned in pairs.
    auto rope_ext = [&](int64_t ne0, int mode, bool factors) {
        ggml_tensor * ff = factors ? t(GGML_TYPE_F32, 4) : nullptr;
        return ggml_cuda_supports_op(860, ggml_rope_ext(ctx, t(GGML_TYPE_F32, ne0, 2, 3), t(GGML_TYPE_I32, 3), ff, 8,
                                                        mode, 0, 0, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f));
    };
    EXPECT_TRUE(rope_ext(16, 2, true));
    EXPECT_TRUE(rope_ext(16, 0, false));
    EXPECT_FALSE(rope_ext(16, 0, true));
    EXPECT_FALSE(rope_ext(15, 0, false));
    EXPECT_FALSE(rope_ext(15, 2, false));
}

// The rotated dimensions must be pairs inside the row: the NeoX kernel turns column k with column
// k + n_dims / 2, past the row's end when n_dims exceeds it, and with an odd count two threads
// write one column. The CPU refuses those nodes with its own message.
TEST_F(CudaFilter, RotationsOfWholePairsInsideTheRow) {
    struct dims_case {
        int n_dims;
        bool admitted;
    };
    const dims_case cases[] = {{0, true}, {8, true}, {16, true}, {18, false}, {32, false}, {7, false}, {-2, false}};
    for (const int mode : {0, 2}) {
        for (const dims_case & c : cases) {
            ggml_tensor * node = ggml_rope(ctx, t(GGML_TYPE_F32, 16, 2, 3), t(GGML_TYPE_I32, 3), c.n_dims, mode, 0);
            EXPECT_EQ(ggml_cuda_op_admitted(860, node), c.admitted) << "mode " << mode << ", n_dims " << c.n_dims;
        }
    }
}

TEST_F(CudaFilter, SortsOnlyWhatOneLaunchHolds) {
    // One thread per padded column of a row, one block per row on the grid's y.
    auto sort = [&](int64_t ncols, int64_t nrows) {
        return ggml_cuda_supports_op(860, ggml_argsort(ctx, t(GGML_TYPE_F32, ncols, nrows), GGML_SORT_ORDER_DESC));
    };
    EXPECT_TRUE(sort(1024, 4));
    EXPECT_TRUE(sort(8, 65535));
    EXPECT_FALSE(sort(1025, 4));
    EXPECT_FALSE(sort(32000, 1));
    EXPECT_FALSE(sort(8, 65536));
}

TEST_F(CudaFilter, ExpertProductsOfSeveralTokensOnlyOverPackedRows) {
    ggml_tensor * as = t(GGML_TYPE_Q8_0, 64, 16, 4);
    ggml_tensor * wide = t(GGML_TYPE_F32, 128, 2, 3);
    ggml_tensor * gapped = ggml_view_3d(ctx, wide, 64, 2, 3, wide->nb[1], wide->nb[2], 0);
    ggml_tensor * ids = t(GGML_TYPE_I32, 2, 3);
    EXPECT_TRUE(ggml_cuda_supports_op(860, ggml_mul_mat_id(ctx, as, t(GGML_TYPE_F32, 64, 2, 3), ids)));
    EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_mul_mat_id(ctx, as, gapped, ids)));
    // One token's rows go to the product one at a time, which walks any strides.
    ggml_tensor * one = ggml_view_3d(ctx, wide, 64, 2, 1, wide->nb[1], wide->nb[2], 0);
    EXPECT_TRUE(ggml_cuda_supports_op(860, ggml_mul_mat_id(ctx, as, one, t(GGML_TYPE_I32, 2, 1))));
}

TEST_F(CudaFilter, EmbedsOnlyTheTimestepsOneGridHolds) {
    EXPECT_TRUE(ggml_cuda_supports_op(860, ggml_timestep_embedding(ctx, t(GGML_TYPE_F32, CUDA_MAX_GRID_YZ), 8, 10000)));
    EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_timestep_embedding(ctx, t(GGML_TYPE_F32, CUDA_MAX_GRID_YZ + 1), 8, 10000)));
}

// The kernel reads the timesteps as neighbouring floats: a column of a matrix (one value every
// row) or half values would be read at the wrong places.
// The sequence kernel counts its elements in an int, and its block count adds 255 first: a longer
// sequence wrapped to a short or negative count and was left mostly unwritten.
TEST_F(CudaFilter, SequencesOnlyAsLongAsTheKernelCounts) {
    struct row { float stop; bool admitted; };
    const row rows[] = {
        { 2147483392.0f, true },   // INT_MAX - 255: the last count whose block count fits
        { 2147483520.0f, false },  // 2^31 - 128
        { 2147483648.0f, false },  // 2^31: negative as an int
        { 4294967808.0f, false },  // 2^32 + 512: 512 as an int
    };
    for (const row & r : rows) {
        ggml_tensor * seq = ggml_arange(ctx, 0.0f, r.stop, 1.0f);
        ASSERT_EQ(seq->ne[0], (int64_t) r.stop);
        EXPECT_EQ(ggml_cuda_supports_op(860, seq), r.admitted) << seq->ne[0];
    }
}

TEST_F(CudaFilter, EmbedsOnlyPackedSinglePrecisionTimesteps) {
    ggml_tensor * m = t(GGML_TYPE_F32, 3, 5);
    ggml_tensor * column = ggml_transpose(ctx, ggml_view_2d(ctx, m, 1, 5, m->nb[1], 0)); // 5 values 12 bytes apart
    ASSERT_EQ(column->ne[0], 5);
    EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_timestep_embedding(ctx, column, 8, 10000)));
    EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_timestep_embedding(ctx, t(GGML_TYPE_F16, 5), 8, 10000)));
    EXPECT_TRUE(ggml_cuda_supports_op(860, ggml_timestep_embedding(ctx, ggml_cont(ctx, column), 8, 10000)));
}

TEST_F(CudaFilter, GathersOnlyWhatOneGridHolds) {
    // The indices of a row of src1 on the grid's y, its matrices on z.
    auto gather = [&](int64_t n_indices, int64_t ne11, int64_t ne12) {
        ggml_tensor * rows = t(GGML_TYPE_F32, 64, 10, ne11, ne12);
        return ggml_cuda_supports_op(860, ggml_get_rows(ctx, rows, t(GGML_TYPE_I32, n_indices, ne11, ne12)));
    };
    EXPECT_TRUE(gather(65535, 1, 1));
    EXPECT_TRUE(gather(4, 255, 257));
    EXPECT_FALSE(gather(65536, 1, 1));
    EXPECT_FALSE(gather(4, 256, 257));
}

TEST_F(CudaFilter, GathersRowsAndIndicesWhoseElementsAreNeighbours) {
    ggml_tensor * table = t(GGML_TYPE_F32, 16, 10, 3);
    ggml_tensor * ids = t(GGML_TYPE_I32, 8, 3);
    // Strided rows and index rows are fine.
    EXPECT_TRUE(ggml_cuda_supports_op(860, ggml_get_rows(ctx, ggml_view_3d(ctx, table, 8, 10, 3, table->nb[1], table->nb[2], 0), ids)));
    EXPECT_TRUE(ggml_cuda_supports_op(860, ggml_get_rows(ctx, table, ggml_view_2d(ctx, ids, 4, 3, ids->nb[1], 0))));
    // A transposed table or transposed indices are not.
    EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_get_rows(ctx, ggml_permute(ctx, table, 1, 0, 2, 3), ids)));
    EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_get_rows(ctx, table, ggml_transpose(ctx, t(GGML_TYPE_I32, 3, 4)))));
}

TEST_F(CudaFilter, ConcatenatesAndPadsOnlyWhatTheGridHolds) {
    auto concat = [&](int64_t ne1, int dim, bool contiguous) {
        ggml_tensor * a = t(GGML_TYPE_F32, 4, ne1);
        ggml_tensor * b = t(GGML_TYPE_F32, 4, ne1);
        if (!contiguous) {
            a = ggml_transpose(ctx, t(GGML_TYPE_F32, ne1, 4));
        }
        return ggml_cuda_supports_op(860, ggml_concat(ctx, a, b, dim));
    };
    // Contiguous sources: rows on the grid's y.
    EXPECT_TRUE(concat(65535, 0, true));
    EXPECT_FALSE(concat(65536, 0, true));
    EXPECT_FALSE(concat(40000, 1, true));
    // Along dimension 3 the two sources are copied whole; strided ones put rows on the grid's x.
    EXPECT_TRUE(concat(70000, 3, true));
    EXPECT_TRUE(concat(70000, 0, false));

    EXPECT_TRUE(ggml_cuda_supports_op(860, ggml_pad(ctx, t(GGML_TYPE_F32, 4, 65535), 4, 0, 0, 0)));
    EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_pad(ctx, t(GGML_TYPE_F32, 4, 70000), 4, 0, 0, 0)));
    EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_pad(ctx, t(GGML_TYPE_F32, 4, 2, 70000), 4, 0, 0, 0)));
    // The kernel has no dimension 3.
    EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_pad(ctx, t(GGML_TYPE_F32, 4, 2, 3, 2), 4, 0, 0, 0)));
    EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_pad(ctx, t(GGML_TYPE_F32, 4, 2, 3), 0, 0, 0, 1)));
}

TEST_F(CudaFilter, UnfoldsDataWithDenseRowsOnly) {
    auto unfold = [&](ggml_tensor * data, bool is_2D) {
        ggml_tensor * kernel = is_2D ? t(GGML_TYPE_F16, 3, 3, data->ne[2]) : t(GGML_TYPE_F16, 3, data->ne[1]);
        return ggml_cuda_supports_op(860, ggml_im2col(ctx, kernel, data, 1, 1, 1, 1, 1, 1, is_2D, GGML_TYPE_F16));
    };
    ggml_tensor * image = t(GGML_TYPE_F32, 8, 6, 4, 2);
    EXPECT_TRUE(unfold(image, true));
    // Channels and batch items may lie anywhere.
    EXPECT_TRUE(unfold(ggml_permute(ctx, image, 0, 1, 3, 2), true));
    EXPECT_TRUE(unfold(ggml_view_4d(ctx, image, 8, 6, 2, 2, image->nb[1], image->nb[2], image->nb[3], 0), true));
    // Rows with gaps between them, or columns that are not neighbours, are not.
    EXPECT_FALSE(unfold(ggml_view_4d(ctx, image, 4, 6, 4, 2, image->nb[1], image->nb[2], image->nb[3], 0), true));
    EXPECT_FALSE(unfold(ggml_permute(ctx, image, 1, 0, 2, 3), true));
    ggml_tensor * signal = t(GGML_TYPE_F32, 16, 5, 2);
    EXPECT_TRUE(unfold(ggml_view_3d(ctx, signal, 8, 5, 2, signal->nb[1], signal->nb[2], 0), false));
    EXPECT_FALSE(unfold(ggml_permute(ctx, signal, 1, 0, 2, 3), false));
    // Output rows on the grid's y, batch x channels on z.
    EXPECT_TRUE(unfold(t(GGML_TYPE_F32, 8, 65535, 1), true));
    EXPECT_FALSE(unfold(t(GGML_TYPE_F32, 8, 65536, 1), true));
    EXPECT_FALSE(unfold(t(GGML_TYPE_F32, 8, 4, 256, 256), true));
    EXPECT_FALSE(unfold(t(GGML_TYPE_F32, 8, 65536, 1), false));
}

TEST_F(CudaFilter, ViewsAlwaysAndNothingWithoutAFunction) {
    ggml_tensor * a = t(GGML_TYPE_F32, 8, 4);
    EXPECT_TRUE(ggml_cuda_supports_op(860, ggml_reshape_2d(ctx, a, 4, 8)));
    EXPECT_TRUE(ggml_cuda_supports_op(860, ggml_transpose(ctx, a)));
    EXPECT_TRUE(ggml_cuda_supports_op(860, ggml_view_1d(ctx, a, 4, 0)));
    // Products: weights the device can convert, not the others.
    EXPECT_TRUE(ggml_cuda_supports_op(860, ggml_mul_mat(ctx, t(GGML_TYPE_Q4_K, 256, 8), t(GGML_TYPE_F32, 256, 4))));
    EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_mul_mat(ctx, t(GGML_TYPE_BF16, 256, 8), t(GGML_TYPE_F32, 256, 4))));
    // Refused by the rule, whatever the dispatch has.
    EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_unary(ctx, a, GGML_UNARY_OP_ELU)));
    EXPECT_FALSE(ggml_cuda_supports_op(860, ggml_sqrt(ctx, a)));
}

} // namespace
