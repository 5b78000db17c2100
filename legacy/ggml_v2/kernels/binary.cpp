// The v2 binary element-wise kernels SUB and DIV (one thread) and MUL (rows interleaved among the
// threads), by row coordinates with each tensor's own strides, and SCALE (chunked, flat rows).
// src1's elements are read with their own stride when it is not one float.
#include "v2-kernels.h"
#include "vec.h"

namespace {

// Applies a two-operand function to matching elements of src0 and src1 and writes the result to
// dst. SUB, MUL and DIV each pass a small lambda to binary_kernel, which checks phase and strides
// and then picks the first row and row step for binary_rows. SCALE stands apart: it copies a row
// if needed and then multiplies it in place. No state is shared between threads, which stay apart
// by writing different rows.
template <typename F>
void binary_rows(const struct ggml_v2_tensor * src0,
                 const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst, int first, int step, F f) {
    // Row count and row length come from src0 alone, so src1 and dst must have at least its
    // extents; the caller has to provide matching shapes.
    const int    nr   = ggml_v2_nrows(src0);
    const int    ne0  = static_cast<int>(src0->ne[0]);
    const int    ne01 = static_cast<int>(src0->ne[1]);
    const int    ne02 = static_cast<int>(src0->ne[2]);
    const size_t nb10 = src1->nb[0];
    // The start and step give each thread its own rows: with four threads, thread 1 takes rows 1,
    // 5, 9 and so on. A thread whose first row is past the end does nothing.
    for (int ir = first; ir < nr; ir += step) {
        const ggml_v2_row_coords c  = ggml_v2_unflatten_row(ir, ne01, ne02);
        const size_t             i1 = static_cast<size_t>(c.i1), i2 = static_cast<size_t>(c.i2), i3 = static_cast<size_t>(c.i3);
        float * z = reinterpret_cast<float *>(static_cast<char *>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2] +
                                              i3 * dst->nb[3]);
        const float * x = reinterpret_cast<const float *>(static_cast<const char *>(src0->data) + i1 * src0->nb[1] +
                                                          i2 * src0->nb[2] + i3 * src0->nb[3]);
        const char *  y = static_cast<const char *>(src1->data) + i1 * src1->nb[1] + i2 * src1->nb[2] + i3 * src1->nb[3];
        // Tested once per row, which leaves the common packed case a plain indexed loop.
        if (nb10 == sizeof(float)) {
            const float * yf = reinterpret_cast<const float *>(y);
            for (int i = 0; i < ne0; ++i) {
                z[i] = f(x[i], yf[i]);
            }
        } else {
            for (int i = 0; i < ne0; ++i) {
                z[i] = f(x[i], *reinterpret_cast<const float *>(y + static_cast<size_t>(i) * nb10));
            }
        }
    }
}

// Only MUL passes interleaved as true. With false, every caller computes all rows from 0 in steps
// of 1, so SUB and DIV must be run with a single task.
template <typename F>
void binary_kernel(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                   const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst, bool interleaved, F f) {
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const size_t nb0  = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    // dst and src0 are indexed as float arrays within a row, so both must be packed there; src1 is
    // exempt, as binary_rows handles its stride.
    GGML_V2_ASSERT(nb0 == sizeof(float));
    GGML_V2_ASSERT(nb00 == sizeof(float));
    if (interleaved) {
        binary_rows(src0, src1, dst, params->ith, params->nth, f);
    } else {
        binary_rows(src0, src1, dst, 0, 1, f);
    }
}

} // namespace

void ggml_v2_compute_forward_sub(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                 const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    binary_kernel(params, src0, src1, dst, false, [](float x, float y) { return x - y; });
}

void ggml_v2_compute_forward_mul(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                 const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    binary_kernel(params, src0, src1, dst, true, [](float x, float y) { return x * y; });
}

// A zero divisor is not intercepted: by IEEE rules it yields an infinity, or NaN for 0 / 0.
void ggml_v2_compute_forward_div(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                 const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    binary_kernel(params, src0, src1, dst, false, [](float x, float y) { return x / y; });
}

// dst = src0 * v, v the one value of src1; in place when dst is src0's view.
void ggml_v2_compute_forward_scale(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                   const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    // Contiguity is what allows a flat row number to be multiplied by nb[1] alone. With extents 4
    // x 3 x 2, row 4 lies at 4 * nb[1], which is row 1 of the second slab because nb[2] is 3 *
    // nb[1].
    GGML_V2_ASSERT(ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    GGML_V2_ASSERT(ggml_v2_is_scalar(src1));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const float             v  = *static_cast<const float *>(src1->data);
    const int               nc = static_cast<int>(src0->ne[0]);
    const ggml_v2_row_range r  = ggml_v2_chunk_rows(ggml_v2_nrows(src0), params->ith, params->nth);
    for (int i = r.ir0; i < r.ir1; ++i) {
        float * y = reinterpret_cast<float *>(static_cast<char *>(dst->data) + static_cast<size_t>(i) * dst->nb[1]);
        // Comparing the data pointers detects in-place use, where the values are already in dst
        // and the copy would be from a row onto itself.
        if (dst->data != src0->data) {
            ggml_v2_vec_cpy_f32(nc, y,
                                reinterpret_cast<const float *>(static_cast<const char *>(src0->data) +
                                                                static_cast<size_t>(i) * src0->nb[1]));
        }
        // Works on dst's row, so it must follow the copy.
        ggml_v2_vec_scale_f32(nc, y, v);
    }
}
