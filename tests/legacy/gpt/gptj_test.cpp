// The GPT-J engines: tiny files with fixed-seed weights, logits against a double-precision pass of
// the model's definition (parallel attention and feed-forward, rotary pairs of the first n_rot
// values), the loaders' retry on a swapped feed-forward weight, and what holds across calls.
#include "gptj.h"
#include "gpt-test-load.h"
#include "gptj-test-model.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

using namespace gpt_test;
using namespace gpt_test::gptj_dims;

template <typename Model> struct loaded_gptj : loaded_model<Model> {
    int32_t format;

    loaded_gptj(const bytes & file, int32_t file_format, int32_t preset_ctx = k_ctx)
        : loaded_model<Model>(file, preset_ctx,
                              [file_format](const std::string & path, Model & m, gpt_vocab & v) {
                                  if constexpr (std::is_same_v<Model, gptj_model>) {
                                      return gptj_model_load(path, m, v, 0);
                                  } else {
                                      return legacy_gptj_model_load(path, m, v, file_format);
                                  }
                              }),
          format(file_format) {}
    using loaded_model<Model>::model;

    std::vector<float> eval(int n_past, const std::vector<int32_t> & ids, bool use_scratch = true) {
        std::vector<float> logits;
        uint64_t mem_per_token = 0;
        bool ok;
        if constexpr (std::is_same_v<Model, gptj_model>) {
            ok = gptj_eval(model, 2, n_past, ids, logits, mem_per_token, use_scratch);
        } else {
            ok = legacy_gptj_eval(model, 2, n_past, ids, logits, mem_per_token, format);
        }
        EXPECT_TRUE(ok);
        return logits;
    }
};

struct weight_case {
    const char * name;
    stored       as;
    // Of the largest logit: the F16 cache and half-precision GELU bound the float cases, Q8_0
    // activations the Q4_0 case.
    double tolerance;
};
TEST_ROW_NAME(weight_case, name)

class GptjV3Logits : public testing::TestWithParam<weight_case> {};

TEST_P(GptjV3Logits, MatchTheReferencePass) {
    const gptj_weights m = make_gptj_weights(GetParam().as, 13);
    loaded_gptj<gptj_model> g(gptj_file(m), 104);
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    const std::vector<int32_t> ids = { 5, 0, 26, 31, 7, 2 };
    EXPECT_LT(relative_error(g.eval(0, ids), gptj_reference_logits(m, ids)), GetParam().tolerance);
}

INSTANTIATE_TEST_SUITE_P(Weights, GptjV3Logits,
                         testing::Values(weight_case{ "f32", stored::f32, 2e-3 }, weight_case{ "f16", stored::f16, 2e-3 },
                                         weight_case{ "q4_0", stored::q4_0, 3e-2 }),
                         test_names::param_name);

TEST(GptjV3Eval, CallsInStepsMatchOneCallAndScratchChangesNothing) {
    loaded_gptj<gptj_model> g(gptj_file(make_gptj_weights(stored::f16, 3)), 104);
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    const std::vector<float> whole = g.eval(0, { 1, 2, 3 });
    g.eval(0, { 1, 2 });
    EXPECT_LT(relative_error(g.eval(2, { 3 }), vec(whole.begin(), whole.end())), 1e-4);
    EXPECT_EQ(g.eval(0, { 1, 2, 3 }, false), whole);
}

TEST(GptjV3Eval, HalfThePositionScaleTurnsPositionEightAsOneTurnsFour) {
    loaded_gptj<gptj_model> g(gptj_file(make_gptj_weights(stored::f32, 3)), 104);
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    // Layer 0's cached key of a token depends on nothing but the token and its turn.
    const auto layer0_key = [&g](int p) {
        const ggml_v3_fp16_t * k = (const ggml_v3_fp16_t *) g.model.memory_k->data + (size_t) p * k_embd;
        return std::vector<ggml_v3_fp16_t>(k, k + k_embd);
    };
    g.eval(0, { 1, 2, 3, 4, 5, 6, 7, 8 });
    g.eval(4, { 9 });
    const auto at4 = layer0_key(4);
    g.model.hparams.rope_freq_scale = 0.5f;
    g.eval(8, { 9 });
    EXPECT_EQ(layer0_key(8), at4);
    g.eval(4, { 9 });
    EXPECT_NE(layer0_key(4), at4);
}

// GPT-J turns the first n_rot values of every head (adjacent pairs) and leaves the rest as
// projected, far into the context too.
TEST(GptjV3Eval, RotaryTurnsOnlyTheFirstNRotValuesOfEachHead) {
    loaded_gptj<gptj_model> g(gptj_file(make_gptj_weights(stored::f32, 3)), 104, 4096);
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    // The positions between are never evaluated; the attention reads them as zeros.
    memset(g.model.memory_k->data, 0, ggml_v3_nbytes(g.model.memory_k));
    memset(g.model.memory_v->data, 0, ggml_v3_nbytes(g.model.memory_v));
    // Layer 0's cached key of a token depends on nothing but the token and its turn.
    g.eval(0, { 9 });
    const std::vector<float> unturned = cached_key(g.model.memory_k->data, 0, k_embd);
    g.eval(1000, { 9 });
    expect_turned_key(unturned, cached_key(g.model.memory_k->data, 1000, k_embd), k_head, k_embd / k_head, k_rot, false,
                      1000, 5e-3);
}

