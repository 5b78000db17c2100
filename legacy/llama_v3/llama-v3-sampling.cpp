// The v3 engine's samplers: filters that edit a caller-owned candidate array in place (penalties,
// guidance, top-k, top-p, tail-free, typical, temperature) and the choosing functions (greedy,
// random by probability, the two mirostat controllers). A function given a context adds its time
// to the context's sampling total; nested steps are timed once. The grammar filter lives in
// llama-v3-grammar.cpp.
#include "llama-v3-sampling.h"
#include "llama-v3-impl.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <unordered_map>
#include <vector>

namespace {

// Descending by logit. Not-a-number logits order after every number: a plain `>` is no strict weak
// order with them, and the sort would then be free to run off the array.
bool logit_greater(const llama_v3_token_data & a, const llama_v3_token_data & b) {
    if (std::isnan(a.logit)) {
        return false;
    }
    return std::isnan(b.logit) || a.logit > b.logit;
}

// Index of the first candidate with id `id` (the caller knows it is there).
size_t index_of(const llama_v3_token_data_array * cands, llama_v3_token id) {
    size_t i = 0;
    while (i < cands->size && cands->data[i].id != id) {
        i++;
    }
    return i;
}

// The mirostat update shared by both controllers: mu moves against the surprise of the chosen id.
// A list with no mass (every logit -inf or NaN) gives its first id at p 0 and an infinite surprise:
// mu is left as it is, since -inf or NaN would stay with every later list.
void update_mu(const llama_v3_token_data_array * cands, llama_v3_token chosen, float tau, float eta, float * mu) {
    const size_t i = index_of(cands, chosen);
    if (!(cands->data[i].p > 0.0f)) {
        return;
    }
    const float surprise = -std::log2(cands->data[i].p);
    *mu = *mu - eta * (surprise - tau);
}

} // namespace

void llama_v3_log_softmax(float * x, size_t n) {
    if (n == 0) {
        return;
    }
    // The top over the entries that are numbers: a NaN stays NaN on its own instead of making the
    // sum, and so every entry, NaN.
    float max = -INFINITY;
    size_t n_inf = 0;
    for (size_t i = 0; i < n; i++) {
        max = x[i] > max ? x[i] : max;
        n_inf += x[i] == INFINITY;
    }
    if (max == INFINITY) {
        // exp(inf - inf) has no value: the +inf entries share the whole mass, as in the soft-max.
        const float log_share = -logf(static_cast<float>(n_inf));
        for (size_t i = 0; i < n; i++) {
            if (!std::isnan(x[i])) {
                x[i] = x[i] == INFINITY ? log_share : -INFINITY;
            }
        }
        return;
    }
    if (max == -INFINITY) {
        return; // no entry has any mass: the -inf entries stay -inf
    }
    // Far below the top, exp falls below the normal floats and reaches 0 at a distance of about 104,
    // where log(p / sum) would be -inf: such an entry keeps its (negative) distance instead, and its
    // log-probability is taken from that.
    float sum = 0.0f;
    for (size_t i = 0; i < n; i++) {
        const float d = x[i] - max;
        const float p = expf(d);
        sum += std::isnan(p) ? 0.0f : p;
        x[i] = p >= FLT_MIN ? p : d;
    }
    const float log_sum = logf(sum);
    for (size_t i = 0; i < n; i++) {
        x[i] = x[i] >= 0.0f ? logf(x[i] / sum) : x[i] - log_sum;
    }
}

size_t llama_v3_sample_index(std::mt19937 & rng, const llama_v3_token_data_array * cands) {
    if (cands->size < 2) {
        return 0;
    }
    // Cumulative weights of the normalised probabilities, the last one exactly 1 so that every u < 1
    // lands on a candidate.
    std::vector<double> cumulative(cands->size);
    double total = 0.0;
    for (size_t i = 0; i < cands->size; i++) {
        total += cands->data[i].p;
    }
    double running = 0.0;
    for (size_t i = 0; i < cands->size; i++) {
        running += cands->data[i].p / total;
        cumulative[i] = running;
    }
    cumulative.back() = 1.0;

    // A 53-bit draw from two 32-bit outputs, low word first.
    const double a = rng();
    const double b = rng();
    double u = (a + b * 4294967296.0) / 18446744073709551616.0;
    if (u >= 1.0) {
        u = std::nextafter(1.0, 0.0);
    }
    const auto it = std::lower_bound(cumulative.begin(), cumulative.end(), u);
    return std::min<size_t>(static_cast<size_t>(it - cumulative.begin()), cands->size - 1);
}

