// The request set-up on the fixed-logit model: what each request field turns into (stop and ban
// lists, biases, limits on the settings, the seed), and how the prompt, the memory text and the
// budget are cut to fit the context.
#include "text_api_fixture.h"

#include "adapter-state.h"
#include "generate/request.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace text_api_test;
namespace ids = tiny_fixed;

namespace {

// The returned state carries the prompt ids, budget and context size. The lists and sampling
// settings land in globals such as stop_texts, banned_ids and adapter_params, so many tests drop
// the return value and read those. A fatal failure in ensure_loaded only leaves that function,
// hence the check before the set-up; the state then comes back as constructed.
request_state set_up(const generation_inputs & in) {
    ensure_loaded(fixed_logit_model_path());
    request_state rq;
    if (!testing::Test::HasFatalFailure()) { // no model to set the request up against
        setup_request(in, rq);
    }
    return rq;
}

// "ab" tokenises to one id; n copies of it make a prompt of n + 1 ids with BOS.
std::string ab_times(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += "ab";
    }
    return s;
}

} // namespace

TEST(RequestSetup, OneTokenStopTextsWithoutTextAreStopTokens) {
    generation_inputs in = request("ab");
    in.stop_texts[0] = "<|end|>";
    in.stop_texts[2] = "a";
    in.stop_texts[3] = "";
    set_up(in);
    // The empty entry is dropped and the order stays. "<|end|>" appears in both lists, as a text
    // and as an id, while "a" is also a single token but has visible text, so it is matched as
    // text only.
    EXPECT_EQ(stop_texts, (std::vector<std::string>{ "<|end|>", "a" }));
    EXPECT_EQ(stop_token_ids, (std::vector<int32_t>{ ids::EOT }));
}

TEST(RequestSetup, BannedTextsBanEveryTokenHoldingThem) {
    generation_inputs in = request("ab");
    in.banned_texts[0] = "";
    in.banned_texts[1] = "a";
    set_up(in);
    EXPECT_EQ(banned_texts, (std::vector<std::string>{ "a" }));
    // The ban goes by what a token's text contains, so one "a" reaches the letter itself, the
    // joined "ab" and the byte token for 'a'.
    EXPECT_EQ(banned_ids, (std::vector<int32_t>{ ids::A, ids::AB, ids::BYTE_0 + 'a' }));

    // The lists outlive a request, so a second set-up without bans has to empty what the first one
    // left.
    in.banned_texts[1] = "";
    set_up(in);
    EXPECT_TRUE(banned_ids.empty());
}

TEST(RequestSetup, OnlyBiasesOfVocabularyIdsWithANumberOtherThanZeroStay) {
    generation_inputs in = request("ab");
    // n_vocab is one past the last valid id and -1 lies below the first. -0.0f compares equal to
    // zero and NAN is no number, so both go. Minus infinity is neither, so it stays, and id 0 is a
    // valid id.
    const logit_bias given[] = { { ids::n_vocab, 1.0f }, { -1, 1.0f }, { ids::A, 0.0f }, { ids::A, -0.0f },
                                 { ids::B, NAN },        { ids::B, 2.5f }, { 0, -INFINITY } };
    std::copy(std::begin(given), std::end(given), in.logit_biases);
    set_up(in);
    ASSERT_EQ(logit_biases.size(), 2u);
    EXPECT_EQ(logit_biases[0].token_id, ids::B);
    EXPECT_EQ(logit_biases[0].bias, 2.5f);
    EXPECT_EQ(logit_biases[1].token_id, 0);
}

// The first values are what the request asks for, the later ones what must be in force after the
// set-up. With seed_replaced set, the test checks a range instead of an exact seed.
struct limit_case {
    const char * name;
    int32_t      seed;
    float        slope;
    int32_t      window;
    int32_t      top_k;
    bool         seed_replaced;
    float        slope_used;
    int32_t      window_used;
    int32_t      top_k_used;
};
TEST_ROW_NAME(limit_case, name)

class SettingLimits : public testing::TestWithParam<limit_case> {};

