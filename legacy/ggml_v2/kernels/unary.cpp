// The v2 unary element-wise kernels (SQR, SQRT, LOG, ABS, SGN, NEG, STEP, RELU on one thread; GELU
// and SILU by half-precision table, chunked), the SiLU gradient and the caller's row functions.
// The chunked kernels assert contiguous tensors and address row i at i*nb1; the others find a row
// by its coordinates, as a permuted source's planes are not evenly spaced.
#include "v2-kernels.h"
#include "vec.h"

#include <cmath>
#include <type_traits>

namespace {

// Start of flat row ir of t, found by its coordinates; for evenly spaced rows exactly ir * nb[1].
template <typename T> T * row_of(T * base, const struct ggml_v2_tensor * t, int ir) {
    // The flat number is split back into coordinates with i1 running fastest, so that each stride
    // is applied separately. With ne[1] = 4 and ne[2] = 2, row 9 is i1 = 1, i2 = 0, i3 = 1.
    const ggml_v2_row_coords c = ggml_v2_unflatten_row(ir, static_cast<int>(t->ne[1]), static_cast<int>(t->ne[2]));
    using byte = typename std::conditional<std::is_const<T>::value, const char, char>::type;
    return reinterpret_cast<T *>(reinterpret_cast<byte *>(base) + static_cast<size_t>(c.i1) * t->nb[1] +
                                 static_cast<size_t>(c.i2) * t->nb[2] + static_cast<size_t>(c.i3) * t->nb[3]);
}

// Applies f to each element of src0 and stores the result at the same place in dst. Neither ith
// nor nth is consulted: one call covers the whole tensor, so a single thread should run it. Row
// and element counts come from src0 alone, so dst needs the same shape, and both need packed
// floats inside a row.
template <typename F>
void map_rows_single(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                     struct ggml_v2_tensor * dst, F f) {
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int n  = ggml_v2_nrows(src0);
    const int nc = static_cast<int>(src0->ne[0]);
    for (int i = 0; i < n; ++i) {
        float *       y = row_of(static_cast<float *>(dst->data), dst, i);
        const float * x = row_of(static_cast<const float *>(src0->data), src0, i);
        for (int k = 0; k < nc; ++k) {
            // Each input is read before its own output is written, so dst may be src0 itself with
            // the same layout.
            y[k] = f(x[k]);
        }
    }
}

// GELU and SiLU: the table entry of x rounded to half, chunked over rows.
void table_rows(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                struct ggml_v2_tensor * dst, const ggml_v2_fp16_t * table) {
    // Contiguity is what allows row i to be found at i * nb[1] without splitting it into
    // coordinates, and the equal shapes let one row range serve both tensors. These checks run in
    // every task phase.
    GGML_V2_ASSERT(ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int               nc = static_cast<int>(src0->ne[0]);
    // The thread handles rows from ir0 up to, but not including, ir1.
    const ggml_v2_row_range r  = ggml_v2_chunk_rows(ggml_v2_nrows(src0), params->ith, params->nth);
    for (int i = r.ir0; i < r.ir1; ++i) {
        float *       y = reinterpret_cast<float *>(static_cast<char *>(dst->data) + static_cast<size_t>(i) * dst->nb[1]);
        const float * x = reinterpret_cast<const float *>(static_cast<const char *>(src0->data) +
                                                          static_cast<size_t>(i) * src0->nb[1]);
        for (int k = 0; k < nc; ++k) {
            // The bits of the half are the table index: 1.0 is 0x3C00, so entry 15360 is read, and
            // that entry, a half as well, is widened to float. Inputs that round to the same half
            // therefore give the same output.
            y[k] = ggml_v2_lookup_fp16(table[ggml_v2_to_fp16(x[k])]);
        }
    }
}

} // namespace

void ggml_v2_compute_forward_sqr(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                 struct ggml_v2_tensor * dst) {
    map_rows_single(params, src0, dst, [](float x) { return x * x; });
}

void ggml_v2_compute_forward_sqrt(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                  struct ggml_v2_tensor * dst) {
    // A negative input gives NaN; there is no clamping.
    map_rows_single(params, src0, dst, [](float x) { return sqrtf(x); });
}

void ggml_v2_compute_forward_log(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                 struct ggml_v2_tensor * dst) {
    // The thread and shape checks run in every phase, whereas the stride checks below wait for the
    // compute phase.
    GGML_V2_ASSERT(params->ith == 0);
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    GGML_V2_ASSERT(dst->nb[0] == sizeof(float));
    GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
    // Zero gives minus infinity and a negative input gives NaN.
    map_rows_single(params, src0, dst, [](float x) { return logf(x); });
}

void ggml_v2_compute_forward_abs(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                 struct ggml_v2_tensor * dst) {
    map_rows_single(params, src0, dst, [](float x) { return fabsf(x); });
}

void ggml_v2_compute_forward_sgn(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                 struct ggml_v2_tensor * dst) {
    // Both comparisons fail for either zero and for NaN, so all of these give 0.
    map_rows_single(params, src0, dst, [](float x) { return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f); });
}

