// DIAG_MASK_INF: entries right of the diagonal (shifted by n_past) become x - FLT_MAX.
#pragma once

#include "device-maths.cuh"

#include <float.h>

struct ggml_backend_cuda_context;
struct ggml_tensor;

void ggml_cuda_op_diag_mask_inf(ggml_backend_cuda_context & ctx, ggml_tensor * dst);

// A huge finite value instead of -infinity, so that a following soft-max never meets inf - inf.
GGML_CUDA_HD float diag_mask_value(float x, int col, int row, int rows_per_matrix, int n_past) {
    return col > n_past + row % rows_per_matrix ? x - FLT_MAX : x;
}
