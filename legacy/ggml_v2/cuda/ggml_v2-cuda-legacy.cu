// The v2 library's GPU matrix products for the legacy block layout (the path the layout switch names
// while clear), the 16-value types Q4_2 and Q4_3 included: its own state and a 16-buffer pool, weights
// always uploaded from host memory, dequantised one block per thread and multiplied by cuBLAS; there
// is no single-column kernel. Eligibility, work size and pinned memory are the newer path's.
#include "cuda/v2-cuda-path.cuh"
#include "cuda/v2-dequantize.cuh"

#define MAX_CUDA_BUFFERS_V2 16

namespace {

ggml_v2_cuda_path_state<MAX_CUDA_BUFFERS_V2> g_legacy("WARNING: cuda buffer pool full, increase MAX_CUDA_BUFFERS_V2\n");

typedef void (*legacy_block_fn)(const void * vx, int ib, float * y);

// One thread block of one thread per weight block.
template <legacy_block_fn decode> __global__ void dequantize_block_legacy(const void * vx, float * y) {
    decode(vx, blockIdx.x, y);
}

__global__ void convert_fp16_to_fp32(const void * vx, float * y) {
    const int i = blockIdx.x;
    y[i] = ggml_v2_cuda_half(static_cast<const ggml_v2_fp16_t *>(vx)[i]);
}

template <int qk, legacy_block_fn decode> void to_f32(const void * vx, float * y, int k, cudaStream_t stream) {
    dequantize_block_legacy<decode><<<k / qk, 1, 0, stream>>>(vx, y);
}

void convert_fp16_to_fp32_cuda(const void * vx, float * y, int k, cudaStream_t stream) {
    convert_fp16_to_fp32<<<k, 1, 0, stream>>>(vx, y);
}
void dequantize_row_q4_0_cuda(const void * vx, float * y, int k, cudaStream_t s) { to_f32<32, ggml_v2_cuda_legacy_q4_0>(vx, y, k, s); }
void dequantize_row_q4_1_cuda(const void * vx, float * y, int k, cudaStream_t s) { to_f32<32, ggml_v2_cuda_legacy_q4_1>(vx, y, k, s); }
void dequantize_row_q4_2_cuda(const void * vx, float * y, int k, cudaStream_t s) { to_f32<16, ggml_v2_cuda_legacy_q4_2>(vx, y, k, s); }
void dequantize_row_q5_0_cuda(const void * vx, float * y, int k, cudaStream_t s) { to_f32<32, ggml_v2_cuda_legacy_q5_0>(vx, y, k, s); }
void dequantize_row_q5_1_cuda(const void * vx, float * y, int k, cudaStream_t s) { to_f32<32, ggml_v2_cuda_legacy_q5_1>(vx, y, k, s); }
void dequantize_row_q8_0_cuda(const void * vx, float * y, int k, cudaStream_t s) { to_f32<32, ggml_v2_cuda_legacy_q8_0>(vx, y, k, s); }

typedef void (*to_f32_cuda_t)(const void *, float *, int, cudaStream_t);

} // namespace

// The Q4_3 launcher is the one this path shows outside its file.
void dequantize_row_q4_3_cuda(const void * vx, float * y, int k, cudaStream_t s) { to_f32<16, ggml_v2_cuda_legacy_q4_3>(vx, y, k, s); }

