// The GPT-NeoX engine of the v3 library: tiny files with fixed-seed weights, logits against a
// double-precision pass of the model's definition in both residual forms, the retry on a record of
// another block layout, and what holds across calls.
#include "gpt-neox.h"
#include "gpt-test-files.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace gpt_test;

constexpr int k_vocab = 40, k_ctx = 16, k_embd = 32, k_head = 4, k_layer = 2, k_rot = 4;

struct neox_weights {
    int32_t ftype   = 0;
    int32_t par_res = 1;
    std::vector<float> ln_f_w, ln_f_b;
    weight embed_in, embed_out;
    struct layer {
        std::vector<float> in_w, in_b, qkv_b, dense_b, post_w, post_b, up_b, down_b;
        weight qkv, dense, up, down;
    };
    std::vector<layer> layers;
};

neox_weights make_weights(stored as, uint32_t seed, int32_t par_res) {
    weight_source src(seed);
    const int e = k_embd;
    neox_weights m;
    m.ftype     = as == stored::f32 ? 0 : as == stored::f16 ? 1 : 2;
    m.par_res   = par_res;
    m.embed_in  = v3_weight(src.uniform((size_t) k_vocab * e, 0.5f), e, k_vocab, as);
    m.ln_f_w    = src.around(e, 1.0f, 0.2f);
    m.ln_f_b    = src.uniform(e, 0.1f);
    m.embed_out = v3_weight(src.uniform((size_t) k_vocab * e, 0.5f), e, k_vocab, as);
    for (int l = 0; l < k_layer; ++l) {
        neox_weights::layer L;
        L.in_w    = src.around(e, 1.0f, 0.2f);
        L.in_b    = src.uniform(e, 0.1f);
        L.qkv     = v3_weight(src.uniform((size_t) 3 * e * e, 0.3f), e, 3 * e, as);
        L.qkv_b   = src.uniform(3 * e, 0.1f);
        L.dense   = v3_weight(src.uniform((size_t) e * e, 0.3f), e, e, as);
        L.dense_b = src.uniform(e, 0.1f);
        L.post_w  = src.around(e, 1.0f, 0.2f);
        L.post_b  = src.uniform(e, 0.1f);
        L.up      = v3_weight(src.uniform((size_t) 4 * e * e, 0.3f), e, 4 * e, as);
        L.up_b    = src.uniform(4 * e, 0.1f);
        L.down    = v3_weight(src.uniform((size_t) 4 * e * e, 0.2f), 4 * e, e, as);
        L.down_b  = src.uniform(e, 0.1f);
        m.layers.push_back(L);
    }
    return m;
}

weight f32_vector(const std::vector<float> & v) {
    return v3_weight(v, (int32_t) v.size(), 0, stored::f32);
}

bytes neox_file(const neox_weights & m) {
    file_builder f;
    f.u32(0x67676d6c);
    for (int32_t v : { k_vocab, k_ctx, k_embd, k_head, k_layer, k_rot, m.par_res, 2000 + m.ftype }) {
        f.i32(v);
    }
    for (int i = 0; i < k_vocab; ++i) {
        f.text(token_text(i));
    }
    f.record("gpt_neox.embed_in.weight", m.embed_in);
    f.record("gpt_neox.final_layer_norm.weight", f32_vector(m.ln_f_w));
    f.record("gpt_neox.final_layer_norm.bias", f32_vector(m.ln_f_b));
    f.record("embed_out.weight", m.embed_out);
    for (int l = 0; l < k_layer; ++l) {
        const auto & L = m.layers[l];
        const std::string p = "gpt_neox.layers." + std::to_string(l);
        f.record(p + ".input_layernorm.weight", f32_vector(L.in_w));
        f.record(p + ".input_layernorm.bias", f32_vector(L.in_b));
        f.record(p + ".attention.query_key_value.weight", L.qkv);
        f.record(p + ".attention.query_key_value.bias", f32_vector(L.qkv_b));
        f.record(p + ".attention.dense.weight", L.dense);
        f.record(p + ".attention.dense.bias", f32_vector(L.dense_b));
        f.record(p + ".post_attention_layernorm.weight", f32_vector(L.post_w));
        f.record(p + ".post_attention_layernorm.bias", f32_vector(L.post_b));
        f.record(p + ".mlp.dense_h_to_4h.weight", L.up);
        f.record(p + ".mlp.dense_h_to_4h.bias", f32_vector(L.up_b));
        f.record(p + ".mlp.dense_4h_to_h.weight", L.down);
        f.record(p + ".mlp.dense_4h_to_h.bias", f32_vector(L.down_b));
    }
    return f.contents();
}

