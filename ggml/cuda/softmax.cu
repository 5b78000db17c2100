// SOFT_MAX: one block per row. Pass 1 forms the logits and their maximum, pass 2 the exponentials
// and their sum, pass 3 scales by the reciprocal of the sum. The logits live in shared memory when
// the row fits there, else in the destination row. Rows of 32 to 4096 columns (powers of two) have
// instances with a fixed length and thread count, which unroll the column loop.
#include "softmax.cuh"
#include "common.cuh"

static __device__ __forceinline__ float mask_value(const float * m, int64_t i) { return m[i]; }
static __device__ __forceinline__ float mask_value(const half * m, int64_t i) { return __half2float(m[i]); }

template <bool use_shared, int ncols_template, int block_size_template, typename T>
static __global__ void soft_max_f32(const float * x, const T * mask, float * dst, const int ncols_par,
                                    const int rows_per_head, const int n_head, const float scale, const float max_bias,
                                    const float m0, const float m1, uint32_t n_head_log2) {
    const int ncols = ncols_template == 0 ? ncols_par : ncols_template;
    const int tid   = threadIdx.x;
    const int rowx  = blockIdx.x;
    const int rowy  = rowx % rows_per_head;  // the mask is broadcast over heads
    const int block_size = block_size_template == 0 ? blockDim.x : block_size_template;
    const int warp_id = threadIdx.x / WARP_SIZE;
    const int lane_id = threadIdx.x % WARP_SIZE;

    const float slope = alibi_slope(max_bias, soft_max_head(rowx, rows_per_head, n_head), n_head_log2, m0, m1);

    extern __shared__ float data_soft_max_f32[];
    float * buf_iw = data_soft_max_f32;  // the 32 reduction slots
    float * vals = use_shared ? buf_iw + WARP_SIZE : dst + (int64_t) rowx * ncols;

    float max_val = -INFINITY;
#pragma unroll
    for (int col0 = 0; col0 < ncols; col0 += block_size) {
        const int col = col0 + tid;
        if (ncols_template == 0 && col >= ncols) {
            break;
        }
        const int64_t ix = (int64_t) rowx * ncols + col;
        const int64_t iy = (int64_t) rowy * ncols + col;
        const float val = soft_max_logit(x[ix], scale, slope, mask ? mask_value(mask, iy) : 0.0f);
        vals[col] = val;
        max_val = fmaxf(max_val, val);
    }

    max_val = warp_reduce_max(max_val);
    if (block_size > WARP_SIZE) {
        if (warp_id == 0) {
            buf_iw[lane_id] = -INFINITY;
        }
        __syncthreads();
        if (lane_id == 0) {
            buf_iw[warp_id] = max_val;
        }
        __syncthreads();
        max_val = buf_iw[lane_id];
        max_val = warp_reduce_max(max_val);
    }

    // Every thread holds the same maximum, so the whole block leaves here together.
    if (soft_max_row_is_masked(max_val)) {
#pragma unroll
        for (int col0 = 0; col0 < ncols; col0 += block_size) {
            const int col = col0 + tid;
            if (ncols_template == 0 && col >= ncols) {
                return;
            }
            dst[(int64_t) rowx * ncols + col] = 0.0f;
        }
        return;
    }

    float tmp = 0.0f;
#pragma unroll
    for (int col0 = 0; col0 < ncols; col0 += block_size) {
        const int col = col0 + tid;
        if (ncols_template == 0 && col >= ncols) {
            break;
        }
        const float val = cuda_expf(vals[col] - max_val);
        tmp += val;
        vals[col] = val;
    }

    tmp = warp_reduce_sum(tmp);
    if (block_size > WARP_SIZE) {
        __syncthreads();  // nobody may still read the maxima
        if (warp_id == 0) {
            buf_iw[lane_id] = 0.0f;
        }
        __syncthreads();
        if (lane_id == 0) {
            buf_iw[warp_id] = tmp;
        }
        __syncthreads();
        tmp = buf_iw[lane_id];
        tmp = warp_reduce_sum(tmp);
    }

    const float inv_sum = 1.0f / tmp;
#pragma unroll
    for (int col0 = 0; col0 < ncols; col0 += block_size) {
        const int col = col0 + tid;
        if (ncols_template == 0 && col >= ncols) {
            return;
        }
        dst[(int64_t) rowx * ncols + col] = vals[col] * inv_sum;
    }
}

template <typename T>
static void soft_max_f32_cuda(const float * x, const T * mask, float * dst, int ncols, int nrows, int rows_per_head,
                              int n_head, float scale, float max_bias, cudaStream_t stream) {
    const int nth = soft_max_block_size(ncols);
    const dim3 block_dims(nth, 1, 1);
    const dim3 block_nums(nrows, 1, 1);
    const size_t shmem = soft_max_shared_bytes(ncols);

    const alibi_bases ab = alibi_bases_for((uint32_t) n_head, max_bias);
    const int instance = soft_max_instance(ncols, ggml_cuda_info().devices[ggml_cuda_get_device()].smpb);

    auto launch = [&](auto kernel, size_t bytes) {
        kernel<<<block_nums, block_dims, bytes, stream>>>(x, mask, dst, ncols, rows_per_head, n_head, scale, max_bias,
                                                          ab.m0, ab.m1, ab.n_head_log2);
    };
    switch (instance) {
        case 32:   launch(soft_max_f32<true, 32, 32, T>, shmem); break;
        case 64:   launch(soft_max_f32<true, 64, 64, T>, shmem); break;
        case 128:  launch(soft_max_f32<true, 128, 128, T>, shmem); break;
        case 256:  launch(soft_max_f32<true, 256, 256, T>, shmem); break;
        case 512:  launch(soft_max_f32<true, 512, 512, T>, shmem); break;
        case 1024: launch(soft_max_f32<true, 1024, 1024, T>, shmem); break;
        case 2048: launch(soft_max_f32<true, 2048, 1024, T>, shmem); break;
        case 4096: launch(soft_max_f32<true, 4096, 1024, T>, shmem); break;
        case 0:    launch(soft_max_f32<true, 0, 0, T>, shmem); break;
        default:   launch(soft_max_f32<false, 0, 0, T>, WARP_SIZE * sizeof(float)); break;
    }
}

void ggml_cuda_op_soft_max(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    cudaStream_t stream = ctx.stream();

    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(!src1 || src1->type == GGML_TYPE_F16 || src1->type == GGML_TYPE_F32);

    const int ncols = (int) src0->ne[0];
    const int rows_per_head = (int) src0->ne[1];
    const int nrows = (int) ggml_nrows(src0);
    const int n_head = soft_max_head_count(src0);
    float scale, max_bias;
    memcpy(&scale, (const int32_t *) dst->op_params + 0, sizeof(float));
    memcpy(&max_bias, (const int32_t *) dst->op_params + 1, sizeof(float));

    const float * x = (const float *) src0->data;
    float * d = (float *) dst->data;
    if (src1 && src1->type == GGML_TYPE_F16) {
        soft_max_f32_cuda(x, (const half *) src1->data, d, ncols, nrows, rows_per_head, n_head, scale, max_bias,
                          stream);
    } else {
        soft_max_f32_cuda(x, src1 ? (const float *) src1->data : nullptr, d, ncols, nrows, rows_per_head, n_head,
                          scale, max_bias, stream);
    }
}
