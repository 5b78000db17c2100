// Every sampler against a plain scalar restatement of its rule, over random lists of several
// sizes and spreads: the survivors in order, their logits and probabilities, the size and the
// sorted flag; for the mirostat draws also the drawn id, the truncation and mu, with the same
// seeded generator and discrete distribution.
#include "sampling_fixture.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <string>

namespace {

// The reference's own list: a plain vector and the flag.
struct ref_list {
    // Holds the survivors themselves, so a truncation is a plain resize. The library's array
    // instead lowers its size over storage that stays in place.
    std::vector<llama_token_data> d;
    bool sorted = false;
};

// Needs at least one candidate, because d[0] is read as the top. The flag is trusted: with sorted
// set, the list is taken to be in descending logit order already. Probabilities are rebuilt from
// the logits alone, so whatever p held before is overwritten.
void ref_softmax(ref_list & c) {
    if (!c.sorted) {
        std::sort(c.d.begin(), c.d.end(), [](auto & a, auto & b) { return a.logit > b.logit; });
        c.sorted = true;
    }
    const float h = c.d[0].logit;
    float sum = 0.0f;
    for (auto & x : c.d) {
        // Measuring from the highest logit makes the top term exp(0) = 1, so large logits cannot
        // overflow and the sum is at least 1. Logits { 2, 1 } give 1 and 0.368, then 0.731 and
        // 0.269 after the division.
        x.p = expf(x.logit - h);
        sum += x.p;
    }
    for (auto & x : c.d) {
        x.p /= sum;
    }
}

// Zero or negative k means the whole list. Only the order and the size change: p keeps its old
// values, which the comparison in the test then expects from the library as well.
void ref_top_k(ref_list & c, int32_t k, size_t min_keep) {
    const int32_t size = (int32_t) c.d.size();
    if (k <= 0) {
        k = size;
    }
    // The cap by size comes last, so resize cannot grow the list with empty candidates. With k =
    // 40 over 3 candidates it yields 3, and with k = 2, min_keep = 4 over 10 candidates it yields
    // 4.
    k = std::min(std::max(k, (int32_t) min_keep), size);
    if (!c.sorted) {
        std::sort(c.d.begin(), c.d.end(), [](auto & a, auto & b) { return a.logit > b.logit; });
        c.sorted = true;
    }
    c.d.resize(k);
}

void ref_top_p(ref_list & c, float p, size_t min_keep) {
    // Returns ahead of the soft-max, so the list stays unsorted and p stays stale.
    if (p >= 1.0f) {
        return;
    }
    ref_softmax(c);
    float sum = 0.0f;
    for (size_t i = 0; i < c.d.size(); i++) {
        sum += c.d[i].p;
        // The candidate that reaches p is kept. With probabilities 0.5, 0.3, 0.2 and p = 0.75 the
        // sum is 0.8 at i = 1, which leaves two. If rounding keeps the sum below p to the end,
        // nothing is cut.
        if (sum >= p && i + 1 >= min_keep) {
            c.d.resize(i + 1);
            return;
        }
    }
}

// Works on logits without a soft-max: p_i >= p * p_max is the same as logit_i >= max + log(p),
// because the normalising sum cancels. The probabilities are therefore left stale.
void ref_min_p(ref_list & c, float p, size_t min_keep) {
    if (p <= 0.0f || c.d.empty()) {
        return;
    }
    // An unsorted list is filtered in place order and stays flagged unsorted, so the order of the
    // survivors depends on the flag that came in.
    if (!c.sorted) {
        float highest = -FLT_MAX;
        for (auto & x : c.d) {
            highest = std::max(highest, x.logit);
        }
        const float t = highest + logf(p);
        std::vector<llama_token_data> kept;
        for (auto & x : c.d) {
            if (x.logit >= t) {
                kept.push_back(x);
            }
        }
        // With too few survivors the filtered copy is dropped and c.d, still complete, goes on to
        // the sorted path, where min_keep can be filled from the next best candidates.
        if (kept.size() >= min_keep) {
            c.d = kept;
            return;
        }
        std::sort(c.d.begin(), c.d.end(), [](auto & a, auto & b) { return a.logit > b.logit; });
        c.sorted = true;
    }
    const float t = c.d[0].logit + logf(p);
    // Starting at 1 keeps the best candidate whatever the threshold is. The list is descending, so
    // everything after the first logit below t is below it too.
    for (size_t i = 1; i < c.d.size(); i++) {
        if (c.d[i].logit < t && i >= min_keep) {
            c.d.resize(i);
            return;
        }
    }
}

// Two candidates or fewer have no second difference to weigh, and n - 2 below would be zero or
// wrap around, so such lists return untouched.
void ref_tail_free(ref_list & c, float z, size_t min_keep) {
    if (z >= 1.0f || c.d.size() <= 2) {
        return;
    }
    ref_softmax(c);
    const size_t n = c.d.size();
    // n sorted probabilities give n - 1 slopes and n - 2 curvatures. For 0.5, 0.3, 0.15, 0.05 the
    // slopes are 0.2, 0.15, 0.1, the curvatures 0.05 and 0.05, and the weights 0.5 each. With z =
    // 0.95 and min_keep = 1 the sum passes z at i = 1, which leaves one candidate.
    std::vector<float> d1(n - 1), d2(n - 2);
    for (size_t i = 0; i + 1 < n; i++) {
        d1[i] = c.d[i].p - c.d[i + 1].p;
    }
    float s = 0.0f;
    for (size_t i = 0; i + 2 < n; i++) {
        d2[i] = fabsf(d1[i] - d1[i + 1]);
        s += d2[i];
    }
    for (float & x : d2) {
        // Nearly equal slopes make the sum almost zero. Equal weights replace a division that
        // would blow up rounding noise.
        x = s > 1e-6f ? x / s : 1.0f / (float) (n - 2);
    }
    float sum = 0.0f;
    for (size_t i = 0; i < d2.size(); i++) {
        sum += d2[i];
        // The candidate at which the sum passes z is dropped too, unlike in ref_top_p, so the new
        // size is i and not i + 1.
        if (sum > z && i >= min_keep) {
            c.d.resize(i);
            return;
        }
    }
}

void ref_typical(ref_list & c, float p, size_t min_keep) {
    if (p >= 1.0f) {
        return;
    }
    ref_softmax(c);
    float h = 0.0f;
    for (auto & x : c.d) {
        // A probability that underflowed to 0 contributes nothing to the entropy. Without the test
        // 0 * log(0) would be NaN and spoil the whole sum.
        if (x.p > 0.0f) {
            h += -x.p * logf(x.p);
        }
    }
    std::vector<float> score;
    for (auto & x : c.d) {
        // The distance between a candidate's surprise and the entropy. Small means typical, so the
        // most probable candidate need not come first.
        score.push_back(fabsf(-logf(x.p) - h));
    }
    // Indices are sorted instead of candidates, which keeps score[i] paired with c.d[i] while the
    // comparison runs.
    std::vector<size_t> idx(c.d.size());
    std::iota(idx.begin(), idx.end(), 0);
    std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return score[a] < score[b]; });
    // Stays at the full size when the sum does not pass p before the end.
    size_t keep = idx.size();
    float sum = 0.0f;
    for (size_t i = 0; i < idx.size(); i++) {
        sum += c.d[idx[i]].p;
        if (sum > p && i + 1 >= min_keep) {
            keep = i + 1;
            break;
        }
    }
    std::vector<llama_token_data> out;
    for (size_t i = 0; i < keep; i++) {
        out.push_back(c.d[idx[i]]);
    }
    c.d = out;
    // The survivors are now ordered by typical score, so a later soft-max has to sort them again.
    c.sorted = false;
}

