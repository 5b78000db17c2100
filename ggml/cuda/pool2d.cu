// POOL_2D: one thread per output element over dense planes.
#include "pool2d.cuh"
#include "common.cuh"

static __global__ void pool2d_nchw_kernel(const pool2d_params p, const float * __restrict__ src, float * dst) {
    const int64_t idx = cuda_flat_index(blockIdx.x, blockDim.x, threadIdx.x);
    if (idx >= p.parallel_elements) {
        return;
    }
    dst[idx] = pool2d_element(src, p, idx);
}

void ggml_cuda_op_pool2d(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    cudaStream_t stream = ctx.stream();
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);

    const int32_t * op = dst->op_params;
    pool2d_params p;
    p.op = op[0];
    p.kw = op[1];
    p.kh = op[2];
    p.sw = op[3];
    p.sh = op[4];
    p.pw = op[5];
    p.ph = op[6];
    p.ih = (int) src0->ne[1];
    p.iw = (int) src0->ne[0];
    p.oh = (int) dst->ne[1];
    p.ow = (int) dst->ne[0];
    p.parallel_elements = dst->ne[2] * dst->ne[3] * p.oh * p.ow;
    pool2d_nchw_kernel<<<(unsigned) cuda_flat_block_count(p.parallel_elements, 256), 256, 0, stream>>>(
        p, (const float *) src0->data, (float *) dst->data);
}
