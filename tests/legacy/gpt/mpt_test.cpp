// The MPT engine: tiny files with fixed-seed weights, logits against a double-precision pass of the
// model's definition (ALiBi over six heads, the optional clamp), every position's logits on request,
// and the loader's context rule and failures.
#include "mpt.h"
#include "gpt-test-files.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace gpt_test;

// Six heads: the ALiBi slopes of heads 4 and 5 come from the second rule.
constexpr int k_vocab = 40, k_seq = 16, k_model = 96, k_heads = 6, k_layers = 2;
constexpr float k_bias_max = 8.0f;

struct mpt_weights {
    int32_t ftype = 0;
    float   clip  = 0.0f;
    std::vector<float> norm_f;
    weight wte;
    struct layer {
        std::vector<float> norm_1, norm_2;
        weight wqkv, out, up, down;
    };
    std::vector<layer> layers;
};

mpt_weights make_weights(stored as, uint32_t seed, float clip) {
    weight_source src(seed);
    const int e = k_model;
    mpt_weights m;
    m.ftype  = as == stored::f32 ? 0 : as == stored::f16 ? 1 : 2;
    m.clip   = clip;
    m.wte    = v3_weight(src.uniform((size_t) k_vocab * e, 0.5f), e, k_vocab, as);
    m.norm_f = src.around(e, 1.0f, 0.2f);
    for (int l = 0; l < k_layers; ++l) {
        mpt_weights::layer L;
        L.norm_1 = src.around(e, 1.0f, 0.2f);
        L.wqkv   = v3_weight(src.uniform((size_t) 3 * e * e, 0.2f), e, 3 * e, as);
        L.out    = v3_weight(src.uniform((size_t) e * e, 0.2f), e, e, as);
        L.norm_2 = src.around(e, 1.0f, 0.2f);
        L.up     = v3_weight(src.uniform((size_t) 4 * e * e, 0.2f), e, 4 * e, as);
        L.down   = v3_weight(src.uniform((size_t) 4 * e * e, 0.1f), 4 * e, e, as);
        m.layers.push_back(L);
    }
    return m;
}

weight f32_vector(const std::vector<float> & v) {
    return v3_weight(v, (int32_t) v.size(), 0, stored::f32);
}

bytes mpt_file(const mpt_weights & m) {
    file_builder f;
    f.u32(0x67676d6c);
    for (int32_t v : { k_model, k_seq, k_heads, k_layers, k_vocab }) {
        f.i32(v);
    }
    f.f32(k_bias_max);
    f.f32(m.clip);
    f.i32(2000 + m.ftype);
    for (int i = 0; i < k_vocab; ++i) {
        f.text(token_text(i));
    }
    f.record("transformer.wte.weight", m.wte);
    f.record("transformer.norm_f.weight", f32_vector(m.norm_f));
    for (int l = 0; l < k_layers; ++l) {
        const auto & L = m.layers[l];
        const std::string p = "transformer.blocks." + std::to_string(l);
        f.record(p + ".norm_1.weight", f32_vector(L.norm_1));
        f.record(p + ".attn.Wqkv.weight", L.wqkv);
        f.record(p + ".attn.out_proj.weight", L.out);
        f.record(p + ".norm_2.weight", f32_vector(L.norm_2));
        f.record(p + ".ffn.up_proj.weight", L.up);
        f.record(p + ".ffn.down_proj.weight", L.down);
    }
    return f.contents();
}

double alibi_slope(int head) {
    const int m = 4; // the largest power of two not above six
    return head < m ? std::pow(2.0, -k_bias_max * (head + 1) / m)
                    : std::pow(2.0, -(k_bias_max / 2) * (2 * (head - m) + 1) / m);
}

// Every position's logits of a causal pass over `ids` from position 0.
std::vector<vec> reference_logits(const mpt_weights & m, const std::vector<int32_t> & ids) {
    const int e = k_model, d = k_model / k_heads, T = (int) ids.size();
    std::vector<vec> x(T, vec(e));
    for (int t = 0; t < T; ++t) {
        for (int c = 0; c < e; ++c) {
            x[t][c] = m.wte.at(ids[t], c);
        }
    }
    for (const auto & L : m.layers) {
        std::vector<vec> qkv(T);
        for (int t = 0; t < T; ++t) {
            qkv[t] = mat_vec(L.wqkv, layer_norm(x[t], L.norm_1, nullptr));
            if (m.clip > 0) {
                for (double & z : qkv[t]) {
                    z = std::min<double>(std::max<double>(z, -m.clip), m.clip);
                }
            }
        }
        for (int t = 0; t < T; ++t) {
            vec o(e, 0.0);
            for (int h = 0; h < k_heads; ++h) {
                vec s(t + 1);
                for (int u = 0; u <= t; ++u) {
                    double dot = 0;
                    for (int j = 0; j < d; ++j) {
                        dot += qkv[t][h * d + j] * qkv[u][e + h * d + j];
                    }
                    s[u] = dot / std::sqrt((double) d) + alibi_slope(h) * u;
                }
                soft_max(s);
                for (int u = 0; u <= t; ++u) {
                    for (int j = 0; j < d; ++j) {
                        o[h * d + j] += s[u] * qkv[u][2 * e + h * d + j];
                    }
                }
            }
            const vec attn = mat_vec(L.out, o);
            for (int c = 0; c < e; ++c) {
                x[t][c] += attn[c];
            }
            vec f = mat_vec(L.up, layer_norm(x[t], L.norm_2, nullptr));
            for (double & z : f) {
                z = gelu(z);
            }
            const vec y = mat_vec(L.down, f);
            for (int c = 0; c < e; ++c) {
                x[t][c] += y[c];
            }
        }
    }
    std::vector<vec> logits;
    for (int t = 0; t < T; ++t) {
        logits.push_back(mat_vec(m.wte, layer_norm(x[t], m.norm_f, nullptr)));
    }
    return logits;
}

