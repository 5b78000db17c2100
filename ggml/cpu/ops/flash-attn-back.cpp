// FLASH_ATTN_BACK: gradients of q, k and v of the plain (optionally causal) F32 attention
// softmax(q·kᵀ/sqrt(D))·v, recomputing each query row's soft-max. Work is split by key head, so the
// thread that owns a key head writes its key and value gradients and the query gradients of every
// query head mapped onto it. Relies on the F32 dot product and the soft-max row of the vector kernels.
#include "ggml-cpu-impl.h"
#include "vec.h"

#include <math.h>
#include <string.h>

#include <algorithm>

void ggml_compute_forward_flash_attn_back_f32(const ggml_compute_params * params, bool masked, ggml_tensor * dst) {
    const ggml_tensor * q = dst->src[0];
    const ggml_tensor * k = dst->src[1];
    const ggml_tensor * v = dst->src[2]; // M x D: row ic holds value component ic of every key
    const ggml_tensor * d = dst->src[3]; // gradient of the forward result, D x N

    const int64_t D = q->ne[0], N = q->ne[1];
    const int64_t P = k->ne[1] - N;
    const int64_t M = P + N;
    const int64_t Mup = GGML_PAD(M, 4);
    const int64_t mxDM = std::max(D, Mup);

    GGML_ASSERT(P >= 0);
    const size_t nbq0 = q->nb[0], nbk0 = k->nb[0], nbv0 = v->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const int64_t nek0 = k->ne[0], nev1 = v->ne[1], ned0 = d->ne[0], ned1 = d->ne[1];
    GGML_ASSERT(nbq0 == sizeof(float));
    GGML_ASSERT(nbk0 == sizeof(float));
    GGML_ASSERT(nbv0 == sizeof(float));
    GGML_ASSERT(nek0 == D);
    GGML_ASSERT(nev1 == D);
    GGML_ASSERT(ned0 == D);
    GGML_ASSERT(ned1 == N);
    GGML_ASSERT(nb0 == sizeof(float));
    GGML_ASSERT(nb0 <= nb1);
    GGML_ASSERT(nb1 <= nb2);
    GGML_ASSERT(nb2 <= nb3);
    GGML_ASSERT(v->type == GGML_TYPE_F32 && d->type == GGML_TYPE_F32); // q and k: the operand table
    // The node comes only from graphs made by hand or read from files: the loops below index v, d
    // and q by k's key and head counts, so those must be there, and every query head must map onto
    // a key head (a remainder of query heads would get no gradient at all).
    GGML_ASSERT(v->ne[0] == M && k->ne[2] > 0 && q->ne[2] % k->ne[2] == 0 && v->ne[2] == k->ne[2] &&
                d->ne[2] == q->ne[2] &&
                q->ne[3] == k->ne[3] && v->ne[3] == k->ne[3] && d->ne[3] == k->ne[3] &&
                "FLASH_ATTN_BACK: operand shapes do not match");

    if (params->type == GGML_TASK_TYPE_INIT) {
        if (params->ith == 0) {
            memset(dst->data, 0, sizeof(float) * ggml_nelements(dst));
        }
        return;
    }
    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }
    const ggml_type result_type = dst->type;
    GGML_ASSERT(ggml_blck_size(result_type) == 1);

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
    const int ith = params->ith;
    const int64_t nek2 = k->ne[2];
    const int64_t nr = nek2 * k->ne[3];
    const ggml_row_range rr = ggml_block_rows(params, nr);
    const int64_t ir0 = rr.r0, ir1 = rr.r1;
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
                // d's elements are read through its own element stride: only q, k and v rows are dense.
                auto d_at = [&](int64_t ic) { return *at(d, ic, iq1, iq2, i3); };
                for (int64_t ic = 0; ic < D; ic++) {
                    const float * v_row = at(v, 0, ic, iv2, i3);
                    const float dc = d_at(ic);
                    for (int64_t i = 0; i < end; i++) {
                        S[i] += v_row[i] * dc;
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
                    const float dc = d_at(ic);
                    for (int64_t i = 0; i < end; i++) {
                        gv[i] += dc * SM[i];
                    }
                }
            }
        }
    }
}
