// The GPT-2 engine on the v2 tensor library (formats 201 and 202): tiny files of the weight types
// the format allows in both block layouts, logits against the double-precision pass of the model's
// definition, the output projection taken from the embedding, and the loader's own sizes and checks.
#include "gpt2.h"
#include "gpt-test-load.h"
#include "gpt2-test-model.h"
#include "test-names.h"

#include <gtest/gtest.h>

namespace {

using namespace gpt_test;

// Loads a generated file with gpt2_v2_model_load as format 201 and then runs evaluations on the
// model that results. Each object keeps one model, so its key and value cache carries over from
// one eval to the next, and the tests read the load result and the captured output from the same
// object.
struct loaded_gpt2_v2 : loaded_model<gpt2_v2_model> {
    explicit loaded_gpt2_v2(const bytes & file, int32_t preset_ctx = k_ctx)
        : loaded_model(file, preset_ctx, [](const std::string & path, gpt2_v2_model & m, gpt_vocab & v) {
              return gpt2_v2_model_load(path, m, v, 201, 0);
          }) {}

    // n_past is the number of positions already in the cache, and ids are written after them. A
    // failed evaluation is recorded without stopping the test, since a function that returns a
    // value cannot use ASSERT.
    std::vector<float> eval(int n_past, const std::vector<int32_t> & ids) {
        std::vector<float> logits;
        uint64_t mem_per_token = 0;
        EXPECT_TRUE(gpt2_v2_eval(model, 2, n_past, ids, logits, mem_per_token, 201));
        return logits;
    }
};

class Gpt2V2Logits : public testing::TestWithParam<v2_weight_case> {};

TEST_P(Gpt2V2Logits, MatchTheReferencePass) {
    // The layout has to be in place before the weights are made, because v2_weight reads
    // GetQuantsUnshuffled() at the moment it encodes.
    v2_block_layout layout(GetParam().is_newer_layout);
    const gpt2_weights m = make_gpt2_v2_weights(GetParam().as, 7);
    loaded_gpt2_v2 g(gpt2_file(m));
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    const std::vector<int32_t> ids = { 3, 17, 26, 9, 39 };
    // The reference works on the values read back from the stored bytes, so the rounding of the
    // weights themselves is not part of the error, only the engine's own arithmetic.
    EXPECT_LT(relative_error(g.eval(0, ids), gpt2_reference_logits(m, ids, false)), GetParam().tolerance);
}

// The layout flag makes no difference to how f32 and f16 are encoded; v2_weight looks at it only
// for block types. Those get the wider tolerance.
INSTANTIATE_TEST_SUITE_P(
    Weights, Gpt2V2Logits,
    testing::Values(v2_weight_case{ "f32", stored::f32, false, 2e-3 }, v2_weight_case{ "f16", stored::f16, true, 2e-3 },
                    v2_weight_case{ "q4_0_legacy", stored::q4_0, false, 3e-2 },
                    v2_weight_case{ "q4_2_legacy", stored::q4_2, false, 3e-2 },
                    v2_weight_case{ "q5_1_legacy", stored::q5_1, false, 3e-2 },
                    v2_weight_case{ "q4_1_newer", stored::q4_1, true, 3e-2 },
                    v2_weight_case{ "q5_0_newer", stored::q5_0, true, 3e-2 },
                    v2_weight_case{ "q8_0_newer", stored::q8_0, true, 3e-2 }),
    test_names::param_name);

TEST(Gpt2V2Eval, CallsInStepsMatchOneCall) {
    loaded_gpt2_v2 g(gpt2_file(make_gpt2_v2_weights(stored::f16, 11)));
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    const std::vector<float> whole = g.eval(0, { 1, 2, 3 });
    // Run only for the cache: it writes positions 0 and 1 again, which the next call with n_past 2
    // then attends to.
    g.eval(0, { 1, 2 });
    EXPECT_LT(relative_error(g.eval(2, { 3 }), vec(whole.begin(), whole.end())), 1e-4);
}

TEST(Gpt2V2Load, AMissingOutputProjectionIsTheEmbedding) {
    const gpt2_weights m = make_gpt2_v2_weights(stored::f32, 5);
    file_options opt;
    opt.with_lm_head = false;
    loaded_gpt2_v2 g(gpt2_file(m, opt));
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    const std::vector<int32_t> ids = { 4, 5 };
    // The last argument makes the reference project with the embedding too, as the file has no
    // projection record.
    EXPECT_LT(relative_error(g.eval(0, ids), gpt2_reference_logits(m, ids, true)), 5e-3);
}

TEST(Gpt2V2Load, CachesHalfAsMuchAgainAsTheFilesContextAndRegistersNoChatMarkers) {
    file_options opt;
    opt.last_token = "<|end|>";
    loaded_gpt2_v2 g(gpt2_file(make_gpt2_v2_weights(stored::f32, 1), opt), 64);
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    EXPECT_EQ(g.model.hparams.n_ctx, k_ctx);
    // Multiplying before dividing keeps the half: 16 * 3 / 2 is 24 positions a layer, while 3 / 2
    // alone would be 1. The preset of 64 plays no part.
    EXPECT_EQ(ggml_v2_nelements(g.model.memory_k), (int64_t) k_embd * k_layer * k_ctx * 3 / 2);
    EXPECT_NE(g.out.find("gpt2_v2_model_load: n_ctx   = 16\n"), std::string::npos) << g.out;
    EXPECT_NE(g.out.find("gpt2_v2_model_load: ggml tensor size = 224 bytes\n"), std::string::npos) << g.out;
    EXPECT_NE(g.out.find("gpt2_v2_model_load: memory size ="), std::string::npos) << g.out;
    EXPECT_NE(g.out.find("n_mem = 32\n"), std::string::npos) << g.out;
    EXPECT_EQ(g.vocab.token_to_id.at("<|end|>"), k_vocab - 1);
    EXPECT_TRUE(g.vocab.special_tokens.empty());
}

TEST(Gpt2V2Load, AnExchangedAttentionMatrixIsAWrongShapeNotARetry) {
    gpt2_weights m = make_gpt2_v2_weights(stored::f16, 1);
    // Only the dimensions change places. The bytes and the element count, 64 * 192 = 12288, stay
    // the same, so a check of sizes alone would let this record through.
    std::swap(m.layers[0].attn_w.cols, m.layers[0].attn_w.rows);
    loaded_gpt2_v2 g(gpt2_file(m));
    EXPECT_EQ(g.result, LOAD_FAIL);
    EXPECT_NE(g.err.find("gpt2_v2_model_load: tensor 'model/h0/attn/c_attn/w' has wrong shape in model file: got "
                         "[64, 192], expected [192, 64]"),
              std::string::npos)
        << g.err;
    EXPECT_EQ(g.out.find("Found a transposed tensor"), std::string::npos);
}

TEST(Gpt2V2Load, EveryPrefixOfAFileFailsOrLoadsWithoutReadingPastIt) {
    v2_block_layout legacy(false);
    const bytes whole = gpt2_file(make_gpt2_v2_weights(stored::q4_2, 4));
    // The added 1 keeps the step above zero and the number of prefixes to 97 at most. The first
    // prefix is the empty file, and the whole file is never reached.
    for (size_t n = 0; n < whole.size(); n += whole.size() / 97 + 1) {
        loaded_gpt2_v2 g(bytes(whole.begin(), whole.begin() + n));
        EXPECT_NE(g.result, LOAD_RETRY) << n;
    }
    file_options opt;
    // The count in front of the vocabulary becomes 41 while the header still says 40.
    opt.vocab_count = k_vocab + 1;
    loaded_gpt2_v2 g(gpt2_file(make_gpt2_v2_weights(stored::f16, 4), opt));
    EXPECT_EQ(g.result, LOAD_FAIL);
    EXPECT_NE(g.err.find("gpt2_v2_model_load: invalid model file"), std::string::npos) << g.err;
    EXPECT_NE(g.err.find("(bad vocab size 41 != 40)"), std::string::npos) << g.err;
}

} // namespace
