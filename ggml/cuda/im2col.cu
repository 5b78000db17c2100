// IM2COL: grid (patch elements / 256, output rows, batch x channels), one destination value per
// thread, written directly in half precision when the following product takes half input.
#include "im2col.cuh"
#include "common.cuh"

static __device__ __forceinline__ void im2col_store(float * d, int64_t i, float v) { d[i] = v; }
static __device__ __forceinline__ void im2col_store(half * d, int64_t i, float v) { d[i] = __float2half(v); }

template <typename T>
static __global__ void im2col_kernel(const float * x, T * dst, const im2col_params p) {
    const int64_t i = threadIdx.x + (int64_t) blockIdx.x * blockDim.x;
    if (i >= p.pelements) {
        return;
    }
    int64_t di;
    float v;
    im2col_element(x, p, i, blockIdx.y, blockIdx.z, &di, &v);
    im2col_store(dst, di, v);
}

template <typename T>
static void im2col_launch(const float * x, T * dst, im2col_params p, int64_t batch, cudaStream_t stream) {
    p.pelements = p.OW * p.KW * p.KH;
    p.CHW = p.IC * p.KH * p.KW;
    const dim3 grid((unsigned) ((p.pelements + 255) / 256), (unsigned) p.OH, (unsigned) (batch * p.IC));
    im2col_kernel<<<grid, 256, 0, stream>>>(x, dst, p);
}

void ggml_cuda_op_im2col(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    cudaStream_t stream = ctx.stream();
    GGML_ASSERT(src0->type == GGML_TYPE_F16);
    GGML_ASSERT(src1->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F16 || dst->type == GGML_TYPE_F32);

    const int32_t * op = dst->op_params;
    const bool is_2D = op[6] == 1;
    im2col_params p;
    p.s0 = op[0];
    p.s1 = op[1];
    p.p0 = op[2];
    p.p1 = op[3];
    p.d0 = op[4];
    p.d1 = op[5];
    p.IW = src1->ne[0];
    p.IH = is_2D ? src1->ne[1] : 1;
    p.IC = src1->ne[is_2D ? 2 : 1];
    p.KW = src0->ne[0];
    p.KH = is_2D ? src0->ne[1] : 1;
    p.OW = dst->ne[1];
    p.OH = is_2D ? dst->ne[2] : 1;
    p.offset_delta = src1->nb[is_2D ? 2 : 1] / 4;
    p.batch_offset = src1->nb[is_2D ? 3 : 2] / 4;
    const int64_t batch = src1->ne[is_2D ? 3 : 2];

    if (dst->type == GGML_TYPE_F16) {
        im2col_launch((const float *) src1->data, (half *) dst->data, p, batch, stream);
    } else {
        im2col_launch((const float *) src1->data, (float *) dst->data, p, batch, stream);
    }
}
