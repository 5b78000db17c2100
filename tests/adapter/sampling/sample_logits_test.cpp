// The adapter's own samplers and the pipeline around them, on hand-made candidate lists: top-a's
// threshold, the two-halved repetition penalty, the temperature step, the mirostat estimates on
// degenerate lists, the debug picks, and lists where nothing can be drawn.
#include "sampling/sample-logits.h"

#include "adapter-state.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

namespace {

struct candidates {
    std::vector<llama_token_data> data;
    llama_token_data_array        array;

    explicit candidates(const std::vector<float> & logits) {
        for (size_t i = 0; i < logits.size(); ++i) {
            data.push_back({ (int32_t) i, logits[i], 0.0f });
        }
        array = { data.data(), data.size(), false };
    }
    float logit_of(int32_t id) const {
        for (size_t i = 0; i < array.size; ++i) {
            if (array.data[i].id == id) {
                return array.data[i].logit;
            }
        }
        return NAN;
    }
};

sampling_settings settings(int32_t n_vocab) {
    sampling_settings s;
    s.n_ctx   = 512;
    s.n_vocab = n_vocab;
    s.top_k   = (float) n_vocab;
    s.temp    = 1.0f;
    return s;
}

const std::vector<int32_t> k_default_order = { 6, 0, 1, 3, 4, 2, 5 };

class SampleLogitsTest : public testing::Test {
protected:
    void SetUp() override {
        saved_window_ = last_n_tokens;
        saved_biases_ = logit_biases;
        logit_biases.clear();
        last_n_tokens.assign(8, -1);
    }
    void TearDown() override {
        last_n_tokens = saved_window_;
        logit_biases  = saved_biases_;
        debug_mode    = -1;
    }
    std::vector<int32_t>    saved_window_;
    std::vector<logit_bias> saved_biases_;
};

} // namespace

TEST_F(SampleLogitsTest, TopAKeepsWhatReachesAFractionOfTheTopSquared) {
    // Probabilities 0.5, 0.3, 0.1, 0.06, 0.04: a = 0.2 gives the threshold 0.2 * 0.25 = 0.05.
    candidates c({ logf(0.5f), logf(0.3f), logf(0.1f), logf(0.06f), logf(0.04f) });
    sample_top_a(&c.array, 0.2f, 1);
    EXPECT_EQ(c.array.size, 4u);

    candidates tiny({ 10.0f, -10.0f });
    sample_top_a(&tiny.array, 0.9f, 1);
    EXPECT_EQ(tiny.array.size, 1u) << "at least min_keep stay";
    candidates off({ 1.0f, 0.0f });
    sample_top_a(&off.array, 0.0f, 1);
    EXPECT_EQ(off.array.size, 2u);
}

TEST_F(SampleLogitsTest, RepetitionPenaltyIsFullForTheNewerHalfAndSlopedForTheOlder) {
    // Window of the last 4 ids: 1, 2 older, 3, 4 newer.
    last_n_tokens = { 0, 0, 0, 0, 1, 2, 3, 4 };
    candidates c({ 1.0f, 2.4f, 3.0f, -1.0f, 2.0f, 5.0f });
    sample_rep_pen(512, 4, 1.2f, 0.5f, 0.5f, &c.array);
    EXPECT_FLOAT_EQ(c.logit_of(1), 2.4f / 1.1f - 0.5f);
    EXPECT_FLOAT_EQ(c.logit_of(2), 3.0f / 1.1f - 0.5f);
    EXPECT_FLOAT_EQ(c.logit_of(3), -1.0f * 1.2f - 0.5f);
    EXPECT_FLOAT_EQ(c.logit_of(4), 2.0f / 1.2f - 0.5f);
    EXPECT_FLOAT_EQ(c.logit_of(0), 1.0f) << "not in the window";
    EXPECT_FLOAT_EQ(c.logit_of(5), 5.0f);
}

namespace {

// Which ids of the repetition window get the sloped penalty (older half) and which the full one
// (newer half). Id 9 stands outside the window.
struct rep_pen_half_case {
    const char *         name;
    std::vector<int32_t> history;
    int                  range;
    std::vector<int32_t> older;
    std::vector<int32_t> newer;
};
TEST_ROW_NAME(rep_pen_half_case, name)

class RepetitionHalves : public SampleLogitsTest, public testing::WithParamInterface<rep_pen_half_case> {};

} // namespace

