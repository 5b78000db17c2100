// The kernels without a larger family: element-wise SQR, SQRT, LOG, SCALE, CLAMP and LEAKY_RELU,
// ARANGE, ARGSORT and DIAG (a vector spread onto the diagonal of a matrix). Rows are taken at their
// own indices; SQR, SQRT, LEAKY_RELU and ARGSORT also take elements at a stride (a transposed view),
// the others need dense rows. Each acts in COMPUTE only; the checks made before the phase test hold
// in every phase.
#include "ggml-cpu-impl.h"
#include "ggml-impl.h"
#include "vec.h"

#include <cmath>
#include <cstring>

namespace {

bool is_compute(const ggml_compute_params * params) {
    return params->type == GGML_TASK_TYPE_COMPUTE;
}

// Row number i of t at its own indices: a permuted or padded view's planes do not follow its rows.
template <class T = float>
T * row_of(const ggml_tensor * t, int64_t i) {
    const int64_t ne1 = t->ne[1], ne2 = t->ne[2];
    return ggml_row<T>(t, i % ne1, i / ne1 % ne2, i / (ne1 * ne2));
}

// Applies f(n, dst row, src row) to every row (the op runs on one thread).
template <class F>
void for_rows(const ggml_tensor * src0, ggml_tensor * dst, F f) {
    const int64_t n = ggml_nrows(src0);
    for (int64_t i = 0; i < n; ++i) {
        f((int) src0->ne[0], row_of(dst, i), row_of(src0, i));
    }
}

// y = f(x) over every element, each row by its indices; dense rows through `row`, the elements of
// a transposed view at their own strides.
template <class Row, class Elem>
void map_rows(const ggml_tensor * src0, ggml_tensor * dst, Row row, Elem elem) {
    if (src0->nb[0] == sizeof(float) && dst->nb[0] == sizeof(float)) {
        for_rows(src0, dst, row);
        return;
    }
    const int64_t n = ggml_nrows(src0);
    for (int64_t i = 0; i < n; ++i) {
        const char * x = (const char *) row_of(src0, i);
        char * y = (char *) row_of(dst, i);
        for (int64_t i0 = 0; i0 < src0->ne[0]; ++i0) {
            *(float *) (y + i0 * dst->nb[0]) = elem(*(const float *) (x + i0 * src0->nb[0]));
        }
    }
}

} // namespace

void ggml_compute_forward_sqr(const ggml_compute_params * params, ggml_tensor * dst) {
    if (!is_compute(params)) {
        return;
    }
    map_rows(dst->src[0], dst, [](int n, float * y, const float * x) { vec::sqr(n, y, x); },
             [](float x) { return x * x; });
}

void ggml_compute_forward_sqrt(const ggml_compute_params * params, ggml_tensor * dst) {
    if (!is_compute(params)) {
        return;
    }
    map_rows(
        dst->src[0], dst,
        [](int n, float * y, const float * x) {
            for (int i = 0; i < n; ++i) {
                y[i] = sqrtf(x[i]);
            }
        },
        [](float x) { return sqrtf(x); });
}

void ggml_compute_forward_log(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_ASSERT(params->ith == 0);
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    if (!is_compute(params)) {
        return;
    }
    GGML_ASSERT(dst->nb[0] == sizeof(float));
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    for_rows(src0, dst, [](int n, float * y, const float * x) {
        for (int i = 0; i < n; ++i) {
            y[i] = logf(x[i]);
        }
    });
}

void ggml_compute_forward_scale(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(ggml_is_contiguous(dst));
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    if (!is_compute(params)) {
        return;
    }
    const float s = ggml_get_op_params_f32(dst, 0);
    const int n = (int) src0->ne[0];
    const ggml_row_range rows = ggml_block_rows(params, ggml_nrows(src0));
    for (int64_t i = rows.r0; i < rows.r1; ++i) {
        // An in-place node shares the source's memory: no copy.
        vec::scale(n, ggml_row(dst, i), ggml_row(src0, i), s);
    }
}

void ggml_compute_forward_clamp(const ggml_compute_params * params, ggml_tensor * dst) {
    if (!is_compute(params)) {
        return;
    }
    const ggml_tensor * src0 = dst->src[0];
    const size_t nb0 = dst->nb[0], nb00 = src0->nb[0];
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb00 == sizeof(float));
    const float lo = ggml_get_op_params_f32(dst, 0);
    const float hi = ggml_get_op_params_f32(dst, 1);
    const int64_t nr = ggml_nrows(src0);
    for (int64_t i = params->ith; i < nr; i += params->nth) {
        const float * x = row_of(src0, i);
        float * y = row_of(dst, i);
        for (int64_t j = 0; j < src0->ne[0]; ++j) {
            // In this order a NaN input yields the upper bound.
            const float m = x[j] < hi ? x[j] : hi;
            y[j] = m > lo ? m : lo;
        }
    }
}

