// NORM, RMS_NORM and GROUP_NORM on the main device: checks, parameters, the block size and one
// launch each; the single-device path checks the launch.
#include "norm.cuh"

namespace v3_cuda {
namespace {

template <int block_size>
__global__ void norm_f32(const float * x, float * dst, const int ncols, const float eps) {
    const int row = blockIdx.x * blockDim.y + threadIdx.y;
    const int tid = threadIdx.x;
    const float * x_row = x + (size_t) row * ncols;
    float * dst_row = dst + (size_t) row * ncols;
    __shared__ float slots[WARP_SIZE];
    const float sum = row_block_reduce(norm_partial(x_row, 0, ncols, tid, block_size).x, 0.0f, row_sum_warp(),
                                       block_size, slots);
    const float mean = sum / ncols;
    const float spread = row_block_reduce(norm_partial_spread(x_row, 0, ncols, tid, block_size, mean), 0.0f,
                                          row_sum_warp(), block_size, slots);
    const float inv_std = fast_rsqrtf(norm_variance(spread, ncols, mean) + eps);
    for (int col = tid; col < ncols; col += block_size) {
        dst_row[col] = (x_row[col] - mean) * inv_std;
    }
}

template <int block_size>
__global__ void rms_norm_f32(const float * x, float * dst, const int ncols, const float eps) {
    const int row = blockIdx.x * blockDim.y + threadIdx.y;
    const int tid = threadIdx.x;
    const float * x_row = x + (size_t) row * ncols;
    float * dst_row = dst + (size_t) row * ncols;
    __shared__ float slots[WARP_SIZE];
    const float sum_sq = row_block_reduce(norm_partial(x_row, 0, ncols, tid, block_size).y, 0.0f, row_sum_warp(),
                                          block_size, slots);
    const float scale = rms_norm_scale(sum_sq, ncols, eps);
    for (int col = tid; col < ncols; col += block_size) {
        dst_row[col] = scale * x_row[col];
    }
}

// Two passes over the group: the mean, then the variance of the centred values (written first).
template <int block_size>
__global__ void group_norm_f32(const float * x, float * dst, const int group_size, const int ne_elements,
                               const float eps) {
    const int2 r = group_norm_range(blockIdx.x, group_size, ne_elements);
    const int n = r.y - r.x;
    if (n == 0) {
        return;
    }
    const int tid = threadIdx.x;
    __shared__ float slots[WARP_SIZE];
    const float sum = row_block_reduce(norm_partial(x, r.x, r.y, tid, block_size).x, 0.0f, row_sum_warp(),
                                       block_size, slots);
    const float mean = sum / n;
    float sq = 0.0f;
    for (int i = r.x + tid; i < r.y; i += block_size) {
        const float xi = x[i] - mean;
        dst[i] = xi;
        sq += xi * xi;
    }
    const float var = row_block_reduce(sq, 0.0f, row_sum_warp(), block_size, slots) / n;
    const float scale = fast_rsqrtf(var + eps);
    for (int i = r.x + tid; i < r.y; i += block_size) {
        dst[i] *= scale;
    }
}

void check_f32(const ggml_v3_tensor * src0, const ggml_v3_tensor * dst) {
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F32);
}

typedef void (*row_norm_kernel_t)(const float * x, float * dst, const int ncols, const float eps);
typedef void (*group_norm_kernel_t)(const float * x, float * dst, const int group_size, const int ne_elements,
                                    const float eps);

// NORM and RMS_NORM differ only in their kernel: one block per row, a warp or 1024 threads.
void row_norm_launch(const ggml_v3_tensor * src0, const ggml_v3_tensor * dst, const float * src0_dd, float * dst_dd,
                     cudaStream_t stream, row_norm_kernel_t kernel_warp, row_norm_kernel_t kernel_block) {
    check_f32(src0, dst);
    const float eps   = ggml_v3_get_op_params_f32(dst, 0);
    const int   ncols = (int) src0->ne[0];
    const int   nrows = (int) ggml_v3_nrows(src0);
    GGML_V3_ASSERT(ncols % WARP_SIZE == 0);
    const int block_size = norm_block_size(ncols);
    const row_norm_kernel_t kernel = block_size == WARP_SIZE ? kernel_warp : kernel_block;
    kernel<<<nrows, dim3(block_size, 1, 1), 0, stream>>>(src0_dd, dst_dd, ncols, eps);
}

} // namespace
} // namespace v3_cuda

using namespace v3_cuda;

void ggml_v3_cuda_op_norm(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                          const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1;
    (void) src1_dd;
    row_norm_launch(src0, dst, src0_dd, dst_dd, main_stream, norm_f32<WARP_SIZE>, norm_f32<1024>);
}

void ggml_v3_cuda_op_rms_norm(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                              const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    (void) src1;
    (void) src1_dd;
    row_norm_launch(src0, dst, src0_dd, dst_dd, main_stream, rms_norm_f32<WARP_SIZE>, rms_norm_f32<1024>);
}

void ggml_v3_cuda_op_group_norm(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                                const float * src0_dd, const float * src1_dd, float * dst_dd,
                                cudaStream_t main_stream) {
    (void) src1;
    (void) src1_dd;
    check_f32(src0, dst);
    const int num_groups = ggml_v3_get_op_params_i32(dst, 0);
    const int channels_per_group = (int) ((src0->ne[2] + num_groups - 1) / num_groups);
    const int group_size  = (int) src0->ne[0] * (int) src0->ne[1] * channels_per_group;
    const int ne_elements = (int) src0->ne[0] * (int) src0->ne[1] * (int) src0->ne[2];
    const int block_size  = norm_block_size(group_size);
    const group_norm_kernel_t kernel = block_size == WARP_SIZE ? group_norm_f32<WARP_SIZE> : group_norm_f32<1024>;
    // Each sample of dimension 3 is normalised by its own groups, as on the CPU: one launch per
    // sample over its packed ne0 * ne1 * ne2 elements.
    for (int64_t i3 = 0; i3 < src0->ne[3]; i3++) {
        const size_t offset = (size_t) i3 * ne_elements;
        kernel<<<num_groups, dim3(block_size, 1, 1), 0, main_stream>>>(src0_dd + offset, dst_dd + offset, group_size,
                                                                       ne_elements, GROUP_NORM_EPS);
    }
}
