// SOFT_MAX (row soft-max of scale·x plus an optional F16/F32 mask weighted by per-head ALiBi
// slopes), SOFT_MAX_BACK (its gradient) and DIAG_MASK_INF / DIAG_MASK_ZERO (causal masks).
// F32 scores; the exponentials and their double-precision sums come from
// ggml_vec_soft_max_rows_f32.
#include "ops/alibi.h"

#include "ggml-base.h"
#include "ggml-cpu-impl.h"
#include "ggml-impl.h"
#include "vec.h"

#include <math.h>
#include <string.h>

#include <algorithm>

namespace {

template <class S> typename S::vf load_mask(const float * p) { return S::load(p); }
template <class S> typename S::vf load_mask(const ggml_fp16_t * p) { return S::load_f16(p); }

// w = x·scale + slope·mask (mask in F16, F32 or absent), returning the largest w; *live: where the
// trailing run of -inf in w begins. A masked position (-inf) stays -inf whatever its score and slope
// (see ggml_alibi_mask_term).
template <class S, typename M>
float scale_add_mask(int n, float * w, const float * x, float scale, float slope, const M * mask, int * live) {
    const typename S::vf vs = S::set1(scale), vm = S::set1(slope), masked = S::set1(-INFINITY);
    typename S::vf vmax = masked;
    int i = 0;
    for (; i + S::width <= n; i += S::width) {
        typename S::vf v = S::mul(S::load(x + i), vs);
        if (mask) {
            const typename S::vf m = load_mask<S>(mask + i);
            v = S::select(S::ne(m, masked), S::fma(m, vm, v), masked);
        }
        S::store(w + i, v);
        vmax = S::max(v, vmax);
        if (S::any(S::ne(v, masked))) {
            *live = i + S::width;
        }
    }
    float max = -INFINITY;
    alignas(32) float lanes[S::width];
    S::store(lanes, vmax);
    for (int l = 0; l < S::width; l++) {
        max = lanes[l] > max ? lanes[l] : max;
    }
    for (; i < n; i++) {
        float v = x[i] * scale;
        if (mask) {
            const float m = load_mask<simd::scalar>(mask + i);
            v = m == -INFINITY ? -INFINITY : fmaf(m, slope, v);
        }
        w[i] = v;
        max = v > max ? v : max;
        if (v != -INFINITY) {
            *live = i + 1;
        }
    }
    return max;
}

// Where a row's trailing masked positions (-inf) begin, rounded up to a multiple of every vector
// step of the row soft-max (8 and 16 lanes). Past it each exponential is +0 and adds nothing to any
// lane of the sums, while every position before it still goes through the same steps as in the
// whole row: the soft-max of the shorter row, zeros after it, has the whole row's bits. A prompt's
// causal mask hides most of its first rows.
constexpr int kSoftMaxStep = 16;

int live_length(int n, const float * w, int live) {
    while (live > 0 && w[live - 1] == -INFINITY) {
        live--;
    }
    return std::min(n, (live + kSoftMaxStep - 1) / kSoftMaxStep * kSoftMaxStep);
}

} // namespace