void llama_v3_sample_softmax(llama_v3_context * ctx, llama_v3_token_data_array * cands) {
    llama_v3_sample_timer timer(ctx);
    if (!cands->sorted) {
        std::sort(cands->data, cands->data + cands->size, logit_greater);
        cands->sorted = true;
    }
    if (cands->size == 0) {
        return;
    }
    const float max = cands->data[0].logit;
    if (!std::isfinite(max)) {
        // exp(logit - max) would be NaN for every candidate: the +inf candidates in front share the
        // whole mass, and a list of -inf or NaN logits has none.
        size_t n_inf = 0;
        while (max == INFINITY && n_inf < cands->size && cands->data[n_inf].logit == INFINITY) {
            n_inf++;
        }
        for (size_t i = 0; i < cands->size; i++) {
            cands->data[i].p = i < n_inf ? 1.0f / static_cast<float>(n_inf) : 0.0f;
        }
        return;
    }
    // A NaN logit (sorted last) gets no mass rather than making the sum, and so every p, NaN.
    float sum = 0.0f;
    for (size_t i = 0; i < cands->size; i++) {
        const float logit = cands->data[i].logit;
        const float p = std::isnan(logit) ? 0.0f : expf(logit - max);
        cands->data[i].p = p;
        sum += p;
    }
    for (size_t i = 0; i < cands->size; i++) {
        cands->data[i].p /= sum;
    }
}

void llama_v3_sample_top_k(llama_v3_context * ctx, llama_v3_token_data_array * cands, int k, size_t min_keep) {
    llama_v3_sample_timer timer(ctx);
    k = std::max(k, static_cast<int>(min_keep));
    k = std::min(k, static_cast<int>(cands->size));
    if (k <= 0) {
        // Nothing survives (k of 0 or below with nothing to keep).
        cands->size = 0;
        return;
    }
    if (!cands->sorted) {
        if (static_cast<size_t>(k) == cands->size) {
            std::sort(cands->data, cands->data + cands->size, logit_greater);
        } else {
            std::partial_sort(cands->data, cands->data + k, cands->data + cands->size, logit_greater);
        }
        cands->sorted = true;
    }
    cands->size = static_cast<size_t>(k);
}

void llama_v3_sample_top_p(llama_v3_context * ctx, llama_v3_token_data_array * cands, float p, size_t min_keep) {
    if (p >= 1.0f) {
        return;
    }
    llama_v3_sample_softmax(ctx, cands);
    llama_v3_sample_timer timer(ctx);
    float sum = 0.0f;
    for (size_t i = 0; i < cands->size; i++) {
        sum += cands->data[i].p;
        if (sum >= p && i + 1 >= min_keep) {
            cands->size = i + 1;
            break;
        }
    }
}

void llama_v3_sample_tail_free(llama_v3_context * ctx, llama_v3_token_data_array * cands, float z, size_t min_keep) {
    if (z >= 1.0f || cands->size <= 2) {
        return;
    }
    llama_v3_sample_softmax(nullptr, cands);
    llama_v3_sample_timer timer(ctx);

    const size_t n = cands->size;
    std::vector<float> d1(n - 1);
    for (size_t i = 0; i + 1 < n; i++) {
        d1[i] = cands->data[i].p - cands->data[i + 1].p;
    }
    std::vector<float> d2(n - 2);
    for (size_t i = 0; i + 2 < n; i++) {
        d2[i] = std::fabs(d1[i] - d1[i + 1]);
    }
    float total = 0.0f;
    for (float d : d2) {
        total += d;
    }
    if (total > 1e-6f) {
        for (float & d : d2) {
            d /= total;
        }
    } else {
        for (float & d : d2) {
            d = 1.0f / static_cast<float>(n - 2);
        }
    }
    float sum = 0.0f;
    for (size_t i = 0; i < d2.size(); i++) {
        sum += d2[i];
        if (sum > z && i >= min_keep) {
            cands->size = i;
            break;
        }
    }
}

