// SCALE: multiplication of an F32 tensor by the node's constant (formula in unary.cuh).
#pragma once

struct ggml_backend_cuda_context;
struct ggml_tensor;

void ggml_cuda_op_scale(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
