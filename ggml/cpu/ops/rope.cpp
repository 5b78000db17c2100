// ROPE and ROPE_BACK: rotary position embedding of F32 or F16 rows in the normal (adjacent pairs),
// NeoX (pairs half a rotation apart) and ChatGLM (two position streams) forms, with YaRN context
// extension, optional frequency factors (NeoX) and the xPos decay (normal form, F32).
// ROPE_BACK is the gradient: the same rotation by the negative angle.
// Relies on ggml_rope_yarn_corr_dims (core) and the per-thread scratch of the work buffer.
#include "ops/rope.h"


#include "ggml-base.h"
#include "ggml-cpu-impl.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <memory>

float ggml_rope_yarn_ramp(float low, float high, int i0) {
    const float y = (float) (i0 / 2 - low) / std::max(0.001f, high - low);
    return 1.0f - std::min(1.0f, std::max(0.0f, y));
}

void ggml_rope_yarn(float theta_extrap, float freq_scale, const float corr_dims[2], int64_t i0,
                    float ext_factor, float mscale, float * cos_out, float * sin_out) {
    const float theta_interp = freq_scale * theta_extrap;
    float theta = theta_interp;
    if (ext_factor != 0.0f) {
        const float ramp_mix = ggml_rope_yarn_ramp(corr_dims[0], corr_dims[1], (int) i0) * ext_factor;
        theta = theta_interp * (1 - ramp_mix) + theta_extrap * ramp_mix;
        // Extrapolated angles sharpen attention; this magnitude correction compensates.
        mscale *= 1.0f + 0.1f * logf(1.0f / freq_scale);
    }
    float s, c;
    sincosf(theta, &s, &c);
    *cos_out = c * mscale;
    *sin_out = s * mscale;
}

void ggml_rope_cache_init(float theta_base, float freq_scale, const float corr_dims[2], int64_t ne0,
                          float ext_factor, float mscale, float * cache, float sin_sign,
                          float theta_scale) {
    float theta = theta_base;
    for (int64_t i0 = 0; i0 < ne0; i0 += 2) {
        ggml_rope_yarn(theta, freq_scale, corr_dims, i0, ext_factor, mscale, &cache[i0], &cache[i0 + 1]);
        cache[i0 + 1] *= sin_sign;
        theta *= theta_scale;
    }
}

namespace {

enum { ROPE_MODE_NEOX = 2, ROPE_MODE_GLM = 4 };

// The node's parameters, decoded once.
struct rope_params {
    int   n_dims, mode, n_ctx, n_ctx_orig;
    float freq_base, freq_scale, ext_factor, attn_factor, beta_fast, beta_slow, xpos_base;
    bool  xpos_down;
};

rope_params read_rope_params(const ggml_tensor * dst) {
    rope_params p;
    const int32_t * op = dst->op_params;
    p.n_dims     = op[1];
    p.mode       = op[2];
    p.n_ctx      = op[3];
    p.n_ctx_orig = op[4];
    memcpy(&p.freq_base,   op + 5,  sizeof(float));
    memcpy(&p.freq_scale,  op + 6,  sizeof(float));
    memcpy(&p.ext_factor,  op + 7,  sizeof(float));
    memcpy(&p.attn_factor, op + 8,  sizeof(float));
    memcpy(&p.beta_fast,   op + 9,  sizeof(float));
    memcpy(&p.beta_slow,   op + 10, sizeof(float));
    memcpy(&p.xpos_base,   op + 11, sizeof(float));
    p.xpos_down = *(const uint8_t *) (op + 12) != 0;
    return p;
}

// What an angle table of the normal or the NeoX form (without frequency factors) is computed
// from: its first angle (the position), the node's angle parameters and the table's length. All
// fields are 32-bit, so two keys are equal exactly when their bytes are.
struct angle_key {
    float   theta_base, freq_scale, corr_dims[2], ext_factor, mscale, sin_sign, theta_scale;
    int32_t is_neox, n_floats;