void ggml_v2_compute_forward_neg(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                 struct ggml_v2_tensor * dst) {
    // The sign flips for zero as well, so 0 becomes -0.
    map_rows_single(params, src0, dst, [](float x) { return -x; });
}

void ggml_v2_compute_forward_step(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                  struct ggml_v2_tensor * dst) {
    // The comparison is strict, so an input of exactly 0 gives 0, as does NaN.
    map_rows_single(params, src0, dst, [](float x) { return x > 0.0f ? 1.0f : 0.0f; });
}

void ggml_v2_compute_forward_relu(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                  struct ggml_v2_tensor * dst) {
    // NaN fails the comparison and comes out as 0 rather than being passed on.
    map_rows_single(params, src0, dst, [](float x) { return x > 0.0f ? x : 0.0f; });
}

void ggml_v2_compute_forward_gelu(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                  struct ggml_v2_tensor * dst) {
    // The table is only read here, so it has to be filled before the first compute call; the same
    // holds for the SiLU table.
    table_rows(params, src0, dst, ggml_v2_table_gelu_f16);
}

void ggml_v2_compute_forward_silu(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                  struct ggml_v2_tensor * dst) {
    table_rows(params, src0, dst, ggml_v2_table_silu_f16);
}

// dx of SiLU at x as the forward table saw it (x rounded to half).
void ggml_v2_compute_forward_silu_back(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                       const struct ggml_v2_tensor * grad, struct ggml_v2_tensor * dst) {
    // x is read as float below, so other types are refused up front, in every phase.
    if (src0->type != GGML_V2_TYPE_F32) {
        GGML_V2_FAIL();
    }
    GGML_V2_ASSERT(ggml_v2_is_contiguous(grad));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(src0));
    GGML_V2_ASSERT(ggml_v2_is_contiguous(dst));
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    // One row range and one element index drive all three tensors, so their shapes have to agree.
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, grad));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int               nc = static_cast<int>(src0->ne[0]);
    const ggml_v2_row_range r  = ggml_v2_chunk_rows(ggml_v2_nrows(src0), params->ith, params->nth);
    for (int i = r.ir0; i < r.ir1; ++i) {
        float *       dx = reinterpret_cast<float *>(static_cast<char *>(dst->data) + static_cast<size_t>(i) * dst->nb[1]);
        const float * x  = reinterpret_cast<const float *>(static_cast<const char *>(src0->data) +
                                                           static_cast<size_t>(i) * src0->nb[1]);
        const float * dy = reinterpret_cast<const float *>(static_cast<const char *>(grad->data) +
                                                           static_cast<size_t>(i) * grad->nb[1]);
        for (int k = 0; k < nc; ++k) {
            // The trip through half repeats the rounding of the forward table lookup, so the slope
            // is taken at the input that the forward result was computed from.
            const float xh = ggml_v2_lookup_fp16(ggml_v2_to_fp16(x[k]));
            // The sigmoid of xh. SiLU is x * s, with slope s * (1 + x * (1 - s)): at xh = 0, s is
            // 0.5 and the slope 0.5, so dy = 2 gives dx = 1. In the branch for minus infinity,
            // 0.0f * dy[k] still hands on a NaN in dy where a plain 0 would hide it.
            const float s  = 1.0f / (1.0f + expf(-xh));
            // Past half's range x is infinite and the product inf * 0: the slope is 1 or 0 there.
            dx[k] = std::isinf(xh) ? (xh > 0.0f ? dy[k] : 0.0f * dy[k]) : s * dy[k] * std::fma(xh, 1.0f - s, 1.0f);
        }
    }
}

// Hands whole rows to the caller's function as count, output row, input row. fun receives no
// stride, so it can only treat a row as packed floats. The calling thread covers all rows itself.
void ggml_v2_compute_forward_map_unary(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                       struct ggml_v2_tensor * dst, ggml_v2_unary_op_f32_t fun) {
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int n  = ggml_v2_nrows(src0);
    const int nc = static_cast<int>(src0->ne[0]);
    for (int i = 0; i < n; ++i) {
        fun(nc, row_of(static_cast<float *>(dst->data), dst, i), row_of(static_cast<const float *>(src0->data), src0, i));
    }
}

// Works as the unary variant does, with a second input row passed last. The loop follows src0's
// extents and nothing is broadcast, so src1 and dst need a row of the same length at each of
// src0's row coordinates.
void ggml_v2_compute_forward_map_binary(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                        const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst,
                                        ggml_v2_binary_op_f32_t fun) {
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int n  = ggml_v2_nrows(src0);
    const int nc = static_cast<int>(src0->ne[0]);
    for (int i = 0; i < n; ++i) {
        fun(nc, row_of(static_cast<float *>(dst->data), dst, i), row_of(static_cast<const float *>(src0->data), src0, i),
            row_of(static_cast<const float *>(src1->data), src1, i));
    }
}
