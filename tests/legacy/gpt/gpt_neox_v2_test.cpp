// The GPT-NeoX engine of the v2 library (formats 400 to 404): tiny files of each header form and
// block layout with fixed-seed weights, logits against the double-precision pass of the model's
// definition, the residual form each format implies, the retry on a record of another block size,
// the older record numbering of 400, and what holds across calls.
#include "gpt-neox.h"
#include "neox-test-model.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace gpt_test;
using namespace gpt_test::neox_dims;

neox_weights v2_weights(v2_stored as, int32_t ftype, uint32_t seed, int32_t par_res) {
    return make_neox_weights(
        [as](const std::vector<float> & x, int32_t cols, int32_t rows) { return v2_weight(x, cols, rows, as); }, ftype,
        seed, par_res);
}

bool has_par_res_word(int32_t format) {
    return format >= 403;
}

// Loads a file under a format code with the block layout the adapter would select for it.
struct loaded_neox_v2 {
    gpt_neox_v2_model model;
    gpt_vocab vocab;
    LoadResult result = LOAD_FAIL;
    std::string out, err;

    loaded_neox_v2(const bytes & file, int32_t format, int32_t preset_ctx = k_ctx) {
        SetQuantsUnshuffled(format >= 403);
        model.hparams.n_ctx = preset_ctx;
        const std::string path = save_file("neox-v2.bin", file);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        result = gpt_neox_v2_model_load(path, model, vocab, format);
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        std::remove(path.c_str());
    }
    ~loaded_neox_v2() {
        if (model.ctx != nullptr) {
            ggml_v2_free(model.ctx);
        }
        SetQuantsUnshuffled(false);
    }

    std::vector<float> eval(int n_past, const std::vector<int32_t> & ids) {
        std::vector<float> logits;
        uint64_t mem_per_token = 0;
        EXPECT_TRUE(gpt_neox_v2_eval(model, 2, n_past, ids, logits, mem_per_token));
        EXPECT_GT(mem_per_token, 0u);
        return logits;
    }
};

struct neox_v2_case {
    const char * name;
    int32_t format;
    v2_stored as;
    int32_t ftype;
    int32_t par_res;  // stored for 403 and 404; what the format implies otherwise
    double tolerance; // of the largest logit: F16 cache and GELU table, or Q8 activations
};
TEST_ROW_NAME(neox_v2_case, name)

class GptNeoxV2Logits : public testing::TestWithParam<neox_v2_case> {};

TEST_P(GptNeoxV2Logits, MatchTheReferencePass) {
    const neox_v2_case & c = GetParam();
    neox_weights m = v2_weights(c.as, c.ftype, 23, c.par_res);
    if (c.format == 400) {
        // The file-type numbering: Q4_2 is 5 there.
        for (weight * w : {&m.embed_in, &m.embed_out}) {
            w->ttype = c.ftype;
        }
        for (auto & L : m.layers) {
            for (weight * w : {&L.qkv, &L.dense, &L.up, &L.down}) {
                w->ttype = c.ftype;
            }
        }
    }
    neox_file_options opt;
    opt.has_par_res_word = has_par_res_word(c.format);
    loaded_neox_v2 g(neox_file(m, opt), c.format);
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    EXPECT_EQ(g.model.hparams.par_res, c.par_res);
    const std::vector<int32_t> ids = {8, 1, 26, 30, 12};
    EXPECT_LT(relative_error(g.eval(0, ids), neox_reference_logits(m, ids, c.par_res)), c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, GptNeoxV2Logits,
    testing::Values(neox_v2_case{"f32_401_parallel", 401, {GGML_V2_TYPE_F32, false}, 0, 1, 2e-3},
                    neox_v2_case{"f16_402_sequential", 402, {GGML_V2_TYPE_F16, false}, 1, 0, 2e-3},
                    neox_v2_case{"q4_0_older_401", 401, {GGML_V2_TYPE_Q4_0, false}, 2, 1, 3e-2},
                    neox_v2_case{"q4_1_older_402", 402, {GGML_V2_TYPE_Q4_1, false}, 3, 0, 3e-2},
                    neox_v2_case{"q4_2_older_400_file_type_codes", 400, {GGML_V2_TYPE_Q4_2, false}, 5, 1, 3e-2},
                    neox_v2_case{"q4_0_newer_403", 403, {GGML_V2_TYPE_Q4_0, true}, 2, 1, 3e-2},
                    neox_v2_case{"q5_1_newer_404_sequential", 404, {GGML_V2_TYPE_Q5_1, true}, 9, 0, 3e-2},
                    neox_v2_case{"q8_0_newer_403", 403, {GGML_V2_TYPE_Q8_0, true}, 7, 1, 1e-2}),
    test_names::param_name);

TEST(GptNeoxV2Eval, ResidualFormFollowsTheRecordAndCallsInStepsMatchOneCall) {
    const neox_weights m = v2_weights({GGML_V2_TYPE_F32, false}, 0, 5, 1);
    loaded_neox_v2 g(neox_file(m), 403);
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    const std::vector<int32_t> ids = {3, 4, 5};
    const std::vector<float> whole = g.eval(0, ids);
    g.eval(0, {3, 4});
    EXPECT_LT(relative_error(g.eval(2, {5}), vec(whole.begin(), whole.end())), 1e-4);

    g.model.hparams.par_res = 0;
    EXPECT_LT(relative_error(g.eval(0, ids), neox_reference_logits(m, ids, 0)), 2e-3);
}

// GPT-NeoX turns the first n_rot values of every head (value j with value j + n_rot/2) and leaves
// the rest as projected, far into the context too.
TEST(GptNeoxV2Eval, RotaryTurnsOnlyTheFirstNRotValuesOfEachHead) {
    const neox_weights m = v2_weights({GGML_V2_TYPE_F32, false}, 0, 5, 1);
    loaded_neox_v2 g(with_file_context(neox_file(m), 4096), 403);
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    // The positions between are never evaluated; the attention reads them as zeros.
    memset(g.model.memory_k->data, 0, ggml_v2_nbytes(g.model.memory_k));
    memset(g.model.memory_v->data, 0, ggml_v2_nbytes(g.model.memory_v));
    // Layer 0's cached key of a token depends on nothing but the token and its turn.
    g.eval(0, {9});
    const std::vector<float> unturned = cached_key(g.model.memory_k->data, 0, k_embd);
    g.eval(1000, {9});
    expect_turned_key(unturned, cached_key(g.model.memory_k->data, 1000, k_embd), k_head, k_embd / k_head, k_rot, true,
                      1000, 5e-3);
}

TEST(GptNeoxV2Eval, PositionsBeyondTheFilesContextAreRefused) {
    // The cache holds the file's 16 positions even when more were asked for.
    loaded_neox_v2 g(neox_file(v2_weights({GGML_V2_TYPE_F16, false}, 1, 5, 1)), 403, 64);
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    EXPECT_EQ(ggml_v2_nelements(g.model.memory_k), (int64_t) k_embd * k_layer * k_ctx);
    std::vector<float> logits;
    uint64_t mem_per_token = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(gpt_neox_v2_eval(g.model, 1, k_ctx - 1, {1, 2}, logits, mem_per_token));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("gpt_neox_v2_eval: positions 15 to 16 lie outside the model's 16 positions"), std::string::npos)
        << err;
}

