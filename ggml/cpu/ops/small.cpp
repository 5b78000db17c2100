// The kernels without a larger family: element-wise SQR, SQRT, LOG, SCALE, CLAMP and LEAKY_RELU,
// the reductions SUM, MEAN and ARGMAX, RMS_NORM, ARANGE and ARGSORT. Float rows are dense; "flat
// rows" treat a tensor as ggml_nrows rows nb[1] apart. Each acts in COMPUTE only; the checks made
// before the phase test hold in every phase.
#include "ggml-cpu-impl.h"
#include "ggml-impl.h"
#include "vec.h"

#include <cmath>
#include <cstring>

namespace {

float * f32_row(const ggml_tensor * t, int64_t i1, int64_t i2 = 0, int64_t i3 = 0) {
    return (float *) ((char *) t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
}

bool is_compute(const ggml_compute_params * params) {
    return params->type == GGML_TASK_TYPE_COMPUTE;
}

// Applies f(n, dst row, src row) to every flat row (the op runs on one thread).
template <class F>
void for_flat_rows(const ggml_tensor * src0, ggml_tensor * dst, F f) {
    const int64_t n = ggml_nrows(src0);
    for (int64_t i = 0; i < n; ++i) {
        f((int) src0->ne[0], f32_row(dst, i), f32_row(src0, i));
    }
}

} // namespace

void ggml_compute_forward_sqr(const ggml_compute_params * params, ggml_tensor * dst) {
    if (!is_compute(params)) {
        return;
    }
    for_flat_rows(dst->src[0], dst, [](int n, float * y, const float * x) { vec::sqr(n, y, x); });
}

void ggml_compute_forward_sqrt(const ggml_compute_params * params, ggml_tensor * dst) {
    if (!is_compute(params)) {
        return;
    }
    for_flat_rows(dst->src[0], dst, [](int n, float * y, const float * x) {
        for (int i = 0; i < n; ++i) {
            y[i] = sqrtf(x[i]);
        }
    });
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
    for_flat_rows(src0, dst, [](int n, float * y, const float * x) {
        for (int i = 0; i < n; ++i) {
            y[i] = logf(x[i]);
        }
    });
}

namespace {

// Row sums of a half or bfloat16 tensor in single precision, the total too.
template <class T, class Widen>
float sum_rows_single(const ggml_tensor * src0, Widen widen) {
    float total = 0.0f;
    for (int64_t i3 = 0; i3 < src0->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < src0->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < src0->ne[1]; ++i1) {
                const T * x = (const T *) ((const char *) src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]);
                float row = 0.0f;
                for (int64_t i0 = 0; i0 < src0->ne[0]; ++i0) {
                    row += widen(x[i0]);
                }
                total += row;
            }
        }
    }
    return total;
}

} // namespace

void ggml_compute_forward_sum(const ggml_compute_params * params, ggml_tensor * dst) {
    if (!is_compute(params)) {
        return;
    }
    const ggml_tensor * src0 = dst->src[0];
    switch (src0->type) {
        case GGML_TYPE_F32: {
            // Double accumulation: (1e8, 1, -1e8) sums to 1, not 0.
            ggml_float total = 0.0;
            for (int64_t i3 = 0; i3 < src0->ne[3]; ++i3) {
                for (int64_t i2 = 0; i2 < src0->ne[2]; ++i2) {
                    for (int64_t i1 = 0; i1 < src0->ne[1]; ++i1) {
                        total += vec::sum((int) src0->ne[0], f32_row(src0, i1, i2, i3));
                    }
                }
            }
            *(float *) dst->data = (float) total;
            break;
        }
        case GGML_TYPE_F16:
            *(ggml_fp16_t *) dst->data = GGML_FP32_TO_FP16(
                sum_rows_single<ggml_fp16_t>(src0, [](ggml_fp16_t h) { return GGML_FP16_TO_FP32(h); }));
            break;
        case GGML_TYPE_BF16:
            *(ggml_bf16_t *) dst->data = GGML_FP32_TO_BF16(
                sum_rows_single<ggml_bf16_t>(src0, [](ggml_bf16_t h) { return GGML_BF16_TO_FP32(h); }));
            break;
        default:
            GGML_REFUSE();
    }
}

void ggml_compute_forward_mean(const ggml_compute_params * params, ggml_tensor * dst) {
    if (!is_compute(params)) {
        return;
    }
    const ggml_tensor * src0 = dst->src[0];
    const float inv_n = 1.0f / (float) src0->ne[0];
    for (int64_t i3 = 0; i3 < src0->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < src0->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < src0->ne[1]; ++i1) {
                const float s = (float) vec::sum((int) src0->ne[0], f32_row(src0, i1, i2, i3));
                *f32_row(dst, i1, i2, i3) = s * inv_n;
            }
        }
    }
}

