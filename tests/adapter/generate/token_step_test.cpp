// The token step on fixed-logit models: what the caller receives of each sampled token's text.
#include "text_api_fixture.h"

#include "adapter-state.h"
#include "grammar/llama-grammar.h"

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

// Under a stack limit of 4 each of the two parses takes "a" into three stacks the filter admits,
// but accepting "a" needs all six at once, which the grammar cannot hold: the text ends before the
// token instead of going on outside the grammar (it was "aaa", the grammar still expecting "a").
TEST(TokenStep, ATokenTheGrammarCannotFollowEndsTheText) {
    ASSERT_NO_FATAL_FAILURE(ensure_loaded(fixed_logit_model_path()));
    generation_inputs in = request("ab", 3);
    in.grammar_text = "root ::= \"a\" p | \"a\" q\n"
                      "p ::= \"b\" | \"bb\" | \"bbb\"\n"
                      "q ::= \"b\" | \"bb\" | \"bbb\"";
    struct stack_limit {
        stack_limit() { llama_grammar_budget::set_limits(4, llama_grammar_budget::default_max_steps); }
        ~stack_limit() {
            llama_grammar_budget::set_limits(llama_grammar_budget::default_max_stacks,
                                             llama_grammar_budget::default_max_steps);
        }
    };
    result r;
    {
        const stack_limit limit;
        testing::internal::CaptureStderr();
        r = run(in);
        testing::internal::GetCapturedStderr();
    }
    ASSERT_EQ(r.status, 1);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.stop_reason, STOP_EOS);

    EXPECT_EQ(run(in).text, "abb") << "within the default limit the same grammar is followed";
}