// Pairs value j with value j + n_rot/2 of every head at position p.
void rotate(vec & x, int head_offset, double p) {
    for (int j = 0; j < k_rot / 2; ++j) {
        const double theta = p * std::pow(10000.0, -2.0 * j / k_rot);
        double & a = x[head_offset + j];
        double & b = x[head_offset + j + k_rot / 2];
        const double a0 = a, b0 = b;
        a = a0 * std::cos(theta) - b0 * std::sin(theta);
        b = a0 * std::sin(theta) + b0 * std::cos(theta);
    }
}

vec feed_forward(const neox_weights::layer & L, const vec & x) {
    vec f = mat_vec(L.up, layer_norm(x, L.post_w, &L.post_b));
    add_bias(f, L.up_b);
    for (double & z : f) {
        z = gelu(z);
    }
    vec y = mat_vec(L.down, f);
    add_bias(y, L.down_b);
    return y;
}

vec reference_logits(const neox_weights & m, const std::vector<int32_t> & ids, int32_t par_res) {
    const int e = k_embd, d = k_embd / k_head, T = (int) ids.size();
    std::vector<vec> x(T, vec(e));
    for (int t = 0; t < T; ++t) {
        for (int c = 0; c < e; ++c) {
            x[t][c] = m.embed_in.at(ids[t], c);
        }
    }
    for (const auto & L : m.layers) {
        // Per token: q, k, v of each head side by side (head h at h*d in each).
        std::vector<vec> q(T, vec(e)), k(T, vec(e)), v(T, vec(e));
        for (int t = 0; t < T; ++t) {
            vec qkv = mat_vec(L.qkv, layer_norm(x[t], L.in_w, &L.in_b));
            add_bias(qkv, L.qkv_b);
            for (int h = 0; h < k_head; ++h) {
                for (int j = 0; j < d; ++j) {
                    q[t][h * d + j] = qkv[h * 3 * d + j];
                    k[t][h * d + j] = qkv[h * 3 * d + d + j];
                    v[t][h * d + j] = qkv[h * 3 * d + 2 * d + j];
                }
                rotate(q[t], h * d, t);
                rotate(k[t], h * d, t);
            }
        }
        std::vector<vec> next(T);
        for (int t = 0; t < T; ++t) {
            vec o(e, 0.0);
            for (int h = 0; h < k_head; ++h) {
                vec s(t + 1);
                for (int u = 0; u <= t; ++u) {
                    double dot = 0;
                    for (int j = 0; j < d; ++j) {
                        dot += q[t][h * d + j] * k[u][h * d + j];
                    }
                    s[u] = dot / std::sqrt((double) d);
                }
                soft_max(s);
                for (int u = 0; u <= t; ++u) {
                    for (int j = 0; j < d; ++j) {
                        o[h * d + j] += s[u] * v[u][h * d + j];
                    }
                }
            }
            vec attn = mat_vec(L.dense, o);
            add_bias(attn, L.dense_b);
            next[t] = vec(e);
            if (par_res != 0) {
                const vec ff = feed_forward(L, x[t]);
                for (int c = 0; c < e; ++c) {
                    next[t][c] = ff[c] + attn[c] + x[t][c];
                }
            } else {
                vec h(e);
                for (int c = 0; c < e; ++c) {
                    h[c] = attn[c] + x[t][c];
                }
                const vec ff = feed_forward(L, h);
                for (int c = 0; c < e; ++c) {
                    next[t][c] = ff[c] + h[c];
                }
            }
        }
        x = next;
    }
    return mat_vec(m.embed_out, layer_norm(x[T - 1], m.ln_f_w, &m.ln_f_b));
}

struct loaded_neox {
    gpt_neox_model model;
    gpt_vocab      vocab;
    LoadResult     result = LOAD_FAIL;
    std::string    out, err;

