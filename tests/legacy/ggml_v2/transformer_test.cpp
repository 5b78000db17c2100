// One transformer block as the engines on the v2 library build it (token rows gathered from the
// embedding, RMS norm, Q/K/V products, RoPE, keys and values copied into a cache after past positions,
// causal attention through permuted views, soft-max, output product, residuals, GELU feed-forward),
// built with the constructors and computed on 1 and 4 threads, for F16 and quantised weights of both
// layouts, against the same block in double precision over the weights as the kernels read them.
#include "v2-test-context.h"

#include "ggml_v2-impl.h"
#include "test-names.h"

#include <cmath>
#include <cstring>

namespace {

// Runs one block twice, as a graph and as plain double loops, and compares the outputs, the new
// cached keys and the results on 1 and 4 threads. make_weight gives each weight both as a tensor
// and as the floats read back from it, so the rounding of stored weights is in both sides and the
// tolerance covers only the arithmetic. product, rms_norm, rope and gelu are the reference steps,
// and the test body adds the cache, the mask and the soft-max. The past cache rows must be copied
// out before the graph runs, and the layout must be chosen before a weight is made.
constexpr int n_embd = 64, n_head = 2, head_dim = n_embd / n_head, n_ff = 96, n_vocab = 12;
// The cache has 3 + 4 = 7 positions, so the new rows fill it to its end and attention can run over
// all of it. Rows of 64 and 96 values are whole numbers of 32-value blocks, as the quantised types
// need.
constexpr int n_past = 3, n_tokens = 4, n_ctx = n_past + n_tokens;

struct block_case {
    const char * name;
    ggml_v2_type type;
    // Handed to SetQuantsUnshuffled in SetUp, so weights are written and read in the same layout.
    bool         is_newer;
    // Multiplied by the largest reference output: with 2e-2 and a largest value of 3, each output
    // may be off by 0.06.
    double       tolerance; // of the output magnitude: activations in 8 bits (about 1% after the block), halves, tables
};
TEST_ROW_NAME(block_case, name)

const block_case k_blocks[] = {
    {"f16", GGML_V2_TYPE_F16, false, 3e-3},
    {"q4_0_newer", GGML_V2_TYPE_Q4_0, true, 2e-2},
    {"q4_0_legacy", GGML_V2_TYPE_Q4_0, false, 2e-2},
    {"q8_0_newer", GGML_V2_TYPE_Q8_0, true, 2e-2},
    {"q8_0_legacy", GGML_V2_TYPE_Q8_0, false, 2e-2},
    {"q4_2_legacy", GGML_V2_TYPE_Q4_2, false, 2e-2},
    {"q5_1_newer", GGML_V2_TYPE_Q5_1, true, 2e-2},
};

// A weight of n_out rows of n_in values in the case's type, and the rows as the kernels read them.
struct weight {
    // Memory of the context, so the pointer is good only while that context lives.
    ggml_v2_tensor *   t;
    std::vector<float> values; // [n_out][n_in]
};

// Draws normal values from the seed, stores them in the case's type, then reads them back into
// values. The same seed gives the same weight, which the comparison between thread counts relies
// on.
weight make_weight(ggml_v2_context * ctx, ggml_v2_type type, int n_in, int n_out, uint32_t seed) {
    weight w{ggml_v2_new_tensor_2d(ctx, type, n_in, n_out), std::vector<float>(size_t(n_in) * n_out)};
    std::mt19937 rng(seed);
    // A deviation of 1 / sqrt(n_in), 0.125 for 64 inputs, keeps a product with inputs of size 1
    // near size 1, so magnitudes do not drift through the layers.
    std::normal_distribution<float> dist(0.0f, 1.0f / std::sqrt(float(n_in)));
    std::vector<float> x(size_t(n_in) * n_out);
    for (float & v : x) {
        v = dist(rng);
    }
    if (type == GGML_V2_TYPE_F16) {
        auto * h = static_cast<ggml_v2_fp16_t *>(w.t->data);
        for (size_t i = 0; i < x.size(); ++i) {
            h[i]        = ggml_v2_fp32_to_fp16(x[i]);
            w.values[i] = ggml_v2_fp16_to_fp32(h[i]);
        }
    } else {
        const ggml_v2_quantize_fns fns = ggml_v2_get_quantize_fns(type);
        // All rows go through as one run. That works because a row is a whole number of blocks, so
        // no block straddles two rows.
        fns.quantize_row_q_reference(x.data(), w.t->data, int(x.size()));
        fns.dequantize_row_q(w.t->data, w.values.data(), int(x.size()));
    }
    return w;
}

using matrix = std::vector<double>; // column-major like the tensors: [col][row], rows of n values

// y[t] = W x[t] for every token column.
matrix product(const weight & w, const matrix & x, int n_in, int n_out) {
    // The column count comes from the data, 256 / 64 = 4 tokens, so the same function serves the
    // 64 to 96 and the 96 to 64 product.
    const int cols = int(x.size()) / n_in;
    matrix y(size_t(cols) * n_out, 0.0);
    for (int c = 0; c < cols; ++c) {
        for (int o = 0; o < n_out; ++o) {
            double s = 0.0;
            for (int i = 0; i < n_in; ++i) {
                s += double(w.values[size_t(o) * n_in + i]) * x[size_t(c) * n_in + i];
            }
            y[size_t(c) * n_out + o] = s;
        }
    }
    return y;
}

// Scales each token column to a root mean square of about 1, then multiplies by the gain g, which
// needs n_embd entries.
matrix rms_norm(const matrix & x, const std::vector<float> & g) {
    matrix y(x.size());
    for (size_t c = 0; c < x.size() / n_embd; ++c) {
        double ms = 0.0;
        for (int i = 0; i < n_embd; ++i) {
            ms += x[c * n_embd + i] * x[c * n_embd + i];
        }
        // The 1e-6 keeps a column of zeros from dividing by zero: s is then 1000 and the result
        // stays 0.
        const double s = 1.0 / std::sqrt(ms / n_embd + 1e-6);
        for (int i = 0; i < n_embd; ++i) {
            y[c * n_embd + i] = x[c * n_embd + i] * s * g[i];
        }
    }
    return y;
}

// Adjacent pairs of each head rotated by position p, pair j by p * 10000^(-2j / head_dim).
void rope(matrix & x, int first_position) {
    for (size_t c = 0; c < x.size() / n_embd; ++c) {
        // With first_position 3 the four columns stand at positions 3, 4, 5 and 6.
        const double p = first_position + double(c);
        for (int h = 0; h < n_head; ++h) {
            for (int j = 0; j < head_dim / 2; ++j) {
                // Pair 0 turns by p itself and the last pair, j = 15, by p * 10000^(-30/32), about
                // 0.00018 p.
                const double theta = p * std::pow(10000.0, -2.0 * j / head_dim);
                double & a = x[c * n_embd + h * head_dim + 2 * j];
                double & b = x[c * n_embd + h * head_dim + 2 * j + 1];
                // a and b refer into x, and a is overwritten before b is worked out, so both old
                // values are copied first.
                const double a0 = a, b0 = b;
                a = a0 * std::cos(theta) - b0 * std::sin(theta);
                b = a0 * std::sin(theta) + b0 * std::cos(theta);
            }
        }
    }
}

// The tanh approximation, not the exact erf form, because ggml's GELU is built on the same
// formula.
double gelu(double x) { return 0.5 * x * (1.0 + std::tanh(0.7978845608 * x * (1.0 + 0.044715 * x * x))); }

class TransformerBlock : public testing::TestWithParam<block_case> {
protected:
    void SetUp() override { SetQuantsUnshuffled(GetParam().is_newer); }
    // The layout switch outlives the test, so it is put back for whatever runs next in the
    // process.
    void TearDown() override { SetQuantsUnshuffled(false); }
};

TEST_P(TransformerBlock, MatchesTheBlockInDoubleOnAnyThreadCount) {
    const block_case & c = GetParam();
    // Lives outside the loop: the run on 1 thread fills it and the run on 4 threads is compared
    // with it.
    std::vector<float> first;
    for (int n_threads : {1, 4}) {
        // Each thread count gets a new context, so the second run starts from a fresh cache and
        // not from the one the first run wrote to.
        v2_context_ptr ctx = make_v2_context(8 << 20);
        ggml_v2_context * g = ctx.get();
        // The tables exist once a context does: weights are made after it.
        const weight tok  = make_weight(g, c.type, n_embd, n_vocab, 1);
        const weight wq   = make_weight(g, c.type, n_embd, n_embd, 2);
        const weight wk   = make_weight(g, c.type, n_embd, n_embd, 3);
        const weight wv   = make_weight(g, c.type, n_embd, n_embd, 4);
        const weight wo   = make_weight(g, c.type, n_embd, n_embd, 5);
        const weight w1   = make_weight(g, c.type, n_embd, n_ff, 6);
        const weight w2   = make_weight(g, c.type, n_ff, n_embd, 7);
        ggml_v2_tensor * norm_w = ggml_v2_new_tensor_1d(g, GGML_V2_TYPE_F32, n_embd);
        fill_random(norm_w, 8, 0.3f);
        float * nw = static_cast<float *>(norm_w->data);
        for (int i = 0; i < n_embd; ++i) {
            // Centres the gains on 1 with a spread of 0.3, so a gain that is skipped or misplaced
            // shows in the output.
            nw[i] += 1.0f;
        }
        // Past keys and values already in the cache, the new ones go after them.
        ggml_v2_tensor * k_cache = ggml_v2_new_tensor_1d(g, GGML_V2_TYPE_F32, int64_t(n_embd) * n_ctx);
        ggml_v2_tensor * v_cache = ggml_v2_new_tensor_1d(g, GGML_V2_TYPE_F32, int64_t(n_embd) * n_ctx);
        fill_random(k_cache, 9);
        fill_random(v_cache, 10);
        // Copied before the graph runs, since it writes into both caches. Only the first n_past
        // rows of the copies are used.
        const std::vector<float> k_past = values_of(k_cache), v_past = values_of(v_cache);
        ggml_v2_tensor * ids = ggml_v2_new_tensor_1d(g, GGML_V2_TYPE_I32, n_tokens);
        // Takes the first and the last row of the vocabulary, and row 3 twice, so equal tokens
        // meet at different positions.
        const int32_t token_ids[n_tokens] = {3, 0, 11, 3};
        std::memcpy(ids->data, token_ids, sizeof(token_ids));

        ggml_v2_tensor * x   = ggml_v2_get_rows(g, tok.t, ids);
        ggml_v2_tensor * cur = ggml_v2_mul(g, ggml_v2_rms_norm(g, x), ggml_v2_repeat(g, norm_w, x));
        // The 64 values of a token are split into 2 heads of 32 before the rotation, so the angles
        // start afresh in each head. Values, below, are not rotated.
        ggml_v2_tensor * q   = ggml_v2_rope(g, ggml_v2_reshape_3d(g, ggml_v2_mul_mat(g, wq.t, cur), head_dim, n_head, n_tokens), n_past, head_dim, 0);
        ggml_v2_tensor * k   = ggml_v2_rope(g, ggml_v2_reshape_3d(g, ggml_v2_mul_mat(g, wk.t, cur), head_dim, n_head, n_tokens), n_past, head_dim, 0);
        ggml_v2_tensor * v   = ggml_v2_mul_mat(g, wv.t, cur);
        // 4 * 64 * 3 = 768 bytes, the start of row 3 in either cache.
        const size_t     past_bytes = sizeof(float) * size_t(n_embd) * n_past;
        ggml_v2_cgraph   gf{};
        gf.n_threads = n_threads;
        // The copies must be expanded before the output. Attention reads the caches through
        // reshapes of k_cache and v_cache, which have no link to these copies, so only the order
        // of expansion makes the new rows be written before they are read.
        ggml_v2_build_forward_expand(&gf, ggml_v2_cpy(g, k, ggml_v2_view_1d(g, k_cache, int64_t(n_embd) * n_tokens, past_bytes)));
        ggml_v2_build_forward_expand(&gf, ggml_v2_cpy(g, v, ggml_v2_view_1d(g, v_cache, int64_t(n_embd) * n_tokens, past_bytes)));

        ggml_v2_tensor * Q  = ggml_v2_permute(g, q, 0, 2, 1, 3);
        ggml_v2_tensor * K  = ggml_v2_permute(g, ggml_v2_reshape_3d(g, k_cache, head_dim, n_head, n_ctx), 0, 2, 1, 3);
        // Q is [32, 4, 2] and K is [32, 7, 2] after the permutes, so KQ is [7, 4, 2]: for each
        // head and token, one score per cache position.
        ggml_v2_tensor * KQ = ggml_v2_mul_mat(g, K, Q);
        ggml_v2_tensor * KQ_soft = ggml_v2_soft_max(
            g, ggml_v2_diag_mask_inf(g, ggml_v2_scale(g, KQ, ggml_v2_new_f32(g, 1.0f / std::sqrt(float(head_dim)))), n_past));
        // Brings the cache position to the front, [7, 32, 2], because mul_mat sums along the first
        // axis. cont then lays those values next to each other.
        ggml_v2_tensor * V   = ggml_v2_cont(g, ggml_v2_permute(g, ggml_v2_reshape_3d(g, v_cache, head_dim, n_head, n_ctx), 1, 2, 0, 3));
        ggml_v2_tensor * KQV = ggml_v2_permute(g, ggml_v2_mul_mat(g, V, KQ_soft), 0, 2, 1, 3);
        // The permuted [32, 2, 4] result is copied into [64, 4], which joins the two heads of each
        // token into one row.
        ggml_v2_tensor * attn = ggml_v2_cpy(g, KQV, ggml_v2_new_tensor_2d(g, GGML_V2_TYPE_F32, n_embd, n_tokens));
        ggml_v2_tensor * h    = ggml_v2_add(g, ggml_v2_mul_mat(g, wo.t, attn), x);
        ggml_v2_tensor * ff   = ggml_v2_mul_mat(g, w2.t, ggml_v2_gelu(g, ggml_v2_mul_mat(g, w1.t, ggml_v2_rms_norm(g, h))));
        ggml_v2_tensor * out  = ggml_v2_add(g, ff, h);
        ggml_v2_build_forward_expand(&gf, out);
        ggml_v2_graph_compute(g, &gf);

        // The same block in double.
        matrix xd(size_t(n_embd) * n_tokens);
        for (int t = 0; t < n_tokens; ++t) {
            for (int i = 0; i < n_embd; ++i) {
                xd[size_t(t) * n_embd + i] = tok.values[size_t(token_ids[t]) * n_embd + i];
            }
        }
        const std::vector<float> g1(nw, nw + n_embd);
        const matrix curd = rms_norm(xd, g1);
        matrix qd = product(wq, curd, n_embd, n_embd), kd = product(wk, curd, n_embd, n_embd);
        const matrix vd = product(wv, curd, n_embd, n_embd);
        rope(qd, n_past);
        rope(kd, n_past);
        matrix keys(size_t(n_embd) * n_ctx), values(size_t(n_embd) * n_ctx);
        for (int i = 0; i < n_embd * n_past; ++i) {
            keys[i]   = k_past[i];
            values[i] = v_past[i];
        }
        for (int i = 0; i < n_embd * n_tokens; ++i) {
            keys[size_t(n_embd) * n_past + i]   = kd[i];
            values[size_t(n_embd) * n_past + i] = vd[i];
        }
        matrix attnd(size_t(n_embd) * n_tokens, 0.0);
        for (int hd = 0; hd < n_head; ++hd) {
            for (int t = 0; t < n_tokens; ++t) {
                std::vector<double> s(n_ctx);
                double max = -INFINITY, sum = 0.0;
                for (int j = 0; j < n_ctx; ++j) {
                    double dot = 0.0;
                    for (int e = 0; e < head_dim; ++e) {
                        dot += qd[size_t(t) * n_embd + hd * head_dim + e] * keys[size_t(j) * n_embd + hd * head_dim + e];
                    }
                    // Token t sees the past, itself and the tokens before it: t = 0 sees positions
                    // 0 to 3, and 4 to 6 get minus infinity, which becomes weight 0 below.
                    s[j] = j > n_past + t ? -INFINITY : dot / std::sqrt(double(head_dim));
                    max  = std::max(max, s[j]);
                }
                for (double & e : s) {
                    // Taking off the maximum makes the largest term exp(0) = 1, so nothing
                    // overflows, and dividing by sum cancels the shift. Position 0 is never
                    // masked, so max is finite.
                    e = std::exp(e - max);
                    sum += e;
                }
                for (int e = 0; e < head_dim; ++e) {
                    double a = 0.0;
                    for (int j = 0; j < n_ctx; ++j) {
                        a += s[j] / sum * values[size_t(j) * n_embd + hd * head_dim + e];
                    }
                    attnd[size_t(t) * n_embd + hd * head_dim + e] = a;
                }
            }
        }
        matrix hd = product(wo, attnd, n_embd, n_embd);
        for (size_t i = 0; i < hd.size(); ++i) {
            hd[i] += xd[i];
        }
        // The second norm has no gain in the graph, hence the ones.
        matrix ffd = product(w1, rms_norm(hd, std::vector<float>(n_embd, 1.0f)), n_embd, n_ff);
        for (double & e : ffd) {
            e = gelu(e);
        }
        matrix outd = product(w2, ffd, n_ff, n_embd);
        double magnitude = 0.0;
        for (size_t i = 0; i < outd.size(); ++i) {
            outd[i] += hd[i];
            // The bound follows the largest output and not each value, so outputs near zero are
            // not held to a relative error they cannot meet.
            magnitude = std::max(magnitude, std::fabs(outd[i]));
        }

        const std::vector<float> got = values_of(out);
        ASSERT_EQ(got.size(), outd.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], outd[i], c.tolerance * magnitude) << c.name << " value " << i << " threads " << n_threads;
        }
        // The cache now holds the new keys after the past ones.
        const std::vector<float> cached = values_of(k_cache);
        for (int i = 0; i < n_embd * n_tokens; ++i) {
            // kd is already rotated, so this also shows that keys are cached after RoPE and not
            // before it.
            EXPECT_NEAR(cached[size_t(n_embd) * n_past + i], kd[i], c.tolerance * magnitude);
        }
        if (first.empty()) {
            first = got;
        } else {
            // Compared exactly, without a tolerance: a split of the work that changed the order of
            // a sum could show here.
            EXPECT_EQ(got, first) << "the thread count changed the result";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Weights, TransformerBlock, testing::ValuesIn(k_blocks), test_names::param_name);

} // namespace
