// SUM_ROWS: the sum of every F32 row, one warp per row.
#pragma once

#include "device-maths.cuh"

struct ggml_backend_cuda_context;
struct ggml_tensor;

void ggml_cuda_op_sum_rows(ggml_backend_cuda_context & ctx, ggml_tensor * dst);

// Lane l's share before the butterfly: columns l, l + 32, ... in order.
GGML_CUDA_HD float sum_rows_lane(const float * x_row, int ncols, int lane) {
    float sum = 0.0f;
    for (int c = lane; c < ncols; c += 32) {
        sum += x_row[c];
    }
    return sum;
}
