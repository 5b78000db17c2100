// The v2 library's GPU matrix products for the newer block layout (the path the layout switch names
// when set), and what both paths share: eligibility, the half-precision decision and work size, and
// pinned host memory. Weights are dequantised to f32 on the device and multiplied by cuBLAS, except
// single-column products of weights already on the device, which dequantise inside a vector kernel.
#include "cuda/v2-cuda-path.cuh"
#include "cuda/v2-dequantize.cuh"

#define MAX_CUDA_BUFFERS      256
#define CUDA_DMMV_BLOCK_SIZE  32
#define CUDA_DEQUANTIZE_BLOCK 256

namespace {

ggml_v2_cuda_path_state<MAX_CUDA_BUFFERS> g_newer("WARNING: cuda buffer pool full, increase MAX_CUDA_BUFFERS\n");

// Thread t of the conversion decodes value pair t of the row (k / 2 pairs; the rest of the last
// thread block idles).
template <int qk, int qr, ggml_v2_cuda_pair_fn dequantize>
__global__ void dequantize_block(const void * vx, float * y, const int k) {
    const int p = blockDim.x * blockIdx.x + threadIdx.x;
    if (2 * p >= k) {
        return;
    }
    const ggml_v2_cuda_pair_place at = ggml_v2_cuda_pair_of(p, qk, qr);
    float v0, v1;
    dequantize(vx, at.ib, at.iqs, v0, v1);
    y[at.y0] = v0;
    y[at.y1] = v1;
}

// One thread block of 32 threads per row: each thread takes its share of value pairs, the shares
// meet in a butterfly over the warp.
template <int block_size, int qk, int qr, ggml_v2_cuda_pair_fn dequantize>
__global__ void dequantize_mul_mat_vec(const void * vx, const float * y, float * dst, const int ncols) {
    const int row = blockIdx.x;
    const int tid = threadIdx.x;
    float     sum = ggml_v2_cuda_dmmv_share<qr, dequantize>(vx, y, row, ncols, tid, block_size);
    for (int mask = 16; mask > 0; mask >>= 1) {
        sum += __shfl_xor_sync(0xffffffff, sum, mask, 32);
    }
    if (tid == 0) {
        dst[row] = sum;
    }
}

template <int qr, ggml_v2_cuda_pair_fn dequantize> void to_f32(const void * vx, float * y, int k, cudaStream_t stream) {
    const int blocks = (k + CUDA_DEQUANTIZE_BLOCK - 1) / CUDA_DEQUANTIZE_BLOCK;
    dequantize_block<32, qr, dequantize><<<blocks, CUDA_DEQUANTIZE_BLOCK, 0, stream>>>(vx, y, k);
}

template <int qr, ggml_v2_cuda_pair_fn dequantize>
void mul_mat_vec(const void * vx, const float * y, float * dst, int ncols, int nrows, cudaStream_t stream) {
    GGML_V2_ASSERT(ncols % CUDA_DMMV_BLOCK_SIZE == 0);
    dequantize_mul_mat_vec<CUDA_DMMV_BLOCK_SIZE, 32, qr, dequantize><<<nrows, CUDA_DMMV_BLOCK_SIZE, 0, stream>>>(vx, y, dst, ncols);
}

void dequantize_row_q4_0_cuda(const void * vx, float * y, int k, cudaStream_t s) { to_f32<2, ggml_v2_cuda_dequantize_q4_0>(vx, y, k, s); }
void dequantize_row_q4_1_cuda(const void * vx, float * y, int k, cudaStream_t s) { to_f32<2, ggml_v2_cuda_dequantize_q4_1>(vx, y, k, s); }
void dequantize_row_q5_0_cuda(const void * vx, float * y, int k, cudaStream_t s) { to_f32<2, ggml_v2_cuda_dequantize_q5_0>(vx, y, k, s); }
void dequantize_row_q5_1_cuda(const void * vx, float * y, int k, cudaStream_t s) { to_f32<2, ggml_v2_cuda_dequantize_q5_1>(vx, y, k, s); }
void dequantize_row_q8_0_cuda(const void * vx, float * y, int k, cudaStream_t s) { to_f32<1, ggml_v2_cuda_dequantize_q8_0>(vx, y, k, s); }
// Halves one value per thread: a plane of an F16 weight may hold an odd number of values.
__global__ void convert_fp16_to_fp32(const void * vx, float * y, const int k) {
    const int i = blockDim.x * blockIdx.x + threadIdx.x;
    if (i < k) {
        y[i] = ggml_v2_cuda_half(static_cast<const ggml_v2_fp16_t *>(vx)[i]);
    }
}

void convert_fp16_to_fp32_cuda(const void * vx, float * y, int k, cudaStream_t stream) {
    const int blocks = (k + CUDA_DEQUANTIZE_BLOCK - 1) / CUDA_DEQUANTIZE_BLOCK;
    convert_fp16_to_fp32<<<blocks, CUDA_DEQUANTIZE_BLOCK, 0, stream>>>(vx, y, k);
}

void dequantize_mul_mat_vec_q4_0_cuda(const void * vx, const float * y, float * d, int nc, int nr, cudaStream_t s) { mul_mat_vec<2, ggml_v2_cuda_dequantize_q4_0>(vx, y, d, nc, nr, s); }
void dequantize_mul_mat_vec_q4_1_cuda(const void * vx, const float * y, float * d, int nc, int nr, cudaStream_t s) { mul_mat_vec<2, ggml_v2_cuda_dequantize_q4_1>(vx, y, d, nc, nr, s); }
void dequantize_mul_mat_vec_q5_0_cuda(const void * vx, const float * y, float * d, int nc, int nr, cudaStream_t s) { mul_mat_vec<2, ggml_v2_cuda_dequantize_q5_0>(vx, y, d, nc, nr, s); }
void dequantize_mul_mat_vec_q5_1_cuda(const void * vx, const float * y, float * d, int nc, int nr, cudaStream_t s) { mul_mat_vec<2, ggml_v2_cuda_dequantize_q5_1>(vx, y, d, nc, nr, s); }
void dequantize_mul_mat_vec_q8_0_cuda(const void * vx, const float * y, float * d, int nc, int nr, cudaStream_t s) { mul_mat_vec<1, ggml_v2_cuda_dequantize_q8_0>(vx, y, d, nc, nr, s); }
void convert_mul_mat_vec_f16_cuda(const void * vx, const float * y, float * d, int nc, int nr, cudaStream_t s) { mul_mat_vec<1, ggml_v2_cuda_convert_f16>(vx, y, d, nc, nr, s); }

typedef void (*to_f32_cuda_t)(const void *, float *, int, cudaStream_t);
typedef void (*mul_mat_vec_cuda_t)(const void *, const float *, float *, int, int, cudaStream_t);

to_f32_cuda_t to_fp32_cuda_of(ggml_v2_type type) {
    switch (type) {
        case GGML_V2_TYPE_Q4_0: return dequantize_row_q4_0_cuda;
        case GGML_V2_TYPE_Q4_1: return dequantize_row_q4_1_cuda;
        case GGML_V2_TYPE_Q5_0: return dequantize_row_q5_0_cuda;
        case GGML_V2_TYPE_Q5_1: return dequantize_row_q5_1_cuda;
        case GGML_V2_TYPE_Q8_0: return dequantize_row_q8_0_cuda;
        case GGML_V2_TYPE_F16: return convert_fp16_to_fp32_cuda;
        default: return nullptr;
    }
}

mul_mat_vec_cuda_t mul_mat_vec_of(ggml_v2_type type) {
    switch (type) {
        case GGML_V2_TYPE_Q4_0: return dequantize_mul_mat_vec_q4_0_cuda;
        case GGML_V2_TYPE_Q4_1: return dequantize_mul_mat_vec_q4_1_cuda;
        case GGML_V2_TYPE_Q5_0: return dequantize_mul_mat_vec_q5_0_cuda;
        case GGML_V2_TYPE_Q5_1: return dequantize_mul_mat_vec_q5_1_cuda;
        case GGML_V2_TYPE_Q8_0: return dequantize_mul_mat_vec_q8_0_cuda;
        case GGML_V2_TYPE_F16: return convert_mul_mat_vec_f16_cuda;
        default: return nullptr;
    }
}

void mul_mat_q_f32(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1, struct ggml_v2_tensor * dst) {
    const ggml_v2_cuda_planes p    = ggml_v2_cuda_planes_of(src0, src1);
    const ggml_v2_type        type = src0->type;
    const size_t              q_sz = GGML_V2_TYPE_SIZE[type] * size_t(p.x_ne) / size_t(GGML_V2_BLCK_SIZE[type]);
    const to_f32_cuda_t       to_fp32_cuda = to_fp32_cuda_of(type);
    const mul_mat_vec_cuda_t  mul_vec      = mul_mat_vec_of(type);
    GGML_V2_ASSERT(to_fp32_cuda != nullptr);
    const bool is_single_column = p.ne11 == 1;
    size_t x_size = 0, y_size, d_size, q_size;
    float * X = is_single_column ? nullptr : g_newer.take<float>(p.n_mm * p.x_ne, &x_size);
    float * Y = g_newer.take<float>(p.n_mm * p.y_ne, &y_size);
    float * D = g_newer.take<float>(p.n_mm * p.d_ne, &d_size);
    char *  Q = g_newer.take<char>(p.n_mm * int64_t(q_sz), &q_size);
    for (int64_t i03 = 0; i03 < p.ne03; ++i03) {
        for (int64_t i02 = 0; i02 < p.ne02; ++i02) {
            const int64_t i        = i03 * p.ne02 + i02;
            cudaStream_t  compute  = g_newer.compute_streams[i % GGML_V2_CUDA_MAX_STREAMS];
            cudaStream_t  copy     = g_newer.copy_streams[i % GGML_V2_CUDA_MAX_STREAMS];
            cudaEvent_t   uploaded = g_newer.events[i % GGML_V2_CUDA_MAX_EVENTS];
            const char *  weight   = nullptr;
            if (src0->backend == GGML_V2_BACKEND_CPU) {
                GGML_V2_CUDA_CHECK(ggml_v2_cuda_copy_plane(Q + i * q_sz, src0, i03, i02, copy));
                weight = Q + i * q_sz;
            } else if (src0->backend == GGML_V2_BACKEND_CUDA) {
                weight = static_cast<const char *>(src0->data) + i * q_sz;
            } else {
                GGML_V2_ASSERT(false);
            }
            if (is_single_column) {
                GGML_V2_CUDA_CHECK(cudaEventRecord(uploaded, copy));
                GGML_V2_CUDA_CHECK(ggml_v2_cuda_copy_plane(Y + i * p.y_ne, src1, i03, i02, compute));
                GGML_V2_CUDA_CHECK(cudaStreamWaitEvent(compute, uploaded, 0));
                mul_vec(weight, Y + i * p.y_ne, D + i * p.d_ne, int(p.ne00), int(p.ne01), compute);
                GGML_V2_CUDA_CHECK(cudaGetLastError());
            } else {
                to_fp32_cuda(weight, X + i * p.x_ne, int(p.x_ne), copy);
                GGML_V2_CUDA_CHECK(cudaGetLastError());
                GGML_V2_CUDA_CHECK(cudaEventRecord(uploaded, copy));
                GGML_V2_CUDA_CHECK(ggml_v2_cuda_copy_plane(Y + i * p.y_ne, src1, i03, i02, compute));
                GGML_V2_CUDA_CHECK(cudaStreamWaitEvent(compute, uploaded, 0));
                ggml_v2_cuda_sgemm(g_newer.handle, compute, p, X + i * p.x_ne, Y + i * p.y_ne, D + i * p.d_ne);
            }
            ggml_v2_cuda_copy_result(dst, i03, i02, D + i * p.d_ne, p, compute);
        }
    }
    GGML_V2_CUDA_CHECK(cudaDeviceSynchronize());
    if (X != nullptr) {
        g_newer.pool.give_back(X, x_size);
    }
    g_newer.pool.give_back(Y, y_size);
    g_newer.pool.give_back(D, d_size);
    g_newer.pool.give_back(Q, q_size);
}

} // namespace

