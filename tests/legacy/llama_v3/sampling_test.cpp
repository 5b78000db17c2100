// The v3 samplers over small candidate tables: probabilities against a double-precision soft-max,
// the filters' cut points against the rules restated here, seeded draws against the standard
// library's discrete distribution, and the context's counters.
#include "../greedy-nan-cases.h"
#include "llama-v3-sampling.h"
#include "nonfinite-softmax.h"
#include "test-names.h"
#include "v3-test-vocab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

namespace {

constexpr float k_inf = std::numeric_limits<float>::infinity();
constexpr float k_nan = std::numeric_limits<float>::quiet_NaN();

// Candidates with ids 0..n-1 in the given order.
struct candidates {
    explicit candidates(const std::vector<float> & logits) {
        for (size_t i = 0; i < logits.size(); i++) {
            data.push_back({static_cast<llama_v3_token>(i), logits[i], 0.0f});
        }
        array = {data.data(), data.size(), false};
    }
    // Candidates whose logits are the logs of `probs`, so that soft-max gives `probs` back.
    static candidates from_probs(const std::vector<float> & probs) {
        std::vector<float> logits;
        for (float p : probs) {
            logits.push_back(std::log(p));
        }
        return candidates(logits);
    }
    std::vector<llama_v3_token> ids() const {
        std::vector<llama_v3_token> out;
        for (size_t i = 0; i < array.size; i++) {
            out.push_back(array.data[i].id);
        }
        return out;
    }

