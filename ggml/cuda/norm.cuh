// Layer norm, RMS norm and group norm of F32 rows: the launchers and the per-row arithmetic their
// kernels share with host checks (the block reduction itself is the caller's).
#pragma once

#include "device-maths.cuh"

struct ggml_backend_cuda_context;
struct ggml_tensor;

void ggml_cuda_op_norm(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_rms_norm(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_op_group_norm(ggml_backend_cuda_context & ctx, ggml_tensor * dst);

// Group norm's fixed epsilon: the node carries none.
constexpr float GROUP_NORM_EPS = 1e-6f;

// Thread tid of a block of block_size threads sums x over columns tid, tid + block_size, ...
GGML_CUDA_HD float norm_partial_sum(const float * x, int ncols, int tid, int block_size) {
    float s = 0.0f;
    for (int col = tid; col < ncols; col += block_size) {
        s += x[col];
    }
    return s;
}

// The same columns' sum of (x - mean)^2. The variance is taken about the mean in a second pass:
// the sum of squares less the squared mean cancels for rows whose mean is large against their
// spread, and came out far off or negative (NaN after the square root).
GGML_CUDA_HD float norm_partial_sum_sq_dev(const float * x, int ncols, int tid, int block_size, float mean) {
    float s = 0.0f;
    for (int col = tid; col < ncols; col += block_size) {
        const float d = x[col] - mean;
        s += d * d;
    }
    return s;
}

GGML_CUDA_HD float rms_norm_partial_sum(const float * x, int ncols, int tid, int block_size) {
    float s = 0.0f;
    for (int col = tid; col < ncols; col += block_size) {
        s += x[col] * x[col];
    }
    return s;
}

// 1 / sqrt(mean square + eps); for layer norm the mean square of the deviations, the variance.
GGML_CUDA_HD float rms_norm_scale(float sum_sq, int ncols, float eps) {
    return cuda_rsqrtf(sum_sq / ncols + eps);
}

// The elements of group g of sample i3: channels [g cpg, min((g + 1) cpg, ne2)) with
// cpg = ceil(ne2 / n_groups), each channel a plane of ne0 x ne1 values; x (start) and y (end) are
// flat element indices. Groups never straddle two samples, and a last group cut short by ne2 is
// normalised over the elements it has (an empty one over none), as the CPU backend does. In 64
// bits: the indices of a tensor of 2^31 elements or more wrapped as ints.
GGML_CUDA_HD longlong2 group_norm_range(int b, int plane, int ne2, int n_groups) {
    const int cpg = (ne2 + n_groups - 1) / n_groups;
    const int i3 = b / n_groups;
    const int g  = b % n_groups;
    const int c0 = g * cpg < ne2 ? g * cpg : ne2;
    const int c1 = c0 + cpg < ne2 ? c0 + cpg : ne2;
    return make_longlong2(((int64_t) i3 * ne2 + c0) * plane, ((int64_t) i3 * ne2 + c1) * plane);
}

// Threads per block of the norm kernels: one warp for short rows, 1024 threads from 1024 on.
inline int norm_block_size(int ncols) {
    return ncols < 1024 ? 32 : 1024;
}
