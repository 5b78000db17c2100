// Positions on the CPU: rotary embedding (normal, NeoX and GLM modes, with YaRN and xPos; ROPE_BACK
// is the inverse rotation) for f32 and f16 rows, and the ALiBi bias. The angle advances by one
// multiplication per pair instead of a power per pair.
#include "kernels/kernels-impl.h"

#include <cmath>

using namespace ggml_v3;

namespace {

struct rope_params {
    int n_dims, mode, n_ctx, n_orig_ctx;
    float freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow, xpos_base;
    bool xpos_down;
};

rope_params read_rope_params(const ggml_v3_tensor * dst) {
    rope_params p;
    p.n_dims = ggml_v3_get_op_params_i32(dst, 1);
    p.mode = ggml_v3_get_op_params_i32(dst, 2);
    p.n_ctx = ggml_v3_get_op_params_i32(dst, 3);
    p.n_orig_ctx = ggml_v3_get_op_params_i32(dst, 4);
    p.freq_base = ggml_v3_get_op_params_f32(dst, 5);
    p.freq_scale = ggml_v3_get_op_params_f32(dst, 6);
    p.ext_factor = ggml_v3_get_op_params_f32(dst, 7);
    p.attn_factor = ggml_v3_get_op_params_f32(dst, 8);
    p.beta_fast = ggml_v3_get_op_params_f32(dst, 9);
    p.beta_slow = ggml_v3_get_op_params_f32(dst, 10);
    p.xpos_base = ggml_v3_get_op_params_f32(dst, 11);
    p.xpos_down = (ggml_v3_get_op_params_i32(dst, 12) & 0xFF) != 0;
    return p;
}

// The YaRN rotation of one pair: interpolated angle, mixed with the extrapolated one over the ramp
// between the correction dimensions, and the magnitude correction.
void ggml_v3_rope_yarn(const float corr_dims[2], int64_t i0, float theta_extrap, float freq_scale, float ext_factor,
               float mscale, float & cos_theta, float & sin_theta) {
    const float theta_interp = freq_scale * theta_extrap;
    float theta = theta_interp;
    if (ext_factor != 0.0f) {
        const float r = (float(i0 / 2) - corr_dims[0]) / std::max(0.001f, corr_dims[1] - corr_dims[0]);
        const float ramp = 1.0f - std::min(1.0f, std::max(0.0f, r));
        const float mix = ramp * ext_factor;
        theta = theta_interp * (1.0f - mix) + theta_extrap * mix;
        mscale *= 1.0f + 0.1f * std::log(1.0f / freq_scale);
    }
    cos_theta = std::cos(theta) * mscale;
    sin_theta = std::sin(theta) * mscale;
}

// Element access of the two row types: f16 read through the table, results rounded to half.
template <typename T>
float load(const T * p);
template <>
float load<float>(const float * p) { return *p; }
template <>
float load<ggml_v3_fp16_t>(const ggml_v3_fp16_t * p) { return fp16_to_fp32(*p); }
inline void store(float * p, float v) { *p = v; }
inline void store(ggml_v3_fp16_t * p, float v) { *p = fp32_to_fp16(v); }

template <typename T>
void rope(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0, const ggml_v3_tensor * src1,
          ggml_v3_tensor * dst, bool forward) {
    if (!is_compute(params)) {
        return;
    }
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(dst, );
    const rope_params p = read_rope_params(dst);
    const int n_dims = p.n_dims;
    GGML_V3_ASSERT(n_dims <= ne0);
    GGML_V3_ASSERT(n_dims % 2 == 0);

    const float theta_scale = std::pow(p.freq_base, -2.0f / float(n_dims));
    float corr_dims[2];
    ggml_v3_rope_yarn_corr_dims(n_dims, p.n_orig_ctx, p.freq_base, p.beta_fast, p.beta_slow, corr_dims);
    const bool is_glm = (p.mode & 4) != 0;
    const bool is_neox = !is_glm && (p.mode & 2) != 0;
    // GLM's second block starts n_dims in and is as wide: a wider rotation would run past the row.
    if (is_glm) {
        GGML_V3_ASSERT(n_dims <= ne0 / 2);
    }
    const float sin_sign = forward ? 1.0f : -1.0f;
    const bool has_xpos = std::is_same<T, float>::value && p.xpos_base != 0.0f;
    // The positions at their own stride: a vector from a graph file need not be dense.
    const size_t pos_stride = src1->nb[0];

    const row_range rows = block_rows(ggml_v3_nrows(dst), params->ith, params->nth);
    for (int64_t ir = rows.begin; ir < rows.end; ++ir) {
        const int64_t i3 = ir / (ne2 * ne1);
        const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
        const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
        // Element k of the source row at src0's element stride: a transposed f16 row is not dense.
        const char * x_row = at<char>(src0->data, i1 * nb01 + i2 * nb02 + i3 * nb03);
        auto x = [&](int64_t k) { return at<T>(x_row, size_t(k) * nb00); };
        T * y = at<T>(dst->data, i1 * nb1 + i2 * nb2 + i3 * nb3);
        const float position = float(*at<int32_t>(src1->data, size_t(i2) * pos_stride));

        if (is_glm) {
            // n_ctx - 2 in wider integers: a context word from a file may be the lowest int
            const float bound = float(int64_t(p.n_ctx) - 2);
            float theta = std::min(position, bound);
            float block_theta = std::max(position - bound, 0.0f);
            const int half = n_dims / 2;
            for (int64_t i0 = 0; i0 < ne0 / 4; ++i0) {
                const float c = std::cos(theta), s = std::sin(theta) * sin_sign;
                const float cb = std::cos(block_theta), sb = std::sin(block_theta) * sin_sign;
                theta *= theta_scale;
                block_theta *= theta_scale;
                const float x0 = load(x(i0)), x1 = load(x(i0 + half));
                const float x2 = load(x(i0 + n_dims)), x3 = load(x(i0 + 3 * half));
                store(y + i0, x0 * c - x1 * s);
                store(y + i0 + half, x0 * s + x1 * c);
                store(y + i0 + n_dims, x2 * cb - x3 * sb);
                store(y + i0 + 3 * half, x2 * sb + x3 * cb);
            }
        } else if (is_neox) {
            // The YaRN step scales the angle by freq_scale, once.
            float theta = position;
            const int half = n_dims / 2;
            for (int ic = 0; ic < n_dims; ic += 2) {
                // The ramp is taken at dimension 0.
                float c, s;
                ggml_v3_rope_yarn(corr_dims, 0, theta, p.freq_scale, p.ext_factor, p.attn_factor, c, s);
                s *= sin_sign;
                theta *= theta_scale;
                const int j = ic / 2;
                const float x0 = load(x(j)), x1 = load(x(j + half));
                store(y + j, x0 * c - x1 * s);
                store(y + j + half, x0 * s + x1 * c);
            }
            // One by one: a head of odd width has no partner for its last value.
            for (int64_t i0 = n_dims; i0 < ne0; ++i0) {
                y[i0] = *x(i0);
            }
        } else {
            // Only the first n_dims values are turned (a partial rotary, as GPT-J's); the rest pass.
            float theta = position;
            for (int64_t i0 = 0; i0 < n_dims; i0 += 2) {
                float c, s;
                ggml_v3_rope_yarn(corr_dims, i0, theta, p.freq_scale, p.ext_factor, p.attn_factor, c, s);
                s *= sin_sign;
                float zeta = 1.0f;
                if (has_xpos) {
                    zeta = std::pow((float(i0) + 0.4f * float(ne0)) / (1.4f * float(ne0)), position / p.xpos_base);
                    zeta = p.xpos_down ? 1.0f / zeta : zeta;
                }
                theta *= theta_scale;
                const float x0 = load(x(i0)), x1 = load(x(i0 + 1));
                store(y + i0, (x0 * c - x1 * s) * zeta);
                store(y + i0 + 1, (x0 * s + x1 * c) * zeta);
            }
            for (int64_t i0 = n_dims; i0 < ne0; ++i0) {
                y[i0] = *x(i0);
            }
        }
    }
}

template <typename T>
void alibi(const ggml_v3_tensor * src0, ggml_v3_tensor * dst) {
    GGML_V3_SHAPE(src0, 0);
    GGML_V3_SHAPE(dst, );
    const int n_head = ggml_v3_get_op_params_i32(dst, 1);
    const float max_bias = ggml_v3_get_op_params_f32(dst, 2);
    GGML_V3_ASSERT(n_head == ne2);
    const int h = 1 << int(std::floor(std::log2(float(n_head))));
    const float m0 = std::pow(2.0f, -max_bias / float(h));
    const float m1 = std::pow(2.0f, -(max_bias / 2.0f) / float(h));
    // The slope is the head's (index 2); every sequence of dimension 3 repeats the heads.
    for (int64_t i3 = 0; i3 < ne3; ++i3) {
        for (int64_t k = 0; k < ne2; ++k) {
            const float m_k = k < h ? std::pow(m0, float(k + 1)) : std::pow(m1, float(2 * (k - h) + 1));
            for (int64_t j = 0; j < ne1; ++j) {
                for (int64_t i = 0; i < ne0; ++i) {
                    const size_t offs = size_t(i) * nb0 + size_t(j) * nb1 + size_t(k) * nb2 + size_t(i3) * nb3;
                    store(at<T>(dst->data, offs), load(at<T>(src0->data, offs)) + float(i) * m_k);
                }
            }
        }
    }
}

} // namespace

