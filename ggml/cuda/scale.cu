// SCALE: x times the node's constant (word 0).
#include "scale.cuh"
#include "unary-launch.cuh"

void ggml_cuda_op_scale(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    unary_f32_launch(ctx, dst, scale_f32{op_param_f32(dst, 0)});
}
