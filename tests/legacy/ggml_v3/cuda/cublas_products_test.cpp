// The cuBLAS products' host decisions, with fabricated tensors and capabilities: which slices
// multiply in half precision, when the batched product needs its pointer table, and the table the
// device builds (run thread by thread on the host).
#if QLFN_TEST_CUDA_BUILT

#include "../v3-test-context.h"

#include "cuda/cublas-products.cuh"

#include <gtest/gtest.h>

namespace {

// Gives each test a fresh context without tensor data, in which operands can be as large as 4096 x
// 4096 within one megabyte.
class V3CudaCublas : public testing::Test {
protected:
    // Shapes only: the decisions read no data.
    void SetUp() override { ctx = v3_make_context(1 << 20, nullptr, true); }
    // The tensor belongs to ctx, so the returned pointer must not be freed and is valid only as
    // long as the fixture.
    ggml_v3_tensor * t2(ggml_v3_type type, int64_t ne0, int64_t ne1) { return ggml_v3_new_tensor_2d(ctx.get(), type, ne0, ne1); }
    v3_context_ptr ctx;
};

// Starts from accepted cases and then breaks one condition at a time, so each refusal has a single
// cause.
TEST_F(V3CudaCublas, HalfPrecisionSliceNeedsVoltaAWholeContiguousWeightAndDefaultPrecision) {
    ggml_v3_tensor * q4_0 = t2(GGML_V3_TYPE_Q4_0, 4096, 4096);
    ggml_v3_tensor * f16 = t2(GGML_V3_TYPE_F16, 256, 64);
    ggml_v3_tensor * f32 = t2(GGML_V3_TYPE_F32, 256, 64);
    ggml_v3_tensor * dst = t2(GGML_V3_TYPE_F32, 4096, 512);
    // The last two arguments are the device's compute capability and the number of weight rows in
    // the slice. All 4096 rows of a quantised weight qualify.
    EXPECT_TRUE(ggml_v3_cuda_cublas_uses_half(q4_0, dst, 860, 4096));
    // Capability 700 is the boundary and is itself accepted.
    EXPECT_TRUE(ggml_v3_cuda_cublas_uses_half(f16, dst, 700, 64));
    EXPECT_FALSE(ggml_v3_cuda_cublas_uses_half(q4_0, dst, 610, 4096)) << "below capability 7.0";
    EXPECT_FALSE(ggml_v3_cuda_cublas_uses_half(q4_0, dst, 860, 2048)) << "a split slice holds fewer rows than the weight";
    EXPECT_FALSE(ggml_v3_cuda_cublas_uses_half(f32, dst, 860, 64)) << "F32 weights stay in single precision";
    ggml_v3_tensor * view = ggml_v3_transpose(ctx.get(), f16);
    // The row count is the view's own, 256, so the slice counts as whole and only the transposed
    // strides can cause the refusal.
    EXPECT_FALSE(ggml_v3_cuda_cublas_uses_half(view, dst, 860, view->ne[1])) << "a non-contiguous weight";
    // This must be the last check, because it changes the dst that the earlier ones share. A new
    // tensor's parameters are zero, which is the default precision.
    dst->op_params[0] = 1;
    EXPECT_FALSE(ggml_v3_cuda_cublas_uses_half(q4_0, dst, 860, 4096)) << "a precision other than the default";
}

TEST_F(V3CudaCublas, BatchedProductUsesOneStridedCallUnlessItBroadcastsOrHasGaps) {
    ggml_v3_tensor * w = ggml_v3_new_tensor_3d(ctx.get(), GGML_V3_TYPE_F16, 64, 32, 2);
    ggml_v3_tensor * x = ggml_v3_new_tensor_3d(ctx.get(), GGML_V3_TYPE_F32, 64, 8, 2);
    EXPECT_TRUE(ggml_v3_cuda_batched_is_strided(w, x));
    // Eight src1 matrices over two weight matrices means each weight is used four times, which one
    // constant stride per operand cannot express.
    ggml_v3_tensor * xb = ggml_v3_new_tensor_3d(ctx.get(), GGML_V3_TYPE_F32, 64, 8, 8); // r2 = 4
    EXPECT_FALSE(ggml_v3_cuda_batched_is_strided(w, xb));
    // Matrices of a 4-d view with a gap between dimension 2 and 3.
    ggml_v3_tensor * big = ggml_v3_new_tensor_4d(ctx.get(), GGML_V3_TYPE_F32, 64, 8, 3, 2);
    // Takes two of the three planes in each sample. A plane is 2048 bytes, so the third matrix
    // starts at 6144 instead of 4096, and no single stride reaches all four.
    ggml_v3_tensor * gap = ggml_v3_view_4d(ctx.get(), big, 64, 8, 2, 2, big->nb[1], big->nb[2], big->nb[3], 0);
    ggml_v3_tensor * w4 = ggml_v3_new_tensor_4d(ctx.get(), GGML_V3_TYPE_F16, 64, 32, 2, 2);
    EXPECT_FALSE(ggml_v3_cuda_batched_is_strided(w4, gap));
    // The same shape without the gap is accepted, which shows that the gap and not the fourth
    // dimension caused the refusal above.
    ggml_v3_tensor * x4 = ggml_v3_new_tensor_4d(ctx.get(), GGML_V3_TYPE_F32, 64, 8, 2, 2);
    EXPECT_TRUE(ggml_v3_cuda_batched_is_strided(w4, x4));
}

// The half copy of src1 is read at src1's own strides (pointer table and leading dimension): it must
// hold every value up to the last element of the last matrix, and nothing past src1's data.
TEST_F(V3CudaCublas, BatchedProductConvertsSrc1UpToItsLastElement) {
    ggml_v3_tensor * base = ggml_v3_new_tensor_4d(ctx.get(), GGML_V3_TYPE_F32, 64, 8, 4, 2);
    struct layout {
        const char *     name;
        ggml_v3_tensor * src1;
    };
    // All views share one base of 4096 values but differ in where their last element lies and how
    // much unused space precedes it.
    const layout layouts[] = {
        { "dense", base },
        { "rows and planes swapped", ggml_v3_permute(ctx.get(), base, 0, 2, 1, 3) },
        { "half of each row", ggml_v3_view_4d(ctx.get(), base, 32, 8, 4, 2, base->nb[1], base->nb[2], base->nb[3], 0) },
        { "first rows of each plane", ggml_v3_view_4d(ctx.get(), base, 64, 3, 4, 2, base->nb[1], base->nb[2], base->nb[3], 0) },
        { "first planes of each sample", ggml_v3_view_4d(ctx.get(), base, 64, 8, 2, 2, base->nb[1], base->nb[2], base->nb[3], 0) },
    };
    for (const layout & l : layouts) {
        const ggml_v3_tensor * x = l.src1;
        // The furthest value the product reads: the last column of the last matrix.
        const int64_t last_matrix = (int64_t) (((x->ne[2] - 1) * x->nb[2] + (x->ne[3] - 1) * x->nb[3]) / x->nb[0]);
        // For the half rows this is 3584 + 7 * 64 + 32 = 4064, although the view has only 2048
        // elements. Converting just the element count would leave the later matrices without
        // values.
        const int64_t reach = last_matrix + (x->ne[1] - 1) * (int64_t) (x->nb[1] / x->nb[0]) + x->ne[0];
        const int64_t values = ggml_v3_cuda_batched_src1_values(x);
        EXPECT_GE(values, reach) << l.name;
        // The upper bound keeps the conversion inside the data: 4064 floats are 16256 bytes,
        // exactly the half-row view's extent.
        EXPECT_LE(values * (int64_t) sizeof(float), (int64_t) ggml_v3_nbytes(x)) << l.name;
    }
}

TEST_F(V3CudaCublas, SliceNeedsAllThreeOperands) {
    ggml_v3_tensor * w = t2(GGML_V3_TYPE_F32, 64, 16);
    ggml_v3_tensor * x = t2(GGML_V3_TYPE_F32, 64, 4);
    ggml_v3_tensor * d = ggml_v3_mul_mat(ctx.get(), w, x);
    // This and f only provide non-null addresses. Each call below leaves out one operand, so the
    // message shows which check stopped it, and it must do so before the null stream is used.
    const char * some = "";
    float f = 0.0f;
    EXPECT_DEATH(ggml_v3_cuda_op_mul_mat_cublas(w, x, d, nullptr, &f, nullptr, &f, 0, 16, 4, 512, nullptr),
                 "src0_dd_i != nullptr");
    EXPECT_DEATH(ggml_v3_cuda_op_mul_mat_cublas(w, x, d, some, nullptr, nullptr, &f, 0, 16, 4, 512, nullptr),
                 "src1_ddf_i != nullptr");
    EXPECT_DEATH(ggml_v3_cuda_op_mul_mat_cublas(w, x, d, some, &f, nullptr, nullptr, 0, 16, 4, 512, nullptr),
                 "dst_dd_i != nullptr");
}

TEST(V3CudaCublasPointers, TableHoldsTheBroadcastMatrixOfEveryPair) {
    // With r3 = 2 both values of i13 share one weight sample, and with r2 = 2 neighbouring values
    // of i12 share one weight matrix.
    const int ne12 = 4, ne13 = 2, r2 = 2, r3 = 2, ne23 = ne12 * ne13;
    // The strides all differ, so a pointer built with the wrong one does not match.
    const size_t nb02 = 1000, nb03 = 5000, nb12 = 300, nb13 = 7000, nbd2 = 40, nbd3 = 900;
    // Invented addresses are enough, since the table is built by address arithmetic and nothing is
    // read through them.
    const __half * src0 = (const __half *) 0x10000;
    const __half * src1 = (const __half *) 0x20000;
    char * dst = (char *) 0x30000;
    // One table serves both sources: entries 0 to 7 are the weight matrices and 8 to 15 the src1
    // matrices.
    std::vector<const void *> src(2 * ne23, nullptr);
    std::vector<void *> out(ne23, nullptr);
    // If the extra column did write, its first index would be 2 * 4 = 8, which lands on the src1
    // half of the table and past the end of out.
    for (int i13 = 0; i13 < ne13 + 1; ++i13) { // one column of threads past the batch does nothing
        for (int i12 = 0; i12 < ne12; ++i12) {
            v3_cuda::compute_batched_ptrs_thread(src0, src1, dst, src.data(), out.data(), ne12, ne13, ne23, nb02, nb03,
                                                 nb12, nb13, nbd2, nbd3, r2, r3, i13, i12);
        }
    }
    for (int i13 = 0; i13 < ne13; ++i13) {
        for (int i12 = 0; i12 < ne12; ++i12) {
            const int i = i12 + i13 * ne12;
            // For i12 = 3 and i13 = 1, entry 7 is src0 + 1000, entry 15 is src1 + 900 + 7000, and
            // out[7] is dst + 120 + 900.
            EXPECT_EQ(src[i], (const char *) src0 + (i12 / r2) * nb02 + (i13 / r3) * nb03) << i12 << "," << i13;
            EXPECT_EQ(src[ne23 + i], (const char *) src1 + i12 * nb12 + i13 * nb13) << i12 << "," << i13;
            EXPECT_EQ(out[i], dst + i12 * nbd2 + i13 * nbd3) << i12 << "," << i13;
        }
    }
}

} // namespace

#endif
