// ARGSORT: the permutation that sorts each F32 row ascending or descending, by a bitonic network
// over the indices of one row in one block (rows of up to 1024 columns).
#pragma once

#include "device-maths.cuh"
#include "ggml.h"

struct ggml_backend_cuda_context;
struct ggml_tensor;

void ggml_cuda_op_argsort(ggml_backend_cuda_context & ctx, ggml_tensor * dst);

// The smallest power of two not below n (1 for n <= 1).
GGML_CUDA_HD int argsort_pad(int n) {
    int p = 1;
    while (p < n) {
        p *= 2;
    }
    return p;
}

// One compare-exchange of slots col < ixj in step k of the network: padding indices (>= ncols)
// always move behind the real ones; comparisons are strict, so NaN never swaps.
template <ggml_sort_order order>
GGML_CUDA_HD bool argsort_should_swap(const float * x_row, int a, int b, int ncols, bool ascending_run) {
    auto before = [&](int i, int j) {  // i belongs strictly before j in the order
        return order == GGML_SORT_ORDER_ASC ? x_row[i] < x_row[j] : x_row[i] > x_row[j];
    };
    if (ascending_run) {
        return a >= ncols || (b < ncols && before(b, a));
    }
    return b >= ncols || (a < ncols && before(a, b));
}
