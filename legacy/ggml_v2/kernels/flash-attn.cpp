// The v2 fused attention (FLASH_ATTN): one query row at a time, its scores against every key kept in
// one scratch row per thread, scaled, causally masked on request, soft-maxed with the half-precision
// exponential table and multiplied by the transposed values, so no attention matrix is made.
// q, k and v are all F32 or all F16; v holds one row per output feature. Offsets are 32-bit ints.
#include "kernels/v2-kernels.h"

#include "kernels/vec.h"

#include <cmath>
#include <type_traits>

namespace {

struct attn_shape {
    int neq0, neq1, neq2, neq3, nek0, nek1, nev0, nev1, ne0, ne1;
    int nbq0, nbq1, nbq2, nbq3, nbk0, nbk1, nbk2, nbk3, nbv0, nbv1, nbv2, nbv3, nb0, nb1, nb2, nb3;
    int nev2, nev3;
};

attn_shape shape_of(const struct ggml_v2_tensor * q, const struct ggml_v2_tensor * k, const struct ggml_v2_tensor * v,
                    const struct ggml_v2_tensor * dst) {
    return {int(q->ne[0]),  int(q->ne[1]),  int(q->ne[2]),  int(q->ne[3]),  int(k->ne[0]),  int(k->ne[1]),
            int(v->ne[0]),  int(v->ne[1]),  int(dst->ne[0]), int(dst->ne[1]), int(q->nb[0]),  int(q->nb[1]),
            int(q->nb[2]),  int(q->nb[3]),  int(k->nb[0]),  int(k->nb[1]),  int(k->nb[2]),  int(k->nb[3]),
            int(v->nb[0]),  int(v->nb[1]),  int(v->nb[2]),  int(v->nb[3]),  int(dst->nb[0]), int(dst->nb[1]),
            int(dst->nb[2]), int(dst->nb[3]), int(v->ne[2]), int(v->ne[3])};
}

// Scale, mask and soft-max of one score row S of M keys (Mup with the padding): masked queries see
// the P past keys and the first iq1 + 1 new ones. The exponential is the table's value at the half
// of S[i] - max; the sum runs in four double partials.
void softmax_scores(float * S, int M, int Mup, int P, int iq1, float scale, bool masked) {
    ggml_v2_vec_scale_f32(M, S, scale);
    if (masked) {
        for (int i = P; i < M; ++i) {
            if (i > P + iq1) {
                S[i] = -INFINITY;
            }
        }
    }
    float max = -INFINITY;
    ggml_v2_vec_max_f32(M, &max, S);
    double sum[GGML_V2_SOFT_MAX_UNROLL] = {0.0, 0.0, 0.0, 0.0};
    for (int i = 0; i < Mup; ++i) {
        if (S[i] == -INFINITY) {
            S[i] = 0.0f;
        } else {
            const float e = ggml_v2_lookup_fp16(ggml_v2_table_exp_f16[ggml_v2_to_fp16(S[i] - max)]);
            sum[i % GGML_V2_SOFT_MAX_UNROLL] += double(e);
            S[i] = e;
        }
    }
    const double total = ((sum[0] + sum[1]) + sum[2]) + sum[3];
    ggml_v2_vec_scale_f32(M, S, float(1.0 / total));
}

// The checks both variants make, in order; elem is the element size of q, k and v.
#define GGML_V2_FLASH_ATTN_CHECKS(elem)        \
    GGML_V2_ASSERT(ne0 == D);                  \
    GGML_V2_ASSERT(ne1 == N);                  \
    GGML_V2_ASSERT(P >= 0);                    \
    GGML_V2_ASSERT(nbq0 == sizeof(elem));      \
    GGML_V2_ASSERT(nbk0 == sizeof(elem));      \
    GGML_V2_ASSERT(nbv0 == sizeof(elem));      \
    GGML_V2_ASSERT(nek0 == D);                 \
    GGML_V2_ASSERT(nev1 == D);                 \
    GGML_V2_ASSERT(nb0 == sizeof(float));      \
    GGML_V2_ASSERT(nb0 <= nb1);                \
    GGML_V2_ASSERT(nb1 <= nb2);                \
    GGML_V2_ASSERT(nb2 <= nb3)

#define GGML_V2_FLASH_ATTN_LOCALS(sh)                                                                      \
    const int neq0 = sh.neq0, neq1 = sh.neq1, neq2 = sh.neq2, neq3 = sh.neq3, nek0 = sh.nek0, nek1 = sh.nek1; \
    const int nev1 = sh.nev1, ne0 = sh.ne0, ne1 = sh.ne1;                                                  \
    const int nbq0 = sh.nbq0, nbq1 = sh.nbq1, nbq2 = sh.nbq2, nbq3 = sh.nbq3;                              \
    const int nbk0 = sh.nbk0, nbk1 = sh.nbk1, nbk2 = sh.nbk2, nbk3 = sh.nbk3;                              \
    const int nbv0 = sh.nbv0, nbv1 = sh.nbv1, nbv2 = sh.nbv2, nbv3 = sh.nbv3;                              \
    const int nb0 = sh.nb0, nb1 = sh.nb1, nb2 = sh.nb2, nb3 = sh.nb3;                                      \
    const int D = neq0, N = neq1, M = nek1, P = M - N;                                                     \
    const int Mup = (M + GGML_V2_SOFT_MAX_UNROLL - 1) / GGML_V2_SOFT_MAX_UNROLL * GGML_V2_SOFT_MAX_UNROLL

// Both variants: T is float or ggml_v2_fp16_t for q, k and v alike. The half variant takes keys and
// output features in pairs where their count is even, so one q row (one S16 row) serves two dots,
// and multiplies v by the probabilities rounded to half.
template <class T>
void flash_attn(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * q,
                const struct ggml_v2_tensor * k, const struct ggml_v2_tensor * v, bool masked,
                struct ggml_v2_tensor * dst) {
    constexpr bool is_half = std::is_same<T, ggml_v2_fp16_t>::value;
    const attn_shape sh = shape_of(q, k, v, dst);
    GGML_V2_FLASH_ATTN_LOCALS(sh);
    // Spelled per variant so that a failed check names the element type.
    if constexpr (is_half) {
        GGML_V2_FLASH_ATTN_CHECKS(ggml_v2_fp16_t);
    } else {
        GGML_V2_FLASH_ATTN_CHECKS(float);
    }
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const auto       rows  = ggml_v2_chunk_rows(neq1 * neq2 * neq3, params->ith, params->nth);
    const float      scale = 1.0f / sqrtf(float(D));
    float *          S     = static_cast<float *>(params->wdata) + params->ith * ((is_half ? 2 : 1) * Mup + 16);
    ggml_v2_fp16_t * S16   = reinterpret_cast<ggml_v2_fp16_t *>(S + Mup); // the half variant's only
    const char *qd = static_cast<const char *>(q->data), *kd = static_cast<const char *>(k->data);
    const char *vd = static_cast<const char *>(v->data);
    char *      dd = static_cast<char *>(dst->data);
    const int   key_step = is_half && M % 2 == 0 ? 2 : 1;
    const int   out_step = is_half && D % 2 == 0 ? 2 : 1;
    for (int ir = rows.ir0; ir < rows.ir1; ++ir) {
        const ggml_v2_row_coords r = ggml_v2_unflatten_row(ir, neq1, neq2);
        for (int i = M; i < Mup; ++i) {
            S[i] = -INFINITY;
        }
        const auto * q_row = reinterpret_cast<const T *>(qd + r.i1 * nbq1 + r.i2 * nbq2 + r.i3 * nbq3);
        for (int ic = 0; ic < M; ic += key_step) {
            const auto * k_row = reinterpret_cast<const T *>(kd + ic * nbk1 + r.i2 * nbk2 + r.i3 * nbk3);
            if constexpr (is_half) {
                if (key_step == 2) {
                    ggml_v2_vec_dot_f16_unroll(D, nbk1, S + ic, k_row, q_row);
                } else {
                    ggml_v2_vec_dot_f16(D, S + ic, k_row, q_row);
                }
            } else {
                ggml_v2_vec_dot_f32(D, S + ic, k_row, q_row);
            }
        }
        softmax_scores(S, M, Mup, P, r.i1, scale, masked);
        if constexpr (is_half) {
            for (int i = 0; i < M; ++i) {
                S16[i] = ggml_v2_to_fp16(S[i]);
            }
        }
        // v may hold fewer planes than q (nothing stops it): a plane of q takes v's plane by remainder.
        const char * v_plane = vd + (r.i2 % sh.nev2) * nbv2 + (r.i3 % sh.nev3) * nbv3;
        for (int ic = 0; ic < D; ic += out_step) {
            const auto * v_row = reinterpret_cast<const T *>(v_plane + ic * nbv1);
            auto *       out   = reinterpret_cast<float *>(dd + ic * nb0 + r.i1 * nb1 + r.i2 * nb2 + r.i3 * nb3);
            if constexpr (is_half) {
                if (out_step == 2) {
                    // The pair's second result goes nb0 bytes after the first: one float on, as asserted.
                    ggml_v2_vec_dot_f16_unroll(M, nbv1, out, v_row, S16);
                } else {
                    ggml_v2_vec_dot_f16(M, out, v_row, S16);
                }
            } else {
                ggml_v2_vec_dot_f32(M, out, v_row, S);
            }
        }
    }
}

} // namespace