    std::vector<llama_v3_token_data> data;
    llama_v3_token_data_array array;
};

struct softmax_case {
    const char * name;
    std::vector<float> logits;
};
TEST_ROW_NAME(softmax_case, name)

const softmax_case k_softmax_cases[] = {
    {"distinct", {0.5f, -1.0f, 3.0f, 2.0f, 0.0f}},
    {"ties", {1.0f, 2.0f, 2.0f, 1.0f, 2.0f}},
    {"minus_infinity", {-k_inf, 1.0f, -k_inf, 0.0f}},
    {"single", {4.0f}},
    {"wide_spread", {90.0f, -90.0f, 89.0f, 0.0f}}, // exp of the raw values would overflow
    {"thirty_three",
     {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5, 0}},
};

class SoftmaxTable : public testing::TestWithParam<softmax_case> {};

TEST_P(SoftmaxTable, SortsDescendingAndMatchesDoubleSoftmax) {
    const auto & logits = GetParam().logits;
    candidates c(logits);
    llama_v3_sample_softmax(nullptr, &c.array);
    ASSERT_TRUE(c.array.sorted);
    ASSERT_EQ(c.array.size, logits.size());

    const double max = *std::max_element(logits.begin(), logits.end());
    double sum = 0.0;
    for (float l : logits) {
        sum += std::exp(double(l) - max);
    }
    std::vector<bool> seen(logits.size(), false);
    for (size_t i = 0; i < c.array.size; i++) {
        const auto & d = c.array.data[i];
        EXPECT_FALSE(seen[d.id]) << "id " << d.id << " twice";
        seen[d.id] = true;
        EXPECT_EQ(d.logit, logits[d.id]) << "logit moved away from its id";
        if (i > 0) {
            EXPECT_GE(c.array.data[i - 1].logit, d.logit);
        }
        // Single-precision exponentials and sum: a few units in the last place, relative.
        const double want = std::exp(double(d.logit) - max) / sum;
        EXPECT_NEAR(d.p, want, 4e-7 * want + 1e-30) << "id " << d.id;
    }
}

INSTANTIATE_TEST_SUITE_P(Arrays, SoftmaxTable, testing::ValuesIn(k_softmax_cases), test_names::param_name);

TEST(Softmax, TrustsTheSortedFlagAndTakesTheFirstLogitAsMaximum) {
    candidates c({1.0f, 2.0f});
    c.array.sorted = true;
    llama_v3_sample_softmax(nullptr, &c.array);
    EXPECT_EQ(c.ids(), (std::vector<llama_v3_token>{0, 1}));
    // exp(0) and exp(1), normalised: the order is kept, the values are still a distribution.
    EXPECT_NEAR(c.array.data[0].p, 1.0 / (1.0 + std::exp(1.0)), 1e-6);
    EXPECT_NEAR(c.array.data[1].p, std::exp(1.0) / (1.0 + std::exp(1.0)), 1e-6);
}

TEST(Softmax, NotANumberLogitsSortAfterEveryNumber) {
    candidates c({1.0f, k_nan, 3.0f, k_nan, -k_inf, 2.0f, k_nan, 0.0f});
    llama_v3_sample_softmax(nullptr, &c.array);
    auto ids = c.ids();
    EXPECT_EQ(std::vector<llama_v3_token>(ids.begin(), ids.begin() + 5), (std::vector<llama_v3_token>{2, 5, 0, 7, 4}));
    std::sort(ids.begin() + 5, ids.end());
    EXPECT_EQ(std::vector<llama_v3_token>(ids.begin() + 5, ids.end()), (std::vector<llama_v3_token>{1, 3, 6}))
        << "NaN candidates last, in any order";
}

struct top_k_case {
    const char * name;
    size_t n;
    int k;
    size_t min_keep;
    size_t want;
};
TEST_ROW_NAME(top_k_case, name)

const top_k_case k_top_k_cases[] = {
    {"k_below_size", 8, 3, 1, 3},
    {"k_equal_size", 8, 8, 1, 8},
    {"k_above_size", 8, 20, 1, 8},
    {"min_keep_above_k", 8, 5, 10, 8},
    {"min_keep_raises_k", 8, 2, 4, 4},
    {"k_zero_min_keep_zero", 8, 0, 0, 0},
    {"k_negative_min_keep_one", 8, -3, 1, 1},
    {"k_one", 33, 1, 1, 1},
};

class TopK : public testing::TestWithParam<top_k_case> {};

TEST_P(TopK, KeepsTheLargestInDescendingOrder) {
    const auto & row = GetParam();
    std::vector<float> logits;
    for (size_t i = 0; i < row.n; i++) {
        logits.push_back(static_cast<float>((i * 7) % row.n)); // distinct, shuffled
    }
    candidates c(logits);
    llama_v3_sample_top_k(nullptr, &c.array, row.k, row.min_keep);
    ASSERT_EQ(c.array.size, row.want);
    std::vector<float> want = logits;
    std::sort(want.begin(), want.end(), std::greater<float>());
    for (size_t i = 0; i < row.want; i++) {
        EXPECT_EQ(c.array.data[i].logit, want[i]) << "rank " << i;
    }
    if (row.want > 0) {
        EXPECT_TRUE(c.array.sorted);
    }
}

INSTANTIATE_TEST_SUITE_P(Cuts, TopK, testing::ValuesIn(k_top_k_cases), test_names::param_name);

TEST(TopP, KeepsTheTokenThatReachesTheMass) {
    {
        auto c = candidates::from_probs({0.05f, 0.5f, 0.15f, 0.3f});
        llama_v3_sample_top_p(nullptr, &c.array, 0.9f, 1);
        EXPECT_EQ(c.ids(), (std::vector<llama_v3_token>{1, 3, 2}));
    }
    {
        auto c = candidates::from_probs({0.05f, 0.5f, 0.15f, 0.3f});
        llama_v3_sample_top_p(nullptr, &c.array, 0.7f, 1);
        EXPECT_EQ(c.ids(), (std::vector<llama_v3_token>{1, 3}));
    }
    {
        auto c = candidates::from_probs({0.05f, 0.5f, 0.15f, 0.3f});
        llama_v3_sample_top_p(nullptr, &c.array, 0.4f, 3); // min_keep holds the cut back
        EXPECT_EQ(c.array.size, 3u);
    }
    {
        auto c = candidates::from_probs({0.05f, 0.5f, 0.15f, 0.3f});
        llama_v3_sample_top_p(nullptr, &c.array, 1.0f, 1);
        EXPECT_EQ(c.ids(), (std::vector<llama_v3_token>{0, 1, 2, 3})) << "p = 1 leaves the array as it was";
        EXPECT_FALSE(c.array.sorted);
        EXPECT_EQ(c.array.data[0].p, 0.0f) << "and computes no probabilities";
    }
}

// The tail-free cut restated in double precision: the index of the first normalised second
// difference whose running sum passes z (with min_keep), else the size.
size_t tail_free_reference(std::vector<double> p, double z, size_t min_keep) {
    std::sort(p.begin(), p.end(), std::greater<double>());
    std::vector<double> d2;
    for (size_t i = 0; i + 2 < p.size(); i++) {
        d2.push_back(std::fabs((p[i] - p[i + 1]) - (p[i + 1] - p[i + 2])));
    }
    double total = 0.0;
    for (double d : d2) {
        total += d;
    }
    double sum = 0.0;
    for (size_t i = 0; i < d2.size(); i++) {
        sum += total > 1e-6 ? d2[i] / total : 1.0 / double(p.size() - 2);
        if (sum > z && i >= min_keep) {
            return i;
        }
    }
    return p.size();
}

TEST(TailFree, CutsWhereTheCurvatureMassPassesZ) {
    const std::vector<float> probs = {0.4f, 0.25f, 0.15f, 0.1f, 0.05f, 0.03f, 0.02f};
    for (float z : {0.2f, 0.5f, 0.9f, 0.99f}) {
        for (size_t min_keep : {size_t(0), size_t(1), size_t(3)}) {
            auto c = candidates::from_probs(probs);
            llama_v3_sample_tail_free(nullptr, &c.array, z, min_keep);
            std::vector<double> p(probs.begin(), probs.end());
            EXPECT_EQ(c.array.size, tail_free_reference(p, z, min_keep)) << "z " << z << " min_keep " << min_keep;
        }
    }
}

TEST(TailFree, TwoCandidatesAndFlatDistributions) {
    auto two = candidates::from_probs({0.9f, 0.1f});
    llama_v3_sample_tail_free(nullptr, &two.array, 0.1f, 1);
    EXPECT_EQ(two.array.size, 2u);
    EXPECT_FALSE(two.array.sorted) << "returns before any soft-max";

    // Second differences all zero: each counts 1 / (size - 2) = 0.25, so the sum passes 0.6 at index 2.
    auto flat = candidates({1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f});
    llama_v3_sample_tail_free(nullptr, &flat.array, 0.6f, 1);
    EXPECT_EQ(flat.array.size, 2u);
}

TEST(Typical, KeepsTheMostTypicalFirstAndClearsSorted) {
    // Entropy of this distribution lies nearest the surprise of the 0.2 candidates.
    const std::vector<float> probs = {0.5f, 0.2f, 0.2f, 0.05f, 0.05f};
    double h = 0.0;
    for (float p : probs) {
        h -= p * std::log(double(p));
    }
    auto order = std::vector<size_t>{0, 1, 2, 3, 4};
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return std::fabs(-std::log(double(probs[a])) - h) < std::fabs(-std::log(double(probs[b])) - h);
    });

    auto all = candidates::from_probs(probs);
    llama_v3_sample_typical(nullptr, &all.array, 0.5f, 0);
    EXPECT_EQ(all.array.size, probs.size()) << "min_keep 0 never stops the walk";
    EXPECT_FALSE(all.array.sorted);
    std::vector<float> kept;
    for (size_t i = 0; i < all.array.size; i++) {
        kept.push_back(std::fabs(-std::log(double(all.array.data[i].p)) - h));
    }
    EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end())) << "typicality order";

    auto cut = candidates::from_probs(probs);
    llama_v3_sample_typical(nullptr, &cut.array, 0.3f, 1);
    ASSERT_EQ(cut.array.size, 2u); // 0.2 + 0.2 passes 0.3 at the second
    EXPECT_NE(cut.array.data[0].id, 0);
    EXPECT_NE(cut.array.data[1].id, 0);

    auto one = candidates::from_probs({0.9f, 0.05f, 0.05f});
    llama_v3_sample_typical(nullptr, &one.array, 0.5f, 1);
    EXPECT_EQ(one.ids(), (std::vector<llama_v3_token>{0}));
}