    bool operator==(const angle_key & o) const { return memcmp(this, &o, sizeof(*this)) == 0; }
};
static_assert(sizeof(angle_key) == 10 * 4, "angle_key must have no padding");

void fill_angles(const angle_key & k, float * cache) {
    if (!k.is_neox) {
        ggml_rope_cache_init(k.theta_base, k.freq_scale, k.corr_dims, k.n_floats, k.ext_factor, k.mscale, cache,
                             k.sin_sign, k.theta_scale);
        return;
    }
    float theta = k.theta_base;
    for (int32_t ic = 0; ic < k.n_floats; ic += 2) {
        ggml_rope_yarn(theta, k.freq_scale, k.corr_dims, ic, k.ext_factor, k.mscale, &cache[ic], &cache[ic + 1]);
        cache[ic + 1] *= k.sin_sign;
        theta *= k.theta_scale;
    }
}

// The tables each thread computed last, one per position modulo the slots that tables of the
// current length leave. A decoding step rotates the queries and the keys of every layer at one
// position with the same parameters: 2 x n_layer nodes ask for one table, and each costs a sine and
// cosine per pair (most of a one-token ROPE node's time); a prompt's nodes ask for the same tables
// of all its positions. Allocated on a thread's first ROPE node, so only the compute threads hold one.
struct angle_memo {
    static constexpr int32_t k_floats    = 8192; // of all tables
    static constexpr int32_t k_max_slots = 256;
    int32_t   n_floats = 0; // of every table held; 0 before the first
    angle_key keys[k_max_slots];
    bool      is_valid[k_max_slots] = {};
    float     tables[k_floats];
};
thread_local std::unique_ptr<angle_memo> t_angle_memo;

// The table of key k: the memo's if it holds it or can take it, else computed into cache.
const float * angles_of(const angle_key & k, float * cache) {
    if (k.n_floats <= 0 || k.n_floats > angle_memo::k_floats) {
        fill_angles(k, cache);
        return cache;
    }
    if (!t_angle_memo) {
        t_angle_memo = std::make_unique<angle_memo>();
    }
    angle_memo & m = *t_angle_memo;
    if (m.n_floats != k.n_floats) {
        // Tables of another length lie across the slots of this one: none is kept.
        std::fill(std::begin(m.is_valid), std::end(m.is_valid), false);
        m.n_floats = k.n_floats;
    }
    const int32_t slots = std::min(angle_memo::k_max_slots, angle_memo::k_floats / k.n_floats);
    // The position, from an int32_t: exact in 64 bits, negative ones too.
    const int32_t slot  = (int32_t) (((int64_t) k.theta_base % slots + slots) % slots);
    float *       table = m.tables + (size_t) slot * k.n_floats;
    if (!m.is_valid[slot] || !(m.keys[slot] == k)) {
        m.is_valid[slot] = false;
        fill_angles(k, table);
        m.keys[slot]     = k;
        m.is_valid[slot] = true;
    }
    return table;
}

// Element access: F32 rows directly, F16 rows through the conversion table.
template <typename T> struct elem;
template <> struct elem<float> {
    static float load(const float * p) { return *p; }
    static void store(float * p, float v) { *p = v; }
};
template <> struct elem<ggml_fp16_t> {
    static float load(const ggml_fp16_t * p) { return GGML_FP16_TO_FP32(*p); }
    static void store(ggml_fp16_t * p, float v) { *p = GGML_FP32_TO_FP16(v); }
};

// Rotates (x[a], x[b]) by the angle whose cosine and sine are c and s.
template <typename T>
inline void rotate(const T * src, T * dst, int64_t a, int64_t b, float c, float s) {
    const float x0 = elem<T>::load(src + a);
    const float x1 = elem<T>::load(src + b);
    elem<T>::store(dst + a, x0 * c - x1 * s);
    elem<T>::store(dst + b, x0 * s + x1 * c);
}

template <typename T>
void rope_impl(const ggml_compute_params * params, ggml_tensor * dst, bool forward) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    const ggml_tensor * src2 = dst->src[2];

    const rope_params rp = read_rope_params(dst);
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const int n_dims = rp.n_dims;

    if (sizeof(T) == sizeof(float)) {
        const size_t nb00 = src0->nb[0];
        GGML_ASSERT(nb00 == sizeof(float));
    } else {
        const size_t nb0 = dst->nb[0];
        GGML_ASSERT(nb0 == sizeof(ggml_fp16_t));
        // Source rows are read as dense runs of halves too.
        GGML_ASSERT(src0->nb[0] == sizeof(ggml_fp16_t));
    }
    GGML_ASSERT(n_dims <= ne0);
    GGML_ASSERT(n_dims % 2 == 0);
    // Rows are rotated (or copied) two elements at a time; one position per index of dimension 2.
    GGML_ASSERT(ne0 % 2 == 0);
    GGML_ASSERT(src1->ne[0] >= ne2);

    const bool is_glm  = (rp.mode & ROPE_MODE_GLM) != 0;
    const bool is_neox = !is_glm && (rp.mode & ROPE_MODE_NEOX) != 0;
    // The ChatGLM form reads four quarters of 2 * n_dims elements.
    GGML_ASSERT(!is_glm || n_dims <= ne0 / 2);

    const float * freq_factors = nullptr;
    if (is_neox) {
        if (src2 != nullptr) {
            GGML_ASSERT(src2->type == GGML_TYPE_F32);
            GGML_ASSERT(src2->ne[0] >= n_dims / 2);
            freq_factors = (const float *) src2->data;
        }
    } else {
        GGML_ASSERT(src2 == NULL && "TODO: freq_factors not implemented for !is_neox");
    }

    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const float theta_scale = powf(rp.freq_base, -2.0f / n_dims);
    float corr_dims[2];
    ggml_rope_yarn_corr_dims(n_dims, rp.n_ctx_orig, rp.freq_base, rp.beta_fast, rp.beta_slow, corr_dims);
    const float sin_sign = forward ? 1.0f : -1.0f;
    const bool use_xpos = sizeof(T) == sizeof(float) && rp.xpos_base != 0.0f;

