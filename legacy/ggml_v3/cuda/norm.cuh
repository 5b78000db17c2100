// NORM, RMS_NORM and GROUP_NORM of F32 rows on the main device: one block per row (or per group),
// a warp for fewer than 1024 values and 1024 threads from there on. Each thread's partial sums and
// the per-row factors are host-callable; the block's reduction is replayed by the tests.
#pragma once

#include "v3-cuda-rows.cuh"

void ggml_v3_cuda_op_norm(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                          const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream);
void ggml_v3_cuda_op_rms_norm(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                              const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream);
void ggml_v3_cuda_op_group_norm(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                                const float * src0_dd, const float * src1_dd, float * dst_dd,
                                cudaStream_t main_stream);

namespace v3_cuda {

// The node carries no epsilon for group norm.
constexpr float GROUP_NORM_EPS = 1e-6f;

// Rows (or groups) of fewer than 1024 values get one warp, longer ones 1024 threads.
inline int norm_block_size(int n) { return n < 1024 ? WARP_SIZE : 1024; }

// Thread tid of a block of block_size: (sum, sum of squares) of elements tid, tid + block_size, ...
// of [begin, end).
static __host__ __device__ __forceinline__ float2 norm_partial(const float * x, int begin, int end, int tid,
                                                               int block_size) {
    float2 s = make_float2(0.0f, 0.0f);
    for (int i = begin + tid; i < end; i += block_size) {
        const float xi = x[i];
        s.x += xi;
        s.y += xi * xi;
    }
    return s;
}

// Thread tid's part of a row's spread about its mean, over the same elements as norm_partial: the
// sum of (x - mean)^2. The mean square less the squared mean cancels for rows whose mean is large
// against their spread, and can even come out negative.
static __host__ __device__ __forceinline__ float norm_partial_spread(const float * x, int begin, int end, int tid,
                                                                    int block_size, float mean) {
    float s = 0.0f;
    for (int i = begin + tid; i < end; i += block_size) {
        const float d = x[i] - mean;
        s += d * d;
    }
    return s;
}

// A row's variance from its mean and the block's sum of the spreads.
static __host__ __device__ __forceinline__ float norm_variance(float spread, int n, float mean) {
    (void) mean;
    return spread / n;
}

static __host__ __device__ __forceinline__ float rms_norm_scale(float sum_sq, int n, float eps) {
    return fast_rsqrtf(sum_sq / n + eps);
}

// The elements [x, y) of group g: a group reaching past the element count is cut there and one
// starting beyond it is empty, so every group is normalised over the elements it has.
static __host__ __device__ __forceinline__ int2 group_norm_range(int g, int group_size, int ne_elements) {
    const int begin = g * group_size < ne_elements ? g * group_size : ne_elements;
    const int end   = begin + group_size < ne_elements ? begin + group_size : ne_elements;
    return make_int2(begin, end);
}

} // namespace v3_cuda
