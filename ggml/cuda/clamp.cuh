// CLAMP: limiting an F32 tensor to the node's [min, max] (formula in unary.cuh).
#pragma once

struct ggml_backend_cuda_context;
struct ggml_tensor;

void ggml_cuda_op_clamp(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
