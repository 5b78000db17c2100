// Quantised matrix-vector product: weight rows times 1 to 8 columns of q8_1 activations, one kernel
// instance per weight type and column count. The per-thread work is host-callable, so the tests run
// the kernel's whole block over its threads.
#pragma once

#include "vecdotq.cuh"

#define MMVQ_MAX_BATCH_SIZE 8

// Warps and rows per CUDA block for a column count: more columns, more accumulators per thread,
// so fewer warps; from 2 columns on two rows share each activation word loaded.
static __host__ __device__ constexpr int mmvq_warps(int ncols_y) {
    return ncols_y <= 4 ? 4 : 2;
}
static __host__ __device__ constexpr int mmvq_rows(int ncols_y) {
    return ncols_y == 1 ? 1 : 2;
}

// Thread t's partial sums for rows row0 .. row0 + rows - 1 of the slice and every column: weight
// blocks b = t / (qi / vdr), stepping by the blocks one pass of all threads covers. A row at or past
// nrows_x (the second row of the last block of an odd slice) is left at 0 and never read.
template <ggml_type type, int ncols_y>
static __host__ __device__ __forceinline__ void mmvq_thread_sums(int t, const void * vx, const void * vy, int ncols_x, int nrows_x,
                                                               int nrows_y, int row0, float (&tmp)[ncols_y][mmvq_rows(ncols_y)]) {
    typedef qd_type<type> Q;
    constexpr int nwarps = mmvq_warps(ncols_y);
    constexpr int rows = mmvq_rows(ncols_y);
    constexpr int blocks_per_pass = Q::vdr * nwarps * 32 / Q::qi;
    const int blocks_per_row_x = ncols_x / Q::qk;
    const int blocks_per_col_y = nrows_y / QK8_1;
    const typename Q::block * x = (const typename Q::block *) vx;
    const block_q8_1 * y = (const block_q8_1 *) vy;

    for (int j = 0; j < ncols_y; ++j) {
        for (int i = 0; i < rows; ++i) {
            tmp[j][i] = 0.0f;
        }
    }
    for (int kbx = t / (Q::qi / Q::vdr); kbx < blocks_per_row_x; kbx += blocks_per_pass) {
        const int kby = kbx * (Q::qk / QK8_1);
        const int kqs = Q::vdr * (t % (Q::qi / Q::vdr));
        for (int j = 0; j < ncols_y; ++j) {
            for (int i = 0; i < rows; ++i) {
                if (row0 + i < nrows_x) {
                    tmp[j][i] += Q::vec_dot(&x[(int64_t) (row0 + i) * blocks_per_row_x + kbx], &y[j * blocks_per_col_y + kby], kqs);
                }
            }
        }
    }
}

// The slice operation of the row-split driver (see ggml_cuda_op_mul_mat_t).
struct ggml_backend_cuda_context;
void ggml_cuda_op_mul_mat_vec_q(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                                const char * src0_dd_i, const float * src1_ddf_i, const char * src1_ddq_i, float * dst_dd_i,
                                int64_t row_low, int64_t row_high, int64_t src1_ncols, int64_t src1_padded_row_size,
                                cudaStream_t stream);
