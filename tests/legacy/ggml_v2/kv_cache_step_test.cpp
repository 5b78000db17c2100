// A decoder step of two layers over a half-precision KV cache that already holds earlier positions,
// as the legacy LLaMA evaluation lays it out (keys and values narrowed into cache views, attention
// over permuted F16 views of the cache, a SiLU-gated and a GELU-gated feed-forward, tied output),
// against a double-precision reference, and bit for bit the same on one and four threads. The
// reference reads the weights' decoded values, so it checks the graph machinery rather than the
// formats' accuracy. Tolerance, of the output's RMS: 1e-2 with F32 and F16 weights (the products
// with the F16 cache round the queries to half, the soft-max's exponentials are half-precision table
// entries: about 1e-3 per step); 0.15 with quantised weights, whose products quantise every
// activation to 8 bits: over two layers the worst of the 200 logits lands 7 to 9 per cent of the RMS
// away, while a wrong layout or a misplaced row would be off by the RMS itself.
#include "test-names.h"
#include "v2-test-context.h"
#include "ggml_v2-impl.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

// make_weight yields each weight twice, as a tensor for the graph and as decoded doubles for the
// reference, so both sides start from the same numbers. The test fills the cache's earlier
// positions, builds the graph over it, and then works through the same step with matmul,
// rms_norm_mul, rope and the two gates. The graph is built once and executed for each thread
// count, and its logits are compared with the reference. The quantisation layout switch is
// process-wide: it is set before the first weight is encoded and cleared after the last run.
constexpr int n_embd = 64, n_head = 4, head_dim = n_embd / n_head, n_ff = 96, n_vocab = 40, n_layer = 2;
// Positions reserved per layer in the cache, and so the distance between layers. It must be at
// least n_past + N, 8 here, or one layer's step would write into the next layer's part.
constexpr int n_ctx = 16;

struct weight_case {
    const char *  name;
    ggml_v2_type  type;
    bool          unshuffled;
    // Multiplied by the RMS of the reference logits to give an absolute bound, the same for each
    // logit.
    double        rel_tol;
};
TEST_ROW_NAME(weight_case, name)

const weight_case k_weights[] = {
    { "f32", GGML_V2_TYPE_F32, false, 1e-2 },
    { "f16", GGML_V2_TYPE_F16, false, 1e-2 },
    { "q8_0_newer", GGML_V2_TYPE_Q8_0, true, 0.15 },
    { "q4_0_legacy", GGML_V2_TYPE_Q4_0, false, 0.15 },
};

// A weight: its tensor and the values the reference uses (the tensor's decoded contents).
struct weight {
    ggml_v2_tensor *    t;
    std::vector<double> v; // row-major [rows][cols]
    // cols is the input width and the tensor's ne[0]; rows is the output width. Row r starts at
    // v[r * cols].
    int                 cols, rows;
};

