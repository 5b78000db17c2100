// GPT-J and GPT-2 files of the v2 engines through the exported text API: each loads under its
// format (the adapter choosing the block layout), continues greedily as the double-precision pass
// of the model's definition does, and takes part in its family's retry chain.
#include "gpt2-test-model.h"
#include "gptj-test-model.h"
#include "test-names.h"
#include "text_api_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

using namespace gpt_test;

load_model_inputs inputs(const std::string & path, int32_t format) {
    load_model_inputs in = text_api_test::load_inputs(path);
    // The tiny vocabularies do not look like their families' to the identification.
    in.forced_version    = format;
    in.requested_context = gptj_dims::k_ctx;
    return in;
}

// The greedy continuation of "abc" (ids 0, 1, 2) by a reference pass; end of stream (id 0 in a
// vocabulary this small) not allowed.
std::string greedy_text(const std::function<vec(const std::vector<int32_t> &)> & reference, int steps) {
    std::vector<int32_t> ids = { 0, 1, 2 };
    std::string text;
    for (int step = 0; step < steps; ++step) {
        const vec logits = reference(ids);
        const int32_t next = int32_t(std::max_element(logits.begin() + 1, logits.end()) - logits.begin());
        ids.push_back(next);
        text += token_text(next);
    }
    return text;
}

std::string generated_text(int steps) {
    generation_inputs rq = text_api_test::request("abc", steps);
    rq.context_length = gptj_dims::k_ctx;
    const text_api_test::result got = text_api_test::run(rq);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.count, steps);
    return got.text;
}

struct api_case {
    const char * name;
    int32_t      format;
    stored       as;
    bool         is_newer_layout;
};
TEST_ROW_NAME(api_case, name)

class LegacyGpt2V2Api : public testing::TestWithParam<api_case> {};

TEST_P(LegacyGpt2V2Api, GeneratesTheGreedyContinuationOfTheReferencePass) {
    gpt2_weights m;
    {
        v2_block_layout layout(GetParam().is_newer_layout);
        m = make_gpt2_v2_weights(GetParam().as, 21);
    }
    const std::string path = save_file("adapter-gpt2-v2.bin", gpt2_file(m));
    ASSERT_TRUE(load_model(inputs(path, GetParam().format)));
    EXPECT_EQ(generated_text(4),
              greedy_text([&m](const std::vector<int32_t> & ids) { return gpt2_reference_logits(m, ids, false); }, 4));
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Formats, LegacyGpt2V2Api,
                         testing::Values(api_case{ "f16_201", 201, stored::f16, false },
                                         api_case{ "q8_0_202", 202, stored::q8_0, true }),
                         test_names::param_name);

class LegacyGptjV2Api : public testing::TestWithParam<api_case> {};

TEST_P(LegacyGptjV2Api, GeneratesTheGreedyContinuationOfTheReferencePass) {
    gptj_weights m;
    {
        v2_block_layout layout(GetParam().is_newer_layout);
        m = make_gptj_v2_weights(GetParam().as, 5);
    }
    const std::string path = save_file("adapter-gptj-v2.bin", gptj_file(m));
    ASSERT_TRUE(load_model(inputs(path, GetParam().format)));
    EXPECT_EQ(token_count("ab c").count, 4); // a, b, " ", c: no " c" in the vocabulary
    EXPECT_EQ(generated_text(3),
              greedy_text([&m](const std::vector<int32_t> & ids) { return gptj_reference_logits(m, ids); }, 3));
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Formats, LegacyGptjV2Api,
                         testing::Values(api_case{ "f16_102", 102, stored::f16, false },
                                         api_case{ "q8_0_103", 103, stored::q8_0, true }),
                         test_names::param_name);

TEST(LegacyGptjV2Api, LogitsThatIgnoreTheInputRetryFrom103Through102To101) {
    // No output weights: every input gives the bias as logits, in both layouts. A file of the legacy
    // layout (quantisation version 0), whose ftype word the first generation reads as F16.
    gptj_weights m;
    {
        v2_block_layout legacy(false);
        m = make_gptj_v2_weights(stored::f16, 5);
    }
    std::fill(m.lmh_g.data.begin(), m.lmh_g.data.end(), 0);
    const std::string path = save_file("adapter-gptj-v2-bad.bin", gptj_file(m));
    const auto [loaded, out, err] = text_api_test::load_captured(inputs(path, 103));
    // 102 is as bad; 101, the first generation, tests for a NaN only and keeps the model.
    EXPECT_TRUE(loaded) << err;
    const std::string bad = "Bad Logits detected! Retrying GPT-J model loading...";
    const size_t first = out.find(bad);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_NE(out.find(bad, first + 1), std::string::npos) << out;
    EXPECT_NE(out.find("Retrying as GPT-J model: (ver 102)"), std::string::npos) << out;
    EXPECT_NE(out.find("Retrying as GPT-J model: (ver 101)"), std::string::npos) << out;
    std::remove(path.c_str());
}

} // namespace
