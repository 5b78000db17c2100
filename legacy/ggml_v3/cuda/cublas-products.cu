// The cuBLAS products: the slice operation of the multi-device driver (half precision with tensor
// ops where the device and the weight allow, else single precision) and the batched product of
// half-precision weights that are not split, in one cuBLAS call over every matrix pair. Operands in
// other types are converted into pool buffers first (convert.cu), on the same stream.
#include "v3-cuda-ops.cuh"
#include "cublas-products.cuh"

using namespace v3_cuda;

namespace {

__global__ void k_compute_batched_ptrs(const __half * src0_as_f16, const __half * src1_as_f16, char * dst,
                                       const void ** ptrs_src, void ** ptrs_dst, int ne12, int ne13, int ne23,
                                       size_t nb02, size_t nb03, size_t nb12, size_t nb13, size_t nbd2, size_t nbd3,
                                       int r2, int r3) {
    compute_batched_ptrs_thread(src0_as_f16, src1_as_f16, dst, ptrs_src, ptrs_dst, ne12, ne13, ne23, nb02, nb03, nb12,
                                nb13, nbd2, nbd3, r2, r3, threadIdx.x, threadIdx.y);
}

// The conversion of an operand into half precision or floats, and the check of its launcher.
template <typename T> struct converter_of;
template <> struct converter_of<__half> {
    static constexpr ggml_v3_type own = GGML_V3_TYPE_F16;
    static to_fp16_cuda_t get(ggml_v3_type type) {
        const to_fp16_cuda_t to_fp16_cuda = ggml_v3_get_to_fp16_cuda(type);
        GGML_V3_ASSERT(to_fp16_cuda != nullptr);
        return to_fp16_cuda;
    }
};
template <> struct converter_of<float> {
    static constexpr ggml_v3_type own = GGML_V3_TYPE_F32;
    static to_fp32_cuda_t get(ggml_v3_type type) {
        const to_fp32_cuda_t to_fp32_cuda = ggml_v3_get_to_fp32_cuda(type);
        GGML_V3_ASSERT(to_fp32_cuda != nullptr);
        return to_fp32_cuda;
    }
};

// n values of `type` at data as T: the data itself when it already is, else converted on the stream
// into a pool buffer the holder keeps.
template <typename T>
const T * as_type(ggml_v3_cuda_pool_alloc<T> & buffer, ggml_v3_type type, const void * data, int64_t n, cudaStream_t stream) {
    if (type == converter_of<T>::own) {
        return (const T *) data;
    }
    const auto convert = converter_of<T>::get(type);
    convert(data, buffer.alloc(n), (int) n, stream);
    return buffer.get();
}

} // namespace

bool ggml_v3_cuda_cublas_uses_half(const ggml_v3_tensor * src0, const ggml_v3_tensor * dst, int cc, int64_t row_diff) {
    return cc >= 700 && (src0->type == GGML_V3_TYPE_F16 || ggml_v3_is_quantized(src0->type)) &&
           ggml_v3_is_contiguous(src0) && row_diff == src0->ne[1] && dst->op_params[0] == 0; // 0: the default precision
}

bool ggml_v3_cuda_batched_is_strided(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1) {
    return src1->ne[2] == src0->ne[2] && src1->ne[3] == src0->ne[3] && src0->nb[2] * src0->ne[2] == src0->nb[3] &&
           src1->nb[2] * src1->ne[2] == src1->nb[3];
}

// Every value from src1's first element to its last: the matrices are reached at src1's strides in
// the converted copy, and a gapped view's element count stops short of its later ones.
int64_t ggml_v3_cuda_batched_src1_values(const ggml_v3_tensor * src1) {
    return (int64_t) (ggml_v3_nbytes(src1) / ggml_v3_type_size(src1->type)) * ggml_v3_blck_size(src1->type);
}

