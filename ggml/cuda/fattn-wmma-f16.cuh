// The tensor-core flash-attention kernel (compute capability 700 and up). A block of 4 warps
// serves 8, 16 or 32 query rows of one head; per tile of 256 KV positions the logits K Q^T come
// from half-precision matrix fragments (accumulated in float or half), the online soft-max runs in
// shared memory, and the value product P V from a second set of fragments accumulated in half.
// K and V fragments are read straight from device memory; Q is staged once and kept in registers.
#pragma once

#include "fattn-common.cuh"
#include "fattn.cuh"

#include <mma.h>

#include <type_traits>

#define FATTN_WMMA_NWARPS 4
#define FATTN_WMMA_KQ_LD (FATTN_KQ_STRIDE + 8)  // padded column of logits

template <int D, int ncols, int nwarps, int parallel_blocks, typename KQ_acc_t>
static __global__ void __launch_bounds__(nwarps * WARP_SIZE, 1) flash_attn_ext_f16(const fattn_args a) {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 700
    namespace wmma = nvcuda::wmma;
    constexpr bool acc_f16 = std::is_same<KQ_acc_t, half>::value;
    constexpr int frag_m = ncols == 8 ? 32 : 16;
    constexpr int frag_n = ncols == 8 ? 8 : 16;
    constexpr int frag_k = 16;
    constexpr int D_padded = D + 8;
    constexpr int kq_ld_h = FATTN_WMMA_KQ_LD * (int) (sizeof(KQ_acc_t) / sizeof(half));  // P column, halves
    constexpr int n_col_frags = ncols / frag_n;
    constexpr int n_out_frags = (D / frag_m) * n_col_frags;
    constexpr int out_frags_per_warp = (n_out_frags + nwarps - 1) / nwarps;
    constexpr int cols_per_warp = ncols / nwarps;
    constexpr float kqmax_init = acc_f16 ? FATTN_KQMAX_INIT_F16 : FATTN_KQMAX_INIT_F32;
    static_assert(D % frag_m == 0 && ncols % frag_n == 0 && ncols % nwarps == 0, "fragment shape");
    static_assert(ncols * FATTN_WMMA_KQ_LD * sizeof(KQ_acc_t) >= ncols * D_padded * sizeof(half),
                  "the logits buffer also holds Q and the partial products");

    typedef wmma::fragment<wmma::matrix_a, frag_m, frag_n, frag_k, half, wmma::row_major> frag_a_K;
    typedef wmma::fragment<wmma::matrix_a, frag_m, frag_n, frag_k, half, wmma::col_major> frag_a_V;
    typedef wmma::fragment<wmma::matrix_b, frag_m, frag_n, frag_k, half, wmma::col_major> frag_b;
    typedef wmma::fragment<wmma::accumulator, frag_m, frag_n, frag_k, KQ_acc_t> frag_c_KQ;
    typedef wmma::fragment<wmma::accumulator, frag_m, frag_n, frag_k, half> frag_c_VKQ;

    const fattn_block blk = fattn_block_of<ncols, parallel_blocks>(a);
    const int ic0 = blk.ic0;
    const int ip  = blk.ip;
    const int h   = blk.h;
    const int lane = threadIdx.x;
    const int warp = threadIdx.y;
    const int tid  = WARP_SIZE * warp + lane;

    const char * Q = blk.Q;
    const half * K_h = (const half *) blk.K;
    const half * V_h = (const half *) blk.V;
    const int ld_K = a.nb11 / (int) sizeof(half);
    const int ld_V = a.nb21 / (int) sizeof(half);
    const char * mask = a.mask ? a.mask + (int64_t) ic0 * a.nb31 : nullptr;
    const float slope = blk.slope;

    // Fragment loads and stores need 256-bit aligned addresses.
    __shared__ __align__(32) KQ_acc_t KQ[ncols * FATTN_WMMA_KQ_LD];
    half * KQ_h = (half *) KQ;
    __shared__ __align__(32) half VKQ[ncols * D_padded];
    __shared__ float factor_s[ncols];
    __shared__ float2 kq_s[ncols];  // final (max, sum) per column

    for (int i = tid; i < ncols * D_padded; i += nwarps * WARP_SIZE) {
        VKQ[i] = __float2half(0.0f);
    }
    // Q times scale, column-major with D + 8 halves per column, staged in the logits buffer.
#pragma unroll
    for (int c = 0; c < cols_per_warp; ++c) {
        const int j = warp + nwarps * c;
        const bool valid = ic0 + j < a.ne01;
        const float * q_row = (const float *) (Q + (int64_t) j * a.nb01);
        for (int e = lane; e < D; e += WARP_SIZE) {
            KQ_h[j * D_padded + e] = __float2half(valid ? q_row[e] * a.scale : 0.0f);
        }
    }
    __syncthreads();
    frag_b Q_b[n_col_frags][D / frag_k];
#pragma unroll
    for (int cb = 0; cb < n_col_frags; ++cb) {
#pragma unroll
        for (int kk = 0; kk < D / frag_k; ++kk) {
            wmma::load_matrix_sync(Q_b[cb][kk], KQ_h + cb * frag_n * D_padded + kk * frag_k, D_padded);
        }
    }
    __syncthreads();

    float kqmax[cols_per_warp];
    float kqsum[cols_per_warp];
#pragma unroll
    for (int c = 0; c < cols_per_warp; ++c) {
        kqmax[c] = kqmax_init;
        kqsum[c] = 0.0f;
    }

    for (int k0 = ip * FATTN_KQ_STRIDE; k0 < a.ne11; k0 += parallel_blocks * FATTN_KQ_STRIDE) {
        // Logits: passes of nwarps x frag_m rows, warp w taking frag_m rows of each pass.
        for (int i0 = warp * frag_m; i0 < FATTN_KQ_STRIDE; i0 += nwarps * frag_m) {
#pragma unroll
            for (int cb = 0; cb < n_col_frags; ++cb) {
                frag_c_KQ acc;
                wmma::fill_fragment(acc, (KQ_acc_t) 0.0f);
#pragma unroll
                for (int kk = 0; kk < D / frag_k; ++kk) {
                    frag_a_K k_frag;
                    wmma::load_matrix_sync(k_frag, K_h + (int64_t) (k0 + i0) * ld_K + kk * frag_k, ld_K);
                    wmma::mma_sync(acc, k_frag, Q_b[cb][kk], acc);
                }
                wmma::store_matrix_sync(KQ + cb * frag_n * FATTN_WMMA_KQ_LD + i0, acc, FATTN_WMMA_KQ_LD,
                                        wmma::mem_col_major);
            }
        }
        __syncthreads();

        // Soft-max of warp w's columns; probabilities 20 or more below the maximum are exactly 0.
#pragma unroll
        for (int c = 0; c < cols_per_warp; ++c) {
            const int j = warp + nwarps * c;
            const bool masked = fattn_row_reads_mask(mask, ic0, j, a.ne01);
            float s[FATTN_KQ_STRIDE / WARP_SIZE];
            float m = kqmax[c];
#pragma unroll
            for (int r = 0; r < FATTN_KQ_STRIDE / WARP_SIZE; ++r) {
                const int i = lane + WARP_SIZE * r;
                s[r] = (float) KQ[j * FATTN_WMMA_KQ_LD + i];
                if (masked) {
                    const half m_h = ((const half *) (mask + (int64_t) j * a.nb31))[k0 + i];
                    // masked stays -inf: the slope may round to a half-precision 0
                    s[r] = __half2float(m_h) == -INFINITY ? -INFINITY : s[r] + __half2float(__hmul(__float2half(slope), m_h));
                }
                m = fmaxf(m, s[r]);
            }
            m = warp_reduce_max(m);
            const float factor = fattn_rescale(kqmax[c], m, true);
            kqmax[c] = m;
            float sum = 0.0f;
#pragma unroll
            for (int r = 0; r < FATTN_KQ_STRIDE / WARP_SIZE; ++r) {
                const float d = s[r] - m;
                s[r] = d > SOFTMAX_FTZ_THRESHOLD ? cuda_expf(d) : 0.0f;
                sum += s[r];
            }
            kqsum[c] = kqsum[c] * factor + warp_reduce_sum(sum);
            __syncwarp();  // the halves below overlap logits other lanes of this column still read
#pragma unroll
            for (int r = 0; r < FATTN_KQ_STRIDE / WARP_SIZE; ++r) {
                KQ_h[j * kq_ld_h + lane + WARP_SIZE * r] = __float2half(s[r]);
            }
            if (lane == 0) {
                factor_s[j] = factor;
            }
        }
        __syncthreads();

        // Values: warp w owns output fragments w, w + nwarps, ... of the D x ncols product.
        frag_c_VKQ vkq[out_frags_per_warp];
#pragma unroll
        for (int q = 0; q < out_frags_per_warp; ++q) {
            const int f = warp + nwarps * q;
            if (f >= n_out_frags) {
                break;
            }
            const int d0 = (f / n_col_frags) * frag_m;
            const int j0 = (f % n_col_frags) * frag_n;
            wmma::fill_fragment(vkq[q], __float2half(0.0f));
#pragma unroll
            for (int kk = 0; kk < FATTN_KQ_STRIDE / frag_k; ++kk) {
                frag_a_V v_frag;
                frag_b p_frag;
                wmma::load_matrix_sync(v_frag, V_h + (int64_t) (k0 + kk * frag_k) * ld_V + d0, ld_V);
                wmma::load_matrix_sync(p_frag, KQ_h + j0 * kq_ld_h + kk * frag_k, kq_ld_h);
                wmma::mma_sync(vkq[q], v_frag, p_frag, vkq[q]);
            }
        }
        __syncthreads();  // every warp is done with the probabilities
#pragma unroll
        for (int q = 0; q < out_frags_per_warp; ++q) {
            const int f = warp + nwarps * q;
            if (f >= n_out_frags) {
                break;
            }
            const int d0 = (f / n_col_frags) * frag_m;
            const int j0 = (f % n_col_frags) * frag_n;
            wmma::store_matrix_sync(KQ_h + j0 * D_padded + d0, vkq[q], D_padded, wmma::mem_col_major);
        }
        __syncthreads();
        for (int i = tid; i < ncols * D; i += nwarps * WARP_SIZE) {
            const int j = i / D;
            const int e = j * D_padded + i % D;
            VKQ[e] = __hadd(__hmul(VKQ[e], __float2half(factor_s[j])), KQ_h[e]);
        }
        __syncthreads();
    }

#pragma unroll
    for (int c = 0; c < cols_per_warp; ++c) {
        if (lane == 0) {
            kq_s[warp + nwarps * c] = make_float2(kqmax[c], kqsum[c]);
        }
    }
    __syncthreads();
    for (int i = tid; i < ncols * D; i += nwarps * WARP_SIZE) {
        const int j = i / D;
        const int e = i % D;
        if (ic0 + j >= a.ne01) {
            continue;
        }
        const float v = __half2float(VKQ[j * D_padded + e]);
        a.dst[fattn_dst_offset(ic0 + j, h, ip, parallel_blocks, a.ne02, D) + e] =
            parallel_blocks == 1 ? fattn_normalise(v, kq_s[j].y) : v;
    }
    if (parallel_blocks != 1 && tid < ncols && ic0 + tid < a.ne01) {
        a.dst_meta[fattn_meta_index(ic0 + tid, h, ip, parallel_blocks, a.ne02)] = kq_s[tid];
    }
#else
    (void) a;
    __trap();  // never launched: the choice sends devices below 700 elsewhere
#endif
}

