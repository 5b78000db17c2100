// The tile flash-attention kernel, one template over the arithmetic type T of its staged tiles
// (half: flash_attn_tile_ext_f16 with tiles of 64 KV positions, float: flash_attn_tile_ext_f32
// with tiles of 32). A block of 8 warps serves 16 or 32 query rows of one head: Q, then each K and
// V tile, go through shared memory so every element read is used by all the block's rows. K and V
// arrive in half precision (launch_fattn converts other types first).
#pragma once

#include "fattn-common.cuh"
#include "fattn.cuh"
#include "fattn-vec.cuh"

#include <type_traits>

#define FATTN_TILE_NWARPS 8

void ggml_cuda_flash_attn_ext_tile_f16(ggml_backend_cuda_context & ctx, ggml_tensor * dst);
void ggml_cuda_flash_attn_ext_tile_f32(ggml_backend_cuda_context & ctx, ggml_tensor * dst);

template <typename T, int D, int ncols, int nwarps, int parallel_blocks>
static __global__ void __launch_bounds__(nwarps * WARP_SIZE, 1) flash_attn_tile_ext(const fattn_args a) {
    constexpr int kv_tile = std::is_same<T, half>::value ? 64 : 32;
    constexpr int cols_per_warp = ncols / nwarps;
    constexpr int pos_per_lane = kv_tile / WARP_SIZE;
    constexpr int pairs_per_lane = D / (2 * WARP_SIZE);
    constexpr float kqmax_init = fattn_vec_traits<T>::kqmax_init;

    const fattn_block blk = fattn_block_of<ncols, parallel_blocks>(a);
    const int ic0 = blk.ic0;
    const int ip  = blk.ip;
    const int h   = blk.h;
    const int lane = threadIdx.x;
    const int warp = threadIdx.y;

    const char * Q = blk.Q;
    const char * K = blk.K;
    const char * V = blk.V;
    const half * mask = a.mask ? (const half *) a.mask + (int64_t) ic0 * a.ne11 : nullptr;
    const float slope = blk.slope;

    __shared__ T Q_s[ncols][D];
    __shared__ T KV_tmp[kv_tile][D + 1];  // one spare element per row against bank conflicts
    __shared__ T KQ[ncols][kv_tile];

#pragma unroll
    for (int c = 0; c < cols_per_warp; ++c) {
        const int j = warp + nwarps * c;
        const bool valid = ic0 + j < a.ne01;
        const float * q_row = (const float *) (Q + (int64_t) j * a.nb01);
#pragma unroll
        for (int e = lane; e < D; e += WARP_SIZE) {
            fattn_store(Q_s[j][e], valid ? q_row[e] * a.scale : 0.0f);
        }
    }
    __syncthreads();

    float kqmax[cols_per_warp];
    float kqsum[cols_per_warp];  // this lane's share
    float2 VKQ[cols_per_warp][pairs_per_lane];
#pragma unroll
    for (int c = 0; c < cols_per_warp; ++c) {
        kqmax[c] = kqmax_init;
        kqsum[c] = 0.0f;
#pragma unroll
        for (int r = 0; r < pairs_per_lane; ++r) {
            VKQ[c][r] = make_float2(0.0f, 0.0f);
        }
    }

    for (int k0 = ip * kv_tile; k0 < a.ne11; k0 += parallel_blocks * kv_tile) {
        for (int i = warp; i < kv_tile; i += nwarps) {
            const half * k_row = (const half *) (K + (int64_t) (k0 + i) * a.nb11);
#pragma unroll
            for (int e = lane; e < D; e += WARP_SIZE) {
                fattn_store(KV_tmp[i][e], __half2float(k_row[e]));
            }
        }
        __syncthreads();

        float kqmax_new[cols_per_warp];
#pragma unroll
        for (int c = 0; c < cols_per_warp; ++c) {
            const int j = warp + nwarps * c;
            kqmax_new[c] = kqmax[c];
#pragma unroll
            for (int r = 0; r < pos_per_lane; ++r) {
                const int i = lane + WARP_SIZE * r;
                float s = 0.0f;
#pragma unroll
                for (int e = 0; e < D; ++e) {
                    s += fattn_load(Q_s[j][e]) * fattn_load(KV_tmp[i][e]);
                }
                if (fattn_row_reads_mask((const char *) mask, ic0, j, a.ne01)) {
                    s = alibi_masked_score(s, slope, __half2float(mask[(int64_t) j * a.ne11 + k0 + i]));
                }
                kqmax_new[c] = fmaxf(kqmax_new[c], s);
                fattn_store(KQ[j][i], s);
            }
        }

#pragma unroll
        for (int c = 0; c < cols_per_warp; ++c) {
            const int j = warp + nwarps * c;
            const float m = warp_reduce_max(kqmax_new[c]);
            const float factor = fattn_rescale(kqmax[c], m, false);
            kqmax[c] = m;
            kqsum[c] *= factor;
#pragma unroll
            for (int r = 0; r < pos_per_lane; ++r) {
                const int i = lane + WARP_SIZE * r;
                const float p = cuda_expf(fattn_load(KQ[j][i]) - m);
                fattn_store(KQ[j][i], p);
                kqsum[c] += p;
            }
#pragma unroll
            for (int r = 0; r < pairs_per_lane; ++r) {
                VKQ[c][r].x *= factor;
                VKQ[c][r].y *= factor;
            }
        }
        __syncthreads();

        for (int i = warp; i < kv_tile; i += nwarps) {
            const half * v_row = (const half *) (V + (int64_t) (k0 + i) * a.nb21);
#pragma unroll
            for (int e = lane; e < D; e += WARP_SIZE) {
                fattn_store(KV_tmp[i][e], __half2float(v_row[e]));
            }
        }
        __syncthreads();

#pragma unroll
        for (int k = 0; k < kv_tile; ++k) {
#pragma unroll
            for (int c = 0; c < cols_per_warp; ++c) {
                const float p = fattn_load(KQ[warp + nwarps * c][k]);
#pragma unroll
                for (int r = 0; r < pairs_per_lane; ++r) {
                    const int e = 2 * (lane + WARP_SIZE * r);
                    VKQ[c][r].x += fattn_load(KV_tmp[k][e]) * p;
                    VKQ[c][r].y += fattn_load(KV_tmp[k][e + 1]) * p;
                }
            }
        }
        __syncthreads();
    }

#pragma unroll
    for (int c = 0; c < cols_per_warp; ++c) {
        const int j = warp + nwarps * c;
        const float sum = warp_reduce_sum(kqsum[c]);
        if (ic0 + j >= a.ne01) {
            continue;
        }
        float * out = a.dst + fattn_dst_offset(ic0 + j, h, ip, parallel_blocks, a.ne02, D);
#pragma unroll
        for (int r = 0; r < pairs_per_lane; ++r) {
            const int e = 2 * (lane + WARP_SIZE * r);
            out[e]     = parallel_blocks == 1 ? fattn_normalise(VKQ[c][r].x, sum) : VKQ[c][r].x;
            out[e + 1] = parallel_blocks == 1 ? fattn_normalise(VKQ[c][r].y, sum) : VKQ[c][r].y;
        }
        if (parallel_blocks != 1 && lane == 0) {
            a.dst_meta[fattn_meta_index(ic0 + j, h, ip, parallel_blocks, a.ne02)] = make_float2(kqmax[c], sum);
        }
    }
}

