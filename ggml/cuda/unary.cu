// The activations of UNARY nodes and the element-wise SQR and LEAKY_RELU nodes.
#include "unary-launch.cuh"

void ggml_cuda_op_gelu(ggml_backend_cuda_context & ctx, ggml_tensor * dst) { unary_f32_launch(ctx, dst, gelu_f32{}); }
void ggml_cuda_op_silu(ggml_backend_cuda_context & ctx, ggml_tensor * dst) { unary_f32_launch(ctx, dst, silu_f32{}); }
void ggml_cuda_op_gelu_quick(ggml_backend_cuda_context & ctx, ggml_tensor * dst) { unary_f32_launch(ctx, dst, gelu_quick_f32{}); }
void ggml_cuda_op_tanh(ggml_backend_cuda_context & ctx, ggml_tensor * dst) { unary_f32_launch(ctx, dst, tanh_f32{}); }
void ggml_cuda_op_relu(ggml_backend_cuda_context & ctx, ggml_tensor * dst) { unary_f32_launch(ctx, dst, relu_f32{}); }
void ggml_cuda_op_sigmoid(ggml_backend_cuda_context & ctx, ggml_tensor * dst) { unary_f32_launch(ctx, dst, sigmoid_f32{}); }
void ggml_cuda_op_hardsigmoid(ggml_backend_cuda_context & ctx, ggml_tensor * dst) { unary_f32_launch(ctx, dst, hardsigmoid_f32{}); }
void ggml_cuda_op_hardswish(ggml_backend_cuda_context & ctx, ggml_tensor * dst) { unary_f32_launch(ctx, dst, hardswish_f32{}); }
void ggml_cuda_op_sqr(ggml_backend_cuda_context & ctx, ggml_tensor * dst) { unary_f32_launch(ctx, dst, sqr_f32{}); }

void ggml_cuda_op_leaky_relu(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    unary_f32_launch(ctx, dst, leaky_relu_f32{op_param_f32(dst, 0)});
}
