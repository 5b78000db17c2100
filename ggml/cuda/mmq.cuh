// Quantised matrix multiplication: tiles of tile_rows weight rows x tile_cols q8_1 activation
// columns per CUDA block. Each step stages the tile's weight blocks in shared memory with coalesced
// copies; the threads then form their outputs with the same dot routines as the mat-vec kernel,
// reading the activations (shared by all lanes of a warp) through the cache. The three phases of a
// block (load, multiply, store) are host-callable, so the tests run a whole block on the host.
#pragma once

#include "vecdotq.cuh"

#include <stdint.h>

// The ten formats with kernels here.
static inline bool ggml_cuda_supports_mmq(enum ggml_type type) {
    switch (type) {
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q2_K:
        case GGML_TYPE_Q3_K:
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K:
        case GGML_TYPE_Q6_K:
            return true;
        default:
            return false;
    }
}

// Tile of one CUDA block: cols activation columns x rows weight rows by warps warps of 32 threads.
struct mmq_tile {
    int cols;
    int rows;
    int warps;
};

// By compute capability: wider tiles with 4 warps on tensor-core devices (700+), 64 x 64 with 8
// warps from 610 (the 4-lane byte dot product) on; {0, 0, 0} for a format without kernels.
static __host__ __device__ constexpr mmq_tile mmq_tile_of(ggml_type type, int cc) {
    if (cc < 700) {
        return {64, 64, 8};
    }
    switch (type) {
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q2_K:
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K: return {64, 128, 4};
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0: return {128, 64, 4};
        case GGML_TYPE_Q3_K: return {128, 128, 4};
        case GGML_TYPE_Q6_K: return {64, 64, 4};
        default:             return {0, 0, 0};
    }
}

// Grid and instance of a slice of nrows_x rows times ncols_y columns: the bounds-checked instance
// exactly when the rows do not fill whole tiles.
struct mmq_launch {
    int  grid_x;
    int  grid_y;
    int  warps;
    bool need_check;
};

static inline mmq_launch mmq_launch_of(ggml_type type, int cc, int nrows_x, int ncols_y) {
    const mmq_tile t = mmq_tile_of(type, cc);
    return {(nrows_x + t.rows - 1) / t.rows, (ncols_y + t.cols - 1) / t.cols, t.warps, nrows_x % t.rows != 0};
}

// Weight blocks of a row per step: 32 work items of the format (256 values for Q4_0..Q5_1, 128 for
// Q8_0, 512 for Q2_K and Q3_K, 256 for the other K formats).
template <ggml_type type> static __host__ __device__ constexpr int mmq_blocks_per_step() {
    return WARP_SIZE / qd_type<type>::qi;
}

// The arguments every phase reads.
struct mmq_args {
    const void * vx;   // weight rows of the slice
    const void * vy;   // q8_1 activation columns, nrows_y values apart
    float *      dst;  // columns nrows_dst floats apart
    int          ne00; // values per weight row
    int          nrows_x;
    int          ncols_y;
    int          nrows_y;
    int          nrows_dst;
};

// Phase 1: thread tid of nthreads copies the step's weight blocks (from block kb0 of each row) of
// rows r0 .. r0 + rows - 1 into the tile, as 16-bit words, neighbouring threads taking neighbouring
// words. With need_check a row past the slice repeats its last row; blocks past the row's end are
// left alone (the multiply skips them).
template <ggml_type type, int rows, bool need_check>
static __host__ __device__ __forceinline__ void mmq_load_tile(const mmq_args & a, int r0, int kb0, int tid, int nthreads,
                                                              typename qd_type<type>::block * tile) {
    typedef typename qd_type<type>::block block_t;
    constexpr int bps = mmq_blocks_per_step<type>();
    constexpr int hw = sizeof(block_t) / 2;
    const int blocks_per_row = a.ne00 / qd_type<type>::qk;
    const uint16_t * x = (const uint16_t *) a.vx;
    uint16_t * t16 = (uint16_t *) tile;
    for (int l = tid; l < rows * bps * hw; l += nthreads) {
        const int r = l / (bps * hw);
        const int k = (l / hw) % bps;
        if (kb0 + k >= blocks_per_row) {
            continue;
        }
        int row = r0 + r;
        if (need_check && row >= a.nrows_x) {
            row = a.nrows_x - 1;
        }
        t16[l] = x[((int64_t) row * blocks_per_row + kb0 + k) * hw + l % hw];
    }
}

// Phase 2: thread (x, y) adds the step's products to its outputs, rows x + 32 i and columns
// y + warps j of the tile (a column past the activations reads the last one; its result is dropped).
template <ggml_type type, int cols, int rows, int warps>
static __host__ __device__ __forceinline__ void mmq_multiply(const mmq_args & a, int c0, int kb0, int x, int y,
                                                             const typename qd_type<type>::block * tile,
                                                             float (&acc)[cols / warps][rows / 32]) {
    typedef qd_type<type> Q;
    constexpr int bps = mmq_blocks_per_step<type>();
    const int blocks_per_row = a.ne00 / Q::qk;
    const int blocks_per_col_y = a.nrows_y / QK8_1;
    const block_q8_1 * yq = (const block_q8_1 *) a.vy;
    for (int k = 0; k < bps && kb0 + k < blocks_per_row; ++k) {
        for (int j = 0; j < cols / warps; ++j) {
            int col = c0 + y + warps * j;
            col = col < a.ncols_y ? col : a.ncols_y - 1;
            const block_q8_1 * act = yq + (int64_t) col * blocks_per_col_y + (kb0 + k) * (Q::qk / QK8_1);
            for (int i = 0; i < rows / 32; ++i) {
                const typename Q::block * w = tile + (x + 32 * i) * bps + k;
                for (int s = 0; s < Q::qi / Q::vdr; ++s) {
                    acc[j][i] += Q::vec_dot(w, act, s * Q::vdr);
                }
            }
        }
    }
}

// Phase 3: thread (x, y) stores its outputs column by column (column-major, nrows_dst apart),
// stopping at the first column past the activations and skipping rows outside the slice.
template <int cols, int rows, int warps>
static __host__ __device__ __forceinline__ void mmq_store(const mmq_args & a, int r0, int c0, int x, int y,
                                                          const float (&acc)[cols / warps][rows / 32]) {
    for (int j = 0; j < cols / warps; ++j) {
        const int col = c0 + y + warps * j;
        if (col >= a.ncols_y) {
            return;
        }
        for (int i = 0; i < rows / 32; ++i) {
            const int row = r0 + x + 32 * i;
            if (row >= a.nrows_dst || row >= a.nrows_x) {
                continue;
            }
            a.dst[(int64_t) col * a.nrows_dst + row] = acc[j][i];
        }
    }
}

struct ggml_backend_cuda_context;
void ggml_cuda_op_mul_mat_q(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1, ggml_tensor * dst,
                            const char * src0_dd_i, const float * src1_ddf_i, const char * src1_ddq_i, float * dst_dd_i,
                            int64_t row_low, int64_t row_high, int64_t src1_ncols, int64_t src1_padded_row_size,
                            cudaStream_t stream);