TEST(GptjV3Load, CachesTheLongerContextAndRetriesOnASwappedFeedForwardWeight) {
    {
        loaded_gptj<gptj_model> g(gptj_file(make_gptj_weights(stored::f16, 1)), 104, 64);
        ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
        EXPECT_NE(g.out.find("gptj_model_load: n_ctx   = 16 (64)"), std::string::npos) << g.out;
        EXPECT_EQ(g.model.hparams.n_ctx, 64);
        EXPECT_EQ(ggml_v3_nelements(g.model.memory_k), (int64_t) k_embd * k_layer * 64);
    }
    {
        loaded_gptj<gptj_model> g(gptj_file(make_gptj_weights(stored::f16, 1, false, true)), 104);
        EXPECT_EQ(g.result, LOAD_RETRY);
        EXPECT_NE(g.out.find("Found a transposed tensor"), std::string::npos);
        EXPECT_EQ(g.model.ctx, nullptr);
    }
    {
        // fc_out swapped is not on the transposed list: an ordinary wrong shape.
        gptj_weights m = make_gptj_weights(stored::f16, 1);
        std::swap(m.layers[1].proj.cols, m.layers[1].proj.rows);
        loaded_gptj<gptj_model> g(gptj_file(m), 104);
        EXPECT_EQ(g.result, LOAD_FAIL);
        EXPECT_NE(g.err.find("tensor 'transformer.h.1.mlp.fc_out.weight' has wrong shape in model file: got [256, 64], "
                             "expected [64, 256]"),
                  std::string::npos)
            << g.err;
    }
    {
        loaded_gptj<gptj_model> g(gptj_file(make_gptj_weights(stored::f16, 1), k_vocab + 1), 104);
        EXPECT_EQ(g.result, LOAD_FAIL);
        EXPECT_NE(g.err.find("(bad vocab size 41 != 40)"), std::string::npos) << g.err;
    }
}

// ---- the first generation (formats 100 and 101) ----

TEST(GptjV1, LogitsMatchTheReferencePassAndTheTransposedFormatGivesTheSame) {
    const gptj_weights m = make_gptj_weights(stored::f16, 17, true);
    loaded_gptj<gptj_v1_model> g(gptj_file(m), 101);
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    const std::vector<int32_t> ids = { 5, 0, 26, 31, 7, 2 };
    const std::vector<float> got = g.eval(0, ids);
    // Half-precision matrices and cache; products of several columns accumulate 16-bit sums.
    EXPECT_LT(relative_error(got, gptj_reference_logits(m, ids)), 3e-3);

    const gptj_weights t = make_gptj_weights(stored::f16, 17, true, true);
    loaded_gptj<gptj_v1_model> gt(gptj_file(t), 100);
    ASSERT_EQ(gt.result, LOAD_SUCCESS) << gt.err;
    EXPECT_LT(relative_error(gt.eval(0, ids), gptj_reference_logits(t, ids)), 3e-3);
}

TEST(GptjV1, KeysAreTurnedInTheCacheOnceAndLaterCallsLeaveThem) {
    loaded_gptj<gptj_v1_model> g(gptj_file(make_gptj_weights(stored::f32, 2, true)), 101);
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    const auto cached_keys = [&g](int n) {
        const ggml_v1_fp16_t * k = (const ggml_v1_fp16_t *) g.model.memory_k->data;
        return std::vector<ggml_v1_fp16_t>(k, k + (size_t) n * k_embd);
    };
    const std::vector<float> whole = g.eval(0, { 4, 5, 6, 7 });
    g.eval(0, { 4, 5, 6 });
    const auto first = cached_keys(3);
    const std::vector<float> stepped = g.eval(3, { 7 });
    EXPECT_EQ(cached_keys(3), first);
    EXPECT_LT(relative_error(stepped, vec(whole.begin(), whole.end())), 2e-3);
}

TEST(GptjV1, LoadFailuresAndRetries) {
    {
        // The later orientation of fc_in under format 100, and the older one under 101.
        loaded_gptj<gptj_v1_model> a(gptj_file(make_gptj_weights(stored::f16, 1, true)), 100);
        EXPECT_EQ(a.result, LOAD_RETRY) << a.err;
        EXPECT_EQ(a.model.ctx, nullptr);
        loaded_gptj<gptj_v1_model> b(gptj_file(make_gptj_weights(stored::f16, 1, true, true)), 101);
        EXPECT_EQ(b.result, LOAD_RETRY) << b.err;
    }
    {
        gptj_weights m = make_gptj_weights(stored::f16, 1, true);
        m.ftype = 4;
        loaded_gptj<gptj_v1_model> g(gptj_file(m), 101);
        EXPECT_EQ(g.result, LOAD_FAIL);
        EXPECT_NE(g.err.find("(bad f16 value 4)"), std::string::npos) << g.err;
        EXPECT_EQ(g.vocab.id_to_token.size(), (size_t) k_vocab); // read before the test
    }
    {
        // A record of a known name again, with a type code past the four of the format.
        file_builder f;
        f.contents() = gptj_file(make_gptj_weights(stored::f16, 1, true));
        f.record("transformer.h.0.mlp.fc_in.bias", { 4 * k_embd }, 7, bytes(4 * k_embd * 4));
        loaded_gptj<gptj_v1_model> g(f.contents(), 101);
        EXPECT_EQ(g.result, LOAD_FAIL);
        EXPECT_NE(g.err.find("legacy_gptj_model_load: unknown ftype 7 in model file"), std::string::npos) << g.err;
    }
}

} // namespace
