// The token step on fixed-logit models: what the caller receives of each sampled token's text.
#include "text_api_fixture.h"

#include "adapter-state.h"

#include <gtest/gtest.h>

#include <string>

using namespace text_api_test;
namespace ids = tiny_fixed;

// The byte token 0x00 ranks first and "a" second; a full penalty on a one-token window makes
// greedy draws alternate between them.
TEST(TokenStep, ANulByteTokenLeavesTheTextAfterItReadable) {
    tiny_gguf model;
    tiny_fixed_logit_model(model, ids::logits({ { ids::BYTE_0, 6.0f }, { ids::A, 5.0f } }));
    ASSERT_NO_FATAL_FAILURE(ensure_loaded(model.write()));
    generation_inputs in = request("ab", 3);
    in.repeat_penalty = 10.0f;
    in.repeat_window  = 1;
    in.stream_tokens  = true;

    const result r = run(in);
    ASSERT_EQ(r.status, 1);
    EXPECT_EQ(r.stop_reason, STOP_BUDGET);
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r.text, "a") << "the NUL bytes are dropped, the text between them stays";
    EXPECT_EQ(stream_output, "a");
    EXPECT_STREQ(get_pending_output(), "a");
    ASSERT_EQ(get_stream_count(), 3);
    EXPECT_STREQ(new_token(0), "");
    EXPECT_STREQ(new_token(1), "a");
    EXPECT_STREQ(new_token(2), "");
}
