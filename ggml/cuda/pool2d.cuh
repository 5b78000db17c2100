// POOL_2D: maximum or average over windows of F32 planes.
#pragma once

#include "device-maths.cuh"
#include "ggml.h"

#include <float.h>

struct ggml_backend_cuda_context;
struct ggml_tensor;

void ggml_cuda_op_pool2d(ggml_backend_cuda_context & ctx, ggml_tensor * dst);

struct pool2d_params {
    int ih, iw, oh, ow, kh, kw, sh, sw, ph, pw;
    int64_t parallel_elements;  // planes x oh x ow: 64 bits, as an int it wrapped from 2^31 on
    int op;                     // ggml_op_pool
};

// Output element idx: its plane (channel and batch item) and its row and column in the plane.
struct pool2d_position {
    int64_t nc;
    int oh, ow;
};

GGML_CUDA_HD pool2d_position pool2d_position_of(const pool2d_params & p, int64_t idx) {
    const int64_t O_HW = (int64_t) p.oh * p.ow;
    return {idx / O_HW, (int) (idx % O_HW / p.ow), (int) (idx % O_HW % p.ow)};
}

// Output element idx: the window clipped to the input; padding counts as zeros for the average,
// whose divisor is always the full window.
GGML_CUDA_HD float pool2d_element(const float * src, const pool2d_params & p, int64_t idx) {
    const pool2d_position at = pool2d_position_of(p, idx);
    const int cur_oh = at.oh;
    const int cur_ow = at.ow;
    const float * i_ptr = src + at.nc * p.ih * p.iw;
    const int start_h = cur_oh * p.sh - p.ph;
    const int bh = start_h > 0 ? start_h : 0;
    const int eh = start_h + p.kh < p.ih ? start_h + p.kh : p.ih;
    const int start_w = cur_ow * p.sw - p.pw;
    const int bw = start_w > 0 ? start_w : 0;
    const int ew = start_w + p.kw < p.iw ? start_w + p.kw : p.iw;
    const float scale = (float) (1.0 / (p.kh * p.kw));
    float res = p.op == GGML_OP_POOL_MAX ? -FLT_MAX : 0.0f;
    for (int i = bh; i < eh; i += 1) {
        for (int j = bw; j < ew; j += 1) {
            const float cur = i_ptr[i * p.iw + j];
            if (p.op == GGML_OP_POOL_AVG) {
                res += cur * scale;
            } else if (p.op == GGML_OP_POOL_MAX) {
                res = fmaxf(res, cur);
            }
        }
    }
    return res;
}
