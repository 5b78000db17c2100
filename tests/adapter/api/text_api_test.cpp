// The exported entries around a request: refusals without a model, token counting, and the
// stream list with streaming off.
#include "text_api_fixture.h"

#include "adapter-state.h"

#include <gtest/gtest.h>

using namespace text_api_test;

TEST(TextApi, WithoutAModelEveryEntryRefusesAndSaysSo) {
    ASSERT_FALSE(load_model(load_inputs("/nonexistent/model.gguf")));
    const int32_t stop_before = get_last_stop_reason();
    testing::internal::CaptureStdout();
    const generation_outputs out = generate(request("ab"));
    EXPECT_TRUE(abort_generate());
    const token_count_outputs tc = token_count("ab");
    get_pending_output();
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.stop_reason, STOP_NONE);
    EXPECT_EQ(out.text, nullptr);
    EXPECT_TRUE(has_finished());
    EXPECT_EQ(get_last_stop_reason(), stop_before);
    EXPECT_EQ(tc.count, 0);
    EXPECT_EQ(tc.ids, nullptr);
    const std::string warning = "\nWarning: QLFN text generation not initialized!\n";
    EXPECT_EQ(printed, warning + warning + warning + warning);
}

TEST(TextApi, CountingAnEmptyTextGivesTheBos) {
    ensure_loaded(fixed_logit_model_path());
    const token_count_outputs tc = token_count("");
    ASSERT_EQ(tc.count, 1);
    EXPECT_EQ(tc.ids[0], tiny_fixed::BOS);
    const token_count_outputs ab = token_count("abab<|end|>");
    ASSERT_EQ(ab.count, 4);
    EXPECT_EQ(ab.ids[1], tiny_fixed::AB);
    EXPECT_EQ(ab.ids[3], tiny_fixed::EOT) << "special texts become their tokens";
    const token_count_outputs none = token_count(nullptr);
    EXPECT_EQ(none.count, 1);
}

TEST(TextApi, WithoutStreamingTheTokenListStaysEmpty) {
    ensure_loaded(fixed_logit_model_path());
    generation_inputs in = request("ab", 4);
    in.stream_tokens = false;
    const result r = run(in);
    EXPECT_EQ(r.text, "aaaa");
    EXPECT_EQ(get_stream_count(), 0);
    EXPECT_EQ(new_token(0), nullptr);
    EXPECT_STREQ(get_pending_output(), "aaaa");
}
