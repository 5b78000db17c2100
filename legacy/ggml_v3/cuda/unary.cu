// The per-element operations on the main device: type checks, parameters from the node's words,
// one kernel launch each. SCALE and CLAMP check their launch themselves; the others leave it to
// the single-device path.
#include "unary.cuh"

namespace v3_cuda {
namespace {

template <typename F>
__global__ void unary_f32(const float * x, float * dst, const int k, const F f) {
    unary_thread(x, dst, k, f, blockDim.x * blockIdx.x + threadIdx.x);
}

template <typename F>
void unary_launch(const ggml_v3_tensor * src0, const ggml_v3_tensor * dst, const float * src0_dd, float * dst_dd,
                  cudaStream_t stream, F f) {
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F32);
    const int k = (int) ggml_v3_nelements(src0);
    unary_f32<<<unary_grid(k), UNARY_BLOCK_SIZE, 0, stream>>>(src0_dd, dst_dd, k, f);
}

} // namespace
} // namespace v3_cuda

using namespace v3_cuda;

#define GGML_V3_CUDA_DEFINE_UNARY(name)                                                                     \
    void ggml_v3_cuda_op_##name(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst, \
                                const float * src0_dd, const float * src1_dd, float * dst_dd,                   \
                                cudaStream_t main_stream) {                                                     \
        (void) src1;                                                                                            \
        (void) src1_dd;                                                                                         \
        unary_launch(src0, dst, src0_dd, dst_dd, main_stream, name##_f32{});                                      \
    }

GGML_V3_CUDA_DEFINE_UNARY(tanh)
GGML_V3_CUDA_DEFINE_UNARY(relu)
GGML_V3_CUDA_DEFINE_UNARY(gelu)
GGML_V3_CUDA_DEFINE_UNARY(gelu_quick)
GGML_V3_CUDA_DEFINE_UNARY(silu)
GGML_V3_CUDA_DEFINE_UNARY(sqr)
#undef GGML_V3_CUDA_DEFINE_UNARY

void ggml_v3_cuda_op_leaky_relu(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                                const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1;
    (void) src1_dd;
    unary_launch(src0, dst, src0_dd, dst_dd, main_stream, leaky_relu_f32{ggml_v3_get_op_params_f32(dst, 0)});
}

void ggml_v3_cuda_op_scale(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                           const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1;
    (void) src1_dd;
    unary_launch(src0, dst, src0_dd, dst_dd, main_stream, scale_f32{ggml_v3_get_op_params_f32(dst, 0)});
    CUDA_CHECK_V3(cudaGetLastError());
}

void ggml_v3_cuda_op_clamp(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                           const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1;
    (void) src1_dd;
    unary_launch(src0, dst, src0_dd, dst_dd, main_stream, clamp_f32{ggml_v3_get_op_params_f32(dst, 0), ggml_v3_get_op_params_f32(dst, 1)});
    CUDA_CHECK_V3(cudaGetLastError());
}
