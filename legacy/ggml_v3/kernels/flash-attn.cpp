// Fused attention kernels on the CPU: FLASH_ATTN (scaled dot-product attention, one query row at a
// time with an optional causal mask, without materialising the attention matrix), FLASH_FF (a
// two-layer feed-forward block with GELU in one pass per row) and FLASH_ATTN_BACK (the gradients
// of FLASH_ATTN). Each task keeps one row's scores in its own block of the work buffer, sized by
// the key count, with a cache line between the tasks' blocks.
#include "kernels/kernels-impl.h"

#include <cmath>
#include <limits>

using namespace ggml_v3;

namespace {

// Marks a score that must get no attention weight. exponentiate compares against it exactly and
// writes 0 for it.
const float neg_inf = -std::numeric_limits<float>::infinity();

// Query row r of extents (ne1, ne2) as (i1, i2, i3).
struct row3 {
    int64_t i1, i2, i3;
};
// Peels off the outermost index first. With ne1 = 4 and ne2 = 3, r = 18 gives i3 = 18 / 12 = 1, i2
// = 6 / 4 = 1 and i1 = 6 - 4 = 2.
row3 split_row(int64_t r, int64_t ne1, int64_t ne2) {
    const int64_t i3 = r / (ne2 * ne1);
    const int64_t i2 = (r - i3 * ne2 * ne1) / ne1;
    return { r - i3 * ne2 * ne1 - i2 * ne1, i2, i3 };
}

// The soft-max numerators of S[0..n) (−infinity gives 0), summed in four interleaved double
// accumulators; returns the sum. exp_of forms the exponential of S[i] − max.
template <typename Exp>
double exponentiate(float * S, const float * src, int64_t n, float max, Exp exp_of) {
    // Score i goes to accumulator i % 4, so the order of the additions, and with it the rounding,
    // is fixed by the index.
    double partial[4] = { 0, 0, 0, 0 };
    for (int64_t i = 0; i < n; ++i) {
        if (src[i] == neg_inf) {
            S[i] = 0.0f;
        } else {
            // With the largest score subtracted, the argument is at most 0 and the result at most
            // 1, so large scores cannot overflow. The common factor cancels when the caller
            // divides by the sum. src[i] is read before S[i] is written, so both may be the same
            // array, as in flash_attn.
            S[i] = exp_of(src[i] - max);
            partial[i % 4] += double(S[i]);
        }
    }
    return partial[0] + partial[1] + partial[2] + partial[3];
}

// Returns −infinity for n = 0 or when each score is masked.
float max_of(const float * S, int64_t n) {
    float max = neg_inf;
    for (int64_t i = 0; i < n; ++i) {
        max = std::max(max, S[i]);
    }
    return max;
}

// For each query row: scaled dot products with the keys go into S, soft-max turns them into
// weights in place, and each output component is the dot product of those weights with one row of
// v. is_f16 picks the element type of q, k and v; dst is written as float in both cases.
template <bool is_f16>
void flash_attn(const ggml_v3_compute_params * params, const ggml_v3_tensor * q, const ggml_v3_tensor * k,
                const ggml_v3_tensor * v, bool masked, ggml_v3_tensor * dst) {
    GGML_V3_SHAPE(q, q);
    GGML_V3_SHAPE(k, k);
    GGML_V3_SHAPE(v, v);
    GGML_V3_SHAPE(dst, );
    // D is the row length, N the number of queries and M the number of keys. P counts the keys
    // that precede the first query's own key, so a masked query i1 sees keys 0 to P + i1. With N =
    // 3 and M = 5, P is 2: query 0 sees three keys and query 2 sees all five.
    const int64_t D = neq0, N = neq1, P = nek1 - N, M = nek1;
    GGML_V3_ASSERT(ne0 == D);
    GGML_V3_ASSERT(ne1 == N);
    GGML_V3_ASSERT(P >= 0);
    if (is_f16) {
        GGML_V3_ASSERT(nbq0 == sizeof(ggml_v3_fp16_t));
        GGML_V3_ASSERT(nbk0 == sizeof(ggml_v3_fp16_t));
        GGML_V3_ASSERT(nbv0 == sizeof(ggml_v3_fp16_t));
    } else {
        GGML_V3_ASSERT(nbq0 == sizeof(float));
        GGML_V3_ASSERT(nbk0 == sizeof(float));
        GGML_V3_ASSERT(nbv0 == sizeof(float));
    }
    GGML_V3_ASSERT(nek0 == D);
    // v is stored transposed: its row ic holds component ic for the successive keys. That is why
    // an output component can be one contiguous dot product over the keys.
    GGML_V3_ASSERT(nev1 == D);
    GGML_V3_ASSERT(nb0 == sizeof(float));
    GGML_V3_ASSERT(nb0 <= nb1);
    GGML_V3_ASSERT(nb1 <= nb2);
    GGML_V3_ASSERT(nb2 <= nb3);
    if (!is_compute(params)) {
        return;
    }
    const int64_t Mup = GGML_V3_PAD(M, GGML_V3_SOFT_MAX_UNROLL);
    const float scale = 1.0f / std::sqrt(float(D));
    // The f16 variant puts Mup half floats behind the Mup floats of S, which 2 * Mup floats amply
    // cover. The extra 16 floats (64 bytes) separate neighbouring tasks.
    const int64_t block = is_f16 ? 2 * Mup + 16 : Mup + 16;
    float * S = static_cast<float *>(params->wdata) + block * params->ith;
    ggml_v3_fp16_t * S16 = reinterpret_cast<ggml_v3_fp16_t *>(S + Mup);
    const ggml_v3_vec_dot_t dot = is_f16 ? ggml_v3_vec_dot_f16 : ggml_v3_vec_dot_f32;

    // Query rows of all heads and batches form one flat range. A task writes just the dst rows of
    // its own queries, so tasks share no output.
    const row_range rows = block_rows(neq1 * neq2 * neq3, params->ith, params->nth);
    for (int64_t r = rows.begin; r < rows.end; ++r) {
        const row3 iq = split_row(r, neq1, neq2);
        const char * q_row = at<char>(q->data, iq.i1 * nbq1 + iq.i2 * nbq2 + iq.i3 * nbq3);
        // Keys and values may be shared by several query heads and batches (the constructor lets k
        // divide q in dimensions 2 and 3): head and batch both map by their remainder.
        const int64_t kh = iq.i2 % nek2, vh = iq.i2 % nev2;
        // With nek3 = 1, each batch maps to key batch 0; with nek3 equal to neq3 the remainder
        // changes nothing.
        const int64_t kb = iq.i3 % nek3, vb = iq.i3 % nev3;
        // The f16 kernel takes every key into the products and masks afterwards; the f32 kernel
        // skips the masked keys.
        const int64_t L = !is_f16 && masked ? P + iq.i1 + 1 : M;
        // This has to be redone for each row: the f16 path exponentiates up to Mup and leaves
        // zeros in the padding, which the next row would otherwise count as real scores.
        for (int64_t i = M; i < Mup; ++i) {
            S[i] = neg_inf;
        }
        for (int64_t ic = 0; ic < L; ++ic) {
            dot(int(D), &S[ic], at<char>(k->data, ic * nbk1 + kh * nbk2 + kb * nbk3), q_row);
        }
        ggml_v3_vec_scale_f32(int(L), S, scale);
        // The mask goes on after scaling and before the maximum is taken, so a masked key cannot
        // influence max. For the last query P + i1 + 1 equals M and the loop does nothing.
        const int64_t first_masked = masked ? P + iq.i1 + 1 : M;
        for (int64_t i = std::min(first_masked, M); i < M; ++i) {
            S[i] = neg_inf;
        }
        const float max = max_of(S, L);
        double sum;
        if (is_f16) {
            // The exponential is looked up by the bit pattern of the half float, so the argument
            // is first rounded to half precision. The f32 path below calls std::exp and sums only
            // the L visible keys.
            sum = exponentiate(S, S, Mup, max, [](float x) { return fp16_to_fp32(ggml_v3_table_exp_f16[fp32_to_fp16(x)]); });
        } else {
            sum = exponentiate(S, S, L, max, [](float x) { return std::exp(x); });
        }
        // Dividing by the sum makes the weights add up to 1. Masked entries are either 0 here
        // (f16) or lie beyond L, where the dot products below do not reach.
        ggml_v3_vec_scale_f32(int(L), S, float(1.0 / sum));
        // The f16 dot product needs both operands in half precision, so the finished weights are
        // converted once per query and reused for all D components.
        if (is_f16) {
            for (int64_t i = 0; i < M; ++i) {
                S16[i] = fp32_to_fp16(S[i]);
            }
        }
        for (int64_t ic = 0; ic < D; ++ic) {
            float * out = at<float>(dst->data, ic * nb0 + iq.i1 * nb1 + iq.i2 * nb2 + iq.i3 * nb3);
            const char * v_row = at<char>(v->data, ic * nbv1 + vh * nbv2 + vb * nbv3);
            dot(int(L), out, v_row, is_f16 ? static_cast<const void *>(S16) : static_cast<const void *>(S));
        }
    }
}

// The mask switch is operator parameter 0 of dst; the forward and backward kernels both read it
// here, and a value other than 0 or 1 stops the run.
int masked_flag(const ggml_v3_tensor * dst) {
    const int32_t t = ggml_v3_get_op_params_i32(dst, 0);
    GGML_V3_ASSERT(t == 0 || t == 1);
    return t;
}

} // namespace

