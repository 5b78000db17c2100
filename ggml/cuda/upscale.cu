// UPSCALE: one thread per destination element; the source may be strided.
#include "upscale.cuh"
#include "common.cuh"

static __global__ void upscale_f32(const char * x, float * dst, const upscale_params p, const int64_t n) {
    const int64_t i = threadIdx.x + (int64_t) blockIdx.x * blockDim.x;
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
    p.nb00 = (int64_t) src0->nb[0];
    p.nb01 = (int64_t) src0->nb[1];
    p.nb02 = (int64_t) src0->nb[2];
    p.nb03 = (int64_t) src0->nb[3];
    p.ne10 = dst->ne[0];
    p.ne11 = dst->ne[1];
    p.ne12 = dst->ne[2];
    p.ne13 = dst->ne[3];
    p.ne00 = src0->ne[0];
    p.ne01 = src0->ne[1];
    p.ne02 = src0->ne[2];
    p.ne03 = src0->ne[3];
    const int64_t n = ggml_nelements(dst);
    upscale_f32<<<(unsigned) ((n + 255) / 256), 256, 0, stream>>>((const char *) src0->data, (float *) dst->data, p, n);
}