TEST_P(RepetitionHalves, SplitTheWindow) {
    const rep_pen_half_case & rc = GetParam();
    last_n_tokens = rc.history;
    candidates c(std::vector<float>(10, 2.4f));
    sample_rep_pen(512, rc.range, 1.2f, 0.5f, 0.0f, &c.array);
    for (const int32_t id : rc.older) {
        EXPECT_FLOAT_EQ(c.logit_of(id), 2.4f / 1.1f) << "older id " << id;
    }
    for (const int32_t id : rc.newer) {
        EXPECT_FLOAT_EQ(c.logit_of(id), 2.4f / 1.2f) << "newer id " << id;
    }
    EXPECT_FLOAT_EQ(c.logit_of(9), 2.4f);
}

// The older half is the first W / 2 positions (rounded down), so an odd window gives the middle
// position to the newer half and a window of one is all newer.
INSTANTIATE_TEST_SUITE_P(SampleLogits, RepetitionHalves, testing::Values(
    rep_pen_half_case{ "window_4", { 9, 9, 9, 9, 1, 2, 3, 4 }, 4, { 1, 2 }, { 3, 4 } },
    rep_pen_half_case{ "window_5_middle_is_newer", { 9, 9, 9, 1, 2, 3, 4, 5 }, 5, { 1, 2 }, { 3, 4, 5 } },
    rep_pen_half_case{ "window_1_is_newer", { 9, 9, 9, 9, 9, 9, 9, 7 }, 1, {}, { 7 } },
    rep_pen_half_case{ "id_in_both_halves_is_newer", { 9, 9, 9, 9, 1, 2, 1, 3 }, 4, { 2 }, { 1, 3 } }),
    test_names::param_name);

TEST_F(SampleLogitsTest, RepetitionWindowIsTheShortestOfRangeContextAndHistory) {
    last_n_tokens = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 0 };
    candidates c({ 1.0f, 1.0f, 1.0f });
    sample_rep_pen(512, 64, 2.0f, 1.0f, 0.0f, &c.array); // a window of the whole history of 10
    EXPECT_FLOAT_EQ(c.logit_of(1), 0.5f);
    candidates narrow({ 1.0f, 1.0f, 1.0f });
    sample_rep_pen(1, 64, 2.0f, 1.0f, 0.0f, &narrow.array); // the context limits it to the last id
    EXPECT_FLOAT_EQ(narrow.logit_of(0), 0.5f);
    EXPECT_FLOAT_EQ(narrow.logit_of(1), 1.0f);
}

TEST_F(SampleLogitsTest, TemperatureNotAbove0KeepsTheTopCandidate) {
    for (const float temp : { 0.0f, -1.0f }) {
        candidates c({ 1.0f, 3.0f, 2.0f });
        sample_temperature(&c.array, temp, 0.0f);
        ASSERT_EQ(c.array.size, 1u);
        EXPECT_EQ(c.array.data[0].id, 1);
    }
}

// Infinite request settings of the temperature step: an infinite smoothing factor keeps the best
// token alone (every other one falls infinitely far), and a token forced by a +inf bias stays the
// choice at an infinite temperature, fixed or dynamic.
struct infinite_temperature_case {
    const char * name;
    float        temp;
    float        dynatemp_range;
    float        dynatemp_exponent;
    float        smoothing_factor;
    int32_t      forced; // token given a +inf bias, or -1
    int32_t      want;
};
TEST_ROW_NAME(infinite_temperature_case, name)

class InfiniteTemperatureSettings : public SampleLogitsTest,
                                    public testing::WithParamInterface<infinite_temperature_case> {};

