// ACC: a copy of src0 with src1 added into a strided 3-D window (element strides nb1, nb2 and an
// element offset, from the node's byte parameters).
#pragma once

#include "device-maths.cuh"

struct ggml_backend_cuda_context;
struct ggml_tensor;

void ggml_cuda_op_acc(ggml_backend_cuda_context & ctx, ggml_tensor * dst);

// Element i of the node: src0[i], plus the src1 element whose window position lands on i.
GGML_CUDA_HD float acc_element(const float * x, const float * y, int i, int ne10, int ne11, int ne12, int nb1,
                               int nb2, int offset) {
    const int j = i - offset;
    if (j < 0) {
        return x[i];
    }
    const int oz = j / nb2;
    const int oy = (j - oz * nb2) / nb1;
    // The column is what is left past the plane and the row: j % nb1 is that only when nb2 is a
    // multiple of nb1.
    const int ox = j - oz * nb2 - oy * nb1;
    if (ox < ne10 && oy < ne11 && oz < ne12) {
        return x[i] + y[ox + oy * ne10 + oz * ne10 * ne11];
    }
    return x[i];
}