TEST_P(SettingLimits, AreApplied) {
    const limit_case & c = GetParam();
    generation_inputs in = request("ab");
    in.seed          = c.seed;
    in.repeat_slope  = c.slope;
    in.repeat_window = c.window;
    in.top_k         = c.top_k;
    set_up(in);
    const gpt_params & p = *adapter_params;
    if (c.seed_replaced) {
        // The seed is unsigned here, so a -1 passed through unreplaced would read as 4294967295
        // and fail this bound.
        EXPECT_LT(p.seed, 1000000u);
    } else {
        // The cast back to signed lets a kept -2 compare equal to the request's value.
        EXPECT_EQ((int32_t) p.seed, c.seed);
    }
    EXPECT_EQ(p.rep_penalty_slope, c.slope_used);
    EXPECT_EQ(p.rep_penalty_range, c.window_used);
    // The window is already at its full length and holds only zeros after the set-up: a requested
    // window of 0 gives one entry, one of 1 << 30 gives 512.
    EXPECT_EQ(last_n_tokens, std::vector<int32_t>((size_t) c.window_used, 0));
    EXPECT_EQ(p.top_k, c.top_k_used);
}

// Each row probes one setting and gives the others values that pass through unchanged, so a
// failing row points at a single limit. NAN needs a row of its own because it fails every ordered
// comparison, so a plain range check can miss it.
INSTANTIATE_TEST_SUITE_P(
    Settings, SettingLimits,
    testing::Values(limit_case{ "seed_0_replaced", 0, 0.5f, 64, 1, true, 0.5f, 64, 1 },
                    limit_case{ "seed_minus_1_replaced", -1, 0.5f, 64, 1, true, 0.5f, 64, 1 },
                    limit_case{ "seed_minus_2_kept", -2, 0.5f, 64, 1, false, 0.5f, 64, 1 },
                    limit_case{ "slope_above_1", 42, 1.5f, 64, 1, false, 1.0f, 64, 1 },
                    limit_case{ "slope_0", 42, 0.0f, 64, 1, false, 1.0f, 64, 1 },
                    limit_case{ "slope_nan", 42, NAN, 64, 1, false, 1.0f, 64, 1 },
                    limit_case{ "window_0", 42, 1.0f, 0, 1, false, 1.0f, 1, 1 },
                    limit_case{ "window_beyond_the_context", 42, 1.0f, 1 << 30, 1, false, 1.0f, 512, 1 },
                    limit_case{ "top_k_0_is_the_vocabulary", 42, 1.0f, 64, 0, false, 1.0f, 64, ids::n_vocab }),
    test_names::param_name);

TEST(RequestSetup, AReplacedSeedIsTheOneReported) {
    ASSERT_NO_FATAL_FAILURE(ensure_loaded(fixed_logit_model_path()));
    generation_inputs in = request("ab", 1);
    in.seed = -1;
    ASSERT_EQ(run(in).status, 1);
    // A caller who asked for a replaced seed can repeat the draw only if the reported seed is the
    // one the sampler was given.
    EXPECT_EQ(get_last_seed(), (int32_t) adapter_params->seed);
    EXPECT_GE(get_last_seed(), 0);
    EXPECT_LT(get_last_seed(), 1000000);
}

TEST(RequestSetup, ALongPromptKeepsItsEndWithBosFirst) {
    generation_inputs in = request(nullptr, 20);
    const std::string prompt = ab_times(149); // 150 ids with BOS
    // The request holds just a pointer, so the string is a named local that lives until the set-up
    // is done.
    in.prompt = prompt.c_str();
    in.context_length = 100;
    const request_state rq = set_up(in);
    // 100 positions less the budget of 20 leave 80: BOS and the last 79 of the 149 "ab" ids, with
    // the 70 before them dropped.
    ASSERT_EQ(rq.prompt_tokens.size(), 80u);
    EXPECT_EQ(rq.prompt_tokens[0], ids::BOS);
    EXPECT_EQ(rq.prompt_tokens[1], ids::AB);
}