TEST(Temperature, DividesEveryLogitAndKeepsTheFlag) {
    candidates c({2.0f, -1.0f, 0.5f});
    c.array.sorted = true;
    llama_v3_sample_temperature(nullptr, &c.array, 0.5f);
    EXPECT_EQ(c.array.data[0].logit, 4.0f);
    EXPECT_EQ(c.array.data[1].logit, -2.0f);
    EXPECT_EQ(c.array.data[2].logit, 1.0f);
    EXPECT_TRUE(c.array.sorted);
}

TEST(Penalties, RepetitionDividesPositiveAndMultipliesNegativeOnce) {
    candidates c({3.0f, -3.0f, 1.0f, 0.0f});
    const std::vector<llama_v3_token> last = {0, 0, 1, 0, 0, 0, 3};
    c.array.sorted = true;
    llama_v3_sample_repetition_penalty(nullptr, &c.array, last.data(), last.size(), 1.5f);
    EXPECT_EQ(c.array.data[0].logit, 2.0f) << "penalised once though seen five times";
    EXPECT_EQ(c.array.data[1].logit, -4.5f);
    EXPECT_EQ(c.array.data[2].logit, 1.0f) << "not among the last tokens";
    EXPECT_EQ(c.array.data[3].logit, 0.0f);
    EXPECT_FALSE(c.array.sorted);

    candidates same({3.0f});
    same.array.sorted = true;
    llama_v3_sample_repetition_penalty(nullptr, &same.array, last.data(), last.size(), 1.0f);
    llama_v3_sample_repetition_penalty(nullptr, &same.array, last.data(), 0, 2.0f);
    EXPECT_EQ(same.array.data[0].logit, 3.0f);
    EXPECT_TRUE(same.array.sorted) << "penalty 1 or no last tokens: untouched";
}

