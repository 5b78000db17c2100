// CONCAT of two F32 tensors along one dimension: two device copies for the last dimension of
// packed sources, one kernel per slice of dimension 3 for the others, a byte-strided kernel when
// a source is not packed.
#pragma once

#include "device-maths.cuh"

struct ggml_backend_cuda_context;
struct ggml_tensor;

void ggml_cuda_op_concat(ggml_backend_cuda_context & ctx, ggml_tensor * dst);

// Element (i0, i1, i2, i3) of the node in the byte-strided form: from src0 inside its extents,
// otherwise from src1 shifted back by src0's extent along dim.
struct concat_strides {
    int64_t ne0[4], nb0[4];  // src0
    int64_t nb1[4];          // src1
    int dim;
};

GGML_CUDA_HD const float * concat_source(const char * x, const char * y, const concat_strides & s, int64_t i0,
                                         int64_t i1, int64_t i2, int64_t i3) {
    const int64_t i[4] = {i0, i1, i2, i3};
    if (i0 < s.ne0[0] && i1 < s.ne0[1] && i2 < s.ne0[2] && i3 < s.ne0[3]) {
        return (const float *) (x + i0 * s.nb0[0] + i1 * s.nb0[1] + i2 * s.nb0[2] + i3 * s.nb0[3]);
    }
    int64_t o[4] = {0, 0, 0, 0};
    o[s.dim] = s.ne0[s.dim];
    return (const float *) (y + (i[0] - o[0]) * s.nb1[0] + (i[1] - o[1]) * s.nb1[1] + (i[2] - o[2]) * s.nb1[2] +
                            (i[3] - o[3]) * s.nb1[3]);
}