TEST_P(InfiniteTemperatureSettings, KeepTheTokenThatMustWin) {
    const infinite_temperature_case & c = GetParam();
    const std::vector<float> logits = { 1.0f, 3.0f, 2.0f, -1.0f };
    sampling_settings s = settings(4);
    s.temp              = c.temp;
    s.dynatemp_range    = c.dynatemp_range;
    s.dynatemp_exponent = c.dynatemp_exponent;
    s.smoothing_factor  = c.smoothing_factor;
    if (c.forced >= 0) {
        logit_biases = { { c.forced, INFINITY } };
    }
    for (const uint32_t seed : { 1u, 2u, 3u }) {
        std::mt19937 rng(seed);
        EXPECT_EQ(SampleLogits(logits.data(), s, rng, k_default_order, nullptr), c.want) << "seed " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(Pipeline, InfiniteTemperatureSettings, testing::Values(
    infinite_temperature_case{ "infinite_smoothing", 1.0f, 0.0f, 1.0f, INFINITY, -1, 1 },
    infinite_temperature_case{ "infinite_smoothing_dynamic", 1.0f, 0.5f, 1.0f, INFINITY, -1, 1 },
    infinite_temperature_case{ "infinite_temperature_forced_token", INFINITY, 0.0f, 1.0f, 0.0f, 2, 2 },
    infinite_temperature_case{ "infinite_dynamic_range_forced_token", 1.0f, INFINITY, 0.0f, 0.0f, 0, 0 }),
    test_names::param_name);

TEST_F(SampleLogitsTest, TopK1InTheDefaultOrderGivesTheBestAfterThePenalty) {
    last_n_tokens = { 0, 0, 0, 0, 0, 0, 0, 2 };
    const std::vector<float> logits = { 1.0f, 2.0f, 2.5f, 0.0f };
    sampling_settings s = settings(4);
    s.top_k = 1.0f;
    s.rep_penalty = 2.0f;
    s.rep_penalty_range = 8;
    for (const float temp : { 0.1f, 1.0f, 100.0f }) {
        s.temp = temp;
        std::mt19937 rng(1);
        EXPECT_EQ(SampleLogits(logits.data(), s, rng, k_default_order, nullptr), 1) << temp;
    }
}

TEST_F(SampleLogitsTest, UnknownSamplerCodesArePrintedAndSkipped) {
    const std::vector<float> logits = { 0.0f, 5.0f, 1.0f };
    sampling_settings s = settings(3);
    s.top_k = 1.0f;
    std::mt19937 rng(1);
    testing::internal::CaptureStdout();
    const int32_t id = SampleLogits(logits.data(), s, rng, { 9, 0 }, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nSampleLogits: Unknown Sampler : 9");
    EXPECT_EQ(id, 1);
}

TEST_F(SampleLogitsTest, NothingToDrawGivesMinusOne) {
    sampling_settings s = settings(3);
    std::mt19937 rng(1);
    const std::vector<float> dead = { -INFINITY, -INFINITY, NAN };
    EXPECT_EQ(SampleLogits(dead.data(), s, rng, k_default_order, nullptr), -1);

    // Biases can take the last live candidate away.
    const std::vector<float> one = { -INFINITY, 1.0f, -INFINITY };
    logit_biases = { { 1, -INFINITY } };
    EXPECT_EQ(SampleLogits(one.data(), s, rng, k_default_order, nullptr), -1);
    logit_biases.clear();
    EXPECT_EQ(SampleLogits(one.data(), s, rng, k_default_order, nullptr), 1);
}

TEST_F(SampleLogitsTest, MirostatEstimatesStayACountOfTheList) {
    // Equal and nearly one-hot lists make the estimate not a number or infinite.
    const std::vector<std::vector<float>> lists = { { 1.0f, 1.0f, 1.0f, 1.0f }, { 100.0f, -100.0f, -100.0f }, { 0.0f } };
    for (const auto & logits : lists) {
        for (const float mu : { 0.0f, 10.0f, 1e30f }) {
            candidates c(logits);
            std::mt19937 rng(3);
            float m = mu;
            const int32_t id = sample_token_mirostat((int) logits.size(), &c.array, rng, 5.0f, 0.1f, 100, &m);
            EXPECT_GE(id, 0);
            EXPECT_LT(id, (int32_t) logits.size());
            candidates c2(logits);
            m = mu;
            const int32_t id2 = sample_token_mirostat_v2(&c2.array, rng, 5.0f, 0.1f, &m);
            EXPECT_GE(id2, 0);
            EXPECT_LT(id2, (int32_t) logits.size());
        }
    }
}

// A mu that is not a number (a request's tau of NaN starts it so) is exceeded by no surprise:
// mirostat 2 keeps the whole list, as mirostat 1 does, instead of only the best candidate.
TEST_F(SampleLogitsTest, MirostatV2WithMuNotANumberKeepsEveryCandidate) {
    for (const float mu : { NAN, INFINITY }) {
        candidates c({ 2.0f, 1.0f, 0.0f, -1.0f });
        std::mt19937 rng(8);
        float m = mu;
        const int32_t id = sample_token_mirostat_v2(&c.array, rng, 5.0f, 0.1f, &m);
        EXPECT_EQ(c.array.size, 4u) << "mu " << mu;
        EXPECT_GE(id, 0);
        EXPECT_LT(id, 4);
    }
}

namespace {

// Mirostat 1.0 on logits 3, 2, 1, 0 (every probability ratio e, so the exponent estimate is
// about 1.9): the candidates its top-k leaves for the draw.
struct mirostat_k_case {
    const char * name;
    float        mu;
    int          m;      // probabilities the estimate looks at
    size_t       n_kept;
};
TEST_ROW_NAME(mirostat_k_case, name)

class MirostatTopK : public SampleLogitsTest, public testing::WithParamInterface<mirostat_k_case> {};

} // namespace

TEST_P(MirostatTopK, KeepsTheEstimatedCount) {
    const mirostat_k_case & mc = GetParam();
    candidates c({ 3.0f, 2.0f, 1.0f, 0.0f });
    std::mt19937 rng(7);
    float mu = mc.mu;
    const int32_t id = sample_token_mirostat(4, &c.array, rng, 5.0f, 0.1f, mc.m, &mu);
    EXPECT_EQ(c.array.size, mc.n_kept);
    EXPECT_GE(id, 0);
    EXPECT_LT(id, 4);
}

// An estimate below 1 truncates to 0 and one that is not a number (m = 1 has no ratio to look at)
// to the lowest integer; top-k reads both as "keep every candidate".
INSTANTIATE_TEST_SUITE_P(SampleLogits, MirostatTopK, testing::Values(
    mirostat_k_case{ "mu_10_above_the_list", 10.0f, 100, 4 },
    mirostat_k_case{ "mu_2_two", 2.0f, 100, 2 },
    mirostat_k_case{ "mu_0_one", 0.0f, 100, 1 },
    mirostat_k_case{ "mu_minus_2_below_one_keeps_all", -2.0f, 100, 4 },
    mirostat_k_case{ "m_1_no_estimate_keeps_all", 10.0f, 1, 4 }),
    test_names::param_name);

TEST_F(SampleLogitsTest, MirostatStartsFromTwiceTauOnceAndKeepsItsState) {
    adapter_mirostat_mu_set = false;
    const std::vector<float> logits = { 2.0f, 1.0f, 0.5f, 0.0f };
    sampling_settings s = settings(4);
    s.mirostat = 2;
    s.mirostat_tau = 5.0f;
    s.mirostat_eta = 0.0f; // no learning: mu stays where it started
    std::mt19937 rng(1);
    SampleLogits(logits.data(), s, rng, k_default_order, nullptr);
    EXPECT_FLOAT_EQ(adapter_mirostat_mu, 10.0f);
    s.mirostat_tau = 3.0f;
    SampleLogits(logits.data(), s, rng, k_default_order, nullptr);
    EXPECT_FLOAT_EQ(adapter_mirostat_mu, 10.0f) << "a later request continues";
}

TEST_F(SampleLogitsTest, DebugPicksListTheDrawnThenTheTopEntries) {
    debug_mode = 1;
    for (uint32_t seed = 0; seed < 200; ++seed) {
        candidates c({ 0.0f, 0.0f, 0.0f, 0.0f, 0.0f });
        std::mt19937 rng(seed);
        if (sample_token(&c.array, rng) != c.array.data[2].id) {
            continue;
        }
        ASSERT_EQ(top_picks.size(), 4u);
        EXPECT_EQ(top_picks[0].id, c.array.data[2].id);
        EXPECT_EQ(top_picks[1].id, c.array.data[0].id);
        EXPECT_EQ(top_picks[2].id, c.array.data[1].id);
        EXPECT_EQ(top_picks[3].id, c.array.data[3].id);
        return;
    }
    FAIL() << "no seed drew the third candidate";
}

TEST_F(SampleLogitsTest, MirostatEstimatesFromTheTokensThatCanBeDrawn) {
    // A grammar leaves impossible tokens at -inf: the drawable tokens kept must be those of the
    // list without them (logits 3, 2, 1, 0 keep 1, 2 and all 4 for these mu).
    const auto live = [](const candidates & c) {
        size_t n = 0;
        for (size_t i = 0; i < c.array.size; ++i) {
            n += c.array.data[i].p > 0.0f ? 1 : 0;
        }
        return n;
    };
    for (const float mu0 : { 0.0f, 2.0f, 10.0f }) {
        candidates plain({ 3.0f, 2.0f, 1.0f, 0.0f });
        candidates with_tail({ 3.0f, 2.0f, -INFINITY, 1.0f, -INFINITY, 0.0f, -INFINITY });
        std::mt19937 rng(7);
        float mu = mu0;
        sample_token_mirostat(4, &plain.array, rng, 5.0f, 0.1f, 100, &mu);
        mu = mu0;
        sample_token_mirostat(4, &with_tail.array, rng, 5.0f, 0.1f, 100, &mu);
        EXPECT_EQ(live(with_tail), live(plain)) << "mu " << mu0;
    }
}
