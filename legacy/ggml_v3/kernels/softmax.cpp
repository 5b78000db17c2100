// Soft-max on the CPU (scaled and optionally masked rows, the exponential by one half-precision
// lookup), its gradient, the causal masks and the diagonal matrix.
#include "kernels/kernels-impl.h"

#include <cmath>
#include <limits>

using namespace ggml_v3;

namespace {

void require_f32(const ggml_v3_tensor * src0) {
    if (src0->type != GGML_V3_TYPE_F32) {
        GGML_V3_ASSERT(false);
    }
}

} // namespace

extern "C" {

void ggml_v3_compute_forward_soft_max(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                      const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    require_f32(src0);
    if (!is_compute(params)) {
        return;
    }
    const float scale = ggml_v3_get_op_params_f32(dst, 0);
    const int64_t nc = src0->ne[0];
    // Each thread scales and masks in its own slice of the shared work buffer, so src0 stays
    // unchanged. Slices start nc + 16 floats apart, which leaves 64 bytes between the rows of two
    // threads: with nc = 100, thread 2 starts at float 232.
    float * w = static_cast<float *>(params->wdata) + (nc + 16) * params->ith;
    const row_range rows = block_rows(ggml_v3_nrows(src0), params->ith, params->nth);
    for (int64_t ir = rows.begin; ir < rows.end; ++ir) {
        const float * x = at<float>(src0->data, row_offset(src0, ir));
        float * y = at<float>(dst->data, row_offset(dst, ir));
        for (int64_t i = 0; i < nc; ++i) {
            w[i] = x[i] * scale;
        }
        // The mask is added after scaling, so scale does not affect it, and an entry of -inf
        // removes its column from the row. A null src1 means no mask.
        if (src1) {
            // The mask repeats over every ne11 rows of src0.
            const float * m = at<float>(src1->data, size_t(ir % src1->ne[1]) * src1->nb[1]);
            for (int64_t i = 0; i < nc; ++i) {
                w[i] += m[i];
            }
        }
        // Subtracting the row's maximum below leaves no exponent above 0, so the exponentials stay
        // at or below 1 and cannot overflow half precision. The shift cancels out in the division
        // by sum.
        float max = -std::numeric_limits<float>::infinity();
        for (int64_t i = 0; i < nc; ++i) {
            max = max > w[i] ? max : w[i];
        }
        double sum = 0.0;
        for (int64_t i = 0; i < nc; ++i) {
            // A masked element gets an exact 0 and skips both the lookup and the sum.
            if (w[i] == -std::numeric_limits<float>::infinity()) {
                y[i] = 0.0f;
            } else {
                const float v = fp16_to_fp32(ggml_v3_table_exp_f16[fp32_to_fp16(w[i] - max)]);
                y[i] = v;
                sum += double(v);
            }
        }
        // The row {2, 2, -inf} gives v = 1 and 1 and an exact 0, so sum is 2 and the row ends as
        // {0.5, 0.5, 0}.
        ggml_v3_vec_scale_f32(int(nc), y, float(1.0 / sum));
    }
}

// src0 is the gradient of the soft-max output and src1 is that output y itself, not the input. The
// Jacobian diag(y) - y * yT is never built: its product with dy reduces to one dot product per
// row.
void ggml_v3_compute_forward_soft_max_back(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                           const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    require_f32(src0);
    GGML_V3_ASSERT(ggml_v3_is_contiguous(src0));
    GGML_V3_ASSERT(ggml_v3_is_contiguous(src1));
    GGML_V3_ASSERT(ggml_v3_is_contiguous(dst));
    GGML_V3_ASSERT(ggml_v3_are_same_shape(src0, dst));
    GGML_V3_ASSERT(ggml_v3_are_same_shape(src1, dst));
    if (!is_compute(params)) {
        return;
    }
    const int64_t nc = src0->ne[0];
    const row_range rows = block_rows(ggml_v3_nrows(src0), params->ith, params->nth);
    for (int64_t ir = rows.begin; ir < rows.end; ++ir) {
        const float * dy = at<float>(src0->data, size_t(ir) * src0->nb[1]);
        const float * y = at<float>(src1->data, size_t(ir) * src1->nb[1]);
        float * dx = at<float>(dst->data, size_t(ir) * dst->nb[1]);
        float d;
        ggml_v3_vec_dot_f32(int(nc), &d, y, dy);
        for (int64_t i = 0; i < nc; ++i) {
            // With y = {0.5, 0.5} and dy = {1, 0}, d is 0.5 and dx becomes {0.25, -0.25}.
            dx[i] = (dy[i] - d) * y[i];
        }
    }
}

void ggml_v3_compute_forward_diag_mask_f32(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                           ggml_v3_tensor * dst, float value) {
    require_f32(src0);
    const int n_past = ggml_v3_get_op_params_i32(dst, 0);
    GGML_V3_ASSERT(n_past >= 0);
    // The compute phase writes only the masked cells, so the kept ones must already be in dst:
    // INIT copies them unless dst shares src0's data.
    if (params->type == GGML_V3_TASK_INIT) {
        if (dst->data != src0->data) {
            GGML_V3_ASSERT(ggml_v3_nelements(dst) == ggml_v3_nelements(src0));
            GGML_V3_ASSERT(ggml_v3_is_contiguous(dst) && ggml_v3_is_contiguous(src0));
            std::memcpy(dst->data, src0->data, ggml_v3_nbytes(dst));
        }
        return;
    }
    if (params->type == GGML_V3_TASK_FINALIZE) {
        return;
    }
    const int64_t nc = src0->ne[0];
    const int64_t nr = src0->ne[1];
    const int64_t nz = nr == 0 ? 0 : ggml_v3_nrows(src0) / nr; // a matrix of no rows has nothing to mask
    GGML_V3_ASSERT(dst->nb[0] == sizeof(float));
    GGML_V3_ASSERT(src0->nb[0] == sizeof(float));
    for (int64_t k = 0; k < nz; ++k) {
        // Matrix k through dst's strides of dimensions 2 and 3: an in-place view need not be dense.
        const size_t matrix = size_t(k % dst->ne[2]) * dst->nb[2] + size_t(k / dst->ne[2]) * dst->nb[3];
        // Threads take every nth row instead of blocks, since lower rows have fewer cells to mask.
        // With n_past = 1 and nc = 4, row 0 masks columns 2 and 3, row 1 only column 3, later rows
        // nothing.
        for (int64_t j = params->ith; j < nr; j += params->nth) {
            // Row j keeps its first n_past + j + 1 columns.
            for (int64_t i = n_past + j + 1; i < nc; ++i) {
                *at<float>(dst->data, matrix + size_t(j) * dst->nb[1] + size_t(i) * sizeof(float)) = value;
            }
        }
    }
}

void ggml_v3_compute_forward_diag(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                  ggml_v3_tensor * dst) {
    require_f32(src0);
    GGML_V3_ASSERT(params->ith == 0);
    if (!is_compute(params)) {
        return;
    }
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(dst, );
    GGML_V3_ASSERT(ne00 == ne0);
    GGML_V3_ASSERT(ne00 == ne1);
    GGML_V3_ASSERT(ne01 == 1);
    GGML_V3_ASSERT(ne02 == ne2);
    GGML_V3_ASSERT(ne03 == ne3);
    GGML_V3_ASSERT(nb00 == sizeof(float));
    GGML_V3_ASSERT(nb0 == sizeof(float));
    for (int64_t i3 = 0; i3 < ne3; ++i3) {
        for (int64_t i2 = 0; i2 < ne2; ++i2) {
            const float * s = at<float>(src0->data, i2 * nb02 + i3 * nb03);
            for (int64_t i1 = 0; i1 < ne1; ++i1) {
                float * d = at<float>(dst->data, i1 * nb1 + i2 * nb2 + i3 * nb3);
                // Row i1 is cleared first and then gets its one element, so {1, 2} becomes the
                // rows {1, 0} and {0, 2}.
                std::fill(d, d + ne0, 0.0f);
                d[i1] = s[i1];
            }
        }
    }
}

} // extern "C"
