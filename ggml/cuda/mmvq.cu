// The quantised matrix-vector kernel and its launcher: each CUDA block computes 1 or 2 rows for all
// columns; warps 1.. hand their partial sums to warp 0 through shared memory, which reduces them
// across its lanes.
#include "mmvq.cuh"

#include "common.cuh"

template <ggml_type type, int ncols_y>
__launch_bounds__(mmvq_warps(ncols_y) * WARP_SIZE, 1)
static __global__ void mul_mat_vec_q(const void * __restrict__ vx, const void * __restrict__ vy, float * __restrict__ dst,
                                     const int ncols_x, const int nrows_x, const int nrows_y, const int nrows_dst) {
    constexpr int nwarps = mmvq_warps(ncols_y);
    constexpr int rows = mmvq_rows(ncols_y);
    const int t = threadIdx.x + WARP_SIZE * threadIdx.y;
    const int row0 = rows * blockIdx.x;

    float tmp[ncols_y][rows];
    mmvq_thread_sums<type, ncols_y>(t, vx, vy, ncols_x, nrows_x, nrows_y, row0, tmp);

    __shared__ float tmp_shared[nwarps - 1 > 0 ? nwarps - 1 : 1][ncols_y][rows][WARP_SIZE];
    if (threadIdx.y > 0) {
        for (int j = 0; j < ncols_y; ++j) {
            for (int i = 0; i < rows; ++i) {
                tmp_shared[threadIdx.y - 1][j][i][threadIdx.x] = tmp[j][i];
            }
        }
    }
    __syncthreads();
    if (threadIdx.y > 0) {
        return;
    }
    for (int j = 0; j < ncols_y; ++j) {
        for (int i = 0; i < rows; ++i) {
            for (int w = 0; w < nwarps - 1; ++w) {
                tmp[j][i] += tmp_shared[w][j][i][threadIdx.x];
            }
            for (int m = 16; m >= 1; m >>= 1) {
                tmp[j][i] += __shfl_xor_sync(0xffffffff, tmp[j][i], m, WARP_SIZE);
            }
        }
        if (threadIdx.x < rows && row0 + (int) threadIdx.x < nrows_x) {
            dst[j * nrows_dst + row0 + threadIdx.x] = tmp[j][threadIdx.x];
        }
    }
}

template <ggml_type type>
static void launch_mul_mat_vec_q(const void * vx, const void * vy, float * dst, const int ncols_x, const int nrows_x,
                                 const int nrows_y, const int ncols_y, const int nrows_dst, cudaStream_t stream) {
    constexpr int qk = qd_type<type>::qk;
    GGML_ASSERT(ncols_x % qk == 0);
    GGML_ASSERT(ncols_y <= MMVQ_MAX_BATCH_SIZE);
    if (ncols_y < 1) {
        GGML_ASSERT(false);
    }
    const int rows = mmvq_rows(ncols_y);
    const dim3 block_nums((nrows_x + rows - 1) / rows, 1, 1);
    const dim3 block_dims(WARP_SIZE, mmvq_warps(ncols_y), 1);
    switch (ncols_y) {
        case 1: mul_mat_vec_q<type, 1><<<block_nums, block_dims, 0, stream>>>(vx, vy, dst, ncols_x, nrows_x, nrows_y, nrows_dst); break;
        case 2: mul_mat_vec_q<type, 2><<<block_nums, block_dims, 0, stream>>>(vx, vy, dst, ncols_x, nrows_x, nrows_y, nrows_dst); break;
        case 3: mul_mat_vec_q<type, 3><<<block_nums, block_dims, 0, stream>>>(vx, vy, dst, ncols_x, nrows_x, nrows_y, nrows_dst); break;
        case 4: mul_mat_vec_q<type, 4><<<block_nums, block_dims, 0, stream>>>(vx, vy, dst, ncols_x, nrows_x, nrows_y, nrows_dst); break;
        case 5: mul_mat_vec_q<type, 5><<<block_nums, block_dims, 0, stream>>>(vx, vy, dst, ncols_x, nrows_x, nrows_y, nrows_dst); break;
        case 6: mul_mat_vec_q<type, 6><<<block_nums, block_dims, 0, stream>>>(vx, vy, dst, ncols_x, nrows_x, nrows_y, nrows_dst); break;
        case 7: mul_mat_vec_q<type, 7><<<block_nums, block_dims, 0, stream>>>(vx, vy, dst, ncols_x, nrows_x, nrows_y, nrows_dst); break;
        case 8: mul_mat_vec_q<type, 8><<<block_nums, block_dims, 0, stream>>>(vx, vy, dst, ncols_x, nrows_x, nrows_y, nrows_dst); break;
        default: GGML_ASSERT(false); break;
    }
}

