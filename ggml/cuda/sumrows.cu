// SUM_ROWS: grid (rows), block of one warp; lanes stride over the row, the butterfly sums them.
#include "sumrows.cuh"
#include "common.cuh"

static __global__ void k_sum_rows_f32(const float * x, float * dst, const int ncols) {
    const int row = blockIdx.x;
    const int lane = threadIdx.x;
    const float sum = warp_reduce_sum(sum_rows_lane(x + (int64_t) row * ncols, ncols, lane));
    if (lane == 0) {
        dst[row] = sum;
    }
}

void ggml_cuda_op_sum_rows(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    cudaStream_t stream = ctx.stream();
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(ggml_is_contiguous(src0));
    const int ncols = (int) src0->ne[0];
    const int nrows = (int) ggml_nrows(src0);
    k_sum_rows_f32<<<nrows, WARP_SIZE, 0, stream>>>((const float *) src0->data, (float *) dst->data, ncols);
}
