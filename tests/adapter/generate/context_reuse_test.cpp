// Context reuse on id lists: the run and search helpers, prefix matching with its two modes and
// smart context, and the block erase of context shifting (on the list; the cache side is checked
// with the engine in reuse_engine_test.cpp).
#include "adapter-state.h"
#include "generate/context-reuse.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

namespace {

using ids = std::vector<int32_t>;

ids range(int32_t first, int32_t count) {
    ids out((size_t) count);
    std::iota(out.begin(), out.end(), first);
    return out;
}

ids join(std::initializer_list<ids> parts) {
    ids out;
    for (const ids & p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

struct run_case {
    const char * name;
    ids          a, b, expected;
};
TEST_ROW_NAME(run_case, name)

class LongestCommonRun : public testing::TestWithParam<run_case> {};

TEST_P(LongestCommonRun, IsTheLongestRunEndingFirstInA) {
    EXPECT_EQ(LongestCommonSubseq(GetParam().a, GetParam().b), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Lists, LongestCommonRun,
                         testing::Values(run_case{ "longer_run_wins", { 1, 2, 3, 9, 4, 5 }, { 4, 5, 0, 1, 2, 3 }, { 1, 2, 3 } },
                                         run_case{ "tie_goes_to_first_in_a", { 1, 2, 9, 4, 5 }, { 4, 5, 1, 2 }, { 1, 2 } },
                                         run_case{ "tie_of_three", { 1, 2, 3, 9, 4, 5, 6 }, { 4, 5, 6, 0, 1, 2, 3 }, { 1, 2, 3 } },
                                         run_case{ "nothing_equal", { 1, 2 }, { 3, 4 }, {} },
                                         run_case{ "empty_b", { 1, 2 }, {}, {} },
                                         run_case{ "whole_list", { 7, 8, 9 }, { 0, 7, 8, 9, 0 }, { 7, 8, 9 } }),
                         test_names::param_name);

// The run-length table itself, row by row, as the reference for the search that replaces it.
ids table_longest_run(const ids & a, const ids & b) {
    std::vector<int32_t> prev(b.size() + 1, 0);
    std::vector<int32_t> cur(b.size() + 1, 0);
    int32_t best_len = 0;
    size_t  best_end = 0;
    for (size_t j = 0; j < a.size(); ++j) {
        cur[0] = 0;
        for (size_t k = 0; k < b.size(); ++k) {
            cur[k + 1] = a[j] == b[k] ? prev[k] + 1 : 0;
            if (cur[k + 1] > best_len) {
                best_len = cur[k + 1];
                best_end = j + 1;
            }
        }
        prev.swap(cur);
    }
    return ids(a.begin() + (long) (best_end - best_len), a.begin() + (long) best_end);
}

INSTANTIATE_TEST_SUITE_P(
    Repetitive, LongestCommonRun,
    testing::Values(run_case{ "one_id_repeated", ids(9, 4), ids(5, 4), ids(5, 4) },
                    run_case{ "periodic_shifted", { 1, 2, 1, 2, 1, 2, 3 }, { 2, 1, 2, 1, 3 }, { 2, 1, 2, 1 } },
                    run_case{ "run_split_by_other_ids", { 1, 2, 3, 7, 1, 2, 3, 4 }, { 0, 1, 2, 3, 4, 9, 1, 2 }, { 1, 2, 3, 4 } },
                    run_case{ "negative_and_placeholder_ids", { -998, -998, 5, -1 }, { 5, -1, -998, -998, -998 }, { -998, -998 } },
                    run_case{ "empty_a", {}, { 1, 2 }, {} }),
    test_names::param_name);

TEST(LongestCommonRunGenerated, MatchesTheRunLengthTable) {
    // Few distinct ids give many long and tied runs, the cases the tie rule decides.
    std::mt19937 rng(12345);
    for (int round = 0; round < 4000; ++round) {
        const int32_t alphabet = 1 + (int32_t) (rng() % 5);
        ids a(rng() % 48);
        ids b(rng() % 48);
        for (int32_t & id : a) {
            id = (int32_t) (rng() % (uint32_t) alphabet) - 1;
        }
        for (int32_t & id : b) {
            id = (int32_t) (rng() % (uint32_t) alphabet) - 1;
        }
        ASSERT_EQ(LongestCommonSubseq(a, b), table_longest_run(a, b)) << "round " << round;
    }
}

TEST(LongestCommonRunGenerated, ContextSizedListsTakeLinearWork) {
    // Lists of 1.5 million ids: the run-length table takes about 2 * 10^12 steps for them; the
    // search takes a moment. Two planted runs of equal length: the one ending first in a wins.
    const int32_t n = 1500000;
    const ids a = range(0, n);
    ids b = range(n, n);
    std::copy(a.begin() + 900000, a.begin() + 901000, b.begin() + 10);
    std::copy(a.begin() + 200000, a.begin() + 201000, b.begin() + 700000);
    std::copy(a.begin() + 50000, a.begin() + 50999, b.begin() + 1400000);
    EXPECT_EQ(LongestCommonSubseq(a, b), range(200000, 1000));
}

TEST(ListSearch, StartAndFindFollowTheirEdgeRules) {
    EXPECT_TRUE(ArrStartWith({ 1, 2, 3 }, { 1, 2 }));
    EXPECT_TRUE(ArrStartWith({ 1 }, {}));
    EXPECT_FALSE(ArrStartWith({ 1, 2 }, { 1, 2, 3 }));
    EXPECT_FALSE(ArrStartWith({ 2, 1 }, { 1 }));

    EXPECT_EQ(ArrFindIndexOf({ 7, 1, 2, 1, 2 }, { 1, 2 }), 1);
    EXPECT_EQ(ArrFindIndexOf({ 1, 2 }, { 1, 2, 3 }), -1);
    EXPECT_EQ(ArrFindIndexOf({}, {}), -1);
    EXPECT_EQ(ArrFindIndexOf({ 5 }, {}), 0);
    EXPECT_EQ(ArrFindIndexOf({ 5, 6 }, { 6, 7 }), -1);
}

struct forward_case {
    const char * name;
    ids          context, prompt;
    bool         whole_context_only;
    int32_t      n_past;
    ids          prompt_after;
};
TEST_ROW_NAME(forward_case, name)

class FastForward : public testing::TestWithParam<forward_case> {};

TEST_P(FastForward, KeepsThePrefixItMay) {
    const forward_case & c = GetParam();
    ids prompt = c.prompt;
    ids window(4, 0);
    ids smart;
    int32_t n_past = 0;
    ContextFastForward(c.context, prompt, n_past, window, 512, smart, false, c.whole_context_only);
    EXPECT_EQ(n_past, c.n_past);
    EXPECT_EQ(prompt, c.prompt_after);

    // The window keeps its length and ends with the reused ids.
    ids expected_window(4, 0);
    expected_window.insert(expected_window.end(), c.context.begin(), c.context.begin() + n_past);
    expected_window.erase(expected_window.begin(), expected_window.end() - 4);
    EXPECT_EQ(window, expected_window);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FastForward,
    testing::Values(forward_case{ "empty_context", {}, { 1, 2, 3 }, false, 0, { 1, 2, 3 } },
                    forward_case{ "same_prompt_keeps_its_last_id", { 1, 2, 3, 4 }, { 1, 2, 3, 4 }, false, 3, { 4 } },
                    forward_case{ "one_id_prompt_is_reused", { 1, 2, 3 }, { 1 }, false, 1, {} },
                    forward_case{ "diverging_prompt", { 1, 2, 3, 4, 5, 6 }, { 1, 2, 9, 4, 5, 6 }, false, 2, { 9, 4, 5, 6 } },
                    forward_case{ "longer_prompt", { 1, 2, 3 }, { 1, 2, 3, 4, 5 }, false, 3, { 4, 5 } },
                    forward_case{ "whole_context_longer_than_prompt", { 1, 2, 3 }, { 1, 2 }, true, 0, { 1, 2 } },
                    forward_case{ "whole_context_differs", { 1, 2, 3 }, { 1, 9, 3, 4 }, true, 0, { 1, 9, 3, 4 } },
                    forward_case{ "whole_context_equal_prompt", { 1, 2, 3 }, { 1, 2, 3 }, true, 3, {} },
                    forward_case{ "whole_context_prefix", { 1, 2 }, { 1, 2, 3 }, true, 2, { 3 } }),
    test_names::param_name);

// n_ctx 2048: smart context reuses a buffered run only when it is longer than 0.05 * n_ctx + 32 = 134 ids.
TEST(SmartContext, ReusesABufferedRunLongerThanItsThreshold) {
    for (const int32_t run_len : { 134, 135 }) {
        const ids run = range(10000, run_len);
        const ids lead = range(20000, 1100), tail = range(30000, 50);
        ids prompt = join({ lead, run, tail });        // 1284 ids: at least 0.6 * 2048
        ids smart = join({ run, range(40000, 30) });    // the buffer starts with the run
        ids window(8, 0);
        int32_t n_past = 0;
        ContextFastForward({}, prompt, n_past, window, 2048, smart, true, false);
        if (run_len == 135) {
            EXPECT_EQ(prompt, join({ run, tail })) << "reused from the run on";
            EXPECT_FALSE(smart.empty());
        } else {
            EXPECT_EQ(prompt.size(), lead.size() + run.size() + tail.size()) << "nothing reused";
            EXPECT_TRUE(smart.empty());
        }
    }
}

// Once the prompt is cut to the buffered run, its ids follow the kept prefix: context entry
// n_past + k is reused only where it holds the prompt's id k. Rows: a context that holds the run
// right after the prefix (all of it but the prompt's last id stays) and one that holds the run
// shifted by one id (nothing more stays, though entry n_past + k equals prompt id n_past + k).
TEST(SmartContext, ReusesTheBufferedRunOnlyWhereTheContextHoldsItsIds) {
    const ids run = range(10000, 200), lead = range(20000, 1100);
    struct row {
        const char * name;
        ids          context;
        int32_t      n_past;
        ids          prompt_after;
    };
    const row rows[] = {
        { "run_follows_the_prefix", join({ { 1 }, run }), 200, { run.back() } },
        { "run_shifted_by_one", join({ { 1 }, ids(run.begin() + 1, run.end()) }), 1, run },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        ids prompt = join({ { 1 }, lead, run }); // 1300 ids: at least 0.6 * 2048
        ids smart  = run;
        ids window(8, 0);
        int32_t n_past = 0;
        testing::internal::CaptureStdout();
        ContextFastForward(r.context, prompt, n_past, window, 2048, smart, true, false);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(n_past, r.n_past);
        EXPECT_EQ(prompt, r.prompt_after);
        ids expected_window(8, 0);
        expected_window.insert(expected_window.end(), r.context.begin(), r.context.begin() + r.n_past);
        expected_window.erase(expected_window.begin(), expected_window.end() - 8);
        EXPECT_EQ(window, expected_window);
        EXPECT_EQ(smart, run);
    }
}

TEST(SmartContext, ANearlyFullContextBuffersHalfThePrompt) {
    // n_ctx 1000: a context of at least 800 ids, a prompt of at least 600 that shares little with it.
    const ids context = range(1, 900);
    ids prompt = join({ { 1 }, range(5000, 699) });
    ids window(8, 0), smart;
    int32_t n_past = 0;
    ContextFastForward(context, prompt, n_past, window, 1000, smart, true, false);
    EXPECT_EQ(n_past, 1);
    ASSERT_EQ(smart.size(), 699u - 349u);
    EXPECT_EQ(prompt, smart);
    EXPECT_EQ(smart.front(), 5000 + 349);
}

// A new smart context needs more than 0.5 * n_ctx context entries past the kept prefix: here a
// context of 800 or 801 ids (at least 0.8 * 1000) whose first 300 the prompt keeps.
TEST(SmartContext, ANewBufferNeedsMoreThanHalfTheContextPastThePrefix) {
    for (const int32_t n_context : { 800, 801 }) {
        const ids context = range(1, n_context);
        const ids fresh = range(5000, 600);
        ids prompt = join({ ids(context.begin(), context.begin() + 300), fresh });
        ids window(8, 0), smart;
        int32_t n_past = 0;
        testing::internal::CaptureStdout();
        ContextFastForward(context, prompt, n_past, window, 1000, smart, true, false);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(n_past, 300);
        if (n_context == 800) {
            EXPECT_TRUE(smart.empty()) << "exactly half past the prefix";
            EXPECT_EQ(prompt, fresh);
        } else {
            EXPECT_EQ(smart, ids(fresh.begin() + 300, fresh.end()));
            EXPECT_EQ(prompt, smart);
        }
    }
}

// A prompt shorter than 0.6 * n_ctx ends the smart context: its buffer is dropped.
TEST(SmartContext, AShortPromptDropsTheBuffer) {
    const ids short_prompt = range(20000, 100);
    ids prompt = short_prompt, smart = range(10000, 200), window(8, 0);
    int32_t n_past = 0;
    ContextFastForward({}, prompt, n_past, window, 2048, smart, true, false);
    EXPECT_TRUE(smart.empty());
    EXPECT_EQ(prompt, short_prompt);
}

// The half kept may not start inside the positions of the request's images: they are evaluated
// whole, so the whole run of their ids is kept.
TEST(SmartContext, TheBufferedHalfKeepsAnImageWhole) {
    const ids context = range(1, 900);
    const ids image(100, IMAGE_PLACEHOLDER_A);
    ids prompt = join({ { 1 }, range(5000, 300), image, range(6000, 299) }); // the cut at 349 is inside
    ids window(8, 0), smart;
    int32_t n_past = 0;
    testing::internal::CaptureStdout();
    ContextFastForward(context, prompt, n_past, window, 1000, smart, true, false);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Buffered Token Allowance: 300]"), std::string::npos);
    EXPECT_EQ(smart, join({ image, range(6000, 299) }));
    EXPECT_EQ(prompt, smart);
}

// n_ctx 4096: the shift acts only with at least 4096 / 30 + 200 = 336 ids after the common prefix,
// and the block is erased only when the rest follows as a run longer than the threshold.
TEST(ContextShift, ErasesTheVanishedBlockAndMovesEveryLaterEntry) {
    // 336 new ids are just enough
    for (const int32_t run_len : { 336, 400 }) {
        const ids prefix = range(1, 10), block = range(100, 100), run = range(1000, run_len);
        ids context = join({ prefix, block, run });
        const ids prompt = join({ prefix, run });
        PurgeMissingTokens(nullptr, context, prompt, 0, 4096);
        EXPECT_EQ(context, join({ prefix, run })) << "the last entry moved too, run of " << run_len;
    }
}

TEST(ContextShift, LeavesTheContextAloneWhenTooLittleIsNew) {
    const ids prefix = range(1, 10), block = range(100, 100);
    for (const int32_t run_len : { 335 }) {
        const ids run = range(1000, run_len);
        ids context = join({ prefix, block, run });
        const ids before = context;
        PurgeMissingTokens(nullptr, context, join({ prefix, run }), 0, 4096);
        EXPECT_EQ(context, before);
    }
    // A run no longer than the threshold (at least 195 ids at this size) is not enough either.
    const ids short_run = range(1000, 195);
    ids context = join({ prefix, block, short_run });
    const ids before = context;
    PurgeMissingTokens(nullptr, context, join({ prefix, short_run, range(9000, 200) }), 0, 4096);
    EXPECT_EQ(context, before);
}

} // namespace