TEST(GptNeoxV2Load, HeaderPrintoutWithoutThePresetLength) {
    loaded_neox_v2 g(neox_file(v2_weights({GGML_V2_TYPE_F16, false}, 1, 5, 0)), 404, 64);
    ASSERT_EQ(g.result, LOAD_SUCCESS) << g.err;
    EXPECT_NE(g.out.find("gpt_neox_v2_model_load: n_ctx   = 16\n"), std::string::npos) << g.out;
    EXPECT_NE(g.out.find("gpt_neox_v2_model_load: par_res = 0\ngpt_neox_v2_model_load: ftype   = 2001\n"
                         "gpt_neox_v2_model_load: qntvr   = 2\n"),
              std::string::npos)
        << g.out;
    EXPECT_EQ(g.model.hparams.ftype, 1);
    EXPECT_EQ(g.model.hparams.n_ctx, k_ctx);
}

TEST(GptNeoxV2Load, ARecordOfAnotherBlockSizeAsksForARetry) {
    neox_weights m = v2_weights({GGML_V2_TYPE_Q4_0, true}, 2, 5, 1);
    // Same elements and dimensions, other bytes: a Q4_1 record where the model holds Q4_0.
    m.layers[0].dense =
        v2_weight(std::vector<float>((size_t) k_embd * k_embd, 0.25f), k_embd, k_embd, {GGML_V2_TYPE_Q4_1, true});
    loaded_neox_v2 g(neox_file(m), 403);
    EXPECT_EQ(g.result, LOAD_RETRY);
    EXPECT_NE(g.err.find("tensor 'gpt_neox.layers.0.attention.dense.weight' has wrong size in model file: got 640, "
                         "expected 768"),
              std::string::npos)
        << g.err;
    EXPECT_EQ(g.model.ctx, nullptr);
}

TEST(GptNeoxV2Load, Format400RefusesARecordCodeWithoutAFileType) {
    neox_weights m = v2_weights({GGML_V2_TYPE_F16, false}, 1, 5, 1);
    m.layers[1].dense.ttype = 4; // mixed Q4_1 and F16: no type of its own
    neox_file_options opt;
    opt.has_par_res_word = false;
    loaded_neox_v2 g(neox_file(m, opt), 400);
    EXPECT_EQ(g.result, LOAD_FAIL);
    EXPECT_NE(g.err.find("gpt_neox_v2_model_load: unknown ftype 4 in model file"), std::string::npos) << g.err;
}

TEST(GptNeoxV2Load, WeightsWithoutKernelsInTheSelectedLayoutAreRefused) {
    // Q4_2 exists in the older layout only.
    loaded_neox_v2 g(neox_file(v2_weights({GGML_V2_TYPE_Q4_2, false}, 5, 5, 1)), 403);
    EXPECT_EQ(g.result, LOAD_FAIL);
    EXPECT_NE(g.err.find("(q4_2 weights cannot be computed in the newer block layout)"), std::string::npos) << g.err;
}

} // namespace
