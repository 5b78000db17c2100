// One decoding step of a tiny LLaMA-shaped model on the v3 library, built with the operation
// constructors and computed by worker threads: token embeddings from Q4_0 rows, RMS norms, products
// with Q4_0, Q8_0 and F16 weights, RoPE, keys and values written into an f16 cache, causal soft-max
// attention over past and new positions, SiLU feed-forward and residual additions. Checked against a
// plain double-precision evaluation of the same step, and for equal bits at every thread count.
#include "abs-diff.h"
#include "kernel_helpers.h"

#include <cmath>

namespace {

using namespace v3_kernels_test;

// The row length of the quantised weights is n_embd, and it must stay a multiple of the 32 values
// that a Q4_0 or Q8_0 block holds. Here hd is 64 / 4 = 16, which must be even because RoPE rotates
// pairs.
constexpr int64_t n_embd = 64, n_head = 4, hd = n_embd / n_head, n_ff = 96, n_vocab = 10;
// n_kv is 2 + 3 = 5 and must not exceed n_ctx, or the cache views below would reach past the
// tensors.
constexpr int64_t n_ctx = 8, n_past = 2, N = 3, n_kv = n_past + N;
constexpr float eps = 1e-5f;

// Plain pointers that free nothing. The shapes are in ggml order, with the fastest-running
// dimension first, so a matrix is [inputs, outputs].
struct weights {
    ggml_v3_tensor * tok_embd; // Q4_0 [n_embd, n_vocab]
    ggml_v3_tensor * attn_norm, * ffn_norm; // F32 [n_embd]
    ggml_v3_tensor * wq, * wo, * w3; // Q4_0
    ggml_v3_tensor * wk, * w1;       // Q8_0
    ggml_v3_tensor * wv, * w2;       // F16
    // Channel c of position p is key element p * n_embd + c but value element c * n_ctx + p. For p
    // = 2 and c = 5 that is 133 and 42. The reference code indexes its copies by the same two
    // formulas.
    ggml_v3_tensor * k_cache, * v_cache; // F16 [n_embd * n_ctx]: keys by position, values by channel
};

class StepGraph : public KernelTest {
protected:
    // Fills an F32 tensor from the seed and, for another type, lets the library's own copy kernel
    // convert it on one thread. The converted tensor therefore carries real rounding, which
    // rows_of later reads back.
    ggml_v3_tensor * weight(ggml_v3_type type, int64_t ne0, int64_t ne1, uint32_t seed, float scale) {
        ggml_v3_tensor * f = tensor(GGML_V3_TYPE_F32, { ne0, ne1 });
        fill(f, seed, scale);
        if (type == GGML_V3_TYPE_F32) return f;
        ggml_v3_tensor * w = tensor(type, { ne0, ne1 });
        run_phases(GGML_V3_OP_CPY, 1, sizeof(float) * size_t(ne0 + 16), [&](const ggml_v3_compute_params * p) { ggml_v3_compute_forward_dup(p, f, w); });
        return w;
    }

    // Each tensor gets its own seed, so that swapping two weights of equal shape changes the
    // result. The caches are filled over the whole context: positions 0 and 1 serve as the past, 2
    // to 4 are overwritten by the step, and 5 to 7 lie outside the views that attention reads.
    weights make_weights() {
        weights w;
        w.tok_embd = weight(GGML_V3_TYPE_Q4_0, n_embd, n_vocab, 1, 1.0f);
        w.attn_norm = weight(GGML_V3_TYPE_F32, n_embd, 1, 2, 1.0f);
        w.ffn_norm = weight(GGML_V3_TYPE_F32, n_embd, 1, 3, 1.0f);
        w.wq = weight(GGML_V3_TYPE_Q4_0, n_embd, n_embd, 4, 0.25f);
        w.wk = weight(GGML_V3_TYPE_Q8_0, n_embd, n_embd, 5, 0.25f);
        w.wv = weight(GGML_V3_TYPE_F16, n_embd, n_embd, 6, 0.25f);
        w.wo = weight(GGML_V3_TYPE_Q4_0, n_embd, n_embd, 7, 0.25f);
        w.w1 = weight(GGML_V3_TYPE_Q8_0, n_embd, n_ff, 8, 0.25f);
        w.w3 = weight(GGML_V3_TYPE_Q4_0, n_embd, n_ff, 9, 0.25f);
        w.w2 = weight(GGML_V3_TYPE_F16, n_ff, n_embd, 10, 0.25f);
        w.k_cache = weight(GGML_V3_TYPE_F16, n_embd * n_ctx, 1, 11, 1.0f);
        w.v_cache = weight(GGML_V3_TYPE_F16, n_embd * n_ctx, 1, 12, 1.0f);
        return w;
    }

