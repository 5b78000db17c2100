// TIMESTEP_EMBEDDING: sinusoidal embeddings of diffusion timesteps, cosines then sines.
#pragma once

#include "device-maths.cuh"

struct ggml_backend_cuda_context;
struct ggml_tensor;

void ggml_cuda_op_timestep_embedding(ggml_backend_cuda_context & ctx, ggml_tensor * dst);

// Entry pair j < dim / 2 of timestep t: cos and sin of t e^(-ln(max_period) j / half).
GGML_CUDA_HD float2 timestep_embedding_pair(float t, int j, int half_dim, int max_period) {
    const float freq = cuda_expf(-logf((float) max_period) * j / half_dim);
    const float arg = t * freq;
    return make_float2(cosf(arg), sinf(arg));
}
