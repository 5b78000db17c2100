// PAD: grid (row / 256, rows, planes), one destination element per thread.
#include "pad.cuh"
#include "common.cuh"

static __global__ void pad_f32(const float * x, float * dst, const int ne0, const int ne00, const int ne01,
                               const int ne02, const int ne03) {
    const int nidx = threadIdx.x + blockIdx.x * blockDim.x;
    if (nidx >= ne0) {
        return;
    }
    const int offset_dst = nidx + blockIdx.y * ne0 + blockIdx.z * ne0 * gridDim.y;
    dst[offset_dst] = pad_element(x, nidx, blockIdx.y, blockIdx.z, ne00, ne01, ne02 * ne03);
}

void ggml_cuda_op_pad(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    cudaStream_t stream = ctx.stream();
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(src0->ne[3] == 1 && dst->ne[3] == 1);
    // The source is read densely.
    GGML_ASSERT(ggml_is_contiguous(src0));

    const dim3 grid((unsigned) ((dst->ne[0] + 255) / 256), (unsigned) dst->ne[1], (unsigned) dst->ne[2]);
    pad_f32<<<grid, 256, 0, stream>>>((const float *) src0->data, (float *) dst->data, (int) dst->ne[0],
                                      (int) src0->ne[0], (int) src0->ne[1], (int) src0->ne[2], 1);
}
