// The samplers over short lists: what survives, in which order, with which sorted flag and
// probabilities (recomputed in double), including ties, -inf, +inf and NaN logits; top-k's
// bucket path against a full sort; temperature, penalties and the greedy choice.
#include "sampling_fixture.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>

namespace {

const float inf = INFINITY;
// For NaN, neither == nor an ordering comparison is true, so the checks below test for it with
// std::isnan.
const float nan_ = NAN;

// Shuffled, with ties at 3 and 2 and one -inf. Sorted: ids 1, 4, 3, 7, 6, 0, 5, 2.
const std::vector<float> mixed = { 0.5f, 3.0f, -inf, 2.0f, 3.0f, -1.0f, 1.0f, 2.0f };
// Ordered by typical score the first two swap: ids 1, 0, then the tie 2, 3, then 4.
const std::vector<float> typical_list = { 0.2f, 0.0f, -1.5f, -1.5f, -4.0f };
// Ranked from the top this is ids 2, 0, 4, then 3 for -inf and 1 for NaN.
const std::vector<float> with_nan = { 1.0f, nan_, 2.0f, -inf, 0.0f };
// Two infinite tops: ids 1 and 3 take half the mass each and the finite ids get none.
const std::vector<float> with_pos_inf = { 1.0f, inf, 0.0f, inf };

// What p must hold afterwards: the marker the list was built with, or the soft-max over the
// complete input list. Truncation does not renormalise the survivors.
enum class probs { stale, softmax };

// One sampler call on one list with everything it should leave behind. sorted_in is handed over as
// a claim and need not be true of the logits, which is how a row can show that a sampler trusts
// the flag.
struct truncation_case {
    const char *                                   name;
    std::vector<float>                             logits;
    bool                                           sorted_in;
    std::function<void(llama_token_data_array *)>  run;
    std::vector<llama_token>                       ids;       // ties listed in ascending id order
    bool                                           sorted_out;
    probs                                          p;
};

// Equal logits may come out in any order: put each run of them in ascending id order.
std::vector<llama_token> canonical_ids(const llama_token_data_array & a) {
    // Works on a copy, so the list under test keeps its order for the checks that follow.
    std::vector<llama_token_data> d(a.data, a.data + a.size);
    for (size_t i = 0; i < d.size();) {
        size_t j = i + 1;
        auto same = [&](size_t k) {
            // NaN does not equal itself, so a run of NaN needs its own test to count as a tie.
            return d[k].logit == d[i].logit || (std::isnan(d[k].logit) && std::isnan(d[i].logit));
        };
        while (j < d.size() && same(j)) {
            j++;
        }
        // Only neighbours with equal logits are reordered. A result of 4, 1, 7, 3 from mixed
        // becomes 1, 4, 3, 7, while min_p's 1, 3, 4, 7 has logits 3, 2, 3, 2 with no neighbouring
        // tie and stays in list order.
        std::sort(d.begin() + i, d.begin() + j, [](auto & x, auto & y) { return x.id < y.id; });
        i = j;
    }
    std::vector<llama_token> ids;
    for (auto & c : d) {
        ids.push_back(c.id);
    }
    return ids;
}

// Numbers behind the rows on mixed: the sorted probabilities are about 0.337, 0.337, 0.124, 0.124,
// 0.046, 0.028, 0.006 and 0. Top-p at 0.9 sums to 0.80 after three and 0.92 after four, so four
// stay. Min-p at 0.3 puts the threshold at 3 + ln 0.3 = 1.80, which the logits 3 and 2 pass.
// Tail-free weights start 0.365, 0.365, 0.134, and their sum passes 0.8 at index 2, so two stay.
std::vector<truncation_case> truncation_cases() {
    using A = llama_token_data_array *;
    // On typical_list the probabilities are about 0.455, 0.372, 0.083, 0.083 and 0.007 and the
    // entropy is 1.17. The scores of ids 0 and 1 are 0.39 and 0.19, so id 1 leads, and 0.372 +
    // 0.455 = 0.83 passes 0.8 after two. The row with the sorted flag set over unsorted logits
    // expects the first three positions, not the three best.
    return {
        { "softmax_sorts_all", mixed, false, [](A c) { llama_sample_softmax(nullptr, c); },
          { 1, 4, 3, 7, 6, 0, 5, 2 }, true, probs::softmax },
        { "top_k_4", mixed, false, [](A c) { llama_sample_top_k(nullptr, c, 4, 1); },
          { 1, 4, 3, 7 }, true, probs::stale },
        { "top_k_0_sorts_all", mixed, false, [](A c) { llama_sample_top_k(nullptr, c, 0, 0); },
          { 1, 4, 3, 7, 6, 0, 5, 2 }, true, probs::stale },
        { "top_k_min_keep_wins", mixed, false, [](A c) { llama_sample_top_k(nullptr, c, 2, 4); },
          { 1, 4, 3, 7 }, true, probs::stale },
        { "top_k_sorted_flag_only_cuts", mixed, true, [](A c) { llama_sample_top_k(nullptr, c, 3, 1); },
          { 0, 1, 2 }, true, probs::stale },
        { "top_p_1_leaves_p_stale", mixed, false, [](A c) { llama_sample_top_p(nullptr, c, 1.0f, 1); },
          { 0, 1, 2, 3, 4, 5, 6, 7 }, false, probs::stale },
        { "top_p_0_9", mixed, false, [](A c) { llama_sample_top_p(nullptr, c, 0.9f, 1); },
          { 1, 4, 3, 7 }, true, probs::softmax },
        { "top_p_min_keep_6", mixed, false, [](A c) { llama_sample_top_p(nullptr, c, 0.9f, 6); },
          { 1, 4, 3, 7, 6, 0 }, true, probs::softmax },
        { "min_p_keeps_list_order", mixed, false, [](A c) { llama_sample_min_p(nullptr, c, 0.3f, 1); },
          { 1, 3, 4, 7 }, false, probs::stale },
        { "min_p_too_few_sorts", mixed, false, [](A c) { llama_sample_min_p(nullptr, c, 0.3f, 6); },
          { 1, 4, 3, 7, 6, 0 }, true, probs::stale },
        { "min_p_above_1_keeps_best", mixed, false, [](A c) { llama_sample_min_p(nullptr, c, 2.0f, 0); },
          { 1 }, true, probs::stale },
        { "min_p_0_untouched", mixed, false, [](A c) { llama_sample_min_p(nullptr, c, 0.0f, 1); },
          { 0, 1, 2, 3, 4, 5, 6, 7 }, false, probs::stale },
        { "tail_free_z_0_8", mixed, false, [](A c) { llama_sample_tail_free(nullptr, c, 0.8f, 1); },
          { 1, 4 }, true, probs::softmax },
        { "tail_free_z_1_untouched", mixed, false, [](A c) { llama_sample_tail_free(nullptr, c, 1.0f, 1); },
          { 0, 1, 2, 3, 4, 5, 6, 7 }, false, probs::stale },
        { "typical_reorders", typical_list, false, [](A c) { llama_sample_typical(nullptr, c, 0.8f, 1); },
          { 1, 0 }, false, probs::softmax },
        { "typical_min_keep_0_like_1", typical_list, false, [](A c) { llama_sample_typical(nullptr, c, 0.8f, 0); },
          { 1, 0 }, false, probs::softmax },
        { "typical_min_keep_4", typical_list, false, [](A c) { llama_sample_typical(nullptr, c, 0.8f, 4); },
          { 1, 0, 2, 3 }, false, probs::softmax },
        { "nan_ranks_below_minus_inf", with_nan, false, [](A c) { llama_sample_softmax(nullptr, c); },
          { 2, 0, 4, 3, 1 }, true, probs::softmax },
        { "top_k_skips_nan", with_nan, false, [](A c) { llama_sample_top_k(nullptr, c, 4, 1); },
          { 2, 0, 4, 3 }, true, probs::stale },
        { "min_p_drops_nan", with_nan, false, [](A c) { llama_sample_min_p(nullptr, c, 0.01f, 1); },
          { 0, 2, 4 }, false, probs::stale },
        { "pos_inf_shares_mass", with_pos_inf, false, [](A c) { llama_sample_softmax(nullptr, c); },
          { 1, 3, 0, 2 }, true, probs::softmax },
        { "min_p_keeps_pos_inf", with_pos_inf, false, [](A c) { llama_sample_min_p(nullptr, c, 0.5f, 1); },
          { 1, 3 }, false, probs::stale },
        { "nothing_finite", { -inf, nan_, -inf }, false, [](A c) { llama_sample_softmax(nullptr, c); },
          { 0, 2, 1 }, true, probs::softmax },
    };
}

// GoogleTest finds this by argument-dependent lookup, so it must live in the namespace of the
// type. Without it a failing row is printed as raw bytes.
void PrintTo(const truncation_case & c, std::ostream * os) { *os << c.name; }

class Truncation : public testing::TestWithParam<truncation_case> {};

TEST_P(Truncation, KeepsExpectedCandidates) {
    const truncation_case & tc = GetParam();
    candidate_list list(tc.logits, tc.sorted_in);
    tc.run(list.get());

    EXPECT_EQ(canonical_ids(list.array), tc.ids);
    EXPECT_EQ(list.array.size, tc.ids.size());
    EXPECT_EQ(list.array.sorted, tc.sorted_out);

    // Taken over the full input and indexed by id, because a survivor keeps the probability it had
    // before the cut.
    const std::vector<double> expected_p = softmax_double(tc.logits);
    for (size_t i = 0; i < list.array.size; i++) {
        const llama_token_data & c = list.array.data[i];
        // These samplers may move or drop candidates but must not alter a logit, hence the exact
        // comparison. Each id is the position of its logit in the row.
        EXPECT_TRUE(c.logit == tc.logits[c.id] || std::isnan(c.logit)) << "id " << c.id << " logit changed";
        if (tc.p == probs::stale) {
            // Exact equality is meant: the marker must not have been written at all.
            EXPECT_EQ(c.p, stale_p) << "id " << c.id;
        } else {
            EXPECT_NEAR(c.p, expected_p[c.id], 1e-6) << "id " << c.id;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Samplers, Truncation, testing::ValuesIn(truncation_cases()),
                         [](const auto & info) { return std::string(info.param.name); });

TEST(TailFree, FourEqualProbabilitiesKeepOne) {
    // Both second differences are 0, so both weights become 1/2: the sum passes 0.6 at index 1.
    candidate_list list({ 1.0f, 1.0f, 1.0f, 1.0f });
    llama_sample_tail_free(nullptr, list.get(), 0.6f, 1);
    EXPECT_EQ(list.array.size, 1u);
    // Still one quarter and not 1, since the cut happens after the soft-max and nothing is
    // renormalised.
    EXPECT_NEAR(list.array.data[0].p, 0.25, 1e-6);
}

// The weights are again 1/2 each, so the sum passes 0.4 at index 0. With min_keep = 0 nothing
// prevents a cut to size 0, and callers that need a candidate must pass at least 1.
TEST(TailFree, MinKeepZeroMayEmptyTheList) {
    candidate_list list({ 1.0f, 1.0f, 1.0f, 1.0f });
    llama_sample_tail_free(nullptr, list.get(), 0.4f, 0);
    EXPECT_EQ(list.array.size, 0u);
}

// Top-k above 128 goes through the buckets; it must pick exactly what a full sort picks, also
// with logits outside the bucket range and infinities or NaN among them.
struct top_k_case {
    // k runs from just above the bucket limit up to the complete list, where nothing may be lost.
    const char * name;
    int32_t      k;
    bool         with_specials;
};

void PrintTo(const top_k_case & c, std::ostream * os) { *os << c.name; }

class TopKBuckets : public testing::TestWithParam<top_k_case> {};

TEST_P(TopKBuckets, EqualsFullSort) {
    const top_k_case & tc = GetParam();
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> uniform(-12.0f, 12.0f);
    std::vector<float> logits(1000);
    for (float & l : logits) {
        l = uniform(rng);
    }
    if (tc.with_specials) {
        // Finite values far outside the uniform range stand next to the infinities and NaN.
        // 3.4e38f is still finite, so it must rank below +inf and above 1e30f.
        const float specials[] = { inf, -inf, nan_, 1e30f, -1e30f, 10.0f, -10.0f, 3.4e38f };
        for (size_t i = 0; i < std::size(specials); i++) {
            // Spreads the eight values over positions 0 to 679, so they are not handled next to
            // each other.
            logits[i * 97] = specials[i];
        }
    }

    std::vector<float> expected = logits;
    // NaN ranks below everything, -inf included. A plain a > b would make NaN equivalent to each
    // number, which is not a valid ordering for std::sort.
    std::sort(expected.begin(), expected.end(), [](float a, float b) { return a > b || (std::isnan(b) && !std::isnan(a)); });
    expected.resize(tc.k);

    candidate_list list(logits);
    llama_sample_top_k(nullptr, list.get(), tc.k, 1);
    // Fatal on a mismatch, because expected has exactly k entries and the loop reads both.
    ASSERT_EQ(list.array.size, (size_t) tc.k);
    EXPECT_TRUE(list.array.sorted);
    for (int32_t i = 0; i < tc.k; i++) {
        const float got = list.array.data[i].logit;
        // Compares logits by rank and not ids, so equal logits may come out in either order.
        EXPECT_TRUE(got == expected[i] || (std::isnan(got) && std::isnan(expected[i]))) << "rank " << i;
        // Checks that ids and logits still belong together after the candidates were moved.
        EXPECT_TRUE(got == logits[list.array.data[i].id] || std::isnan(got)) << "rank " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Samplers, TopKBuckets, testing::Values(
    top_k_case{ "k129", 129, false }, top_k_case{ "k500", 500, false }, top_k_case{ "k1000", 1000, false },
    top_k_case{ "k129_specials", 129, true }, top_k_case{ "k1000_specials", 1000, true }),
    [](const auto & info) { return std::string(info.param.name); });

// Dividing by 0.5 is exact in floating point, so the results can be compared with EXPECT_EQ. The
// list keeps its order and its unsorted flag.
TEST(Temperature, DividesLogits) {
    candidate_list list({ 1.0f, -2.0f, 4.0f });
    llama_sample_temp(nullptr, list.get(), 0.5f, 0.0f);
    EXPECT_EQ(list.array.data[0].logit, 2.0f);
    EXPECT_EQ(list.array.data[1].logit, -4.0f);
    EXPECT_EQ(list.array.data[2].logit, 8.0f);
    EXPECT_EQ(list.array.size, 3u);
    EXPECT_FALSE(list.array.sorted);
}

TEST(Temperature, ZeroOrNegativeKeepsTheTop) {
    // NaN is listed with zero and the negative value: it too must lead to the single best
    // candidate.
    for (float temp : { 0.0f, -1.0f, nan_ }) {
        candidate_list list({ 1.0f, 4.0f, -2.0f, 4.0f });
        llama_sample_temp(nullptr, list.get(), temp, 0.0f);
        ASSERT_EQ(list.array.size, 1u) << temp;
        // Ids 1 and 3 tie at 4, and the first one in the list wins. Its logit comes back
        // undivided.
        EXPECT_EQ(list.array.data[0].id, 1) << temp;
        EXPECT_EQ(list.array.data[0].logit, 4.0f) << temp;
        EXPECT_TRUE(list.array.sorted);
    }
}

// A positive temperature so small that a finite logit divided by it overflows: the quotients would
// tie as infinities (or all be -inf), so the best candidate is kept alone, as at temperature 0.
// One that still fits divides as usual.
struct tiny_temperature_case {
    const char *             name;
    std::vector<float>       logits;
    float                    temp;
    bool                     dynamic; // through llama_sample_entropy with min = max = temp
    std::vector<llama_token> ids;
};
TEST_ROW_NAME(tiny_temperature_case, name)

class TinyTemperature : public testing::TestWithParam<tiny_temperature_case> {};

// 5 / 1e-45 is about 1e45 and 2e30 / 1e-10 is 2e40, both beyond the float maximum of about 3.4e38,
// so those rows keep one candidate. 4 / 1e-30 = 4e30 fits, so that row keeps all three and
// divides.
TEST_P(TinyTemperature, KeepsTheBestOrDivides) {
    const tiny_temperature_case & c = GetParam();
    candidate_list list(c.logits);
    if (c.dynamic) {
        // Equal limits make the temperature independent of the entropy, so this path can be held
        // to the same expectation as the plain one.
        llama_sample_entropy(nullptr, list.get(), c.temp, c.temp, 1.0f, 0.0f);
    } else {
        llama_sample_temp(nullptr, list.get(), c.temp, 0.0f);
    }
    // The order counts too: the entropy sampler sorts { 3, 5, 4 } into ids 1, 2, 0, while the
    // plain temperature leaves the list order alone.
    ASSERT_EQ(list.ids(), c.ids);
    if (c.ids.size() == 1) {
        // The lone survivor keeps its original logit, not an overflowed quotient.
        EXPECT_EQ(list.array.data[0].logit, c.logits[c.ids[0]]);
        EXPECT_TRUE(list.array.sorted);
        return;
    }
    for (size_t i = 0; i < list.array.size; i++) {
        const llama_token_data & d = list.array.data[i];
        EXPECT_EQ(d.logit, c.logits[d.id] / c.temp) << d.id;
    }
}

INSTANTIATE_TEST_SUITE_P(Temperature, TinyTemperature, testing::Values(
    tiny_temperature_case{ "subnormal_over_positive_logits", { 3.0f, 5.0f, 4.0f }, 1e-45f, false, { 1 } },
    tiny_temperature_case{ "subnormal_over_negative_logits", { -5.0f, -2.0f, -3.0f }, 1e-45f, false, { 1 } },
    tiny_temperature_case{ "small_over_huge_logits", { 1e30f, 2e30f, -1e30f }, 1e-10f, false, { 1 } },
    tiny_temperature_case{ "subnormal_with_plus_inf_top", { 7.0f, inf, 5.0f, -inf }, 1e-45f, false, { 1 } },
    tiny_temperature_case{ "small_that_fits", { 1.0f, -2.0f, 4.0f }, 1e-30f, false, { 0, 1, 2 } },
    tiny_temperature_case{ "dynamic_subnormal", { 3.0f, 5.0f, 4.0f }, 1e-45f, true, { 1 } },
    tiny_temperature_case{ "dynamic_small_that_fits", { 3.0f, 5.0f, 4.0f }, 1e-30f, true, { 1, 2, 0 } }),
    test_names::param_name);

// Infinite and huge settings of the temperature and the smoothing. The reference divides each
// logit by the temperature, except an infinite one, which stays above (or below) every finite logit
// at any temperature; then each x becomes h - s (x - h)^2 around the highest h, the top (and any
// logit tied with it) staying h.
struct extreme_temperature_case {
    const char *       name;
    std::vector<float> logits;
    float              temp;      // llama_sample_temp, or with dynamic the entropy sampler's maximum
    float              smoothing;
    bool               dynamic;   // llama_sample_entropy from 1 to temp with exponent 0 (so at temp)
};
TEST_ROW_NAME(extreme_temperature_case, name)

class ExtremeTemperature : public testing::TestWithParam<extreme_temperature_case> {};

TEST_P(ExtremeTemperature, MatchesTheReference) {
    const extreme_temperature_case & c = GetParam();
    std::vector<float> want = c.logits;
    for (float & x : want) {
        // Infinity divided by an infinite temperature would be NaN, so infinities pass through. A
        // finite logit divided by it becomes 0, which flattens the finite part of the list.
        x = std::isinf(x) ? x : x / c.temp;
    }
    if (c.smoothing > 0.0f) {
        const float h = *std::max_element(want.begin(), want.end());
        for (float & x : want) {
            // The top is singled out because its distance 0 times an infinite smoothing is NaN, as
            // is infinity minus infinity when h is infinite. Below the top, x = 1 with h = 3 and
            // infinite smoothing gives +inf * -2 = -inf, and smoothing 1e30 gives about -4e30,
            // which is still finite.
            x = x == h ? h : ((x - h) * -c.smoothing) * (x - h) + h;
        }
    }

    candidate_list list(c.logits);
    if (c.dynamic) {
        // Exponent 0 turns the power into 1 whatever the entropy is, so the temperature is 1 +
        // (temp - 1) = temp, also when temp is infinite.
        llama_sample_entropy(nullptr, list.get(), 1.0f, c.temp, 0.0f, c.smoothing);
    } else {
        llama_sample_temp(nullptr, list.get(), c.temp, c.smoothing);
    }
    // None of these settings may truncate, unlike the tiny temperatures above.
    ASSERT_EQ(list.array.size, c.logits.size());
    for (size_t i = 0; i < list.array.size; i++) {
        const llama_token_data & d = list.array.data[i];
        EXPECT_FALSE(std::isnan(d.logit)) << "id " << d.id;
        // Looked up by id, since smoothing and the entropy sampler reorder the list.
        EXPECT_EQ(d.logit, want[d.id]) << "id " << d.id;
    }
    const std::vector<double> p = softmax_double(want);
    if (c.dynamic || c.smoothing > 0.0f) { // these end in a soft-max
        for (size_t i = 0; i < list.array.size; i++) {
            EXPECT_NEAR(list.array.data[i].p, p[list.array.data[i].id], 1e-6) << "id " << list.array.data[i].id;
        }
    }
    candidate_list best(want);
    // Where several logits tie at the top, greedy takes the first in the list, so the sampler must
    // also have kept the earliest of the tied ids in front.
    EXPECT_EQ(llama_sample_token_greedy(nullptr, list.get()), llama_sample_token_greedy(nullptr, best.get()));
}

INSTANTIATE_TEST_SUITE_P(Temperature, ExtremeTemperature, testing::Values(
    extreme_temperature_case{ "inf_temp_keeps_plus_inf", { 1.0f, inf, -inf, 2.0f }, inf, 0.0f, false },
    extreme_temperature_case{ "inf_temp_flattens_finite", { 1.0f, 3.0f, -2.0f }, inf, 0.0f, false },
    extreme_temperature_case{ "huge_temp", { 1.0f, inf, -inf, 2.0f }, 1e30f, 0.0f, false },
    extreme_temperature_case{ "inf_smoothing_keeps_top", { 1.0f, 3.0f, 0.0f }, 1.0f, inf, false },
    extreme_temperature_case{ "inf_smoothing_keeps_tied_tops", { 3.0f, 1.0f, 3.0f, -inf }, 1.0f, inf, false },
    extreme_temperature_case{ "huge_smoothing", { 1.0f, 3.0f, 0.0f }, 1.0f, 1e30f, false },
    extreme_temperature_case{ "dynamic_inf_keeps_plus_inf", { 1.0f, inf, 2.0f, -inf }, inf, 0.0f, true },
    extreme_temperature_case{ "dynamic_inf_smoothing_keeps_top", { 1.0f, 3.0f, 0.0f }, 2.0f, inf, true }),
    test_names::param_name);

// Distances 2 and 3 from the top become 0.5 * 4 = 2 and 0.5 * 9 = 4.5, so the logits end at 3, 1
// and -1.5, the values fed to the reference soft-max.
TEST(Temperature, SmoothingKeepsTopAndSquaresDistance) {
    candidate_list list({ 1.0f, 3.0f, 0.0f });
    llama_sample_temp(nullptr, list.get(), 1.0f, 0.5f);
    ASSERT_TRUE(list.array.sorted);
    EXPECT_EQ(canonical_ids(list.array), (std::vector<llama_token>{ 1, 0, 2 }));
    EXPECT_FLOAT_EQ(list.array.data[0].logit, 3.0f);
    EXPECT_FLOAT_EQ(list.array.data[1].logit, 3.0f - 0.5f * 4.0f);
    EXPECT_FLOAT_EQ(list.array.data[2].logit, 3.0f - 0.5f * 9.0f);
    const std::vector<double> p = softmax_double({ 3.0f, 1.0f, -1.5f });
    for (size_t i = 0; i < 3; i++) {
        EXPECT_NEAR(list.array.data[i].p, p[i], 1e-6);
    }
}

// The probabilities are about 0.644, 0.237, 0.087 and 0.032, with entropy 0.948. Divided by ln 4 =
// 1.386 that is 0.684, so the temperature is 0.5 + 1.0 * 0.684 = 1.184 and the top logit becomes 2
// / 1.184 = 1.69.
TEST(Entropy, TemperatureFromNormalisedEntropy) {
    const std::vector<float> logits = { 2.0f, 1.0f, 0.0f, -1.0f };
    candidate_list list(logits);
    llama_sample_entropy(nullptr, list.get(), 0.5f, 1.5f, 1.0f, 0.0f);

    const std::vector<double> p0 = softmax_double(logits);
    double h = 0;
    for (double p : p0) {
        h -= p * std::log(p);
    }
    // 1.0 is the span from 0.5 to 1.5, and log(4) is the highest entropy four candidates can have.
    // The exponent is 1, so no power appears here.
    const double t = 0.5 + 1.0 * (h / std::log(4.0));
    std::vector<float> scaled;
    for (float l : { 2.0f, 1.0f, 0.0f, -1.0f }) {
        scaled.push_back((float) (l / t));
    }
    const std::vector<double> p1 = softmax_double(scaled);
    ASSERT_EQ(list.array.size, 4u);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(list.array.data[i].id, (llama_token) i);
        EXPECT_NEAR(list.array.data[i].logit, scaled[i], 1e-5);
        EXPECT_NEAR(list.array.data[i].p, p1[i], 1e-6);
    }
}

TEST(Entropy, ZeroTemperatureOverOneLiveCandidateKeepsIt) {
    // Under a grammar all but one candidate are -inf: the entropy is 0, so T = min_temp = 0.
    candidate_list list({ -inf, -3.0f, -inf, -inf });
    llama_sample_entropy(nullptr, list.get(), 0.0f, 2.0f, 1.0f, 0.0f);
    // At temperature 0 the best candidate stays alone with its logit undivided. The -inf
    // candidates must not survive as ties or turn into NaN.
    ASSERT_EQ(list.array.size, 1u);
    EXPECT_EQ(list.array.data[0].id, 1);
    EXPECT_EQ(list.array.data[0].logit, -3.0f);
}

// The stale p shows that no soft-max ran, and the zero time shows that the return comes before any
// time is booked. A real context is passed so that the time can be read.
TEST(Entropy, SingleCandidateReturnsAtOnce) {
    bare_context bc;
    candidate_list list({ 1.0f });
    llama_sample_entropy(bc.get(), list.get(), 0.0f, 2.0f, 1.0f, 0.0f);
    EXPECT_EQ(list.array.data[0].p, stale_p);
    EXPECT_EQ(bc.ctx.t_sample_us, 0);
}

TEST(Penalties, RepeatFrequencyPresence) {
    // id 0: logit 0 seen twice; id 2: logit 2 seen once; id 3: logit -1 seen once; id 1 unseen.
    candidate_list list({ 0.0f, 5.0f, 2.0f, -1.0f }, true);
    // Id 9 is in the history but not in the list, and must simply have no effect.
    const llama_token last[] = { 0, 2, 0, 3, 9 };
    llama_sample_repetition_penalties(nullptr, list.get(), last, 5, 1.1f, 0.5f, 0.25f);
    // A logit of exactly 0 is unchanged by the repeat factor, so only frequency and presence act:
    // 0 - (2 * 0.5 + 0.25) = -1.25. The ids seen once lose 0.5 + 0.25 = 0.75 after the repeat
    // factor.
    EXPECT_FLOAT_EQ(list.array.data[0].logit, -1.25f);
    EXPECT_FLOAT_EQ(list.array.data[1].logit, 5.0f);
    EXPECT_FLOAT_EQ(list.array.data[2].logit, 2.0f / 1.1f - 0.75f);
    EXPECT_FLOAT_EQ(list.array.data[3].logit, -1.1f - 0.75f);
    EXPECT_FALSE(list.array.sorted);
}

// The history holds both ids but the length passed is 1, so only id 0 is halved.
TEST(Penalties, WindowCountsOnlyTheFirstN) {
    candidate_list list({ 1.0f, 1.0f });
    const llama_token last[] = { 0, 1 };
    llama_sample_repetition_penalties(nullptr, list.get(), last, 1, 2.0f, 0.0f, 0.0f);
    EXPECT_EQ(list.array.data[0].logit, 0.5f);
    EXPECT_EQ(list.array.data[1].logit, 1.0f);
}

// Id 7 matches no candidate, so the second call changes no logit and still clears the flag. What
// decides is whether the settings are neutral, not whether anything was penalised.
TEST(Penalties, NeutralLeavesSortedFlagNonNeutralClearsIt) {
    const llama_token last[] = { 7 };
    candidate_list neutral({ 2.0f, 1.0f }, true);
    llama_sample_repetition_penalties(nullptr, neutral.get(), last, 1, 1.0f, 0.0f, 0.0f);
    EXPECT_TRUE(neutral.array.sorted);
    candidate_list no_match({ 2.0f, 1.0f }, true);
    llama_sample_repetition_penalties(nullptr, no_match.get(), last, 1, 1.2f, 0.0f, 0.0f);
    EXPECT_FALSE(no_match.array.sorted);
    EXPECT_EQ(no_match.array.data[0].logit, 2.0f);
}

// The same penalties whether the history's ids lie close together (looked up through a bit set)
// or span more than a vocabulary (looked up in the counts alone); ids below the lowest seen one
// are not penalised either way.
struct history_case {
    const char *             name;
    // Both rows hold id 1 twice and id 3 once, so they share one expectation. The ids -5 and
    // 3000000 widen the range and match no candidate.
    std::vector<llama_token> last;
};

TEST_ROW_NAME(history_case, name)

class PenaltyHistory : public testing::TestWithParam<history_case> {};

TEST_P(PenaltyHistory, PenalisesOnlyTheSeenIds) {
    const std::vector<llama_token> & last = GetParam().last;
    candidate_list list({ 1.0f, 1.0f, 1.0f, 1.0f });
    llama_sample_repetition_penalties(nullptr, list.get(), last.data(), last.size(), 2.0f, 0.5f, 0.0f);
    EXPECT_EQ(list.array.data[0].logit, 1.0f);
    // Seen twice: 1 / 2 from the repeat penalty, less 2 * 0.5 for the frequency, gives -0.5. Id 3,
    // seen once, ends at 0.
    EXPECT_EQ(list.array.data[1].logit, 0.5f - 2 * 0.5f);
    EXPECT_EQ(list.array.data[2].logit, 1.0f);
    EXPECT_EQ(list.array.data[3].logit, 0.5f - 0.5f);
}

INSTANTIATE_TEST_SUITE_P(Ranges, PenaltyHistory, testing::Values(
    history_case{ "close_ids", { 1, 3, 1 } },
    history_case{ "ids_spanning_more_than_a_vocabulary", { 1, 3000000, 3, -5, 1 } }),
    test_names::param_name);

TEST(Penalties, RepeatZeroAppliesNoMultiplicativePenalty) {
    // Capture has to start before the call and end before the checks, so that the message can be
    // searched and shown on failure.
    testing::internal::CaptureStderr();
    candidate_list list({ 2.0f, -1.0f });
    const llama_token last[] = { 0, 1 };
    llama_sample_repetition_penalties(nullptr, list.get(), last, 2, 0.0f, 0.5f, 0.0f);
    const std::string log = testing::internal::GetCapturedStderr();
    // Only the frequency penalty of 0.5 is taken off. Applying the factor 0 would have made 2 / 0
    // infinite and turned -1 into 0.
    EXPECT_EQ(list.array.data[0].logit, 1.5f);
    EXPECT_EQ(list.array.data[1].logit, -1.5f);
    // The zero setting must also be reported on stderr, with the parameter named.
    EXPECT_NE(log.find("penalty_repeat"), std::string::npos) << log;
}

TEST(Greedy, FirstOfTheHighest) {
    candidate_list ties({ 1.0f, 3.0f, nan_, 3.0f });
    EXPECT_EQ(llama_sample_token_greedy(nullptr, ties.get()), 1);
    // Greedy reads the list without sorting or cutting it.
    EXPECT_EQ(ties.ids(), (std::vector<llama_token>{ 0, 1, 2, 3 }));

    // A scan that took the first logit as its running maximum would stay on NaN, because no
    // comparison with NaN is true.
    candidate_list nan_first({ nan_, -5.0f });
    EXPECT_EQ(llama_sample_token_greedy(nullptr, nan_first.get()), 1);

    candidate_list pos_inf({ 1.0f, inf });
    EXPECT_EQ(llama_sample_token_greedy(nullptr, pos_inf.get()), 1);
}

// -1 is not a candidate's id, so callers can tell it from a choice. A list holding nothing but
// -inf and NaN counts as having no choice, the same as an empty one.
TEST(Greedy, NothingToChooseGivesMinusOne) {
    candidate_list empty({});
    EXPECT_EQ(llama_sample_token_greedy(nullptr, empty.get()), -1);
    candidate_list dead({ -inf, nan_, -inf });
    EXPECT_EQ(llama_sample_token_greedy(nullptr, dead.get()), -1);
}

} // namespace