extern "C" {

void ggml_v3_compute_forward_rope_f32(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                      const ggml_v3_tensor * src1, ggml_v3_tensor * dst, bool forward) {
    const size_t nb00 = src0->nb[0];
    GGML_V3_ASSERT(nb00 == sizeof(float));
    rope<float>(params, src0, src1, dst, forward);
}

void ggml_v3_compute_forward_rope_f16(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                      const ggml_v3_tensor * src1, ggml_v3_tensor * dst, bool forward) {
    const size_t nb0 = dst->nb[0];
    GGML_V3_ASSERT(nb0 == sizeof(ggml_v3_fp16_t));
    rope<ggml_v3_fp16_t>(params, src0, src1, dst, forward);
}

void ggml_v3_compute_forward_alibi(const ggml_v3_compute_params * params, const ggml_v3_tensor * src0,
                                   ggml_v3_tensor * dst) {
    if (!is_compute(params)) {
        return;
    }
    const size_t nb0 = src0->nb[0];
    switch (int(src0->type)) {
    case GGML_V3_TYPE_F32:
        GGML_V3_ASSERT(nb0 == sizeof(float));
        alibi<float>(src0, dst);
        break;
    case GGML_V3_TYPE_F16:
        GGML_V3_ASSERT(nb0 == sizeof(ggml_v3_fp16_t));
        alibi<ggml_v3_fp16_t>(src0, dst);
        break;
    case 4: case 5: // the two retired type numbers
        break;
    default:
        GGML_V3_ASSERT(false);
    }
}

} // extern "C"
