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

GGML_CUDA_HD float bcast_load(const float * x, int64_t i) { return x[i]; }
GGML_CUDA_HD float bcast_load(const half * x, int64_t i) { return __half2float(x[i]); }
GGML_CUDA_HD void bcast_store(float * y, int64_t i, float v) { y[i] = v; }
GGML_CUDA_HD void bcast_store(half * y, int64_t i, float v) { y[i] = __float2half(v); }

// In 64 bits: merging makes one row of all of dst's elements, and the attention weights of a
// high-resolution image reach 2^31, where int extents, offsets and flat indices wrapped.
struct bin_bcast_args {
    int64_t ne0, ne1, ne2, ne3;
    int64_t ne10, ne11, ne12, ne13;
    int64_t s1, s2, s3;
    int64_t s01, s02, s03;
    int64_t s11, s12, s13;
};

// First elements of row (i1, i2, i3) in src0, src1 and dst.
struct bin_bcast_rows {
    int64_t src0, src1, dst;
};

GGML_CUDA_HD bin_bcast_rows bin_bcast_row_offsets(const bin_bcast_args & a, int64_t i1, int64_t i2, int64_t i3) {
    bin_bcast_rows r;
    r.src0 = i1 * a.s01 + i2 * a.s02 + i3 * a.s03;
    r.src1 = (i1 % a.ne11) * a.s11 + (i2 % a.ne12) * a.s12 + (i3 % a.ne13) * a.s13;
    r.dst  = i1 * a.s1 + i2 * a.s2 + i3 * a.s3;
    return r;
}

template <typename op, typename src0_t, typename src1_t, typename dst_t>
GGML_CUDA_HD void bin_bcast_row(const src0_t * src0, const src1_t * src1, dst_t * dst, const bin_bcast_args & a,
                                int64_t i0s, int64_t i0_step, int64_t i1, int64_t i2, int64_t i3) {
    const bin_bcast_rows r = bin_bcast_row_offsets(a, i1, i2, i3);
    for (int64_t i0 = i0s; i0 < a.ne0; i0 += i0_step) {
        const float x = src0 ? bcast_load(src0, r.src0 + i0) : 0.0f;
        bcast_store(dst, r.dst + i0, op()(x, src1[r.src1 + i0 % a.ne10]));
    }
}

// Thread (i0s, i1, z) of the 3-D kernel: row i1 of plane z, every i0_step-th element from i0s.
template <typename op, typename src0_t, typename src1_t, typename dst_t>
GGML_CUDA_HD void bin_bcast_thread(const src0_t * src0, const src1_t * src1, dst_t * dst, const bin_bcast_args & a,
                                   int64_t i0s, int64_t i0_step, int64_t i1, uint32_t z) {
    const int64_t i2 = z / a.ne3;
    const int64_t i3 = z % a.ne3;
    if (i0s >= a.ne0 || i1 >= a.ne1 || i2 >= a.ne2 || i3 >= a.ne3) {
        return;
    }
    bin_bcast_row<op>(src0, src1, dst, a, i0s, i0_step, i1, i2, i3);
}

// The position (i0, i1, i2, i3) of flat element i.
struct bin_bcast_position {
    int64_t i0, i1, i2, i3;
};

GGML_CUDA_HD bin_bcast_position bin_bcast_unravel(const bin_bcast_args & a, int64_t i) {
    bin_bcast_position p;
    p.i3 = i / (a.ne2 * a.ne1 * a.ne0);
    p.i2 = (i / (a.ne1 * a.ne0)) % a.ne2;
    p.i1 = (i / a.ne0) % a.ne1;
    p.i0 = i % a.ne0;
    return p;
}

// Thread i of the flat kernel: the one element with flat index i.
template <typename op, typename src0_t, typename src1_t, typename dst_t>
GGML_CUDA_HD void bin_bcast_unravel_thread(const src0_t * src0, const src1_t * src1, dst_t * dst,
                                           const bin_bcast_args & a, int64_t i) {
    const bin_bcast_position p = bin_bcast_unravel(a, i);
    if (p.i3 >= a.ne3) {
        return;
    }
    bin_bcast_row<op>(src0, src1, dst, a, p.i0, a.ne0, p.i1, p.i2, p.i3);
}

// Element strides of the merged shape.
inline bin_bcast_args bin_bcast_args_for(const bin_bcast_shape & s, size_t dst_size, size_t src0_size,
                                         size_t src1_size) {
    bin_bcast_args a;
    a.ne0  = s.ne[0];  a.ne1  = s.ne[1];  a.ne2  = s.ne[2];  a.ne3  = s.ne[3];
    a.ne10 = s.ne1[0]; a.ne11 = s.ne1[1]; a.ne12 = s.ne1[2]; a.ne13 = s.ne1[3];
    const int64_t d = (int64_t) dst_size, d0 = (int64_t) src0_size, d1 = (int64_t) src1_size;
    a.s1  = s.nb[1] / d;   a.s2  = s.nb[2] / d;   a.s3  = s.nb[3] / d;
    a.s01 = s.nb0[1] / d0; a.s02 = s.nb0[2] / d0; a.s03 = s.nb0[3] / d0;
    a.s11 = s.nb1[1] / d1; a.s12 = s.nb1[2] / d1; a.s13 = s.nb1[3] / d1;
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