void ggml_compute_forward_leaky_relu(const ggml_compute_params * params, ggml_tensor * dst) {
    if (!is_compute(params)) {
        return;
    }
    const float slope = ggml_get_op_params_f32(dst, 0);
    // Without a slope the negative side is 0 all the way down; 0 * -inf would make -inf NaN.
    const auto leaky = [slope](float x) {
        return (x > 0.0f ? x : 0.0f) + (x < 0.0f && slope != 0.0f ? slope * x : 0.0f);
    };
    map_rows(
        dst->src[0], dst,
        [leaky](int n, float * y, const float * x) {
            for (int i = 0; i < n; ++i) {
                y[i] = leaky(x[i]);
            }
        },
        leaky);
}

void ggml_compute_forward_arange(const ggml_compute_params * params, ggml_tensor * dst) {
    if (!is_compute(params)) {
        return;
    }
    GGML_ASSERT(dst->nb[0] == sizeof(float));
    const float start = ggml_get_op_params_f32(dst, 0);
    const float stop = ggml_get_op_params_f32(dst, 1);
    const float step = ggml_get_op_params_f32(dst, 2);
    const int64_t steps = ggml_arange_steps(start, stop, step);
    GGML_ASSERT(ggml_nelements(dst) == steps);
    float * y = (float *) dst->data;
    for (int64_t i = params->ith; i < steps; i += params->nth) {
        y[i] = fmaf((float) i, step, start);
    }
}

void ggml_compute_forward_argsort(const ggml_compute_params * params, ggml_tensor * dst) {
    if (!is_compute(params)) {
        return;
    }
    const ggml_tensor * src0 = dst->src[0];
    const size_t nb0 = dst->nb[0];
    GGML_ASSERT(nb0 == sizeof(float));
    const int32_t order = ggml_get_op_params_i32(dst, 0);
    const int64_t n = dst->ne[0];
    const int64_t nr = ggml_nrows(src0);
    for (int64_t i = params->ith; i < nr; i += params->nth) {
        const char * row = row_of<const char>(src0, i);
        const size_t xs = src0->nb[0];
        const auto x = [row, xs](int32_t j) { return *(const float *) (row + j * xs); };
        int32_t * idx = row_of<int32_t>(dst, i);
        for (int64_t j = 0; j < n; ++j) {
            idx[j] = (int32_t) j;
        }
        if (order != 0 && order != 1) {
            continue; // an unknown order leaves the identity
        }
        // Exchange sort: short rows only (top-k of logits, expert choice).
        for (int64_t j = 0; j + 1 < n; ++j) {
            for (int64_t k = j + 1; k < n; ++k) {
                const bool swap = order == 0 ? x(idx[j]) > x(idx[k]) : x(idx[j]) < x(idx[k]);
                if (swap) {
                    const int32_t t = idx[j];
                    idx[j] = idx[k];
                    idx[k] = t;
                }
            }
        }
    }
}

void ggml_compute_forward_diag_f32(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_ASSERT(params->ith == 0);
    const int64_t ne00 = src0->ne[0], ne0 = dst->ne[0], ne1 = dst->ne[1];
    GGML_ASSERT(ne00 == ne0);
    GGML_ASSERT(ne00 == ne1);
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne2 = dst->ne[2], ne3 = dst->ne[3];
    GGML_ASSERT(ne01 == 1);
    GGML_ASSERT(ne02 == ne2);
    GGML_ASSERT(ne03 == ne3);
    const size_t nb00 = src0->nb[0], nb0 = dst->nb[0];
    GGML_ASSERT(nb00 == sizeof(float));
    GGML_ASSERT(nb0 == sizeof(float));
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < dst->ne[2]; i2++) {
            const float * x = (const float *) ((const char *) src0->data + i3 * src0->nb[3] + i2 * src0->nb[2]);
            for (int64_t i1 = 0; i1 < ne1; i1++) {
                float * row = ggml_row(dst, i1, i2, i3);
                memset(row, 0, sizeof(float) * ne0);
                row[i1] = x[i1];
            }
        }
    }
}
