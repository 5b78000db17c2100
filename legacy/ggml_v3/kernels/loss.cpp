// The training loss on the CPU: cross entropy of soft-maxed logits against target probabilities
// (partial sums per task in the work buffer, reduced once in FINALIZE) and its gradient.
#include "kernels/kernels-impl.h"

#include <cmath>
#include <limits>

using namespace ggml_v3;

namespace {

// The soft-max of one row of logits into st, rescaled by 1 - 1e-9 and shifted by 1e-9 so that its
// logarithm stays finite.
void soft_max_row(int64_t nc, const float * logits, float * st) {
    float max = -std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < nc; ++i) {
        max = max > logits[i] ? max : logits[i];
    }
    double sum = 0.0;
    for (int64_t i = 0; i < nc; ++i) {
        // A logit of minus infinity, as a mask leaves it, adds nothing to the sum, and its zero
        // becomes 1e-9 in the last pass.
        if (logits[i] == -std::numeric_limits<float>::infinity()) {
            st[i] = 0.0f;
        } else {
            // With the row's maximum subtracted, exponents are at most 0, so large logits cannot
            // overflow: 1000 and 999 give 1 and 0.368, which the sum 1.368 turns into about 0.731
            // and 0.269.
            st[i] = std::exp(logits[i] - max);
            sum += double(st[i]);
        }
    }
    const float s = float((1.0 - 1e-9) / sum);
    for (int64_t i = 0; i < nc; ++i) {
        st[i] = st[i] * s + 1e-9f;
    }
}

} // namespace

extern "C" {

void ggml_v3_compute_forward_cross_entropy_loss(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                                const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    if (src0->type != GGML_V3_TYPE_F32) {
        GGML_V3_ASSERT(false);
    }
    const int nth = params->nth;
    const int64_t nc = src0->ne[0];
    const int64_t nr = ggml_v3_nrows(src0);
    GGML_V3_ASSERT(ggml_v3_is_contiguous(src0));
    GGML_V3_ASSERT(ggml_v3_is_contiguous(src1));
    GGML_V3_ASSERT(ggml_v3_is_scalar(dst));
    GGML_V3_ASSERT(ggml_v3_are_same_shape(src0, src1));
    // The work buffer holds nth partial sums, then one scratch row of nc floats per task. With nth
    // = 4 and nc = 10 that is 44 floats, and task 2's row starts at float 24.
    GGML_V3_ASSERT(params->wsize >= sizeof(float) * (nth + nth * nc));
    float * sums = static_cast<float *>(params->wdata);
    if (params->type == GGML_V3_TASK_INIT) {
        // COMPUTE adds to the sums, so they must start at zero.
        std::memset(sums, 0, sizeof(float) * size_t(nth + nth * nc));
        return;
    }
    if (params->type == GGML_V3_TASK_FINALIZE) {
        double total = 0.0;
        for (int i = 0; i < nth; ++i) {
            total += double(sums[i]);
        }
        *static_cast<float *>(dst->data) = float(total) * (-1.0f / float(nr));
        return;
    }
    float * st = sums + nth + params->ith * nc;
    const row_range rows = block_rows(nr, params->ith, nth);
    for (int64_t i1 = rows.begin; i1 < rows.end; ++i1) {
        const float * logits = at<float>(src0->data, i1 * src0->nb[1]);
        const float * target = at<float>(src1->data, i1 * src1->nb[1]);
        soft_max_row(nc, logits, st);
        double row = 0.0;
        for (int64_t i = 0; i < nc; ++i) {
            row += double(std::log(st[i]) * target[i]);
        }
        // Each task adds only to its own slot, so no locking is needed before FINALIZE.
        sums[params->ith] += float(row);
    }
}

void ggml_v3_compute_forward_cross_entropy_loss_back(const ggml_v3_compute_params * params,
                                                     const ggml_v3_tensor * src0, const ggml_v3_tensor * src1,
                                                     const ggml_v3_tensor * opt0, ggml_v3_tensor * dst) {
    if (src0->type != GGML_V3_TYPE_F32) {
        GGML_V3_ASSERT(false);
    }
    GGML_V3_ASSERT(ggml_v3_is_contiguous(dst));
    GGML_V3_ASSERT(ggml_v3_is_contiguous(src0));
    GGML_V3_ASSERT(ggml_v3_is_contiguous(src1));
    GGML_V3_ASSERT(ggml_v3_is_contiguous(opt0));
    GGML_V3_ASSERT(ggml_v3_are_same_shape(src0, src1) && ggml_v3_are_same_shape(src0, dst));
    if (!is_compute(params)) {
        return;
    }
    const int64_t nc = src0->ne[0];
    const int64_t nr = ggml_v3_nrows(src0);
    const float g = *static_cast<const float *>(opt0->data);
    // The loss is a mean over rows, so its gradient carries 1 / nr, times the incoming gradient,
    // read as one float.
    const float factor = (1.0f / float(nr)) * g;
    const row_range rows = block_rows(nr, params->ith, params->nth);
    for (int64_t i1 = rows.begin; i1 < rows.end; ++i1) {
        float * dx = at<float>(dst->data, i1 * dst->nb[1]);
        const float * target = at<float>(src1->data, i1 * src1->nb[1]);
        // The dst row itself holds the soft-max, so no work buffer is needed. The targets are read
        // afterwards, so dst must not share memory with src1.
        soft_max_row(nc, at<float>(src0->data, i1 * src0->nb[1]), dx);
        for (int64_t i = 0; i < nc; ++i) {
            // Soft-max minus target is the derivative by the logit when a row's targets sum to 1:
            // 0.731 against 1 with factor 0.25 gives about -0.067.
            dx[i] = (dx[i] - target[i]) * factor;
        }
    }
}

} // extern "C"
