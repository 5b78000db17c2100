// The MPT engine: tiny files with fixed-seed weights, logits against a double-precision pass of the
// model's definition (ALiBi over six heads, the optional clamp), every position's logits on request,
// and the loader's context rule and failures.
#include "mpt.h"
#include "mpt-test-model.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace gpt_test;
using namespace gpt_test::mpt_dims;

// Loads a model from bytes through a temporary file and owns its tensor context until destruction.
// Loading may fail without failing the test, so callers check is_loaded before using eval, and can
// look for the loader's messages in out and err.
struct loaded_mpt {
    mpt_model   model;
    gpt_vocab   vocab;
    bool        is_loaded = false;
    std::string out, err;

    explicit loaded_mpt(const bytes & file, int32_t preset_ctx = k_seq) {
        // The loader takes the requested context length from this field, so it must be set before
        // the load.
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

    // Positions before n_past come from the cache filled by earlier calls on the same object. The
    // memory estimate restarts at zero on each call, so none is carried over from a previous one.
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
    const mpt_weights m = make_mpt_weights(c.as, 29, c.clip);
    loaded_mpt g(mpt_file(m));
    ASSERT_TRUE(g.is_loaded) << g.err;
    const std::vector<int32_t> ids = { 11, 0, 26, 35, 2, 19 };
    // Without logits_all the engine returns one row, for the last position, so it is compared with
    // the last reference row.
    EXPECT_LT(relative_error(g.eval(0, ids), mpt_reference_logits(m, ids).back()), c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Weights, MptLogits,
                         testing::Values(mpt_case{ "f32", stored::f32, 0.0f, 2e-3 }, mpt_case{ "f16", stored::f16, 0.0f, 2e-3 },
                                         mpt_case{ "q4_0", stored::q4_0, 0.0f, 3e-2 },
                                         mpt_case{ "f32_clamped", stored::f32, 0.5f, 2e-3 }),
                         test_names::param_name);

TEST(MptEval, AllLogitsOnRequestAndCallsInStepsMatchOneCall) {
    const mpt_weights m = make_mpt_weights(stored::f32, 3, 0.0f);
    loaded_mpt g(mpt_file(m));
    ASSERT_TRUE(g.is_loaded) << g.err;
    const std::vector<int32_t> ids = { 7, 8, 9 };
    const std::vector<float> all  = g.eval(0, ids, true);
    const std::vector<float> last = g.eval(0, ids);
    ASSERT_EQ(all.size(), (size_t) 3 * k_vocab);
    // The 3 * 40 = 120 values are ordered by position, so the final 40 must equal the default
    // result exactly.
    EXPECT_EQ(std::vector<float>(all.end() - k_vocab, all.end()), last);
    const std::vector<vec> want = mpt_reference_logits(m, ids);
    // Row 0 may depend on token 7 alone; influence from the later tokens would show up here.
    EXPECT_LT(relative_error(std::vector<float>(all.begin(), all.begin() + k_vocab), want[0]), 2e-3);

    // The result is dropped, but the call writes positions 0 and 1 of the cache, which the next
    // call reads with n_past = 2.
    g.eval(0, { 7, 8 });
    EXPECT_LT(relative_error(g.eval(2, { 9 }), vec(last.begin(), last.end())), 1e-4);
    // Turning the scratch buffers off must not change a single value.
    EXPECT_EQ(g.eval(0, ids, false, false), last);
}

TEST(MptLoad, CachesTheShorterOfRequestAndTrainedLengthAndFailsOnWrongBytes) {
    {
        loaded_mpt g(mpt_file(make_mpt_weights(stored::f16, 3, 0.0f)), 64);
        ASSERT_TRUE(g.is_loaded) << g.err;
        EXPECT_NE(g.out.find("mpt_model_load: n_ctx          = 16\n"), std::string::npos) << g.out;
        // The cache is sized by the shortened length: 96 * 2 * 16 = 3072 elements, not the 64
        // positions requested.
        EXPECT_EQ(ggml_v3_nelements(g.model.memory_k), (int64_t) k_model * k_layers * k_seq);
    }
    {
        loaded_mpt g(mpt_file(make_mpt_weights(stored::f16, 3, 0.0f)), 8);
        ASSERT_TRUE(g.is_loaded) << g.err;
        EXPECT_EQ(g.model.hparams.n_ctx, 8);
    }
    {
        mpt_weights m = make_mpt_weights(stored::q4_0, 3, 0.0f);
        m.layers[1].out.ttype = GGML_V3_TYPE_Q4_1;
        // A block of 32 values takes 18 bytes in Q4_0 and 20 in Q4_1, so the 96 x 96 matrix grows
        // from 5184 to 5760 bytes. Resizing keeps the record consistent with its own type, leaving
        // the mismatch with the model's Q4_0 tensor as the reason for refusal.
        m.layers[1].out.data.resize(m.layers[1].out.data.size() / 18 * 20);
        loaded_mpt g(mpt_file(m));
        EXPECT_FALSE(g.is_loaded);
        EXPECT_NE(g.err.find("tensor 'transformer.blocks.1.attn.out_proj.weight' has wrong size in model file"),
                  std::string::npos)
            << g.err;
    }
}

} // namespace
