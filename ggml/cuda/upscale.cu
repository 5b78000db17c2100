// UPSCALE: one thread per destination element; the source may be strided.
#include "upscale.cuh"
#include "common.cuh"

static __global__ void upscale_f32(const char * x, float * dst, const upscale_params p, const int n) {
    const int i = threadIdx.x + blockIdx.x * blockDim.x;
    if (i >= n) {
        return;
    }
    dst[i] = upscale_element(x, p, i);
}

void ggml_cuda_op_upscale(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    cudaStream_t stream = ctx.stream();
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);

    upscale_params p;
    p.nb00 = (int) src0->nb[0];
    p.nb01 = (int) src0->nb[1];
    p.nb02 = (int) src0->nb[2];
    p.nb03 = (int) src0->nb[3];
    p.ne10 = (int) dst->ne[0];
    p.ne11 = (int) dst->ne[1];
    p.ne12 = (int) dst->ne[2];
    p.ne13 = (int) dst->ne[3];
    p.ne00 = (int) src0->ne[0];
    p.ne01 = (int) src0->ne[1];
    p.ne02 = (int) src0->ne[2];
    p.ne03 = (int) src0->ne[3];
    const int n = p.ne10 * p.ne11 * p.ne12 * p.ne13;
    upscale_f32<<<(n + 255) / 256, 256, 0, stream>>>((const char *) src0->data, (float *) dst->data, p, n);
}
