// ARANGE: start + i step for every element of an F32 vector.
#pragma once

#include "device-maths.cuh"

struct ggml_backend_cuda_context;
struct ggml_tensor;

void ggml_cuda_op_arange(ggml_backend_cuda_context & ctx, ggml_tensor * dst);

GGML_CUDA_HD float arange_element(float start, float step, int i) {
    return fmaf((float) i, step, start);
}