TEST(Penalties, FrequencyAndPresenceSubtractByCount) {
    candidates c({1.0f, 1.0f, 1.0f});
    const std::vector<llama_v3_token> last = {2, 0, 2, 2};
    llama_v3_sample_frequency_and_presence_penalties(nullptr, &c.array, last.data(), last.size(), 0.5f, 1.0f);
    EXPECT_EQ(c.array.data[0].logit, -0.5f); // 1 - (1 * 0.5 + 1)
    EXPECT_EQ(c.array.data[1].logit, 1.0f);
    EXPECT_EQ(c.array.data[2].logit, -1.5f); // 1 - (3 * 0.5 + 1)
}

TEST(Greedy, FirstOfEqualMaximaAndNoChange) {
    candidates c({1.0f, 5.0f, -k_inf, 5.0f, 2.0f});
    EXPECT_EQ(llama_v3_sample_token_greedy(nullptr, &c.array), 1);
    EXPECT_EQ(c.ids(), (std::vector<llama_v3_token>{0, 1, 2, 3, 4}));
}

class GreedyNan : public ::testing::TestWithParam<greedy_nan_case> {};

TEST_P(GreedyNan, PassesOverNanLogits) {
    candidates c(GetParam().logits);
    EXPECT_EQ(llama_v3_sample_token_greedy(nullptr, &c.array), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Greedy, GreedyNan, ::testing::ValuesIn(greedy_nan_cases()), test_names::param_name);

// Draws with the same generator as the engine, through the standard discrete distribution, which
// this library's choice is meant to equal draw for draw.
TEST(RandomChoice, DrawsAsTheStandardDiscreteDistribution) {
    const std::vector<float> logits = {0.1f, 2.0f, -1.0f, 1.5f, 0.0f, 3.0f, -k_inf};
    std::mt19937 engine_rng(1234);
    std::mt19937 std_rng(1234);
    std::map<llama_v3_token, int> counts;
    for (int draw = 0; draw < 2000; draw++) {
        candidates c(logits);
        const size_t chosen = [&] {
            llama_v3_sample_softmax(nullptr, &c.array);
            return llama_v3_sample_index(engine_rng, &c.array);
        }();
        std::vector<double> weights;
        for (size_t i = 0; i < c.array.size; i++) {
            weights.push_back(c.array.data[i].p);
        }
        std::discrete_distribution<size_t> dist(weights.begin(), weights.end());
        ASSERT_EQ(chosen, dist(std_rng)) << "draw " << draw;
        counts[c.array.data[chosen].id]++;
    }
    EXPECT_EQ(counts.count(6), 0u) << "a candidate of probability 0 is never chosen";
    EXPECT_GT(counts[5], counts[1]);
}

TEST(RandomChoice, ContextDrawsAreReproducibleAndCounted) {
    test_vocab_context a({{"x", 0.0f}}, 42);
    test_vocab_context b({{"x", 0.0f}}, 42);
    std::vector<llama_v3_token> ids_a, ids_b;
    for (int i = 0; i < 50; i++) {
        candidates ca({0.0f, 0.5f, 1.0f, 0.2f});
        candidates cb({0.0f, 0.5f, 1.0f, 0.2f});
        ids_a.push_back(llama_v3_sample_token(a.ctx.get(), &ca.array));
        ids_b.push_back(llama_v3_sample_token(b.ctx.get(), &cb.array));
    }
    EXPECT_EQ(ids_a, ids_b);
    EXPECT_EQ(a.ctx->n_sample, 50);
    EXPECT_GE(a.ctx->t_sample_us, 0);

    // One candidate: chosen without a draw, the generator left where it was.
    std::mt19937 before = a.ctx->rng;
    candidates single({7.0f});
    EXPECT_EQ(llama_v3_sample_token(a.ctx.get(), &single.array), 0);
    EXPECT_TRUE(before == a.ctx->rng);
    EXPECT_EQ(a.ctx->n_sample, 51);

    candidates g({0.0f, 1.0f});
    llama_v3_sample_token_greedy(a.ctx.get(), &g.array);
    EXPECT_EQ(a.ctx->n_sample, 52);
}

TEST(Mirostat, VersionTwoTruncatesBySurpriseAndUpdatesMu) {
    test_vocab_context t({{"a", 0.0f}, {"b", 0.0f}, {"c", 0.0f}, {"d", 0.0f}}, 7);
    // Surprises -log2 p: 1, 2, 3, 3 bits.
    {
        auto c = candidates::from_probs({0.5f, 0.25f, 0.125f, 0.125f});
        float mu = 0.5f; // below the best candidate's surprise: that one alone stays
        const llama_v3_token id = llama_v3_sample_token_mirostat_v2(t.ctx.get(), &c.array, 3.0f, 0.1f, &mu);
        EXPECT_EQ(id, 0);
        EXPECT_EQ(c.array.size, 1u);
        EXPECT_NEAR(mu, 0.5f - 0.1f * (0.0f - 3.0f), 1e-6) << "surprise 0 after renormalising";
    }
    {
        auto c = candidates::from_probs({0.5f, 0.25f, 0.125f, 0.125f});
        float mu = 2.5f; // keeps the 1- and 2-bit candidates
        const llama_v3_token id = llama_v3_sample_token_mirostat_v2(t.ctx.get(), &c.array, 3.0f, 0.1f, &mu);
        ASSERT_EQ(c.array.size, 2u);
        const float p = c.array.data[id == 0 ? 0 : 1].p; // renormalised over the two
        EXPECT_NEAR(mu, 2.5f - 0.1f * (-std::log2(p) - 3.0f), 1e-5);
    }
    EXPECT_EQ(t.ctx->n_sample, 2);
}

TEST(Mirostat, VersionOneKeepsTheEstimatedTopK) {
    // A Zipf-like vocabulary of 100 candidates, p ~ rank^-1.5 (exponent 1 would make epsilon 0).
    std::vector<float> probs;
    test_vocab_entries entries;
    for (int r = 1; r <= 100; r++) {
        probs.push_back(powf(static_cast<float>(r), -1.5f));
        entries.push_back({std::string(1, static_cast<char>('A' + r % 26)) + std::to_string(r), 0.0f});
    }
    test_vocab_context t(entries, 3);
    auto c = candidates::from_probs(probs);
    float mu = 6.0f;
    const int m = 10;

    // The controller's estimate restated: s from the first m ranks, then k.
    auto ref = candidates::from_probs(probs);
    llama_v3_sample_softmax(nullptr, &ref.array);
    float sum_tb = 0.0f, sum_tt = 0.0f;
    for (int i = 0; i < m - 1; i++) {
        const float ti = logf(float(i + 2) / float(i + 1));
        const float bi = logf(ref.array.data[i].p / ref.array.data[i + 1].p);
        sum_tb += ti * bi;
        sum_tt += ti * ti;
    }
    const float s = sum_tb / sum_tt;
    const float eps = s - 1.0f;
    const int k = int(powf((eps * powf(2.0f, mu)) / (1.0f - powf(100.0f, -eps)), 1.0f / s));
    ASSERT_GT(k, 1);
    ASSERT_LT(k, 100);

    const llama_v3_token id = llama_v3_sample_token_mirostat(t.ctx.get(), &c.array, 5.0f, 0.1f, m, &mu);
    // The estimate restated in another unit may fuse its multiply-adds differently: k within one.
    EXPECT_NEAR(double(c.array.size), double(k), 1.0);
    EXPECT_LT(size_t(id), c.array.size) << "chosen among the k most probable";
    EXPECT_EQ(t.ctx->n_sample, 1);
}

TEST(Mirostat, SingleCandidateKeepsItWhateverTheEstimate) {
    test_vocab_context t({{"a", 0.0f}}, 1);
    candidates c({0.0f});
    float mu = 10.0f;
    EXPECT_EQ(llama_v3_sample_token_mirostat(t.ctx.get(), &c.array, 5.0f, 0.1f, 1, &mu), 0);
    EXPECT_EQ(c.array.size, 1u);
}

// A grammar leaves the tokens it rejects at -inf, probability 0: the estimate is made from the
// tokens that can be drawn, so the list keeps as many as the same list without the rejected ones.
TEST(Mirostat, VersionOneEstimatesFromTheTokensThatCanBeDrawn) {
    test_vocab_context t({{"a", 0.0f}, {"b", 0.0f}, {"c", 0.0f}, {"d", 0.0f}, {"e", 0.0f}, {"f", 0.0f}, {"g", 0.0f}},
                         5);
    for (const float mu0 : {0.0f, 2.0f, 4.0f, 10.0f}) {
        candidates plain({3.0f, 2.0f, 1.0f, 0.0f});
        candidates with_tail({3.0f, 2.0f, -k_inf, 1.0f, -k_inf, 0.0f, -k_inf});
        float mu = mu0;
        llama_v3_sample_token_mirostat(t.ctx.get(), &plain.array, 5.0f, 0.1f, 100, &mu);
        mu = mu0;
        const llama_v3_token id = llama_v3_sample_token_mirostat(t.ctx.get(), &with_tail.array, 5.0f, 0.1f, 100, &mu);
        size_t live = 0; // a large k keeps the whole list, the removed tokens with it
        for (size_t i = 0; i < with_tail.array.size; ++i) {
            live += with_tail.array.data[i].p > 0.0f ? 1 : 0;
        }
        EXPECT_EQ(live, plain.array.size) << "mu " << mu0;
        EXPECT_TRUE(std::isfinite(mu)) << "mu " << mu0;
        EXPECT_TRUE(id == 0 || id == 1 || id == 3 || id == 5) << "mu " << mu0;
    }
}

TEST(Guidance, MixesLogSoftmaxedLogitsOverTheVocabulary) {
    test_vocab_context main_ctx({{"a", 0.0f}, {"b", 0.0f}, {"c", 0.0f}}, 1);
    test_vocab_context guide_ctx({{"a", 0.0f}, {"b", 0.0f}, {"c", 0.0f}}, 1);
    const std::vector<float> base = {1.0f, 2.0f, 0.5f};
    const std::vector<float> guide = {0.0f, -1.0f, 3.0f};
    guide_ctx.ctx->logits = guide;
    candidates c(base);
    llama_v3_sample_classifier_free_guidance(main_ctx.ctx.get(), &c.array, guide_ctx.ctx.get(), 1.5f);

    auto log_softmax = [](const std::vector<float> & x) {
        double m = *std::max_element(x.begin(), x.end()), s = 0.0;
        for (float v : x) {
            s += std::exp(v - m);
        }
        std::vector<double> out;
        for (float v : x) {
            out.push_back(v - m - std::log(s));
        }
        return out;
    };
    const auto lb = log_softmax(base), lg = log_softmax(guide);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_NEAR(c.array.data[i].logit, 1.5 * (lb[i] - lg[i]) + lg[i], 1e-5) << "id " << i;
        EXPECT_NEAR(guide_ctx.ctx->logits[i], lg[i], 1e-6) << "the guidance logits keep their log-probabilities";
    }

    // An array that is not the whole vocabulary is left alone.
    candidates short_array({1.0f, 2.0f});
    llama_v3_sample_classifier_free_guidance(main_ctx.ctx.get(), &short_array.array, guide_ctx.ctx.get(), 1.5f);
    EXPECT_EQ(short_array.array.data[1].logit, 2.0f);
}

