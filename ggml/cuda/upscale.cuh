// UPSCALE: nearest-neighbour enlargement of an F32 tensor by the ratios of the extents.
#pragma once

#include "device-maths.cuh"

struct ggml_backend_cuda_context;
struct ggml_tensor;

void ggml_cuda_op_upscale(ggml_backend_cuda_context & ctx, ggml_tensor * dst);

struct upscale_params {
    int nb00, nb01, nb02, nb03;  // source byte strides
    int ne10, ne11, ne12, ne13;  // destination extents
    float sf0, sf1, sf2, sf3;    // destination over source extent
};

// Destination element i: the source element at each index divided by its factor, truncated.
GGML_CUDA_HD float upscale_element(const char * x, const upscale_params & p, int i) {
    const int i10 = i % p.ne10;
    const int i11 = (i / p.ne10) % p.ne11;
    const int i12 = (i / (p.ne10 * p.ne11)) % p.ne12;
    const int i13 = (i / (p.ne10 * p.ne11 * p.ne12)) % p.ne13;
    const int i00 = (int) (i10 / p.sf0);
    const int i01 = (int) (i11 / p.sf1);
    const int i02 = (int) (i12 / p.sf2);
    const int i03 = (int) (i13 / p.sf3);
    return *(const float *) (x + (int64_t) i00 * p.nb00 + (int64_t) i01 * p.nb01 + (int64_t) i02 * p.nb02 +
                             (int64_t) i03 * p.nb03);
}