    const int ith = params->ith;
    const int64_t nr = ggml_nrows(dst);
    const ggml_row_range rr = ggml_block_rows(params, nr);
    const int64_t ir0 = rr.r0, ir1 = rr.r1;

    // Normal and NeoX forms: one angle table per position, shared by all rows (heads) of it.
    float * cache = (float *) params->wdata + (ne0 + 16) * ith;

    const int32_t * pos = (const int32_t *) src1->data;
    const int half = n_dims / 2;

    int64_t ir = 0;
    for (int64_t i3 = 0; i3 < ne3; i3++) {
        for (int64_t i2 = 0; i2 < ne2; i2++) {
            if (ir + ne1 <= ir0 || ir >= ir1) {
                ir += ne1;
                continue;
            }
            const int32_t p = pos[i2];
            const float * angles = cache;
            if (!is_glm && freq_factors == nullptr) {
                const angle_key key = {(float) p, rp.freq_scale, {corr_dims[0], corr_dims[1]}, rp.ext_factor,
                                       rp.attn_factor, sin_sign, theta_scale, is_neox ? 1 : 0,
                                       (int32_t) (is_neox ? n_dims : ne0)};
                angles = angles_of(key, cache);
            } else if (is_neox) {
                // With frequency factors the table is computed here, once for every row (head) of
                // the position.
                float theta = (float) p;
                for (int64_t ic = 0; ic < n_dims; ic += 2) {
                    const float ff = freq_factors[ic / 2];
                    ggml_rope_yarn(theta / ff, rp.freq_scale, corr_dims, ic, rp.ext_factor, rp.attn_factor,
                                   &cache[ic], &cache[ic + 1]);
                    cache[ic + 1] *= sin_sign;
                    theta *= theta_scale;
                }
            }
            for (int64_t i1 = 0; i1 < ne1; i1++, ir++) {
                if (ir < ir0 || ir >= ir1) {
                    continue;
                }
                const T * src = (const T *) ((const char *) src0->data + i1 * src0->nb[1] +
                                             i2 * src0->nb[2] + i3 * src0->nb[3]);
                T * out = (T *) ((char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);

                if (is_glm) {
                    // In 64 bits: an imported node may carry any context length, the lowest too.
                    const float m = (float) ((int64_t) rp.n_ctx - 2);
                    float theta_base  = std::min((float) p, m);
                    float block_theta = std::max((float) p - m, 0.0f);
                    // One pair of the position stream and one of the block stream per step.
                    for (int64_t i0 = 0; i0 < half; i0++) {
                        float s, c, sb, cb;
                        sincosf(theta_base, &s, &c);
                        sincosf(block_theta, &sb, &cb);
                        rotate(src, out, i0, i0 + half, c, s * sin_sign);
                        rotate(src, out, i0 + n_dims, i0 + n_dims + half, cb, sb * sin_sign);
                        theta_base *= theta_scale;
                        block_theta *= theta_scale;
                    }
                    for (int64_t i0 = 2 * n_dims; i0 < ne0; i0++) {
                        out[i0] = src[i0];
                    }
                } else if (is_neox) {
                    for (int64_t k = 0; k < half; k++) {
                        rotate(src, out, k, k + half, angles[2 * k], angles[2 * k + 1]);
                    }
                    for (int64_t i0 = n_dims; i0 < ne0; i0++) {
                        out[i0] = src[i0];
                    }
                } else {
                    // Only the first n_dims values are rotated; the rest of the row passes through.
                    for (int64_t i0 = 0; i0 < n_dims; i0 += 2) {
                        float c = angles[i0], s = angles[i0 + 1];
                        if (use_xpos) {
                            // xPos: a per-pair decay that grows with the position.
                            float zeta = powf((i0 + 0.4f * ne0) / (1.4f * ne0), p / rp.xpos_base);
                            if (rp.xpos_down) {
                                zeta = 1.0f / zeta;
                            }
                            c *= zeta;
                            s *= zeta;
                        }
                        rotate(src, out, i0, i0 + 1, c, s);
                    }
                    for (int64_t i0 = n_dims; i0 < ne0; i0++) {
                        out[i0] = src[i0];
                    }
                }
            }
        }
    }
}

} // namespace

void ggml_compute_forward_rope_f32(const ggml_compute_params * params, ggml_tensor * dst, bool forward) {
    rope_impl<float>(params, dst, forward);
}

void ggml_compute_forward_rope_f16(const ggml_compute_params * params, ggml_tensor * dst, bool forward) {
    rope_impl<ggml_fp16_t>(params, dst, forward);
}