// Log-probabilities far below the top stay finite: exp of the distance underflows (subnormal past
// about 87, 0 past about 104), the log-probability does not, and the mix must not become NaN.
TEST(Guidance, LogSoftmaxOfWideSpreads) {
    const std::vector<std::vector<float>> rows = {
        {0.0f, -90.0f},
        {0.0f, -200.0f, -1.0f},
        {150.0f, -150.0f, 149.0f, 0.0f},
        {-3.0e4f, 3.0e4f},
    };
    for (const std::vector<float> & row : rows) {
        const double top = *std::max_element(row.begin(), row.end());
        double sum = 0.0;
        for (float x : row) {
            sum += std::exp(double(x) - top);
        }
        std::vector<float> got = row;
        llama_v3_log_softmax(got.data(), got.size());
        for (size_t i = 0; i < row.size(); i++) {
            const double want = double(row[i]) - top - std::log(sum);
            EXPECT_NEAR(got[i], want, 1e-5 * std::max(1.0, std::fabs(want))) << "logit " << row[i];
        }
    }

    // A token both contexts all but rule out gets a number, not NaN.
    test_vocab_context main_ctx({{"a", 0.0f}, {"b", 0.0f}, {"c", 0.0f}}, 1);
    test_vocab_context guide_ctx({{"a", 0.0f}, {"b", 0.0f}, {"c", 0.0f}}, 1);
    guide_ctx.ctx->logits = {0.0f, -200.0f, -1.0f};
    candidates c({0.0f, -150.0f, -1.0f});
    llama_v3_sample_classifier_free_guidance(main_ctx.ctx.get(), &c.array, guide_ctx.ctx.get(), 1.5f);
    const double log_z = std::log(1.0 + std::exp(-1.0));
    const double want = 1.5 * ((-150.0 - log_z) - (-200.0 - log_z)) + (-200.0 - log_z);
    EXPECT_NEAR(c.array.data[1].logit, want, 1e-3);
}

