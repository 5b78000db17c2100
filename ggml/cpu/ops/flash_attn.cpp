// FLASH_ATTN_EXT: fused attention softmax(q·kᵀ·scale + slope·mask)·v, one query row at a time with
// an online soft-max (running maximum and sum, the accumulator rescaled only when the maximum
// grows), so the attention matrix is never formed. Keys are dotted in their own type after the
// query is converted to the key type's dot-product partner; values are accumulated in F32.
// FLASH_ATTN_BACK: gradients of q, k and v of the plain (optionally causal) F32 attention.
// Relies on the type traits (to_float, from_float, vec_dot) and the vector kernels.
#include "ops/alibi.h"

#include "ggml-base.h"
#include "ggml-cpu-impl.h"
#include "vec.h"

#include <math.h>
#include <string.h>

#include <algorithm>

namespace {

// Query conversion and key dot product for one key type. F32 keys have no conversion routine in
// the traits; their query row is used as it is.
struct key_ops {
    ggml_from_float_t q_from_float;
    ggml_vec_dot_t    vec_dot;
};

key_ops key_ops_for(enum ggml_type k_type) {
    const ggml_type_traits_t kt = ggml_internal_get_type_traits(k_type);
    key_ops ops = { nullptr, kt.vec_dot };
    if (k_type != GGML_TYPE_F32) {
        ops.q_from_float = ggml_internal_get_type_traits(kt.vec_dot_type).from_float;
        GGML_ASSERT(ops.q_from_float != nullptr && "key type without a query conversion");
    }
    GGML_ASSERT(ops.vec_dot != nullptr && "key type without a dot product");
    return ops;
}

// y += x·v for a row of half-precision x, widened in registers (exact) and accumulated in F32.
template <class S>
void mad_f16_to_f32(int64_t n, float * y, const ggml_fp16_t * x, float v) {
    const typename S::vf vv = S::set1(v);
    int64_t i = 0;
    for (; i + S::width <= n; i += S::width) {
        S::store(y + i, S::fma(S::load_f16(x + i), vv, S::load(y + i)));
    }
    for (; i < n; i++) {
        y[i] = fmaf(simd::scalar::load_f16(x + i), v, y[i]);
    }
}

// acc = acc·ms + v·vs over D values, v in F16, F32 or (through to_float into v32) any type.
inline void accumulate_value(float * acc, const void * v, enum ggml_type v_type, ggml_to_float_t v_to_float,
                             float * v32, int64_t D, float ms, float vs) {
    if (ms != 1.0f) {
        ggml_vec_scale_f32((int) D, acc, ms);
    }
    if (v_type == GGML_TYPE_F16) {
        mad_f16_to_f32<simd::native>(D, acc, (const ggml_fp16_t *) v, vs);
        return;
    }
    const float * vf = (const float *) v;
    if (v_type != GGML_TYPE_F32) {
        v_to_float(v, v32, D);
        vf = v32;
    }
    for (int64_t i = 0; i < D; i++) {
        acc[i] += vf[i] * vs;
    }
}

} // namespace

