// What every flash-attention kernel shares: the parameter record, the block-to-data mapping, the
// per-element arithmetic (ALiBi slope, online soft-max steps, the combination of partial results,
// on-the-fly quantisation of Q and the dot products with q4_0 and q8_0 K rows, the V reads), the
// one launcher launch_fattn and the combination kernel. The arithmetic is host-callable for checks.
#pragma once

#include "common.cuh"
#include "convert.cuh"
#include "device-maths.cuh"
#include "fattn.cuh"

#include <float.h>

// Running maxima start here, never at -infinity, so that exp(old - new) stays defined.
#define FATTN_KQMAX_INIT_F32 (-FLT_MAX / 2.0f)
#define FATTN_KQMAX_INIT_F16 (-32752.0f)
// The tensor-core kernel and the combination flush factors and probabilities below exp(-20) to 0.
#define SOFTMAX_FTZ_THRESHOLD (-20.0f)

// The kernels' parameters: data pointers (mask null when absent), the destination or partial
// results with their (max, sum) pairs, the soft-max constants and the extents and byte strides
// narrowed to 32 bits (K and V strides after any conversion to half precision).
struct fattn_args {
    const char * Q;
    const char * K;
    const char * V;
    const char * mask;
    float * dst;
    float2 * dst_meta;
    float scale, max_bias, m0, m1;
    uint32_t n_head_log2;
    int ne00, ne01, ne02, ne03;
    int ne10, ne11, ne12, ne13;
    int ne31, nb31;
    int nb01, nb02, nb03;
    int nb11, nb12, nb13;
    int nb21, nb22, nb23;
    int ne0, ne1, ne2, ne3;
};

typedef void (*fattn_kernel_t)(fattn_args args);

// Float offset of the output row of query j, head h: parallel block ip's partial row when the KV
// axis is split, the final row (ip 0 of 1) otherwise.
GGML_CUDA_HD int64_t fattn_dst_offset(int j, int h, int ip, int parallel_blocks, int n_head, int D) {
    return (((int64_t) j * parallel_blocks + ip) * n_head + h) * D;
}

// Index of the (max, sum) pair of query j, head h, parallel block ip.
GGML_CUDA_HD int64_t fattn_meta_index(int j, int h, int ip, int parallel_blocks, int n_head) {
    return ((int64_t) j * n_head + h) * parallel_blocks + ip;
}

// The first query of block x and its parallel index.
GGML_CUDA_HD int2 fattn_block_queries(int block_x, int cols_per_block, int parallel_blocks) {
    return make_int2((block_x / parallel_blocks) * cols_per_block, block_x % parallel_blocks);
}

// Whether query row j of the block starting at ic0 adds the mask: rows past the last query fill
// the block for its shape only and are never stored, and the mask's rows may end at the query
// count rounded up to 16, short of what a 32-column block spans.
GGML_CUDA_HD bool fattn_row_reads_mask(const char * mask, int ic0, int j, int ne01) {
    return mask != nullptr && ic0 + j < ne01;
}

// One online soft-max step of a running row: the factor that rescales the old sum and output when
// the maximum rises from kqmax_old to kqmax_new (flushed to 0 below the threshold when asked).
GGML_CUDA_HD float fattn_rescale(float kqmax_old, float kqmax_new, bool flush) {
    const float diff = kqmax_old - kqmax_new;
    return flush && !(diff > SOFTMAX_FTZ_THRESHOLD) ? 0.0f : cuda_expf(diff);
}

// A row's output element: its weighted sum of V over its sum of exponentials. A query whose every
// key is masked has summed nothing (its largest term is exp(0) = 1 otherwise) and attends to
// nothing: 0, as on the CPU, instead of 0 / 0.
GGML_CUDA_HD float fattn_normalise(float vkq, float kqsum) {
    return kqsum == 0.0f ? 0.0f : cuda_fdividef(vkq, kqsum);
}

