// CONCAT: packed sources take the kernel of their dimension per slice of dimension 3 (no index
// division: the grid's y and z give rows and planes) or, along dimension 3, two device copies;
// any other layout takes the byte-strided kernel.
#include "concat.cuh"
#include "common.cuh"

template <int dim>
static __global__ void concat_f32_dim(const float * x, const float * y, float * dst, const int64_t ne0,
                                      const int64_t ne_src0) {
    const int64_t n = cuda_flat_index(blockIdx.x, blockDim.x, threadIdx.x);
    if (n >= ne0) {
        return;
    }
    const concat_packed_source s = concat_packed_source_of<dim>(n, blockIdx.y, blockIdx.z, ne0, gridDim.y, ne_src0);
    dst[concat_packed_dst_index(n, blockIdx.y, blockIdx.z, ne0, gridDim.y)] = s.from_src1 ? y[s.index] : x[s.index];
}

static __global__ void concat_f32_non_cont(const char * x, const char * y, char * dst, concat_strides s,
                                           int64_t ne0, int64_t nb0, int64_t nb1, int64_t nb2, int64_t nb3) {
    const int64_t i1 = blockIdx.x;
    const int64_t i2 = blockIdx.y;
    const int64_t i3 = blockIdx.z;
    for (int64_t i0 = threadIdx.x; i0 < ne0; i0 += blockDim.x) {
        *(float *) (dst + i0 * nb0 + i1 * nb1 + i2 * nb2 + i3 * nb3) = *concat_source(x, y, s, i0, i1, i2, i3);
    }
}

void ggml_cuda_op_concat(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    const int dim = dst->op_params[0];
    cudaStream_t stream = ctx.stream();
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);

    const float * src0_d = (const float *) src0->data;
    const float * src1_d = (const float *) src1->data;
    float * dst_d = (float *) dst->data;

    if (ggml_is_contiguous(src0) && ggml_is_contiguous(src1)) {
        if (dim == 3) {
            const size_t size0 = ggml_nbytes(src0);
            const size_t size1 = ggml_nbytes(src1);
            CUDA_RUNTIME_CHECK(cudaMemcpyAsync(dst_d, src0_d, size0, cudaMemcpyDeviceToDevice, stream));
            CUDA_RUNTIME_CHECK(cudaMemcpyAsync(dst_d + size0 / 4, src1_d, size1, cudaMemcpyDeviceToDevice, stream));
            return;
        }
        const dim3 grid((unsigned) cuda_flat_block_count(dst->ne[0], 256), (unsigned) dst->ne[1], (unsigned) dst->ne[2]);
        for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
            const float * x = src0_d + i3 * (src0->nb[3] / 4);
            const float * y = src1_d + i3 * (src1->nb[3] / 4);
            float * d = dst_d + i3 * (dst->nb[3] / 4);
            if (dim == 0) {
                concat_f32_dim<0><<<grid, 256, 0, stream>>>(x, y, d, dst->ne[0], src0->ne[0]);
            } else if (dim == 1) {
                concat_f32_dim<1><<<grid, 256, 0, stream>>>(x, y, d, dst->ne[0], src0->ne[1]);
            } else {
                concat_f32_dim<2><<<grid, 256, 0, stream>>>(x, y, d, dst->ne[0], src0->ne[2]);
            }
        }
        return;
    }
    concat_strides s;
    for (int k = 0; k < 4; k++) {
        s.ne0[k] = src0->ne[k];
        s.nb0[k] = (int64_t) src0->nb[k];
        s.nb1[k] = (int64_t) src1->nb[k];
    }
    s.dim = dim;
    const dim3 grid((unsigned) dst->ne[1], (unsigned) dst->ne[2], (unsigned) dst->ne[3]);
    concat_f32_non_cont<<<grid, 256, 0, stream>>>((const char *) src0->data, (const char *) src1->data,
                                                  (char *) dst->data, s, dst->ne[0], (int64_t) dst->nb[0],
                                                  (int64_t) dst->nb[1], (int64_t) dst->nb[2], (int64_t) dst->nb[3]);
}
