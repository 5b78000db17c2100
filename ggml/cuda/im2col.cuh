// IM2COL: the patches of a 1-D or 2-D convolution unfolded into rows (F32 data to F32 or F16 rows).
#pragma once

#include "device-maths.cuh"

struct ggml_backend_cuda_context;
struct ggml_tensor;

void ggml_cuda_op_im2col(ggml_backend_cuda_context & ctx, ggml_tensor * dst);

struct im2col_params {
    int64_t batch_offset, offset_delta;  // elements between batch items and between channels
    int64_t IC, IW, IH, OH, OW, KW, KH;
    int64_t pelements;                   // OW x KW x KH: threads per (output row, item, channel)
    int64_t CHW;                         // IC x KH x KW: values per destination row
    int s0, s1, p0, p1, d0, d1;
};

// Thread i of grid row oh and grid z = b IC + c: destination index and source value (0 in padding).
// Every destination row (one per output position) lists channel after channel the KH x KW taps.
GGML_CUDA_HD void im2col_element(const float * x, const im2col_params & p, int64_t i, int64_t oh, int64_t bz,
                                 int64_t * dst_index, float * value) {
    const int64_t kx = i / (p.OW * p.KH);
    const int64_t ky = (i / p.OW) % p.KH;
    const int64_t ix = i % p.OW;
    const int64_t b  = bz / p.IC;
    const int64_t c  = bz % p.IC;
    const int64_t iw = ix * p.s0 + kx * p.d0 - p.p0;
    const int64_t ih = oh * p.s1 + ky * p.d1 - p.p1;
    *dst_index = ((b * p.OH + oh) * p.OW + ix) * p.CHW + (c * p.KH + ky) * p.KW + kx;
    *value = iw < 0 || ih < 0 || iw >= p.IW || ih >= p.IH ? 0.0f : x[b * p.batch_offset + c * p.offset_delta + ih * p.IW + iw];
}