// Rows with infinities and NaN: the soft-max gives every candidate the reference's p (a +inf shares
// the mass, NaN and -inf get 0, a row with no mass has p 0), and a NaN no longer makes every p NaN.
class SoftmaxNonFinite : public testing::TestWithParam<nonfinite_row_case> {};

TEST_P(SoftmaxNonFinite, MatchesTheReference) {
    const std::vector<float> & row = GetParam().row;
    const std::vector<double> want = softmax_double(row);
    candidates c(row);
    llama_v3_sample_softmax(nullptr, &c.array);
    ASSERT_EQ(c.array.size, row.size());
    for (size_t i = 0; i < c.array.size; i++) {
        const llama_v3_token_data & d = c.array.data[i];
        EXPECT_NEAR(d.p, want[d.id], 4e-7 * want[d.id] + 1e-30) << "id " << d.id;
    }
}

INSTANTIATE_TEST_SUITE_P(Softmax, SoftmaxNonFinite, testing::ValuesIn(nonfinite_row_cases()), test_names::param_name);

class LogSoftmaxNonFinite : public testing::TestWithParam<nonfinite_row_case> {};

TEST_P(LogSoftmaxNonFinite, MatchesTheReference) {
    const std::vector<float> & row = GetParam().row;
    std::vector<float> got = row;
    llama_v3_log_softmax(got.data(), got.size());
    expect_log_softmax_of(row, got);
}

