// UPSCALE: nearest-neighbour enlargement of an F32 tensor by the ratios of the extents.
#pragma once

#include "device-maths.cuh"

struct ggml_backend_cuda_context;
struct ggml_tensor;

void ggml_cuda_op_upscale(ggml_backend_cuda_context & ctx, ggml_tensor * dst);

// 64-bit: a destination of 2^31 elements or more (a high-resolution image) and a source of 2 GiB or
// more are counted without wrapping.
struct upscale_params {
    int64_t nb00, nb01, nb02, nb03;  // source byte strides
    int64_t ne10, ne11, ne12, ne13;  // destination extents
    int64_t ne00, ne01, ne02, ne03;  // source extents
};

// Destination element i: at each index the source index floor(i * ne_src / ne_dst), in integers:
// dividing by a single-precision factor came out one low for some uneven ratios (14 to 16).
GGML_CUDA_HD float upscale_element(const char * x, const upscale_params & p, int64_t i) {
    const int64_t i10 = i % p.ne10;
    const int64_t i11 = (i / p.ne10) % p.ne11;
    const int64_t i12 = (i / (p.ne10 * p.ne11)) % p.ne12;
    const int64_t i13 = (i / (p.ne10 * p.ne11 * p.ne12)) % p.ne13;
    const int64_t i00 = i10 * p.ne00 / p.ne10;
    const int64_t i01 = i11 * p.ne01 / p.ne11;
    const int64_t i02 = i12 * p.ne02 / p.ne12;
    const int64_t i03 = i13 * p.ne03 / p.ne13;
    return *(const float *) (x + i00 * p.nb00 + i01 * p.nb01 + i02 * p.nb02 + i03 * p.nb03);
}