GGML_V3_CUDA_DECLARE_SLICE_OP(ggml_v3_cuda_op_mul_mat_cublas) {
    GGML_V3_UNUSED(src1_ddq_i);
    GGML_V3_UNUSED(src1_padded_col_size);
    GGML_V3_ASSERT(src0_dd_i != nullptr);
    GGML_V3_ASSERT(src1_ddf_i != nullptr);
    GGML_V3_ASSERT(dst_dd_i != nullptr);
    const int64_t ne00 = src0->ne[0];
    const int64_t ne10 = src1->ne[0];
    const int64_t ne0 = dst->ne[0];
    const int64_t row_diff = row_high - row_low;
    int id = 0;
    CUDA_CALL_V3(cudaGetDevice, &id);
    // The main device writes straight into dst's rows; the others into a slice of their own.
    const int64_t ldc = dst->backend == GGML_V3_BACKEND_GPU && id == g_main_device_v3 ? ne0 : row_diff;
    cublasHandle_t handle = g_cublas_handles_v3[id];

    if (ggml_v3_cuda_cublas_uses_half(src0, dst, g_device_caps_v3[id].cc, row_diff)) {
        ggml_v3_cuda_pool_alloc<__half> src0_as_f16;
        const __half * src0_ptr = as_type(src0_as_f16, src0->type, src0_dd_i, row_diff * ne00, stream);
        ggml_v3_cuda_pool_alloc<__half> src1_as_f16;
        const __half * src1_ptr = as_type(src1_as_f16, src1->type, src1_ddf_i, src1_ncols * ne10, stream);
        ggml_v3_cuda_pool_alloc<__half> dst_f16(row_diff * src1_ncols);

        const __half alpha_f16 = __float2half(1.0f);
        const __half beta_f16 = __float2half(0.0f);
        CUBLAS_CHECK_V3(cublasSetStream(handle, stream));
        CUBLAS_CHECK_V3(cublasGemmEx(handle, CUBLAS_OP_T, CUBLAS_OP_N, (int) row_diff, (int) src1_ncols, (int) ne10,
                                     &alpha_f16, src0_ptr, CUDA_R_16F, (int) ne00, src1_ptr, CUDA_R_16F, (int) ne10,
                                     &beta_f16, dst_f16.get(), CUDA_R_16F, (int) ldc, CUBLAS_COMPUTE_16F,
                                     CUBLAS_GEMM_DEFAULT_TENSOR_OP));
        ggml_v3_get_to_fp32_cuda(GGML_V3_TYPE_F16)(dst_f16.get(), dst_dd_i, (int) (row_diff * src1_ncols), stream);
        return;
    }

    ggml_v3_cuda_pool_alloc<float> src0_as_f32;
    const float * src0_ptr = as_type(src0_as_f32, src0->type, src0_dd_i, row_diff * ne00, stream);
    ggml_v3_cuda_pool_alloc<float> src1_as_f32;
    const float * src1_ptr = as_type(src1_as_f32, src1->type, src1_ddf_i, src1_ncols * ne10, stream);

    const float alpha = 1.0f;
    const float beta = 0.0f;
    CUBLAS_CHECK_V3(cublasSetStream(handle, stream));
    CUBLAS_CHECK_V3(cublasSgemm(handle, CUBLAS_OP_T, CUBLAS_OP_N, (int) row_diff, (int) src1_ncols, (int) ne10, &alpha,
                                src0_ptr, (int) ne00, src1_ptr, (int) ne10, &beta, dst_dd_i, (int) ldc));
}

