// TIMESTEP_EMBEDDING: the sinusoidal embedding of diffusion timesteps, cosines of dim / 2
// geometric frequencies followed by their sines (a zero tail when dim is odd). F32; the
// frequencies of each row are dealt to the threads in turn.
#include "ggml-cpu-impl.h"

#include <math.h>

void ggml_compute_forward_timestep_embedding(const ggml_compute_params * params, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    GGML_ASSERT(src0->nb[0] == sizeof(float));

    const int dim = dst->op_params[0];
    const int max_period = dst->op_params[1];
    const int half = dim / 2;
    GGML_ASSERT(dst->ne[0] >= 2 * half + (dim % 2 ? 2 : 0) && dst->ne[1] >= src0->ne[0]);
    const float inv_half = 1.0f / (float) half;
    const float log_period = logf((float) max_period);

    for (int64_t i = 0; i < src0->ne[0]; i++) {
        const float t = ((const float *) src0->data)[i];
        float * row = ggml_row(dst, i);
        for (int j = params->ith; j < half; j += params->nth) {
            const float freq = expf(-((float) j * log_period * inv_half));
            float s, c;
            sincosf(t * freq, &s, &c);
            row[j] = c;
            row[j + half] = s;
        }
        if (dim % 2 != 0 && params->ith == 0) {
            row[2 * half] = 0.0f;
            row[dim] = 0.0f;
        }
    }
}
