// Normalisations on the CPU: layer norm (NORM), RMS norm (RMS_NORM) and its gradient, and group
// norm. Sums run in double precision, element products in single precision; rows are interleaved
// among the tasks (groups, for GROUP_NORM).
#include "kernels/kernels-impl.h"

#include <cmath>

using namespace ggml_v3;

namespace {

// Stops at the assertion for a source that is not f32, since the rows are later read as float
// without conversion. Every kernel here reaches it ahead of its is_compute test, so a wrong type
// also stops a pass that only plans.
void require_f32(const ggml_v3_tensor * src0) {
    if (src0->type != GGML_V3_TYPE_F32) {
        GGML_V3_ASSERT(false);
    }
}

// What NORM and RMS_NORM check and read before their rows; false on the passes that only plan.
bool norm_prologue(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0, const ggml_v3_tensor * dst,
                   float & eps) {
    require_f32(src0);
    GGML_V3_ASSERT(ggml_v3_are_same_shape(src0, dst));
    // On this path eps is left unset, so a caller must return on false before using it.
    if (!is_compute(params)) {
        return false;
    }
    // The row loops index the source as x[i], so its elements must be adjacent; a transposed view
    // stops here.
    GGML_V3_ASSERT(src0->nb[0] == sizeof(float));
    eps = ggml_v3_get_op_params_f32(dst, 0);
    // A constant row has variance 0, and an all-zero row has mean square 0; a positive eps keeps
    // the reciprocal root finite for both.
    GGML_V3_ASSERT(eps > 0.0f);
    return true;
}

// For each (i03, i02), the rows i01 = ith, ith + nth, ... of src0 with their dst rows.
template <typename F>
void interleaved_rows(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0, ggml_v3_tensor * dst, F f) {
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(dst, );
    for (int64_t i03 = 0; i03 < ne03; ++i03) {
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            // The stepping starts anew in each plane. With nth = 4, task 1 takes rows 1, 5 and 9
            // of every plane, so no two tasks write the same dst row and no locking is needed.
            for (int64_t i01 = params->ith; i01 < ne01; i01 += params->nth) {
                f(at<float>(src0->data, i01 * nb01 + i02 * nb02 + i03 * nb03),
                  at<float>(dst->data, i01 * nb1 + i02 * nb2 + i03 * nb3), i01, i02, i03);
            }
        }
    }
}

} // namespace

