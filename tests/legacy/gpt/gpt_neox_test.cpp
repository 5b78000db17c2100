// The GPT-NeoX engine of the v3 library: tiny files with fixed-seed weights, logits against a
// double-precision pass of the model's definition in both residual forms, the retry on a record of
// another block layout, and what holds across calls.
#include "gpt-neox.h"
#include "neox-test-model.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cstring>

#include <cmath>
#include <limits>

namespace {

using namespace gpt_test;
using namespace gpt_test::neox_dims;

struct loaded_neox {
    gpt_neox_model model;
    gpt_vocab      vocab;
    LoadResult     result = LOAD_FAIL;
    std::string    out, err;

    explicit loaded_neox(const bytes & file, int32_t preset_ctx = k_ctx, float rope_base = 10000.0f,
                         float rope_scale = 1.0f) {
        model.hparams.n_ctx = preset_ctx;
        model.rope_freq_base = rope_base;
        model.rope_freq_scale = rope_scale;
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
    const neox_weights m = make_neox_weights(c.as, 23, c.par_res);
    loaded_neox g(neox_file(m));
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    const std::vector<int32_t> ids = { 8, 1, 26, 30, 12 };
    EXPECT_LT(relative_error(g.eval(0, ids), neox_reference_logits(m, ids, c.par_res)), c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Weights, GptNeoxLogits,
                         testing::Values(neox_case{ "f32_parallel", stored::f32, 1, 2e-3 },
                                         neox_case{ "f16_parallel", stored::f16, 1, 2e-3 },
                                         neox_case{ "q4_0_parallel", stored::q4_0, 1, 3e-2 },
                                         neox_case{ "f16_sequential", stored::f16, 0, 2e-3 }),
                         test_names::param_name);

TEST(GptNeoxEval, ResidualFormFollowsTheRecordAndCallsInStepsMatchOneCall) {
    const neox_weights m = make_neox_weights(stored::f32, 5, 1);
    loaded_neox g(neox_file(m));
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    const std::vector<int32_t> ids = { 3, 4, 5 };
    const std::vector<float> whole = g.eval(0, ids);
    g.eval(0, { 3, 4 });
    EXPECT_LT(relative_error(g.eval(2, { 5 }), vec(whole.begin(), whole.end())), 1e-4);
    EXPECT_EQ(g.eval(0, ids, false), whole);

    g.model.hparams.par_res = 0;
    EXPECT_LT(relative_error(g.eval(0, ids), neox_reference_logits(m, ids, 0)), 2e-3);
}

// The rotary position scale multiplies the position once: with 0.5 a key at position 1000 is
// turned as one at 500, the first n_rot values of each head only.
TEST(GptNeoxEval, PositionScaleMultipliesThePositionOnce) {
    loaded_neox g(neox_file(make_neox_weights(stored::f32, 5, 1)), 4096);
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    // The positions between are never evaluated; the attention reads them as zeros.
    memset(g.model.memory_k->data, 0, ggml_v3_nbytes(g.model.memory_k));
    memset(g.model.memory_v->data, 0, ggml_v3_nbytes(g.model.memory_v));
    // Layer 0's cached key of a token depends on nothing but the token and its turn.
    g.eval(0, { 9 });
    const std::vector<float> unturned = cached_key(g.model.memory_k->data, 0, k_embd);
    g.model.rope_freq_scale = 0.5f;
    g.eval(1000, { 9 });
    expect_turned_key(unturned, cached_key(g.model.memory_k->data, 1000, k_embd), k_head, k_embd / k_head, k_rot, true,
                      500, 5e-3);
}

TEST(GptNeoxLoad, HeaderAndCachedLength) {
    loaded_neox g(neox_file(make_neox_weights(stored::f16, 5, 1)), 64);
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    EXPECT_NE(g.out.find("gpt_neox_model_load: n_ctx   = 16 (64)"), std::string::npos) << g.out;
    EXPECT_NE(g.out.find("gpt_neox_model_load: ftype   = 2001\ngpt_neox_model_load: qntvr   = 2"), std::string::npos);
    EXPECT_EQ(g.model.hparams.ftype, 1);
    EXPECT_EQ(ggml_v3_nelements(g.model.memory_v), (int64_t) k_embd * k_layer * 64);
}

// Every angle is a position times a power of the base, times the scale: a base that is not a
// positive number or a scale that is not a finite one gives NaN keys, queries and logits.
TEST(GptNeoxLoad, RopeValuesThatGiveNoAngleAreRefused) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float base, scale;
        const char * message;
    } k_cases[] = {
        { 0.0f, 1.0f, "gpt_neox_model_load: RoPE frequency base 0 must be positive and finite\n" },
        { -1.0f, 1.0f, "gpt_neox_model_load: RoPE frequency base -1 must be positive and finite\n" },
        { nan, 1.0f, "gpt_neox_model_load: RoPE frequency base nan must be positive and finite\n" },
        { inf, 1.0f, "gpt_neox_model_load: RoPE frequency base inf must be positive and finite\n" },
        { 10000.0f, inf, "gpt_neox_model_load: RoPE frequency scale inf must be positive and finite\n" },
        { 10000.0f, 0.0f, "gpt_neox_model_load: RoPE frequency scale 0 must be positive and finite\n" },
        { 10000.0f, nan, "gpt_neox_model_load: RoPE frequency scale nan must be positive and finite\n" },
    };
    for (const auto & c : k_cases) {
        SCOPED_TRACE(c.message);
        loaded_neox g(neox_file(make_neox_weights(stored::f16, 5, 1)), k_ctx, c.base, c.scale);
        EXPECT_EQ(g.result, LOAD_FAIL);
        EXPECT_NE(g.err.find(c.message), std::string::npos) << g.err;
        EXPECT_EQ(g.model.ctx, nullptr);
    }
    loaded_neox good(neox_file(make_neox_weights(stored::f16, 5, 1)), k_ctx, 1e6f, 0.25f);
    EXPECT_EQ(good.result, LOAD_SUCCESS) << good.err;
}

TEST(GptNeoxLoad, ARecordOfAnotherBlockLayoutAsksForARetry) {
    neox_weights m = make_neox_weights(stored::q4_0, 5, 1);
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