void llama_v3_sample_typical(llama_v3_context * ctx, llama_v3_token_data_array * cands, float p, size_t min_keep) {
    if (p >= 1.0f) {
        return;
    }
    llama_v3_sample_softmax(nullptr, cands);
    llama_v3_sample_timer timer(ctx);

    float entropy = 0.0f;
    for (size_t i = 0; i < cands->size; i++) {
        const float pi = cands->data[i].p;
        if (pi > 0.0f) {
            entropy += -pi * logf(pi);
        }
    }
    std::vector<float> shifted(cands->size);
    std::vector<size_t> order(cands->size);
    for (size_t i = 0; i < cands->size; i++) {
        shifted[i] = std::fabs(-logf(cands->data[i].p) - entropy);
        order[i] = i;
    }
    // Ascending; not-a-number scores (from not-a-number logits) last, for the same reason as above.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (std::isnan(shifted[a])) {
            return false;
        }
        return std::isnan(shifted[b]) || shifted[a] < shifted[b];
    });

    float sum = 0.0f;
    size_t keep = order.size();
    for (size_t j = 0; j < order.size(); j++) {
        sum += cands->data[order[j]].p;
        // min_keep - 1 wraps for min_keep 0, so that case never stops the walk.
        if (sum > p && j >= min_keep - 1) {
            keep = j + 1;
            break;
        }
    }
    std::vector<llama_v3_token_data> kept(keep);
    for (size_t j = 0; j < keep; j++) {
        kept[j] = cands->data[order[j]];
    }
    std::copy(kept.begin(), kept.end(), cands->data);
    cands->size = keep;
    cands->sorted = false;
}

void llama_v3_sample_temperature(llama_v3_context * ctx, llama_v3_token_data_array * cands, float temp) {
    llama_v3_sample_timer timer(ctx);
    // An infinite temperature would make an infinite logit NaN: such a logit keeps its place above
    // (or below) every finite one. Any other temperature divides every logit, a negative one too.
    const bool infinite_temp = std::isinf(temp);
    for (size_t i = 0; i < cands->size; i++) {
        if (!(infinite_temp && std::isinf(cands->data[i].logit))) {
            cands->data[i].logit /= temp;
        }
    }
}

void llama_v3_sample_repetition_penalty(llama_v3_context * ctx, llama_v3_token_data_array * cands,
                                        const llama_v3_token * last_tokens, size_t last_tokens_size, float penalty) {
    if (last_tokens_size == 0 || penalty == 1.0f) {
        return;
    }
    llama_v3_sample_timer timer(ctx);
    for (size_t i = 0; i < cands->size; i++) {
        llama_v3_token_data & c = cands->data[i];
        if (std::find(last_tokens, last_tokens + last_tokens_size, c.id) == last_tokens + last_tokens_size) {
            continue;
        }
        // Dividing a negative logit would raise it: those are multiplied instead.
        if (c.logit <= 0.0f) {
            c.logit *= penalty;
        } else {
            c.logit /= penalty;
        }
    }
    cands->sorted = false;
}

void llama_v3_sample_frequency_and_presence_penalties(llama_v3_context * ctx, llama_v3_token_data_array * cands,
                                                      const llama_v3_token * last_tokens, size_t last_tokens_size,
                                                      float alpha_frequency, float alpha_presence) {
    if (last_tokens_size == 0 || (alpha_frequency == 0.0f && alpha_presence == 0.0f)) {
        return;
    }
    llama_v3_sample_timer timer(ctx);
    std::unordered_map<llama_v3_token, int> count;
    for (size_t i = 0; i < last_tokens_size; i++) {
        count[last_tokens[i]]++;
    }
    for (size_t i = 0; i < cands->size; i++) {
        const auto it = count.find(cands->data[i].id);
        if (it == count.end()) {
            continue;
        }
        const int c = it->second;
        cands->data[i].logit -= static_cast<float>(c) * alpha_frequency + static_cast<float>(c > 0) * alpha_presence;
    }
    cands->sorted = false;
}

void llama_v3_sample_classifier_free_guidance(llama_v3_context * ctx, llama_v3_token_data_array * cands,
                                              llama_v3_context * guidance_ctx, float scale) {
    llama_v3_sample_timer timer(ctx);
    const int n_vocab = llama_v3_n_vocab(ctx);
    // The formula reads candidate i as token i: it only means something over the whole vocabulary in
    // id order, and anything shorter would be read past its end.
    if (n_vocab <= 0 || cands->size != static_cast<size_t>(n_vocab) || llama_v3_n_vocab(guidance_ctx) != n_vocab ||
        guidance_ctx->logits.size() < static_cast<size_t>(n_vocab)) {
        return;
    }
    std::vector<float> base(cands->size);
    for (size_t i = 0; i < cands->size; i++) {
        base[i] = cands->data[i].logit;
    }
    llama_v3_log_softmax(base.data(), base.size());

    float * guidance = llama_v3_get_logits(guidance_ctx);
    llama_v3_log_softmax(guidance, static_cast<size_t>(n_vocab));
    for (int i = 0; i < n_vocab; i++) {
        cands->data[i].logit = scale * (base[i] - guidance[i]) + guidance[i];
    }
}