// The number of random draws depends on the shape and not on the type, so with one seed every
// weight case encodes the same underlying floats.
weight make_weight(ggml_v2_context * ctx, ggml_v2_type type, int cols, int rows, std::mt19937 & rng) {
    // A deviation of 1/sqrt(cols), 0.125 for 64 inputs, keeps a product's outputs at about the
    // scale of its inputs, so values neither blow up nor fade through the layers.
    std::normal_distribution<float> dist(0.0f, 1.0f / std::sqrt(static_cast<float>(cols)));
    std::vector<float>              x(static_cast<size_t>(cols) * rows);
    for (float & e : x) {
        e = dist(rng);
    }
    weight w{ ggml_v2_new_tensor_2d(ctx, type, cols, rows), {}, cols, rows };
    std::vector<float> decoded(x.size());
    if (type == GGML_V2_TYPE_F32) {
        memcpy(w.t->data, x.data(), x.size() * sizeof(float));
        decoded = x;
    } else if (type == GGML_V2_TYPE_F16) {
        ggml_v2_fp32_to_fp16_row(x.data(), static_cast<ggml_v2_fp16_t *>(w.t->data), x.size());
        ggml_v2_fp16_to_fp32_row(static_cast<ggml_v2_fp16_t *>(w.t->data), decoded.data(), x.size());
    } else {
        // The functions are those of the layout in force at this call, so the switch has to be set
        // before any weight is made.
        const ggml_v2_quantize_fns fns = ggml_v2_get_quantize_fns(type);
        for (int r = 0; r < rows; ++r) {
            char * row = static_cast<char *>(w.t->data) + static_cast<size_t>(r) * w.t->nb[1];
            fns.quantize_row_q(x.data() + static_cast<size_t>(r) * cols, row, cols);
            // Decoding the bytes just written puts the format's loss into the reference too. The
            // widths used, 64 and 96, are whole numbers of 32-value blocks.
            fns.dequantize_row_q(row, decoded.data() + static_cast<size_t>(r) * cols, cols);
        }
    }
    w.v.assign(decoded.begin(), decoded.end());
    return w;
}

// wq, wk, wv and wo serve the attention. In the feed-forward w1 gives the gate, w3 the values it
// multiplies, and w2 maps the product from n_ff back to n_embd. Each norm gain is kept as a tensor
// and as doubles with equal contents.
struct layer {
    weight wq, wk, wv, wo, w1, w2, w3;
    std::vector<double> attn_norm, ffn_norm;
    ggml_v2_tensor *    attn_norm_t, *ffn_norm_t;
};

using mat = std::vector<std::vector<double>>; // [token][feature]

// Applies w to each token separately; the rows of x must have w.cols features, and the result has
// w.rows.
mat matmul(const weight & w, const mat & x) {
    mat y(x.size(), std::vector<double>(static_cast<size_t>(w.rows)));
    for (size_t t = 0; t < x.size(); ++t) {
        for (int r = 0; r < w.rows; ++r) {
            double s = 0;
            for (int c = 0; c < w.cols; ++c) {
                s += w.v[static_cast<size_t>(r) * w.cols + c] * x[t][c];
            }
            y[t][r] = s;
        }
    }
    return y;
}

// Divides each row by its root mean square, then multiplies by the gains g, in place. For {3, 4}
// the mean square is 12.5 and the scale 0.283, giving 0.85 and 1.13 before the gains. The 1e-6
// keeps a row of zeros from dividing by zero.
void rms_norm_mul(mat & x, const std::vector<double> & g) {
    for (auto & row : x) {
        double s2 = 0;
        for (double e : row) {
            s2 += e * e;
        }
        const double scale = 1.0 / std::sqrt(s2 / row.size() + 1e-6);
        for (size_t i = 0; i < row.size(); ++i) {
            row[i] *= scale * g[i];
        }
    }
}

// Rotates each pair of neighbouring features by an angle that starts at the token's absolute
// position and shrinks by 10000^(-2/16), about 0.316, per pair. The first new token, at position
// 3, gets 3, 0.949, 0.3 and so on. The angle restarts for each head.
void rope(mat & x, int n_past) {
    for (size_t t = 0; t < x.size(); ++t) {
        for (int h = 0; h < n_head; ++h) {
            double theta = n_past + static_cast<double>(t);
            for (int i = 0; i < head_dim; i += 2) {
                double & a = x[t][h * head_dim + i];
                double & b = x[t][h * head_dim + i + 1];
                // a and b refer into x, so the old values are saved first; otherwise the second
                // line would use the already rotated a.
                const double x0 = a, x1 = b;
                a = x0 * std::cos(theta) - x1 * std::sin(theta);
                b = x0 * std::sin(theta) + x1 * std::cos(theta);
                theta *= std::pow(10000.0, -2.0 / head_dim);
            }
        }
    }
}

