// Positions on the main device: RoPE (normal and NeoX modes, F32 and F16 rows, with the YaRN ramp
// and magnitude scaling) and the ALiBi bias. Each thread's pair rotation or biased element, the
// YaRN step and the ALiBi slopes are host-callable and follow the CPU operations: both modes turn
// the first n_dims columns and copy the rest, and the NeoX mode, like the CPU, takes the ramp at
// dimension 0.
#pragma once

#include "v3-cuda-rows.cuh"

#include <cstdint>

void ggml_v3_cuda_op_rope(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                          const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream);
void ggml_v3_cuda_op_alibi(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                           const float * src0_dd, const float * src1_dd, float * dst_dd, cudaStream_t main_stream);

namespace v3_cuda {

// Start and end of the YaRN correction range.
struct rope_corr_dims {
    float v[2];
};

constexpr int ROPE_BLOCK_SIZE = 256; // threads per block, each rotating one pair

// The YaRN rotation of the pair at dimension i0: the interpolated angle, mixed with the
// extrapolated one over the ramp between the correction dimensions, and the magnitude correction.
static __host__ __device__ __forceinline__ void rope_yarn(float theta_extrap, float freq_scale, rope_corr_dims corr,
                                                          int i0, float ext_factor, float mscale, float * cos_theta,
                                                          float * sin_theta) {
    const float theta_interp = freq_scale * theta_extrap;
    float theta = theta_interp;
    if (ext_factor != 0.0f) {
        const float y    = (float) (i0 / 2) - corr.v[0];
        const float r    = y / fmaxf(0.001f, corr.v[1] - corr.v[0]);
        const float ramp = 1.0f - fminf(1.0f, fmaxf(0.0f, r));
        const float mix  = ramp * ext_factor;
        theta = theta_interp * (1.0f - mix) + theta_extrap * mix;
        mscale *= 1.0f + 0.1f * logf(1.0f / freq_scale);
    }
    *cos_theta = cosf(theta) * mscale;
    *sin_theta = sinf(theta) * mscale;
}

// Thread of the normal mode for row `row` and the pair at column col (even): below n_dims it rotates
// (col, col + 1) by position * freq_base^(-col / n_dims); from n_dims on it copies them. Rows come
// p_delta_rows to a position and there are n_pos positions, one per index of dimension 2: every
// sample of dimension 3 takes them again from the first.
template <typename T, bool has_pos>
static __host__ __device__ __forceinline__ void
rope_thread(const T * x, T * dst, int ncols, int n_dims, const int32_t * pos, float freq_scale, int p_delta_rows,
            int n_pos, float freq_base, float ext_factor, float attn_factor, rope_corr_dims corr, int row, int col) {
    if (col >= ncols) {
        return;
    }
    const int i = row * ncols + col;
    if (col >= n_dims) {
        dst[i]     = x[i];
        dst[i + 1] = x[i + 1];
        return;
    }
    const float p = has_pos ? (float) pos[(row / p_delta_rows) % n_pos] : 0.0f;
    const float theta_base = p * powf(freq_base, -(float) col / (float) n_dims);
    float c, s;
    rope_yarn(theta_base, freq_scale, corr, col, ext_factor, attn_factor, &c, &s);
    const float x0 = load_f32(x, i);
    const float x1 = load_f32(x, i + 1);
    store_f32(dst, i, x0 * c - x1 * s);
    store_f32(dst, i + 1, x0 * s + x1 * c);
}

// Thread of the NeoX mode for the pair at column col (even): below n_dims it rotates (j, j + n_dims / 2)
// with j = col / 2; from n_dims on it copies (col, col + 1).
template <typename T, bool has_pos>
static __host__ __device__ __forceinline__ void
rope_neox_thread(const T * x, T * dst, int ncols, int n_dims, const int32_t * pos, float freq_scale, int p_delta_rows,
                 int n_pos, float ext_factor, float attn_factor, rope_corr_dims corr, float theta_scale, int row,
                 int col) {
    if (col >= ncols) {
        return;
    }
    if (col >= n_dims) {
        const int i = row * ncols + col;
        dst[i]     = x[i];
        dst[i + 1] = x[i + 1];
        return;
    }
    const int   half_dims = n_dims / 2;
    const int   i = row * ncols + col / 2;
    const float p = has_pos ? (float) pos[(row / p_delta_rows) % n_pos] : 0.0f;
    const float theta_base = p * powf(theta_scale, (float) (col / 2));
    float c, s;
    rope_yarn(theta_base, freq_scale, corr, 0, ext_factor, attn_factor, &c, &s);
    const float x0 = load_f32(x, i);
    const float x1 = load_f32(x, i + half_dims);
    store_f32(dst, i, x0 * c - x1 * s);
    store_f32(dst, i + half_dims, x0 * s + x1 * c);
}

// The ALiBi bases for a head count: the largest power of two not above it and the two slopes.
struct alibi_bases {
    int   n_heads_log2_floor;
    float m0, m1;
};

inline alibi_bases alibi_bases_for(int n_head, float max_bias) {
    alibi_bases b;
    b.n_heads_log2_floor = 1 << (int) floor(log2((double) n_head));
    b.m0 = powf(2.0f, -max_bias / (float) b.n_heads_log2_floor);
    b.m1 = powf(2.0f, -(max_bias / 2.0f) / (float) b.n_heads_log2_floor);
    return b;
}

// Head k's slope: m0^(k + 1) for the first n_heads_log2_floor heads, odd powers of m1 after them.
static __host__ __device__ __forceinline__ float alibi_slope(int k, int n_heads_log2_floor, float m0, float m1) {
    return k < n_heads_log2_floor ? powf(m0, (float) (k + 1)) : powf(m1, (float) (2 * (k - n_heads_log2_floor) + 1));
}

// Element (row, col): head (row / k_rows) mod n_head (every sequence of dimension 3 repeats the
// heads), bias col * slope.
static __host__ __device__ __forceinline__ void alibi_thread(const float * x, float * dst, int ncols, int k_rows,
                                                             int n_head, int n_heads_log2_floor, float m0, float m1,
                                                             int row, int col) {
    if (col >= ncols) {
        return;
    }
    const int i = row * ncols + col;
    dst[i] = (float) col * alibi_slope(row / k_rows % n_head, n_heads_log2_floor, m0, m1) + x[i];
}

} // namespace v3_cuda
