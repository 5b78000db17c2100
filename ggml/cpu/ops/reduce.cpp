// The reductions: SUM (of every element, one value), SUM_ROWS (each row's sum, in double
// precision), MEAN (each row's mean) and ARGMAX (each row's index of its largest value). SUM_ROWS
// needs dense rows; the others also read a transposed view's elements at their stride. Each acts in
// COMPUTE only and runs on one thread.
#include "ggml-cpu-impl.h"
#include "ggml-impl.h"
#include "ops/row-sum.h"
#include "vec.h"

#include <cmath>

namespace {

bool is_compute(const ggml_compute_params * params) {
    return params->type == GGML_TASK_TYPE_COMPUTE;
}

// Row sums of a half or bfloat16 tensor in single precision, the total too.
template <class T, class Widen>
float sum_rows_single(const ggml_tensor * src0, Widen widen) {
    float total = 0.0f;
    for (int64_t i3 = 0; i3 < src0->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < src0->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < src0->ne[1]; ++i1) {
                const char * x = (const char *) src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3];
                float row = 0.0f;
                for (int64_t i0 = 0; i0 < src0->ne[0]; ++i0) {
                    row += widen(*(const T *) (x + i0 * src0->nb[0]));
                }
                total += row;
            }
        }
    }
    return total;
}

// Sum of F32 row (i1, i2, i3) of t in double; the elements of a transposed view at their stride.
ggml_float row_sum(const ggml_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    const float * x = ggml_row(t, i1, i2, i3);
    if (t->nb[0] == sizeof(float)) {
        return vec::sum((int) t->ne[0], x);
    }
    ggml_float s = 0.0;
    for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) {
        s += *(const float *) ((const char *) x + i0 * t->nb[0]);
    }
    return s;
}

} // namespace

void ggml_compute_forward_sum(const ggml_compute_params * params, ggml_tensor * dst) {
    if (!is_compute(params)) {
        return;
    }
    const ggml_tensor * src0 = dst->src[0];
    // An empty source sums to 0 without a walk: its data is null, and nothing bounds its other
    // extents, which may hold billions of empty rows.
    const bool empty = ggml_is_empty(src0);
    switch (src0->type) {
        case GGML_TYPE_F32: {
            // Double accumulation: (1e8, 1, -1e8) sums to 1, not 0.
            ggml_float total = 0.0;
            for (int64_t i3 = 0; i3 < (empty ? 0 : src0->ne[3]); ++i3) {
                for (int64_t i2 = 0; i2 < src0->ne[2]; ++i2) {
                    for (int64_t i1 = 0; i1 < src0->ne[1]; ++i1) {
                        total += row_sum(src0, i1, i2, i3);
                    }
                }
            }
            *(float *) dst->data = (float) total;
            break;
        }
        case GGML_TYPE_F16:
            *(ggml_fp16_t *) dst->data = GGML_FP32_TO_FP16(
                empty ? 0.0f : sum_rows_single<ggml_fp16_t>(src0, [](ggml_fp16_t h) { return GGML_FP16_TO_FP32(h); }));
            break;
        case GGML_TYPE_BF16:
            *(ggml_bf16_t *) dst->data = GGML_FP32_TO_BF16(
                empty ? 0.0f : sum_rows_single<ggml_bf16_t>(src0, [](ggml_bf16_t h) { return GGML_BF16_TO_FP32(h); }));
            break;
        default:
            GGML_REFUSE(dst);
    }
}

void ggml_compute_forward_sum_rows_f32(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    GGML_ASSERT(params->ith == 0);
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    GGML_ASSERT(dst->nb[0] == sizeof(float));
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    GGML_ASSERT(ne0 == 1);
    GGML_ASSERT(ne1 == ne01);
    GGML_ASSERT(ne2 == ne02);
    GGML_ASSERT(ne3 == ne03);
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    // Rows of no elements sum to 0 without a look at the source, whose data is null.
    const bool empty = ggml_is_empty(src0);
    for (int64_t i3 = 0; i3 < (ggml_is_empty(dst) ? 0 : src0->ne[3]); i3++) {
        for (int64_t i2 = 0; i2 < src0->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < src0->ne[1]; i1++) {
                float * y = ggml_row(dst, i1, i2, i3);
                *y = empty ? 0.0f : (float) ggml_row_sum_f64(ggml_row(src0, i1, i2, i3), src0->ne[0]);
            }
        }
    }
}

void ggml_compute_forward_mean(const ggml_compute_params * params, ggml_tensor * dst) {
    if (!is_compute(params)) {
        return;
    }
    const ggml_tensor * src0 = dst->src[0];
    const float inv_n = 1.0f / (float) src0->ne[0];
    // An empty source's rows (if the result has any) have no elements and sum to 0, without a look
    // at the source, whose data is null.
    const bool empty = ggml_is_empty(src0);
    for (int64_t i3 = 0; i3 < (ggml_is_empty(dst) ? 0 : src0->ne[3]); ++i3) {
        for (int64_t i2 = 0; i2 < src0->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < src0->ne[1]; ++i1) {
                const float s = empty ? 0.0f : (float) row_sum(src0, i1, i2, i3);
                *ggml_row(dst, i1, i2, i3) = s * inv_n;
            }
        }
    }
}

void ggml_compute_forward_argmax(const ggml_compute_params * params, ggml_tensor * dst) {
    if (!is_compute(params)) {
        return;
    }
    const ggml_tensor * src0 = dst->src[0];
    // Rows of no elements give index 0 without a look at the source, whose data is null.
    const bool empty = ggml_is_empty(src0);
    for (int64_t i1 = 0; i1 < src0->ne[1]; ++i1) {
        const char * row = empty ? nullptr : (const char *) ggml_row(src0, i1);
        float max = -INFINITY;
        int32_t idx = 0;
        // The last of equal maxima wins. A NaN is passed over: taken as the running maximum, it let
        // whatever came next win against it.
        for (int64_t j = 0; j < src0->ne[0]; ++j) {
            const float x = *(const float *) (row + j * src0->nb[0]);
            if (x >= max) {
                max = x;
                idx = (int32_t) j;
            }
        }
        *(int32_t *) ((char *) dst->data + i1 * dst->nb[0]) = idx;
    }
}