// The combination of parallel_blocks partial rows for one output element: the weights of the
// parts relative to the largest maximum (0 at -20 and below), their weighted sum over the weighted
// sums of exponentials. vals[ip * stride] is part ip's unnormalised value.
GGML_CUDA_HD float fattn_combine(const float2 * meta, const float * vals, int64_t stride, int parallel_blocks) {
    float kqmax = meta[0].x;
    for (int ip = 1; ip < parallel_blocks; ip++) {
        kqmax = fmaxf(kqmax, meta[ip].x);
    }
    float num = 0.0f;
    float den = 0.0f;
    for (int ip = 0; ip < parallel_blocks; ip++) {
        const float diff = meta[ip].x - kqmax;
        const float f = diff > SOFTMAX_FTZ_THRESHOLD ? cuda_expf(diff) : 0.0f;
        num += vals[ip * stride] * f;
        den += meta[ip].y * f;
    }
    return fattn_normalise(num, den);
}

// Q of quantised K: four scaled values of a 32-value block become signed bytes against the
// block's d = max|x| / 127 (rounded half away from zero; all 0 when d is 0, NaN quotients 0),
// packed little-endian.
GGML_CUDA_HD int fattn_quantize_q4(const float x[4], float d) {
    uint32_t packed = 0;
    for (int i = 0; i < 4; i++) {
        const int q = d == 0.0f ? 0 : cuda_quant_code(x[i] / d);
        packed |= (uint32_t) (q & 0xFF) << (8 * i);
    }
    return (int) packed;
}

// Lane l's share of the dot product of a quantised Q row (its word of four bytes and the (d, sum)
// pair of their block) with K row k_row. Lane l covers values 4 (l mod 8) .. + 3 of block 4 i + l / 8
// of the row for every 128-value chunk i.
GGML_CUDA_HD float fattn_vec_dot_q8_0(const block_q8_0 * k_row, int chunk, int lane, int q_packed, float2 q_ds) {
    const block_q8_0 & b = k_row[4 * chunk + lane / 8];
    int k_packed;
    memcpy(&k_packed, b.qs + 4 * (lane % 8), sizeof(int));
    const int s = ggml_cuda_dp4a(k_packed, q_packed, 0);
    return fp16_bits_to_float(b.d) * q_ds.x * s;
}

// As above for q4_0: lanes 0..3 of a block take low nibbles, lanes 4..7 the high ones of the same
// bytes; each lane subtracts the block's Q sum, the eight together 8 x sum for the offset of 8.
// The contribution is rounded to half (single-arithmetic family) as the lane's partial sum.
GGML_CUDA_HD float fattn_vec_dot_q4_0(const block_q4_0 * k_row, int chunk, int lane, int q_packed, float2 q_ds) {
    const block_q4_0 & b = k_row[4 * chunk + lane / 8];
    uint32_t k_word;
    memcpy(&k_word, b.qs + 4 * (lane % 4), sizeof(k_word));
    const int nibbles = (int) ((k_word >> (4 * ((lane >> 2) & 1))) & 0x0F0F0F0F);
    const int s = ggml_cuda_dp4a(nibbles, q_packed, 0);
    return __half2float(__float2half(fp16_bits_to_float(b.d) * (q_ds.x * s - q_ds.y)));
}

// Element t of a V row by type.
GGML_CUDA_HD float fattn_v_value_f16(const char * row, int t) {
    return __half2float(((const half *) row)[t]);
}
GGML_CUDA_HD float fattn_v_value_q8_0(const char * row, int t) {
    const block_q8_0 & b = ((const block_q8_0 *) row)[t / 32];
    return fp16_bits_to_float(b.d) * b.qs[t % 32];
}
GGML_CUDA_HD float fattn_v_value_q4_0(const char * row, int t) {
    const block_q4_0 & b = ((const block_q4_0 *) row)[t / 32];
    const int e = t % 32;
    const int nib = (b.qs[e % 16] >> (e >= 16 ? 4 : 0)) & 0x0F;
    return fp16_bits_to_float(b.d) * (nib - 8);
}

#ifdef __CUDACC__

// What block (x = query group and parallel index, y = head) works on: its first query, parallel
// index and head, the first of its Q rows, its K and V heads (query heads share a KV head when Q
// has more heads than K) and the head's ALiBi slope.
struct fattn_block {
    int ic0, ip, h;
    const char * Q;
    const char * K;
    const char * V;
    float slope;
};