extern "C" {

// Each row is centred on its mean and divided by its standard deviation. The row 1, 2, 3 has mean
// 2 and variance 2/3, so with a tiny eps it becomes about -1.22, 0, 1.22.
void ggml_v3_compute_forward_norm(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                  ggml_v3_tensor * dst) {
    float eps;
    if (!norm_prologue(params, src0, dst, eps)) {
        return;
    }
    const int64_t n = src0->ne[0];
    interleaved_rows(params, src0, dst, [&](const float * x, float * y, int64_t, int64_t, int64_t) {
        double sum = 0.0;
        for (int64_t i = 0; i < n; ++i) {
            sum += double(x[i]);
        }
        const float mean = float(sum / double(n));
        double sum2 = 0.0;
        for (int64_t i = 0; i < n; ++i) {
            // x[i] is read before y[i] is written and the mean is already final, so dst may share
            // memory with src0.
            const float v = x[i] - mean;
            y[i] = v;
            sum2 += double(v * v);
        }
        // The divisor is n, not n - 1: this is the variance of the row itself, not a sample
        // estimate.
        const float variance = float(sum2 / double(n));
        ggml_v3_vec_scale_f32(int(n), y, 1.0f / std::sqrt(variance + eps));
    });
}

// No mean is subtracted here. The row 3, 4 has mean square 12.5 and root about 3.54, so it becomes
// about 0.85, 1.13.
void ggml_v3_compute_forward_rms_norm(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                      ggml_v3_tensor * dst) {
    float eps;
    if (!norm_prologue(params, src0, dst, eps)) {
        return;
    }
    const int64_t n = src0->ne[0];
    interleaved_rows(params, src0, dst, [&](const float * x, float * y, int64_t, int64_t, int64_t) {
        double sum = 0.0;
        for (int64_t i = 0; i < n; ++i) {
            sum += double(x[i] * x[i]);
        }
        const float mean = float(sum / double(n));
        // In place the values are already there, and memcpy must not be given overlapping ranges.
        if (y != x) {
            std::memcpy(y, x, sizeof(float) * size_t(n));
        }
        ggml_v3_vec_scale_f32(int(n), y, 1.0f / std::sqrt(mean + eps));
    });
}

// With r = sqrt(mean(x * x) + eps), the result is (dz - x * dot(x, dz) / (n * r * r)) / r. For x =
// 3, 4 and dz = 1, 0 with a tiny eps, f is -3 / 25 = -0.12 and rrms about 0.283, giving about
// 0.181, -0.136.
void ggml_v3_compute_forward_rms_norm_back(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                           const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    require_f32(src0);
    GGML_V3_ASSERT(ggml_v3_are_same_shape(src0, dst) && ggml_v3_are_same_shape(src0, src1));
    if (!is_compute(params)) {
        return;
    }
    GGML_V3_ASSERT(src0->nb[0] == sizeof(float));
    const float eps = ggml_v3_get_op_params_f32(dst, 0);
    const int64_t n = src0->ne[0];
    interleaved_rows(params, src0, dst, [&](const float * x, float * dx, int64_t i01, int64_t i02, int64_t i03) {
        // dz at its own element stride: the incoming gradient may be a transposed view.
        const char * dz_row = at<char>(src1->data, i01 * src1->nb[1] + i02 * src1->nb[2] + i03 * src1->nb[3]);
        auto dz = [&](int64_t i) { return *at<float>(dz_row, size_t(i) * src1->nb[0]); };
        double sum_xx = 0.0, sum_xdz = 0.0;
        for (int64_t i = 0; i < n; ++i) {
            sum_xx += double(x[i] * x[i]);
            sum_xdz += double(x[i] * dz(i));
        }
        const float mean_eps = float(sum_xx) / float(n) + eps;
        // This is n times mean_eps, so f carries the same eps as the forward pass.
        const float sum_eps = float(sum_xx) + eps * float(n);
        const float rrms = 1.0f / std::sqrt(mean_eps);
        const float f = float(-sum_xdz) / sum_eps;
        // dx may share memory with x: every x is read before it is overwritten.
        for (int64_t i = 0; i < n; ++i) {
            dx[i] = (x[i] * f + dz(i)) * rrms;
        }
    });
}

void ggml_v3_compute_forward_group_norm(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                        ggml_v3_tensor * dst) {
    require_f32(src0);
    GGML_V3_ASSERT(ggml_v3_are_same_shape(src0, dst));
    if (!is_compute(params)) {
        return;
    }
    GGML_V3_ASSERT(src0->nb[0] == sizeof(float));
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(dst, );
    const float eps = 1e-6f;
    const int n_groups = ggml_v3_get_op_params_i32(dst, 0);
    // Rounded up, so the last groups may be short or empty: 10 channels in 4 groups give 3, 3, 3
    // and 1, while 6 channels in 5 groups give 2, 2, 2, 0 and 0.
    const int64_t cpg = (ne02 + n_groups - 1) / n_groups; // channels per group
    for (int64_t g = params->ith; g < n_groups; g += params->nth) {
        const int64_t c0 = g * cpg;
        const int64_t c1 = std::min(c0 + cpg, ne02);
        const int64_t step = c1 - c0;
        if (step <= 0) {
            break; // the later groups start past the last channel too: a count from a file may be billions
        }
        // Counts the channels really present, so a short last group is still divided by its own
        // size.
        const double count = double(ne00 * ne01 * step);
        // Each index of dimension 3 gets its own mean and variance; nothing is shared across a
        // batch.
        for (int64_t i03 = 0; i03 < ne03; ++i03) {
            double sum = 0.0;
            for (int64_t i02 = c0; i02 < c1; ++i02) {
                for (int64_t i01 = 0; i01 < ne01; ++i01) {
                    const float * x = at<float>(src0->data, i01 * nb01 + i02 * nb02 + i03 * nb03);
                    for (int64_t i00 = 0; i00 < ne00; ++i00) {
                        sum += double(x[i00]);
                    }
                }
            }
            const float mean = float(sum / count);
            double sum2 = 0.0;
            for (int64_t i02 = c0; i02 < c1; ++i02) {
                for (int64_t i01 = 0; i01 < ne01; ++i01) {
                    const float * x = at<float>(src0->data, i01 * nb01 + i02 * nb02 + i03 * nb03);
                    float * y = at<float>(dst->data, i01 * nb1 + i02 * nb2 + i03 * nb3);
                    for (int64_t i00 = 0; i00 < ne00; ++i00) {
                        const float v = x[i00] - mean;
                        y[i00] = v;
                        sum2 += double(v * v);
                    }
                }
            }
            const float variance = float(sum2 / count);
            const float scale = 1.0f / std::sqrt(variance + eps);
            // The scale is known only after the whole group has been centred, hence a third walk
            // over the same rows.
            for (int64_t i02 = c0; i02 < c1; ++i02) {
                for (int64_t i01 = 0; i01 < ne01; ++i01) {
                    ggml_v3_vec_scale_f32(int(ne00), at<float>(dst->data, i01 * nb1 + i02 * nb2 + i03 * nb3), scale);
                }
            }
        }
    }
}

} // extern "C"
