// The GPT-J engine on the v2 tensor library (formats 102 and 103): tiny files of every weight type
// the format allows in both block layouts, logits against the double-precision pass of the model's
// definition, what holds across calls, and the loader's retry and refusals.
#include "gptj.h"
#include "gpt-test-load.h"
#include "gptj-test-model.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace gpt_test;
using namespace gpt_test::gptj_dims;

struct loaded_gptj_v2 : loaded_model<gptj_v2_model> {
    explicit loaded_gptj_v2(const bytes & file, int32_t preset_ctx = k_ctx)
        : loaded_model(file, preset_ctx, [](const std::string & path, gptj_v2_model & m, gpt_vocab & v) {
              return gptj_v2_model_load(path, m, v, 0);
          }) {}

    std::vector<float> eval(int n_past, const std::vector<int32_t> & ids) {
        std::vector<float> logits;
        uint64_t mem_per_token = 0;
        EXPECT_TRUE(gptj_v2_eval(model, 2, n_past, ids, logits, mem_per_token));
        return logits;
    }
};

class GptjV2Logits : public testing::TestWithParam<v2_weight_case> {};

TEST_P(GptjV2Logits, MatchTheReferencePass) {
    v2_block_layout layout(GetParam().is_newer_layout);
    const gptj_weights m = make_gptj_v2_weights(GetParam().as, 13);
    loaded_gptj_v2 g(gptj_file(m));
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    const std::vector<int32_t> ids = { 5, 0, 26, 31, 7, 2 };
    EXPECT_LT(relative_error(g.eval(0, ids), gptj_reference_logits(m, ids)), GetParam().tolerance);
}

// Q4_2 has blocks in the legacy layout only.
INSTANTIATE_TEST_SUITE_P(
    Weights, GptjV2Logits,
    testing::Values(v2_weight_case{ "f32", stored::f32, false, 2e-3 }, v2_weight_case{ "f16", stored::f16, false, 2e-3 },
                    v2_weight_case{ "q4_0_legacy", stored::q4_0, false, 3e-2 },
                    v2_weight_case{ "q4_1_legacy", stored::q4_1, false, 3e-2 },
                    v2_weight_case{ "q4_2_legacy", stored::q4_2, false, 3e-2 },
                    v2_weight_case{ "q5_0_legacy", stored::q5_0, false, 3e-2 },
                    v2_weight_case{ "q5_1_legacy", stored::q5_1, false, 3e-2 },
                    v2_weight_case{ "q8_0_legacy", stored::q8_0, false, 3e-2 },
                    v2_weight_case{ "q4_0_newer", stored::q4_0, true, 3e-2 },
                    v2_weight_case{ "q4_1_newer", stored::q4_1, true, 3e-2 },
                    v2_weight_case{ "q5_0_newer", stored::q5_0, true, 3e-2 },
                    v2_weight_case{ "q5_1_newer", stored::q5_1, true, 3e-2 },
                    v2_weight_case{ "q8_0_newer", stored::q8_0, true, 3e-2 }),
    test_names::param_name);

TEST(GptjV2Eval, CallsInStepsMatchOneCall) {
    loaded_gptj_v2 g(gptj_file(make_gptj_v2_weights(stored::f16, 3)));
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    const std::vector<float> whole = g.eval(0, { 1, 2, 3 });
    g.eval(0, { 1, 2 });
    EXPECT_LT(relative_error(g.eval(2, { 3 }), vec(whole.begin(), whole.end())), 1e-4);
}

// GPT-J turns the first n_rot values of every head (adjacent pairs) and leaves the rest as
// projected, far into the context too.
TEST(GptjV2Eval, RotaryTurnsOnlyTheFirstNRotValuesOfEachHead) {
    loaded_gptj_v2 g(with_file_context(gptj_file(make_gptj_v2_weights(stored::f32, 3)), 4096));
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    // The positions between are never evaluated; the attention reads them as zeros.
    memset(g.model.memory_k->data, 0, ggml_v2_nbytes(g.model.memory_k));
    memset(g.model.memory_v->data, 0, ggml_v2_nbytes(g.model.memory_v));
    // Layer 0's cached key of a token depends on nothing but the token and its turn.
    g.eval(0, { 9 });
    const std::vector<float> unturned = cached_key(g.model.memory_k->data, 0, k_embd);
    g.eval(1000, { 9 });
    expect_turned_key(unturned, cached_key(g.model.memory_k->data, 1000, k_embd), k_head, k_embd / k_head, k_rot, false,
                      1000, 5e-3);
}