void ggml_compute_forward_flash_attn_ext_f16(const ggml_compute_params * params, const ggml_tensor * q,
                                             const ggml_tensor * k, const ggml_tensor * v,
                                             const ggml_tensor * mask, ggml_tensor * dst) {
    const int64_t D = q->ne[0], N = q->ne[1];
    const int64_t neq2 = q->ne[2], neq3 = q->ne[3];
    const int64_t n_kv = k->ne[1];

    GGML_ASSERT(dst->ne[0] == D);
    GGML_ASSERT(dst->ne[2] == N);
    GGML_ASSERT(q->nb[0] == ggml_type_size(q->type));
    GGML_ASSERT(k->nb[0] == ggml_type_size(k->type));
    GGML_ASSERT(v->nb[0] == ggml_type_size(v->type));
    GGML_ASSERT(k->ne[0] == D);
    GGML_ASSERT(v->ne[0] == D);
    GGML_ASSERT(dst->nb[0] == sizeof(float));
    GGML_ASSERT(dst->nb[0] <= dst->nb[1]);
    GGML_ASSERT(dst->nb[1] <= dst->nb[2]);
    GGML_ASSERT(dst->nb[2] <= dst->nb[3]);
    // The query rows are read as floats and the mask as one half-precision value per key.
    GGML_ASSERT(q->type == GGML_TYPE_F32);
    if (mask) {
        GGML_ASSERT(mask->type == GGML_TYPE_F16);
        GGML_ASSERT(mask->ne[0] >= n_kv);
        GGML_ASSERT(mask->ne[1] >= N);
    }

    const int64_t rk2 = neq2 / k->ne[2], rk3 = neq3 / k->ne[3];
    const int64_t rv2 = neq2 / v->ne[2], rv3 = neq3 / v->ne[3];

    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    float scale, max_bias;
    memcpy(&scale, dst->op_params + 0, sizeof(float));
    memcpy(&max_bias, dst->op_params + 1, sizeof(float));
    const ggml_alibi alibi = ggml_alibi_init((uint32_t) neq2, max_bias);

    const key_ops kops = key_ops_for(k->type);
    const ggml_to_float_t v_to_float = ggml_internal_get_type_traits(v->type).to_float;
    GGML_ASSERT((v->type == GGML_TYPE_F16 || v->type == GGML_TYPE_F32 || v_to_float != nullptr) &&
                "value type without a conversion to float");

    const int ith = params->ith, nth = params->nth;
    const int64_t nr = N * neq2 * neq3;
    const int64_t dr = (nr + nth - 1) / nth;
    const int64_t ir0 = dr * ith;
    const int64_t ir1 = std::min(ir0 + dr, nr);

    float * acc = (float *) params->wdata + ith * (3 * D + 16); // D accumulated values
    float * v32 = acc + D;                                       // D converted values
    void * q_conv = acc + 2 * D;                                 // query in the key's dot type

    for (int64_t ir = ir0; ir < ir1; ir++) {
        const int64_t iq3 = ir / (neq2 * N);
        const int64_t iq2 = (ir - iq3 * neq2 * N) / N;
        const int64_t iq1 = ir - iq3 * neq2 * N - iq2 * N;
        const float slope = ggml_alibi_slope(&alibi, (uint32_t) iq2);

        const int64_t ik2 = iq2 / rk2, ik3 = iq3 / rk3;
        const int64_t iv2 = iq2 / rv2, iv3 = iq3 / rv3;

        const float * q_row = (const float *) ((const char *) q->data + iq1 * q->nb[1] + iq2 * q->nb[2] + iq3 * q->nb[3]);
        const void * q_dot = q_row;
        if (kops.q_from_float) {
            kops.q_from_float(q_row, q_conv, D);
            q_dot = q_conv;
        }
        const ggml_fp16_t * mask_row = mask ? (const ggml_fp16_t *) ((const char *) mask->data + iq1 * mask->nb[1]) : nullptr;

        float S = 0.0f;       // running sum of exp(s - M)
        float M = -INFINITY;  // running maximum
        memset(acc, 0, sizeof(float) * D);

        for (int64_t ic = 0; ic < n_kv; ic++) {
            const float mv = mask_row ? slope * GGML_FP16_TO_FP32(mask_row[ic]) : 0.0f;
            if (mv == -INFINITY) {
                continue; // masked keys cost nothing
            }

            float s;
            kops.vec_dot((int) D, &s, 0, (const char *) k->data + ic * k->nb[1] + ik2 * k->nb[2] + ik3 * k->nb[3], 0,
                         q_dot, 0, 1);
            s = fmaf(s, scale, mv);

            float ms = 1.0f, vs = 1.0f;
            if (s > M) {
                ms = expf(M - s);
                M = s;
            } else {
                vs = expf(s - M);
            }
            const void * v_row = (const char *) v->data + ic * v->nb[1] + iv2 * v->nb[2] + iv3 * v->nb[3];
            accumulate_value(acc, v_row, v->type, v_to_float, v32, D, ms, vs);
            S = S * ms + vs;
        }

        float * out = (float *) ((char *) dst->data + (iq3 * dst->ne[2] * dst->ne[1] + iq2 + iq1 * dst->ne[1]) * dst->nb[1]);
        if (S == 0.0f) {
            // Every key masked: the row attends to nothing.
            memset(out, 0, sizeof(float) * D);
            continue;
        }
        const float inv_S = 1.0f / S;
        for (int64_t i = 0; i < D; i++) {
            out[i] = acc[i] * inv_S;
        }
    }
}

