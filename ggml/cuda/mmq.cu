// The quantised matrix-multiplication kernels (bounds-checked or not, per format and tile) and the
// slice operation that picks tile and instance from the device's compute capability.
#include "mmq.cuh"

#include "common.cuh"

template <ggml_type type, int cols, int rows, int warps, bool need_check>
__launch_bounds__(warps * WARP_SIZE, 1)
static __global__ void mul_mat_q(const void * __restrict__ vx, const void * __restrict__ vy, float * __restrict__ dst,
                                 const int ne00, const int nrows_x, const int ncols_y, const int nrows_y, const int nrows_dst) {
    constexpr int bps = mmq_blocks_per_step<type>();
    // Aligned for the 32-bit word loads of the formats whose blocks are a multiple of 4 bytes.
    __shared__ __align__(16) typename qd_type<type>::block tile[rows * bps];
    const mmq_args a = {vx, vy, dst, ne00, nrows_x, ncols_y, nrows_y, nrows_dst};
    const int r0 = rows * blockIdx.x;
    const int c0 = cols * blockIdx.y;
    const int tid = threadIdx.x + WARP_SIZE * threadIdx.y;

    float acc[cols / warps][rows / 32] = {};
    const int blocks_per_row = ne00 / qd_type<type>::qk;
    for (int kb0 = 0; kb0 < blocks_per_row; kb0 += bps) {
        mmq_load_tile<type, rows, need_check>(a, r0, kb0, tid, warps * WARP_SIZE, tile);
        __syncthreads();
        mmq_multiply<type, cols, rows, warps>(a, c0, kb0, threadIdx.x, threadIdx.y, tile, acc);
        __syncthreads();
    }
    mmq_store<cols, rows, warps>(a, r0, c0, threadIdx.x, threadIdx.y, acc);
}

template <ggml_type type, int cols, int rows, int warps>
static void mul_mat_q_cuda(const mmq_args & a, int cc, cudaStream_t stream) {
    const mmq_launch l = mmq_launch_of(type, cc, a.nrows_x, a.ncols_y);
    const dim3 block_nums(l.grid_x, l.grid_y, 1);
    const dim3 block_dims(WARP_SIZE, warps, 1);
    if (l.need_check) {
        mul_mat_q<type, cols, rows, warps, true><<<block_nums, block_dims, 0, stream>>>(a.vx, a.vy, a.dst, a.ne00, a.nrows_x, a.ncols_y, a.nrows_y, a.nrows_dst);
    } else {
        mul_mat_q<type, cols, rows, warps, false><<<block_nums, block_dims, 0, stream>>>(a.vx, a.vy, a.dst, a.ne00, a.nrows_x, a.ncols_y, a.nrows_y, a.nrows_dst);
    }
}

// The tile of the capability's column of the table, as compile-time arguments.
template <ggml_type type>
static void mul_mat_q_type_cuda(const mmq_args & a, int cc, cudaStream_t stream) {
    if (cc >= 700) {
        constexpr mmq_tile t = mmq_tile_of(type, 700);
        mul_mat_q_cuda<type, t.cols, t.rows, t.warps>(a, cc, stream);
    } else {
        constexpr mmq_tile t = mmq_tile_of(type, 610);
        mul_mat_q_cuda<type, t.cols, t.rows, t.warps>(a, cc, stream);
    }
}

void ggml_cuda_op_mul_mat_q(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                            const char * src0_dd_i, const float * src1_ddf_i, const char * src1_ddq_i, float * dst_dd_i,
                            const int64_t row_low, const int64_t row_high, const int64_t src1_ncols,
                            const int64_t src1_padded_row_size, cudaStream_t stream) {
    (void) src1_ddf_i;
    const int64_t ne10 = src1->ne[0];
    GGML_ASSERT(ne10 % QK8_1 == 0);
    const int64_t row_diff = row_high - row_low;
    const int id = ggml_cuda_get_device();
    const int cc = ggml_cuda_info().devices[id].cc;
    // The main device writes into dst itself (columns ne0 apart); the others into a packed slice.
    const int64_t nrows_dst = id == ctx.device ? dst->ne[0] : row_diff;
    const mmq_args a = {src0_dd_i, src1_ddq_i, dst_dd_i, (int) src0->ne[0], (int) row_diff, (int) src1_ncols,
                        (int) src1_padded_row_size, (int) nrows_dst};
    if (cc < MIN_CC_DP4A) {
        GGML_ASSERT(false);
    }
    switch (src0->type) {
        case GGML_TYPE_Q4_0: mul_mat_q_type_cuda<GGML_TYPE_Q4_0>(a, cc, stream); break;
        case GGML_TYPE_Q4_1: mul_mat_q_type_cuda<GGML_TYPE_Q4_1>(a, cc, stream); break;
        case GGML_TYPE_Q5_0: mul_mat_q_type_cuda<GGML_TYPE_Q5_0>(a, cc, stream); break;
        case GGML_TYPE_Q5_1: mul_mat_q_type_cuda<GGML_TYPE_Q5_1>(a, cc, stream); break;
        case GGML_TYPE_Q8_0: mul_mat_q_type_cuda<GGML_TYPE_Q8_0>(a, cc, stream); break;
        case GGML_TYPE_Q2_K: mul_mat_q_type_cuda<GGML_TYPE_Q2_K>(a, cc, stream); break;
        case GGML_TYPE_Q3_K: mul_mat_q_type_cuda<GGML_TYPE_Q3_K>(a, cc, stream); break;
        case GGML_TYPE_Q4_K: mul_mat_q_type_cuda<GGML_TYPE_Q4_K>(a, cc, stream); break;
        case GGML_TYPE_Q5_K: mul_mat_q_type_cuda<GGML_TYPE_Q5_K>(a, cc, stream); break;
        case GGML_TYPE_Q6_K: mul_mat_q_type_cuda<GGML_TYPE_Q6_K>(a, cc, stream); break;
        default: GGML_ASSERT(false); break;
    }
}