TEST(GptjV2Eval, PositionsBeyondTheContextAreRefused) {
    loaded_gptj_v2 g(gptj_file(make_gptj_v2_weights(stored::f32, 3)), 64);
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    std::vector<float> logits;
    uint64_t mem_per_token = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(gptj_v2_eval(g.model, 1, k_ctx - 1, { 1, 2 }, logits, mem_per_token));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("gptj_v2_eval: positions 15 to 16"), std::string::npos);
}

TEST(GptjV2Load, CachesTheFilesContextAndRetriesOnASwappedFeedForwardWeight) {
    {
        loaded_gptj_v2 g(gptj_file(make_gptj_v2_weights(stored::f16, 1)), 64);
        ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
        EXPECT_NE(g.out.find("gptj_v2_model_load: n_ctx   = 16\n"), std::string::npos) << g.out;
        EXPECT_NE(g.out.find("gptj_v2_model_load: qntvr   = 0\n"), std::string::npos) << g.out;
        EXPECT_EQ(g.model.hparams.n_ctx, k_ctx);
        EXPECT_EQ(ggml_v2_nelements(g.model.memory_k), (int64_t) k_embd * k_layer * k_ctx);
    }
    {
        loaded_gptj_v2 g(gptj_file(make_gptj_v2_weights(stored::f16, 1, true)));
        EXPECT_EQ(g.result, LOAD_RETRY);
        EXPECT_NE(g.out.find("Found a transposed tensor"), std::string::npos);
        EXPECT_EQ(g.model.ctx, nullptr);
    }
    {
        gptj_weights m = make_gptj_v2_weights(stored::f16, 1);
        std::swap(m.layers[0].proj.cols, m.layers[0].proj.rows);
        loaded_gptj_v2 g(gptj_file(m));
        EXPECT_EQ(g.result, LOAD_FAIL);
        EXPECT_NE(g.err.find("gptj_v2_model_load: tensor 'transformer.h.0.mlp.fc_out.weight' has wrong shape in "
                             "model file: got [256, 64], expected [64, 256]"),
                  std::string::npos)
            << g.err;
    }
}

TEST(GptjV2Load, WeightTypesWithoutAProductAreRefused) {
    {
        // File type 4 (mostly Q4_1, some F16) names no single weight type.
        gptj_weights m = make_gptj_v2_weights(stored::f16, 1);
        m.ftype = 4;
        loaded_gptj_v2 g(gptj_file(m));
        EXPECT_EQ(g.result, LOAD_FAIL);
        EXPECT_NE(g.err.find("gptj_v2_model_load: invalid model file"), std::string::npos) << g.err;
        EXPECT_NE(g.err.find("(bad ftype value 4)"), std::string::npos) << g.err;
    }
    {
        // Q4_2 blocks read in the newer layout would stop the library at the first product.
        gptj_weights m;
        {
            v2_block_layout legacy(false);
            m = make_gptj_v2_weights(stored::q4_2, 1);
        }
        v2_block_layout newer(true);
        loaded_gptj_v2 g(gptj_file(m));
        EXPECT_EQ(g.result, LOAD_FAIL);
        EXPECT_NE(g.err.find("gptj_v2_model_load: invalid model file"), std::string::npos) << g.err;
    }
}

TEST(GptjV2Load, EveryPrefixOfAFileFailsOrLoadsWithoutReadingPastIt) {
    v2_block_layout newer(true);
    const bytes whole = gptj_file(make_gptj_v2_weights(stored::q5_1, 4));
    for (size_t n = 0; n < whole.size(); n += whole.size() / 97 + 1) {
        loaded_gptj_v2 g(bytes(whole.begin(), whole.begin() + n));
        EXPECT_NE(g.result, LOAD_RETRY) << n;
    }
}

} // namespace