void ggml_compute_forward_flash_attn_back_f32(const ggml_compute_params * params, bool masked, ggml_tensor * dst) {
    const ggml_tensor * q = dst->src[0];
    const ggml_tensor * k = dst->src[1];
    const ggml_tensor * v = dst->src[2]; // M x D: row ic holds value component ic of every key
    const ggml_tensor * d = dst->src[3]; // gradient of the forward result, D x N
    if (q->type != GGML_TYPE_F32) {
        GGML_REFUSE();
    }

    const int64_t D = q->ne[0], N = q->ne[1];
    const int64_t P = k->ne[1] - N;
    const int64_t M = P + N;
    const int64_t Mup = GGML_PAD(M, 4);
    const int64_t mxDM = std::max(D, Mup);

    GGML_ASSERT(P >= 0);
    GGML_ASSERT(q->nb[0] == sizeof(float));
    GGML_ASSERT(k->nb[0] == sizeof(float));
    GGML_ASSERT(v->nb[0] == sizeof(float));
    GGML_ASSERT(k->ne[0] == D);
    GGML_ASSERT(v->ne[1] == D);
    GGML_ASSERT(d->ne[0] == D);
    GGML_ASSERT(d->ne[1] == N);
    GGML_ASSERT(dst->nb[0] == sizeof(float));
    GGML_ASSERT(dst->nb[0] <= dst->nb[1]);
    GGML_ASSERT(dst->nb[1] <= dst->nb[2]);
    GGML_ASSERT(dst->nb[2] <= dst->nb[3]);
    GGML_ASSERT(k->type == GGML_TYPE_F32 && v->type == GGML_TYPE_F32 && d->type == GGML_TYPE_F32);

    if (params->type == GGML_TASK_TYPE_INIT) {
        if (params->ith == 0) {
            memset(dst->data, 0, sizeof(float) * ggml_nelements(dst));
        }
        return;
    }
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    GGML_ASSERT(ggml_blck_size(dst->type) == 1);

    // The three gradients lie one after the other in dst, each dense and 16-byte aligned.
    const size_t offs_k = GGML_PAD(ggml_nelements(q) * sizeof(float), GGML_MEM_ALIGN);
    const size_t offs_v = offs_k + GGML_PAD(ggml_nelements(k) * sizeof(float), GGML_MEM_ALIGN);
    GGML_ASSERT(offs_v + ggml_nelements(v) * sizeof(float) <= (size_t) ggml_nelements(dst) * sizeof(float) &&
                "result too small for the three gradients");
    float * grad_q = (float *) dst->data;
    float * grad_k = (float *) ((char *) dst->data + offs_k);
    float * grad_v = (float *) ((char *) dst->data + offs_v);
    auto gq_row = [&](int64_t i1, int64_t i2, int64_t i3) { return grad_q + D * (i1 + N * (i2 + q->ne[2] * i3)); };
    auto gk_row = [&](int64_t i1, int64_t i2, int64_t i3) { return grad_k + D * (i1 + M * (i2 + k->ne[2] * i3)); };
    auto gv_row = [&](int64_t i1, int64_t i2, int64_t i3) {
        return grad_v + v->ne[0] * (i1 + v->ne[1] * (i2 + v->ne[2] * i3));
    };
    auto at = [](const ggml_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        return (const float *) ((const char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3]);
    };

    const float scale = 1.0f / sqrtf((float) D);
    const int ith = params->ith, nth = params->nth;
    const int64_t nek2 = k->ne[2];
    const int64_t nr = nek2 * k->ne[3];
    const int64_t dr = (nr + nth - 1) / nth;
    const int64_t ir0 = dr * ith;
    const int64_t ir1 = std::min(ir0 + dr, nr);
    const int64_t nrep = q->ne[2] / nek2;

    float * S = (float *) params->wdata + 2 * ith * (mxDM + 16);
    float * SM = S + mxDM + 16;

    for (int64_t ir = ir0; ir < ir1; ir++) {
        const int64_t ik3 = ir / nek2, ik2 = ir - ik3 * nek2;
        const int64_t i3 = ik3, iv2 = ik2;
        for (int64_t irep = 0; irep < nrep; irep++) {
            const int64_t iq2 = ik2 + irep * nek2;
            for (int64_t iq1 = 0; iq1 < N; iq1++) {
                const int64_t end = masked ? P + iq1 + 1 : M;
                const float * q_row = at(q, 0, iq1, iq2, i3);

                for (int64_t i = M; i < Mup; i++) {
                    S[i] = -INFINITY;
                }
                for (int64_t ic = 0; ic < end; ic++) {
                    ggml_vec_dot_f32((int) D, &S[ic], 0, at(k, 0, ic, ik2, ik3), 0, q_row, 0, 1);
                    S[ic] *= scale;
                }
                for (int64_t i = end; i < M; i++) {
                    S[i] = -INFINITY;
                }

                float max = -INFINITY;
                for (int64_t i = 0; i < end; i++) {
                    max = std::max(max, S[i]);
                }
                const ggml_float sum = ggml_vec_soft_max_f32((int) Mup, SM, S, max);
                const float inv = (float) (1.0 / sum);
                for (int64_t i = 0; i < end; i++) {
                    SM[i] *= inv;
                }

                // S = v·d: the gradient of the soft-max output.
                for (int64_t i = 0; i < end; i++) {
                    S[i] = 0.0f;
                }
                const float * d_row = at(d, 0, iq1, iq2, i3);
                for (int64_t ic = 0; ic < D; ic++) {
                    const float * v_row = at(v, 0, ic, iv2, i3);
                    for (int64_t i = 0; i < end; i++) {
                        S[i] += v_row[i] * d_row[ic];
                    }
                }
                // Through the soft-max: S = SM ∘ (S - SM·S), then through the scale.
                float dot = 0.0f;
                ggml_vec_dot_f32((int) end, &dot, 0, SM, 0, S, 0, 1);
                for (int64_t i = 0; i < end; i++) {
                    S[i] = (S[i] - dot) * SM[i] * scale;
                }

                float * gq = gq_row(iq1, iq2, i3);
                for (int64_t ic = 0; ic < end; ic++) {
                    const float * k_row = at(k, 0, ic, ik2, ik3);
                    for (int64_t i = 0; i < D; i++) {
                        gq[i] += S[ic] * k_row[i];
                    }
                }
                for (int64_t ic = 0; ic < end; ic++) {
                    float * gk = gk_row(ic, ik2, ik3);
                    for (int64_t i = 0; i < D; i++) {
                        gk[i] += S[ic] * q_row[i];
                    }
                }
                for (int64_t ic = 0; ic < D; ic++) {
                    float * gv = gv_row(ic, iv2, i3);
                    for (int64_t i = 0; i < end; i++) {
                        gv[i] += d_row[ic] * SM[i];
                    }
                }
            }
        }
    }
}
