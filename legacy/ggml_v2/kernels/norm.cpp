// The v2 row normalisations NORM (mean and variance) and RMS_NORM, and the RMS_NORM gradient.
// Sums are kept in double; rows (i1) are interleaved among the threads inside every (i2, i3) plane.
#include "v2-kernels.h"
#include "vec.h"

#include <cmath>
#include <type_traits>

namespace {

// Rescales each row of a float tensor by its own statistics, or carries a gradient back through
// the RMS form. The three kernels check shapes, return unless the task is the compute one, then
// pass a lambda to this loop, which calls it with the coordinates of the rows belonging to the
// calling thread. A thread starts at row ith and steps by nth, afresh in every plane: with nth = 3
// and 7 rows, ith = 1 takes rows 1 and 4. No row is visited by two threads, so the lambdas write
// without locks.
template <typename F>
void for_my_rows(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0, F f) {
    for (int64_t i3 = 0; i3 < src0->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < src0->ne[2]; ++i2) {
            for (int64_t i1 = params->ith; i1 < src0->ne[1]; i1 += params->nth) {
                f(i1, i2, i3);
            }
        }
    }
}

// Strides in nb are in bytes, so the offset is added to a char pointer; that char type copies the
// constness of T, so a source row stays read-only.
template <typename T> T * row_of(T * data, const struct ggml_v2_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    using byte = typename std::conditional<std::is_const<T>::value, const char, char>::type;
    return reinterpret_cast<T *>(reinterpret_cast<byte *>(data) + static_cast<size_t>(i1) * t->nb[1] +
                                 static_cast<size_t>(i2) * t->nb[2] + static_cast<size_t>(i3) * t->nb[3]);
}

} // namespace

void ggml_v2_compute_forward_norm(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                  struct ggml_v2_tensor * dst) {
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    // x is indexed as plain floats below, so elements must be adjacent; rows and planes may still
    // lie at any stride.
    GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
    const int    ne00 = static_cast<int>(src0->ne[0]);
    const float  eps  = 1e-5f;
    for_my_rows(params, src0, [&](int64_t i1, int64_t i2, int64_t i3) {
        const float * x = row_of(static_cast<const float *>(src0->data), src0, i1, i2, i3);
        float *       y = row_of(static_cast<float *>(dst->data), dst, i1, i2, i3);
        // The mean must be complete before any deviation is taken. Row (1, 3) has mean 2,
        // deviations -1 and 1 and variance 1, so it comes out as about (-1, 1).
        const float mean = static_cast<float>(ggml_v2_vec_sum_ggf(ne00, x) * (1.0 / ne00));
        double      sum2 = 0.0;
        for (int i = 0; i < ne00; ++i) {
            const float v = x[i] - mean;
            // The centred value is parked in y and scaled after the loop, once the variance is
            // known.
            y[i]          = v;
            sum2 += static_cast<double>(v * v);
        }
        const float variance = static_cast<float>(sum2 * (1.0 / ne00));
        // eps keeps the divisor above zero: a row of zeros has variance 0 and stays zeros instead
        // of becoming 0 * inf = NaN.
        ggml_v2_vec_scale_f32(ne00, y, 1.0f / sqrtf(variance + eps));
    });
}

// No mean is subtracted here: a row is divided by the root of its mean square. Row (3, 4) has sum
// 25 and mean 12.5, so the factor is about 0.283 and the result about (0.849, 1.131).
void ggml_v2_compute_forward_rms_norm(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * src0,
                                      struct ggml_v2_tensor * dst) {
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
    const int   ne00 = static_cast<int>(src0->ne[0]);
    const float eps  = 1e-6f;
    for_my_rows(params, src0, [&](int64_t i1, int64_t i2, int64_t i3) {
        const float * x   = row_of(static_cast<const float *>(src0->data), src0, i1, i2, i3);
        float *       y   = row_of(static_cast<float *>(dst->data), dst, i1, i2, i3);
        double        sum = 0.0;
        for (int i = 0; i < ne00; ++i) {
            sum += static_cast<double>(x[i] * x[i]);
        }
        const float mean = static_cast<float>(sum * (1.0 / ne00));
        ggml_v2_vec_cpy_f32(ne00, y, x);
        ggml_v2_vec_scale_f32(ne00, y, 1.0f / sqrtf(mean + eps));
    });
}

// dx from the forward input x (src0) and the incoming gradient dz (src1).
void ggml_v2_compute_forward_rms_norm_back(const struct ggml_v2_compute_params * params,
                                           const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                           struct ggml_v2_tensor * dst) {
    GGML_V2_ASSERT(ggml_v2_are_same_shape(src0, dst) && ggml_v2_are_same_shape(src0, src1));
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    GGML_V2_ASSERT(src0->nb[0] == sizeof(float));
    const int   ne00 = static_cast<int>(src0->ne[0]);
    // Has to equal the eps of the forward RMS_NORM, or the gradient belongs to a slightly
    // different function.
    const float eps  = 1e-6f;
    for_my_rows(params, src0, [&](int64_t i1, int64_t i2, int64_t i3) {
        const float * x       = row_of(static_cast<const float *>(src0->data), src0, i1, i2, i3);
        const float * dz      = row_of(static_cast<const float *>(src1->data), src1, i1, i2, i3);
        float *       dx      = row_of(static_cast<float *>(dst->data), dst, i1, i2, i3);
        // dz at its own element stride: the incoming gradient may be a transposed view.
        const size_t  nb10    = src1->nb[0];
        auto          dz_at   = [&](int i) {
            return *reinterpret_cast<const float *>(reinterpret_cast<const char *>(dz) + static_cast<size_t>(i) * nb10);
        };
        double        sum_xx  = 0.0;
        double        sum_xdz = 0.0;
        for (int i = 0; i < ne00; ++i) {
            sum_xx += static_cast<double>(x[i] * x[i]);
            sum_xdz += static_cast<double>(x[i] * dz_at(i));
        }
        const float sxx      = static_cast<float>(sum_xx);
        // The value under the forward root, rebuilt from x; sum_eps is the same quantity times
        // ne00, the divisor that differentiating the root brings in.
        const float mean_eps = std::fma(sxx, 1.0f / static_cast<float>(ne00), eps);
        const float sum_eps  = sxx + static_cast<float>(ne00) * eps;
        const float rrms     = 1.0f / sqrtf(mean_eps);
        // Builds (dz - x * sum_xdz / sum_eps) * rrms in place. With x = (3, 4) and dz = (1, 0),
        // sum_xdz is 3 and sum_eps about 25, so dx goes from (-0.36, -0.48) to (0.64, -0.48) to
        // about (0.181, -0.136). dz is read again after dx is written, so dst must not overlap
        // src1.
        ggml_v2_vec_cpy_f32(ne00, dx, x);
        ggml_v2_vec_scale_f32(ne00, dx, -static_cast<float>(sum_xdz) / sum_eps);
        if (nb10 == sizeof(float)) {
            ggml_v2_vec_acc_f32(ne00, dx, dz);
        } else {
            for (int i = 0; i < ne00; ++i) {
                dx[i] += dz_at(i);
            }
        }
        ggml_v2_vec_scale_f32(ne00, dx, rrms);
    });
}