    // The step as the older LLaMA engine records it.
    ggml_v3_tensor * build(ggml_v3_context * ctx, ggml_v3_cgraph * gf, const weights & w, ggml_v3_tensor * tokens,
                           ggml_v3_tensor * pos) {
        // inpL stays in use after the norm, because the first residual addition needs the
        // embeddings as they were looked up.
        ggml_v3_tensor * inpL = ggml_v3_get_rows(ctx, w.tok_embd, tokens);
        ggml_v3_tensor * cur = ggml_v3_mul(ctx, ggml_v3_rms_norm(ctx, inpL, eps), w.attn_norm);
        // RoPE wants one position per entry of dimension 2, so the product is first split into
        // [16, 4, 3], matching the three entries of pos.
        ggml_v3_tensor * Qcur = ggml_v3_rope(ctx, ggml_v3_reshape_3d(ctx, ggml_v3_mul_mat(ctx, w.wq, cur), hd, n_head, N), pos, int(hd), 0, 0);
        ggml_v3_tensor * Kcur = ggml_v3_rope(ctx, ggml_v3_reshape_3d(ctx, ggml_v3_mul_mat(ctx, w.wk, cur), hd, n_head, N), pos, int(hd), 0, 0);
        // Transposed to [N, n_embd], the shape of the value cache view it is copied into.
        ggml_v3_tensor * Vcur = ggml_v3_transpose(ctx, ggml_v3_reshape_2d(ctx, ggml_v3_mul_mat(ctx, w.wv, cur), n_embd, N));
        const size_t es = sizeof(ggml_v3_fp16_t);
        // The new keys are one contiguous run of 192 elements, starting 2 * 64 * 2 = 256 bytes in,
        // after the two past positions.
        ggml_v3_tensor * k = ggml_v3_view_1d(ctx, w.k_cache, N * n_embd, es * n_embd * n_past);
        // The new values are scattered: three neighbouring elements in each of 64 channel rows,
        // with rows 16 bytes apart and a start 4 bytes in.
        ggml_v3_tensor * v = ggml_v3_view_2d(ctx, w.v_cache, N, n_embd, es * n_ctx, es * n_past);
        // Both copies must enter the graph before anything that reads the cache. The reading views
        // have the cache tensor as their source and not these copies, so only the order of
        // expansion puts the writes first.
        ggml_v3_build_forward_expand(gf, ggml_v3_cpy(ctx, Kcur, k));
        ggml_v3_build_forward_expand(gf, ggml_v3_cpy(ctx, Vcur, v));

        // Swapping dimensions 1 and 2 gives [hd, N, n_head], so that one matrix product handles
        // the heads as a batch.
        ggml_v3_tensor * Q = ggml_v3_permute(ctx, Qcur, 0, 2, 1, 3);
        ggml_v3_tensor * K = ggml_v3_permute(ctx, ggml_v3_reshape_3d(ctx, ggml_v3_view_1d(ctx, w.k_cache, n_kv * n_embd, 0), hd, n_head, n_kv), 0, 2, 1, 3);
        // The scores are [5, 3, 4], key positions by new tokens by heads, and are scaled by 1 /
        // sqrt(16) = 0.25. The mask keeps columns 0 to n_past + t in row t: three for the first
        // token, five for the last. It must precede the soft-max, which turns the minus infinities
        // into zero weights.
        ggml_v3_tensor * KQ = ggml_v3_soft_max(ctx, ggml_v3_diag_mask_inf(ctx, ggml_v3_scale(ctx, ggml_v3_mul_mat(ctx, K, Q), 1.0f / std::sqrt(float(hd))), int(n_past)));
        // Since values lie by channel, a view with 16-byte rows and 256-byte heads already has the
        // [n_kv, hd, n_head] shape the product needs, without a permutation.
        ggml_v3_tensor * V = ggml_v3_view_3d(ctx, w.v_cache, n_kv, hd, n_head, es * n_ctx, es * n_ctx * hd, 0);
        ggml_v3_tensor * KQV = ggml_v3_permute(ctx, ggml_v3_mul_mat(ctx, V, KQ), 0, 2, 1, 3);
        // The permuted result is not contiguous, so it is copied into a fresh tensor, which also
        // joins the four heads of 16 back into rows of 64.
        cur = ggml_v3_cpy(ctx, KQV, ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, n_embd, N));
        ggml_v3_tensor * inpFF = ggml_v3_add(ctx, ggml_v3_mul_mat(ctx, w.wo, cur), inpL);