    explicit loaded_neox(const bytes & file, int32_t preset_ctx = k_ctx) {
        model.hparams.n_ctx = preset_ctx;
        const std::string path = save_file("neox.bin", file);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        result = gpt_neox_model_load(path, model, vocab, 405, 0);
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        std::remove(path.c_str());
    }
    ~loaded_neox() {
        if (model.ctx != nullptr) {
            ggml_v3_free(model.ctx);
        }
    }

    std::vector<float> eval(int n_past, const std::vector<int32_t> & ids, bool use_scratch = true) {
        std::vector<float> logits;
        uint64_t mem_per_token = 0;
        EXPECT_TRUE(gpt_neox_eval(model, 2, n_past, ids, logits, mem_per_token, use_scratch));
        return logits;
    }
};

struct neox_case {
    const char * name;
    stored       as;
    int32_t      par_res;
    // Of the largest logit: the F16 cache and half-precision GELU bound the float cases, Q8_0
    // activations the Q4_0 case.
    double tolerance;
};
TEST_ROW_NAME(neox_case, name)

class GptNeoxLogits : public testing::TestWithParam<neox_case> {};

TEST_P(GptNeoxLogits, MatchTheReferencePass) {
    const neox_case & c = GetParam();
    const neox_weights m = make_weights(c.as, 23, c.par_res);
    loaded_neox g(neox_file(m));
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    const std::vector<int32_t> ids = { 8, 1, 26, 30, 12 };
    EXPECT_LT(relative_error(g.eval(0, ids), reference_logits(m, ids, c.par_res)), c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Weights, GptNeoxLogits,
                         testing::Values(neox_case{ "f32_parallel", stored::f32, 1, 2e-3 },
                                         neox_case{ "f16_parallel", stored::f16, 1, 2e-3 },
                                         neox_case{ "q4_0_parallel", stored::q4_0, 1, 3e-2 },
                                         neox_case{ "f16_sequential", stored::f16, 0, 2e-3 }),
                         test_names::param_name);

TEST(GptNeoxEval, ResidualFormFollowsTheRecordAndCallsInStepsMatchOneCall) {
    const neox_weights m = make_weights(stored::f32, 5, 1);
    loaded_neox g(neox_file(m));
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    const std::vector<int32_t> ids = { 3, 4, 5 };
    const std::vector<float> whole = g.eval(0, ids);
    g.eval(0, { 3, 4 });
    EXPECT_LT(relative_error(g.eval(2, { 5 }), vec(whole.begin(), whole.end())), 1e-4);
    EXPECT_EQ(g.eval(0, ids, false), whole);

    g.model.hparams.par_res = 0;
    EXPECT_LT(relative_error(g.eval(0, ids), reference_logits(m, ids, 0)), 2e-3);
}

TEST(GptNeoxLoad, HeaderAndCachedLength) {
    loaded_neox g(neox_file(make_weights(stored::f16, 5, 1)), 64);
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    EXPECT_NE(g.out.find("gpt_neox_model_load: n_ctx   = 16 (64)"), std::string::npos) << g.out;
    EXPECT_NE(g.out.find("gpt_neox_model_load: ftype   = 2001\ngpt_neox_model_load: qntvr   = 2"), std::string::npos);
    EXPECT_EQ(g.model.hparams.ftype, 1);
    EXPECT_EQ(ggml_v3_nelements(g.model.memory_v), (int64_t) k_embd * k_layer * 64);
}

TEST(GptNeoxLoad, ARecordOfAnotherBlockLayoutAsksForARetry) {
    neox_weights m = make_weights(stored::q4_0, 5, 1);
    // Same elements and dimensions, other bytes: a Q4_1 record where the model holds Q4_0.
    m.layers[0].dense.ttype = GGML_V3_TYPE_Q4_1;
    m.layers[0].dense.data.resize(m.layers[0].dense.data.size() / 18 * 20);
    loaded_neox g(neox_file(m));
    EXPECT_EQ(g.result, LOAD_RETRY);
    EXPECT_NE(g.err.find("tensor 'gpt_neox.layers.0.attention.dense.weight' has wrong size in model file: got 576, "
                         "expected 640"),
              std::string::npos)
        << g.err;
    EXPECT_EQ(g.model.ctx, nullptr);
}

} // namespace