// Replaces each x by h - s (x - h)^2. With h = 3, s = 0.5 and x = 1 the result is 3 - 0.5 * 4 = 1,
// and the top stays at h.
void ref_smoothing(ref_list & c, float s) {
    ref_softmax(c);
    const float h = c.d[0].logit;
    for (auto & x : c.d) {
        x.logit = ((x.logit - h) * -s) * (x.logit - h) + h;
    }
    // The probabilities must follow the new logits. No second sort is needed, since a candidate
    // further below h ends up lower still and the descending order holds.
    ref_softmax(c);
}

// Division by a positive temperature keeps the order, so the sorted flag is left as it was.
// Without smoothing p is not recomputed.
void ref_temp(ref_list & c, float temp, float s) {
    for (auto & x : c.d) {
        x.logit /= temp;
    }
    if (c.d.size() > 1 && s > 0.0f) {
        ref_smoothing(c, s);
    }
}

void ref_entropy(ref_list & c, float min_temp, float max_temp, float exponent, float s) {
    // One candidate has a maximum entropy of log(1) = 0, and the ratio below would be 0/0.
    if (c.d.size() <= 1) {
        return;
    }
    // The entropy of n equal probabilities, log(n), which scales the measured entropy to the range
    // 0 to 1.
    const float hmax = -logf(1.0 / (double) c.d.size());
    ref_softmax(c);
    float h = 0.0f;
    for (auto & x : c.d) {
        if (x.p > 0.0f) {
            h += -x.p * logf(x.p);
        }
    }
    // With limits 0.2 and 1.8, exponent 0.5 and a ratio of 0.25 the temperature is 0.2 + 1.6 * 0.5
    // = 1.0. A peaked list gets a temperature near the minimum, a flat one near the maximum.
    const float t = min_temp + (max_temp - min_temp) * powf(h / hmax, exponent);
    for (auto & x : c.d) {
        x.logit /= t;
    }
    // The list was sorted by the soft-max above and t is positive in these rows, so the first
    // logit is still the highest. This second soft-max sums in double.
    const double m = c.d[0].logit;
    double sum = 0.0;
    for (auto & x : c.d) {
        const double e = std::exp(x.logit - m);
        x.p = (float) e;
        sum += e;
    }
    for (auto & x : c.d) {
        x.p = (float) (x.p / sum);
    }
    if (s > 0.0f) {
        ref_smoothing(c, s);
    }
}