TEST(RequestSetup, AContextAboveTheLoadedSizeIsTheLoadedSize) {
    ASSERT_NO_FATAL_FAILURE(ensure_loaded(fixed_logit_model_path(), 64));
    const std::string prompt = ab_times(200); // 201 ids with BOS, far more than 64 positions
    generation_inputs in = request(prompt.c_str(), 8);
    in.context_length = 64;
    const result at_loaded = run(in);
    ASSERT_EQ(at_loaded.status, 1);
    ASSERT_EQ(at_loaded.count, 8);

    in.context_length = 50000000;
    request_state rq;
    // Called directly because set_up asks for the model without a size, while this test depends on
    // the 64 positions loaded above.
    setup_request(in, rq);
    EXPECT_EQ(rq.n_ctx, 64);
    // 64 - 8 = 56, from the loaded size and not from the 50000000 asked for.
    EXPECT_EQ(rq.prompt_tokens.size(), 56u) << "cut as for the loaded size";
    EXPECT_LE(adapter_params->rep_penalty_range, 64);

    const result above = run(in);
    EXPECT_EQ(above.status, 1);
    EXPECT_EQ(above.count, 8);
    EXPECT_EQ(above.text, at_loaded.text);
}

TEST(RequestSetup, AnAbortDuringTheSetUpEndsTheRequestBeforeItsFirstToken) {
    ASSERT_NO_FATAL_FAILURE(ensure_loaded(fixed_logit_model_path()));
    const generation_inputs in = request("abab", 6);

    // Before the set-up it was meant for an earlier request: the whole budget runs.
    abort_generate();
    EXPECT_EQ(run(in).count, 6);

    // The phases of a request, with the abort where a polling thread may send it while the
    // set-up runs, before the budget is given.
    request_state rq;
    setup_request(in, rq);
    abort_generate();
    // The order is set-up, reuse, generation. The abort falls between the first two, so it must
    // survive this call even though the call is handed the full budget of 6.
    reuse_context(rq, rq.n_predict);
    const generation_outputs out = run_generation(rq);
    EXPECT_EQ(out.status, 1);
    // An abort counts as a spent budget and not as a failure: the status stays 1, no token is
    // counted and all 6 are reported as unused.
    EXPECT_EQ(out.stop_reason, STOP_BUDGET);
    EXPECT_EQ(get_last_token_count(), 0);
    EXPECT_EQ(unused_tokens.load(), 6);
    EXPECT_TRUE(has_finished());

    // The next request runs in full.
    EXPECT_EQ(run(in).count, 6);
}

TEST(RequestSetup, MemoryGoesFirstAndThePromptGivesWay) {
    generation_inputs in = request(nullptr, 20);
    const std::string prompt = ab_times(90);
    in.prompt = prompt.c_str();
    // "ba" has no joined token, so it takes two ids where "ab" takes one; with BOS the memory
    // fills three positions.
    in.memory_text = "ba";
    in.context_length = 100;
    const request_state rq = set_up(in);
    // [BOS b a] from the memory, then the prompt's last ids: 20 + 3 + 77 = 100.
    ASSERT_EQ(rq.prompt_tokens.size(), 80u);
    EXPECT_EQ(rq.prompt_tokens[0], ids::BOS);
    EXPECT_EQ(rq.prompt_tokens[1], ids::B);
    EXPECT_EQ(rq.prompt_tokens[2], ids::A);
    // The prompt follows the memory directly, without a second BOS. Of its 90 "ab" ids the first
    // 13 are cut.
    EXPECT_EQ(rq.prompt_tokens[3], ids::AB);
}

struct budget_case {
    const char * name;
    int32_t      context_length;
    int32_t      budget;
    const char * memory;
    int32_t      budget_used;
    size_t       prompt_ids;
};
TEST_ROW_NAME(budget_case, name)

class BudgetCuts : public testing::TestWithParam<budget_case> {};

