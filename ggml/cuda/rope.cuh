// Rotary position embedding of F32 and F16 rows, normal and NeoX pairing, with YaRN scaling and
// NeoX frequency factors: the launcher and the angle arithmetic shared with host checks.
#pragma once

#include "device-maths.cuh"
#include "ggml.h"

#include <string.h>

struct ggml_backend_cuda_context;
struct ggml_tensor;

void ggml_cuda_op_rope(ggml_backend_cuda_context & ctx, ggml_tensor * dst);

// The correction range [v[0], v[1]] of YaRN; the kernels read only these two.
struct rope_corr_dims {
    float v[4];
};

// 1 below the correction range, 0 above it, linear inside; k is the pair index.
GGML_CUDA_HD float rope_yarn_ramp(float low, float high, int k) {
    const float y = (k - low) / fmaxf(0.001f, high - low);
    return 1.0f - fminf(1.0f, fmaxf(0.0f, y));
}

// cos and sin of pair k's angle after the YaRN blend of the interpolated (freq_scale x theta_extrap)
// and the extrapolated angle, both times the magnitude.
GGML_CUDA_HD float2 rope_yarn(float theta_extrap, float freq_scale, rope_corr_dims corr_dims, int k,
                              float ext_factor, float mscale) {
    const float theta_interp = freq_scale * theta_extrap;
    float theta = theta_interp;
    if (ext_factor != 0.0f) {
        const float ramp_mix = rope_yarn_ramp(corr_dims.v[0], corr_dims.v[1], k) * ext_factor;
        theta = theta_interp * (1 - ramp_mix) + theta_extrap * ramp_mix;
        // Extrapolated angles sharpen attention; this magnitude correction compensates.
        mscale *= 1.0f + 0.1f * logf(1.0f / freq_scale);
    }
    return make_float2(mscale * cosf(theta), mscale * sinf(theta));
}

// The extrapolated angle of pair k at position p: p theta_scale^k, over the pair's frequency factor.
GGML_CUDA_HD float rope_theta_extrap(float p, float theta_scale, int k, float freq_factor) {
    return p * powf(theta_scale, (float) k) / freq_factor;
}

// Rotates (x0, x1) by the angle whose scaled cosine and sine are cs.
GGML_CUDA_HD float2 rope_rotate(float x0, float x1, float2 cs) {
    return make_float2(x0 * cs.x - x1 * cs.y, x0 * cs.y + x1 * cs.x);
}

GGML_CUDA_HD float rope_load(const float * x, int64_t i) { return x[i]; }
GGML_CUDA_HD float rope_load(const half * x, int64_t i) { return __half2float(x[i]); }
GGML_CUDA_HD void rope_store(float * y, int64_t i, float v) { y[i] = v; }
GGML_CUDA_HD void rope_store(half * y, int64_t i, float v) { y[i] = __float2half(v); }

// What the kernels need besides the data pointers; rows come ne1 per position, positions ne2 per
// slice of dimension 3 (pos null: every position is 0; freq_factors null: every factor is 1).
struct rope_params {
    int ncols, n_dims, ne1, ne2;
    const int32_t * pos;
    const float * freq_factors;
    float freq_scale, ext_factor, attn_factor, theta_scale;
    rope_corr_dims corr_dims;
};

GGML_CUDA_HD float rope_position(const rope_params & p, int row) {
    return p.pos ? (float) p.pos[(row / p.ne1) % p.ne2] : 0.0f;
}

// The work of the thread of pair col / 2 of a row in the normal pairing: columns col and col + 1,
// rotated while col < n_dims and copied from n_dims on.
template <typename T>
GGML_CUDA_HD void rope_normal_pair(const T * x, T * dst, const rope_params & p, int row, int col) {
    const int64_t i = (int64_t) row * p.ncols + col;
    if (col >= p.n_dims) {
        dst[i]     = x[i];
        dst[i + 1] = x[i + 1];
        return;
    }
    const int k = col / 2;
    const float2 cs = rope_yarn(rope_theta_extrap(rope_position(p, row), p.theta_scale, k, 1.0f), p.freq_scale,
                                p.corr_dims, k, p.ext_factor, p.attn_factor);
    const float2 r = rope_rotate(rope_load(x, i), rope_load(x, i + 1), cs);
    rope_store(dst, i, r.x);
    rope_store(dst, i + 1, r.y);
}

// The NeoX pairing: thread col rotates columns col / 2 and col / 2 + n_dims / 2 while col < n_dims,
// and copies columns col and col + 1 from n_dims on.
template <typename T>
GGML_CUDA_HD void rope_neox_pair(const T * x, T * dst, const rope_params & p, int row, int col) {
    const int64_t i_row = (int64_t) row * p.ncols;
    if (col >= p.n_dims) {
        dst[i_row + col]     = x[i_row + col];
        dst[i_row + col + 1] = x[i_row + col + 1];
        return;
    }
    const int k = col / 2;
    const int64_t i0 = i_row + k;
    const int64_t i1 = i_row + k + p.n_dims / 2;
    const float ff = p.freq_factors ? p.freq_factors[k] : 1.0f;
    const float2 cs = rope_yarn(rope_theta_extrap(rope_position(p, row), p.theta_scale, k, ff), p.freq_scale,
                                p.corr_dims, k, p.ext_factor, p.attn_factor);
    const float2 r = rope_rotate(rope_load(x, i0), rope_load(x, i1), cs);
    rope_store(dst, i0, r.x);
    rope_store(dst, i1, r.y);
}

// The kernel parameters of a ROPE node: the node's words 1, 2 and 4 to 10, the correction range
// and theta_scale = freq_base^(-2 / n_dims), computed once per node on the host.
inline rope_params rope_params_for(const ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const int32_t * op = dst->op_params;
    rope_params p;
    p.ncols  = (int) src0->ne[0];
    p.ne1    = (int) src0->ne[1];
    p.ne2    = (int) src0->ne[2];
    p.n_dims = op[1];
    p.pos    = (const int32_t *) dst->src[1]->data;
    const bool is_neox = (op[2] & 2) != 0;
    p.freq_factors = is_neox && dst->src[2] ? (const float *) dst->src[2]->data : nullptr;
    float freq_base, beta_fast, beta_slow;
    memcpy(&freq_base, op + 5, sizeof(float));
    memcpy(&p.freq_scale, op + 6, sizeof(float));
    memcpy(&p.ext_factor, op + 7, sizeof(float));
    memcpy(&p.attn_factor, op + 8, sizeof(float));
    memcpy(&beta_fast, op + 9, sizeof(float));
    memcpy(&beta_slow, op + 10, sizeof(float));
    float corr[2];
    ggml_rope_yarn_corr_dims(p.n_dims, op[4], freq_base, beta_fast, beta_slow, corr);
    p.corr_dims = {{corr[0], corr[1], 0.0f, 0.0f}};
    p.theta_scale = powf(freq_base, -2.0f / p.n_dims);
    return p;
}
