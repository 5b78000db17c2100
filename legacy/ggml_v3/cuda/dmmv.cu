// The dequantising mat-vec kernels and their slice operation: one kernel per weight type, chosen by
// src0's type after its row-length check; the vector is read as floats for every type (no
// half-precision copy is made for F16 weights either).
#include "dmmv.cuh"
#include "v3-cuda-products.cuh"

using namespace v3_cuda;

namespace {

template <int qk, int qr, dequantize_kernel_t dequantize_kernel>
__global__ void dequantize_mul_mat_vec(const void * __restrict__ vx, const float * __restrict__ y, float * __restrict__ dst,
                                       const int ncols, const int nrows) {
    const int row = blockIdx.x * blockDim.y + threadIdx.y;
    if (row >= nrows) {
        return;
    }
    const float sum = warp_sum(dmmv_lane_sum<qk, qr, dequantize_kernel>(vx, y, ncols, row, threadIdx.x));
    if (threadIdx.x == 0) {
        dst[row] = sum;
    }
}

template <ggml_v3_type type>
__device__ __forceinline__ void dmmv_k_row(const void * vx, const float * y, float * dst, int ncols, int row) {
    const float sum = warp_sum(dmmv_k_lane_sum<type>(vx, y, ncols, row, threadIdx.x));
    if (threadIdx.x == 0) {
        dst[row] = sum;
    }
}

// Two rows per thread block: the second row of the last block may lie past the range.
__global__ void dequantize_mul_mat_vec_q2_k(const void * __restrict__ vx, const float * __restrict__ y, float * __restrict__ dst,
                                            const int ncols, const int nrows) {
    const int row = 2 * blockIdx.x + threadIdx.y;
    if (row < nrows) {
        dmmv_k_row<GGML_V3_TYPE_Q2_K>(vx, y, dst, ncols, row);
    }
}

__global__ void dequantize_mul_mat_vec_q3_k(const void * __restrict__ vx, const float * __restrict__ y, float * __restrict__ dst,
                                            const int ncols, const int nrows) {
    const int row = blockIdx.x;
    if (row < nrows) {
        dmmv_k_row<GGML_V3_TYPE_Q3_K>(vx, y, dst, ncols, row);
    }
}

__global__ void dequantize_mul_mat_vec_q4_k(const void * __restrict__ vx, const float * __restrict__ y, float * __restrict__ dst,
                                            const int ncols, const int nrows) {
    const int row = blockIdx.x;
    if (row < nrows) {
        dmmv_k_row<GGML_V3_TYPE_Q4_K>(vx, y, dst, ncols, row);
    }
}

// The grid has exactly one thread block per row, so this kernel takes no row count.
__global__ void dequantize_mul_mat_vec_q5_k(const void * __restrict__ vx, const float * __restrict__ y, float * __restrict__ dst,
                                            const int ncols) {
    dmmv_k_row<GGML_V3_TYPE_Q5_K>(vx, y, dst, ncols, blockIdx.x);
}

__global__ void dequantize_mul_mat_vec_q6_k(const void * __restrict__ vx, const float * __restrict__ y, float * __restrict__ dst,
                                            const int ncols, const int nrows) {
    const int row = blockIdx.x;
    if (row < nrows) {
        dmmv_k_row<GGML_V3_TYPE_Q6_K>(vx, y, dst, ncols, row);
    }
}

} // namespace

ggml_v3_cuda_launch ggml_v3_cuda_dmmv_launch(ggml_v3_type type, int nrows) {
    switch (type) {
        case GGML_V3_TYPE_F16:
        case GGML_V3_TYPE_Q4_0:
        case GGML_V3_TYPE_Q4_1:
        case GGML_V3_TYPE_Q5_0:
        case GGML_V3_TYPE_Q5_1:
        case GGML_V3_TYPE_Q8_0:
            return {dim3((nrows + GGML_V3_CUDA_MMV_Y - 1) / GGML_V3_CUDA_MMV_Y, 1, 1), dim3(32, GGML_V3_CUDA_MMV_Y, 1)};
        case GGML_V3_TYPE_Q2_K:
            return {dim3((nrows + 1) / 2, 1, 1), dim3(32, 2, 1)};
        case GGML_V3_TYPE_Q3_K:
        case GGML_V3_TYPE_Q4_K:
        case GGML_V3_TYPE_Q5_K:
        case GGML_V3_TYPE_Q6_K:
            return {dim3(nrows, 1, 1), dim3(32, 1, 1)};
        default:
            return {dim3(0, 0, 0), dim3(0, 0, 0)};
    }
}

