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

// The packed form, one slice of dimension 3 at a time: thread n of grid block (by, bz), in a grid of
// ny blocks in y, writes node element n + by ne0 + bz ne0 ny and reads src0 or src1 at `index`.
// In 64 bits: a slice of 2^31 elements or more wrapped both.
struct concat_packed_source {
    bool    from_src1;
    int64_t index;
};

GGML_CUDA_HD int64_t concat_packed_dst_index(int64_t n, int64_t by, int64_t bz, int64_t ne0, int64_t ny) {
    return n + by * ne0 + bz * ne0 * ny;
}

// ne_src0 is src0's extent in dim (ne00, ne01 or ne02); dim 2 serves every dim but 0 and 1.
template <int dim>
GGML_CUDA_HD concat_packed_source concat_packed_source_of(int64_t n, int64_t by, int64_t bz, int64_t ne0, int64_t ny,
                                                          int64_t ne_src0) {
    if (dim == 0) {
        if (n < ne_src0) {
            return {false, n + by * ne_src0 + bz * ne_src0 * ny};
        }
        return {true, (n - ne_src0) + by * (ne0 - ne_src0) + bz * (ne0 - ne_src0) * ny};
    }
    if (dim == 1) {
        if (by < ne_src0) {
            return {false, n + by * ne0 + bz * ne0 * ne_src0};
        }
        return {true, n + (by - ne_src0) * ne0 + bz * ne0 * (ny - ne_src0)};
    }
    if (bz < ne_src0) {
        return {false, concat_packed_dst_index(n, by, bz, ne0, ny)};
    }
    return {true, n + by * ne0 + (bz - ne_src0) * ne0 * ny};
}
