// The data-movement operations on the main device: IM2COL (F32 image to F16 patch rows), PAD (zeros
// at the ends of dimensions 0 to 2), UPSCALE (nearest neighbour in dimensions 0 and 1), CONCAT
// (along dimension 2), ACC (src1 added into a strided window of a copy of src0) and the empty
// operation of view-like nodes. One thread per output element; each thread's work is
// host-callable.
#pragma once

#include "v3-cuda-rows.cuh"

void ggml_v3_cuda_op_im2col(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                            const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream);
void ggml_v3_cuda_op_pad(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                         const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream);
void ggml_v3_cuda_op_upscale(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                             const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream);
void ggml_v3_cuda_op_concat(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                            const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream);
void ggml_v3_cuda_op_acc(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                         const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream);

// A view-like node shares its source's device data: nothing to compute.
void ggml_v3_cuda_nop(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst);

namespace v3_cuda {

constexpr int MISC_BLOCK_SIZE = 256;

// The unfolding of one image: channel stride in floats, extents, strides, paddings, dilations.
struct im2col_dims {
    int offset_delta;
    int IW, IH, OW, KW, KH;
    int pelements; // OW * KW * KH: the elements of one output row and channel
    int CHW;       // IC * KH * KW: the length of a destination row
    int s0, s1, p0, p1, d0, d1;
};

// Thread i of block (oh, ic): kernel offset (ky, kx) and output column ow, kx fastest.
static __host__ __device__ __forceinline__ void im2col_thread(const float * x, __half * dst, const im2col_dims & d,
                                                              int i, int oh, int ic) {
    if (i >= d.pelements) {
        return;
    }
    const int kx = i % d.KW;
    const int ky = (i / d.KW) % d.KH;
    const int ow = i / (d.KW * d.KH);
    const int iw = ow * d.s0 + kx * d.d0 - d.p0;
    const int ih = oh * d.s1 + ky * d.d1 - d.p1;
    const int offset_dst = (oh * d.OW + ow) * d.CHW + ic * (d.KW * d.KH) + ky * d.KW + kx;
    const bool inside = iw >= 0 && iw < d.IW && ih >= 0 && ih < d.IH;
    dst[offset_dst] = __float2half_rn(inside ? x[ic * d.offset_delta + ih * d.IW + iw] : 0.0f);
}

// Element (i0, y, z) of a contiguous destination of ne0 x grid_y x ...
static __host__ __device__ __forceinline__ int plane_offset(int i0, int y, int z, int ne0, int grid_y) {
    return i0 + y * ne0 + z * ne0 * grid_y;
}

static __host__ __device__ __forceinline__ void pad_thread(const float * x, float * dst, int ne0, int ne00, int ne01,
                                                           int ne02, int i0, int y, int z, int grid_y) {
    if (i0 >= ne0) {
        return;
    }
    const bool inside = i0 < ne00 && y < ne01 && z < ne02;
    dst[plane_offset(i0, y, z, ne0, grid_y)] = inside ? x[i0 + y * ne00 + z * ne00 * ne01] : 0.0f;
}

// ne00 and the channel stride nb02 (ne00 * ne01) of the source, in elements; sf the factor.
static __host__ __device__ __forceinline__ void upscale_thread(const float * x, float * dst, int ne00, int nb02,
                                                               int sf, int i0, int y, int z, int grid_y) {
    const int ne0 = ne00 * sf;
    if (i0 >= ne0) {
        return;
    }
    dst[plane_offset(i0, y, z, ne0, grid_y)] = x[i0 / sf + (y / sf) * ne00 + z * nb02];
}

// Within one index of dimension 3: planes below ne02 from x, the rest from y.
static __host__ __device__ __forceinline__ void concat_thread(const float * x, const float * y, float * dst, int ne0,
                                                              int ne02, int i0, int row, int z, int grid_y) {
    if (i0 >= ne0) {
        return;
    }
    const int offset_dst = plane_offset(i0, row, z, ne0, grid_y);
    dst[offset_dst] = z < ne02 ? x[offset_dst] : y[plane_offset(i0, row, z - ne02, ne0, grid_y)];
}

// dst[i] = x[i], plus the src1 element that lands on i when the window (nb1, nb2 floats apart,
// starting at offset) covers it.
static __host__ __device__ __forceinline__ void acc_thread(const float * x, const float * y, float * dst, int ne,
                                                           int ne10, int ne11, int ne12, int nb1, int nb2, int offset,
                                                           int i) {
    if (i >= ne) {
        return;
    }
    const int j = i - offset;
    const int oz = j / nb2;
    const int oy = (j - oz * nb2) / nb1;
    // What is left past the plane and the row: j % nb1 is that only when nb2 is a multiple of nb1.
    const int ox = j - oz * nb2 - oy * nb1;
    if (j >= 0 && ox < ne10 && oy < ne11 && oz < ne12) {
        dst[i] = x[i] + y[ox + oy * ne10 + oz * ne10 * ne11];
    } else {
        dst[i] = x[i];
    }
}

} // namespace v3_cuda