template <typename T, int D>
static void flash_attn_tile_launch_d(ggml_backend_cuda_context & ctx, ggml_tensor * dst, const fattn_choice & c) {
    constexpr int nw = FATTN_TILE_NWARPS;
    if (c.cols_per_block == 16) {
        launch_fattn<D, 4>(ctx, dst, flash_attn_tile_ext<T, D, 16, nw, 4>, nw, 16, true, true);
    } else if (c.parallel_blocks == 4) {
        launch_fattn<D, 4>(ctx, dst, flash_attn_tile_ext<T, D, 32, nw, 4>, nw, 32, true, true);
    } else {
        launch_fattn<D, 1>(ctx, dst, flash_attn_tile_ext<T, D, 32, nw, 1>, nw, 32, true, true);
    }
}

// Columns per block and parallel blocks by query count; head sizes 64 and 128.
template <typename T>
static void flash_attn_tile_launch(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * Q = dst->src[0];
    fattn_problem p = {};
    p.D = (int) Q->ne[0];
    p.n_queries = (int) Q->ne[1];
    const fattn_choice c = fattn_choose_tile(p, std::is_same<T, half>::value);
    fattn_report_missing(c);
    if (c.D == 64) {
        flash_attn_tile_launch_d<T, 64>(ctx, dst, c);
    } else {
        flash_attn_tile_launch_d<T, 128>(ctx, dst, c);
    }
}