void ggml_v2_init_cublas(void) { g_newer.start(); }

bool ggml_v2_cuda_newer_path_started(void) { return g_newer.is_started(); }

void * ggml_v2_cuda_host_malloc(size_t size) {
    if (getenv("GGML_V2_CUDA_NO_PINNED") != nullptr) {
        return nullptr;
    }
    void *            ptr = nullptr;
    const cudaError_t err = cudaMallocHost(&ptr, size);
    if (err != cudaSuccess) {
        (void) cudaGetLastError();
        fprintf(stderr, "WARNING: failed to allocate %.2f MB of pinned memory: %s\n", double(size) / 1024.0 / 1024.0,
                cudaGetErrorString(err));
        return nullptr;
    }
    return ptr;
}

void ggml_v2_cuda_host_free(void * ptr) { GGML_V2_CUDA_CHECK(cudaFreeHost(ptr)); }

bool ggml_v2_cuda_product_is_eligible(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                      const struct ggml_v2_tensor * dst) {
    const bool is_weight_type = src0->type == GGML_V2_TYPE_F32 || src0->type == GGML_V2_TYPE_F16 ||
                                ggml_v2_is_quantized(src0->type);
    const bool is_large = dst->ne[0] >= 32 && dst->ne[1] >= 32 && src1->ne[0] >= 32;
    return is_weight_type && src1->type == GGML_V2_TYPE_F32 && dst->type == GGML_V2_TYPE_F32 &&
           (is_large || src0->backend == GGML_V2_BACKEND_CUDA);
}

