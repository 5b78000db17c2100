// PAD: zeros appended at the high end of every dimension. F32; rows are dealt to the threads in
// turn.
#include "ggml-cpu-impl.h"

#include <string.h>

#include <algorithm>

void ggml_compute_forward_pad(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    GGML_ASSERT(src0->nb[0] == sizeof(float));
    GGML_ASSERT(dst->nb[0] == sizeof(float));
    // The result is written densely.
    GGML_ASSERT(ggml_is_contiguous(dst));

    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    float * out = (float *) dst->data;
    for (int64_t i2 = 0; i2 < ne2; i2++) {
        for (int64_t i1 = params->ith; i1 < ne1; i1 += params->nth) {
            for (int64_t i3 = 0; i3 < ne3; i3++) {
                float * row = out + i3 * ne0 * ne1 * ne2 + i2 * ne0 * ne1 + i1 * ne0;
                const bool inside = i1 < src0->ne[1] && i2 < src0->ne[2] && i3 < src0->ne[3];
                // A negative amount crops: no row takes more source values than it holds.
                const int64_t n_src = inside ? std::min(src0->ne[0], ne0) : 0;
                if (n_src > 0) {
                    memcpy(row, (const char *) src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3],
                           sizeof(float) * n_src);
                }
                memset(row + n_src, 0, sizeof(float) * (ne0 - n_src));
            }
        }
    }
}