// Reads the first last_n ids of the history, so last_n must not exceed its size. Neutral settings
// return before the sorted flag is touched.
void ref_penalties(ref_list & c, const std::vector<llama_token> & last, size_t last_n, float repeat, float freq,
                   float present) {
    if (last_n == 0 || (repeat == 1.0f && freq == 0.0f && present == 0.0f)) {
        return;
    }
    std::map<llama_token, int> count;
    for (size_t i = 0; i < last_n; i++) {
        count[last[i]]++;
    }
    for (auto & x : c.d) {
        const auto it = count.find(x.id);
        if (it != count.end()) {
            // A repeat above 1 has to lower the logit on both sides of zero, hence multiply when
            // negative and divide when positive. In the first 8 ids of the history id 3 occurs
            // three times: logit 2.6 with 1.3, 0.4 and 0.2 becomes 2.0 - (1.2 + 0.2) = 0.6.
            x.logit = (x.logit <= 0 ? x.logit * repeat : x.logit / repeat) - ((float) it->second * freq + present);
        }
    }
    // Cleared even when no candidate matched, as the order is not checked again.
    c.sorted = false;
}

// The same generator state gives the same id only if the weights come in the same order, so the
// list is sorted before the weights are collected.
llama_token ref_draw(ref_list & c, std::mt19937 & rng) {
    ref_softmax(c);
    std::vector<double> w;
    for (auto & x : c.d) {
        w.push_back(x.p);
    }
    std::discrete_distribution<> dist(w.begin(), w.end());
    return c.d[dist(rng)].id;
}

// Uses p as the last soft-max left it, that is, renormalised over the survivors. For p = 0.25, tau
// = 5 and eta = 0.1 the surprise is 2, and mu goes from 8 to 8 - 0.1 * (2 - 5) = 8.3.
void ref_update_mu(const ref_list & c, llama_token X, float tau, float eta, float & mu) {
    for (auto & x : c.d) {
        if (x.id == X) {
            mu = mu - eta * (-log2f(x.p) - tau);
        }
    }
}

