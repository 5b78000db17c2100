// The vector flash-attention kernel, one template over the arithmetic type T of its running values
// and shared arrays (half: flash_attn_vec_ext_f16, float: flash_attn_vec_ext_f32), and the case
// function that launches an instance. One block of D threads (D / 32 warps) serves 1 to 8 query
// rows of one head: warps take interleaved K rows of each tile of D positions and reduce their dot
// products across lanes; thread t then owns output dimension t. q4_0 and q8_0 K rows are read as
// they are, against Q quantised on the fly to signed bytes.
#pragma once

#include "fattn-common.cuh"
#include "fattn.cuh"

#include <type_traits>

template <typename T> struct fattn_vec_traits;
template <> struct fattn_vec_traits<half> {
    static constexpr float kqmax_init = FATTN_KQMAX_INIT_F16;
};
template <> struct fattn_vec_traits<float> {
    static constexpr float kqmax_init = FATTN_KQMAX_INIT_F32;
};

static __device__ __forceinline__ void fattn_store(half & dst, float v) { dst = __float2half(v); }
static __device__ __forceinline__ void fattn_store(float & dst, float v) { dst = v; }
static __device__ __forceinline__ float fattn_load(half v) { return __half2float(v); }
static __device__ __forceinline__ float fattn_load(float v) { return v; }

template <ggml_type type_V>
static __device__ __forceinline__ float fattn_v_value(const char * row, int t) {
    if (type_V == GGML_TYPE_Q8_0) {
        return fattn_v_value_q8_0(row, t);
    } else if (type_V == GGML_TYPE_Q4_0) {
        return fattn_v_value_q4_0(row, t);
    } else {
        return fattn_v_value_f16(row, t);
    }
}