INSTANTIATE_TEST_SUITE_P(Guidance, LogSoftmaxNonFinite, testing::ValuesIn(nonfinite_row_cases()),
                         test_names::param_name);

// A token forced with +inf stays forced through guidance, and a NaN logit leaves the others their
// choice.
TEST(Guidance, ForcedAndNaNLogitsSurviveTheMix) {
    test_vocab_context main_ctx({{"a", 0.0f}, {"b", 0.0f}, {"c", 0.0f}}, 1);
    test_vocab_context guide_ctx({{"a", 0.0f}, {"b", 0.0f}, {"c", 0.0f}}, 1);
    guide_ctx.ctx->logits = {0.0f, 1.0f, 3.0f};
    candidates forced({2.0f, k_inf, 1.0f});
    llama_v3_sample_classifier_free_guidance(main_ctx.ctx.get(), &forced.array, guide_ctx.ctx.get(), 1.5f);
    EXPECT_EQ(llama_v3_sample_token_greedy(nullptr, &forced.array), 1);

    guide_ctx.ctx->logits = {0.0f, 1.0f, 3.0f};
    candidates with_nan({k_nan, 2.0f, 1.0f});
    llama_v3_sample_classifier_free_guidance(main_ctx.ctx.get(), &with_nan.array, guide_ctx.ctx.get(), 1.5f);
    EXPECT_TRUE(std::isfinite(with_nan.array.data[1].logit));
    EXPECT_TRUE(std::isfinite(with_nan.array.data[2].logit));
}

// Extreme temperatures: a forced (+inf) or removed (-inf) token keeps its place at any temperature,
// where an infinite one made it NaN; the finite logits are still divided.
class TemperatureExtremes : public testing::TestWithParam<temperature_case> {};

TEST_P(TemperatureExtremes, KeepsInfiniteLogits) {
    const float temp = GetParam().temp;
    candidates c({1.5f, k_inf, -k_inf, -2.0f});
    llama_v3_sample_temperature(nullptr, &c.array, temp);
    EXPECT_EQ(c.array.data[0].logit, 1.5f / temp);
    EXPECT_EQ(c.array.data[1].logit, k_inf);
    EXPECT_EQ(c.array.data[2].logit, -k_inf);
    EXPECT_EQ(c.array.data[3].logit, -2.0f / temp);
    EXPECT_EQ(llama_v3_sample_token_greedy(nullptr, &c.array), 1);
    llama_v3_sample_softmax(nullptr, &c.array);
    EXPECT_EQ(c.array.data[0].id, 1);
    EXPECT_EQ(c.array.data[0].p, 1.0f);
}