template <int ncols, int parallel_blocks>
static __device__ __forceinline__ fattn_block fattn_block_of(const fattn_args & a) {
    const int2 q0 = fattn_block_queries(blockIdx.x, ncols, parallel_blocks);
    fattn_block b;
    b.ic0 = q0.x;
    b.ip  = q0.y;
    b.h   = blockIdx.y;
    const int kv_head = b.h / (a.ne02 / a.ne12);
    b.Q = a.Q + (int64_t) b.ic0 * a.nb01 + (int64_t) b.h * a.nb02;
    b.K = a.K + (int64_t) kv_head * a.nb12;
    b.V = a.V + (int64_t) kv_head * a.nb22;
    b.slope = alibi_slope(a.max_bias, b.h, a.n_head_log2, a.m0, a.m1);
    return b;
}

// Partial rows of one (query, head): block of D threads, thread d combines element d.
template <int D, int parallel_blocks>
static __global__ void __launch_bounds__(D) flash_attn_combine_results(const float * dst_tmp,
                                                                        const float2 * dst_tmp_meta, float * dst) {
    const int j = blockIdx.x;
    const int h = blockIdx.y;
    const int n_head = gridDim.y;
    const int tid = threadIdx.x;

    __shared__ float2 meta[parallel_blocks];
    if (tid < 2 * parallel_blocks) {
        ((float *) meta)[tid] = ((const float *) (dst_tmp_meta + fattn_meta_index(j, h, 0, parallel_blocks, n_head)))[tid];
    }
    __syncthreads();
    const float * vals = dst_tmp + fattn_dst_offset(j, h, 0, parallel_blocks, n_head, D) + tid;
    dst[fattn_dst_offset(j, h, 0, 1, n_head, D) + tid] = fattn_combine(meta, vals, (int64_t) n_head * D, parallel_blocks);
}

