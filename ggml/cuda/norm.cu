// NORM, RMS_NORM and GROUP_NORM: one block per row (per group), a strided pass that accumulates,
// a warp butterfly (and, with 1024 threads, a second one over the 32 warp totals), then a pass
// that writes. Rows of any length are handled; the per-row formulas live in norm.cuh.
#include "norm.cuh"
#include "common.cuh"

// Sums v over the block of block_size threads so that every thread holds the total. The 32 slots
// are all written since a 1024-thread block has 32 warps.
template <int block_size, typename T>
static __device__ __forceinline__ T block_reduce_sum(T v, T * slots) {
    v = warp_reduce_sum(v);
    if (block_size > WARP_SIZE) {
        const int tid = threadIdx.x;
        if (tid % WARP_SIZE == 0) {
            slots[tid / WARP_SIZE] = v;
        }
        __syncthreads();
        v = slots[tid % WARP_SIZE];
        v = warp_reduce_sum(v);
    }
    return v;
}

template <int block_size>
static __global__ void norm_f32(const float * x, float * dst, const int ncols, const float eps) {
    const int64_t row = blockIdx.x * blockDim.y + threadIdx.y;
    const int tid = threadIdx.x;
    x   += row * ncols;
    dst += row * ncols;

    __shared__ float s_sum[32];
    __shared__ float s_var[32];
    const float mean = block_reduce_sum<block_size>(norm_partial_sum(x, ncols, tid, block_size), s_sum) / ncols;
    const float sum_sq_dev =
        block_reduce_sum<block_size>(norm_partial_sum_sq_dev(x, ncols, tid, block_size, mean), s_var);
    const float inv_std = rms_norm_scale(sum_sq_dev, ncols, eps);
    for (int col = tid; col < ncols; col += block_size) {
        dst[col] = (x[col] - mean) * inv_std;
    }
}

template <int block_size>
static __global__ void rms_norm_f32(const float * x, float * dst, const int ncols, const float eps) {
    const int64_t row = blockIdx.x * blockDim.y + threadIdx.y;
    const int tid = threadIdx.x;
    x   += row * ncols;
    dst += row * ncols;

    __shared__ float s_sum[32];
    const float sum_sq = block_reduce_sum<block_size>(rms_norm_partial_sum(x, ncols, tid, block_size), s_sum);
    const float scale = rms_norm_scale(sum_sq, ncols, eps);
    for (int col = tid; col < ncols; col += block_size) {
        dst[col] = scale * x[col];
    }
}

// One block per (sample, group); both moments divide by the group's own element count.
template <int block_size>
static __global__ void group_norm_f32(const float * x, float * dst, const int plane, const int ne2,
                                      const int n_groups, const float eps) {
    const longlong2 range = group_norm_range(blockIdx.x, plane, ne2, n_groups);
    const int64_t start = range.x;
    const int64_t end   = range.y;
    const int tid   = threadIdx.x;
    if (start >= end) {
        return;  // more groups than channels
    }

    __shared__ float s_mean[32];
    __shared__ float s_var[32];

    float sum = 0.0f;
    for (int64_t j = start + tid; j < end; j += block_size) {
        sum += x[j];
    }
    const float mean = block_reduce_sum<block_size>(sum, s_mean) / (end - start);

    float sum_sq = 0.0f;
    for (int64_t j = start + tid; j < end; j += block_size) {
        const float d = x[j] - mean;
        dst[j] = d;
        sum_sq += d * d;
    }
    const float variance = block_reduce_sum<block_size>(sum_sq, s_var) / (end - start);
    const float scale = cuda_rsqrtf(variance + eps);
    for (int64_t j = start + tid; j < end; j += block_size) {
        dst[j] *= scale;
    }
}

static void check_norm_types(const ggml_tensor * src0, const ggml_tensor * dst) {
    GGML_ASSERT(ggml_is_contiguous(src0));
    GGML_ASSERT(src0->type == GGML_TYPE_F32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
}

// NORM and RMS_NORM: one block per row, one warp below 1024 columns, else 1024 threads.
template <template <int> class kernel>
static void norm_rows_launch(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    cudaStream_t stream = ctx.stream();
    check_norm_types(src0, dst);

    const int ncols = (int) src0->ne[0];
    const int nrows = (int) ggml_nrows(src0);
    float eps;
    memcpy(&eps, dst->op_params, sizeof(float));

    const float * x = (const float *) src0->data;
    float * d = (float *) dst->data;
    if (norm_block_size(ncols) == WARP_SIZE) {
        kernel<WARP_SIZE>::launch(nrows, stream, x, d, ncols, eps);
    } else {
        kernel<1024>::launch(nrows, stream, x, d, ncols, eps);
    }
}

template <int block_size>
struct norm_kernel {
    static void launch(int nrows, cudaStream_t stream, const float * x, float * d, int ncols, float eps) {
        norm_f32<block_size><<<nrows, dim3(block_size, 1, 1), 0, stream>>>(x, d, ncols, eps);
    }
};

template <int block_size>
struct rms_norm_kernel {
    static void launch(int nrows, cudaStream_t stream, const float * x, float * d, int ncols, float eps) {
        rms_norm_f32<block_size><<<nrows, dim3(block_size, 1, 1), 0, stream>>>(x, d, ncols, eps);
    }
};

void ggml_cuda_op_norm(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    norm_rows_launch<norm_kernel>(ctx, dst);
}

void ggml_cuda_op_rms_norm(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    norm_rows_launch<rms_norm_kernel>(ctx, dst);
}

void ggml_cuda_op_group_norm(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    cudaStream_t stream = ctx.stream();
    check_norm_types(src0, dst);

    const int n_groups = dst->op_params[0];
    GGML_ASSERT(n_groups > 0);
    const int plane    = (int) (src0->ne[0] * src0->ne[1]);
    const int ne2      = (int) src0->ne[2];
    const int n_blocks = n_groups * (int) src0->ne[3];
    const longlong2 first = group_norm_range(0, plane, ne2, n_groups);

    const float * x = (const float *) src0->data;
    float * d = (float *) dst->data;
    if (norm_block_size(first.y - first.x) == WARP_SIZE) {
        group_norm_f32<WARP_SIZE><<<n_blocks, WARP_SIZE, 0, stream>>>(x, d, plane, ne2, n_groups, GROUP_NORM_EPS);
    } else {
        group_norm_f32<1024><<<n_blocks, 1024, 0, stream>>>(x, d, plane, ne2, n_groups, GROUP_NORM_EPS);
    }
}
