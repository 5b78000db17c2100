// ADD, MUL, DIV and REPEAT with broadcasting of src1 over dst: the launchers, the element
// operations and the host-side shape logic (dimension merging, block shape) shared with checks.
#pragma once

#include "device-maths.cuh"
#include "ggml.h"

struct ggml_backend_cuda_context;
struct ggml_tensor;

void ggml_cuda_op_add(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_mul(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_div(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_repeat(ggml_backend_cuda_context & ctx, ggml_tensor * dst);

struct op_add {
    GGML_CUDA_HD float operator()(float a, float b) const { return a + b; }
};
struct op_mul {
    GGML_CUDA_HD float operator()(float a, float b) const { return a * b; }
};
struct op_div {
    GGML_CUDA_HD float operator()(float a, float b) const { return cuda_fdividef(a, b); }
};
struct op_repeat {
    GGML_CUDA_HD float operator()(float, float b) const { return b; }
};

// Extents and byte strides of dst, src0 and src1 as the kernels see them.
struct bin_bcast_shape {
    int64_t ne[4], nb[4];    // dst
    int64_t ne0[4], nb0[4];  // src0
    int64_t ne1[4], nb1[4];  // src1
};

// Folds leading dimensions in which src1 spans dst into dimension 0 (only for three contiguous
// operands), so that same-shaped and row-broadcast operands become long rows.
inline void bin_bcast_merge(bin_bcast_shape & s, bool all_contiguous) {
    if (!all_contiguous) {
        return;
    }
    int64_t nr[4];  // 1 where src1 spans dst, 0 where it repeats
    for (int k = 0; k < 4; k++) {
        nr[k] = s.ne1[k] / s.ne[k];
    }
    for (int k = 0; k < 4; k++) {
        if (nr[k] != 1) {
            break;
        }
        if (k == 0) {
            continue;
        }
        int64_t * nes[3] = {s.ne, s.ne0, s.ne1};
        int64_t * nbs[3] = {s.nb, s.nb0, s.nb1};
        for (int t = 0; t < 3; t++) {
            int64_t * ne = nes[t];
            int64_t * nb = nbs[t];
            nb[1] *= ne[1];
            nb[2] *= ne[2];
            nb[3] *= ne[3];
            ne[0] *= ne[1];
            ne[1] = ne[2];
            ne[2] = ne[3];
            ne[3] = 1;
        }
    }
}

// Launch geometry of the 3-D kernel: half a row per thread in x (at least 1), up to 128 threads.
struct bin_bcast_geometry {
    uint32_t block[3];
    uint64_t grid[3];
    bool use_unravel;  // grid z over the device limit: one flat thread per element instead
};

inline bin_bcast_geometry bin_bcast_geometry_for(int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    constexpr uint32_t block_size = 128;
    const int64_t hne0 = ne0 / 2 > 1 ? ne0 / 2 : 1;
    bin_bcast_geometry g;
    auto umin = [](uint64_t a, uint64_t b) { return a < b ? a : b; };
    g.block[0] = (uint32_t) umin((uint64_t) hne0, block_size);
    g.block[1] = (uint32_t) umin((uint64_t) ne1, block_size / g.block[0]);
    g.block[2] = (uint32_t) umin(umin((uint64_t) (ne2 * ne3), block_size / g.block[0] / g.block[1]), 64);
    g.grid[0] = (hne0 + g.block[0] - 1) / g.block[0];
    g.grid[1] = (ne1 + g.block[1] - 1) / g.block[1];
    g.grid[2] = (ne2 * ne3 + g.block[2] - 1) / g.block[2];
    // The y extent has the same limit as z; rows of 256 and more with over 65535 rows would pass it.
    g.use_unravel = g.grid[2] > 65535 || g.grid[1] > 65535;
    return g;
}

GGML_CUDA_HD float bcast_load(const float * x, int i) { return x[i]; }
GGML_CUDA_HD float bcast_load(const half * x, int i) { return __half2float(x[i]); }
GGML_CUDA_HD void bcast_store(float * y, int i, float v) { y[i] = v; }
GGML_CUDA_HD void bcast_store(half * y, int i, float v) { y[i] = __float2half(v); }

struct bin_bcast_args {
    int ne0, ne1, ne2, ne3;
    int ne10, ne11, ne12, ne13;
    int s1, s2, s3;
    int s01, s02, s03;
    int s11, s12, s13;
};

template <typename op, typename src0_t, typename src1_t, typename dst_t>
GGML_CUDA_HD void bin_bcast_row(const src0_t * src0, const src1_t * src1, dst_t * dst,
                                                     const bin_bcast_args & a, int i0s, int i0_step, int i1,
                                                     int i2, int i3) {
    const int i11 = i1 % a.ne11;
    const int i12 = i2 % a.ne12;
    const int i13 = i3 % a.ne13;
    const int i_src0 = i1 * a.s01 + i2 * a.s02 + i3 * a.s03;
    const int i_src1 = i11 * a.s11 + i12 * a.s12 + i13 * a.s13;
    const int i_dst  = i1 * a.s1 + i2 * a.s2 + i3 * a.s3;
    for (int i0 = i0s; i0 < a.ne0; i0 += i0_step) {
        const float x = src0 ? bcast_load(src0, i_src0 + i0) : 0.0f;
        bcast_store(dst, i_dst + i0, op()(x, src1[i_src1 + i0 % a.ne10]));
    }
}

// Thread (i0s, i1, z) of the 3-D kernel: row i1 of plane z, every i0_step-th element from i0s.
template <typename op, typename src0_t, typename src1_t, typename dst_t>
GGML_CUDA_HD void bin_bcast_thread(const src0_t * src0, const src1_t * src1, dst_t * dst, const bin_bcast_args & a,
                                   int i0s, int i0_step, int i1, uint32_t z) {
    const int i2 = z / a.ne3;
    const int i3 = z % a.ne3;
    if (i0s >= a.ne0 || i1 >= a.ne1 || i2 >= a.ne2 || i3 >= a.ne3) {
        return;
    }
    bin_bcast_row<op>(src0, src1, dst, a, i0s, i0_step, i1, i2, i3);
}

// Thread i of the flat kernel: the one element with flat index i.
template <typename op, typename src0_t, typename src1_t, typename dst_t>
GGML_CUDA_HD void bin_bcast_unravel_thread(const src0_t * src0, const src1_t * src1, dst_t * dst,
                                           const bin_bcast_args & a, int i) {
    const int i3 = i / (a.ne2 * a.ne1 * a.ne0);
    const int i2 = (i / (a.ne1 * a.ne0)) % a.ne2;
    const int i1 = (i / a.ne0) % a.ne1;
    const int i0 = i % a.ne0;
    if (i3 >= a.ne3) {
        return;
    }
    bin_bcast_row<op>(src0, src1, dst, a, i0, a.ne0, i1, i2, i3);
}

// Element strides of the merged shape, narrowed to the kernels' 32-bit ints.
inline bin_bcast_args bin_bcast_args_for(const bin_bcast_shape & s, size_t dst_size, size_t src0_size,
                                         size_t src1_size) {
    bin_bcast_args a;
    a.ne0  = (int) s.ne[0];  a.ne1  = (int) s.ne[1];  a.ne2  = (int) s.ne[2];  a.ne3  = (int) s.ne[3];
    a.ne10 = (int) s.ne1[0]; a.ne11 = (int) s.ne1[1]; a.ne12 = (int) s.ne1[2]; a.ne13 = (int) s.ne1[3];
    a.s1  = (int) (s.nb[1] / dst_size);   a.s2  = (int) (s.nb[2] / dst_size);   a.s3  = (int) (s.nb[3] / dst_size);
    a.s01 = (int) (s.nb0[1] / src0_size); a.s02 = (int) (s.nb0[2] / src0_size); a.s03 = (int) (s.nb0[3] / src0_size);
    a.s11 = (int) (s.nb1[1] / src1_size); a.s12 = (int) (s.nb1[2] / src1_size); a.s13 = (int) (s.nb1[3] / src1_size);
    return a;
}

// The operands' extents and strides after the merge.
inline bin_bcast_shape bin_bcast_shape_of(const ggml_tensor * src0, const ggml_tensor * src1,
                                          const ggml_tensor * dst) {
    bin_bcast_shape s;
    for (int k = 0; k < 4; k++) {
        s.ne[k]  = dst->ne[k];
        s.nb[k]  = (int64_t) dst->nb[k];
        s.ne0[k] = src0->ne[k];
        s.nb0[k] = (int64_t) src0->nb[k];
        s.ne1[k] = src1->ne[k];
        s.nb1[k] = (int64_t) src1->nb[k];
    }
    bin_bcast_merge(s, ggml_is_contiguous(src0) && ggml_is_contiguous(src1) && ggml_is_contiguous(dst));
    return s;
}