// The tanh approximation of GELU, with 0.7978845608 = sqrt(2/pi), not the exact form based on the
// error function.
double gelu(double x) { return 0.5 * x * (1.0 + std::tanh(0.7978845608 * x * (1.0 + 0.044715 * x * x))); }
double silu(double x) { return x / (1.0 + std::exp(-x)); }

struct V2KvCacheStep : testing::TestWithParam<weight_case> {};

} // namespace

TEST_P(V2KvCacheStep, DecoderStepMatchesTheReference) {
    const weight_case & wc = GetParam();
    // Has to precede make_weight and hold until the last graph run, since the kernels also look up
    // the block layout when they execute.
    SetQuantsUnshuffled(wc.unshuffled);
    v2_context_ptr ctx = make_v2_context(64u << 20);
    std::mt19937   rng(42);

    weight             tok = make_weight(ctx.get(), wc.type, n_embd, n_vocab, rng);
    std::vector<layer> layers;
    for (int l = 0; l < n_layer; ++l) {
        // Members of a braced list are initialised from left to right, so the draws from rng reach
        // the weights in a fixed order.
        layer ly{ make_weight(ctx.get(), wc.type, n_embd, n_embd, rng), make_weight(ctx.get(), wc.type, n_embd, n_embd, rng),
                  make_weight(ctx.get(), wc.type, n_embd, n_embd, rng), make_weight(ctx.get(), wc.type, n_embd, n_embd, rng),
                  make_weight(ctx.get(), wc.type, n_embd, n_ff, rng),   make_weight(ctx.get(), wc.type, n_ff, n_embd, rng),
                  make_weight(ctx.get(), wc.type, n_embd, n_ff, rng),   {}, {}, nullptr, nullptr };
        ly.attn_norm_t = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F32, n_embd);
        ly.ffn_norm_t  = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F32, n_embd);
        fill_random(ly.attn_norm_t, 100 + l, 0.3f);
        fill_random(ly.ffn_norm_t, 200 + l, 0.3f);
        for (int i = 0; i < n_embd; ++i) {
            // The shift is made in the tensor before the values are copied out, so graph and
            // reference use identical gains.
            static_cast<float *>(ly.attn_norm_t->data)[i] += 1.0f;
            static_cast<float *>(ly.ffn_norm_t->data)[i] += 1.0f;
            ly.attn_norm.push_back(static_cast<float *>(ly.attn_norm_t->data)[i]);
            ly.ffn_norm.push_back(static_cast<float *>(ly.ffn_norm_t->data)[i]);
        }
        layers.push_back(std::move(ly));
    }
    // The F16 caches hold keys and values of earlier positions: n_past of them, set here.
    const int        n_past = 3, N = 5;
    // One flat array for both layers: feature i of position p in layer l is at (l * n_ctx + p) *
    // n_embd + i. For l = 1, p = 2, i = 5 that is 18 * 64 + 5 = 1157.
    ggml_v2_tensor * k_cache = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F16, n_layer * n_ctx * n_embd);
    ggml_v2_tensor * v_cache = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F16, n_layer * n_ctx * n_embd);
    // Indexed by layer, then 0 for keys and 1 for values, then position and feature.
    std::vector<std::vector<mat>> past_kv(n_layer, std::vector<mat>(2, mat(n_past, std::vector<double>(n_embd))));
    std::normal_distribution<float> unit(0.0f, 1.0f);
    for (int l = 0; l < n_layer; ++l) {
        for (int p = 0; p < n_past; ++p) {
            for (int i = 0; i < n_embd; ++i) {
                const size_t at = (static_cast<size_t>(l) * n_ctx + p) * n_embd + i;
                // Rounded to half once, and the same half goes to the cache and, widened, to the
                // reference, so the earlier positions agree exactly.
                const ggml_v2_fp16_t kh = ggml_v2_fp32_to_fp16(unit(rng)), vh = ggml_v2_fp32_to_fp16(unit(rng));
                static_cast<ggml_v2_fp16_t *>(k_cache->data)[at] = kh;
                static_cast<ggml_v2_fp16_t *>(v_cache->data)[at] = vh;
                past_kv[l][0][p][i] = ggml_v2_fp16_to_fp32(kh);
                past_kv[l][1][p][i] = ggml_v2_fp16_to_fp32(vh);
            }
        }
    }
    // Covers the first and last vocabulary rows, 0 and 39, and repeats token 7, whose two
    // occurrences share an embedding and differ by position and by what they can attend to.
    const int        tokens[N] = { 7, 0, 39, 7, 12 };
    ggml_v2_tensor * ids       = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_I32, N);
    memcpy(ids->data, tokens, sizeof(tokens));

    // The graph, as the legacy LLaMA evaluation lays it out.
    ggml_v2_context * c     = ctx.get();
    ggml_v2_cgraph    gf    = {};
    ggml_v2_tensor *  inpL  = ggml_v2_get_rows(c, tok.t, ids);
    for (int l = 0; l < n_layer; ++l) {
        const layer &    ly  = layers[l];
        ggml_v2_tensor * cur = ggml_v2_mul(c, ggml_v2_rms_norm(c, inpL), ggml_v2_repeat(c, ly.attn_norm_t, inpL));
        ggml_v2_tensor * Qc  = ggml_v2_rope_inplace(c, ggml_v2_reshape_3d(c, ggml_v2_mul_mat(c, ly.wq.t, cur), head_dim, n_head, N), n_past, head_dim, 0);
        ggml_v2_tensor * Kc  = ggml_v2_rope_inplace(c, ggml_v2_reshape_3d(c, ggml_v2_mul_mat(c, ly.wk.t, cur), head_dim, n_head, N), n_past, head_dim, 0);
        ggml_v2_tensor * Vc  = ggml_v2_mul_mat(c, ly.wv.t, cur);
        const size_t     el  = ggml_v2_element_size(k_cache);
        // Offsets are in bytes: for layer 1 the view starts at 2 * 64 * (16 + 3) = 2432, just
        // after that layer's three earlier positions, and spans the N new ones.
        ggml_v2_tensor * k   = ggml_v2_view_1d(c, k_cache, N * n_embd, el * n_embd * (l * n_ctx + n_past));
        ggml_v2_tensor * v   = ggml_v2_view_1d(c, v_cache, N * n_embd, el * n_embd * (l * n_ctx + n_past));
        // The copies are added to the graph before the nodes that read the cache. Those nodes go
        // through separate views of k_cache and v_cache and have no dependency on the copies, so
        // this order alone makes the attention see the new keys and values.
        ggml_v2_build_forward_expand(&gf, ggml_v2_cpy(c, Kc, k));
        ggml_v2_build_forward_expand(&gf, ggml_v2_cpy(c, Vc, v));
        const int        n_kv = n_past + N;
        // From (head_dim, n_head, N) to (head_dim, N, n_head), so that heads become planes and the
        // product with K treats each one separately. K is arranged likewise, over all n_kv = 8
        // positions.
        ggml_v2_tensor * Q    = ggml_v2_permute(c, Qc, 0, 2, 1, 3);
        ggml_v2_tensor * K    = ggml_v2_permute(
            c, ggml_v2_reshape_3d(c, ggml_v2_view_1d(c, k_cache, n_kv * n_embd, l * n_ctx * el * n_embd), head_dim, n_head, n_kv), 0, 2, 1, 3);
        // KQ has n_kv columns and N rows per head. Scores are scaled by 1/sqrt(16) = 0.25, and the
        // mask sets the columns after n_past + t to minus infinity before the soft-max: row 1
        // keeps columns 0 to 4 and loses 5 to 7.
        ggml_v2_tensor * KQ = ggml_v2_soft_max_inplace(
            c, ggml_v2_diag_mask_inf_inplace(
                   c, ggml_v2_scale_inplace(c, ggml_v2_mul_mat(c, K, Q), ggml_v2_new_f32(c, 1.0f / std::sqrt(static_cast<float>(head_dim)))), n_past));
        // Puts positions first, (n_kv, head_dim, n_head), so that each row holds one feature
        // across positions and can be multiplied by a row of attention weights. The copy widens
        // the halves to F32 and packs the permuted data.
        ggml_v2_tensor * Vt = ggml_v2_cpy(
            c, ggml_v2_permute(c, ggml_v2_reshape_3d(c, ggml_v2_view_1d(c, v_cache, n_kv * n_embd, l * n_ctx * el * n_embd), head_dim, n_head, n_kv), 1, 2, 0, 3),
            ggml_v2_new_tensor_3d(c, GGML_V2_TYPE_F32, n_kv, head_dim, n_head));
        ggml_v2_tensor * KQV = ggml_v2_permute(c, ggml_v2_mul_mat(c, Vt, KQ), 0, 2, 1, 3);
        // The permuted result has each token's heads next to each other; copying it into an n_embd
        // by N tensor joins them into one packed row per token.
        cur                  = ggml_v2_cpy(c, KQV, ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_F32, n_embd, N));
        ggml_v2_tensor * inpFF = ggml_v2_add(c, ggml_v2_mul_mat(c, ly.wo.t, cur), inpL);
        cur = ggml_v2_mul(c, ggml_v2_rms_norm(c, inpFF), ggml_v2_repeat(c, ly.ffn_norm_t, inpFF));
        // Layer 0 gates with SiLU (LLaMA), layer 1 with GELU (the GPT families).
        ggml_v2_tensor * gate = ggml_v2_mul_mat(c, ly.w1.t, cur);
        gate                  = l == 0 ? ggml_v2_silu(c, gate) : ggml_v2_gelu(c, gate);
        cur  = ggml_v2_mul_mat(c, ly.w2.t, ggml_v2_mul(c, gate, ggml_v2_mul_mat(c, ly.w3.t, cur)));
        inpL = ggml_v2_add(c, cur, inpFF);
    }
    ggml_v2_tensor * out = ggml_v2_mul_mat(c, tok.t, ggml_v2_rms_norm(c, inpL)); // tied output
    // Adds what the cache copies did not already bring in; nodes that are in the graph stay where
    // they are.
    ggml_v2_build_forward_expand(&gf, out);

    // The reference.
    mat x(N, std::vector<double>(n_embd));
    for (int t = 0; t < N; ++t) {
        for (int i = 0; i < n_embd; ++i) {
            x[t][i] = tok.v[static_cast<size_t>(tokens[t]) * n_embd + i];
        }
    }
    // A copy, to which the reference appends the new positions.
    std::vector<std::vector<mat>> kv = past_kv;
    for (int l = 0; l < n_layer; ++l) {
        const layer & ly = layers[l];
        mat           h  = x;
        rms_norm_mul(h, ly.attn_norm);
        mat q = matmul(ly.wq, h), kk = matmul(ly.wk, h), vv = matmul(ly.wv, h);
        // Queries and keys are rotated, values are not, matching the graph.
        rope(q, n_past);
        rope(kk, n_past);
        for (int t = 0; t < N; ++t) {
            std::vector<double> kh(n_embd), vh(n_embd);
            for (int i = 0; i < n_embd; ++i) {
                // New keys and values take the cache's round trip through half precision, as in
                // the graph, where they are read back from the F16 cache.
                kh[i] = ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(static_cast<float>(kk[t][i])));
                vh[i] = ggml_v2_fp16_to_fp32(ggml_v2_fp32_to_fp16(static_cast<float>(vv[t][i])));
            }
            kv[l][0].push_back(kh);
            kv[l][1].push_back(vh);
        }
        mat att(N, std::vector<double>(n_embd, 0.0));
        for (int hd = 0; hd < n_head; ++hd) {
            for (int t = 0; t < N; ++t) {
                // The causal limit: token t sees the earlier positions, the new tokens before it
                // and itself, so 4 entries for t = 0 and 8 for t = 4. It is needed because keys
                // and values of later tokens are already in kv.
                const int           n_see = n_past + t + 1;
                std::vector<double> w(n_see);
                double              max = -INFINITY, sum = 0;
                for (int j = 0; j < n_see; ++j) {
                    double s = 0;
                    for (int i = 0; i < head_dim; ++i) {
                        s += q[t][hd * head_dim + i] * kv[l][0][j][hd * head_dim + i];
                    }
                    w[j] = s / std::sqrt(static_cast<double>(head_dim));
                    max  = std::fmax(max, w[j]);
                }
                for (double & e : w) {
                    // Subtracting the largest score keeps the exponentials at 1 or below; the
                    // common factor cancels in the division by sum.
                    e = std::exp(e - max);
                    sum += e;
                }
                for (int j = 0; j < n_see; ++j) {
                    for (int i = 0; i < head_dim; ++i) {
                        att[t][hd * head_dim + i] += w[j] / sum * kv[l][1][j][hd * head_dim + i];
                    }
                }
            }
        }
        mat o = matmul(ly.wo, att);
        for (int t = 0; t < N; ++t) {
            for (int i = 0; i < n_embd; ++i) {
                o[t][i] += x[t][i];
            }
        }
        // Normalised in a copy, because o itself is added back after the feed-forward.
        mat f = o;
        rms_norm_mul(f, ly.ffn_norm);
        mat g = matmul(ly.w1, f), u = matmul(ly.w3, f);
        for (int t = 0; t < N; ++t) {
            for (int i = 0; i < n_ff; ++i) {
                g[t][i] = (l == 0 ? silu(g[t][i]) : gelu(g[t][i])) * u[t][i];
            }
        }
        mat d = matmul(ly.w2, g);
        for (int t = 0; t < N; ++t) {
            for (int i = 0; i < n_embd; ++i) {
                x[t][i] = d[t][i] + o[t][i];
            }
        }
    }
    // Gains of one leave the plain RMS norm, as the graph's final norm has no gain tensor.
    rms_norm_mul(x, std::vector<double>(n_embd, 1.0));
    const mat want = matmul(tok, x);
    double    rms  = 0;
    for (const auto & row : want) {
        for (double e : row) {
            rms += e * e;
        }
    }
    // Taken over the 5 * 40 = 200 logits, so the bound follows the output's overall scale and a
    // logit near zero is not held to a tiny one.
    rms = std::sqrt(rms / (N * n_vocab));

    std::vector<float> first;
    for (int n_threads : { 1, 4 }) {
        // Every run starts from the same cache: the step writes positions n_past .. n_past + N - 1.
        gf.n_threads = n_threads;
        // The graph can be run again as it stands: the in-place operations work on products that
        // each run computes anew, and the cache copies rewrite the same positions with the same
        // values.
        ggml_v2_graph_compute(c, &gf);
        const std::vector<float> got = values_of(out);
        for (int t = 0; t < N; ++t) {
            for (int i = 0; i < n_vocab; ++i) {
                EXPECT_NEAR(got[static_cast<size_t>(t) * n_vocab + i], want[t][i], wc.rel_tol * rms)
                    << "token " << t << " logit " << i << " threads " << n_threads;
            }
        }
        if (first.empty()) {
            first = got;
        } else {
            EXPECT_EQ(got, first) << "the thread count changed the result";
        }
    }
    // Reached even when a comparison fails, since the EXPECT macros record a failure and go on, so
    // later tests find the switch off.
    SetQuantsUnshuffled(false);
}

INSTANTIATE_TEST_SUITE_P(Weights, V2KvCacheStep, testing::ValuesIn(k_weights), test_names::param_name);
