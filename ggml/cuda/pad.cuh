// PAD: zeros appended after the data in every dimension of an F32 tensor.
#pragma once

#include "device-maths.cuh"

struct ggml_backend_cuda_context;
struct ggml_tensor;

void ggml_cuda_op_pad(ggml_backend_cuda_context & ctx, ggml_tensor * dst);

// Node element (x, y, z) of a grid of ny rows: its index, the index of the source element it
// copies (-1 outside the source's extents: a zero), and its value. In 64 bits: a node or a
// source of 2^31 elements or more wrapped them.
GGML_CUDA_HD int64_t pad_dst_index(int64_t i0, int64_t i1, int64_t i2, int64_t ne0, int64_t ny) {
    return i0 + i1 * ne0 + i2 * ne0 * ny;
}
GGML_CUDA_HD int64_t pad_src_index(int64_t i0, int64_t i1, int64_t i2, int64_t ne00, int64_t ne01, int64_t ne02) {
    if (i0 < ne00 && i1 < ne01 && i2 < ne02) {
        return i0 + i1 * ne00 + i2 * ne00 * ne01;
    }
    return -1;
}
GGML_CUDA_HD float pad_element(const float * x, int64_t i0, int64_t i1, int64_t i2, int64_t ne00, int64_t ne01,
                               int64_t ne02) {
    const int64_t i = pad_src_index(i0, i1, i2, ne00, ne01, ne02);
    return i < 0 ? 0.0f : x[i];
}
