// The operation functions' checks of shapes and types, which stop the process before any device
// work (so they run here without a device): each refusal with its own text.
#include "cpy.cuh"
#include "dmmv.cuh"
#include "getrows.cuh"
#include "mmq.cuh"
#include "mmvq.cuh"

#include <gtest/gtest.h>

namespace {

// Tensors carry shapes and types but no data, because the context is created with no_alloc set,
// and the null data pointers passed below are enough as long as each check fires first.
// EXPECT_DEATH runs its statement in a child process, so a refusal leaves the fixture usable for
// the next expectation.
class CudaOpChecks : public testing::Test {
  protected:
    void SetUp() override {
        ggml_init_params params = {16 * 1024 * 1024, nullptr, true};
        ctx_ = ggml_init(params);
    }
    void TearDown() override { ggml_free(ctx_); }

    ggml_tensor * tensor(ggml_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1) {
        return ggml_new_tensor_3d(ctx_, type, ne0, ne1, ne2);
    }

    ggml_context *            ctx_ = nullptr;
    ggml_backend_cuda_context cuda_{0};
};

// 4100 columns leave a remainder of 4 over blocks of 32, and both the vector and the matrix
// product must refuse it with the same condition text.
TEST_F(CudaOpChecks, QuantisedProductsNeedWholeActivationBlocks) {
    ggml_tensor * src0 = tensor(GGML_TYPE_Q4_0, 4096, 8);
    ggml_tensor * src1 = tensor(GGML_TYPE_F32, 4100, 2); // not a multiple of 32
    ggml_tensor * dst = tensor(GGML_TYPE_F32, 8, 2);
    EXPECT_DEATH(ggml_cuda_op_mul_mat_vec_q(cuda_, src0, src1, dst, nullptr, nullptr, nullptr, nullptr, 0, 8, 2, 4608, nullptr),
                 "ne10 % QK8_1 == 0");
    EXPECT_DEATH(ggml_cuda_op_mul_mat_q(cuda_, src0, src1, dst, nullptr, nullptr, nullptr, nullptr, 0, 8, 2, 4608, nullptr),
                 "ne10 % QK8_1 == 0");
}

// Each call passes the checks expected by the calls before it, so the matched text belongs to the
// next one.
TEST_F(CudaOpChecks, DequantisingMatVecRefusals) {
    ggml_tensor * dst = tensor(GGML_TYPE_F32, 4);
    ggml_tensor * y = tensor(GGML_TYPE_F32, 4096);
    auto run = [&](ggml_tensor * src0, ggml_tensor * src1) {
        ggml_cuda_op_dequantize_mul_mat_vec(cuda_, src0, src1, dst, nullptr, nullptr, nullptr, nullptr, 0, 4, 1, 4096, nullptr);
    };
    EXPECT_DEATH(run(tensor(GGML_TYPE_Q4_0, 4096, 4), tensor(GGML_TYPE_F16, 4096)), "src1->type == GGML_TYPE_F32");
    EXPECT_DEATH(run(tensor(GGML_TYPE_F16, 100, 4), y), "ncols % GGML_CUDA_DMMV_X == 0");
    ggml_tensor * q4_k = tensor(GGML_TYPE_Q4_K, 4096, 4);
    // 4128 leaves 32 over for a QK_K of 256. Changing the field after creation keeps the strides
    // laid out for 4096 columns.
    q4_k->ne[0] = 4096 + 32; // a row length the K formats cannot take (only ne[0] is read)
    EXPECT_DEATH(run(q4_k, y), "ncols % QK_K == 0");
    EXPECT_DEATH(run(tensor(GGML_TYPE_F32, 4096, 4), y), "false");
}

// The parentheses are escaped because the expected text is a regular expression.
TEST_F(CudaOpChecks, CopyRefusals) {
    ggml_tensor * a = tensor(GGML_TYPE_F32, 64);
    EXPECT_DEATH(ggml_cuda_cpy(cuda_, a, tensor(GGML_TYPE_F32, 32)), "ne == ggml_nelements\\(src1\\)");
    ggml_tensor * q = tensor(GGML_TYPE_Q4_0, 64);
    EXPECT_DEATH(ggml_cuda_cpy(cuda_, q, a), "ggml_cuda_cpy: unsupported type combination \\(q4_0 to f32\\)");
    EXPECT_DEATH(ggml_cuda_cpy_fn(q, a), "ggml_cuda_cpy_fn: unsupported type combination \\(q4_0 to f32\\)");
    EXPECT_NE(ggml_cuda_cpy_fn(a, tensor(GGML_TYPE_Q8_0, 64)), nullptr);
    // Both formats pack 32 values into blocks of equal size, so sizes alone would not reveal a
    // shared copy function.
    EXPECT_NE(ggml_cuda_cpy_fn(a, tensor(GGML_TYPE_IQ4_NL, 64)), ggml_cuda_cpy_fn(a, tensor(GGML_TYPE_Q4_0, 64)));
}

TEST_F(CudaOpChecks, RowGatheringRefusals) {
    auto node = [&](ggml_type src0_type, ggml_type index_type) {
        ggml_tensor * src0 = tensor(src0_type, 256, 4);
        // ggml_get_rows itself insists on I32 indices, so the node is built with valid ones and
        // its index source swapped afterwards.
        ggml_tensor * dst = ggml_get_rows(ctx_, src0, tensor(GGML_TYPE_I32, 3));
        dst->src[1] = tensor(index_type, 3);
        return dst;
    };
    EXPECT_DEATH(ggml_cuda_op_get_rows(cuda_, node(GGML_TYPE_F32, GGML_TYPE_F32)), "src1->type == GGML_TYPE_I32");
    ggml_tensor * f16_dst = node(GGML_TYPE_F32, GGML_TYPE_I32);
    f16_dst->type = GGML_TYPE_F16;
    EXPECT_DEATH(ggml_cuda_op_get_rows(cuda_, f16_dst), "dst->type == GGML_TYPE_F32");
    EXPECT_DEATH(ggml_cuda_op_get_rows(cuda_, node(GGML_TYPE_Q4_K, GGML_TYPE_I32)), "ggml_cuda_op_get_rows: unsupported type: q4_K");
    EXPECT_DEATH(ggml_cuda_op_get_rows(cuda_, node(GGML_TYPE_BF16, GGML_TYPE_I32)), "unsupported type: bf16");
}

} // namespace