struct loaded_mpt {
    mpt_model   model;
    gpt_vocab   vocab;
    bool        is_loaded = false;
    std::string out, err;

    explicit loaded_mpt(const bytes & file, int32_t preset_ctx = k_seq) {
        model.hparams.n_ctx = preset_ctx;
        const std::string path = save_file("mpt.bin", file);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        is_loaded = mpt_model_load(path, model, vocab, 0);
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        std::remove(path.c_str());
    }
    ~loaded_mpt() {
        if (model.ctx != nullptr) {
            ggml_v3_free(model.ctx);
        }
    }

    std::vector<float> eval(int n_past, const std::vector<int32_t> & ids, bool logits_all = false, bool use_scratch = true) {
        std::vector<float> logits;
        uint64_t mem_per_token = 0;
        EXPECT_TRUE(mpt_eval(model, 2, n_past, ids, logits, logits_all, mem_per_token, use_scratch));
        return logits;
    }
};

struct mpt_case {
    const char * name;
    stored       as;
    float        clip;
    // Of the largest logit: the F16 cache and half-precision GELU bound the float cases, Q8_0
    // activations the Q4_0 case.
    double tolerance;
};
TEST_ROW_NAME(mpt_case, name)

class MptLogits : public testing::TestWithParam<mpt_case> {};

TEST_P(MptLogits, MatchTheReferencePass) {
    const mpt_case & c = GetParam();
    const mpt_weights m = make_weights(c.as, 29, c.clip);
    loaded_mpt g(mpt_file(m));
    ASSERT_TRUE(g.is_loaded) << g.err;
    const std::vector<int32_t> ids = { 11, 0, 26, 35, 2, 19 };
    EXPECT_LT(relative_error(g.eval(0, ids), reference_logits(m, ids).back()), c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Weights, MptLogits,
                         testing::Values(mpt_case{ "f32", stored::f32, 0.0f, 2e-3 }, mpt_case{ "f16", stored::f16, 0.0f, 2e-3 },
                                         mpt_case{ "q4_0", stored::q4_0, 0.0f, 3e-2 },
                                         mpt_case{ "f32_clamped", stored::f32, 0.5f, 2e-3 }),
                         test_names::param_name);

TEST(MptEval, AllLogitsOnRequestAndCallsInStepsMatchOneCall) {
    const mpt_weights m = make_weights(stored::f32, 3, 0.0f);
    loaded_mpt g(mpt_file(m));
    ASSERT_TRUE(g.is_loaded) << g.err;
    const std::vector<int32_t> ids = { 7, 8, 9 };
    const std::vector<float> all  = g.eval(0, ids, true);
    const std::vector<float> last = g.eval(0, ids);
    ASSERT_EQ(all.size(), (size_t) 3 * k_vocab);
    EXPECT_EQ(std::vector<float>(all.end() - k_vocab, all.end()), last);
    const std::vector<vec> want = reference_logits(m, ids);
    EXPECT_LT(relative_error(std::vector<float>(all.begin(), all.begin() + k_vocab), want[0]), 2e-3);

    g.eval(0, { 7, 8 });
    EXPECT_LT(relative_error(g.eval(2, { 9 }), vec(last.begin(), last.end())), 1e-4);
    EXPECT_EQ(g.eval(0, ids, false, false), last);
}

TEST(MptLoad, CachesTheShorterOfRequestAndTrainedLengthAndFailsOnWrongBytes) {
    {
        loaded_mpt g(mpt_file(make_weights(stored::f16, 3, 0.0f)), 64);
        ASSERT_TRUE(g.is_loaded) << g.err;
        EXPECT_NE(g.out.find("mpt_model_load: n_ctx          = 16\n"), std::string::npos) << g.out;
        EXPECT_EQ(ggml_v3_nelements(g.model.memory_k), (int64_t) k_model * k_layers * k_seq);
    }
    {
        loaded_mpt g(mpt_file(make_weights(stored::f16, 3, 0.0f)), 8);
        ASSERT_TRUE(g.is_loaded) << g.err;
        EXPECT_EQ(g.model.hparams.n_ctx, 8);
    }
    {
        mpt_weights m = make_weights(stored::q4_0, 3, 0.0f);
        m.layers[1].out.ttype = GGML_V3_TYPE_Q4_1;
        m.layers[1].out.data.resize(m.layers[1].out.data.size() / 18 * 20);
        loaded_mpt g(mpt_file(m));
        EXPECT_FALSE(g.is_loaded);
        EXPECT_NE(g.err.find("tensor 'transformer.blocks.1.attn.out_proj.weight' has wrong size in model file"),
                  std::string::npos)
            << g.err;
    }
}

} // namespace