llama_token ref_mirostat(ref_list & c, float n_vocab, float tau, float eta, int32_t m, float & mu, std::mt19937 & rng) {
    ref_softmax(c);
    float sum_tb = 0.0f, sum_tt = 0.0f;
    // Looks at up to m - 1 neighbouring pairs. The second bound keeps i + 1 inside the list when
    // it is shorter than m.
    for (int i = 0; i < m - 1 && i < (int) c.d.size() - 1; i++) {
        const float t = logf(float(i + 2) / float(i + 1));
        const float b = logf(c.d[i].p / c.d[i + 1].p);
        sum_tb += t * b;
        sum_tt += t * t;
    }
    // Slope of the least-squares line through the origin of log probability ratio against log rank
    // ratio, the estimated Zipf exponent.
    const float s = sum_tb / sum_tt;
    const float eps = s - 1;
    // The truncation that should bring the surprise close to mu. With s = 2, eps = 1, mu = 2 and
    // n_vocab = 300 it is sqrt(4 / (1 - 1/300)) = 2.003, cut to 2.
    const float k = powf(eps * powf(2, mu) / (1 - powf(n_vocab, -eps)), 1 / s);
    // Converting a float outside the int32_t range is undefined in C++. NaN fails both comparisons
    // as well, and INT32_MIN makes ref_top_k keep the whole list.
    const int32_t k_int = (k >= -2147483648.0f && k < 2147483648.0f) ? (int32_t) k : INT32_MIN;
    ref_top_k(c, k_int, 1);
    const llama_token X = ref_draw(c, rng);
    ref_update_mu(c, X, tau, eta, mu);
    return X;
}

llama_token ref_mirostat_v2(ref_list & c, float tau, float eta, float & mu, std::mt19937 & rng) {
    ref_softmax(c);
    size_t keep = c.d.size();
    for (size_t i = 0; i < c.d.size(); i++) {
        if (-log2f(c.d[i].p) > mu) {
            // Cuts before the first candidate whose surprise exceeds mu, but leaves at least one
            // to draw. For 0.5, 0.3, 0.15, 0.05 and mu = 2.5 the surprises 1 and 1.74 pass and
            // 2.74 does not, so two stay.
            keep = std::max<size_t>(i, 1);
            break;
        }
    }
    c.d.resize(keep);
    ref_softmax(c);
    const llama_token X = ref_draw(c, rng);
    ref_update_mu(c, X, tau, eta, mu);
    return X;
}

// What one row does to a list, through the library and through the reference. A draw row also
// returns the drawn id and carries mu; the generators start from the same seed for both.
struct run_state {
    // Start value for the draw rows. The low_mu rows set their own value on both sides before
    // drawing.
    float        mu = 8.0f;
    // Must match the seed the test gives the context: the plain draw takes this generator on the
    // library side, while the mirostat calls get none and draw from the context's.
    std::mt19937 rng{ 2024 };
    // Rows that draw nothing leave -1 on both sides, so the test can compare the ids without
    // asking which kind of row it runs.
    llama_token  drawn = -1;
};

struct reference_case {
    const char * name;
    std::function<void(llama_context *, llama_token_data_array *, run_state &)> lib;
    std::function<void(ref_list &, run_state &)>                                ref;
};
TEST_ROW_NAME(reference_case, name)

const std::vector<llama_token> history = { 3, 17, 3, 250, 0, 17, 3, 999, 42, 42 };

