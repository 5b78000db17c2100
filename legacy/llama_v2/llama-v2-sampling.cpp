// The llama_v2 engine's samplers over a caller-owned candidate array: softmax, top-k, top-p (the older
// rule: the candidate that carries the sum past p is dropped), tail-free (second differences always
// divided by their sum), locally typical, temperature, the penalties, and the choosing functions
// (greedy, random, mirostat 1 and 2). A function given a context adds its time to the sampling total
// (nested steps counted once); greedy and random count the samples.
#include "llama-v2-impl.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <unordered_map>

namespace {

// Descending by logit, not-a-number logits after every number: a plain `>` is no strict weak order
// with them, and the sort then mixes them in among the numbers.
bool by_logit_desc(const llama_v2_token_data & a, const llama_v2_token_data & b) {
    if (std::isnan(a.logit)) {
        return false;
    }
    return std::isnan(b.logit) || a.logit > b.logit;
}

// One interval of sampling time, added to the context (when there is one) at its end.
struct sample_timer {
    struct llama_v2_context * ctx;
    int64_t t_start_us;
    explicit sample_timer(struct llama_v2_context * ctx) : ctx(ctx), t_start_us(ggml_v2_time_us()) {}
    ~sample_timer() {
        if (ctx) {
            ctx->t_sample_us += ggml_v2_time_us() - t_start_us;
        }
    }
};

// A uniform double in [0, 1) from two 32-bit outputs (the first is the low word), as the random
// choice has always drawn it, so a seed gives the same ids on every build.
double uniform_01(std::mt19937 & rng) {
    const double a = double(rng());
    const double b = double(rng());
    double u = (a + b * 4294967296.0) / 18446744073709551616.0;
    if (u >= 1.0) {
        u = std::nextafter(1.0, 0.0);
    }
    return u;
}

// Moves mu by eta times the chosen token's surprise less the target, timed as its own interval. A
// list with no mass (every logit -inf or NaN) gives its first id at p 0 and an infinite surprise:
// mu is left as it is, since -inf or NaN would stay with every later list.
void mirostat_update_mu(struct llama_v2_context * ctx, const llama_v2_token_data_array * candidates,
                        llama_v2_token X, float tau, float eta, float * mu) {
    const int64_t t_start_sample_us = ggml_v2_time_us();
    const llama_v2_token_data * chosen =
        std::find_if(candidates->data, candidates->data + candidates->size,
                     [&](const llama_v2_token_data & candidate) { return candidate.id == X; });
    if (chosen->p > 0.0f) {
        const float observed_surprise = -log2f(chosen->p);
        *mu = *mu - eta * (observed_surprise - tau);
    }
    ctx->t_sample_us += ggml_v2_time_us() - t_start_sample_us;
}

} // namespace

void llama_v2_sample_softmax(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates) {
    LLAMA_V2_ASSERT(candidates->size > 0);
    sample_timer timer(ctx);
    if (!candidates->sorted) {
        std::sort(candidates->data, candidates->data + candidates->size, by_logit_desc);
        candidates->sorted = true;
    }
    const float max_l = candidates->data[0].logit;
    if (!std::isfinite(max_l)) {
        // exp(logit - max) would be NaN for every candidate: the +inf candidates in front share the
        // whole mass, and a list of -inf or NaN logits has none.
        size_t n_inf = 0;
        while (max_l == INFINITY && n_inf < candidates->size && candidates->data[n_inf].logit == INFINITY) {
            n_inf++;
        }
        for (size_t i = 0; i < candidates->size; ++i) {
            candidates->data[i].p = i < n_inf ? 1.0f / float(n_inf) : 0.0f;
        }
        return;
    }
    // A NaN logit (sorted last) gets no mass rather than making the sum, and so every p, NaN.
    float cum_sum = 0.0f;
    for (size_t i = 0; i < candidates->size; ++i) {
        const float logit = candidates->data[i].logit;
        const float p = std::isnan(logit) ? 0.0f : expf(logit - max_l);
        candidates->data[i].p = p;
        cum_sum += p;
    }
    for (size_t i = 0; i < candidates->size; ++i) {
        candidates->data[i].p /= cum_sum;
    }
}