        cur = ggml_v3_mul(ctx, ggml_v3_rms_norm(ctx, inpFF, eps), w.ffn_norm);
        ggml_v3_tensor * gate = ggml_v3_mul_mat(ctx, w.w3, cur);
        cur = ggml_v3_mul(ctx, ggml_v3_silu(ctx, ggml_v3_mul_mat(ctx, w.w1, cur)), gate);
        ggml_v3_tensor * out = ggml_v3_add(ctx, ggml_v3_mul_mat(ctx, w.w2, cur), inpFF);
        ggml_v3_build_forward_expand(gf, out);
        return out;
    }
};

// Decodes a tensor to doubles through its type's own converter, so the reference works with the
// weights as rounded and their quantisation error does not count. A type without a converter is
// copied as raw floats, which is right just for F32.
std::vector<double> rows_of(const ggml_v3_tensor * w) {
    const int64_t n = ggml_v3_nelements(w);
    std::vector<float> f(n);
    const ggml_v3_type_traits_t t = ggml_v3_internal_get_type_traits(w->type);
    if (t.to_float) t.to_float(w->data, f.data(), int(n));
    else std::memcpy(f.data(), w->data, sizeof(float) * size_t(n));
    return std::vector<double>(f.begin(), f.end());
}

// y[r] = Σ_k w[r, k] · x[k] for a [K, R] weight.
std::vector<double> matvec(const std::vector<double> & w, const std::vector<double> & x, int64_t K, int64_t R) {
    std::vector<double> y(R, 0.0);
    for (int64_t r = 0; r < R; ++r) for (int64_t k = 0; k < K; ++k) y[r] += w[r * K + k] * x[k];
    return y;
}

// Divides by the root of the mean square, with eps added inside the root as the graph's norm does,
// then applies the gain g.
std::vector<double> rms_norm(const std::vector<double> & x, const std::vector<double> & g) {
    double s = 0;
    for (double v : x) s += v * v;
    const double r = 1.0 / std::sqrt(s / double(x.size()) + eps);
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * r * g[i];
    return y;
}

// Rotates neighbouring pairs in place, restarting the angles at each head. At p = 2, pair 0 turns
// by 2 radians and pair 4 by 2 * 10000^(-0.5) = 0.02.
void rope(std::vector<double> & x, int64_t p) {
    for (int64_t h = 0; h < n_head; ++h) {
        for (int64_t k = 0; k < hd / 2; ++k) {
            const double a = double(p) * std::pow(10000.0, -2.0 * double(k) / double(hd));
            double & x0 = x[h * hd + 2 * k];
            double & x1 = x[h * hd + 2 * k + 1];
            // Both results are computed before either is stored, because x0 and x1 refer to the
            // elements being replaced.
            const double r0 = x0 * std::cos(a) - x1 * std::sin(a), r1 = x0 * std::sin(a) + x1 * std::cos(a);
            x0 = r0;
            x1 = r1;
        }
    }
}

double half(double x) { return ggml_v3_fp16_to_fp32(ggml_v3_fp32_to_fp16(float(x))); }

