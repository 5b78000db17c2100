// The quantised tile kernels (ten types, each in an unchecked and a row-checking instance), their
// launchers and the tile slice operation. A kernel finds its tile from its thread block: 4 warps are
// the tiles of capability 700 and above, 8 those of 610 to 699.
#include "mmq.cuh"
#include "v3-cuda-products.cuh"

using namespace v3_cuda;

namespace {

typedef void (*mmq_kernel_t)(const void * vx, const void * vy, float * dst, int ncols_x, int nrows_x, int ncols_y,
                             int nrows_y, int nrows_dst);

template <ggml_v3_type type, bool need_check>
__device__ __forceinline__ void mul_mat_q_block(const void * vx, const void * vy, float * dst, int ncols_x, int nrows_x,
                                                int ncols_y, int nrows_y, int nrows_dst) {
    const ggml_v3_mmq_tile tile = ggml_v3_mmq_tile_of(type, blockDim.y == 4 ? 700 : 610);
    mul_mat_q_thread<type, need_check>(vx, (const block_q8_1 *) vy, dst, ncols_x, nrows_x, ncols_y, nrows_y, nrows_dst,
                                       tile, blockIdx.x, blockIdx.y, threadIdx.y * 32 + threadIdx.x);
}

#define V3_MMQ_KERNEL(t, TYPE)                                                                                 \
    template <bool need_check>                                                                                 \
    __global__ void mul_mat_##t(const void * __restrict__ vx, const void * __restrict__ vy, float * __restrict__ dst, \
                                const int ncols_x, const int nrows_x, const int ncols_y, const int nrows_y,    \
                                const int nrows_dst) {                                                         \
        mul_mat_q_block<TYPE, need_check>(vx, vy, dst, ncols_x, nrows_x, ncols_y, nrows_y, nrows_dst);         \
    }
V3_MMQ_KERNEL(q4_0, GGML_V3_TYPE_Q4_0)
V3_MMQ_KERNEL(q4_1, GGML_V3_TYPE_Q4_1)
V3_MMQ_KERNEL(q5_0, GGML_V3_TYPE_Q5_0)
V3_MMQ_KERNEL(q5_1, GGML_V3_TYPE_Q5_1)
V3_MMQ_KERNEL(q8_0, GGML_V3_TYPE_Q8_0)
V3_MMQ_KERNEL(q2_K, GGML_V3_TYPE_Q2_K)
V3_MMQ_KERNEL(q3_K, GGML_V3_TYPE_Q3_K)
V3_MMQ_KERNEL(q4_K, GGML_V3_TYPE_Q4_K)
V3_MMQ_KERNEL(q5_K, GGML_V3_TYPE_Q5_K)
V3_MMQ_KERNEL(q6_K, GGML_V3_TYPE_Q6_K)
#undef V3_MMQ_KERNEL

// The current device's capability picks the tile; below 610 there is none ("false").
template <ggml_v3_type type>
void launch_mul_mat_q(mmq_kernel_t unchecked, mmq_kernel_t checked, const void * vx, const void * vy, float * dst,
                      int ncols_x, int nrows_x, int ncols_y, int nrows_y, int nrows_dst, cudaStream_t stream) {
    int id = 0;
    CUDA_CALL_V3(cudaGetDevice, &id);
    const int cc = g_device_caps_v3[id].cc;
    if (ggml_v3_mmq_tile_of(type, cc).warps == 0) {
        GGML_V3_FAIL();
    }
    const ggml_v3_mmq_launch l = ggml_v3_cuda_mmq_launch(type, cc, nrows_x, ncols_y);
    (l.need_check ? checked : unchecked)<<<l.launch.grid, l.launch.block, 0, stream>>>(vx, vy, dst, ncols_x, nrows_x, ncols_y,
                                                                                        nrows_y, nrows_dst);
}

} // namespace

ggml_v3_mmq_launch ggml_v3_cuda_mmq_launch(ggml_v3_type type, int cc, int nrows_x, int ncols_y) {
    const ggml_v3_mmq_tile tile = ggml_v3_mmq_tile_of(type, cc);
    if (tile.warps == 0) {
        return {{dim3(0, 0, 0), dim3(0, 0, 0)}, false};
    }
    const dim3 grid((nrows_x + tile.tile_rows - 1) / tile.tile_rows, (ncols_y + tile.tile_cols - 1) / tile.tile_cols, 1);
    return {{grid, dim3(32, tile.warps, 1)}, nrows_x % tile.tile_rows != 0};
}

#define V3_MMQ_LAUNCHER_BODY(t, TYPE)                                                                     \
    GGML_V3_MMQ_LAUNCHER(t) {                                                                             \
        launch_mul_mat_q<TYPE>(mul_mat_##t<false>, mul_mat_##t<true>, vx, vy, dst, ncols_x, nrows_x, ncols_y, \
                               nrows_y, nrows_dst, stream);                                               \
    }
