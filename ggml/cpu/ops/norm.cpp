// NORM (mean/variance normalisation of each row), RMS_NORM (root-mean-square normalisation) with
// its gradient RMS_NORM_BACK, and GROUP_NORM (normalisation over groups of channels, dimension 2).
// F32 only; every row or group sum is accumulated in double precision. Relies on the row split of
// the executor.
#include "ggml-cpu-impl.h"
#include "ggml-impl.h"
#include "ops/row-sum.h"
#include "vec.h"

#include <math.h>

#include <algorithm>

namespace {

// y = x - mean, returning Σ (float) v² in double.
double center_f64(const float * x, float * y, int64_t n, float mean) {
    double a0 = 0, a1 = 0;
    int64_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const float v0 = x[i] - mean, v1 = x[i + 1] - mean;
        y[i] = v0;
        y[i + 1] = v1;
        a0 += (double) (v0 * v0);
        a1 += (double) (v1 * v1);
    }
    for (; i < n; i++) {
        const float v = x[i] - mean;
        y[i] = v;
        a0 += (double) (v * v);
    }
    return a0 + a1;
}

// f(i1, i2, i3) for each row this thread takes: the rows of every matrix are dealt out in turn.
template <class F>
void for_each_own_row(const ggml_compute_params * params, const ggml_tensor * t, F f) {
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < t->ne[2]; i2++) {
            for (int64_t i1 = params->ith; i1 < t->ne[1]; i1 += params->nth) {
                f(i1, i2, i3);
            }
        }
    }
}

// The entry of the normalisations: a result of src0's shape, both with dense rows of floats (the
// results are written as such runs). False outside the COMPUTE phase.
bool is_norm_compute(const ggml_compute_params * params, const ggml_tensor * src0, const ggml_tensor * dst) {
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return false;
    }
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    GGML_ASSERT(dst->nb[0] == sizeof(float));
    return true;
}

} // namespace

void ggml_compute_forward_norm(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    if (!is_norm_compute(params, src0, dst)) {
        return;
    }
    const float eps = ggml_get_op_params_f32(dst, 0);
    GGML_ASSERT(eps > 0.0f);

    const int64_t ne00 = src0->ne[0];
    const double r = 1.0 / (double) ne00;
    for_each_own_row(params, src0, [&](int64_t i1, int64_t i2, int64_t i3) {
        const float * x = ggml_row(src0, i1, i2, i3);
        float * y = ggml_row(dst, i1, i2, i3);
        vec::prefetch_row(x, ne00 * sizeof(float));
        const float mean = (float) (r * ggml_row_sum_f64(x, ne00));
        const float variance = (float) (r * center_f64(x, y, ne00, mean));
        ggml_vec_scale_f32((int) ne00, y, 1.0f / sqrtf(variance + eps));
    });
}

void ggml_compute_forward_rms_norm(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    if (!is_norm_compute(params, src0, dst)) {
        return;
    }
    const float eps = ggml_get_op_params_f32(dst, 0);
    GGML_ASSERT(eps > 0.0f);
    const int n = (int) src0->ne[0];
    for_each_own_row(params, src0, [&](int64_t i1, int64_t i2, int64_t i3) {
        const float * x = ggml_row(src0, i1, i2, i3);
        float * y = ggml_row(dst, i1, i2, i3);
        vec::prefetch_row(x, n * sizeof(float));
        const float mean = (float) (vec::sum_sq(n, x) * (1.0 / n));
        // Copy and scale in one pass: the same single multiply per element.
        vec::scale(n, y, x, 1.0f / sqrtf(mean + eps));
    });
}

void ggml_compute_forward_rms_norm_back(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0]; // x
    const ggml_tensor * src1 = dst->src[1]; // dz, gradient of the normalised output
    GGML_ASSERT(ggml_are_same_shape(src0, dst) && ggml_are_same_shape(src0, src1));
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    GGML_ASSERT(src1->nb[0] == sizeof(float) && dst->nb[0] == sizeof(float));
    const float eps = ggml_get_op_params_f32(dst, 0);

    const int64_t ne00 = src0->ne[0];
    const float n = (float) ne00;
    const float rn = 1.0f / n;
    const float n_eps = n * eps;
    for_each_own_row(params, src0, [&](int64_t i1, int64_t i2, int64_t i3) {
        const float * x = ggml_row(src0, i1, i2, i3);
        const float * dz = ggml_row(src1, i1, i2, i3);
        float * dx = ggml_row(dst, i1, i2, i3);

        double sum_xx = 0.0, sum_xdz = 0.0;
        for (int64_t i = 0; i < ne00; i++) {
            sum_xx += (double) (x[i] * x[i]);
            sum_xdz += (double) (x[i] * dz[i]);
        }
        const float mean_eps = fmaf((float) sum_xx, rn, eps);
        const float sum_eps = (float) sum_xx + n_eps;
        const float rrms = 1.0f / sqrtf(mean_eps);
        const float k = -(float) sum_xdz / sum_eps;
        // Whole-row steps, each rounded on its own (one expression would be contracted into a
        // fused multiply-add). dx may alias x (in-place node): the sums are taken already.
        vec::scale((int) ne00, dx, x, k);
        vec::add((int) ne00, dx, dx, dz);
        vec::scale((int) ne00, dx, dx, rrms);
    });
}

void ggml_compute_forward_group_norm(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    if (!is_norm_compute(params, src0, dst)) {
        return;
    }
    const float eps = 1e-6f;
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int n_groups = dst->op_params[0];
    GGML_ASSERT(n_groups > 0);
    const int64_t cpg = (ne02 + n_groups - 1) / n_groups;

    for (int64_t g = params->ith; g < n_groups; g += params->nth) {
        const int64_t start = g * cpg;
        const int64_t end = std::min(start + cpg, ne02);
        if (start >= end) {
            // more groups than channel blocks: this one and every later one start past the last
            // channel, and a count from a file may be billions
            break;
        }
        const double r = 1.0 / (double) (ne00 * ne01 * (end - start));
        for (int64_t i03 = 0; i03 < ne03; i03++) {
            double sum = 0.0;
            for (int64_t i02 = start; i02 < end; i02++) {
                for (int64_t i01 = 0; i01 < ne01; i01++) {
                    sum += ggml_row_sum_f64(ggml_row(src0, i01, i02, i03), ne00);
                }
            }
            const float mean = (float) (r * sum);

            double sum2 = 0.0;
            for (int64_t i02 = start; i02 < end; i02++) {
                for (int64_t i01 = 0; i01 < ne01; i01++) {
                    sum2 += center_f64(ggml_row(src0, i01, i02, i03), ggml_row(dst, i01, i02, i03), ne00, mean);
                }
            }
            const float scale = 1.0f / sqrtf((float) (r * sum2) + eps);
            for (int64_t i02 = start; i02 < end; i02++) {
                for (int64_t i01 = 0; i01 < ne01; i01++) {
                    ggml_vec_scale_f32((int) ne00, ggml_row(dst, i01, i02, i03), scale);
                }
            }
        }
    }
}
