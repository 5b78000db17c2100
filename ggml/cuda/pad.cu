// PAD: grid (row / 256, rows, planes), one destination element per thread.
#include "pad.cuh"
#include "common.cuh"

static __global__ void pad_f32(const float * x, float * dst, const int64_t ne0, const int64_t ne00, const int64_t ne01,
                               const int64_t ne02, const int64_t ne03) {
    const int64_t nidx = cuda_flat_index(blockIdx.x, blockDim.x, threadIdx.x);
    if (nidx >= ne0) {
        return;
    }
    dst[pad_dst_index(nidx, blockIdx.y, blockIdx.z, ne0, gridDim.y)] =
        pad_element(x, nidx, blockIdx.y, blockIdx.z, ne00, ne01, ne02 * ne03);
}

void ggml_cuda_op_pad(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    cudaStream_t stream = ctx.stream();
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(src0->ne[3] == 1 && dst->ne[3] == 1);
    // The source is read densely.
    GGML_ASSERT(ggml_is_contiguous(src0));

    const dim3 grid((unsigned) cuda_flat_block_count(dst->ne[0], 256), (unsigned) dst->ne[1], (unsigned) dst->ne[2]);
    pad_f32<<<grid, 256, 0, stream>>>((const float *) src0->data, (float *) dst->data, dst->ne[0], src0->ne[0],
                                      src0->ne[1], src0->ne[2], 1);
}
