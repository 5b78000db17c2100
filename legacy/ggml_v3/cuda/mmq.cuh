// The quantised tile kernels: a weight slice times a batch of columns in the device Q8_1 form, one
// thread block per tile of tile_rows weight rows by tile_cols columns, 32 x warps threads, the tile
// sizes by compute capability from one table that the launchers, the kernels and the host tests
// read. Each output is the weight row's quantised dot with the column, as the mat-vec kernel forms
// it (v3-cuda-vecdot.cuh); a thread's share of a tile is host-callable.
#pragma once

#include "v3-cuda-vecdot.cuh"

// Tile of one thread block; all zero where the type has no tile kernel or the capability is below 610.
struct ggml_v3_mmq_tile {
    int warps;
    int tile_rows;
    int tile_cols;
};

// Capability 700 and above: 4 warps; 610 to 699: 8 warps, 64 x 64 for every type.
static __host__ __device__ __forceinline__ ggml_v3_mmq_tile ggml_v3_mmq_tile_of(ggml_v3_type type, int cc) {
    if (cc < 610) {
        return {0, 0, 0};
    }
    const bool newer = cc >= 700;
    switch (type) {
        case GGML_V3_TYPE_Q4_0:
        case GGML_V3_TYPE_Q4_1:
        case GGML_V3_TYPE_Q2_K:
        case GGML_V3_TYPE_Q4_K:
        case GGML_V3_TYPE_Q5_K: return newer ? ggml_v3_mmq_tile{4, 128, 64} : ggml_v3_mmq_tile{8, 64, 64};
        case GGML_V3_TYPE_Q5_0:
        case GGML_V3_TYPE_Q5_1:
        case GGML_V3_TYPE_Q8_0: return newer ? ggml_v3_mmq_tile{4, 64, 128} : ggml_v3_mmq_tile{8, 64, 64};
        case GGML_V3_TYPE_Q3_K: return newer ? ggml_v3_mmq_tile{4, 128, 128} : ggml_v3_mmq_tile{8, 64, 64};
        case GGML_V3_TYPE_Q6_K: return newer ? ggml_v3_mmq_tile{4, 64, 64} : ggml_v3_mmq_tile{8, 64, 64};
        default: return {0, 0, 0};
    }
}

// The launch of the tile kernel of `type` on a device of capability cc over nrows_x weight rows and
// ncols_y columns; need_check tells whether the instance that tests its rows runs. A grid of zero
// where there is no tile kernel.
struct ggml_v3_mmq_launch {
    ggml_v3_cuda_launch launch;
    bool                need_check;
};
ggml_v3_mmq_launch ggml_v3_cuda_mmq_launch(ggml_v3_type type, int cc, int nrows_x, int ncols_y);

// The tile launchers: (weights, Q8_1 columns, results, row length ncols_x, slice rows nrows_x,
// columns ncols_y, padded column length nrows_y, result leading dimension nrows_dst, stream).
#define GGML_V3_MMQ_LAUNCHER(t)                                                                            \
    void ggml_v3_mul_mat_##t##_q8_1_cuda(const void * vx, const void * vy, float * dst, const int ncols_x, \
                                         const int nrows_x, const int ncols_y, const int nrows_y,          \
                                         const int nrows_dst, cudaStream_t stream)
GGML_V3_MMQ_LAUNCHER(q4_0);
GGML_V3_MMQ_LAUNCHER(q4_1);
GGML_V3_MMQ_LAUNCHER(q5_0);
GGML_V3_MMQ_LAUNCHER(q5_1);
GGML_V3_MMQ_LAUNCHER(q8_0);
GGML_V3_MMQ_LAUNCHER(q2_K);
GGML_V3_MMQ_LAUNCHER(q3_K);
GGML_V3_MMQ_LAUNCHER(q4_K);
GGML_V3_MMQ_LAUNCHER(q5_K);
GGML_V3_MMQ_LAUNCHER(q6_K);

namespace v3_cuda {

// Thread `tid` of tile (bx, by): outputs tid, tid + threads, ... of the tile, rows fastest (neighbouring
// threads read neighbouring weight rows of one column). Rows past nrows_x are skipped only by the
// checking instance (the other runs where the slice is a whole number of tiles); columns past
// ncols_y always.
template <ggml_v3_type type, bool need_check>
static __host__ __device__ __forceinline__ void mul_mat_q_thread(const void * vx, const block_q8_1 * vy, float * dst,
                                                                 int ncols_x, int nrows_x, int ncols_y, int nrows_y,
                                                                 int nrows_dst, ggml_v3_mmq_tile tile, int bx, int by,
                                                                 int tid) {
    typedef q_type<type> T;
    const int threads = 32 * tile.warps;
    const int blocks_per_row = ncols_x / T::qk;
    const int blocks_per_col = nrows_y / QK8_1;
    const typename T::block * x = (const typename T::block *) vx;
    for (int idx = tid; idx < tile.tile_rows * tile.tile_cols; idx += threads) {
        const int row = bx * tile.tile_rows + idx % tile.tile_rows;
        const int col = by * tile.tile_cols + idx / tile.tile_rows;
        if ((need_check && row >= nrows_x) || col >= ncols_y) {
            continue;
        }
        const typename T::block * xr = x + (int64_t) row * blocks_per_row;
        const block_q8_1 * yc = vy + (int64_t) col * blocks_per_col;
        float sum = 0.0f;
        for (int ib = 0; ib < blocks_per_row; ++ib) {
            for (int iqs = 0; iqs < T::qi; iqs += T::vdr) {
                sum += T::vec_dot(&xr[ib], &yc[ib * (T::qk / QK8_1)], iqs);
            }
        }
        dst[(int64_t) col * nrows_dst + row] = sum;
    }
}

} // namespace v3_cuda
