// ADD, MUL, DIV and REPEAT on the main device, with source 1 (for REPEAT the repeated tensor)
// repeated along every dimension in which it is shorter than the destination: the operation
// functions, the element functions, the host plan of a launch (dimension merging, element
// strides, block and grid) and each kernel thread's work as host-callable code.
#pragma once

#include "v3-cuda-rows.cuh"

#include <cstdint>

void ggml_v3_cuda_op_add(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                         const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream);
void ggml_v3_cuda_op_mul(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                         const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream);
void ggml_v3_cuda_op_div(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                         const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream);
void ggml_v3_cuda_op_repeat(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                            const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream);

namespace v3_cuda {

static __host__ __device__ __forceinline__ float op_add(const float a, const float b) { return a + b; }
static __host__ __device__ __forceinline__ float op_mul(const float a, const float b) { return a * b; }
static __host__ __device__ __forceinline__ float op_div(const float a, const float b) { return a / b; }
static __host__ __device__ __forceinline__ float op_repeat(const float, const float b) { return b; }

typedef float (*bin_op_t)(const float, const float);

// The kernels' fourteen integers: merged extents of dst and src1, strides of dimensions 1 to 3 in
// elements (dimension 0 is contiguous in both; src0 is addressed with dst's strides).
struct bin_bcast_dims {
    int ne0, ne1, ne2, ne3;
    int ne10, ne11, ne12, ne13;
    int s1, s2, s3;
    int s11, s12, s13;
};

struct bin_bcast_plan {
    bin_bcast_dims dims;
    uint64_t s0, s10;     // dimension-0 strides in elements; the launcher requires both to be 1
    unsigned block[3];
    int      grid[3];     // the three-dimensional kernel's grid
    bool     use_unravel; // grid z over the device limit: one thread per element instead
    int      unravel_grid;
};

constexpr unsigned BIN_BCAST_BLOCK_SIZE = 128;

// From the extents and byte strides of dst and src1 (both before merging) and dst's element size.
inline bin_bcast_plan bin_bcast_plan_for(const int64_t ne_in[4], const size_t nb_in[4], size_t dst_ts,
                                         const int64_t ne1_in[4], const size_t nb1_in[4]) {
    int64_t ne[4], ne1[4];
    size_t  nb[4], nb1[4];
    int     nr[4];
    for (int i = 0; i < 4; i++) {
        ne[i] = ne_in[i];
        nb[i] = nb_in[i];
        ne1[i] = ne1_in[i];
        nb1[i] = nb1_in[i];
        nr[i] = (int) (ne1[i] / ne[i]);
    }
    // Leading dimensions in which src1 spans dst fold into dimension 0, so equal shapes run as one
    // long row and a row broadcast as long rows. Only rows that follow each other without gaps in
    // both tensors make one row: a view's merged row would run across the bytes between its rows.
    auto dense = [](const int64_t * e, const size_t * b, size_t ts) {
        return b[0] == ts && b[1] == b[0] * (size_t) e[0] && b[2] == b[1] * (size_t) e[1] &&
               b[3] == b[2] * (size_t) e[2];
    };
    const bool can_merge = dense(ne, nb, dst_ts) && dense(ne1, nb1, sizeof(float));
    auto merge = [](int64_t * e, size_t * b) {
        b[1] *= (size_t) e[1];
        b[2] *= (size_t) e[2];
        b[3] *= (size_t) e[3];
        e[0] *= e[1];
        e[1] = e[2];
        e[2] = e[3];
        e[3] = 1;
    };
    for (int i = 0; can_merge && i < 4; i++) {
        if (nr[i] != 1) {
            break;
        }
        if (i > 0) {
            merge(ne, nb);
            merge(ne1, nb1);
        }
    }

    bin_bcast_plan p;
    p.s0  = nb[0] / dst_ts;
    p.s10 = nb1[0] / sizeof(float);
    p.dims = { (int) ne[0], (int) ne[1], (int) ne[2], (int) ne[3], (int) ne1[0], (int) ne1[1], (int) ne1[2],
               (int) ne1[3], (int) (nb[1] / dst_ts), (int) (nb[2] / dst_ts), (int) (nb[3] / dst_ts),
               (int) (nb1[1] / sizeof(float)), (int) (nb1[2] / sizeof(float)), (int) (nb1[3] / sizeof(float)) };

    const int64_t  hne0 = ne[0] / 2 > 1 ? ne[0] / 2 : 1;
    const unsigned bs   = BIN_BCAST_BLOCK_SIZE;
    auto umin = [](unsigned a, unsigned b) { return a < b ? a : b; };
    p.block[0] = umin((unsigned) hne0, bs);
    p.block[1] = umin((unsigned) ne[1], bs / p.block[0]);
    p.block[2] = umin(umin((unsigned) (ne[2] * ne[3]), bs / p.block[0] / p.block[1]), 64u);
    p.grid[0] = (int) ((hne0 + p.block[0] - 1) / p.block[0]);
    p.grid[1] = (int) ((ne[1] + p.block[1] - 1) / p.block[1]);
    p.grid[2] = (int) ((ne[2] * ne[3] + p.block[2] - 1) / p.block[2]);
    p.use_unravel = (unsigned) p.grid[2] > 65535u;
    p.unravel_grid = (int) ((ne[0] * ne[1] * ne[2] * ne[3] + bs - 1) / bs);
    return p;
}

// Element (i0, i1, i2, i3) of dst from the same element of src0 (absent for REPEAT) and the
// repeating element of src1.
template <bin_op_t bin_op, typename src0_t, typename dst_t>
static __host__ __device__ __forceinline__ void bin_bcast_element(const src0_t * src0, const float * src1, dst_t * dst,
                                                                  const bin_bcast_dims & d, int i0, int i1, int i2,
                                                                  int i3) {
    const int i_dst  = i0 + i1 * d.s1 + i2 * d.s2 + i3 * d.s3;
    const int i_src1 = i0 % d.ne10 + (i1 % d.ne11) * d.s11 + (i2 % d.ne12) * d.s12 + (i3 % d.ne13) * d.s13;
    const float a = src0 != nullptr ? load_f32(src0, i_dst) : 0.0f;
    store_f32(dst, i_dst, bin_op(a, src1[i_src1]));
}

// Thread (x, y, z) of k_bin_bcast: row y of the plane pair z (i2 = z / ne3, i3 = z % ne3), every
// x_step-th element from x.
template <bin_op_t bin_op, typename src0_t, typename dst_t>
static __host__ __device__ __forceinline__ void bin_bcast_thread(const src0_t * src0, const float * src1, dst_t * dst,
                                                                 const bin_bcast_dims & d, int x, int x_step, int y,
                                                                 int z) {
    const int i2 = z / d.ne3;
    const int i3 = z % d.ne3;
    if (x >= d.ne0 || y >= d.ne1 || i2 >= d.ne2 || i3 >= d.ne3) {
        return;
    }
    for (int i0 = x; i0 < d.ne0; i0 += x_step) {
        bin_bcast_element<bin_op>(src0, src1, dst, d, i0, y, i2, i3);
    }
}

// Thread i of k_bin_bcast_unravel: the element of flat index i (dimension 0 fastest).
template <bin_op_t bin_op, typename src0_t, typename dst_t>
static __host__ __device__ __forceinline__ void bin_bcast_unravel_thread(const src0_t * src0, const float * src1,
                                                                         dst_t * dst, const bin_bcast_dims & d,
                                                                         int i) {
    const int i3 = i / (d.ne2 * d.ne1 * d.ne0);
    const int i2 = (i / (d.ne1 * d.ne0)) % d.ne2;
    const int i1 = (i / d.ne0) % d.ne1;
    const int i0 = i % d.ne0;
    if (i3 >= d.ne3) {
        return;
    }
    bin_bcast_element<bin_op>(src0, src1, dst, d, i0, i1, i2, i3);
}

} // namespace v3_cuda