// Parallel blocks by the share of multiprocessors the blocks would fill, then the launch.
template <int D, int cols_per_block, typename KQ_acc_t>
void ggml_cuda_flash_attn_ext_wmma_f16_case(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * Q = dst->src[0];
    constexpr int nw = FATTN_WMMA_NWARPS;
    const int blocks = (int) ((Q->ne[1] + cols_per_block - 1) / cols_per_block * Q->ne[2] * Q->ne[3]);
    const int nsm = ggml_cuda_info().devices[ggml_cuda_get_device()].nsm;
    const int parallel_blocks = fattn_wmma_parallel_blocks(blocks, nsm);
    if (parallel_blocks == 4) {
        launch_fattn<D, 4>(ctx, dst, flash_attn_ext_f16<D, cols_per_block, nw, 4, KQ_acc_t>, nw, cols_per_block, true, true);
    } else if (parallel_blocks == 2) {
        launch_fattn<D, 2>(ctx, dst, flash_attn_ext_f16<D, cols_per_block, nw, 2, KQ_acc_t>, nw, cols_per_block, true, true);
    } else {
        launch_fattn<D, 1>(ctx, dst, flash_attn_ext_f16<D, cols_per_block, nw, 1, KQ_acc_t>, nw, cols_per_block, true, true);
    }
}

// One group of instances (accumulator type and columns) per generated source in template-instances/.
#define DECL_FATTN_WMMA_F16_CASE(D, cols_per_block, KQ_acc_t) \
    template void ggml_cuda_flash_attn_ext_wmma_f16_case<D, cols_per_block, KQ_acc_t>(ggml_backend_cuda_context &, ggml_tensor *)
