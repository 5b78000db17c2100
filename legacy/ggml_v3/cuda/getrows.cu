// GET_ROWS on the main device: the checks, the strides and the launch by src0's type.
#include "getrows.cuh"

#include <cstdio>

namespace v3_cuda {
namespace {

template <int qk, int qr, dequantize_kernel_t dequantize_kernel>
__global__ void k_get_rows(const void * src0, const int32_t * src1, float * dst, const int64_t ne00,
                           const int64_t ne12, const get_rows_strides s) {
    get_rows_thread<qk, qr, dequantize_kernel>(src0, src1, dst, ne00, ne12, s,
                                               2 * (blockIdx.x * blockDim.x + threadIdx.x), blockIdx.y, blockIdx.z);
}

template <typename src0_t>
__global__ void k_get_rows_float(const src0_t * src0, const int32_t * src1, float * dst, const int64_t ne00,
                                 const int64_t ne12, const get_rows_strides s) {
    get_rows_float_thread(src0, src1, dst, ne00, ne12, s, blockIdx.x * blockDim.x + threadIdx.x, blockIdx.y,
                          blockIdx.z);
}

template <int qk, int qr, dequantize_kernel_t dequantize_kernel>
void get_rows_blocks(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, const void * src0_dd,
                     const int32_t * src1_dd, float * dst_dd, const get_rows_strides & s, cudaStream_t stream) {
    const int64_t ne00 = src0->ne[0];
    GGML_V3_ASSERT(ne00 % 2 == 0);
    const dim3 grid((unsigned) ((ne00 + 2 * GET_ROWS_BLOCK_SIZE - 1) / (2 * GET_ROWS_BLOCK_SIZE)),
                    (unsigned) src1->ne[0], (unsigned) (src1->ne[1] * src1->ne[2]));
    k_get_rows<qk, qr, dequantize_kernel><<<grid, GET_ROWS_BLOCK_SIZE, 0, stream>>>(src0_dd, src1_dd, dst_dd, ne00,
                                                                                    src1->ne[2], s);
}

template <typename src0_t>
void get_rows_float(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, const src0_t * src0_dd,
                    const int32_t * src1_dd, float * dst_dd, const get_rows_strides & s, cudaStream_t stream) {
    const int64_t ne00 = src0->ne[0];
    const dim3 grid((unsigned) ((ne00 + GET_ROWS_BLOCK_SIZE - 1) / GET_ROWS_BLOCK_SIZE), (unsigned) src1->ne[0],
                    (unsigned) (src1->ne[1] * src1->ne[2]));
    k_get_rows_float<<<grid, GET_ROWS_BLOCK_SIZE, 0, stream>>>(src0_dd, src1_dd, dst_dd, ne00, src1->ne[2], s);
}

} // namespace
} // namespace v3_cuda

using namespace v3_cuda;

void ggml_v3_cuda_op_get_rows(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                              const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_I32);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(src0->nb[0] == ggml_v3_type_size(src0->type));
    GGML_V3_ASSERT(src1->nb[0] == ggml_v3_type_size(src1->type));
    GGML_V3_ASSERT(dst->nb[0] == ggml_v3_type_size(dst->type));

    const size_t ts_dst  = ggml_v3_element_size(dst);
    const size_t ts_src1 = ggml_v3_element_size(src1);
    const get_rows_strides s = {dst->nb[1] / ts_dst, dst->nb[2] / ts_dst, dst->nb[3] / ts_dst,
                                src0->nb[1], src0->nb[2], src0->nb[3],
                                src1->nb[0] / ts_src1, src1->nb[1] / ts_src1, src1->nb[2] / ts_src1};
    const int32_t * idx = (const int32_t *) src1_dd;
    switch (src0->type) {
        case GGML_V3_TYPE_F32:
            get_rows_float(src0, src1, src0_dd, idx, dst_dd, s, main_stream);
            break;
        case GGML_V3_TYPE_F16:
            get_rows_float(src0, src1, (const __half *) src0_dd, idx, dst_dd, s, main_stream);
            break;
        case GGML_V3_TYPE_Q4_0:
            get_rows_blocks<QK4_0, 2, dequantize_q4_0>(src0, src1, src0_dd, idx, dst_dd, s, main_stream);
            break;
        case GGML_V3_TYPE_Q4_1:
            get_rows_blocks<QK4_1, 2, dequantize_q4_1>(src0, src1, src0_dd, idx, dst_dd, s, main_stream);
            break;
        case GGML_V3_TYPE_Q5_0:
            get_rows_blocks<QK5_0, 2, dequantize_q5_0>(src0, src1, src0_dd, idx, dst_dd, s, main_stream);
            break;
        case GGML_V3_TYPE_Q5_1:
            get_rows_blocks<QK5_1, 2, dequantize_q5_1>(src0, src1, src0_dd, idx, dst_dd, s, main_stream);
            break;
        case GGML_V3_TYPE_Q8_0:
            get_rows_blocks<QK8_0, 1, dequantize_q8_0>(src0, src1, src0_dd, idx, dst_dd, s, main_stream);
            break;
        default:
            fprintf(stderr, "%s: unsupported type: %s\n", "ggml_v3_cuda_op_get_rows", ggml_v3_type_name(src0->type));
            GGML_V3_ASSERT(false);
    }
}
