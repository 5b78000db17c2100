// Matrix products of the v3 GPU path (mul-mat.cu): the MUL_MAT and MUL_MAT_ID entries and the
// multi-device driver; and the single-column kernels of half-precision weights seen through views, as
// per-thread maths the host checks: where a thread finds its weight and column elements, the
// partial sums of a block's 32 threads, and the butterfly that adds them as the warp does.
// Sums stay in single precision, the weight elements are widened from half precision one by one.
#pragma once

#include "v3-cuda-ops.cuh"
#include "v3-cuda-products.cuh"
#include "v3-cuda-quants.cuh"

#include <stdint.h>

namespace v3_cuda {

constexpr int k_mul_mat_warp = 32;

// The permuted weight of an attention product: element (col, row, channel) of an ncols x nrows x
// nchannels view lies where the contiguous (col, channel, row) order puts it.
__host__ __device__ inline int64_t p021_x_index(int64_t col, int64_t row, int64_t channel, int64_t ncols,
                                                int64_t nchannels) {
    return row * ncols * nchannels + channel * ncols + col;
}

// One thread's share of dst[channel][row] of the permuted kernel: columns tid, tid + 32, ...
__host__ __device__ inline float p021_partial(const uint16_t * x, const float * y, int tid, int row, int channel,
                                              int ncols_x, int nchannels_x, int nchannels_y) {
    const int channel_x = channel / (nchannels_y / nchannels_x);
    float     sum       = 0.0f;
    for (int col = tid; col < ncols_x; col += k_mul_mat_warp) {
        const float xi = h2f(x[p021_x_index(col, row, channel_x, ncols_x, nchannels_x)]);
        sum            = v3_add(sum, xi * y[channel * ncols_x + col]);
    }
    return sum;
}

// One thread's share of dst[channel][row] of the strided kernel: row and channel strides in half
// elements, channels of the weight shared by channel_x_divisor channels of the columns.
__host__ __device__ inline float vec_nc_partial(const uint16_t * x, const float * y, int tid, int row, int channel,
                                                int ncols_x, int row_stride_x, int channel_stride_x,
                                                int channel_x_divisor) {
    const int channel_x = channel / channel_x_divisor;
    float     sum       = 0.0f;
    for (int col = tid; col < ncols_x; col += k_mul_mat_warp) {
        const float xi = h2f(x[(int64_t) channel_x * channel_stride_x + (int64_t) row * row_stride_x + col]);
        sum            = v3_add(sum, xi * y[channel * ncols_x + col]);
    }
    return sum;
}

} // namespace v3_cuda

// The MUL_MAT entry: runs the product the way ggml_v3_cuda_mul_mat_way_of picks.
void ggml_v3_cuda_mul_mat(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst);

// The MUL_MAT_ID entry: ids (the node's first source) picks an expert (sources 2 on) per column.
void ggml_v3_cuda_mul_mat_id(const ggml_v3_tensor * ids, const ggml_v3_tensor * src1, ggml_v3_tensor * dst);

// The driver: src0's rows split among the devices that own them, src1's columns in chunks, op run per
// device and chunk; convert_src1_to_q8_1 brings the columns to the device Q8_1 form for op first.
void ggml_v3_cuda_op_mul_mat(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                             ggml_v3_cuda_op_mul_mat_t op, bool convert_src1_to_q8_1);
