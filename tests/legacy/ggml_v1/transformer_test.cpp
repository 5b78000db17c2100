// A small transformer block built from v1 operations the way the oldest engines build theirs (row
// gather, normalisation with a gain, Q4_0 and F16 weight products, rotary embedding, causal mask,
// soft-max, a product by a permuted view of the values, GELU feed-forward, residuals), computed on
// one and several threads against a double-precision reference. The reference rounds where the
// library rounds by design (activations converted to the weights' type, half-precision GELU and
// exponential are the remaining difference), so the tolerance is a small fraction of the logits'
// magnitude.
#include "ggml_v1-impl.h"
#include "test-names.h"
#include "v1-test-context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Runs one small transformer block twice, once as a ggml graph in float, half and Q4_0 arithmetic
// and once in plain double loops, and compares the logits of each token. Random weights go through
// store, which fills the graph's tensors and hands back what their types kept, so both sides start
// from the same numbers. The graph calls only describe the work; nothing is computed until
// ggml_v1_graph_compute. The reference passes activations through as_operand before the F16 and
// Q4_0 products, which leaves only small rounding differences to tolerate.
constexpr int D = 64, NH = 2, HD = 32, N = 5, V = 9, FF = 128;

using matrix = std::vector<float>; // rows of a weight, row-major: rows x cols

// The test fills this with a braced list, so the field order decides which random matrix lands
// where. Braced initialisers run left to right, so it also fixes the order of the draws from the
// generator.
struct weights {
    matrix emb, gain, wq, wk, wv, wo, w1, w2, wout;
};

matrix random_matrix(std::mt19937 & rng, int rows, int cols, float scale) {
    std::uniform_real_distribution<float> u(-scale, scale);
    matrix m(static_cast<size_t>(rows) * cols);
    for (float & v : m) v = u(rng);
    return m;
}

// Stores a weight in the given type and returns the values the type keeps.
matrix store(ggml_v1_tensor * t, const matrix & m, int rows, int cols) {
    matrix kept(m.size());
    for (int r = 0; r < rows; ++r) {
        const float * src = m.data() + static_cast<size_t>(r) * cols;
        // The tensor's rows are nb[1] bytes apart, which depends on its type, while the source and
        // the kept values are always cols floats apart.
        char *        dst = static_cast<char *>(t->data) + static_cast<size_t>(r) * t->nb[1];
        float *       out = kept.data() + static_cast<size_t>(r) * cols;
        switch (t->type) {
            case GGML_V1_TYPE_F32: memcpy(dst, src, cols * sizeof(float)); memcpy(out, src, cols * sizeof(float)); break;
            case GGML_V1_TYPE_F16:
                for (int i = 0; i < cols; ++i) {
                    reinterpret_cast<ggml_v1_fp16_t *>(dst)[i] = ggml_v1_fp32_to_fp16(src[i]);
                    out[i] = ggml_v1_fp16_to_fp32(ggml_v1_fp32_to_fp16(src[i]));
                }
                break;
            // Everything that is not F32 or F16 is packed as Q4_0, the only other weight type
            // created here. A row must be a whole number of quantisation blocks, which 64 and 128
            // are.
            default:
                ggml_v1_quantize_row_q4_0(src, dst, cols);
                ggml_v1_dequantize_row_q4_0(dst, out, cols);
                break;
        }
    }
    return kept;
}

// The activations as the product converts them for weights of `type`.
std::vector<double> as_operand(const std::vector<double> & x, ggml_v1_type type) {
    // Narrowing to float comes first for every type, because the graph's activations are floats
    // before any further conversion.
    std::vector<float> f(x.begin(), x.end());
    if (type == GGML_V1_TYPE_F16) {
        for (float & v : f) v = ggml_v1_fp16_to_fp32(ggml_v1_fp32_to_fp16(v));
    } else if (type == GGML_V1_TYPE_Q4_0) {
        // One byte per value is more than enough room: Q4_0 keeps four bits per value plus a
        // little data per block.
        std::vector<char> q(f.size());
        ggml_v1_quantize_row_q4_0(f.data(), q.data(), static_cast<int>(f.size()));
        ggml_v1_dequantize_row_q4_0(q.data(), f.data(), static_cast<int>(f.size()));
    }
    return std::vector<double>(f.begin(), f.end());
}