void llama_v2_sample_top_k(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, int k,
                           size_t min_keep) {
    sample_timer timer(ctx);
    k = std::max(k, (int) min_keep);
    k = std::min(k, (int) candidates->size);
    k = std::max(k, 0);
    if (!candidates->sorted) {
        if (k == (int) candidates->size) {
            std::sort(candidates->data, candidates->data + candidates->size, by_logit_desc);
        } else {
            std::partial_sort(candidates->data, candidates->data + k, candidates->data + candidates->size,
                              by_logit_desc);
        }
        candidates->sorted = true;
    }
    candidates->size = k;
}

void llama_v2_sample_top_p(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, float p,
                           size_t min_keep) {
    if (p >= 1.0f) {
        return;
    }
    const int64_t t_start_us = ggml_v2_time_us();
    llama_v2_sample_softmax(nullptr, candidates);

    // Compute the cumulative probabilities
    float cum_sum = 0.0f;
    size_t last_idx = candidates->size;
    for (size_t i = 0; i < candidates->size; ++i) {
        cum_sum += candidates->data[i].p;
        // the candidate that carries the sum past p goes too
        if (cum_sum > p && i >= min_keep) {
            last_idx = i;
            break;
        }
    }
    candidates->size = last_idx;
    if (ctx) {
        ctx->t_sample_us += ggml_v2_time_us() - t_start_us;
    }
}

void llama_v2_sample_tail_free(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, float z,
                               size_t min_keep) {
    if (z >= 1.0f || candidates->size <= 2) {
        return;
    }
    sample_timer timer(ctx);
    llama_v2_sample_softmax(nullptr, candidates);

    // Compute the first and second derivatives
    std::vector<float> first_derivatives(candidates->size - 1);
    std::vector<float> second_derivatives(candidates->size - 2);
    for (size_t i = 0; i < first_derivatives.size(); ++i) {
        first_derivatives[i] = candidates->data[i].p - candidates->data[i + 1].p;
    }
    for (size_t i = 0; i < second_derivatives.size(); ++i) {
        second_derivatives[i] = first_derivatives[i] - first_derivatives[i + 1];
    }
    for (float & d : second_derivatives) {
        d = std::fabs(d);
    }

    // Normalize the second derivatives (a zero sum leaves them not-a-number, and every candidate stays)
    float second_derivatives_sum = 0.0f;
    for (float d : second_derivatives) {
        second_derivatives_sum += d;
    }
    for (float & d : second_derivatives) {
        d /= second_derivatives_sum;
    }

    float cum_sum = 0.0f;
    size_t last_idx = candidates->size;
    for (size_t i = 0; i < second_derivatives.size(); ++i) {
        cum_sum += second_derivatives[i];
        // Check if the running sum is greater than z or if we have kept at least min_keep tokens
        if (cum_sum > z && i >= min_keep) {
            last_idx = i;
            break;
        }
    }
    candidates->size = last_idx;
}

void llama_v2_sample_typical(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates, float p,
                             size_t min_keep) {
    if (p >= 1.0f) {
        return;
    }
    sample_timer timer(ctx);
    llama_v2_sample_softmax(nullptr, candidates);

    float entropy = 0.0f;
    for (size_t i = 0; i < candidates->size; ++i) {
        if (candidates->data[i].p > 0) {
            entropy += -candidates->data[i].p * logf(candidates->data[i].p);
        }
    }

    std::vector<float> shifted_scores;
    for (size_t i = 0; i < candidates->size; ++i) {
        shifted_scores.push_back(fabsf(-logf(candidates->data[i].p) - entropy));
    }

    std::vector<size_t> indices(candidates->size);
    for (size_t i = 0; i < indices.size(); ++i) {
        indices[i] = i;
    }
    std::sort(indices.begin(), indices.end(),
              [&](size_t a, size_t b) { return shifted_scores[a] < shifted_scores[b]; });

    float cum_sum = 0.0f;
    size_t last_idx = indices.size();
    for (size_t i = 0; i < indices.size(); ++i) {
        cum_sum += candidates->data[indices[i]].p;
        // min_keep - 1 wraps for 0: then the walk never stops
        if (cum_sum > p && i >= min_keep - 1) {
            last_idx = i + 1;
            break;
        }
    }

    std::vector<llama_v2_token_data> new_candidates;
    for (size_t i = 0; i < last_idx; ++i) {
        new_candidates.push_back(candidates->data[indices[i]]);
    }
    std::copy(new_candidates.begin(), new_candidates.end(), candidates->data);
    candidates->size = new_candidates.size();
    candidates->sorted = false;
}