template <typename T, int D, int ncols, int parallel_blocks, ggml_type type_K, ggml_type type_V>
static __global__ void __launch_bounds__(D, 1) flash_attn_vec_ext(const fattn_args a) {
    constexpr bool quantized_K = type_K != GGML_TYPE_F16;
    constexpr int nwarps = D / WARP_SIZE;
    constexpr float kqmax_init = fattn_vec_traits<T>::kqmax_init;

    const fattn_block blk = fattn_block_of<ncols, parallel_blocks>(a);
    const int ic0 = blk.ic0;
    const int ip  = blk.ip;
    const int h   = blk.h;
    const int lane = threadIdx.x;
    const int warp = threadIdx.y;
    const int tid  = WARP_SIZE * warp + lane;

    const char * Q = blk.Q;
    const char * K = blk.K;
    const char * V = blk.V;
    const half * mask = a.mask ? (const half *) a.mask + (int64_t) ic0 * a.ne11 : nullptr;
    const float slope = blk.slope;

    __shared__ T KQ[ncols * D];
    __shared__ T kqmax_shared[ncols][WARP_SIZE];
    __shared__ T kqsum_shared[ncols][WARP_SIZE];
    if (warp == 0) {
#pragma unroll
        for (int j = 0; j < ncols; ++j) {
            fattn_store(kqmax_shared[j][lane], kqmax_init);
            fattn_store(kqsum_shared[j][lane], 0.0f);
        }
    }
    __syncthreads();

    // Q in registers: pairs 2 (lane + 32 i) for F16 K; for quantised K one word of four bytes per
    // 128-value chunk with its block's (d, sum).
    constexpr int n_pairs  = D / (2 * WARP_SIZE);
    constexpr int n_chunks = D / 128 > 0 ? D / 128 : 1;
    float2 Q_f2[ncols][quantized_K ? 1 : n_pairs];
    int    Q_i32[ncols][quantized_K ? n_chunks : 1];
    float2 Q_ds[ncols][quantized_K ? n_chunks : 1];
#pragma unroll
    for (int j = 0; j < ncols; ++j) {
        const bool valid = ic0 + j < a.ne01;
        const float * q_row = (const float *) (Q + (int64_t) j * a.nb01);
        if (!quantized_K) {
#pragma unroll
            for (int i = 0; i < n_pairs; ++i) {
                const int e = 2 * (lane + WARP_SIZE * i);
                Q_f2[j][i] = valid ? make_float2(q_row[e] * a.scale, q_row[e + 1] * a.scale) : make_float2(0.0f, 0.0f);
            }
        } else {
#pragma unroll
            for (int i = 0; i < n_chunks; ++i) {
                float x[4];
                float amax = 0.0f;
                float sum = 0.0f;
#pragma unroll
                for (int k = 0; k < 4; ++k) {
                    x[k] = valid ? q_row[128 * i + 4 * lane + k] * a.scale : 0.0f;
                    amax = fmaxf(amax, fabsf(x[k]));
                    sum += x[k];
                }
                // The eight lanes of one 32-value block.
#pragma unroll
                for (int m = 4; m > 0; m >>= 1) {
                    amax = fmaxf(amax, __shfl_xor_sync(0xFFFFFFFF, amax, m, WARP_SIZE));
                    sum += __shfl_xor_sync(0xFFFFFFFF, sum, m, WARP_SIZE);
                }
                const float d = amax / 127.0f;
                Q_i32[j][i] = fattn_quantize_q4(x, d);
                Q_ds[j][i]  = make_float2(d, sum);
            }
        }
    }

    float VKQ[ncols];
    float kqmax[ncols];
    float kqsum[ncols];
#pragma unroll
    for (int j = 0; j < ncols; ++j) {
        VKQ[j] = 0.0f;
        kqmax[j] = kqmax_init;
        kqsum[j] = 0.0f;
    }

    for (int k0 = ip * D; k0 < a.ne11; k0 += parallel_blocks * D) {
        // Logits of rows warp, warp + nwarps, ... of the tile.
        float kqmax_new[ncols];
#pragma unroll
        for (int j = 0; j < ncols; ++j) {
            kqmax_new[j] = kqmax[j];
        }
#pragma unroll
        for (int i0 = 0; i0 < D; i0 += nwarps) {
            const int i = i0 + warp;
            const char * k_row = K + (int64_t) (k0 + i) * a.nb11;
#pragma unroll
            for (int j = 0; j < ncols; ++j) {
                float s = 0.0f;
                if (type_K == GGML_TYPE_F16) {
                    const half2 * k2 = (const half2 *) k_row;
#pragma unroll
                    for (int p = 0; p < n_pairs; ++p) {
                        const float2 kv = __half22float2(k2[lane + WARP_SIZE * p]);
                        s += Q_f2[j][p].x * kv.x + Q_f2[j][p].y * kv.y;
                    }
                } else {
#pragma unroll
                    for (int c = 0; c < n_chunks; ++c) {
                        s += type_K == GGML_TYPE_Q8_0
                                 ? fattn_vec_dot_q8_0((const block_q8_0 *) k_row, c, lane, Q_i32[j][c], Q_ds[j][c])
                                 : fattn_vec_dot_q4_0((const block_q4_0 *) k_row, c, lane, Q_i32[j][c], Q_ds[j][c]);
                    }
                }
                s = warp_reduce_sum(s);
                if (mask) {
                    s = alibi_masked_score(s, slope, __half2float(mask[(int64_t) j * a.ne11 + k0 + i]));
                }
                kqmax_new[j] = fmaxf(kqmax_new[j], s);
                if (lane == 0) {
                    fattn_store(KQ[j * D + i], s);
                }
            }
        }

        // The tile's maximum over the block, then the soft-max step of thread t's logit.
#pragma unroll
        for (int j = 0; j < ncols; ++j) {
            kqmax_new[j] = warp_reduce_max(kqmax_new[j]);
            if (lane == 0) {
                fattn_store(kqmax_shared[j][warp], kqmax_new[j]);
            }
        }
        __syncthreads();
#pragma unroll
        for (int j = 0; j < ncols; ++j) {
            const float m = warp_reduce_max(fattn_load(kqmax_shared[j][lane]));
            const float factor = fattn_rescale(kqmax[j], m, false);
            kqmax[j] = m;
            const float p = cuda_expf(fattn_load(KQ[j * D + tid]) - m);
            kqsum[j] = kqsum[j] * factor + p;
            fattn_store(KQ[j * D + tid], p);
            VKQ[j] *= factor;
        }
        __syncthreads();

        // Thread t: element t of the probability-weighted V rows of the tile.
        for (int k = 0; k < D; ++k) {
            const float v = fattn_v_value<type_V>(V + (int64_t) (k0 + k) * a.nb21, tid);
#pragma unroll
            for (int j = 0; j < ncols; ++j) {
                VKQ[j] += v * fattn_load(KQ[j * D + k]);
            }
        }
        __syncthreads();
    }

#pragma unroll
    for (int j = 0; j < ncols; ++j) {
        kqsum[j] = warp_reduce_sum(kqsum[j]);
        if (lane == 0) {
            fattn_store(kqsum_shared[j][warp], kqsum[j]);
        }
    }
    __syncthreads();
#pragma unroll
    for (int j = 0; j < ncols; ++j) {
        kqsum[j] = warp_reduce_sum(fattn_load(kqsum_shared[j][lane]));
        if (ic0 + j >= a.ne01) {
            continue;
        }
        const float out = parallel_blocks == 1 ? fattn_normalise(VKQ[j], kqsum[j]) : VKQ[j];
        a.dst[fattn_dst_offset(ic0 + j, h, ip, parallel_blocks, a.ne02, D) + tid] = out;
        if (parallel_blocks != 1 && tid == j) {
            a.dst_meta[fattn_meta_index(ic0 + j, h, ip, parallel_blocks, a.ne02)] = make_float2(kqmax[j], kqsum[j]);
        }
    }
}