TEST_P(BudgetCuts, LeaveAPromptPosition) {
    const budget_case & c = GetParam();
    generation_inputs in = request("ababab", c.budget); // 4 ids with BOS
    in.context_length = c.context_length;
    in.memory_text = c.memory;
    const request_state rq = set_up(in);
    EXPECT_EQ(rq.n_predict, c.budget_used);
    EXPECT_EQ(rq.prompt_tokens.size(), c.prompt_ids);
    // Both sides are widened to signed 64 bits, so the sum is not computed in size_t, where a
    // negative budget would wrap to a huge number.
    EXPECT_LE((int64_t) rq.prompt_tokens.size() + rq.n_predict, (int64_t) rq.n_ctx);
}

// A budget of 16 or 1000 on 16 positions is cut to 15, which leaves one position and so one prompt
// id. A negative budget becomes 0 and the prompt stays whole. In the memory row 4 ids and a budget
// of 11 take 15 of the 16 positions.
INSTANTIATE_TEST_SUITE_P(
    Budgets, BudgetCuts,
    testing::Values(budget_case{ "fits", 16, 4, "", 4, 4 }, budget_case{ "equal_to_the_context", 16, 16, "", 15, 1 },
                    budget_case{ "above_the_context", 16, 1000, "", 15, 1 },
                    budget_case{ "negative", 16, -5, "", 0, 4 },
                    budget_case{ "with_memory_above_context_minus_4", 16, 14, "b", 11, 4 },
                    budget_case{ "context_0_takes_the_loaded_size", 0, 8, "", 8, 4 }),
    test_names::param_name);

TEST(RequestSetup, KeptGrammarStateContinuesAcrossRequests) {
    ASSERT_NO_FATAL_FAILURE(ensure_loaded(fixed_logit_model_path()));
    // A budget of one token ends the first request in the middle of "ab", so a continued grammar
    // and a fresh one allow different next letters.
    generation_inputs in = request("ab", 1);
    in.grammar_text = "root ::= \"ab\" \"b\"*";
    ASSERT_EQ(run(in).text, "a"); // "a" and "ab" may start; greedy takes "a"
    in.keep_grammar_state = true;
    EXPECT_EQ(run(in).text, "b") << "continued after \"a\", only \"b\" fits";
    in.keep_grammar_state = false;
    EXPECT_EQ(run(in).text, "a") << "started afresh";
}

TEST(RequestSetup, AGrammarTheEngineCannotRunIsIgnoredAndSaysSo) {
    ASSERT_NO_FATAL_FAILURE(ensure_loaded(fixed_logit_model_path()));
    // Three kinds of refusal: an unclosed group, no rule named root, and a root that begins with
    // itself and so could expand without end before reading a character.
    for (const char * text : { "root ::= (", "rule ::= \"b\"", "root ::= root \"a\" | \"b\"" }) {
        testing::internal::CaptureStdout();
        reload_grammar(text);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find("Ignored invalid grammar sampler."), std::string::npos) << text;
        EXPECT_EQ(grammar, nullptr) << text;
        // The parsed rules must go as well as the grammar built from them, so that nothing of the
        // refused text is left behind.
        EXPECT_TRUE(parsed_grammar.rules.empty()) << text;
    }
    reload_grammar("root ::= \"a\"");
    EXPECT_NE(grammar, nullptr) << "a sound grammar after refused ones";
    reload_grammar("");
}

TEST(RequestSetup, ChangedImagesSwitchThePlaceholder) {
    generation_inputs in = request("ab");
    in.images[0] = "AAAA";
    set_up(in);
    // The tests compare ids with one another and not with fixed numbers, because the globals may
    // carry a placeholder from an earlier test.
    const int32_t first = image_placeholder_id;
    set_up(in);
    EXPECT_EQ(image_placeholder_id, first) << "the same images";
    in.images[0] = "BBBB";
    set_up(in);
    EXPECT_NE(image_placeholder_id, first);
    in.images[0] = nullptr;
    // Taken before the images are removed, since the rule is a change against the request just
    // before; returning to the first id would be allowed.
    const int32_t second = image_placeholder_id;
    set_up(in);
    EXPECT_NE(image_placeholder_id, second) << "no images after some";
}
