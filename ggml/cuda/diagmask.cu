// DIAG_MASK_INF: one thread per element, blocks of 32 columns of one row.
#include "diagmask.cuh"
#include "common.cuh"

static __global__ void diag_mask_inf_f32(const float * x, float * dst, const int ncols, const int rows_per_channel,
                                         const int n_past) {
    const int col = blockDim.y * blockIdx.y + threadIdx.y;
    const int row = blockDim.x * blockIdx.x + threadIdx.x;
    if (col >= ncols) {
        return;
    }
    const int64_t i = (int64_t) row * ncols + col;
    dst[i] = diag_mask_value(x[i], col, row, rows_per_channel, n_past);
}

void ggml_cuda_op_diag_mask_inf(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    cudaStream_t stream = ctx.stream();
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    // The kernel indexes packed rows.
    GGML_ASSERT(ggml_is_contiguous(src0) && ggml_is_contiguous(dst));

    const int ncols = (int) src0->ne[0];
    const int nrows = (int) ggml_nrows(src0);
    const int n_past = dst->op_params[0];
    const dim3 block_dims(1, 32, 1);
    const dim3 block_nums(nrows, (ncols + 31) / 32, 1);
    diag_mask_inf_f32<<<block_nums, block_dims, 0, stream>>>((const float *) src0->data, (float *) dst->data, ncols,
                                                             (int) src0->ne[1], n_past);
}
