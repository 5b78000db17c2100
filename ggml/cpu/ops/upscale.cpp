// UPSCALE: nearest-neighbour resampling to larger extents. F32; planes are dealt to the threads in
// turn.
#include "ggml-cpu-impl.h"

void ggml_compute_forward_upscale(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    // Source index = trunc(i · ne_src / ne_dst), the factor formed in single precision.
    const float f0 = (float) src0->ne[0] * (1.0f / (float) dst->ne[0]);
    const float f1 = (float) src0->ne[1] * (1.0f / (float) dst->ne[1]);
    const float f2 = (float) src0->ne[2] * (1.0f / (float) dst->ne[2]);
    const float f3 = (float) src0->ne[3] * (1.0f / (float) dst->ne[3]);

    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        const int64_t i03 = (int64_t) (i3 * f3);
        for (int64_t i2 = params->ith; i2 < dst->ne[2]; i2 += params->nth) {
            const int64_t i02 = (int64_t) (i2 * f2);
            for (int64_t i1 = 0; i1 < dst->ne[1]; i1++) {
                const int64_t i01 = (int64_t) (i1 * f1);
                const char * src_row = (const char *) src0->data + i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3];
                char * dst_row = (char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3];
                for (int64_t i0 = 0; i0 < dst->ne[0]; i0++) {
                    const int64_t i00 = (int64_t) (i0 * f0);
                    *(float *) (dst_row + i0 * dst->nb[0]) = *(const float *) (src_row + i00 * src0->nb[0]);
                }
            }
        }
    }
}
