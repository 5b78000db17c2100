// TIMESTEP_EMBEDDING: grid ((dim + 1) / 2 / 256, timesteps), thread j of row r writes entries j and
// j + dim / 2; for odd dim thread dim / 2 writes the zero padding (entries dim - 1 and dim).
#include "tsembd.cuh"
#include "common.cuh"

static __global__ void timestep_embedding_f32(const float * timesteps, float * dst, const int nb1, const int dim,
                                              const int max_period) {
    const int i = blockIdx.y;
    const int j = threadIdx.x + blockIdx.x * blockDim.x;
    float * embed = (float *) ((char *) dst + (int64_t) i * nb1);
    const int half_dim = dim / 2;
    if (dim % 2 != 0 && j == half_dim) {
        embed[2 * half_dim] = 0.0f;  // entry dim - 1 and the row's extra entry: the padding
        embed[dim] = 0.0f;
    }
    if (j >= half_dim) {
        return;
    }
    const float2 cs = timestep_embedding_pair(timesteps[i], j, half_dim, max_period);
    embed[j] = cs.x;
    embed[j + half_dim] = cs.y;
}

void ggml_cuda_op_timestep_embedding(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    cudaStream_t stream = ctx.stream();
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    const int dim = dst->op_params[0];
    const int max_period = dst->op_params[1];
    const int half_ceil = (dim + 1) / 2;
    const dim3 grid((unsigned) ((half_ceil + 255) / 256), (unsigned) src0->ne[0], 1);
    timestep_embedding_f32<<<grid, 256, 0, stream>>>((const float *) src0->data, (float *) dst->data,
                                                     (int) dst->nb[1], dim, max_period);
}