void ggml_cuda_op_mul_mat_vec_q(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                                const char * src0_dd_i, const float * src1_ddf_i, const char * src1_ddq_i, float * dst_dd_i,
                                const int64_t row_low, const int64_t row_high, const int64_t src1_ncols,
                                const int64_t src1_padded_row_size, cudaStream_t stream) {
    (void) src1_ddf_i;
    const int64_t ne00 = src0->ne[0];
    const int64_t ne10 = src1->ne[0];
    GGML_ASSERT(ne10 % QK8_1 == 0);
    const int64_t row_diff = row_high - row_low;
    // The main device writes into dst itself (columns ne0 apart); the others into a packed slice.
    const int64_t nrows_dst = ggml_cuda_get_device() == ctx.device ? dst->ne[0] : row_diff;

    void (*launch)(const void *, const void *, float *, int, int, int, int, int, cudaStream_t) = nullptr;
    switch (src0->type) {
        case GGML_TYPE_Q4_0:    launch = launch_mul_mat_vec_q<GGML_TYPE_Q4_0>;    break;
        case GGML_TYPE_Q4_1:    launch = launch_mul_mat_vec_q<GGML_TYPE_Q4_1>;    break;
        case GGML_TYPE_Q5_0:    launch = launch_mul_mat_vec_q<GGML_TYPE_Q5_0>;    break;
        case GGML_TYPE_Q5_1:    launch = launch_mul_mat_vec_q<GGML_TYPE_Q5_1>;    break;
        case GGML_TYPE_Q8_0:    launch = launch_mul_mat_vec_q<GGML_TYPE_Q8_0>;    break;
        case GGML_TYPE_Q2_K:    launch = launch_mul_mat_vec_q<GGML_TYPE_Q2_K>;    break;
        case GGML_TYPE_Q3_K:    launch = launch_mul_mat_vec_q<GGML_TYPE_Q3_K>;    break;
        case GGML_TYPE_Q4_K:    launch = launch_mul_mat_vec_q<GGML_TYPE_Q4_K>;    break;
        case GGML_TYPE_Q5_K:    launch = launch_mul_mat_vec_q<GGML_TYPE_Q5_K>;    break;
        case GGML_TYPE_Q6_K:    launch = launch_mul_mat_vec_q<GGML_TYPE_Q6_K>;    break;
        case GGML_TYPE_IQ2_XXS: launch = launch_mul_mat_vec_q<GGML_TYPE_IQ2_XXS>; break;
        case GGML_TYPE_IQ2_XS:  launch = launch_mul_mat_vec_q<GGML_TYPE_IQ2_XS>;  break;
        case GGML_TYPE_IQ2_S:   launch = launch_mul_mat_vec_q<GGML_TYPE_IQ2_S>;   break;
        case GGML_TYPE_IQ3_XXS: launch = launch_mul_mat_vec_q<GGML_TYPE_IQ3_XXS>; break;
        case GGML_TYPE_IQ3_S:   launch = launch_mul_mat_vec_q<GGML_TYPE_IQ3_S>;   break;
        case GGML_TYPE_IQ1_S:   launch = launch_mul_mat_vec_q<GGML_TYPE_IQ1_S>;   break;
        case GGML_TYPE_IQ1_M:   launch = launch_mul_mat_vec_q<GGML_TYPE_IQ1_M>;   break;
        case GGML_TYPE_IQ4_NL:  launch = launch_mul_mat_vec_q<GGML_TYPE_IQ4_NL>;  break;
        case GGML_TYPE_IQ4_XS:  launch = launch_mul_mat_vec_q<GGML_TYPE_IQ4_XS>;  break;
        default: GGML_ASSERT(false); break;
    }
    launch(src0_dd_i, src1_ddq_i, dst_dd_i, (int) ne00, (int) row_diff, (int) src1_padded_row_size, (int) src1_ncols, (int) nrows_dst, stream);
}
