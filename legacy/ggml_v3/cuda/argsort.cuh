// ARGSORT on the main device: each row of F32 values sorted into the I32 column order that makes
// them ascending or descending, one block per row and one thread per column (the row length must
// be a power of two). The sort is bitonic; each of its steps is host-callable.
#pragma once

#include "v3-cuda-rows.cuh"

void ggml_v3_cuda_op_argsort(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                             const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream);

namespace v3_cuda {

// Step (k, j) of the bitonic network at thread `col`: the thread owning the lower column of a pair
// puts the pair in order, ascending in blocks where col & k is clear and descending elsewhere (for
// the requested order; reversed for the descending sort). Pairs of one step are disjoint.
template <ggml_v3_sort_order order>
static __host__ __device__ __forceinline__ void argsort_step(const float * x_row, int * dst_row, int k, int j,
                                                             int col) {
    const int ixj = col ^ j;
    if (ixj <= col) {
        return;
    }
    const float a = x_row[dst_row[col]];
    const float b = x_row[dst_row[ixj]];
    const bool  up = (col & k) == 0;
    const bool  out_of_order = order == GGML_V3_SORT_ASC ? (up ? a > b : a < b) : (up ? a < b : a > b);
    if (out_of_order) {
        const int t = dst_row[col];
        dst_row[col] = dst_row[ixj];
        dst_row[ixj] = t;
    }
}

} // namespace v3_cuda
