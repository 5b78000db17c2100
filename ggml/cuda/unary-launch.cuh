// The one kernel of the element-wise family: thread i maps element i of the source to element i
// of the destination (the two may be the same memory), in blocks of 256 threads.
#pragma once

#include "unary.cuh"
#include "common.cuh"

template <typename op>
static __global__ void unary_f32(const float * x, float * dst, const int64_t k, const op f) {
    const int64_t i = unary_element_index(blockIdx.x, blockDim.x, threadIdx.x);
    if (i >= k) {
        return;
    }
    dst[i] = f(x[i]);
}

// Checks the types, then enqueues the kernel over the source's elements on the context's stream.
template <typename op>
static void unary_f32_launch(ggml_backend_cuda_context & ctx, ggml_tensor * dst, const op & f) {
    const ggml_tensor * src0 = dst->src[0];
    cudaStream_t stream = ctx.stream();
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    const int64_t k = ggml_nelements(src0);
    const unsigned num_blocks = (unsigned) unary_block_count(k);
    unary_f32<<<num_blocks, CUDA_UNARY_BLOCK_SIZE, 0, stream>>>((const float *) src0->data, (float *) dst->data, k, f);
}

static inline float op_param_f32(const ggml_tensor * t, int slot) {
    float v;
    memcpy(&v, (const int32_t *) t->op_params + slot, sizeof(float));
    return v;
}
