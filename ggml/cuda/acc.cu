// ACC: one thread per node element, so the node needs no prior copy of src0.
#include "acc.cuh"
#include "common.cuh"

static __global__ void acc_f32(const float * x, const float * y, float * dst, const int64_t ne, const int64_t ne10,
                               const int64_t ne11, const int64_t ne12, const int64_t nb1, const int64_t nb2,
                               const int64_t offset) {
    const int64_t i = cuda_flat_index(blockIdx.x, blockDim.x, threadIdx.x);
    if (i >= ne) {
        return;
    }
    dst[i] = acc_element(x, y, i, ne10, ne11, ne12, nb1, nb2, offset);
}

void ggml_cuda_op_acc(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    cudaStream_t stream = ctx.stream();
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->ne[3] == 1);
    // The window is read as a packed array.
    GGML_ASSERT(ggml_is_contiguous(src1));

    const int nb1    = dst->op_params[0] / 4;
    const int nb2    = dst->op_params[1] / 4;
    const int offset = dst->op_params[3] / 4;
    const int64_t ne = ggml_nelements(dst);
    acc_f32<<<(unsigned) cuda_flat_block_count(ne, 256), 256, 0, stream>>>(
        (const float *) src0->data, (const float *) src1->data, (float *) dst->data, ne, src1->ne[0], src1->ne[1],
        src1->ne[2], nb1, nb2, offset);
}
