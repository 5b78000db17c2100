// UPSCALE: nearest-neighbour resampling to larger extents. F32; planes are dealt to the threads in
// turn.
#include "ggml-cpu-impl.h"

void ggml_compute_forward_upscale(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    // Source index = floor(i · ne_src / ne_dst), in integers: a single-precision factor rounds
    // below 1/k for some integer factors k (5, 7), which took the previous source element at the
    // start of a run.
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];

    for (int64_t i3 = 0; i3 < ne3; i3++) {
        const int64_t i03 = i3 * ne03 / ne3;
        for (int64_t i2 = params->ith; i2 < ne2; i2 += params->nth) {
            const int64_t i02 = i2 * ne02 / ne2;
            for (int64_t i1 = 0; i1 < ne1; i1++) {
                const int64_t i01 = i1 * ne01 / ne1;
                const char * src_row = (const char *) src0->data + i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3];
                char * dst_row = (char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3];
                for (int64_t i0 = 0; i0 < ne0; i0++) {
                    const int64_t i00 = i0 * ne00 / ne0;
                    *(float *) (dst_row + i0 * dst->nb[0]) = *(const float *) (src_row + i00 * src0->nb[0]);
                }
            }
        }
    }
}