TEST_F(StepGraph, ComputesTheStepOnEveryThreadCountAlike) {
    const weights w = make_weights();
    // Taken before the first run, since computing the graph overwrites part of both caches.
    const std::vector<double> k_past = rows_of(w.k_cache), v_past = rows_of(w.v_cache);
    ggml_v3_tensor * tokens = tensor(GGML_V3_TYPE_I32, { N });
    ggml_v3_tensor * pos = tensor(GGML_V3_TYPE_I32, { N });
    // Token 7 appears twice, so two rows start from the same embedding and differ through their
    // position and the context they see.
    const int32_t ids[N] = { 7, 2, 7 };
    for (int i = 0; i < N; ++i) {
        ggml_v3_set_i32_1d(tokens, i, ids[i]);
        ggml_v3_set_i32_1d(pos, i, int32_t(n_past + i));
    }

    std::vector<std::vector<float>> results;
    for (int n_threads : { 1, 3, 4 }) {
        // Every run starts from the same past cache.
        for (int64_t i = 0; i < n_embd * n_ctx; ++i) {
            // Half to double to float and back to half is exact for finite values, so this
            // restores the cache bit for bit.
            ggml_v3_set_f32_1d(w.k_cache, int(i), float(k_past[i]));
            ggml_v3_set_f32_1d(w.v_cache, int(i), float(v_past[i]));
        }
        ggml_v3_context * ctx = ggml_v3_init({ 16 * 1024 * 1024, nullptr, false });
        ggml_v3_cgraph * gf = ggml_v3_new_graph(ctx);
        ggml_v3_tensor * out = build(ctx, gf, w, tokens, pos);
        ggml_v3_graph_compute_with_ctx(ctx, gf, n_threads);
        // The output lives in the arena of ctx, so it has to be copied out before the context is
        // freed.
        results.emplace_back(static_cast<float *>(out->data), static_cast<float *>(out->data) + n_embd * N);
        ggml_v3_free(ctx);
    }
    // Exact equality, without a tolerance. A NaN would fail too, as it does not equal itself.
    EXPECT_EQ(results[0], results[1]) << "3 threads";
    EXPECT_EQ(results[0], results[2]) << "4 threads";

    // The same step in double precision, with the cache rounded to half precision as it is stored.
    const std::vector<double> emb = rows_of(w.tok_embd), g1 = rows_of(w.attn_norm), g2 = rows_of(w.ffn_norm);
    const std::vector<double> wq = rows_of(w.wq), wk = rows_of(w.wk), wv = rows_of(w.wv), wo = rows_of(w.wo);
    const std::vector<double> w1 = rows_of(w.w1), w2 = rows_of(w.w2), w3 = rows_of(w.w3);
    std::vector<double> kc = k_past, vc = v_past;
    std::vector<std::vector<double>> inp(N), q(N);
    for (int64_t t = 0; t < N; ++t) {
        inp[t].assign(emb.begin() + ids[t] * n_embd, emb.begin() + (ids[t] + 1) * n_embd);
        const std::vector<double> x = rms_norm(inp[t], g1);
        q[t] = matvec(wq, x, n_embd, n_embd);
        std::vector<double> kt = matvec(wk, x, n_embd, n_embd);
        rope(q[t], n_past + t);
        rope(kt, n_past + t);
        const std::vector<double> vt = matvec(wv, x, n_embd, n_embd);
        for (int64_t c = 0; c < n_embd; ++c) {
            // Rounded like the f16 cache. The past entries need no rounding, having been decoded
            // from half precision already.
            kc[(n_past + t) * n_embd + c] = half(kt[c]);
            vc[c * n_ctx + n_past + t] = half(vt[c]);
        }
    }
    double max_err = 0, max_abs = 0;
    for (int64_t t = 0; t < N; ++t) {
        std::vector<double> att(n_embd, 0.0);
        for (int64_t h = 0; h < n_head; ++h) {
            // The causal mask is expressed by length here: token t scores just the 3 + t positions
            // up to and including its own.
            std::vector<double> s(n_past + t + 1);
            double m = -1e300, sum = 0;
            for (int64_t j = 0; j <= n_past + t; ++j) {
                double d = 0;
                for (int64_t c = 0; c < hd; ++c) d += kc[j * n_embd + h * hd + c] * q[t][h * hd + c];
                s[j] = d / std::sqrt(double(hd));
                m = std::max(m, s[j]);
            }
            // Subtracting the largest score keeps each exponential at or below 1. The assignment
            // stores the unnormalised weight and adds it to sum at once; the division follows
            // where the values are added up.
            for (double & e : s) sum += e = std::exp(e - m);
            for (int64_t c = 0; c < hd; ++c) {
                for (int64_t j = 0; j <= n_past + t; ++j) att[h * hd + c] += s[j] / sum * vc[(h * hd + c) * n_ctx + j];
            }
        }
        std::vector<double> ff = matvec(wo, att, n_embd, n_embd);
        for (int64_t c = 0; c < n_embd; ++c) ff[c] += inp[t][c];
        const std::vector<double> x = rms_norm(ff, g2);
        const std::vector<double> a = matvec(w1, x, n_embd, n_ff), b = matvec(w3, x, n_embd, n_ff);
        std::vector<double> hidden(n_ff);
        // SiLU of the w1 branch, a / (1 + e^-a), multiplied by the w3 branch as gate.
        for (int64_t i = 0; i < n_ff; ++i) hidden[i] = a[i] / (1.0 + std::exp(-a[i])) * b[i];
        const std::vector<double> y = matvec(w2, hidden, n_ff, n_embd);
        for (int64_t c = 0; c < n_embd; ++c) {
            const double expect = y[c] + ff[c];
            max_err = std::max(max_err, abs_diff(results[0][t * n_embd + c], expect));
            max_abs = std::max(max_abs, std::fabs(expect));
        }
    }
    // The activations reach the quantised weights as 8-bit blocks, and the exponential, SiLU and
    // the new cache entries go through half precision: about a percent of the output's scale.
    EXPECT_LT(max_err, 0.02 * max_abs) << "largest output " << max_abs;
    // The bound above is relative, so this makes sure that the outputs have a real size to be
    // measured against.
    EXPECT_GT(max_abs, 0.5);
}

} // namespace