// Both functions of a row must carry the same numbers, or the comparison fails for a reason
// outside the sampler. Rows without a draw pass a null context. The mirostat rows hand the
// reference the list size as vocabulary size, which works because the test gives its context a
// vocabulary of n.
std::vector<reference_case> reference_cases() {
    using A = llama_token_data_array *;
    using C = llama_context *;
    using S = run_state &;
    return {
        { "softmax", [](C, A c, S) { llama_sample_softmax(nullptr, c); }, [](ref_list & c, S) { ref_softmax(c); } },
        { "top_k_40", [](C, A c, S) { llama_sample_top_k(nullptr, c, 40, 1); }, [](ref_list & c, S) { ref_top_k(c, 40, 1); } },
        { "top_k_200", [](C, A c, S) { llama_sample_top_k(nullptr, c, 200, 1); }, [](ref_list & c, S) { ref_top_k(c, 200, 1); } },
        { "top_p_0.5", [](C, A c, S) { llama_sample_top_p(nullptr, c, 0.5f, 1); }, [](ref_list & c, S) { ref_top_p(c, 0.5f, 1); } },
        { "top_p_0.95_min_keep_5", [](C, A c, S) { llama_sample_top_p(nullptr, c, 0.95f, 5); },
          [](ref_list & c, S) { ref_top_p(c, 0.95f, 5); } },
        { "min_p_0.05", [](C, A c, S) { llama_sample_min_p(nullptr, c, 0.05f, 1); }, [](ref_list & c, S) { ref_min_p(c, 0.05f, 1); } },
        { "min_p_0.2_min_keep_8", [](C, A c, S) { llama_sample_min_p(nullptr, c, 0.2f, 8); },
          [](ref_list & c, S) { ref_min_p(c, 0.2f, 8); } },
        { "min_p_0.1_after_top_k", [](C, A c, S) { llama_sample_top_k(nullptr, c, 50, 1); llama_sample_min_p(nullptr, c, 0.1f, 3); },
          [](ref_list & c, S) { ref_top_k(c, 50, 1); ref_min_p(c, 0.1f, 3); } },
        { "tail_free_0.5", [](C, A c, S) { llama_sample_tail_free(nullptr, c, 0.5f, 1); },
          [](ref_list & c, S) { ref_tail_free(c, 0.5f, 1); } },
        { "tail_free_0.95_min_keep_4", [](C, A c, S) { llama_sample_tail_free(nullptr, c, 0.95f, 4); },
          [](ref_list & c, S) { ref_tail_free(c, 0.95f, 4); } },
        { "typical_0.5", [](C, A c, S) { llama_sample_typical(nullptr, c, 0.5f, 1); }, [](ref_list & c, S) { ref_typical(c, 0.5f, 1); } },
        { "typical_0.9_min_keep_6", [](C, A c, S) { llama_sample_typical(nullptr, c, 0.9f, 6); },
          [](ref_list & c, S) { ref_typical(c, 0.9f, 6); } },
        { "temp_0.7", [](C, A c, S) { llama_sample_temp(nullptr, c, 0.7f, 0.0f); }, [](ref_list & c, S) { ref_temp(c, 0.7f, 0.0f); } },
        { "temp_1.3_smoothing_0.3", [](C, A c, S) { llama_sample_temp(nullptr, c, 1.3f, 0.3f); },
          [](ref_list & c, S) { ref_temp(c, 1.3f, 0.3f); } },
        { "entropy_0.2_1.8_exp_0.5", [](C, A c, S) { llama_sample_entropy(nullptr, c, 0.2f, 1.8f, 0.5f, 0.0f); },
          [](ref_list & c, S) { ref_entropy(c, 0.2f, 1.8f, 0.5f, 0.0f); } },
        { "entropy_0.5_2_exp_2_smoothing_0.2", [](C, A c, S) { llama_sample_entropy(nullptr, c, 0.5f, 2.0f, 2.0f, 0.2f); },
          [](ref_list & c, S) { ref_entropy(c, 0.5f, 2.0f, 2.0f, 0.2f); } },
        { "penalties_last_8", [](C, A c, S) { llama_sample_repetition_penalties(nullptr, c, history.data(), 8, 1.3f, 0.4f, 0.2f); },
          [](ref_list & c, S) { ref_penalties(c, history, 8, 1.3f, 0.4f, 0.2f); } },
        { "penalties_repeat_only", [](C, A c, S) { llama_sample_repetition_penalties(nullptr, c, history.data(), 10, 0.8f, 0.0f, 0.0f); },
          [](ref_list & c, S) { ref_penalties(c, history, 10, 0.8f, 0.0f, 0.0f); } },
        { "draw", [](C ctx, A c, S s) { s.drawn = llama_sample_token_with_rng(ctx, c, s.rng); },
          [](ref_list & c, S s) { s.drawn = ref_draw(c, s.rng); } },
        { "mirostat_m_100", [](C ctx, A c, S s) { s.drawn = llama_sample_token_mirostat(ctx, c, 5.0f, 0.1f, 100, &s.mu); },
          [](ref_list & c, S s) { s.drawn = ref_mirostat(c, (float) c.d.size(), 5.0f, 0.1f, 100, s.mu, s.rng); } },
        { "mirostat_m_3_low_mu", [](C ctx, A c, S s) { s.mu = 2.0f; s.drawn = llama_sample_token_mirostat(ctx, c, 1.5f, 0.2f, 3, &s.mu); },
          [](ref_list & c, S s) { s.mu = 2.0f; s.drawn = ref_mirostat(c, (float) c.d.size(), 1.5f, 0.2f, 3, s.mu, s.rng); } },
        { "mirostat_v2", [](C ctx, A c, S s) { s.drawn = llama_sample_token_mirostat_v2(ctx, c, 5.0f, 0.1f, &s.mu); },
          [](ref_list & c, S s) { s.drawn = ref_mirostat_v2(c, 5.0f, 0.1f, s.mu, s.rng); } },
        { "mirostat_v2_low_mu", [](C ctx, A c, S s) { s.mu = 2.5f; s.drawn = llama_sample_token_mirostat_v2(ctx, c, 2.0f, 0.3f, &s.mu); },
          [](ref_list & c, S s) { s.mu = 2.5f; s.drawn = ref_mirostat_v2(c, 2.0f, 0.3f, s.mu, s.rng); } },
    };
}

