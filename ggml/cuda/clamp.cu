// CLAMP: x limited to [min, max] (words 0 and 1); the node is always a view of its source.
#include "clamp.cuh"
#include "unary-launch.cuh"

void ggml_cuda_op_clamp(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    unary_f32_launch(ctx, dst, clamp_f32{op_param_f32(dst, 0), op_param_f32(dst, 1)});
}