GGML_V3_CUDA_DECLARE_SLICE_OP(ggml_v3_cuda_op_dequantize_mul_mat_vec) {
    GGML_V3_UNUSED(dst);
    GGML_V3_UNUSED(src1_ddq_i);
    GGML_V3_UNUSED(src1_ncols);
    GGML_V3_UNUSED(src1_padded_col_size);
    GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32);
    const int ncols = (int) src0->ne[0];
    const int nrows = (int) (row_high - row_low);
    const ggml_v3_cuda_launch l = ggml_v3_cuda_dmmv_launch(src0->type, nrows);
    const void * vx = src0_dd_i;
    const float * y = src1_ddf_i;
    switch (src0->type) {
        case GGML_V3_TYPE_F16:
            GGML_V3_ASSERT(ncols % GGML_V3_CUDA_DMMV_X == 0);
            dequantize_mul_mat_vec<1, 1, convert_f16><<<l.grid, l.block, 0, stream>>>(vx, y, dst_dd_i, ncols, nrows);
            break;
        case GGML_V3_TYPE_Q4_0:
            GGML_V3_ASSERT(ncols % GGML_V3_CUDA_DMMV_X == 0);
            dequantize_mul_mat_vec<QK4_0, 2, dequantize_q4_0><<<l.grid, l.block, 0, stream>>>(vx, y, dst_dd_i, ncols, nrows);
            break;
        case GGML_V3_TYPE_Q4_1:
            GGML_V3_ASSERT(ncols % GGML_V3_CUDA_DMMV_X == 0);
            dequantize_mul_mat_vec<QK4_1, 2, dequantize_q4_1><<<l.grid, l.block, 0, stream>>>(vx, y, dst_dd_i, ncols, nrows);
            break;
        case GGML_V3_TYPE_Q5_0:
            GGML_V3_ASSERT(ncols % GGML_V3_CUDA_DMMV_X == 0);
            dequantize_mul_mat_vec<QK5_0, 2, dequantize_q5_0><<<l.grid, l.block, 0, stream>>>(vx, y, dst_dd_i, ncols, nrows);
            break;
        case GGML_V3_TYPE_Q5_1:
            GGML_V3_ASSERT(ncols % GGML_V3_CUDA_DMMV_X == 0);
            dequantize_mul_mat_vec<QK5_1, 2, dequantize_q5_1><<<l.grid, l.block, 0, stream>>>(vx, y, dst_dd_i, ncols, nrows);
            break;
        case GGML_V3_TYPE_Q8_0:
            GGML_V3_ASSERT(ncols % GGML_V3_CUDA_DMMV_X == 0);
            dequantize_mul_mat_vec<QK8_0, 1, dequantize_q8_0><<<l.grid, l.block, 0, stream>>>(vx, y, dst_dd_i, ncols, nrows);
            break;
        case GGML_V3_TYPE_Q2_K:
            GGML_V3_ASSERT(ncols % QK_K == 0);
            dequantize_mul_mat_vec_q2_k<<<l.grid, l.block, 0, stream>>>(vx, y, dst_dd_i, ncols, nrows);
            break;
        case GGML_V3_TYPE_Q3_K:
            GGML_V3_ASSERT(ncols % QK_K == 0);
            dequantize_mul_mat_vec_q3_k<<<l.grid, l.block, 0, stream>>>(vx, y, dst_dd_i, ncols, nrows);
            break;
        case GGML_V3_TYPE_Q4_K:
            GGML_V3_ASSERT(ncols % QK_K == 0);
            dequantize_mul_mat_vec_q4_k<<<l.grid, l.block, 0, stream>>>(vx, y, dst_dd_i, ncols, nrows);
            break;
        case GGML_V3_TYPE_Q5_K:
            GGML_V3_ASSERT(ncols % QK_K == 0);
            dequantize_mul_mat_vec_q5_k<<<l.grid, l.block, 0, stream>>>(vx, y, dst_dd_i, ncols);
            break;
        case GGML_V3_TYPE_Q6_K:
            GGML_V3_ASSERT(ncols % QK_K == 0);
            dequantize_mul_mat_vec_q6_k<<<l.grid, l.block, 0, stream>>>(vx, y, dst_dd_i, ncols, nrows);
            break;
        default:
            GGML_V3_FAIL();
    }
}