// y = W x for one token's row (W: rows x cols).
std::vector<double> product(const matrix & w, int rows, int cols, const std::vector<double> & x) {
    std::vector<double> y(static_cast<size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            y[r] += static_cast<double>(w[static_cast<size_t>(r) * cols + c]) * x[c];
        }
    }
    return y;
}

// Turns each neighbouring pair of one head by an angle that grows with position p and shrinks
// along the head. With HD = 32, pair 0 turns by p radians and the pair at 16 by p * 10000^-0.5 =
// 0.01 p. Position 0 leaves the head as it was.
void rope(std::vector<double> & head, int p) {
    for (int i0 = 0; i0 < HD; i0 += 2) {
        const double th = p * std::pow(10000.0, -static_cast<double>(i0) / HD);
        // Both old values are saved first, since the second result still needs x0 after head[i0]
        // has been overwritten.
        const double x0 = head[i0], x1 = head[i0 + 1];
        head[i0]        = x0 * std::cos(th) - x1 * std::sin(th);
        head[i0 + 1]    = x0 * std::sin(th) + x1 * std::cos(th);
    }
}

double gelu(double x) { return 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * x * (1.0 + 0.044715 * x * x))); }

std::vector<std::vector<double>> reference(const weights & w, const int (&ids)[N]) {
    std::vector<std::vector<double>> x(N), q(N), k(N), v(N), logits(N);
    for (int n = 0; n < N; ++n) {
        // Ids 3 and 3 in the test give tokens 0 and 3 the same embedding, so only position and
        // context can tell them apart.
        x[n].assign(w.emb.begin() + ids[n] * D, w.emb.begin() + (ids[n] + 1) * D);
        double mean = 0, var = 0;
        for (double e : x[n]) mean += e;
        mean /= D;
        for (double e : x[n]) var += (e - mean) * (e - mean);
        std::vector<double> h(D);
        // var is still a sum of squares here, so it is divided by D. The small term under the root
        // keeps a constant row from dividing by zero.
        for (int d = 0; d < D; ++d) h[d] = (x[n][d] - mean) / std::sqrt(var / D + 1e-5f) * w.gain[d];
        // The operand types must follow the tensor types chosen in the test: Q4_0 for wq and w1,
        // F16 for wk, wv, wo and w2.
        q[n] = product(w.wq, D, D, as_operand(h, GGML_V1_TYPE_Q4_0));
        k[n] = product(w.wk, D, D, as_operand(h, GGML_V1_TYPE_F16));
        v[n] = product(w.wv, D, D, as_operand(h, GGML_V1_TYPE_F16));
        for (int hh = 0; hh < NH; ++hh) {
            // Only queries and keys are rotated, each head on its own; the values carry no
            // position.
            for (auto * t : { &q[n], &k[n] }) {
                std::vector<double> head(t->begin() + hh * HD, t->begin() + (hh + 1) * HD);
                rope(head, n);
                std::copy(head.begin(), head.end(), t->begin() + hh * HD);
            }
        }
    }
    for (int qi = 0; qi < N; ++qi) {
        std::vector<double> attn(D);
        for (int hh = 0; hh < NH; ++hh) {
            // Scores exist only for tokens 0 to qi, which is the causal mask: later tokens never
            // enter the sum. Token 0 therefore attends to itself with weight 1.
            std::vector<double> p(static_cast<size_t>(qi + 1));
            double              max = -INFINITY, sum = 0;
            for (int ki = 0; ki <= qi; ++ki) {
                for (int d = 0; d < HD; ++d) p[ki] += k[ki][hh * HD + d] * q[qi][hh * HD + d];
                p[ki] /= std::sqrt(static_cast<double>(HD));
                max = std::max(max, p[ki]);
            }
            // Subtracting the maximum makes the largest term exp(0) = 1, so nothing overflows, and
            // the ratios stay the same. Scores 2 and 1 become 1 and 0.368, and after division by
            // 1.368 the weights are 0.731 and 0.269.
            for (double & e : p) sum += (e = std::exp(e - max));
            for (int ki = 0; ki <= qi; ++ki) {
                for (int d = 0; d < HD; ++d) attn[hh * HD + d] += p[ki] / sum * v[ki][hh * HD + d];
            }
        }
        std::vector<double> o = product(w.wo, D, D, as_operand(attn, GGML_V1_TYPE_F16));
        // The residual adds the raw embedding, not the normalised h.
        for (int d = 0; d < D; ++d) o[d] += x[qi][d];
        std::vector<double> f = product(w.w1, FF, D, as_operand(o, GGML_V1_TYPE_Q4_0));
        for (double & e : f) e = gelu(e);
        std::vector<double> out = product(w.w2, D, FF, as_operand(f, GGML_V1_TYPE_F16));
        for (int d = 0; d < D; ++d) out[d] += o[d];
        // The output weight is F32, so out is used without a conversion.
        logits[qi] = product(w.wout, V, D, out);
    }
    return logits;
}

