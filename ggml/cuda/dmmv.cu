// The dequantising mat-vec kernels: one warp per row (two rows per CUDA block for Q2_K), the lanes'
// partial sums added by a butterfly across the warp, lane 0 writing the row's result.
#include "dmmv.cuh"

#include "common.cuh"

template <int qk, int qr, dequantize_kernel_t dequantize_kernel>
static __global__ void dequantize_mul_mat_vec(const void * __restrict__ vx, const float * __restrict__ y, float * __restrict__ dst,
                                              const int ncols, const int nrows) {
    const int row = blockIdx.x * blockDim.y + threadIdx.y;
    if (row >= nrows) {
        return;
    }
    const float tmp = warp_reduce_sum(dmmv_lane_sum<qk, qr, dequantize_kernel>(vx, y, ncols, row, threadIdx.x));
    if (threadIdx.x == 0) {
        dst[row] = tmp;
    }
}

template <ggml_type type>
static __global__ void dequantize_mul_mat_vec_k(const void * __restrict__ vx, const float * __restrict__ y, float * __restrict__ dst,
                                                const int ncols, const int nrows) {
    const int row = blockIdx.x * blockDim.y + threadIdx.y;
    if (row >= nrows) {
        return;
    }
    const float tmp = warp_reduce_sum(dmmv_lane_sum_K<type>(vx, y, ncols, row, threadIdx.x));
    if (threadIdx.x == 0) {
        dst[row] = tmp;
    }
}

template <int qk, int qr, dequantize_kernel_t dequantize_kernel>
static void dmmv_cuda(const void * vx, const float * y, float * dst, const int ncols, const int nrows, cudaStream_t stream) {
    GGML_ASSERT(ncols % GGML_CUDA_DMMV_X == 0);
    dequantize_mul_mat_vec<qk, qr, dequantize_kernel><<<nrows, dim3(WARP_SIZE, 1, 1), 0, stream>>>(vx, y, dst, ncols, nrows);
}

template <ggml_type type>
static void dmmv_k_cuda(const void * vx, const float * y, float * dst, const int ncols, const int nrows, cudaStream_t stream) {
    GGML_ASSERT(ncols % QK_K == 0);
    const int rows_per_block = type == GGML_TYPE_Q2_K ? 2 : 1;
    const int nblocks = (nrows + rows_per_block - 1) / rows_per_block;
    dequantize_mul_mat_vec_k<type><<<nblocks, dim3(WARP_SIZE, rows_per_block, 1), 0, stream>>>(vx, y, dst, ncols, nrows);
}

void ggml_cuda_op_dequantize_mul_mat_vec(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1,
                                         ggml_tensor * dst, const char * src0_dd_i, const float * src1_ddf_i, const char * src1_ddq_i,
                                         float * dst_dd_i, const int64_t row_low, const int64_t row_high, const int64_t src1_ncols,
                                         const int64_t src1_padded_row_size, cudaStream_t stream) {
    (void) ctx;
    (void) dst;
    (void) src1_ddq_i;
    (void) src1_ncols;
    (void) src1_padded_row_size;
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    const int ncols = (int) src0->ne[0];
    const int nrows = (int) (row_high - row_low);
    switch (src0->type) {
        case GGML_TYPE_F16:  dmmv_cuda<1, 1, convert_f16>(src0_dd_i, src1_ddf_i, dst_dd_i, ncols, nrows, stream); break;
        case GGML_TYPE_Q4_0: dmmv_cuda<QK4_0, 2, dequantize_q4_0>(src0_dd_i, src1_ddf_i, dst_dd_i, ncols, nrows, stream); break;
        case GGML_TYPE_Q4_1: dmmv_cuda<QK4_1, 2, dequantize_q4_1>(src0_dd_i, src1_ddf_i, dst_dd_i, ncols, nrows, stream); break;
        case GGML_TYPE_Q5_0: dmmv_cuda<QK5_0, 2, dequantize_q5_0>(src0_dd_i, src1_ddf_i, dst_dd_i, ncols, nrows, stream); break;
        case GGML_TYPE_Q5_1: dmmv_cuda<QK5_1, 2, dequantize_q5_1>(src0_dd_i, src1_ddf_i, dst_dd_i, ncols, nrows, stream); break;
        case GGML_TYPE_Q8_0: dmmv_cuda<QK8_0, 1, dequantize_q8_0>(src0_dd_i, src1_ddf_i, dst_dd_i, ncols, nrows, stream); break;
        case GGML_TYPE_Q2_K: dmmv_k_cuda<GGML_TYPE_Q2_K>(src0_dd_i, src1_ddf_i, dst_dd_i, ncols, nrows, stream); break;
        case GGML_TYPE_Q3_K: dmmv_k_cuda<GGML_TYPE_Q3_K>(src0_dd_i, src1_ddf_i, dst_dd_i, ncols, nrows, stream); break;
        case GGML_TYPE_Q4_K: dmmv_k_cuda<GGML_TYPE_Q4_K>(src0_dd_i, src1_ddf_i, dst_dd_i, ncols, nrows, stream); break;
        case GGML_TYPE_Q5_K: dmmv_k_cuda<GGML_TYPE_Q5_K>(src0_dd_i, src1_ddf_i, dst_dd_i, ncols, nrows, stream); break;
        case GGML_TYPE_Q6_K: dmmv_k_cuda<GGML_TYPE_Q6_K>(src0_dd_i, src1_ddf_i, dst_dd_i, ncols, nrows, stream); break;
        default: GGML_ASSERT(false); break;
    }
}
