// The dequantising matrix-vector product: weight rows (F16 or a Q4_0..Q8_0 / Q2_K..Q6_K format)
// times one column of floats, decoding the weights inside the dot products. One warp per row; each
// lane's partial sum is host-callable, the warp then adds the 32 partial sums.
#pragma once

#include "dequantize.cuh"

#define GGML_CUDA_DMMV_X 32

// Lane t's partial dot product of row `row` (ncols values) of a 32-value format or F16 (qk 1):
// column pairs c = i + 2t in steps of 64 columns; the decoder's two values meet y at the block's
// positions s and s + 16 (two codes per byte) or s and s + 1.
template <int qk, int qr, dequantize_kernel_t dequantize_kernel>
static __host__ __device__ __forceinline__ float dmmv_lane_sum(const void * vx, const float * y, int ncols, int row, int t) {
    const int y_offset = qr == 1 ? 1 : qk / 2;
    float tmp = 0.0f;
    for (int i = 0; i < ncols; i += 2 * GGML_CUDA_DMMV_X) {
        const int col = i + 2 * t;
        if (col >= ncols) {
            break;
        }
        const int64_t ib = ((int64_t) row * ncols + col) / qk;
        const int iqs = (col % qk) / qr;
        const int iybs = col - col % qk;
        qd_pair v;
        dequantize_kernel(vx, ib, iqs, v);
        tmp += v.x * y[iybs + iqs];
        tmp += v.y * y[iybs + iqs + y_offset];
    }
    return tmp;
}

// The same for a K format: even lanes take super-blocks 0, 2, 4, ... of the row, odd lanes 1, 3, 5,
// ...; lane t / 2 of its parity group multiplies values 16 (t / 2) .. 16 (t / 2) + 15 of each.
template <ggml_type type>
static __host__ __device__ __forceinline__ float dmmv_lane_sum_K(const void * vx, const float * y, int ncols, int row, int t) {
    typedef qd_decoder<type> D;
    constexpr int per_share = QK_K / D::threads; // values one decoder share yields
    const int nb = ncols / QK_K;
    const typename D::block * x = (const typename D::block *) vx + (int64_t) row * nb;
    const int l = t / 2;
    float tmp = 0.0f;
    for (int ib = t % 2; ib < nb; ib += 2) {
        const float * yb = y + QK_K * ib;
        for (int s = 0; s < 16 / per_share; ++s) {
            D::decode(x[ib], l * (16 / per_share) + s, [&](int i, float v) { tmp += v * yb[i]; });
        }
    }
    return tmp;
}

struct ggml_backend_cuda_context;
void ggml_cuda_op_dequantize_mul_mat_vec(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1,
                                         ggml_tensor * dst, const char * src0_dd_i, const float * src1_ddf_i, const char * src1_ddq_i,
                                         float * dst_dd_i, int64_t row_low, int64_t row_high, int64_t src1_ncols,
                                         int64_t src1_padded_row_size, cudaStream_t stream);
