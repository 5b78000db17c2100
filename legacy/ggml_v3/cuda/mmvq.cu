// The quantised mat-vec kernel and its slice operation. The kernel is one template over the weight
// block's constants and dot (the Part's parameters: values per block, units per block, block type,
// units per call, dot); the slice operation picks the instance by src0's type after the row count
// and row-length checks.
#include "mmvq.cuh"
#include "v3-cuda-products.cuh"

using namespace v3_cuda;

namespace {

template <int qk, int qi, typename block_q_t, int vdr, vec_dot_q_cuda_t vec_dot_q_cuda>
__global__ void mul_mat_vec_q(const void * __restrict__ vx, const void * __restrict__ vy, float * __restrict__ dst,
                              const int ncols, const int nrows) {
    const int row = blockIdx.x * blockDim.y + threadIdx.y;
    if (row >= nrows) {
        return;
    }
    float sum = vec_dot_row_lane<qk, qi, block_q_t, vdr, vec_dot_q_cuda>(vx, (const block_q8_1 *) vy, ncols, row, threadIdx.x);
    sum = warp_sum(sum);
    if (threadIdx.x == 0) {
        dst[row] = sum;
    }
}

// The instance of a type, its constants from the one table the host tests read too.
template <ggml_v3_type type>
void mul_mat_vec_q_cuda(const void * vx, const void * vy, float * dst, int ncols, int nrows, cudaStream_t stream) {
    typedef q_type<type> T;
    if (type == GGML_V3_TYPE_IQ2_XXS || type == GGML_V3_TYPE_IQ2_XS) {
        upload_iq2_tables();
    }
    mul_mat_vec_q<T::qk, T::qi, typename T::block, T::vdr, T::vec_dot><<<dim3(nrows, 1, 1), dim3(32, 1, 1), 0, stream>>>(
        vx, vy, dst, ncols, nrows);
}

} // namespace

GGML_V3_CUDA_DECLARE_SLICE_OP(ggml_v3_cuda_op_mul_mat_vec_q) {
    GGML_V3_UNUSED(dst);
    GGML_V3_UNUSED(src1_ddf_i);
    GGML_V3_UNUSED(src1_ncols);
    GGML_V3_UNUSED(src1_padded_col_size);
    GGML_V3_ASSERT(ggml_v3_nrows(src1) == 1);
    const int ncols = (int) src0->ne[0];
    const int nrows = (int) (row_high - row_low);
    const void * vx = src0_dd_i;
    const void * vy = src1_ddq_i;
    switch (src0->type) {
        case GGML_V3_TYPE_Q4_0:
            GGML_V3_ASSERT(ncols % QK4_0 == 0);
            mul_mat_vec_q_cuda<GGML_V3_TYPE_Q4_0>(vx, vy, dst_dd_i, ncols, nrows, stream);
            break;
        case GGML_V3_TYPE_Q4_1:
            GGML_V3_ASSERT(ncols % QK4_1 == 0);
            mul_mat_vec_q_cuda<GGML_V3_TYPE_Q4_1>(vx, vy, dst_dd_i, ncols, nrows, stream);
            break;
        case GGML_V3_TYPE_Q5_0:
            GGML_V3_ASSERT(ncols % QK5_0 == 0);
            mul_mat_vec_q_cuda<GGML_V3_TYPE_Q5_0>(vx, vy, dst_dd_i, ncols, nrows, stream);
            break;
        case GGML_V3_TYPE_Q5_1:
            GGML_V3_ASSERT(ncols % QK5_1 == 0);
            mul_mat_vec_q_cuda<GGML_V3_TYPE_Q5_1>(vx, vy, dst_dd_i, ncols, nrows, stream);
            break;
        case GGML_V3_TYPE_Q8_0:
            GGML_V3_ASSERT(ncols % QK8_0 == 0);
            mul_mat_vec_q_cuda<GGML_V3_TYPE_Q8_0>(vx, vy, dst_dd_i, ncols, nrows, stream);
            break;
        case GGML_V3_TYPE_Q2_K:
            GGML_V3_ASSERT(ncols % QK_K == 0);
            mul_mat_vec_q_cuda<GGML_V3_TYPE_Q2_K>(vx, vy, dst_dd_i, ncols, nrows, stream);
            break;
        case GGML_V3_TYPE_Q3_K:
            GGML_V3_ASSERT(ncols % QK_K == 0);
            mul_mat_vec_q_cuda<GGML_V3_TYPE_Q3_K>(vx, vy, dst_dd_i, ncols, nrows, stream);
            break;
        case GGML_V3_TYPE_Q4_K:
            GGML_V3_ASSERT(ncols % QK_K == 0);
            mul_mat_vec_q_cuda<GGML_V3_TYPE_Q4_K>(vx, vy, dst_dd_i, ncols, nrows, stream);
            break;
        case GGML_V3_TYPE_Q5_K:
            GGML_V3_ASSERT(ncols % QK_K == 0);
            mul_mat_vec_q_cuda<GGML_V3_TYPE_Q5_K>(vx, vy, dst_dd_i, ncols, nrows, stream);
            break;
        case GGML_V3_TYPE_Q6_K:
            GGML_V3_ASSERT(ncols % QK_K == 0);
            mul_mat_vec_q_cuda<GGML_V3_TYPE_Q6_K>(vx, vy, dst_dd_i, ncols, nrows, stream);
            break;
        case GGML_V3_TYPE_IQ2_XXS:
            GGML_V3_ASSERT(ncols % QK_K == 0);
            mul_mat_vec_q_cuda<GGML_V3_TYPE_IQ2_XXS>(vx, vy, dst_dd_i, ncols, nrows, stream);
            break;
        case GGML_V3_TYPE_IQ2_XS:
            GGML_V3_ASSERT(ncols % QK_K == 0);
            mul_mat_vec_q_cuda<GGML_V3_TYPE_IQ2_XS>(vx, vy, dst_dd_i, ncols, nrows, stream);
            break;
        default:
            GGML_V3_FAIL();
    }
}