INSTANTIATE_TEST_SUITE_P(Temperature, TemperatureExtremes, testing::ValuesIn(extreme_temperature_cases()),
                         test_names::param_name);

// A negative temperature is used as it is: every logit is divided by it, infinite ones included.
TEST(Temperature, NegativeTemperatureDividesInfiniteLogitsToo) {
    candidates c({1.5f, k_inf, -k_inf, -2.0f});
    llama_v3_sample_temperature(nullptr, &c.array, -0.5f);
    EXPECT_EQ(c.array.data[0].logit, -3.0f);
    EXPECT_EQ(c.array.data[1].logit, -k_inf);
    EXPECT_EQ(c.array.data[2].logit, k_inf);
    EXPECT_EQ(c.array.data[3].logit, 4.0f);
}

// A NaN logit among numbers leaves the draw to the others and mu a number, for both controllers;
// before, every p became NaN and the draw always took the first candidate.
TEST(Mirostat, NaNLogitLeavesMuANumber) {
    test_vocab_context t({{"a", 0.0f}, {"b", 0.0f}, {"c", 0.0f}, {"d", 0.0f}}, 11);
    for (int version = 1; version <= 2; version++) {
        float mu = 10.0f;
        for (int round = 0; round < 8; round++) {
            candidates c({1.0f, k_nan, 1.0f, 0.5f});
            const llama_v3_token id = version == 1
                ? llama_v3_sample_token_mirostat(t.ctx.get(), &c.array, 5.0f, 0.1f, 100, &mu)
                : llama_v3_sample_token_mirostat_v2(t.ctx.get(), &c.array, 5.0f, 0.1f, &mu);
            EXPECT_NE(id, 1) << "version " << version;
            EXPECT_TRUE(std::isfinite(mu)) << "version " << version << " round " << round;
        }
    }
}

// A list with no mass (a grammar that takes every token away, NaN logits) leaves mu as it was for
// both controllers: an infinite surprise would make it -inf or NaN for every later list.
TEST(Mirostat, ListWithNoMassLeavesMu) {
    test_vocab_context t({{"a", 0.0f}, {"b", 0.0f}, {"c", 0.0f}}, 4);
    const std::vector<std::vector<float>> rows = {{-k_inf, -k_inf, -k_inf}, {k_nan, -k_inf, k_nan}};
    for (int version = 1; version <= 2; version++) {
        for (const std::vector<float> & row : rows) {
            for (const float eta : {0.1f, 0.0f}) {
                candidates c(row);
                float mu = 10.0f;
                const llama_v3_token id = version == 1
                    ? llama_v3_sample_token_mirostat(t.ctx.get(), &c.array, 5.0f, eta, 100, &mu)
                    : llama_v3_sample_token_mirostat_v2(t.ctx.get(), &c.array, 5.0f, eta, &mu);
                EXPECT_GE(id, 0);
                EXPECT_LT(id, 3);
                EXPECT_EQ(mu, 10.0f) << "version " << version << " eta " << eta;
            }
        }
    }
}

// The estimate window m - 1 is taken unsigned: m of 0 and of the least int use every pair like a
// large m (no int overflow for the least one).
TEST(Mirostat, NonPositiveWindowUsesEveryPair) {
    test_vocab_context t({{"a", 0.0f}, {"b", 0.0f}, {"c", 0.0f}, {"d", 0.0f}, {"e", 0.0f}}, 2);
    const std::vector<float> probs = {0.4f, 0.25f, 0.15f, 0.12f, 0.08f};
    auto wide = candidates::from_probs(probs);
    float mu_wide = 3.0f;
    llama_v3_sample_token_mirostat(t.ctx.get(), &wide.array, 2.0f, 0.1f, 1000, &mu_wide);
    for (const int m : {0, -1, std::numeric_limits<int>::min()}) {
        auto c = candidates::from_probs(probs);
        float mu = 3.0f;
        llama_v3_sample_token_mirostat(t.ctx.get(), &c.array, 2.0f, 0.1f, m, &mu);
        EXPECT_EQ(c.array.size, wide.array.size) << "m " << m;
    }
}

} // namespace