void ggml_compute_forward_soft_max_f32(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1]; // optional mask, rows of ne00 values
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const float scale    = ggml_get_op_params_f32(dst, 0);
    const float max_bias = ggml_get_op_params_f32(dst, 1);

    const int nc = (int) src0->ne[0];
    const int nr = (int) ggml_nrows(src0);
    const ggml_row_range rr = ggml_block_rows(params, nr);
    const int ir0 = (int) rr.r0, ir1 = (int) rr.r1;

    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2];
    const ggml_alibi alibi = ggml_alibi_init((uint32_t) ne02, max_bias);

    const bool mask_f16 = src1 && src1->type == GGML_TYPE_F16;

    // Up to four rows at a time, each scaled and masked into its result row, then their
    // exponentials together: each row's double-precision sum is a chain of its own, and side by
    // side the chains overlap (a 4096-long row waited on its additions one after another).
    constexpr int kRowsAtOnce = 4;
    for (int i0 = ir0; i0 < ir1; i0 += kRowsAtOnce) {
        float * rows[kRowsAtOnce];
        const float * scaled[kRowsAtOnce];
        float maxima[kRowsAtOnce];
        ggml_float sums[kRowsAtOnce];
        int k = 0;
        int n = 0; // the rows' longest live length
        for (int i1 = i0; i1 < std::min(ir1, i0 + kRowsAtOnce); i1++) {
            const uint32_t h = (uint32_t) ((i1 / ne01) % ne02);
            const float slope = ggml_alibi_slope(&alibi, h);

            const float * sp = ggml_row(src0, i1);
            float * dp = ggml_row(dst, i1);

            // One mask matrix serves every head and batch entry.
            const int64_t mrow = i1 % ne01;
            float max;
            int live = 0;
            if (!src1) {
                max = scale_add_mask<simd::native, float>(nc, dp, sp, scale, slope, nullptr, &live);
            } else if (mask_f16) {
                const ggml_fp16_t * m = (const ggml_fp16_t *) src1->data + mrow * nc;
                max = scale_add_mask<simd::native>(nc, dp, sp, scale, slope, m, &live);
            } else {
                max = scale_add_mask<simd::native>(nc, dp, sp, scale, slope, (const float *) src1->data + mrow * nc, &live);
            }
            if (max == -INFINITY) {
                // Every position masked: no distribution exists; zeros instead of 0/0. A NaN score,
                // which the maximum passes over, makes the row NaN here too, as it does beside others.
                std::fill_n(dp, nc, vec::has_nan(nc, dp) ? NAN : 0.0f);
                continue;
            }
            rows[k] = dp;
            scaled[k] = dp;
            maxima[k] = max;
            n = std::max(n, live_length(nc, dp, live));
            k++;
        }
        if (k == 0) {
            continue;
        }
        ggml_vec_soft_max_rows_f32(n, k, rows, scaled, maxima, sums);
        for (int r = 0; r < k; r++) {
            ggml_vec_scale_f32(n, rows[r], (float) (1.0 / sums[r]));
            std::fill(rows[r] + n, rows[r] + nc, 0.0f);
        }
    }
}

void ggml_compute_forward_soft_max_back(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0]; // dy
    const ggml_tensor * src1 = dst->src[1]; // y
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(src1));
    GGML_ASSERT(ggml_is_contiguous(dst));
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_are_same_shape(src1, dst));
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const int64_t nc = src0->ne[0];
    const int64_t nr = ggml_nrows(src0);
    const ggml_row_range rr = ggml_block_rows(params, nr);
    const int64_t ir0 = rr.r0, ir1 = rr.r1;

    for (int64_t i1 = ir0; i1 < ir1; i1++) {
        const float * dy = ggml_row(src0, i1);
        const float * y = ggml_row(src1, i1);
        float * dx = ggml_row(dst, i1);
        float dot = 0.0f;
        ggml_vec_dot_f32((int) nc, &dot, 0, y, 0, dy, 0, 1);
        // dx may alias dy (in-place node): each element is read before it is written.
        for (int64_t k = 0; k < nc; k++) {
            dx[k] = (dy[k] - dot) * y[k];
        }
    }
}

void ggml_compute_forward_diag_mask_f32(const ggml_compute_params * params, ggml_tensor * dst, float value) {
    const ggml_tensor * src0 = dst->src[0];
    const int n_past = dst->op_params[0];
    GGML_ASSERT(n_past >= 0);

    if (params->type == GGML_TASK_TYPE_INIT) {
        if (params->ith == 0 && src0->data != dst->data) {
            GGML_ASSERT(ggml_nelements(dst) == ggml_nelements(src0));
            GGML_ASSERT(ggml_is_contiguous(dst) && ggml_is_contiguous(src0));
            memcpy(dst->data, src0->data, ggml_nbytes(dst));
        }
        return;
    }
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const int nc = (int) src0->ne[0];
    const int nr = (int) src0->ne[1];
    const int64_t ne2 = src0->ne[2], ne3 = src0->ne[3];
    GGML_ASSERT(dst->nb[0] == sizeof(float));
    GGML_ASSERT(src0->nb[0] == sizeof(float));

    // Slices by both strides: an in-place view need not have nb3 = ne2·nb2.
    for (int64_t i3 = 0; i3 < ne3; i3++) {
        for (int64_t i2 = 0; i2 < ne2; i2++) {
            for (int j = params->ith; j < nr; j += params->nth) {
                float * row = (float *) ((char *) dst->data + i3 * dst->nb[3] + i2 * dst->nb[2] + j * dst->nb[1]);
                // Row j (query n_past + j) sees columns 0 .. n_past + j.
                for (int i = std::max(n_past, n_past + j + 1); i < nc; i++) {
                    row[i] = value;
                }
            }
        }
    }
}