void llama_v2_sample_temperature(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates_p,
                                 float temp) {
    sample_timer timer(ctx);
    for (size_t i = 0; i < candidates_p->size; ++i) {
        // An infinite logit stays above (or below) every finite one at any temperature, where an
        // infinite temperature would make it NaN.
        if (!std::isinf(candidates_p->data[i].logit)) {
            candidates_p->data[i].logit /= temp;
        }
    }
}

void llama_v2_sample_repetition_penalty(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates,
                                        const llama_v2_token * last_tokens, size_t last_tokens_size, float penalty) {
    if (last_tokens_size == 0 || penalty == 1.0f) {
        return;
    }
    sample_timer timer(ctx);
    for (size_t i = 0; i < candidates->size; ++i) {
        const auto * token_iter = std::find(last_tokens, last_tokens + last_tokens_size, candidates->data[i].id);
        if (token_iter == last_tokens + last_tokens_size) {
            continue;
        }
        // A negative logit is made more negative, a positive one smaller: both lower the chance.
        if (candidates->data[i].logit <= 0) {
            candidates->data[i].logit *= penalty;
        } else {
            candidates->data[i].logit /= penalty;
        }
    }
    candidates->sorted = false;
}

void llama_v2_sample_frequency_and_presence_penalties(struct llama_v2_context * ctx,
                                                      llama_v2_token_data_array * candidates,
                                                      const llama_v2_token * last_tokens_p, size_t last_tokens_size,
                                                      float alpha_frequency, float alpha_presence) {
    if (last_tokens_size == 0 || (alpha_frequency == 0.0f && alpha_presence == 0.0f)) {
        return;
    }
    sample_timer timer(ctx);

    // Create a frequency map to count occurrences of each token in last_tokens
    std::unordered_map<llama_v2_token, int> token_count;
    for (size_t i = 0; i < last_tokens_size; ++i) {
        token_count[last_tokens_p[i]]++;
    }

    // Apply frequency and presence penalties to the candidates
    for (size_t i = 0; i < candidates->size; ++i) {
        auto token_iter = token_count.find(candidates->data[i].id);
        if (token_iter == token_count.end()) {
            continue;
        }
        const int count = token_iter->second;
        candidates->data[i].logit -= float(count) * alpha_frequency + float(count > 0) * alpha_presence;
    }
    candidates->sorted = false;
}

llama_v2_token llama_v2_sample_token_greedy(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates) {
    LLAMA_V2_ASSERT(candidates->size > 0);
    sample_timer timer(ctx);
    // The first of equal maxima, in the sort's order: a NaN logit in front is passed over rather
    // than never beaten.
    auto * max_iter = std::max_element(
        candidates->data, candidates->data + candidates->size,
        [](const llama_v2_token_data & a, const llama_v2_token_data & b) { return by_logit_desc(b, a); });
    const llama_v2_token result = max_iter->id;
    if (ctx) {
        ctx->n_sample++;
    }
    return result;
}