// Only the path the switch names now can take a product, and only once it runs: without a device
// neither does, and every product stays on the CPU.
bool ggml_v2_cuda_can_mul_mat(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                              struct ggml_v2_tensor * dst) {
    const bool is_running = GetQuantsUnshuffled() ? ggml_v2_cuda_newer_path_started() : ggml_v2_cuda_legacy_path_started();
    return is_running && ggml_v2_cuda_product_is_eligible(src0, src1, dst);
}

bool ggml_v2_cuda_mul_mat_use_f16(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                  struct ggml_v2_tensor *) {
    return ggml_v2_cuda_halves_move_less(src0, src1);
}

size_t ggml_v2_cuda_mul_mat_get_wsize(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                                      struct ggml_v2_tensor * dst) {
    return ggml_v2_cuda_mul_mat_use_f16(src0, src1, dst) ? sizeof(ggml_v2_fp16_t) * size_t(ggml_v2_nelements(src1)) : 0;
}

void ggml_v2_cuda_mul_mat(const struct ggml_v2_tensor * src0, const struct ggml_v2_tensor * src1,
                          struct ggml_v2_tensor * dst, void * wdata, size_t) {
    GGML_V2_ASSERT(ggml_v2_cuda_can_mul_mat(src0, src1, dst));
    if (src0->type == GGML_V2_TYPE_F32) {
        ggml_v2_cuda_mul_mat_f32_route(g_newer, src0, src1, dst);
    } else if (src0->type == GGML_V2_TYPE_F16) {
        if (ggml_v2_cuda_mul_mat_use_f16(src0, src1, dst)) {
            ggml_v2_cuda_mul_mat_f16_route(g_newer, src0, src1, dst, wdata);
        } else {
            mul_mat_q_f32(src0, src1, dst);
        }
    } else if (ggml_v2_is_quantized(src0->type)) {
        mul_mat_q_f32(src0, src1, dst);
    } else {
        GGML_V2_ASSERT(false);
    }
}

// Only the first plane is uploaded: weights have at most two dimensions. The host data stays with
// its owner; the device buffer is the tensor's for good.
void ggml_v2_cuda_transform_tensor(struct ggml_v2_tensor * tensor) {
    const size_t size = GGML_V2_TYPE_SIZE[tensor->type] * size_t(tensor->ne[0] * tensor->ne[1] * tensor->ne[2] * tensor->ne[3]) /
                        size_t(GGML_V2_BLCK_SIZE[tensor->type]);
    size_t actual;
    void * device = g_newer.pool.take(size, &actual);
    GGML_V2_CUDA_CHECK(ggml_v2_cuda_copy_plane(device, tensor, 0, 0, g_newer.copy_streams[0]));
    GGML_V2_CUDA_CHECK(cudaDeviceSynchronize());
    tensor->data    = device;
    tensor->backend = GGML_V2_BACKEND_CUDA;
}