class V1Transformer : public testing::TestWithParam<int> {};

TEST_P(V1Transformer, BlockMatchesDoubleReference) {
    auto         ctx = make_v1_context(32 << 20);
    std::mt19937 rng(99);
    weights      w{ random_matrix(rng, V, D, 1.0f),  random_matrix(rng, 1, D, 1.0f),   random_matrix(rng, D, D, 0.3f),
                    random_matrix(rng, D, D, 0.3f),  random_matrix(rng, D, D, 0.3f),   random_matrix(rng, D, D, 0.2f),
                    random_matrix(rng, FF, D, 0.2f), random_matrix(rng, D, FF, 0.15f), random_matrix(rng, V, D, 0.3f) };
    // Moves the gains from about [-1, 1] to [0.5, 2.5], so no channel is nearly switched off.
    for (float & g : w.gain) g += 1.5f;
    const int ids[N] = { 3, 0, 8, 3, 5 };

    ggml_v1_context * c    = ctx.get();
    // Tensor shapes name the row length first, the reverse of store's rows, cols: w1 is created as
    // {D, FF} and stored as FF rows of D.
    ggml_v1_tensor *  emb  = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, D, V);
    ggml_v1_tensor *  gain = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_F32, D);
    ggml_v1_tensor *  wq   = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_Q4_0, D, D);
    ggml_v1_tensor *  wk   = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F16, D, D);
    ggml_v1_tensor *  wv   = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F16, D, D);
    ggml_v1_tensor *  wo   = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F16, D, D);
    ggml_v1_tensor *  w1   = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_Q4_0, D, FF);
    ggml_v1_tensor *  w2   = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F16, FF, D);
    ggml_v1_tensor *  wout = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, D, V);
    // Each matrix is replaced by what its tensor kept. Without this the reference would use
    // unrounded weights and the rounding of the weights would count as error.
    w.emb  = store(emb, w.emb, V, D);
    w.gain = store(gain, w.gain, 1, D);
    w.wq   = store(wq, w.wq, D, D);
    w.wk   = store(wk, w.wk, D, D);
    w.wv   = store(wv, w.wv, D, D);
    w.wo   = store(wo, w.wo, D, D);
    w.w1   = store(w1, w.w1, FF, D);
    w.w2   = store(w2, w.w2, D, FF);
    w.wout = store(wout, w.wout, V, D);

    ggml_v1_tensor * tokens = ggml_v1_new_tensor_1d(c, GGML_V1_TYPE_I32, N);
    memcpy(tokens->data, ids, sizeof(ids));
    ggml_v1_tensor * x = ggml_v1_get_rows(c, emb, tokens);
    ggml_v1_tensor * h = ggml_v1_norm(c, x);
    h                  = ggml_v1_mul(c, h, ggml_v1_repeat(c, gain, h));
    // {64, 5} becomes {32, 2, 5}, so the rotation sees one head per row and takes the position
    // from the third dimension, starting at 0.
    ggml_v1_tensor * q = ggml_v1_rope(c, ggml_v1_reshape_3d(c, ggml_v1_mul_mat(c, wq, h), HD, NH, N), 0, HD, 0);
    ggml_v1_tensor * k = ggml_v1_rope(c, ggml_v1_reshape_3d(c, ggml_v1_mul_mat(c, wk, h), HD, NH, N), 0, HD, 0);
    ggml_v1_tensor * v = ggml_v1_reshape_3d(c, ggml_v1_mul_mat(c, wv, h), HD, NH, N);
    // Swapping heads and tokens gives {HD, N, NH}, so the product runs per head and yields {N, N,
    // NH} with the keys along the first dimension.
    ggml_v1_tensor * kq = ggml_v1_mul_mat(c, ggml_v1_permute(c, k, 0, 2, 1, 3), ggml_v1_permute(c, q, 0, 2, 1, 3));
    kq = ggml_v1_scale(c, kq, ggml_v1_new_f32(c, 1.0f / std::sqrt(static_cast<float>(HD))));
    // The mask must come before the soft-max: minus infinity turns into a weight of exactly zero.
    kq = ggml_v1_soft_max(c, ggml_v1_diag_mask_inf(c, kq, 0));
    // The values as a permuted view {N, HD, NH}: the product runs by columns.
    ggml_v1_tensor * kqv  = ggml_v1_mul_mat(c, ggml_v1_permute(c, v, 1, 2, 0, 3), kq);
    // The permuted result is not contiguous, so it is copied into a dense tensor before the two
    // heads can be joined by a reshape to {D, N}.
    ggml_v1_tensor * attn = ggml_v1_cpy(c, ggml_v1_permute(c, kqv, 0, 2, 1, 3), ggml_v1_new_tensor_3d(c, GGML_V1_TYPE_F32, HD, NH, N));
    ggml_v1_tensor * o    = ggml_v1_add(c, ggml_v1_mul_mat(c, wo, ggml_v1_reshape_2d(c, attn, D, N)), x);
    ggml_v1_tensor * f    = ggml_v1_mul_mat(c, w2, ggml_v1_gelu(c, ggml_v1_mul_mat(c, w1, o)));
    ggml_v1_tensor * out  = ggml_v1_mul_mat(c, wout, ggml_v1_add(c, f, o));

    ggml_v1_cgraph g = ggml_v1_build_forward(out);
    g.n_threads      = GetParam();
    ggml_v1_graph_compute(c, &g);

    const auto ref = reference(w, ids);
    double     mag = 0;
    for (const auto & row : ref) {
        for (double e : row) mag = std::max(mag, std::fabs(e));
    }
    // The tolerance scales with mag, so a reference with vanishing logits stops the test here
    // instead of being compared.
    ASSERT_GT(mag, 0.5);
    for (int n = 0; n < N; ++n) {
        for (int i = 0; i < V; ++i) {
            // out is {V, N}, so token 2, logit 4 is flat element 2 * 9 + 4 = 22.
            EXPECT_NEAR(ggml_v1_get_f32_1d(out, n * V + i), ref[n][i], 1e-2 * mag) << "token " << n << " logit " << i;
        }
    }
}

// Three threads do not divide the rows evenly, and eight are more than the five tokens.
INSTANTIATE_TEST_SUITE_P(Threads, V1Transformer, testing::Values(1, 3, 8), test_names::param_name);

} // namespace
