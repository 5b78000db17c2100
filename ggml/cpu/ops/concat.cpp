// CONCAT: two tensors joined along one dimension, as 32-bit words, so F32 and I32 alike.
#include "ggml-cpu-impl.h"

#include <string.h>

void ggml_compute_forward_concat_f32(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    // Only neighbouring values must lie 4 bytes apart; rows, planes and cubes are addressed
    // through each tensor's own strides, so they may have gaps.
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    const size_t nb0 = dst->nb[0], nb10 = src1->nb[0];
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb10 == sizeof(float));
    const int dim = dst->op_params[0];
    GGML_ASSERT(dim >= 0 && dim < 4);
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    // Position in dst where src1 begins, zero except along dim. With dim = 1 and src0->ne[1] = 3,
    // dst row 5 reads src1 row 5 - 3 = 2.
    int64_t o[4] = {0, 0, 0, 0};
    o[dim] = src0->ne[dim];
    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        // Threads take every nth plane of dimension 2, so their writes never meet; with ne[2] = 1,
        // thread 0 does all the work.
        for (int64_t i2 = params->ith; i2 < dst->ne[2]; i2 += params->nth) {
            for (int64_t i1 = 0; i1 < dst->ne[1]; i1++) {
                uint32_t * out = (uint32_t *) ((char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
                const bool row_in_src0 = i1 < src0->ne[1] && i2 < src0->ne[2] && i3 < src0->ne[3];
                for (int64_t i0 = 0; i0 < dst->ne[0]; i0++) {
                    const char * x;
                    if (row_in_src0 && i0 < src0->ne[0]) {
                        x = (const char *) src0->data + i0 * 4 + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3];
                    } else {
                        x = (const char *) src1->data + (i0 - o[0]) * 4 + (i1 - o[1]) * src1->nb[1] +
                            (i2 - o[2]) * src1->nb[2] + (i3 - o[3]) * src1->nb[3];
                    }
                    // Moves the four bytes unconverted, which keeps integer values exact.
                    memcpy(out + i0, x, 4);
                }
            }
        }
    }
}
