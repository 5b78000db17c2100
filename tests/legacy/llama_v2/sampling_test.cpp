// The samplers over small candidate tables: the older top-p and tail-free rules, the others, the
// choosing functions and the sampling-time and sample counts.
#include "../greedy-nan-cases.h"
#include "llama-v2-impl.h"
#include "nonfinite-softmax.h"
#include "test-names.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

namespace {

// Candidates whose softmax gives the probabilities p (logits log p), ids 0.. in order, unsorted.
std::vector<llama_v2_token_data> from_probs(const std::vector<float> & p) {
    std::vector<llama_v2_token_data> c;
    for (size_t i = 0; i < p.size(); ++i) {
        c.push_back({ int(i), logf(p[i]), 0.0f });
    }
    return c;
}

struct filter_case {
    std::string name;
    std::vector<float> probs;
    std::function<void(llama_v2_token_data_array *)> filter;
    std::vector<int> kept; // ids in array order afterwards
};
TEST_ROW_NAME(filter_case, name)

class Filters : public testing::TestWithParam<filter_case> {};

TEST_P(Filters, KeepTheExpectedCandidates) {
    const filter_case & c = GetParam();
    std::vector<llama_v2_token_data> data = from_probs(c.probs);
    llama_v2_token_data_array a = { data.data(), data.size(), false };
    c.filter(&a);
    std::vector<int> ids;
    for (size_t i = 0; i < a.size; ++i) {
        ids.push_back(a.data[i].id);
    }
    EXPECT_EQ(ids, c.kept);
}

const std::vector<float> k_four = { 0.05f, 0.5f, 0.15f, 0.3f }; // ids by probability: 1, 3, 2, 0

INSTANTIATE_TEST_SUITE_P(
    LlamaV2Sampling, Filters,
    testing::Values(
        filter_case{ "top_p_0_9_drops_the_one_past_p", k_four,
                     [](llama_v2_token_data_array * a) { llama_v2_sample_top_p(nullptr, a, 0.9f, 1); }, { 1, 3 } },
        filter_case{ "top_p_0_7", k_four,
                     [](llama_v2_token_data_array * a) { llama_v2_sample_top_p(nullptr, a, 0.7f, 1); }, { 1 } },
        filter_case{ "top_p_0_4_min_keep_0_empties", k_four,
                     [](llama_v2_token_data_array * a) { llama_v2_sample_top_p(nullptr, a, 0.4f, 0); }, {} },
        filter_case{ "top_p_1_untouched", k_four,
                     [](llama_v2_token_data_array * a) { llama_v2_sample_top_p(nullptr, a, 1.0f, 1); }, { 0, 1, 2, 3 } },
        filter_case{ "top_k_2", k_four,
                     [](llama_v2_token_data_array * a) { llama_v2_sample_top_k(nullptr, a, 2, 1); }, { 1, 3 } },
        filter_case{ "top_k_min_keep_wins", k_four,
                     [](llama_v2_token_data_array * a) { llama_v2_sample_top_k(nullptr, a, 1, 10); }, { 1, 3, 2, 0 } },
        filter_case{ "top_k_0_min_keep_0_empties", k_four,
                     [](llama_v2_token_data_array * a) { llama_v2_sample_top_k(nullptr, a, 0, 0); }, {} },
        filter_case{ "tail_free_equal_logits_keeps_all", { 0.25f, 0.25f, 0.25f, 0.25f },
                     [](llama_v2_token_data_array * a) { llama_v2_sample_tail_free(nullptr, a, 0.5f, 0); },
                     { 0, 1, 2, 3 } },
        filter_case{ "tail_free_two_untouched", { 0.4f, 0.6f },
                     [](llama_v2_token_data_array * a) { llama_v2_sample_tail_free(nullptr, a, 0.1f, 1); }, { 0, 1 } },
        // p sorted 0.5 0.3 0.15 0.05: d1 0.2 0.15 0.1, d2 0.05 0.05 -> 0.5 0.5: past 0.4 at i 0 (min_keep 0)
        filter_case{ "tail_free_cuts", k_four,
                     [](llama_v2_token_data_array * a) { llama_v2_sample_tail_free(nullptr, a, 0.4f, 0); }, {} },
        filter_case{ "tail_free_cuts_min_keep_1", k_four,
                     [](llama_v2_token_data_array * a) { llama_v2_sample_tail_free(nullptr, a, 0.4f, 1); }, { 1 } },
        filter_case{ "typical_min_keep_0_reorders_all", k_four,
                     [](llama_v2_token_data_array * a) {
                         llama_v2_sample_typical(nullptr, a, 0.5f, 0);
                         EXPECT_FALSE(a->sorted);
                     },
                     // entropy 1.142: distances 0.06(3) 0.45(1) 0.76(2) 1.85(0)
                     { 3, 1, 2, 0 } },
        filter_case{ "typical_with_a_zero_probability", { 0.0f, 0.5f, 0.2f, 0.3f },
                     [](llama_v2_token_data_array * a) { llama_v2_sample_typical(nullptr, a, 0.9f, 1); },
                     // entropy 1.030 over the non-zero ones: distances 0.17(3) 0.34(1) 0.58(2), 0 last
                     { 3, 1, 2 } }),
    test_names::param_name);

TEST(LlamaV2Sampling, SoftmaxTrustsASortedArray) {
    std::vector<llama_v2_token_data> d = { { 0, 1.0f, 0 }, { 1, 2.0f, 0 } };
    llama_v2_token_data_array a = { d.data(), d.size(), true };
    llama_v2_sample_softmax(nullptr, &a);
    EXPECT_EQ(a.data[0].id, 0); // not reordered
    EXPECT_FLOAT_EQ(a.data[0].p, 1.0f / (1.0f + expf(1.0f)));
}

// A temperature of 0 turns a logit of 0 into NaN, and a model can compute NaNs itself: the numbers
// still order among themselves, NaNs after every one of them.
TEST(LlamaV2Sampling, NotANumberLogitsSortAfterEveryNumber) {
    const float nan = std::nanf("");
    const std::vector<float> logits = { 1.0f, nan, 3.0f, nan, -INFINITY, 2.0f, nan, 0.0f };
    for (const bool use_top_k : { false, true }) {
        std::vector<llama_v2_token_data> d;
        for (size_t i = 0; i < logits.size(); ++i) {
            d.push_back({ int(i), logits[i], 0.0f });
        }
        llama_v2_token_data_array a = { d.data(), d.size(), false };
        if (use_top_k) {
            llama_v2_sample_top_k(nullptr, &a, 3, 1);
        } else {
            llama_v2_sample_softmax(nullptr, &a);
        }
        std::vector<int> ids;
        for (size_t i = 0; i < a.size; ++i) {
            ids.push_back(a.data[i].id);
        }
        if (use_top_k) {
            EXPECT_EQ(ids, (std::vector<int>{ 2, 5, 0 }));
        } else {
            EXPECT_EQ(std::vector<int>(ids.begin(), ids.begin() + 5), (std::vector<int>{ 2, 5, 0, 7, 4 }));
            std::sort(ids.begin() + 5, ids.end());
            EXPECT_EQ(std::vector<int>(ids.begin() + 5, ids.end()), (std::vector<int>{ 1, 3, 6 }));
        }
    }
}

TEST(LlamaV2Sampling, PenaltiesAndTemperature) {
    std::vector<llama_v2_token_data> d = { { 0, 3.0f, 0 }, { 1, -3.0f, 0 }, { 2, 1.0f, 0 } };
    llama_v2_token_data_array a = { d.data(), d.size(), true };
    const llama_v2_token last[] = { 0, 1, 1, 1, 1, 1 };
    llama_v2_sample_repetition_penalty(nullptr, &a, last, 6, 1.5f);
    EXPECT_FLOAT_EQ(d[0].logit, 2.0f);
    EXPECT_FLOAT_EQ(d[1].logit, -4.5f); // once, however often it occurs
    EXPECT_FLOAT_EQ(d[2].logit, 1.0f);
    EXPECT_FALSE(a.sorted);
    const llama_v2_token seen[] = { 2, 2, 2 };
    llama_v2_sample_frequency_and_presence_penalties(nullptr, &a, seen, 3, 0.5f, 1.0f);
    EXPECT_FLOAT_EQ(d[2].logit, -1.5f);
    llama_v2_sample_temperature(nullptr, &a, 0.5f);
    EXPECT_FLOAT_EQ(d[0].logit, 4.0f);
}

class LlamaV2Greedy : public ::testing::TestWithParam<greedy_nan_case> {};

TEST_P(LlamaV2Greedy, PassesOverNanLogits) {
    std::vector<llama_v2_token_data> d;
    for (size_t i = 0; i < GetParam().logits.size(); ++i) {
        d.push_back({ int(i), GetParam().logits[i], 0.0f });
    }
    llama_v2_token_data_array a = { d.data(), d.size(), false };
    EXPECT_EQ(llama_v2_sample_token_greedy(nullptr, &a), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Greedy, LlamaV2Greedy, ::testing::ValuesIn(greedy_nan_cases()), test_names::param_name);

TEST(LlamaV2Sampling, ChoosingFunctions) {
    llama_v2_context ctx_a, ctx_b;
    ctx_a.rng.seed(9);
    ctx_b.rng.seed(9);
    ctx_a.vocab.id_to_token.resize(4);
    std::vector<llama_v2_token_data> d = { { 5, 1.0f, 0 }, { 6, 2.0f, 0 }, { 7, 2.0f, 0 } };
    llama_v2_token_data_array a = { d.data(), d.size(), false };
    EXPECT_EQ(llama_v2_sample_token_greedy(&ctx_a, &a), 6); // the first of equal maxima
    EXPECT_EQ(ctx_a.n_sample, 1);

    // one candidate: chosen without a draw
    std::mt19937 before = ctx_a.rng;
    llama_v2_token_data one = { 3, 0.0f, 0 };
    llama_v2_token_data_array single = { &one, 1, false };
    EXPECT_EQ(llama_v2_sample_token(&ctx_a, &single), 3);
    EXPECT_TRUE(ctx_a.rng == before);

    // the same seed gives the same ids; the draw is (a + b 2^32) / 2^64 over the cumulative weights
    ctx_a.rng.seed(9);
    for (int i = 0; i < 20; ++i) {
        std::vector<llama_v2_token_data> da = from_probs(k_four), db = da;
        llama_v2_token_data_array xa = { da.data(), da.size(), false }, xb = { db.data(), db.size(), false };
        std::mt19937 probe = ctx_b.rng;
        const double u = (double(probe()) + double(probe()) * 4294967296.0) / 18446744073709551616.0;
        const int got = llama_v2_sample_token(&ctx_a, &xa);
        EXPECT_EQ(got, llama_v2_sample_token(&ctx_b, &xb));
        const int expected = u <= 0.5 ? 1 : u <= 0.8 ? 3 : u <= 0.95 ? 2 : 0;
        EXPECT_EQ(got, expected) << u;
    }

    // mirostat v2 with mu below the best surprise keeps one candidate and moves mu by eta * tau
    std::vector<llama_v2_token_data> dm = from_probs(k_four);
    llama_v2_token_data_array m = { dm.data(), dm.size(), false };
    float mu = 0.5f;
    EXPECT_EQ(llama_v2_sample_token_mirostat_v2(&ctx_a, &m, 3.0f, 0.1f, &mu), 1);
    EXPECT_EQ(m.size, 1u);
    EXPECT_FLOAT_EQ(mu, 0.5f - 0.1f * (0.0f - 3.0f));

    // mirostat 1: a large mu keeps every candidate here; the id is one of them and mu moves
    std::vector<llama_v2_token_data> d1 = from_probs(k_four);
    llama_v2_token_data_array m1 = { d1.data(), d1.size(), false };
    float mu1 = 10.0f;
    const int x = llama_v2_sample_token_mirostat(&ctx_a, &m1, 3.0f, 0.1f, 100, &mu1);
    EXPECT_GE(x, 0);
    EXPECT_LE(x, 3);
    EXPECT_NE(mu1, 10.0f);
    EXPECT_GE(ctx_a.t_sample_us, 0);
}

// A bias of -inf gives a token probability 0: the estimate is made from the tokens that can be
// drawn, so the list keeps as many as the same list without the removed ones.
TEST(LlamaV2Sampling, MirostatEstimatesFromTheTokensThatCanBeDrawn) {
    llama_v2_context ctx;
    ctx.rng.seed(5);
    ctx.vocab.id_to_token.resize(7);
    const auto make = [](const std::vector<float> & logits) {
        std::vector<llama_v2_token_data> d;
        for (size_t i = 0; i < logits.size(); ++i) {
            d.push_back({ int(i), logits[i], 0.0f });
        }
        return d;
    };
    for (const float mu0 : { 0.0f, 2.0f, 4.0f, 10.0f }) {
        std::vector<llama_v2_token_data> dp = make({ 3.0f, 2.0f, 1.0f, 0.0f });
        std::vector<llama_v2_token_data> dt = make({ 3.0f, 2.0f, -INFINITY, 1.0f, -INFINITY, 0.0f, -INFINITY });
        llama_v2_token_data_array plain = { dp.data(), dp.size(), false };
        llama_v2_token_data_array with_tail = { dt.data(), dt.size(), false };
        float mu = mu0;
        llama_v2_sample_token_mirostat(&ctx, &plain, 5.0f, 0.1f, 100, &mu);
        mu = mu0;
        const int id = llama_v2_sample_token_mirostat(&ctx, &with_tail, 5.0f, 0.1f, 100, &mu);
        size_t live = 0; // a large k keeps the whole list, the removed tokens with it
        for (size_t i = 0; i < with_tail.size; ++i) {
            live += with_tail.data[i].p > 0.0f ? 1 : 0;
        }
        EXPECT_EQ(live, plain.size) << "mu " << mu0;
        EXPECT_TRUE(std::isfinite(mu)) << "mu " << mu0;
        EXPECT_TRUE(id == 0 || id == 1 || id == 3 || id == 5) << "mu " << mu0;
    }
}

// Candidates with ids 0.. in order and the given logits, unsorted.
std::vector<llama_v2_token_data> from_logits(const std::vector<float> & logits) {
    std::vector<llama_v2_token_data> d;
    for (size_t i = 0; i < logits.size(); ++i) {
        d.push_back({ int(i), logits[i], 0.0f });
    }
    return d;
}

// Rows with infinities and NaN: every p is the reference's (a +inf shares the mass, NaN and -inf
// get 0, a row with no mass has p 0); a NaN no longer makes every p NaN.
class LlamaV2SoftmaxNonFinite : public testing::TestWithParam<nonfinite_row_case> {};

TEST_P(LlamaV2SoftmaxNonFinite, MatchesTheReference) {
    const std::vector<float> & row = GetParam().row;
    const std::vector<double> want = softmax_double(row);
    std::vector<llama_v2_token_data> d = from_logits(row);
    llama_v2_token_data_array a = { d.data(), d.size(), false };
    llama_v2_sample_softmax(nullptr, &a);
    ASSERT_EQ(a.size, row.size());
    for (size_t i = 0; i < a.size; ++i) {
        EXPECT_NEAR(a.data[i].p, want[a.data[i].id], 4e-7 * want[a.data[i].id] + 1e-30) << "id " << a.data[i].id;
    }
}

INSTANTIATE_TEST_SUITE_P(Softmax, LlamaV2SoftmaxNonFinite, testing::ValuesIn(nonfinite_row_cases()),
                         test_names::param_name);

// A forced (+inf) or removed (-inf) token keeps its place at any temperature, where an infinite one
// made it NaN; the finite logits are still divided.
class LlamaV2TemperatureExtremes : public testing::TestWithParam<temperature_case> {};

TEST_P(LlamaV2TemperatureExtremes, KeepsInfiniteLogits) {
    const float temp = GetParam().temp;
    std::vector<llama_v2_token_data> d = from_logits({ 1.5f, INFINITY, -INFINITY, -2.0f });
    llama_v2_token_data_array a = { d.data(), d.size(), false };
    llama_v2_sample_temperature(nullptr, &a, temp);
    EXPECT_EQ(d[0].logit, 1.5f / temp);
    EXPECT_EQ(d[1].logit, INFINITY);
    EXPECT_EQ(d[2].logit, -INFINITY);
    EXPECT_EQ(d[3].logit, -2.0f / temp);
    EXPECT_EQ(llama_v2_sample_token_greedy(nullptr, &a), 1);
}

INSTANTIATE_TEST_SUITE_P(Temperature, LlamaV2TemperatureExtremes, testing::ValuesIn(extreme_temperature_cases()),
                         test_names::param_name);

// A NaN logit among numbers leaves the draw to the others and mu a number for both controllers;
// and the window m - 1 is taken unsigned, so m of 0 and of the least int use every pair (without
// the int overflow of the least one).
TEST(LlamaV2Sampling, MirostatExtremes) {
    llama_v2_context ctx;
    ctx.rng.seed(11);
    ctx.vocab.id_to_token.resize(5);
    for (int version = 1; version <= 2; ++version) {
        float mu = 10.0f;
        for (int round = 0; round < 8; ++round) {
            std::vector<llama_v2_token_data> d = from_logits({ 1.0f, NAN, 1.0f, 0.5f });
            llama_v2_token_data_array a = { d.data(), d.size(), false };
            const int id = version == 1 ? llama_v2_sample_token_mirostat(&ctx, &a, 5.0f, 0.1f, 100, &mu)
                                        : llama_v2_sample_token_mirostat_v2(&ctx, &a, 5.0f, 0.1f, &mu);
            EXPECT_NE(id, 1) << "version " << version;
            EXPECT_TRUE(std::isfinite(mu)) << "version " << version << " round " << round;
        }
    }

    const std::vector<float> probs = { 0.4f, 0.25f, 0.15f, 0.12f, 0.08f };
    std::vector<llama_v2_token_data> dw = from_probs(probs);
    llama_v2_token_data_array wide = { dw.data(), dw.size(), false };
    float mu_wide = 3.0f;
    llama_v2_sample_token_mirostat(&ctx, &wide, 2.0f, 0.1f, 1000, &mu_wide);
    for (const int m : { 0, -1, std::numeric_limits<int>::min() }) {
        std::vector<llama_v2_token_data> d = from_probs(probs);
        llama_v2_token_data_array a = { d.data(), d.size(), false };
        float mu = 3.0f;
        llama_v2_sample_token_mirostat(&ctx, &a, 2.0f, 0.1f, m, &mu);
        EXPECT_EQ(a.size, wide.size) << "m " << m;
    }
}

// A list with no mass (every logit -inf or NaN) leaves mu as it was for both controllers: an
// infinite surprise would make it -inf or NaN for every later list.
TEST(LlamaV2Sampling, MirostatListWithNoMassLeavesMu) {
    llama_v2_context ctx;
    ctx.rng.seed(4);
    ctx.vocab.id_to_token.resize(3);
    for (int version = 1; version <= 2; ++version) {
        for (const std::vector<float> & row : { std::vector<float>{ -INFINITY, -INFINITY, -INFINITY },
                                                std::vector<float>{ NAN, -INFINITY, NAN } }) {
            for (const float eta : { 0.1f, 0.0f }) {
                std::vector<llama_v2_token_data> d = from_logits(row);
                llama_v2_token_data_array a = { d.data(), d.size(), false };
                float mu = 10.0f;
                const int id = version == 1 ? llama_v2_sample_token_mirostat(&ctx, &a, 5.0f, eta, 100, &mu)
                                            : llama_v2_sample_token_mirostat_v2(&ctx, &a, 5.0f, eta, &mu);
                EXPECT_GE(id, 0);
                EXPECT_LT(id, 3);
                EXPECT_EQ(mu, 10.0f) << "version " << version << " eta " << eta;
            }
        }
    }
}

} // namespace
