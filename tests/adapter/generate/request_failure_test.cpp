// A request that runs out of memory partway: it fails like any other failed request, and the
// statistics of the request before it stay, so the getters never describe the failed one.
#include "text_api_fixture.h"

#include "adapter-state.h"
#include "failing-requests.h"
#include "generate/request.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace text_api_test;

namespace {

// Every drawn token of the fixed-logit model is "a": the text of a budget of n is n letters.
constexpr int32_t k_budget = 37;

struct failure_point {
    const char * name;
    size_t       after_bytes;   // a request of this size comes first (0: none)
    size_t       refused_bytes; // then the next one of this size fails
};
TEST_ROW_NAME(failure_point, name)

// Both texts start at the small-string capacity (15): the streamed text grows to 30 (31 bytes) at
// letter 16 and to 60 (61 bytes) at letter 31; the result's copy of the 37 letters then asks for 38.
const failure_point k_points[] = {
    { "streamed_text_grows", 0, 31 },
    { "result_text_is_copied", 61, k_budget + 1 },
};

// Runs the request with the next request of `refused_bytes` on this thread failing, once one of
// `after_bytes` was made (0: at once); true when that request was made and failed.
bool generate_with_refusal(const generation_inputs & in, size_t after_bytes, size_t refused_bytes,
                           generation_outputs & out) {
    failing_requests::only_thread  = std::this_thread::get_id();
    failing_requests::after_size   = after_bytes;
    failing_requests::next_of_size = refused_bytes;
    testing::internal::CaptureStderr();
    out = generate(in);
    testing::internal::GetCapturedStderr();
    const bool was_refused         = failing_requests::next_of_size == 0;
    failing_requests::after_size   = 0;
    failing_requests::next_of_size = 0;
    failing_requests::only_thread  = std::thread::id();
    return was_refused;
}

class RequestOutOfMemory : public testing::TestWithParam<failure_point> {};

TEST_P(RequestOutOfMemory, LeavesTheLastCompletedRequestsStatistics) {
    if (!failing_requests::is_installed()) {
        GTEST_SKIP() << "allocations cannot be refused in this build";
    }
    ASSERT_NO_FATAL_FAILURE(ensure_loaded(fixed_logit_model_path()));
    const result before = run(request("ab", 3));
    ASSERT_EQ(before.status, 1);
    const int32_t gens   = get_total_gens();
    const int32_t seed   = get_last_seed();
    const float   eval   = get_last_eval_time();
    // Both texts back at the small-string capacity, so that the request's growth is the same on
    // every run.
    std::string().swap(stream_output);
    std::string().swap(final_output);

    const generation_inputs in = request("ab", k_budget);
    generation_outputs out = { -1, -1, nullptr };
    ASSERT_TRUE(generate_with_refusal(in, GetParam().after_bytes, GetParam().refused_bytes, out));
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.text, nullptr);
    EXPECT_TRUE(has_finished());
    EXPECT_EQ(get_total_gens(), gens) << "a failed request is not counted as completed";
    EXPECT_EQ(get_last_token_count(), before.count);
    EXPECT_EQ(get_last_seed(), seed);
    EXPECT_EQ(get_last_eval_time(), eval);

    const result again = run(in);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.text, std::string(k_budget, 'a'));
    EXPECT_EQ(get_total_gens(), gens + 1);
}

INSTANTIATE_TEST_SUITE_P(Points, RequestOutOfMemory, testing::ValuesIn(k_points), test_names::param_name);

// A request whose new grammar text cannot be recorded fails after its grammar was built: the
// recorded text must not go on naming the grammar it replaced, or a later request keeping that
// text runs under the new grammar.
TEST(RequestOutOfMemoryGrammar, ARecordOfTheNewTextThatFailsKeepsNoOldText) {
    if (!failing_requests::is_installed()) {
        GTEST_SKIP() << "allocations cannot be refused in this build";
    }
    ASSERT_NO_FATAL_FAILURE(ensure_loaded(fixed_logit_model_path()));
    const std::string only_b = "root ::= \"b\"+"; // short: the recorded text keeps the small-string room
    std::string only_a = "root ::= \"a\"+ #";
    only_a.resize(200, '.'); // its copies are the only requests of 201 bytes in the set-up
    std::string().swap(grammar_source);

    generation_inputs in = request("ab", 2);
    in.grammar_text = only_b.c_str();
    ASSERT_EQ(run(in).text, "bb");

    in.grammar_text = only_a.c_str();
    // The request's own copy of the text comes first, then the record's.
    generation_outputs out = { -1, -1, nullptr };
    ASSERT_TRUE(generate_with_refusal(in, only_a.size() + 1, only_a.size() + 1, out));
    EXPECT_EQ(out.status, 0);

    in.grammar_text       = only_b.c_str();
    in.keep_grammar_state = true;
    EXPECT_EQ(run(in).text, "bb") << "the grammar of this text, not the one the failed request built";
    reload_grammar("");
    grammar_source.clear();
}

} // namespace