void ggml_compute_forward_argmax(const ggml_compute_params * params, ggml_tensor * dst) {
    if (!is_compute(params)) {
        return;
    }
    const ggml_tensor * src0 = dst->src[0];
    for (int64_t i1 = 0; i1 < src0->ne[1]; ++i1) {
        const float * x = f32_row(src0, i1);
        float max = -INFINITY;
        int32_t idx = 0;
        // The last of equal maxima wins; a NaN replaces the running maximum without the index.
        for (int64_t j = 0; j < src0->ne[0]; ++j) {
            max = max > x[j] ? max : x[j];
            if (max == x[j]) {
                idx = (int32_t) j;
            }
        }
        *(int32_t *) ((char *) dst->data + i1 * dst->nb[0]) = idx;
    }
}

void ggml_compute_forward_rms_norm(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    if (!is_compute(params)) {
        return;
    }
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    const float eps = ggml_get_op_params_f32(dst, 0);
    GGML_ASSERT(eps > 0.0f);
    const int n = (int) src0->ne[0];
    for (int64_t i3 = 0; i3 < src0->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < src0->ne[2]; ++i2) {
            for (int64_t i1 = params->ith; i1 < src0->ne[1]; i1 += params->nth) {
                const float * x = f32_row(src0, i1, i2, i3);
                float * y = f32_row(dst, i1, i2, i3);
                const float mean = (float) (vec::sum_sq(n, x) * (1.0 / n));
                // Copy and scale in one pass: the same single multiply per element.
                vec::scale(n, y, x, 1.0f / sqrtf(mean + eps));
            }
        }
    }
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
        vec::scale(n, f32_row(dst, i), f32_row(src0, i), s);
    }
}

void ggml_compute_forward_clamp(const ggml_compute_params * params, ggml_tensor * dst) {
    if (!is_compute(params)) {
        return;
    }
    const ggml_tensor * src0 = dst->src[0];
    GGML_ASSERT(dst->nb[0] == sizeof(float));
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    const float lo = ggml_get_op_params_f32(dst, 0);
    const float hi = ggml_get_op_params_f32(dst, 1);
    const int64_t nr = ggml_nrows(src0);
    for (int64_t i = params->ith; i < nr; i += params->nth) {
        const float * x = f32_row(src0, i);
        float * y = f32_row(dst, i);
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
    for_flat_rows(dst->src[0], dst, [slope](int n, float * y, const float * x) {
        for (int i = 0; i < n; ++i) {
            y[i] = (x[i] > 0.0f ? x[i] : 0.0f) + slope * (x[i] < 0.0f ? x[i] : 0.0f);
        }
    });
}

void ggml_compute_forward_arange(const ggml_compute_params * params, ggml_tensor * dst) {
    if (!is_compute(params)) {
        return;
    }
    GGML_ASSERT(dst->nb[0] == sizeof(float));
    const float start = ggml_get_op_params_f32(dst, 0);
    const float stop = ggml_get_op_params_f32(dst, 1);
    const float step = ggml_get_op_params_f32(dst, 2);
    const int64_t steps = (int64_t) ceilf((stop - start) / step);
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
    GGML_ASSERT(dst->nb[0] == sizeof(float));
    const int32_t order = ggml_get_op_params_i32(dst, 0);
    const int64_t n = dst->ne[0];
    const int64_t nr = ggml_nrows(src0);
    for (int64_t i = params->ith; i < nr; i += params->nth) {
        const float * x = f32_row(src0, i);
        int32_t * idx = (int32_t *) ((char *) dst->data + i * dst->nb[1]);
        for (int64_t j = 0; j < n; ++j) {
            idx[j] = (int32_t) j;
        }
        if (order != 0 && order != 1) {
            continue; // an unknown order leaves the identity
        }
        // Exchange sort: short rows only (top-k of logits, expert choice).
        for (int64_t j = 0; j + 1 < n; ++j) {
            for (int64_t k = j + 1; k < n; ++k) {
                const bool swap = order == 0 ? x[idx[j]] > x[idx[k]] : x[idx[j]] < x[idx[k]];
                if (swap) {
                    const int32_t t = idx[j];
                    idx[j] = idx[k];
                    idx[k] = t;
                }
            }
        }
    }
}
