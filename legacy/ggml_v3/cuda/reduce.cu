// SUM_ROWS and DIAG_MASK_INF on the main device: type checks, parameters and one launch each; the
// single-device path checks the launch.
#include "reduce.cuh"

namespace v3_cuda {
namespace {

__global__ void k_sum_rows_f32(const float * x, float * dst, const int ncols) {
    const int row  = blockIdx.y;
    const int lane = threadIdx.x;
    const float sum = warp_sum(sum_rows_lane(x + (size_t) row * ncols, ncols, lane));
    if (lane == 0) {
        dst[row] = sum;
    }
}

__global__ void diag_mask_inf_f32(const float * x, float * dst, const int ncols, const int rows_per_matrix,
                                  const int n_past) {
    diag_mask_inf_thread(x, dst, ncols, rows_per_matrix, n_past, blockDim.x * blockIdx.x + threadIdx.x,
                         blockDim.y * blockIdx.y + threadIdx.y);
}

} // namespace
} // namespace v3_cuda

using namespace v3_cuda;

void ggml_v3_cuda_op_sum_rows(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                              const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1;
    (void) src1_dd;
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F32);
    const int ncols = (int) src0->ne[0];
    const int nrows = (int) ggml_v3_nrows(src0);
    k_sum_rows_f32<<<dim3(1, nrows, 1), dim3(WARP_SIZE, 1, 1), 0, main_stream>>>(src0_dd, dst_dd, ncols);
}

void ggml_v3_cuda_op_diag_mask_inf(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                                   const float * src0_dd, const float * src1_dd, float * dst_dd,
                                   cudaStream_t main_stream) {
    (void) src1;
    (void) src1_dd;
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F32);
    const int ncols  = (int) src0->ne[0];
    const int nrows0 = (int) ggml_v3_nrows(src0);
    const int n_past = ggml_v3_get_op_params_i32(dst, 0);
    const dim3 block(1, DIAG_MASK_BLOCK_SIZE, 1);
    const dim3 grid(nrows0, (ncols + DIAG_MASK_BLOCK_SIZE - 1) / DIAG_MASK_BLOCK_SIZE, 1);
    diag_mask_inf_f32<<<grid, block, 0, main_stream>>>(src0_dd, dst_dd, ncols, (int) src0->ne[1], n_past);
}
