// GET_ROWS on the device: grid x covers a row (256 or 512 values per CUDA block), y the indices of
// a row of src1, z its matrices; no thread loops.
#include "getrows.cuh"

#include "common.cuh"

template <typename src_t>
static __global__ void k_get_rows_float(const void * __restrict__ src0, const int32_t * __restrict__ src1, float * __restrict__ dst,
                                        const get_rows_args a) {
    get_rows_float_thread<src_t>(src0, src1, dst, a, (int64_t) blockIdx.x * blockDim.x + threadIdx.x,
                                 (int64_t) blockIdx.y * blockDim.y + threadIdx.y, (int64_t) blockIdx.z * blockDim.z + threadIdx.z);
}

template <int qk, int qr, dequantize_kernel_t dequantize_kernel>
static __global__ void k_get_rows(const void * __restrict__ src0, const int32_t * __restrict__ src1, float * __restrict__ dst,
                                  const get_rows_args a) {
    get_rows_block_thread<qk, qr, dequantize_kernel>(src0, src1, dst, a, 2 * ((int64_t) blockIdx.x * blockDim.x + threadIdx.x),
                                                     (int64_t) blockIdx.y * blockDim.y + threadIdx.y,
                                                     (int64_t) blockIdx.z * blockDim.z + threadIdx.z);
}

template <typename src_t>
static void get_rows_float_cuda(const ggml_tensor * src1, const void * src0_d, const int32_t * src1_d, float * dst_d,
                                const get_rows_args & a, cudaStream_t stream) {
    const dim3 block_dims(256, 1, 1);
    const dim3 block_nums((unsigned) ((a.ne00 + 255) / 256), (unsigned) src1->ne[0], (unsigned) (src1->ne[1] * src1->ne[2]));
    k_get_rows_float<src_t><<<block_nums, block_dims, 0, stream>>>(src0_d, src1_d, dst_d, a);
}

template <int qk, int qr, dequantize_kernel_t dequantize_kernel>
static void get_rows_cuda(const ggml_tensor * src1, const void * src0_d, const int32_t * src1_d, float * dst_d,
                          const get_rows_args & a, cudaStream_t stream) {
    const int64_t ne00 = a.ne00;
    GGML_ASSERT(ne00 % 2 == 0);
    const dim3 block_dims(256, 1, 1);
    const dim3 block_nums((unsigned) ((a.ne00 + 511) / 512), (unsigned) src1->ne[0], (unsigned) (src1->ne[1] * src1->ne[2]));
    k_get_rows<qk, qr, dequantize_kernel><<<block_nums, block_dims, 0, stream>>>(src0_d, src1_d, dst_d, a);
}

typedef void (*get_rows_launcher_t)(const ggml_tensor *, const void *, const int32_t *, float *, const get_rows_args &, cudaStream_t);

// The checks come before the stream is taken: a refused node touches no device.
void ggml_cuda_op_get_rows(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];

    GGML_ASSERT(src1->type == GGML_TYPE_I32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(src0->nb[0] == ggml_type_size(src0->type));
    GGML_ASSERT(src1->nb[0] == ggml_type_size(src1->type));
    GGML_ASSERT(dst->nb[0] == ggml_type_size(dst->type));

    const size_t es = ggml_element_size(dst), es1 = ggml_element_size(src1);
    const get_rows_args a = {
        src0->ne[0], src0->ne[1], src1->ne[2],
        dst->nb[1] / es, dst->nb[2] / es, dst->nb[3] / es,
        src0->nb[1], src0->nb[2], src0->nb[3],
        src1->nb[0] / es1, src1->nb[1] / es1, src1->nb[2] / es1,
    };

    get_rows_launcher_t launch = nullptr;
    switch (src0->type) {
        case GGML_TYPE_F32:  launch = get_rows_float_cuda<float>;                    break;
        case GGML_TYPE_F16:  launch = get_rows_float_cuda<half>;                     break;
        case GGML_TYPE_Q4_0: launch = get_rows_cuda<QK4_0, 2, dequantize_q4_0>;      break;
        case GGML_TYPE_Q4_1: launch = get_rows_cuda<QK4_1, 2, dequantize_q4_1>;      break;
        case GGML_TYPE_Q5_0: launch = get_rows_cuda<QK5_0, 2, dequantize_q5_0>;      break;
        case GGML_TYPE_Q5_1: launch = get_rows_cuda<QK5_1, 2, dequantize_q5_1>;      break;
        case GGML_TYPE_Q8_0: launch = get_rows_cuda<QK8_0, 1, dequantize_q8_0>;      break;
        default:
            fprintf(stderr, "%s: unsupported type: %s\n", "ggml_cuda_op_get_rows", ggml_type_name(src0->type));
            GGML_ASSERT(false);
    }
    launch(src1, src0->data, (const int32_t *) src1->data, (float *) dst->data, a, ctx.stream());
}