llama_v2_token llama_v2_sample_token(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates) {
    LLAMA_V2_ASSERT(ctx);
    sample_timer timer(ctx);
    llama_v2_sample_softmax(nullptr, candidates);

    size_t idx = 0;
    if (candidates->size > 1) {
        // cumulative weights normalised by their double-precision sum, the last one exactly 1
        std::vector<double> cum(candidates->size);
        double sum = 0.0;
        for (size_t i = 0; i < candidates->size; ++i) {
            sum += double(candidates->data[i].p);
            cum[i] = sum;
        }
        for (double & c : cum) {
            c /= sum;
        }
        cum.back() = 1.0;
        const double u = uniform_01(ctx->rng);
        idx = size_t(std::lower_bound(cum.begin(), cum.end(), u) - cum.begin());
    }
    const llama_v2_token result = candidates->data[idx].id;
    ctx->n_sample++;
    return result;
}

llama_v2_token llama_v2_sample_token_mirostat(struct llama_v2_context * ctx, llama_v2_token_data_array * candidates,
                                              float tau, float eta, int m, float * mu) {
    LLAMA_V2_ASSERT(ctx);
    const float N = float(llama_v2_n_vocab(ctx));
    const int64_t t_start_sample_us = ggml_v2_time_us();

    llama_v2_sample_softmax(nullptr, candidates);

    // Estimate s_hat using the most probable m tokens, stopping at the first of probability 0: the
    // ratio to it is infinite and would leave s_hat no number, and nothing truncated.
    float s_hat = 0.0f;
    float sum_ti_bi = 0.0f;
    float sum_ti_sq = 0.0f;
    // m - 1 taken unsigned (m <= 0 uses every pair), without the int overflow of m - 1 at INT_MIN.
    const size_t pairs = size_t(unsigned(m) - 1u);
    for (size_t i = 0; i < pairs && i < candidates->size - 1 && candidates->data[i + 1].p > 0.0f; ++i) {
        const float t_i = logf(float(i + 2) / float(i + 1));
        const float b_i = logf(candidates->data[i].p / candidates->data[i + 1].p);
        sum_ti_bi += t_i * b_i;
        sum_ti_sq += t_i * t_i;
    }
    s_hat = sum_ti_bi / sum_ti_sq;

    // Compute k from the estimated s_hat and target surprise value
    const float epsilon_hat = s_hat - 1;
    const float k_f = powf((epsilon_hat * powf(2, *mu)) / (1 - powf(N, -epsilon_hat)), 1 / s_hat);
    // A k the int range cannot hold (or not-a-number) keeps every candidate.
    const int k = std::isfinite(k_f) && k_f < float(INT32_MAX) ? int(k_f) : int(candidates->size);

    // Sample the next word X using top-k sampling
    llama_v2_sample_top_k(nullptr, candidates, k, 1);
    ctx->t_sample_us += ggml_v2_time_us() - t_start_sample_us;
    const llama_v2_token X = llama_v2_sample_token(ctx, candidates);
    mirostat_update_mu(ctx, candidates, X, tau, eta, mu);
    return X;
}

llama_v2_token llama_v2_sample_token_mirostat_v2(struct llama_v2_context * ctx,
                                                 llama_v2_token_data_array * candidates, float tau, float eta,
                                                 float * mu) {
    LLAMA_V2_ASSERT(ctx);
    const int64_t t_start_sample_us = ggml_v2_time_us();

    llama_v2_sample_softmax(nullptr, candidates);

    // Truncate the words with surprise values greater than mu
    candidates->size = std::distance(
        candidates->data, std::find_if(candidates->data, candidates->data + candidates->size,
                                       [&](const llama_v2_token_data & candidate) { return -log2f(candidate.p) > *mu; }));
    if (candidates->size == 0) {
        candidates->size = 1;
    }

    // Normalize the probabilities of the remaining words
    llama_v2_sample_softmax(nullptr, candidates);
    ctx->t_sample_us += ggml_v2_time_us() - t_start_sample_us;

    // Sample the next word X from the remaining words
    const llama_v2_token X = llama_v2_sample_token(ctx, candidates);
    mirostat_update_mu(ctx, candidates, X, tau, eta, mu);
    return X;
}
