// ARANGE: one thread per element.
#include "arange.cuh"
#include "common.cuh"

static __global__ void arange_f32(float * dst, const int ne0, const float start, const float step) {
    const int i = threadIdx.x + blockIdx.x * blockDim.x;
    if (i >= ne0) {
        return;
    }
    dst[i] = arange_element(start, step, i);
}

void ggml_cuda_op_arange(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    cudaStream_t stream = ctx.stream();
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    float start, stop, step;
    memcpy(&start, (const int32_t *) dst->op_params + 0, sizeof(float));
    memcpy(&stop, (const int32_t *) dst->op_params + 1, sizeof(float));
    memcpy(&step, (const int32_t *) dst->op_params + 2, sizeof(float));
    const int64_t steps = ggml_arange_steps(start, stop, step);
    GGML_ASSERT(ggml_nelements(dst) == steps);
    const int ne0 = (int) dst->ne[0];
    arange_f32<<<(ne0 + 255) / 256, 256, 0, stream>>>((float *) dst->data, ne0, start, step);
}