class SamplerReference : public testing::TestWithParam<reference_case> {};

// Lists of 3 to 1000 distinct logits, narrow and wide, sorted or not, with ids in random order
// so that list order and id order differ.
TEST_P(SamplerReference, EqualsTheScalarRule) {
    const reference_case & tc = GetParam();
    // Fixed seed, created anew for each row, so every row sees the same lists and a failure can be
    // repeated.
    std::mt19937 gen(11);
    int compared = 0;
    for (size_t n : { 3, 7, 40, 300, 1000 }) {
        for (float spread : { 0.7f, 2.5f, 6.0f }) {
            for (bool sorted : { false, true }) {
                std::normal_distribution<float> normal(0.0f, spread);
                std::vector<llama_token_data> cands;
                for (size_t i = 0; i < n; i++) {
                    // The id is the position before the shuffle, and p starts as the stale marker,
                    // so a sampler that should leave p alone is caught if it writes it.
                    cands.push_back({ (llama_token) i, normal(gen), stale_p });
                }
                std::shuffle(cands.begin(), cands.end(), gen);
                if (sorted) {
                    std::sort(cands.begin(), cands.end(), [](auto & a, auto & b) { return a.logit > b.logit; });
                }
                const std::string where = "n " + std::to_string(n) + " spread " + std::to_string(spread) +
                                          (sorted ? " sorted" : " unsorted");

                bare_context bc((uint32_t) n);
                llama_set_rng_seed(bc.get(), 2024);
                // The library works in place through the pointer below, so it gets its own copy
                // and cands stays intact for the reference.
                std::vector<llama_token_data> data = cands;
                llama_token_data_array array = { data.data(), data.size(), sorted };
                run_state lib_state;
                tc.lib(bc.get(), &array, lib_state);

                ref_list ref{ cands, sorted };
                run_state ref_state;
                tc.ref(ref, ref_state);

                // Stops here on a mismatch, since the loop below indexes both lists up to this
                // size.
                ASSERT_EQ(array.size, ref.d.size()) << where;
                EXPECT_EQ(array.sorted, ref.sorted) << where;
                EXPECT_EQ(lib_state.drawn, ref_state.drawn) << where;
                EXPECT_NEAR(lib_state.mu, ref_state.mu, 1e-4f) << where;
                for (size_t i = 0; i < array.size; i++) {
                    const llama_token_data & got = array.data[i];
                    const llama_token_data & want = ref.d[i];
                    ASSERT_EQ(got.id, want.id) << where << " rank " << i;
                    // Relative tolerance above magnitude 1 and absolute below it: a logit of 20
                    // may differ by 2e-4, one of 0.1 by 1e-5.
                    EXPECT_NEAR(got.logit, want.logit, 1e-5f * std::max(1.0f, fabsf(want.logit))) << where << " rank " << i;
                    EXPECT_NEAR(got.p, want.p, 1e-6f) << where << " rank " << i;
                }
                compared++;
            }
        }
    }
    // 5 sizes, 3 spreads and 2 orders make 30 lists, so an emptied loop cannot pass unnoticed.
    EXPECT_EQ(compared, 30);
}

INSTANTIATE_TEST_SUITE_P(Samplers, SamplerReference, testing::ValuesIn(reference_cases()), test_names::param_name);

} // namespace