void ggml_v3_cuda_mul_mat_mat_batched_cublas(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    GGML_V3_ASSERT(!ggml_v3_is_transposed(src0));
    GGML_V3_ASSERT(!ggml_v3_is_transposed(src1));
    GGML_V3_ASSERT(src0->backend != GGML_V3_BACKEND_GPU_SPLIT);
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F16);

    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];

    const int main_device = g_main_device_v3;
    ggml_v3_cuda_set_device(main_device);
    cudaStream_t main_stream = g_cudaStreams_v3[main_device][0];
    cublasHandle_t handle = g_cublas_handles_v3[main_device];
    CUBLAS_CHECK_V3(cublasSetStream(handle, main_stream));

    const __half * src0_as_f16 = (const __half *) ggml_v3_cuda_data_on(src0, main_device);
    const void * src1_dd = ggml_v3_cuda_data_on(src1, main_device);
    float * dst_ddf = (float *) ggml_v3_cuda_data_on(dst, main_device);

    ggml_v3_cuda_pool_alloc<__half> src1_f16_buffer;
    const __half * src1_as_f16 = as_type(src1_f16_buffer, src1->type, src1_dd, ggml_v3_cuda_batched_src1_values(src1),
                                         main_stream);

    // Half-precision results go to a buffer of their own and are widened at the end.
    ggml_v3_cuda_pool_alloc<__half> dst_f16;
    const bool half_results = dst->op_params[0] == 0; // 0: the default precision
    char * dst_t = half_results ? (char *) dst_f16.alloc(ggml_v3_nelements(dst)) : (char *) dst_ddf;
    const size_t nbd2 = half_results ? dst->nb[2] / 2 : dst->nb[2];
    const size_t nbd3 = half_results ? dst->nb[3] / 2 : dst->nb[3];
    const cudaDataType_t cu_data_type = half_results ? CUDA_R_16F : CUDA_R_32F;
    const cublasComputeType_t cu_compute_type = half_results ? CUBLAS_COMPUTE_16F : CUBLAS_COMPUTE_32F;
    const __half alpha_f16 = __float2half(1.0f), beta_f16 = __float2half(0.0f);
    const float alpha_f32 = 1.0f, beta_f32 = 0.0f;
    const void * alpha = half_results ? (const void *) &alpha_f16 : (const void *) &alpha_f32;
    const void * beta = half_results ? (const void *) &beta_f16 : (const void *) &beta_f32;

    GGML_V3_ASSERT(ne12 % ne02 == 0);
    GGML_V3_ASSERT(ne13 % ne03 == 0);
    const int64_t r2 = ne12 / ne02;
    const int64_t r3 = ne13 / ne03;

    if (ggml_v3_cuda_batched_is_strided(src0, src1)) {
        CUBLAS_CHECK_V3(cublasGemmStridedBatchedEx(
            handle, CUBLAS_OP_T, CUBLAS_OP_N, (int) ne01, (int) ne11, (int) ne10, alpha, src0_as_f16, CUDA_R_16F,
            (int) (nb01 / nb00), (long long) (nb02 / nb00), src1_as_f16, CUDA_R_16F, (int) (nb11 / nb10),
            (long long) (nb12 / nb10), beta, dst_t, cu_data_type, (int) ne01, (long long) (dst->nb[2] / dst->nb[0]),
            (int) (ne12 * ne13), cu_compute_type, CUBLAS_GEMM_DEFAULT_TENSOR_OP));
    } else {
        // Broadcast or gaps between the matrices: a pointer table built on the device.
        const int ne23 = (int) (ne12 * ne13);
        ggml_v3_cuda_pool_alloc<const void *> ptrs_src(2 * (size_t) ne23);
        ggml_v3_cuda_pool_alloc<void *> ptrs_dst(ne23);
        const bool converted = src1->type != GGML_V3_TYPE_F16;
        k_compute_batched_ptrs<<<dim3(1, 1, 1), dim3((unsigned) ne13, (unsigned) ne12, 1), 0, main_stream>>>(
            src0_as_f16, src1_as_f16, dst_t, ptrs_src.get(), ptrs_dst.get(), (int) ne12, (int) ne13, ne23, nb02, nb03,
            converted ? nb12 / 2 : nb12, converted ? nb13 / 2 : nb13, nbd2, nbd3, (int) r2, (int) r3);
        CUDA_CALL_V3(cudaGetLastError);
        CUBLAS_CHECK_V3(cublasGemmBatchedEx(handle, CUBLAS_OP_T, CUBLAS_OP_N, (int) ne01, (int) ne11, (int) ne10, alpha,
                                            ptrs_src.get(), CUDA_R_16F, (int) (nb01 / nb00), ptrs_src.get() + ne23,
                                            CUDA_R_16F, (int) (nb11 / nb10), beta, ptrs_dst.get(), cu_data_type, (int) ne01,
                                            ne23, cu_compute_type, CUBLAS_GEMM_DEFAULT_TENSOR_OP));
    }

    if (half_results) {
        ggml_v3_get_to_fp32_cuda(GGML_V3_TYPE_F16)(dst_f16.get(), dst_ddf, (int) ggml_v3_nelements(dst), main_stream);
    }
}
