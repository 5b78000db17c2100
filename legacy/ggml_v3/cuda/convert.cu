// The conversion kernels and their launchers. Each launcher computes its grid from k with
// truncating 32-bit division, enqueues one kernel on the given stream and checks nothing: a launch
// failure surfaces at the caller's next error check.
#include "convert.cuh"

using namespace v3_cuda;

namespace {

template <typename src_t, typename dst_t>
__global__ void convert_unary(const void * __restrict__ vx, dst_t * __restrict__ y, const int k) {
    convert_unary_thread<src_t, dst_t>(vx, y, k, blockDim.x * blockIdx.x + threadIdx.x);
}

template <int qk, int qr, dequantize_kernel_t dequantize_kernel, typename dst_t>
__global__ void dequantize_block(const void * __restrict__ vx, dst_t * __restrict__ y, const int k) {
    dequantize_block_thread<qk, qr, dequantize_kernel, dst_t>(vx, y, k, blockDim.x * blockIdx.x + threadIdx.x);
}

template <ggml_v3_type type, typename dst_t>
__global__ void dequantize_block_k(const void * __restrict__ vx, dst_t * __restrict__ y) {
    dequantize_block_k_thread<type, dst_t>(vx, y, blockIdx.x, threadIdx.x);
}

template <ggml_v3_type src_type, typename src_t, typename dst_t>
void convert_unary_cuda(const void * x, dst_t * y, int k, cudaStream_t stream) {
    const ggml_v3_cuda_launch_1d l = ggml_v3_cuda_convert_launch(src_type, k);
    convert_unary<src_t, dst_t><<<l.grid_x, l.block_x, 0, stream>>>(x, y, k);
}

template <ggml_v3_type type, int qk, int qr, dequantize_kernel_t dequantize_kernel, typename dst_t>
void dequantize_block_cuda(const void * x, dst_t * y, int k, cudaStream_t stream) {
    const ggml_v3_cuda_launch_1d l = ggml_v3_cuda_convert_launch(type, k);
    dequantize_block<qk, qr, dequantize_kernel, dst_t><<<l.grid_x, l.block_x, 0, stream>>>(x, y, k);
}

template <ggml_v3_type type, typename dst_t>
void dequantize_row_k_cuda(const void * x, dst_t * y, int k, cudaStream_t stream) {
    if (type == GGML_V3_TYPE_IQ2_XXS || type == GGML_V3_TYPE_IQ2_XS) {
        upload_iq2_tables();
    }
    const ggml_v3_cuda_launch_1d l = ggml_v3_cuda_convert_launch(type, k);
    dequantize_block_k<type, dst_t><<<l.grid_x, l.block_x, 0, stream>>>(x, y);
}

template <typename dst_t>
void (*launcher_of(ggml_v3_type type))(const void *, dst_t *, int, cudaStream_t) {
    switch (type) {
        case GGML_V3_TYPE_Q4_0:    return dequantize_block_cuda<GGML_V3_TYPE_Q4_0, QK4_0, 2, dequantize_q4_0, dst_t>;
        case GGML_V3_TYPE_Q4_1:    return dequantize_block_cuda<GGML_V3_TYPE_Q4_1, QK4_1, 2, dequantize_q4_1, dst_t>;
        case GGML_V3_TYPE_Q5_0:    return dequantize_block_cuda<GGML_V3_TYPE_Q5_0, QK5_0, 2, dequantize_q5_0, dst_t>;
        case GGML_V3_TYPE_Q5_1:    return dequantize_block_cuda<GGML_V3_TYPE_Q5_1, QK5_1, 2, dequantize_q5_1, dst_t>;
        case GGML_V3_TYPE_Q8_0:    return dequantize_block_cuda<GGML_V3_TYPE_Q8_0, QK8_0, 1, dequantize_q8_0, dst_t>;
        case GGML_V3_TYPE_Q2_K:    return dequantize_row_k_cuda<GGML_V3_TYPE_Q2_K, dst_t>;
        case GGML_V3_TYPE_Q3_K:    return dequantize_row_k_cuda<GGML_V3_TYPE_Q3_K, dst_t>;
        case GGML_V3_TYPE_Q4_K:    return dequantize_row_k_cuda<GGML_V3_TYPE_Q4_K, dst_t>;
        case GGML_V3_TYPE_Q5_K:    return dequantize_row_k_cuda<GGML_V3_TYPE_Q5_K, dst_t>;
        case GGML_V3_TYPE_Q6_K:    return dequantize_row_k_cuda<GGML_V3_TYPE_Q6_K, dst_t>;
        case GGML_V3_TYPE_IQ2_XXS: return dequantize_row_k_cuda<GGML_V3_TYPE_IQ2_XXS, dst_t>;
        case GGML_V3_TYPE_IQ2_XS:  return dequantize_row_k_cuda<GGML_V3_TYPE_IQ2_XS, dst_t>;
        default:                   return nullptr;
    }
}

} // namespace

// One thread per element; two values per thread of the 32-value formats; one thread block per
// whole super-block (a partial one at the end is not converted), its threads as the decoder shares it.
ggml_v3_cuda_launch_1d ggml_v3_cuda_convert_launch(ggml_v3_type type, int k) {
    switch (type) {
        case GGML_V3_TYPE_F32:
        case GGML_V3_TYPE_F16:     return {(k + 255) / 256, 256};
        case GGML_V3_TYPE_Q4_0:
        case GGML_V3_TYPE_Q4_1:
        case GGML_V3_TYPE_Q5_0:
        case GGML_V3_TYPE_Q5_1:
        case GGML_V3_TYPE_Q8_0:    return {(k + 511) / 512, 256};
        case GGML_V3_TYPE_Q2_K:    return {k / QK_K, k_decoder<GGML_V3_TYPE_Q2_K>::threads};
        case GGML_V3_TYPE_Q3_K:    return {k / QK_K, k_decoder<GGML_V3_TYPE_Q3_K>::threads};
        case GGML_V3_TYPE_Q4_K:    return {k / QK_K, k_decoder<GGML_V3_TYPE_Q4_K>::threads};
        case GGML_V3_TYPE_Q5_K:    return {k / QK_K, k_decoder<GGML_V3_TYPE_Q5_K>::threads};
        case GGML_V3_TYPE_Q6_K:    return {k / QK_K, k_decoder<GGML_V3_TYPE_Q6_K>::threads};
        case GGML_V3_TYPE_IQ2_XXS: return {k / QK_K, k_decoder<GGML_V3_TYPE_IQ2_XXS>::threads};
        case GGML_V3_TYPE_IQ2_XS:  return {k / QK_K, k_decoder<GGML_V3_TYPE_IQ2_XS>::threads};
        default:                   return {0, 0};
    }
}

to_fp16_cuda_t ggml_v3_get_to_fp16_cuda(ggml_v3_type type) {
    if (type == GGML_V3_TYPE_F32) {
        return convert_unary_cuda<GGML_V3_TYPE_F32, float, __half>;
    }
    return launcher_of<__half>(type);
}

to_fp32_cuda_t ggml_v3_get_to_fp32_cuda(ggml_v3_type type) {
    if (type == GGML_V3_TYPE_F16) {
        return convert_unary_cuda<GGML_V3_TYPE_F16, __half, float>;
    }
    return launcher_of<float>(type);
}
