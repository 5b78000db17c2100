// ARGSORT on the main device: type and shape checks, the order from the node's word 0, one block per
// row sorting in place in the destination row.
#include "argsort.cuh"

namespace v3_cuda {
namespace {

template <ggml_v3_sort_order order>
__global__ void k_argsort_f32_i32(const float * x, int * dst, const int ncols) {
    const int col = threadIdx.x;
    const int row = blockIdx.y;
    const float * x_row = x + (size_t) row * ncols;
    int * dst_row = dst + (size_t) row * ncols;
    dst_row[col] = col;
    __syncthreads();
    for (int k = 2; k <= ncols; k *= 2) {
        for (int j = k / 2; j > 0; j /= 2) {
            argsort_step<order>(x_row, dst_row, k, j, col);
            __syncthreads();
        }
    }
}

} // namespace
} // namespace v3_cuda

using namespace v3_cuda;

void ggml_v3_cuda_op_argsort(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                             const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1;
    (void) src1_dd;
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_I32);
    const int ncols = (int) src0->ne[0];
    const int nrows = (int) ggml_v3_nrows(src0);
    const int order = ggml_v3_get_op_params_i32(dst, 0);
    GGML_V3_ASSERT((ncols & (ncols - 1)) == 0);
    const dim3 block(ncols, 1, 1);
    const dim3 grid(1, nrows, 1);
    int * dst_i32 = (int *) dst_dd;
    if (order == GGML_V3_SORT_ASC) {
        k_argsort_f32_i32<GGML_V3_SORT_ASC><<<grid, block, 0, main_stream>>>(src0_dd, dst_i32, ncols);
    } else if (order == GGML_V3_SORT_DESC) {
        k_argsort_f32_i32<GGML_V3_SORT_DESC><<<grid, block, 0, main_stream>>>(src0_dd, dst_i32, ncols);
    } else {
        GGML_V3_ASSERT(false);
    }
}
