// Row operations on the main device that keep a row's shape or fold it to one value: SUM_ROWS (one
// warp per row) and the causal mask DIAG_MASK_INF (one thread per element). Each thread's work is
// host-callable; the warp's butterfly is replayed by the tests.
#pragma once

#include "v3-cuda-rows.cuh"

void ggml_v3_cuda_op_sum_rows(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                              const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream);
void ggml_v3_cuda_op_diag_mask_inf(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                                   const float * src0_dd, const float * src1_dd, float * dst_dd,
                                   cudaStream_t main_stream);

namespace v3_cuda {

constexpr int DIAG_MASK_BLOCK_SIZE = 32;

// Lane `lane` of the row's warp sums columns lane, lane + 32, ...
static __host__ __device__ __forceinline__ float sum_rows_lane(const float * row, int ncols, int lane) {
    float sum = 0.0f;
    for (int col = lane; col < ncols; col += WARP_SIZE) {
        sum += row[col];
    }
    return sum;
}

// Row `row` (counted over every matrix; rows_per_matrix of them each) keeps its first
// n_past + (row mod rows_per_matrix) + 1 columns.
static __host__ __device__ __forceinline__ void diag_mask_inf_thread(const float * x, float * dst, int ncols,
                                                                     int rows_per_matrix, int n_past, int row,
                                                                     int col) {
    if (col >= ncols) {
        return;
    }
    const int i = row * ncols + col;
    dst[i] = col > n_past + row % rows_per_matrix ? -INFINITY : x[i];
}

} // namespace v3_cuda
