// ARGSORT: block (padded columns), one block per row; the indices live in shared memory, the
// values are read from device memory at each comparison.
#include "argsort.cuh"
#include "common.cuh"

template <ggml_sort_order order>
static __global__ void k_argsort_f32_i32(const float * x, int * dst, const int ncols, const int ncols_pad) {
    const int col = threadIdx.x;
    const int row = blockIdx.y;
    const float * x_row = x + (int64_t) row * ncols;
    extern __shared__ int dst_row[];

    dst_row[col] = col;
    __syncthreads();
    for (int k = 2; k <= ncols_pad; k *= 2) {
        for (int j = k / 2; j > 0; j /= 2) {
            const int ixj = col ^ j;
            if (ixj > col &&
                argsort_should_swap<order>(x_row, dst_row[col], dst_row[ixj], ncols, (col & k) == 0)) {
                const int t = dst_row[col];
                dst_row[col] = dst_row[ixj];
                dst_row[ixj] = t;
            }
            __syncthreads();
        }
    }
    if (col < ncols) {
        dst[(int64_t) row * ncols + col] = dst_row[col];
    }
}

void ggml_cuda_op_argsort(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    cudaStream_t stream = ctx.stream();
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_I32);
    GGML_ASSERT(ggml_is_contiguous(src0));

    const int ncols = (int) src0->ne[0];
    const int nrows = (int) ggml_nrows(src0);
    const int ncols_pad = argsort_pad(ncols);
    const size_t shared_mem = ncols_pad * sizeof(int);
    GGML_ASSERT(shared_mem <= ggml_cuda_info().devices[ggml_cuda_get_device()].smpb);
    // One thread per padded column.
    GGML_ASSERT(ncols_pad <= 1024 && "argsort rows are limited to 1024 columns");

    const dim3 block(ncols_pad, 1, 1);
    const dim3 grid(1, nrows, 1);
    const int order = dst->op_params[0];
    if (order == GGML_SORT_ORDER_ASC) {
        k_argsort_f32_i32<GGML_SORT_ORDER_ASC><<<grid, block, shared_mem, stream>>>(
            (const float *) src0->data, (int *) dst->data, ncols, ncols_pad);
    } else if (order == GGML_SORT_ORDER_DESC) {
        k_argsort_f32_i32<GGML_SORT_ORDER_DESC><<<grid, block, shared_mem, stream>>>(
            (const float *) src0->data, (int *) dst->data, ncols, ncols_pad);
    } else {
        GGML_ASSERT(false);
    }
}