namespace {

to_f32_cuda_t to_fp32_cuda_of(ggml_v2_type type) {
    switch (type) {
        case GGML_V2_TYPE_Q4_0: return dequantize_row_q4_0_cuda;
        case GGML_V2_TYPE_Q4_1: return dequantize_row_q4_1_cuda;
        case GGML_V2_TYPE_Q4_2: return dequantize_row_q4_2_cuda;
        case GGML_V2_TYPE_Q4_3: return dequantize_row_q4_3_cuda;
        case GGML_V2_TYPE_Q5_0: return dequantize_row_q5_0_cuda;
        case GGML_V2_TYPE_Q5_1: return dequantize_row_q5_1_cuda;
        case GGML_V2_TYPE_Q8_0: return dequantize_row_q8_0_cuda;
        case GGML_V2_TYPE_F16: return convert_fp16_to_fp32_cuda;
        default: return nullptr;
    }
}

void mul_mat_q_f32_legacy(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                          struct ggml_v2_tensor * dst) {
    const ggml_v2_cuda_planes p    = ggml_v2_cuda_planes_of(src0, src1);
    const ggml_v2_type        type = src0->type;
    const size_t              q_sz = GGML_V2_TYPE_SIZE[type] * size_t(p.x_ne) / size_t(GGML_V2_BLCK_SIZE[type]);
    const to_f32_cuda_t       to_fp32_cuda = to_fp32_cuda_of(type);
    GGML_V2_ASSERT(to_fp32_cuda != nullptr);
    size_t x_size, y_size, d_size, q_size;
    float * X = g_legacy.take<float>(p.n_mm * p.x_ne, &x_size);
    float * Y = g_legacy.take<float>(p.n_mm * p.y_ne, &y_size);
    float * D = g_legacy.take<float>(p.n_mm * p.d_ne, &d_size);
    char *  Q = g_legacy.take<char>(p.n_mm * int64_t(q_sz), &q_size);
    for (int64_t i03 = 0; i03 < p.ne03; ++i03) {
        for (int64_t i02 = 0; i02 < p.ne02; ++i02) {
            const int64_t i        = i03 * p.ne02 + i02;
            cudaStream_t  compute  = g_legacy.compute_streams[i % GGML_V2_CUDA_MAX_STREAMS];
            cudaStream_t  copy     = g_legacy.copy_streams[i % GGML_V2_CUDA_MAX_STREAMS];
            cudaEvent_t   uploaded = g_legacy.events[i % GGML_V2_CUDA_MAX_EVENTS];
            // The weight's backend is not looked at: this path never moves weights to the device.
            GGML_V2_CUDA_CHECK(ggml_v2_cuda_copy_plane(Q + i * q_sz, src0, i03, i02, copy));
            to_fp32_cuda(Q + i * q_sz, X + i * p.x_ne, int(p.x_ne), copy);
            GGML_V2_CUDA_CHECK(cudaGetLastError());
            GGML_V2_CUDA_CHECK(cudaEventRecord(uploaded, copy));
            GGML_V2_CUDA_CHECK(ggml_v2_cuda_copy_plane(Y + i * p.y_ne, src1, i03, i02, compute));
            GGML_V2_CUDA_CHECK(cudaStreamWaitEvent(compute, uploaded, 0));
            ggml_v2_cuda_sgemm(g_legacy.handle, compute, p, X + i * p.x_ne, Y + i * p.y_ne, D + i * p.d_ne);
            ggml_v2_cuda_copy_result(dst, i03, i02, D + i * p.d_ne, p, compute);
        }
    }
    GGML_V2_CUDA_CHECK(cudaDeviceSynchronize());
    g_legacy.pool.give_back(X, x_size);
    g_legacy.pool.give_back(Y, y_size);
    g_legacy.pool.give_back(D, d_size);
    g_legacy.pool.give_back(Q, q_size);
}

} // namespace

void ggml_v2_init_cublas_legacy(void) { g_legacy.start(); }

bool ggml_v2_cuda_legacy_path_started(void) { return g_legacy.is_started(); }

void ggml_v2_cuda_mul_mat_legacy(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                 struct ggml_v2_tensor * dst, void * wdata, size_t) {
    GGML_V2_ASSERT(ggml_v2_cuda_can_mul_mat(src0, src1, dst));
    if (src0->type == GGML_V2_TYPE_F32) {
        ggml_v2_cuda_mul_mat_f32_route(g_legacy, src0, src1, dst);
    } else if (src0->type == GGML_V2_TYPE_F16) {
        if (ggml_v2_cuda_halves_move_less(src0, src1)) {
            ggml_v2_cuda_mul_mat_f16_route(g_legacy, src0, src1, dst, wdata);
        } else {
            mul_mat_q_f32_legacy(src0, src1, dst);
        }
    } else if (ggml_v2_is_quantized(src0->type)) {
        mul_mat_q_f32_legacy(src0, src1, dst);
    } else {
        GGML_V2_ASSERT(false);
    }
}
