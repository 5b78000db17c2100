// PAD: zeros appended after the data in every dimension of an F32 tensor.
#pragma once

#include "device-maths.cuh"

struct ggml_backend_cuda_context;
struct ggml_tensor;

void ggml_cuda_op_pad(ggml_backend_cuda_context & ctx, ggml_tensor * dst);

// Element (x, y, z) of the node: the source element inside its extents, else 0.
GGML_CUDA_HD float pad_element(const float * x, int i0, int i1, int i2, int ne00, int ne01, int ne02) {
    if (i0 < ne00 && i1 < ne01 && i2 < ne02) {
        return x[i0 + i1 * ne00 + i2 * ne00 * ne01];
    }
    return 0.0f;
}