V3_MMQ_LAUNCHER_BODY(q4_0, GGML_V3_TYPE_Q4_0)
V3_MMQ_LAUNCHER_BODY(q4_1, GGML_V3_TYPE_Q4_1)
V3_MMQ_LAUNCHER_BODY(q5_0, GGML_V3_TYPE_Q5_0)
V3_MMQ_LAUNCHER_BODY(q5_1, GGML_V3_TYPE_Q5_1)
V3_MMQ_LAUNCHER_BODY(q8_0, GGML_V3_TYPE_Q8_0)
V3_MMQ_LAUNCHER_BODY(q2_K, GGML_V3_TYPE_Q2_K)
V3_MMQ_LAUNCHER_BODY(q3_K, GGML_V3_TYPE_Q3_K)
V3_MMQ_LAUNCHER_BODY(q4_K, GGML_V3_TYPE_Q4_K)
V3_MMQ_LAUNCHER_BODY(q5_K, GGML_V3_TYPE_Q5_K)
V3_MMQ_LAUNCHER_BODY(q6_K, GGML_V3_TYPE_Q6_K)
#undef V3_MMQ_LAUNCHER_BODY

GGML_V3_CUDA_DECLARE_SLICE_OP(ggml_v3_cuda_op_mul_mat_q) {
    GGML_V3_UNUSED(src1_ddf_i);
    const int64_t ne00 = src0->ne[0];
    const int64_t ne10 = src1->ne[0];
    const int64_t ne0 = dst->ne[0];
    GGML_V3_ASSERT(ne10 % QK8_1 == 0);
    int id = 0;
    CUDA_CALL_V3(cudaGetDevice, &id);
    const int64_t row_diff = row_high - row_low;
    // The main device writes straight into dst's rows; the others into a slice of their own.
    const int64_t nrows_dst = dst->backend == GGML_V3_BACKEND_GPU && id == g_main_device_v3 ? ne0 : row_diff;
    const int a[5] = {(int) ne00, (int) row_diff, (int) src1_ncols, (int) src1_padded_col_size, (int) nrows_dst};
    switch (src0->type) {
        case GGML_V3_TYPE_Q4_0: ggml_v3_mul_mat_q4_0_q8_1_cuda(src0_dd_i, src1_ddq_i, dst_dd_i, a[0], a[1], a[2], a[3], a[4], stream); break;
        case GGML_V3_TYPE_Q4_1: ggml_v3_mul_mat_q4_1_q8_1_cuda(src0_dd_i, src1_ddq_i, dst_dd_i, a[0], a[1], a[2], a[3], a[4], stream); break;
        case GGML_V3_TYPE_Q5_0: ggml_v3_mul_mat_q5_0_q8_1_cuda(src0_dd_i, src1_ddq_i, dst_dd_i, a[0], a[1], a[2], a[3], a[4], stream); break;
        case GGML_V3_TYPE_Q5_1: ggml_v3_mul_mat_q5_1_q8_1_cuda(src0_dd_i, src1_ddq_i, dst_dd_i, a[0], a[1], a[2], a[3], a[4], stream); break;
        case GGML_V3_TYPE_Q8_0: ggml_v3_mul_mat_q8_0_q8_1_cuda(src0_dd_i, src1_ddq_i, dst_dd_i, a[0], a[1], a[2], a[3], a[4], stream); break;
        case GGML_V3_TYPE_Q2_K: ggml_v3_mul_mat_q2_K_q8_1_cuda(src0_dd_i, src1_ddq_i, dst_dd_i, a[0], a[1], a[2], a[3], a[4], stream); break;
        case GGML_V3_TYPE_Q3_K: ggml_v3_mul_mat_q3_K_q8_1_cuda(src0_dd_i, src1_ddq_i, dst_dd_i, a[0], a[1], a[2], a[3], a[4], stream); break;
        case GGML_V3_TYPE_Q4_K: ggml_v3_mul_mat_q4_K_q8_1_cuda(src0_dd_i, src1_ddq_i, dst_dd_i, a[0], a[1], a[2], a[3], a[4], stream); break;
        case GGML_V3_TYPE_Q5_K: ggml_v3_mul_mat_q5_K_q8_1_cuda(src0_dd_i, src1_ddq_i, dst_dd_i, a[0], a[1], a[2], a[3], a[4], stream); break;
        case GGML_V3_TYPE_Q6_K: ggml_v3_mul_mat_q6_K_q8_1_cuda(src0_dd_i, src1_ddq_i, dst_dd_i, a[0], a[1], a[2], a[3], a[4], stream); break;
        default: GGML_V3_FAIL();
    }
}
