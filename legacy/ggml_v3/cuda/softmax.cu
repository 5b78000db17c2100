// SOFT_MAX on the main device: the checks, the launch plan (softmax.cuh) and the kernel instances.
// The first 32 floats of the dynamic shared memory carry the block's reductions, the rest the row.
#include "softmax.cuh"

namespace v3_cuda {
namespace {

template <bool use_shared, int ncols_template, int block_size_template>
__global__ void soft_max_f32(const float * x, const float * mask, float * dst, const int ncols_par,
                             const int nrows_mask, const float scale) {
    const int ncols      = ncols_template == 0 ? ncols_par : ncols_template;
    const int block_size = block_size_template == 0 ? blockDim.x : block_size_template;
    const int tid = threadIdx.x;
    const int row = blockIdx.x;

    extern __shared__ float soft_max_shared[];
    float * slots = soft_max_shared;
    float * vals  = use_shared ? soft_max_shared + WARP_SIZE : dst + (size_t) row * ncols;

    const float * mask_row = mask != nullptr ? mask + (size_t) (row % nrows_mask) * ncols : nullptr;
    float max_val = soft_max_thread_values(x + (size_t) row * ncols, mask_row, vals, ncols, scale, tid, block_size);
    max_val = row_block_reduce(max_val, -INFINITY, row_max_warp(), block_size, slots);
    float sum = soft_max_thread_exp(vals, ncols, max_val, tid, block_size);
    sum = row_block_reduce(sum, 0.0f, row_sum_warp(), block_size, slots);
    soft_max_thread_store(vals, dst + (size_t) row * ncols, ncols, sum, tid, block_size);
}

} // namespace
} // namespace v3_cuda

using namespace v3_cuda;

void ggml_v3_cuda_op_soft_max(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                              const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream) {
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(!src1 || src1->type == GGML_V3_TYPE_F32);

    const int   ncols      = (int) src0->ne[0];
    const int   nrows      = (int) ggml_v3_nrows(src0);
    const int   nrows_mask = src1 != nullptr ? (int) ggml_v3_nrows(src1) : 1;
    const float scale      = ggml_v3_get_op_params_f32(dst, 0);
    const float * mask     = src1 != nullptr ? src1_dd : nullptr;

    const soft_max_plan p = soft_max_plan_for(ncols, g_device_caps_v3[g_main_device_v3].smpb);
    const dim3 grid(nrows, 1, 1);
    const dim3 block(p.block_size, 1, 1);
    const size_t shmem = p.shmem_bytes;
#define V3_SOFT_MAX_LAUNCH(use_shared, ncols_t, block_t) \
    soft_max_f32<use_shared, ncols_t, block_t><<<grid, block, shmem, main_stream>>>(src0_dd, mask, dst_dd, ncols, nrows_mask, scale)
    if (!p.use_shared) {
        V3_SOFT_MAX_LAUNCH(false, 0, 0);
        return;
    }
    switch (p.instance_ncols) {
        case 32:   V3_SOFT_MAX_LAUNCH(true, 32, 32);     break;
        case 64:   V3_SOFT_MAX_LAUNCH(true, 64, 64);     break;
        case 128:  V3_SOFT_MAX_LAUNCH(true, 128, 128);   break;
        case 256:  V3_SOFT_MAX_LAUNCH(true, 256, 256);   break;
        case 512:  V3_SOFT_MAX_LAUNCH(true, 512, 512);   break;
        case 1024: V3_SOFT_MAX_LAUNCH(true, 1024, 1024); break;
        case 2048: V3_SOFT_MAX_LAUNCH(true, 2048, 1024); break;
        case 4096: V3_SOFT_MAX_LAUNCH(true, 4096, 1024); break;
        default:   V3_SOFT_MAX_LAUNCH(true, 0, 0);       break;
    }
#undef V3_SOFT_MAX_LAUNCH
}