llama_v3_token llama_v3_sample_token_greedy(llama_v3_context * ctx, llama_v3_token_data_array * cands) {
    llama_v3_sample_timer timer(ctx);
    // The sort's order, so that a NaN logit in front is passed over rather than never beaten.
    size_t best = 0;
    for (size_t i = 1; i < cands->size; i++) {
        if (logit_greater(cands->data[i], cands->data[best])) {
            best = i;
        }
    }
    if (ctx) {
        ctx->n_sample++;
    }
    return cands->data[best].id;
}

llama_v3_token llama_v3_sample_token(llama_v3_context * ctx, llama_v3_token_data_array * cands) {
    llama_v3_sample_timer timer(ctx);
    llama_v3_sample_softmax(nullptr, cands);
    const size_t chosen = llama_v3_sample_index(ctx->rng, cands);
    ctx->n_sample++;
    return cands->data[chosen].id;
}

llama_v3_token llama_v3_sample_token_mirostat(llama_v3_context * ctx, llama_v3_token_data_array * cands, float tau,
                                              float eta, int m, float * mu) {
    int k = 0;
    {
        llama_v3_sample_timer timer(ctx);
        const float n = static_cast<float>(llama_v3_n_vocab(ctx));
        llama_v3_sample_softmax(nullptr, cands);

        // Zipf exponent from the first m ranks; m - 1 taken unsigned, so m <= 0 uses every pair. The
        // estimate stops at the first candidate of probability 0 (a grammar or a bias took it away):
        // the ratio to it is infinite and would leave the estimate no number, and nothing truncated.
        float sum_ti_bi = 0.0f;
        float sum_ti_sq = 0.0f;
        const size_t pairs = static_cast<size_t>(static_cast<unsigned>(m) - 1u);
        for (size_t i = 0; i < pairs && i + 1 < cands->size && cands->data[i + 1].p > 0.0f; i++) {
            const float t_i = logf(static_cast<float>(i + 2) / static_cast<float>(i + 1));
            const float b_i = logf(cands->data[i].p / cands->data[i + 1].p);
            sum_ti_bi += t_i * b_i;
            sum_ti_sq += t_i * t_i;
        }
        const float s_hat = sum_ti_bi / sum_ti_sq;
        const float epsilon = s_hat - 1.0f;
        const float k_f = powf((epsilon * powf(2.0f, *mu)) / (1.0f - powf(n, -epsilon)), 1.0f / s_hat);
        // Keep every candidate when k is no number or beyond int's range (a single candidate, m of
        // 1, or a large mu): the conversion would otherwise be undefined.
        k = (std::isfinite(k_f) && k_f < 2147483647.0f) ? static_cast<int>(k_f) : static_cast<int>(cands->size);
        llama_v3_sample_top_k(nullptr, cands, k, 1);
    }
    const llama_v3_token chosen = llama_v3_sample_token(ctx, cands);
    llama_v3_sample_timer timer(ctx);
    update_mu(cands, chosen, tau, eta, mu);
    return chosen;
}

llama_v3_token llama_v3_sample_token_mirostat_v2(llama_v3_context * ctx, llama_v3_token_data_array * cands, float tau,
                                                 float eta, float * mu) {
    {
        llama_v3_sample_timer timer(ctx);
        llama_v3_sample_softmax(nullptr, cands);
        size_t cut = cands->size;
        for (size_t i = 0; i < cands->size; i++) {
            if (-log2f(cands->data[i].p) > *mu) {
                cut = i;
                break;
            }
        }
        cands->size = cut == 0 ? 1 : cut;
    }
    llama_v3_sample_softmax(ctx, cands);
    const llama_v3_token chosen = llama_v3_sample_token(ctx, cands);
    llama_v3_sample_timer timer(ctx);
    update_mu(cands, chosen, tau, eta, mu);
    return chosen;
}