extern "C" {

// The type of q alone selects the variant; flash_attn then asserts that the elements of k and v
// are packed at that type's size.
void ggml_v3_compute_forward_flash_attn(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    const bool masked = masked_flag(dst) != 0;
    const ggml_v3_tensor * q = dst->src[0];
    if (q->type == GGML_V3_TYPE_F16) {
        flash_attn<true>(params, q, dst->src[1], dst->src[2], masked, dst);
    } else if (q->type == GGML_V3_TYPE_F32) {
        flash_attn<false>(params, q, dst->src[1], dst->src[2], masked, dst);
    } else {
        GGML_V3_ASSERT(false);
    }
}

// Computes c0 · gelu(b0 · a + b1) + c1 for each row of a: b0 takes D inputs to M hidden values and
// c0 takes them back to D. The matrices and a are half floats, the biases and dst are floats.
void ggml_v3_compute_forward_flash_ff(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    const ggml_v3_tensor * a = dst->src[0];
    const ggml_v3_tensor * b0 = dst->src[1];
    const ggml_v3_tensor * b1 = dst->src[2];
    const ggml_v3_tensor * c0 = dst->src[3];
    const ggml_v3_tensor * c1 = dst->src[4];
    if (b0->type != GGML_V3_TYPE_F16) {
        GGML_V3_ASSERT(false);
    }
    GGML_V3_SHAPE(a, a);
    GGML_V3_SHAPE(b0, b0);
    GGML_V3_SHAPE(b1, b1);
    GGML_V3_SHAPE(c0, c0);
    GGML_V3_SHAPE(c1, c1);
    GGML_V3_SHAPE(dst, );
    const int64_t D = nea0, M = neb01;
    GGML_V3_ASSERT(ne0 == nea0);
    GGML_V3_ASSERT(ne1 == nea1);
    GGML_V3_ASSERT(ne2 == nea2);
    GGML_V3_ASSERT(nba0 == sizeof(ggml_v3_fp16_t));
    GGML_V3_ASSERT(nbb00 == sizeof(ggml_v3_fp16_t));
    GGML_V3_ASSERT(nbb10 == sizeof(float));
    GGML_V3_ASSERT(nbc00 == sizeof(ggml_v3_fp16_t));
    GGML_V3_ASSERT(nbc10 == sizeof(float));
    GGML_V3_ASSERT(neb00 == D);
    GGML_V3_ASSERT(neb10 == M);
    GGML_V3_ASSERT(neb11 == 1);
    GGML_V3_ASSERT(nec00 == M);
    GGML_V3_ASSERT(nec01 == D);
    GGML_V3_ASSERT(nec10 == D);
    GGML_V3_ASSERT(nec11 == 1);
    GGML_V3_ASSERT(nb0 == sizeof(float));
    GGML_V3_ASSERT(nb0 <= nb1);
    GGML_V3_ASSERT(nb1 <= nb2);
    GGML_V3_ASSERT(nb2 <= nb3);
    if (!is_compute(params)) {
        return;
    }
    // Each task has M floats for the hidden sums, then M half floats for the activations, inside a
    // block of 2 * M + 16 floats.
    float * S = static_cast<float *>(params->wdata) + (2 * M + 16) * params->ith;
    ggml_v3_fp16_t * S16 = reinterpret_cast<ggml_v3_fp16_t *>(S + M);
    const float * bias1 = static_cast<const float *>(b1->data);
    const float * bias2 = static_cast<const float *>(c1->data);
    const row_range rows = block_rows(nea1 * nea2 * nea3, params->ith, params->nth);
    for (int64_t r = rows.begin; r < rows.end; ++r) {
        const row3 ia = split_row(r, nea1, nea2);
        const char * a_row = at<char>(a->data, ia.i1 * nba1 + ia.i2 * nba2 + ia.i3 * nba3);
        // Weights with fewer planes than a (one matrix for every row, as the constructor allows) are
        // shared: a plane maps to its remainder.
        const char * b0_plane = at<char>(b0->data, (ia.i2 % neb02) * nbb02 + (ia.i3 % neb03) * nbb03);
        const char * c0_plane = at<char>(c0->data, (ia.i2 % nec02) * nbc02 + (ia.i3 % nec03) * nbc03);
        // The bias is added in float before rounding, because the GELU table is indexed by the
        // half float's bit pattern. Its result is already in the format the second dot product
        // needs.
        for (int64_t ic = 0; ic < M; ++ic) {
            ggml_v3_vec_dot_f16(int(D), &S[ic], b0_plane + ic * nbb01, a_row);
            S[ic] += bias1[ic];
            S16[ic] = ggml_v3_table_gelu_f16[fp32_to_fp16(S[ic])];
        }
        float * out = at<float>(dst->data, ia.i1 * nb1 + ia.i2 * nb2 + ia.i3 * nb3);
        // The dot product overwrites its target, so dst needs no clearing, and the second bias can
        // only be added after it.
        for (int64_t ic = 0; ic < D; ++ic) {
            ggml_v3_vec_dot_f16(int(M), at<float>(out, size_t(ic) * nb0),
                                c0_plane + ic * nbc01, S16);
        }
        for (int64_t ic = 0; ic < D; ++ic) {
            out[ic] += bias2[ic];
        }
    }
}

// d is the gradient with respect to the attention output, D by N per head. Each query row's
// weights are recomputed, and its contributions are added to three gradients packed into dst. The
// INIT pass must therefore have zeroed dst before the compute pass adds to it.
void ggml_v3_compute_forward_flash_attn_back(const ggml_v3_compute_params * params, ggml_v3_tensor * dst) {
    const bool masked = masked_flag(dst) != 0;
    const ggml_v3_tensor * q = dst->src[0];
    const ggml_v3_tensor * k = dst->src[1];
    const ggml_v3_tensor * v = dst->src[2];
    const ggml_v3_tensor * d = dst->src[3];
    if (q->type != GGML_V3_TYPE_F32) {
        GGML_V3_ASSERT(false);
    }
    GGML_V3_SHAPE(q, q);
    GGML_V3_SHAPE(k, k);
    GGML_V3_SHAPE(v, v);
    GGML_V3_SHAPE(d, d);
    GGML_V3_SHAPE(dst, );
    const int64_t D = neq0, N = neq1, M = nek1, P = M - N;
    GGML_V3_ASSERT(P >= 0);
    GGML_V3_ASSERT(nbq0 == sizeof(float));
    GGML_V3_ASSERT(nbk0 == sizeof(float));
    GGML_V3_ASSERT(nbv0 == sizeof(float));
    GGML_V3_ASSERT(nek0 == D);
    GGML_V3_ASSERT(nev1 == D);
    GGML_V3_ASSERT(ned0 == D);
    GGML_V3_ASSERT(ned1 == N);
    GGML_V3_ASSERT(nb0 == sizeof(float));
    GGML_V3_ASSERT(nb0 <= nb1);
    GGML_V3_ASSERT(nb1 <= nb2);
    GGML_V3_ASSERT(nb2 <= nb3);
    if (params->type == GGML_V3_TASK_INIT) {
        // One task clears the whole buffer, since gradients of all tasks are accumulated in it.
        if (params->ith == 0) {
            std::memset(dst->data, 0, sizeof(float) * size_t(ne0 * ne1 * ne2 * ne3));
        }
        return;
    }
    if (params->type == GGML_V3_TASK_FINALIZE) {
        return;
    }
    const ggml_v3_type result_type = dst->type;
    GGML_V3_ASSERT(ggml_v3_blck_size(result_type) == 1);

    // grad q, grad k and grad v, dense in the extents of q, k and v, 16-byte aligned one after another.
    const size_t offs_k = GGML_V3_PAD(sizeof(float) * size_t(ggml_v3_nelements(q)), 16);
    // For 9 elements in q and 15 in k, the 36 bytes of grad q are padded to 48, so grad k starts
    // at 48; its 60 bytes are padded to 64, so grad v starts at 112. A reader of dst has to use
    // the same offsets.
    const size_t offs_v = offs_k + GGML_V3_PAD(sizeof(float) * size_t(ggml_v3_nelements(k)), 16);
    char * grad = static_cast<char *>(dst->data);
    // The gradient rows are addressed by extents, not by the strides of q, k and v, which may be
    // views with gaps.
    auto grad_q = [&](int64_t i1, int64_t i2, int64_t i3) { return at<float>(grad, 4 * size_t(((i3 * neq2 + i2) * neq1 + i1) * neq0)); };
    auto grad_k = [&](int64_t i1, int64_t i2, int64_t i3) { return at<float>(grad, offs_k + 4 * size_t(((i3 * nek2 + i2) * nek1 + i1) * nek0)); };
    auto grad_v = [&](int64_t i1, int64_t i2, int64_t i3) { return at<float>(grad, offs_v + 4 * size_t(((i3 * nev2 + i2) * nev1 + i1) * nev0)); };
    auto q_row = [&](int64_t i1, int64_t i2, int64_t i3) { return at<float>(q->data, i1 * nbq1 + i2 * nbq2 + i3 * nbq3); };
    auto k_row = [&](int64_t i1, int64_t i2, int64_t i3) { return at<float>(k->data, i1 * nbk1 + i2 * nbk2 + i3 * nbk3); };
    auto v_row = [&](int64_t i1, int64_t i2, int64_t i3) { return at<float>(v->data, i1 * nbv1 + i2 * nbv2 + i3 * nbv3); };
    auto d_at = [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        return *at<float>(d->data, i0 * nbd0 + i1 * nbd1 + i2 * nbd2 + i3 * nbd3);
    };

    const int64_t Mup = GGML_V3_PAD(M, GGML_V3_SOFT_MAX_UNROLL);
    // Both scratch rows get mxDM + 16 floats. With D = 64 and Mup = 32, SM starts 80 floats after
    // S and the next task's S after 160.
    const int64_t mxDM = std::max(D, Mup);
    float * S = static_cast<float *>(params->wdata) + 2 * (mxDM + 16) * params->ith;
    float * SM = S + mxDM + 16;
    const float scale = 1.0f / std::sqrt(float(D));
    const int64_t Hk = nek2;
    // Number of query heads that share one key head. With 8 query heads and 2 key heads it is 4,
    // and key head 1 serves query heads 1, 3, 5 and 7, matching the remainder mapping in
    // flash_attn.
    const int64_t nrep = neq2 / Hk;

    // Tasks own key heads (with every query head that reads them), so gradient rows stay disjoint.
    const row_range rows = block_rows(Hk * nek3, params->ith, params->nth);
    for (int64_t r = rows.begin; r < rows.end; ++r) {
        const int64_t ik3 = r / Hk, ik2 = r - ik3 * Hk;
        for (int64_t irep = 0; irep < nrep; ++irep) {
            const int64_t iq2 = ik2 + irep * Hk, iq3 = ik3;
            for (int64_t iq1 = 0; iq1 < N; ++iq1) {
                const int64_t L = masked ? P + iq1 + 1 : M;
                for (int64_t i = M; i < Mup; ++i) {
                    S[i] = neg_inf;
                }
                for (int64_t ic = 0; ic < L; ++ic) {
                    ggml_v3_vec_dot_f32(int(D), &S[ic], k_row(ic, ik2, ik3), q_row(iq1, iq2, iq3));
                }
                ggml_v3_vec_scale_f32(int(L), S, scale);
                for (int64_t i = L; i < M; ++i) {
                    S[i] = neg_inf;
                }
                const float max = max_of(S, L);
                // The weights go into SM, not in place, so that S is free to be reused as the
                // gradient accumulator below.
                const double sum = exponentiate(SM, S, L, max, [](float x) { return std::exp(x); });
                ggml_v3_vec_scale_f32(int(L), SM, float(1.0 / sum));
                for (int64_t i = L; i < M; ++i) {
                    SM[i] = 0.0f;
                }
                // dS = SM ⊙ (V · d − SM · (V · d)), scaled.
                std::fill(S, S + L, 0.0f);
                // S[i] becomes the sum over components of v times d, which is the gradient with
                // respect to weight i.
                for (int64_t ic = 0; ic < D; ++ic) {
                    const float * vr = v_row(ic, ik2, ik3);
                    const float dv = d_at(ic, iq1, iq2, iq3);
                    for (int64_t i = 0; i < L; ++i) {
                        S[i] = __builtin_fmaf(vr[i], dv, S[i]);
                    }
                }
                // Soft-max backward without building its Jacobian: g is the weighted mean of S.
                // For weights 0.25 and 0.75 and S = 4 and 0, g is 1 and the score gradients become
                // 0.25 * 3 = 0.75 and 0.75 * -1 = -0.75, which sum to zero.
                float g;
                ggml_v3_vec_dot_f32(int(L), &g, SM, S);
                for (int64_t i = 0; i < M; ++i) {
                    S[i] -= g;
                }
                for (int64_t i = 0; i < L; ++i) {
                    S[i] *= SM[i];
                }
                // The scores were multiplied by scale on the way forward, so the chain rule
                // applies the same factor once more.
                ggml_v3_vec_scale_f32(int(L), S, scale);

                float * gq = grad_q(iq1, iq2, iq3);
                const float * qr = q_row(iq1, iq2, iq3);
                // A score is the product of one query and one key, so its gradient flows to q
                // times the key and to k times the query. Both are added, since a query meets many
                // keys and a key row is visited by many queries and by each of the nrep heads.
                for (int64_t ic = 0; ic < L; ++ic) {
                    const float * kr = k_row(ic, ik2, ik3);
                    float * gk = grad_k(ic, ik2, ik3);
                    for (int64_t j = 0; j < D; ++j) {
                        gq[j] = __builtin_fmaf(S[ic], kr[j], gq[j]);
                        gk[j] = __builtin_fmaf(S[ic], qr[j], gk[j]);
                    }
                }
                // Output component ic is the sum of v[ic][i] * SM[i], so the gradient of v uses
                // the weights themselves, not the score gradients in S. Masked keys, from L on,
                // receive nothing.
                for (int64_t ic = 0; ic < D; ++ic) {
                    float * gv = grad_v(ic, ik2, ik3);
                    const float dv = d_at(ic, iq1, iq2, iq3);
                    for (int64_t i = 0; i < L; ++i) {
                        gv[i] = __builtin_fmaf(SM[i], dv, gv[i]);
                    }
                }
            }
        }
    }
}

} // extern "C"
