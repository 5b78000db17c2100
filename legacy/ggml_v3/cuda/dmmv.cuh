// The dequantising mat-vec: weight rows of F16, the 32-value formats or the k-quants times a vector
// of floats, the weights decoded inside the kernel. One warp per row (Q2_K: two warps of a thread
// block, one row each); each lane's partial sum is host-callable, and the warp adds the 32 of them.
#pragma once

#include "v3-cuda-quants.cuh"

#define GGML_V3_CUDA_DMMV_X 32
#define GGML_V3_CUDA_MMV_Y  1

// The launch of the dequantising kernel of `type` over nrows rows ({0, 0} for a type it lacks).
ggml_v3_cuda_launch ggml_v3_cuda_dmmv_launch(ggml_v3_type type, int nrows);

namespace v3_cuda {

// Lane `lane`'s share of row `row`: the value pairs 2 lane, 2 lane + 64, ..., each pair decoded from
// one position of its block (ncols is a multiple of the block size; F16 counts values as blocks).
template <int qk, int qr, dequantize_kernel_t dequantize_kernel>
static __host__ __device__ __forceinline__ float dmmv_lane_sum(const void * vx, const float * y, int ncols, int row, int lane) {
    const int64_t row_start = (int64_t) row * ncols;
    const int second = qr == 1 ? 1 : qk / 2;
    float sum = 0.0f;
    for (int col = 2 * lane; col < ncols; col += 64) {
        const int64_t v = row_start + col;
        const int in_block = (int) (v % qk);
        float2 w;
        dequantize_kernel(vx, (int) (v / qk), in_block / qr, w);
        const int c0 = col - in_block + in_block / qr;
        sum += w.x * y[c0] + w.y * y[c0 + second];
    }
    return sum;
}

// The same for the 256-value formats: the lane takes the decoder shares lane, lane + 32, ... of
// every super-block of the row.
template <ggml_v3_type type>
static __host__ __device__ __forceinline__ float dmmv_k_lane_sum(const void * vx, const float * y, int ncols, int row, int lane) {
    typedef k_decoder<type> D;
    const int nb = ncols / QK_K;
    const typename D::block * x = (const typename D::block *) vx + (int64_t) row * nb;
    float sum = 0.0f;
    for (int j = 0; j < nb; ++j) {
        const float * yb = y + j * QK_K;
        for (int t = lane; t < D::threads; t += 32) {
            D::decode(x[j], t, [&](int i, float v) { sum += v * yb[i]; });
        }
    }
    return sum;
}

} // namespace v3_cuda
