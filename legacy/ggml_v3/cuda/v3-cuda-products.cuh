// The matrix-product pieces the multi-device driver (mul-mat.cu) runs: the four slice operations,
// the batched cuBLAS product, and the activations' quantiser into the device Q8_1 form.
// A slice operation writes the product of weight rows row_low .. row_high (src0_dd_i, in src0's
// type) with src1_ncols columns (src1_ddf_i as floats, src1_ddq_i as device Q8_1) into dst_dd_i,
// column after column, with a leading dimension of ne0 when dst lives on the GPU and this is the
// main device, else row_high - row_low. It enqueues its work on the stream and does not wait.
#pragma once

#include "convert.cuh"

// The device Q8_1 form: 36 bytes per 32 values; the driver pads each column to a multiple of 512.
#define GGML_V3_CUDA_Q8_1_TS 36
#define GGML_V3_CUDA_Q8_1_BS 32
#define GGML_V3_CUDA_MATRIX_ROW_PADDING 512

typedef void (*ggml_v3_cuda_op_mul_mat_t)(
    const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
    const char * src0_dd_i, const float * src1_ddf_i, const char * src1_ddq_i, float * dst_dd_i,
    const int64_t row_low, const int64_t row_high, const int64_t src1_ncols,
    const int64_t src1_padded_col_size, cudaStream_t stream);

#define GGML_V3_CUDA_DECLARE_SLICE_OP(name)                                                        \
    void name(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,       \
              const char * src0_dd_i, const float * src1_ddf_i, const char * src1_ddq_i,           \
              float * dst_dd_i, const int64_t row_low, const int64_t row_high,                     \
              const int64_t src1_ncols, const int64_t src1_padded_col_size, cudaStream_t stream)

GGML_V3_CUDA_DECLARE_SLICE_OP(ggml_v3_cuda_op_dequantize_mul_mat_vec); // dmmv.cu
GGML_V3_CUDA_DECLARE_SLICE_OP(ggml_v3_cuda_op_mul_mat_vec_q);          // mmvq.cu
GGML_V3_CUDA_DECLARE_SLICE_OP(ggml_v3_cuda_op_mul_mat_q);              // mmq.cu
GGML_V3_CUDA_DECLARE_SLICE_OP(ggml_v3_cuda_op_mul_mat_cublas);         // cublas-products.cu

// Every matrix pair of a batched product of a half-precision weight that is not split, on the main
// device's stream 0 (cublas-products.cu).
void ggml_v3_cuda_mul_mat_mat_batched_cublas(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst);

// ky rows of kx floats (kx apart) into ky rows of kx_padded / 32 device Q8_1 blocks, the values
// past kx as zeros; kx_padded is a multiple of 32, at least kx (quantize.cu).
void ggml_v3_quantize_row_q8_1_cuda(const float * x, void * vy, int kx, int ky, int kx_padded, cudaStream_t stream);
