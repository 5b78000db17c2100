// ACC: a copy of src0 with src1 added into a strided 3-D window (element strides nb1, nb2 and an
// element offset, from the node's byte parameters).
#pragma once

#include "device-maths.cuh"

struct ggml_backend_cuda_context;
struct ggml_tensor;

void ggml_cuda_op_acc(ggml_backend_cuda_context & ctx, ggml_tensor * dst);

// The src1 element whose window position lands on node element i, or -1 where none does. In 64
// bits: a node of 2^31 elements or more wrapped i and the window's plane offset.
GGML_CUDA_HD int64_t acc_window_index(int64_t i, int64_t ne10, int64_t ne11, int64_t ne12, int64_t nb1,
                                      int64_t nb2, int64_t offset) {
    const int64_t j = i - offset;
    if (j < 0) {
        return -1;
    }
    const int64_t oz = j / nb2;
    const int64_t oy = (j - oz * nb2) / nb1;
    // The column is what is left past the plane and the row: j % nb1 is that only when nb2 is a
    // multiple of nb1.
    const int64_t ox = j - oz * nb2 - oy * nb1;
    if (ox < ne10 && oy < ne11 && oz < ne12) {
        return ox + oy * ne10 + oz * ne10 * ne11;
    }
    return -1;
}

// Element i of the node: src0[i], plus the src1 element whose window position lands on i.
GGML_CUDA_HD float acc_element(const float * x, const float * y, int64_t i, int64_t ne10, int64_t ne11,
                               int64_t ne12, int64_t nb1, int64_t nb2, int64_t offset) {
    const int64_t k = acc_window_index(i, ne10, ne11, ne12, nb1, nb2, offset);
    return k < 0 ? x[i] : x[i] + y[k];
}
