// SET: a copy of src0 (or src0 itself, in place) with src1 written into a strided window of it,
// and SILU_BACK, the gradient of SiLU. F32 values; SET runs on one thread (the planner's choice).
#include "ggml-cpu-impl.h"

#include <math.h>
#include <string.h>

void ggml_compute_forward_set(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    if (src0->type != GGML_TYPE_F32) {
        GGML_REFUSE();
    }
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_is_contiguous(dst) && ggml_is_contiguous(src0));

    // The window: dst seen with src1's extents, these byte strides, from byte offset on.
    const size_t nb1 = (size_t) dst->op_params[0];
    const size_t nb2 = (size_t) dst->op_params[1];
    const size_t nb3 = (size_t) dst->op_params[2];
    const size_t offset = (size_t) dst->op_params[3];
    const bool inplace = dst->op_params[4] != 0;

    if (params->type == GGML_TASK_TYPE_INIT) {
        if (params->ith == 0 && !inplace) {
            memcpy(dst->data, src0->data, ggml_nbytes(dst));
        }
        return;
    }
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const int64_t nr = ggml_nrows(src1);
    const int64_t nc = src1->ne[0];
    const size_t es = ggml_element_size(src0);
    if (ggml_nelements(src1) == 0) {
        return;
    }
    const size_t last = offset + (src1->ne[0] - 1) * es + (src1->ne[1] - 1) * nb1 +
                        (src1->ne[2] - 1) * nb2 + (src1->ne[3] - 1) * nb3;
    GGML_ASSERT(last < ggml_nbytes(dst) && "SET window reaches beyond the destination");
    GGML_ASSERT(src1->nb[0] == sizeof(float));

    const ggml_row_range rr = ggml_block_rows(params, nr);
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2];
    for (int64_t ir = rr.r0; ir < rr.r1; ir++) {
        const int64_t i3 = ir / (ne12 * ne11);
        const int64_t i2 = (ir - i3 * ne12 * ne11) / ne11;
        const int64_t i1 = ir - i3 * ne12 * ne11 - i2 * ne11;
        memcpy((char *) dst->data + offset + i1 * nb1 + i2 * nb2 + i3 * nb3,
               (const char *) src1->data + i1 * src1->nb[1] + i2 * src1->nb[2] + i3 * src1->nb[3],
               nc * sizeof(float));
    }
}

void ggml_compute_forward_silu_back(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0]; // x
    const ggml_tensor * grad = dst->src[1]; // dy
    if (src0->type != GGML_TYPE_F32) {
        GGML_REFUSE();
    }
    GGML_ASSERT(ggml_is_contiguous_1(grad));
    GGML_ASSERT(ggml_is_contiguous_1(src0));
    GGML_ASSERT(ggml_is_contiguous_1(dst));
    GGML_ASSERT(ggml_are_same_shape(src0, dst));
    GGML_ASSERT(ggml_are_same_shape(src0, grad));
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const int64_t nc = src0->ne[0];
    const ggml_row_range rr = ggml_block_rows(params, ggml_nrows(src0));
    for (int64_t i1 = rr.r0; i1 < rr.r1; i1++) {
        const float * x = (const float *) ((const char *) src0->data + i1 * src0->nb[1]);
        const float * dy = (const float *) ((const char *) grad->data + i1 * grad->nb[1]);
        float * dx = (float *) ((char *) dst->data + i1 * dst->nb[1]);
        for (int64_t i = 0; i < nc; i++) {
            // d/dx [x·s(x)] = s·(1 + x·(1 - s)), s the logistic function.
            const float s = 1.0f / (1.0f + expf(-x[i]));
            dx[i] = (s * dy[i]) * fmaf(x[i], 1.0f - s, 1.0f);
        }
    }
}