// Checks the node against the instance, takes columns per block and parallel blocks from the query
// count and launches; K and V have the instance's types whenever the choosers pick it.
template <typename T, int D, ggml_type type_K, ggml_type type_V>
static void flash_attn_vec_case(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * Q = dst->src[0];
    const ggml_tensor * K = dst->src[1];
    const ggml_tensor * V = dst->src[2];
    GGML_ASSERT(K->type == type_K);
    GGML_ASSERT(V->type == type_V);

    fattn_problem p = {};
    p.D = D;
    p.type_K = type_K;
    p.type_V = type_V;
    p.n_queries = (int) Q->ne[1];
    const fattn_choice c = fattn_choose_vec(p, std::is_same<T, half>::value);
    const int nw = c.nwarps;
    if (c.parallel_blocks == 1) {
        launch_fattn<D, 1>(ctx, dst, flash_attn_vec_ext<T, D, 8, 1, type_K, type_V>, nw, 8, c.need_f16_K, c.need_f16_V);
    } else if (c.cols_per_block == 1) {
        launch_fattn<D, 4>(ctx, dst, flash_attn_vec_ext<T, D, 1, 4, type_K, type_V>, nw, 1, c.need_f16_K, c.need_f16_V);
    } else if (c.cols_per_block == 2) {
        launch_fattn<D, 4>(ctx, dst, flash_attn_vec_ext<T, D, 2, 4, type_K, type_V>, nw, 2, c.need_f16_K, c.need_f16_V);
    } else if (c.cols_per_block == 4) {
        launch_fattn<D, 4>(ctx, dst, flash_attn_vec_ext<T, D, 4, 4, type_K, type_V>, nw, 4, c.need_f16_K, c.need_f16_V);
    } else {
        launch_fattn<D, 4>(ctx, dst, flash_attn_vec_ext<T, D, 8, 4, type_K, type_V>, nw, 8, c.need_f16_K, c.need_f16_V);
    }
}
