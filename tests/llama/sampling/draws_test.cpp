// Random draws and mirostat: seeded draws reproduce the standard generator and distribution,
// mirostat's mu follows mu - eta (surprise - tau) with the surprise recomputed here, and the
// accounting counts one draw per drawn token.
#include "sampling_fixture.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <random>

namespace {

const float inf = INFINITY;

TEST(Draw, SeededDrawsMatchTheStandardDistribution) {
    bare_context bc;
    llama_set_rng_seed(bc.get(), 1234);
    std::mt19937 reference_rng(1234);
    std::discrete_distribution<> reference({ 0.5, 0.3, 0.2 });

    for (int i = 0; i < 100; i++) {
        candidate_list list({ logf(0.5f), logf(0.3f), logf(0.2f) });
        ASSERT_EQ(llama_sample_token(bc.get(), list.get()), reference(reference_rng)) << "draw " << i;
    }
    EXPECT_EQ(bc.ctx.n_sample, 100);
}

// The caller's generator draws, from the standard distribution over the soft-max (in sorted
// order), and the context's own generator is left alone.
TEST(Draw, CallersGeneratorIsUsed) {
    bare_context bc;
    llama_set_rng_seed(bc.get(), 1);
    const std::mt19937 ctx_rng_before = bc.ctx.rng;
    const std::vector<float> logits = { 0.0f, 0.1f, 0.2f, 0.3f };
    const std::vector<double> p = softmax_double(logits);
    std::mt19937 rng(7), reference_rng(7);
    std::discrete_distribution<> reference({ p[3], p[2], p[1], p[0] });
    for (int i = 0; i < 20; i++) {
        candidate_list list(logits);
        EXPECT_EQ(llama_sample_token_with_rng(bc.get(), list.get(), rng), 3 - reference(reference_rng)) << "draw " << i;
    }
    EXPECT_TRUE(rng == reference_rng);
    EXPECT_TRUE(bc.ctx.rng == ctx_rng_before);
}

TEST(Draw, PositiveInfinitiesShareTheMass) {
    bare_context bc;
    llama_set_rng_seed(bc.get(), 5);
    int seen[4] = {};
    for (int i = 0; i < 200; i++) {
        candidate_list list({ 1.0f, inf, 0.0f, inf });
        seen[llama_sample_token(bc.get(), list.get())]++;
    }
    EXPECT_EQ(seen[0] + seen[2], 0);
    EXPECT_GT(seen[1], 50);
    EXPECT_GT(seen[3], 50);
}

TEST(Draw, NothingToDrawGivesMinusOne) {
    bare_context bc;
    candidate_list empty({});
    EXPECT_EQ(llama_sample_token(bc.get(), empty.get()), -1);
    candidate_list dead({ -inf, NAN });
    EXPECT_EQ(llama_sample_token(bc.get(), dead.get()), -1);
    float mu = 10.0f;
    candidate_list dead1({ -inf, -inf });
    EXPECT_EQ(llama_sample_token_mirostat(bc.get(), dead1.get(), 5.0f, 0.1f, 100, &mu), -1);
    candidate_list dead2({ -inf, -inf });
    EXPECT_EQ(llama_sample_token_mirostat_v2(bc.get(), dead2.get(), 5.0f, 0.1f, &mu), -1);
    EXPECT_EQ(mu, 10.0f);
    EXPECT_EQ(bc.ctx.n_sample, 0);
}

// The reserved seed stands for the current time: the generator is seeded with a second taken
// around the call, not with the reserved value itself.
TEST(Draw, SeedFromTimeStillSeeds) {
    bare_context bc;
    const time_t before = time(nullptr);
    llama_set_rng_seed(bc.get(), 0xFFFFFFFF);
    const time_t after = time(nullptr);
    EXPECT_FALSE(bc.ctx.rng == std::mt19937(0xFFFFFFFFu));
    bool is_time_seeded = false;
    for (time_t t = before; t <= after; t++) {
        is_time_seeded = is_time_seeded || bc.ctx.rng == std::mt19937((uint32_t) t);
    }
    EXPECT_TRUE(is_time_seeded);
    candidate_list list({ 0.0f, 0.0f });
    EXPECT_NE(llama_sample_token(bc.get(), list.get()), -1);
}

std::vector<float> random_logits(std::mt19937 & rng, size_t n) {
    std::normal_distribution<float> normal(0.0f, 2.0f);
    std::vector<float> logits(n);
    for (float & l : logits) {
        l = normal(rng);
    }
    return logits;
}

// The surprise of X among the candidates left in the list, from their logits in double.
double surprise_of(const llama_token_data_array & a, llama_token X) {
    std::vector<float> logits;
    size_t at = a.size;
    for (size_t i = 0; i < a.size; i++) {
        logits.push_back(a.data[i].logit);
        if (a.data[i].id == X) {
            at = i;
        }
    }
    EXPECT_LT(at, a.size) << "drawn id not among the candidates";
    return -std::log2(softmax_double(logits)[at]);
}

TEST(Mirostat, MuFollowsTheSurprise) {
    const float tau = 3.0f, eta = 0.1f;
    for (int version : { 1, 2 }) {
        bare_context bc(64);
        llama_set_rng_seed(bc.get(), 99);
        std::mt19937 logits_rng(3);
        float mu = 2.0f * tau;
        for (int i = 0; i < 20; i++) {
            candidate_list list(random_logits(logits_rng, 64));
            const float mu_before = mu;
            const llama_token X = version == 1
                ? llama_sample_token_mirostat(bc.get(), list.get(), tau, eta, 100, &mu)
                : llama_sample_token_mirostat_v2(bc.get(), list.get(), tau, eta, &mu);
            ASSERT_GE(X, 0);
            const double expected = mu_before - eta * (surprise_of(list.array, X) - tau);
            EXPECT_NEAR(mu, expected, 1e-4) << "version " << version << " draw " << i;
        }
        EXPECT_EQ(bc.ctx.n_sample, 20);
    }
}

TEST(Mirostat, V2WithMuBelowEverySurpriseKeepsOne) {
    bare_context bc;
    llama_set_rng_seed(bc.get(), 1);
    candidate_list list({ 0.0f, 1.0f, 0.5f, -1.0f });
    float mu = 0.0f; // every surprise is above 0
    EXPECT_EQ(llama_sample_token_mirostat_v2(bc.get(), list.get(), 5.0f, 0.1f, &mu), 1);
    EXPECT_EQ(list.array.size, 1u);
    EXPECT_FLOAT_EQ(mu, 0.0f - 0.1f * (0.0f - 5.0f));
}

TEST(Mirostat, V1WithMOneKeepsAll) {
    // With m = 1 there is no ratio to estimate the exponent from (0/0): top-k keeps everything.
    bare_context bc;
    llama_set_rng_seed(bc.get(), 1);
    candidate_list list({ 0.0f, 1.0f, 0.5f, -1.0f, 2.0f });
    float mu = 10.0f;
    EXPECT_GE(llama_sample_token_mirostat(bc.get(), list.get(), 5.0f, 0.1f, 1, &mu), 0);
    EXPECT_EQ(list.array.size, 5u);
}

TEST(Mirostat, V1EstimatesFromTheTokensThatCanBeDrawn) {
    // Tokens a grammar or a bias removed (-inf, probability 0) must not change the truncation.
    for (float mu0 : { 0.0f, 2.0f, 10.0f }) {
        bare_context bc_plain(16), bc_masked(16);
        llama_set_rng_seed(bc_plain.get(), 1);
        llama_set_rng_seed(bc_masked.get(), 1);
        candidate_list plain({ 3.0f, 2.0f, 1.0f, 0.0f });
        candidate_list masked({ 3.0f, -inf, 2.0f, -inf, 1.0f, -inf, 0.0f, -inf });
        float mu_plain = mu0, mu_masked = mu0;
        ASSERT_GE(llama_sample_token_mirostat(bc_plain.get(), plain.get(), 5.0f, 0.1f, 100, &mu_plain), 0);
        ASSERT_GE(llama_sample_token_mirostat(bc_masked.get(), masked.get(), 5.0f, 0.1f, 100, &mu_masked), 0);
        size_t drawable = 0;
        for (size_t i = 0; i < masked.array.size; i++) {
            drawable += masked.array.data[i].logit > -inf;
        }
        EXPECT_EQ(drawable, plain.array.size) << "mu " << mu0;
        EXPECT_FLOAT_EQ(mu_masked, mu_plain) << "mu " << mu0;
    }
}

TEST(Accounting, DrawsCountAndNullContextsKeepNoAccount) {
    bare_context bc;
    candidate_list a({ 1.0f, 2.0f });
    EXPECT_EQ(llama_sample_token_greedy(bc.get(), a.get()), 1);
    EXPECT_EQ(bc.ctx.n_sample, 1);
    candidate_list b({ 1.0f, 2.0f });
    llama_sample_top_k(bc.get(), b.get(), 1, 1);
    llama_sample_softmax(bc.get(), b.get());
    EXPECT_EQ(bc.ctx.n_sample, 1);
    EXPECT_GE(bc.ctx.t_sample_us, 0);
    candidate_list c({ 1.0f, 2.0f });
    EXPECT_EQ(llama_sample_token_greedy(nullptr, c.get()), 1);
}

TEST(Guidance, LogSoftmaxAndMix) {
    float pair[2] = { 0.0f, 0.0f };
    llama_log_softmax(pair, 2);
    EXPECT_FLOAT_EQ(pair[0], logf(0.5f));
    EXPECT_FLOAT_EQ(pair[1], logf(0.5f));

    bare_context bc(3);
    float logits[3]   = { 1.0f, 2.0f, 3.0f };
    float guidance[3] = { 3.0f, 2.0f, 1.0f };
    llama_sample_apply_guidance(bc.get(), logits, guidance, 1.5f);
    const std::vector<double> lp = softmax_double({ 1.0f, 2.0f, 3.0f });
    const std::vector<double> gp = softmax_double({ 3.0f, 2.0f, 1.0f });
    for (int i = 0; i < 3; i++) {
        EXPECT_NEAR(guidance[i], std::log(gp[i]), 1e-6);
        EXPECT_NEAR(logits[i], 1.5 * (std::log(lp[i]) - std::log(gp[i])) + std::log(gp[i]), 1e-5);
    }

    float same_a[3] = { 0.5f, -1.0f, 2.0f };
    float same_b[3] = { 0.5f, -1.0f, 2.0f };
    llama_sample_apply_guidance(bc.get(), same_a, same_b, 7.0f);
    for (int i = 0; i < 3; i++) {
        EXPECT_NEAR(same_a[i], same_b[i], 1e-6);
    }
}

// Log-probabilities far below the top stay finite: exp of the distance underflows (subnormal
// past about 87, 0 past about 104), the log-probability does not.
TEST(Guidance, LogSoftmaxOfWideSpreads) {
    const std::vector<std::vector<float>> rows = {
        { 0.0f, -90.0f },
        { 0.0f, -200.0f, -1.0f },
        { 150.0f, -150.0f, 149.0f, 0.0f },
        { -3.0e4f, 3.0e4f },
    };
    for (const std::vector<float> & row : rows) {
        double top = -INFINITY;
        for (float x : row) {
            top = std::max(top, (double) x);
        }
        double sum = 0.0;
        for (float x : row) {
            sum += std::exp((double) x - top);
        }
        std::vector<float> got = row;
        llama_log_softmax(got.data(), got.size());
        for (size_t i = 0; i < row.size(); i++) {
            const double want = (double) row[i] - top - std::log(sum);
            EXPECT_NEAR(got[i], want, 1e-5 * std::max(1.0, std::fabs(want))) << "logit " << row[i];
        }
    }

    // A token the guidance context all but rules out is pushed up, not turned into NaN.
    bare_context bc(3);
    float logits[3]   = { 0.0f, -50.0f, -1.0f };
    float guidance[3] = { 0.0f, -200.0f, -1.0f };
    llama_sample_apply_guidance(bc.get(), logits, guidance, 1.5f);
    const std::vector<double> lp = softmax_double({ 0.0f, -50.0f, -1.0f });
    const double log_gz = std::log(1.0 + std::exp(-200.0) + std::exp(-1.0));
    const double want = 1.5 * (std::log(lp[1]) - (-200.0 - log_gz)) + (-200.0 - log_gz);
    EXPECT_NEAR(logits[1], want, 1e-3);
}

// Rows with infinities and NaN against the shared reference.
class LogSoftmaxNonFinite : public testing::TestWithParam<nonfinite_row_case> {};

TEST_P(LogSoftmaxNonFinite, MatchesTheReference) {
    const std::vector<float> & row = GetParam().row;
    std::vector<float> got = row;
    llama_log_softmax(got.data(), got.size());
    expect_log_softmax_of(row, got);
}

INSTANTIATE_TEST_SUITE_P(Guidance, LogSoftmaxNonFinite, testing::ValuesIn(nonfinite_row_cases()),
                         test_names::param_name);

// A token forced by a +inf bias stays the only choice after guidance, and a NaN logit does not take
// the other tokens' choice away.
TEST(Guidance, ForcedAndNaNLogitsSurviveTheMix) {
    bare_context bc(3);
    for (const float scale : { 1.0f, 1.5f }) {
        float logits[3]   = { 2.0f, inf, 1.0f };
        float guidance[3] = { 0.0f, 1.0f, 3.0f };
        llama_sample_apply_guidance(bc.get(), logits, guidance, scale);
        candidate_list c({ logits[0], logits[1], logits[2] });
        EXPECT_EQ(llama_sample_token_greedy(nullptr, c.get()), 1) << "scale " << scale;
    }
    float logits[3]   = { NAN, 2.0f, 1.0f };
    float guidance[3] = { 0.0f, 1.0f, 1.0f };
    llama_sample_apply_guidance(bc.get(), logits, guidance, 1.0f);
    candidate_list c({ logits[0], logits[1], logits[2] });
    EXPECT_EQ(llama_sample_token_greedy(nullptr, c.get()), 1);
}

} // namespace