// Validates the node, converts K and V to half precision when the instance needs it, launches the
// kernel over (query groups x parallel blocks, heads, sequences) and, with the KV axis split,
// the combination. Pool blocks return in reverse order of allocation when it returns.
template <int D, int parallel_blocks>
void launch_fattn(ggml_backend_cuda_context & ctx, ggml_tensor * KQV, fattn_kernel_t kernel, int nwarps,
                  int cols_per_block, bool need_f16_K, bool need_f16_V) {
    const ggml_tensor * Q = KQV->src[0];
    const ggml_tensor * K = KQV->src[1];
    const ggml_tensor * V = KQV->src[2];
    const ggml_tensor * mask = KQV->src[3];

    GGML_ASSERT(Q->type == GGML_TYPE_F32);
    GGML_ASSERT(KQV->type == GGML_TYPE_F32);
    GGML_ASSERT(!mask || mask->type == GGML_TYPE_F16);
    GGML_ASSERT(!mask || mask->ne[1] >= GGML_PAD(Q->ne[1], 16) &&
                "the Flash-Attention CUDA kernel requires the mask to be padded to 16 and at least n_queries big");
    GGML_ASSERT(K->ne[1] % FATTN_KQ_STRIDE == 0 && "Incorrect KV cache padding.");

    ggml_cuda_pool & pool = ctx.pool();
    cudaStream_t main_stream = ctx.stream();

    ggml_cuda_pool_alloc<half> K_f16(pool);
    ggml_cuda_pool_alloc<half> V_f16(pool);
    ggml_cuda_pool_alloc<float> dst_tmp(pool);
    ggml_cuda_pool_alloc<float2> dst_tmp_meta(pool);

    // A converted tensor keeps its layout with half-sized elements: strides scale by
    // blck_size x 2 / type_size (a 136-byte q8_0 row of 128 values becomes 256 bytes).
    auto to_f16 = [&](const ggml_tensor * t, ggml_cuda_pool_alloc<half> & holder, size_t nb[3]) -> const char * {
        nb[0] = t->nb[1];
        nb[1] = t->nb[2];
        nb[2] = t->nb[3];
        if (t->type == GGML_TYPE_F16) {
            return (const char *) t->data;
        }
        const int64_t n = ggml_nelements(t);
        holder.alloc(n);
        to_fp16_cuda_t to_fp16 = ggml_get_to_fp16_cuda(t->type);
        GGML_ASSERT(to_fp16 != nullptr && "no conversion of this K/V type to half precision");
        to_fp16(t->data, holder.ptr, n, main_stream);
        const size_t bs = ggml_blck_size(t->type);
        const size_t ts = ggml_type_size(t->type);
        for (int i = 0; i < 3; i++) {
            nb[i] = nb[i] * bs * sizeof(half) / ts;
        }
        return (const char *) holder.ptr;
    };

    size_t nbK[3] = {K->nb[1], K->nb[2], K->nb[3]};
    size_t nbV[3] = {V->nb[1], V->nb[2], V->nb[3]};
    const char * K_data = need_f16_K ? to_f16(K, K_f16, nbK) : (const char *) K->data;
    const char * V_data = need_f16_V ? to_f16(V, V_f16, nbV) : (const char *) V->data;

    if (parallel_blocks > 1) {
        dst_tmp.alloc(parallel_blocks * ggml_nelements(KQV));
        dst_tmp_meta.alloc(parallel_blocks * ggml_nrows(KQV));
    }

    float scale, max_bias;
    memcpy(&scale, (const float *) KQV->op_params + 0, sizeof(float));
    memcpy(&max_bias, (const float *) KQV->op_params + 1, sizeof(float));
    const alibi_bases ab = alibi_bases_for((uint32_t) Q->ne[2], max_bias);

    fattn_args a;
    a.Q = (const char *) Q->data;
    a.K = K_data;
    a.V = V_data;
    a.mask = mask ? (const char *) mask->data : nullptr;
    a.dst = parallel_blocks == 1 ? (float *) KQV->data : dst_tmp.ptr;
    a.dst_meta = dst_tmp_meta.ptr;
    a.scale = scale;
    a.max_bias = max_bias;
    a.m0 = ab.m0;
    a.m1 = ab.m1;
    a.n_head_log2 = ab.n_head_log2;
    a.ne00 = (int) Q->ne[0]; a.ne01 = (int) Q->ne[1]; a.ne02 = (int) Q->ne[2]; a.ne03 = (int) Q->ne[3];
    a.ne10 = (int) K->ne[0]; a.ne11 = (int) K->ne[1]; a.ne12 = (int) K->ne[2]; a.ne13 = (int) K->ne[3];
    a.ne31 = mask ? (int) mask->ne[1] : 0;
    a.nb31 = mask ? (int) mask->nb[1] : 0;
    a.nb01 = (int) Q->nb[1]; a.nb02 = (int) Q->nb[2]; a.nb03 = (int) Q->nb[3];
    a.nb11 = (int) nbK[0]; a.nb12 = (int) nbK[1]; a.nb13 = (int) nbK[2];
    a.nb21 = (int) nbV[0]; a.nb22 = (int) nbV[1]; a.nb23 = (int) nbV[2];
    a.ne0 = (int) KQV->ne[0]; a.ne1 = (int) KQV->ne[1]; a.ne2 = (int) KQV->ne[2]; a.ne3 = (int) KQV->ne[3];

    const dim3 block_dim(WARP_SIZE, nwarps, 1);
    const dim3 blocks_num((unsigned) ((Q->ne[1] + cols_per_block - 1) / cols_per_block * parallel_blocks),
                          (unsigned) Q->ne[2], (unsigned) Q->ne[3]);
    kernel<<<blocks_num, block_dim, 0, main_stream>>>(a);
    CUDA_RUNTIME_CHECK(cudaGetLastError());

    if (parallel_blocks > 1) {
        const dim3 block_dim_combine(D, 1, 1);
        const dim3 blocks_num_combine((unsigned) Q->ne[1], (unsigned) Q->ne[2], (unsigned) Q->ne[3]);
        flash_attn_combine_results<D, parallel_blocks>
            <<<blocks_num_combine, block_dim_combine, 0, main_stream>>>(dst_tmp.ptr, dst_tmp_meta.ptr,
                                                                        (float *) KQV->data);
        CUDA_RUNTIME_CHECK(cudaGetLastError());
    }
}

#endif // __CUDACC__