void ggml_v2_compute_forward_flash_attn_f32(const struct ggml_v2_compute_params * params,
                                            const struct ggml_v2_tensor * q, const struct ggml_v2_tensor * k,
                                            const struct ggml_v2_tensor * v, bool masked, struct ggml_v2_tensor * dst) {
    flash_attn<float>(params, q, k, v, masked, dst);
}

void ggml_v2_compute_forward_flash_attn_f16(const struct ggml_v2_compute_params * params,
                                            const struct ggml_v2_tensor * q, const struct ggml_v2_tensor * k,
                                            const struct ggml_v2_tensor * v, bool masked, struct ggml_v2_tensor * dst) {
    flash_attn<ggml_v2_fp16_t>(params, q, k, v, masked, dst);
}

void ggml_v2_compute_forward_flash_attn(const struct ggml_v2_compute_params * params, const struct ggml_v2_tensor * q,
                                        const struct ggml_v2_tensor * k, const struct ggml_v2_tensor * v, bool masked,
                                        struct ggml_v2_tensor * dst) {
    switch (q->type) {
        case GGML_V2_TYPE_F32: ggml_v2_compute_forward_flash_attn_f32(params, q, k, v, masked, dst); break;
        case GGML_V2_TYPE_F16: ggml_v2_compute_forward_flash_attn_f16(params, q, k, v, masked, dst); break;
        default: GGML_V2_ASSERT(false);
    }
}
