// The adapter's sampling pipeline (see sample-logits.h). The engine's samplers are called without
// an engine context: the adapter keeps its own generator and accounts for no time.
#include "sampling/sample-logits.h"

#include "adapter-state.h"
#include "format/by-file-format.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

namespace {

// The candidate list of the last draw, kept so that a token costs no allocation.
std::vector<llama_token_data> g_candidates;

// Per id: 0 not in the repetition window, 1 only in its older half, 2 in its newer half. Grown to
// the largest id seen and reset after each use, so a penalty costs the window (plus one pass over
// a list no longer in id order).
std::vector<uint8_t> g_window_class;

// A sampler's count from its float setting, truncated toward zero and kept within int32.
int32_t to_count(float value) {
    if (!(value > 0.0f)) {
        return 0;
    }
    return value >= 2147483647.0f ? INT32_MAX : (int32_t) value;
}

bool has_live_candidate(const llama_token_data_array & candidates) {
    for (size_t i = 0; i < candidates.size; ++i) {
        if (candidates.data[i].logit > -INFINITY) {
            return true;
        }
    }
    return false;
}

} // namespace

int32_t sample_token(llama_token_data_array * candidates, std::mt19937 & rng) {
    llama_sample_softmax(nullptr, candidates);
    std::vector<double> weights(candidates->size);
    double total = 0.0;
    for (size_t i = 0; i < candidates->size; ++i) {
        const float p = candidates->data[i].p;
        weights[i] = p > 0.0f && std::isfinite(p) ? double(p) : 0.0;
        total += weights[i];
    }
    top_picks.clear();
    if (!(total > 0.0)) {
        return -1;
    }
    std::discrete_distribution<> dist(weights.begin(), weights.end());
    const size_t drawn = (size_t) dist(rng);

    if (debug_mode == 1) {
        top_picks.push_back(candidates->data[drawn]);
        for (size_t i = 0; i < std::min<size_t>(4, candidates->size); ++i) {
            if (i != drawn) {
                top_picks.push_back(candidates->data[i]);
            }
        }
    }
    return candidates->data[drawn].id;
}

void sample_top_a(llama_token_data_array * candidates, float a, size_t min_keep) {
    if (a <= 0.0f || candidates->size <= 1) {
        return;
    }
    llama_sample_softmax(nullptr, candidates);
    const float max_p = candidates->data[0].p;
    const float threshold = a * max_p * max_p;
    for (size_t i = min_keep; i < candidates->size; ++i) {
        if (candidates->data[i].p < threshold) {
            candidates->size = i;
            break;
        }
    }
}

void sample_temperature(llama_token_data_array * candidates, float temp, float smoothing_factor) {
    if (temp <= 0.0f) {
        // Only the most likely token is left: the temperature step of greedy sampling.
        llama_sample_temp(nullptr, candidates, 1.0f / 256.0f, 0.0f);
        llama_sample_top_k(nullptr, candidates, 1, 1);
    } else {
        llama_sample_temp(nullptr, candidates, temp, smoothing_factor);
    }
}

void sample_rep_pen(int n_ctx, int rep_penalty_range, float rep_penalty, float rep_penalty_slope,
                    float presence_penalty, llama_token_data_array * candidates) {
    const int history = (int) last_n_tokens.size();
    const int window  = std::max(0, std::min({ rep_penalty_range, n_ctx, history }));
    if (window == 0 || (rep_penalty == 1.0f && presence_penalty == 0.0f)) {
        return;
    }
    const int32_t * ids = last_n_tokens.data() + (history - window);

    int32_t max_id = -1;
    for (int i = 0; i < window; ++i) {
        max_id = std::max(max_id, ids[i]);
    }
    if ((size_t) (max_id + 1) > g_window_class.size()) {
        g_window_class.resize((size_t) (max_id + 1), 0);
    }
    // The older half is the first window / 2 positions: the middle one of an odd window, and the
    // only one of a window of one, count as newer.
    for (int i = 0; i < window; ++i) {
        if (ids[i] >= 0) {
            const uint8_t half = i < window / 2 ? 1 : 2;
            g_window_class[ids[i]] = std::max(g_window_class[ids[i]], half);
        }
    }

    const float slope_penalty = rep_penalty > 1.0f ? rep_penalty_slope * (rep_penalty - 1.0f) + 1.0f : rep_penalty;
    auto apply = [&](llama_token_data & c, uint8_t cls) {
        const float penalty = cls == 2 ? rep_penalty : slope_penalty;
        c.logit = (c.logit <= 0.0f ? c.logit * penalty : c.logit / penalty) - presence_penalty;
    };

    // A list still in id order (as the pipeline builds it) is edited at the window's ids only;
    // any other list is scanned once.
    llama_token_data * data = candidates->data;
    bool is_in_id_order = true;
    for (int i = 0; i < window && is_in_id_order; ++i) {
        const int32_t id = ids[i];
        is_in_id_order = id < 0 || ((size_t) id < candidates->size && data[id].id == id);
    }
    if (is_in_id_order) {
        for (int i = 0; i < window; ++i) {
            const int32_t id = ids[i];
            if (id >= 0 && g_window_class[id] != 0) {
                apply(data[id], g_window_class[id]);
                g_window_class[id] = 0;
            }
        }
    } else {
        for (size_t i = 0; i < candidates->size; ++i) {
            const int32_t id = data[i].id;
            if (id >= 0 && (size_t) id < g_window_class.size() && g_window_class[id] != 0) {
                apply(data[i], g_window_class[id]);
            }
        }
        for (int i = 0; i < window; ++i) {
            if (ids[i] >= 0) {
                g_window_class[ids[i]] = 0;
            }
        }
    }
    candidates->sorted = false;
}

int32_t sample_token_mirostat(int n_vocab, llama_token_data_array * candidates, std::mt19937 & rng, float tau,
                              float eta, int m, float * mu) {
    llama_sample_softmax(nullptr, candidates);
    const size_t size = candidates->size;
    if (size == 0) {
        return -1;
    }

    // The exponent is estimated from the tokens that can be drawn: the ratio to a zero probability
    // (a token the grammar or a bias took away) is infinite and would make the estimate not a
    // number, so truncation would stop working.
    float sum_ti_bi = 0.0f;
    float sum_ti_sq = 0.0f;
    for (size_t i = 0; i + 1 < (size_t) std::max(m, 1) && i + 1 < size && candidates->data[i + 1].p > 0.0f; ++i) {
        const float t = logf(float(i + 2) / float(i + 1));
        const float b = logf(candidates->data[i].p / candidates->data[i + 1].p);
        sum_ti_bi += t * b;
        sum_ti_sq += t * t;
    }
    const float s_hat = sum_ti_bi / sum_ti_sq;
    const float epsilon_hat = s_hat - 1.0f;
    const float k_float = powf((epsilon_hat * powf(2.0f, *mu)) / (1.0f - powf((float) n_vocab, -epsilon_hat)), 1.0f / s_hat);
    // An estimate below 1 truncates to 0 and one that is not a number (flat or degenerate lists)
    // counts as 0 too: top-k keeps every candidate for both, as it does for a count past the list.
    llama_sample_top_k(nullptr, candidates, to_count(k_float), 1);

    const int32_t token = sample_token(candidates, rng);
    for (size_t i = 0; i < candidates->size; ++i) {
        if (candidates->data[i].id == token) {
            *mu -= eta * (-log2f(candidates->data[i].p) - tau);
            break;
        }
    }
    return token;
}

int32_t sample_token_mirostat_v2(llama_token_data_array * candidates, std::mt19937 & rng, float tau, float eta,
                                 float * mu) {
    llama_sample_softmax(nullptr, candidates);
    // Cut at the first surprise above mu: a mu that is not a number is exceeded by none, so every
    // candidate stays, as with mirostat 1 and an estimate that is not a number.
    size_t keep = 0;
    while (keep < candidates->size && !(-log2f(candidates->data[keep].p) > *mu)) {
        ++keep;
    }
    candidates->size = std::max<size_t>(keep, std::min<size_t>(1, candidates->size));
    llama_sample_softmax(nullptr, candidates);

    const int32_t token = sample_token(candidates, rng);
    for (size_t i = 0; i < candidates->size; ++i) {
        if (candidates->data[i].id == token) {
            *mu -= eta * (-log2f(candidates->data[i].p) - tau);
            break;
        }
    }
    return token;
}

int32_t SampleLogits(const float * logits, const sampling_settings & s, std::mt19937 & rng,
                     const std::vector<int32_t> & sampler_order, const llama_grammar * grammar_in_use) {
    const int32_t n = std::max(0, s.n_vocab);
    g_candidates.resize((size_t) n);
    for (int32_t i = 0; i < n; ++i) {
        g_candidates[i] = { i, logits[i], 0.0f };
    }
    llama_token_data_array candidates = { g_candidates.data(), g_candidates.size(), false };

    for (const logit_bias & lb : logit_biases) {
        if (lb.token_id >= 0 && lb.token_id < n) {
            g_candidates[lb.token_id].logit += lb.bias;
        }
    }

    if (grammar_in_use != nullptr) {
        sample_grammar(file_format, n, &candidates, grammar_in_use);
    }
    if (!has_live_candidate(candidates)) {
        top_picks.clear();
        return -1;
    }

    if (s.mirostat == 1 || s.mirostat == 2) {
        if (!adapter_mirostat_mu_set) {
            adapter_mirostat_mu     = 2.0f * s.mirostat_tau;
            adapter_mirostat_mu_set = true;
        }
        sample_rep_pen(s.n_ctx, s.rep_penalty_range, s.rep_penalty, s.rep_penalty_slope, s.presence_penalty, &candidates);
        sample_temperature(&candidates, s.temp, s.smoothing_factor);
        if (s.mirostat == 1) {
            return sample_token_mirostat(n, &candidates, rng, s.mirostat_tau, s.mirostat_eta, 100, &adapter_mirostat_mu);
        }
        return sample_token_mirostat_v2(&candidates, rng, s.mirostat_tau, s.mirostat_eta, &adapter_mirostat_mu);
    }

    for (const int32_t code : sampler_order) {
        switch (code) {
            case SAMPLER_TOP_K:
                llama_sample_top_k(nullptr, &candidates, to_count(s.top_k), 1);
                break;
            case SAMPLER_TOP_A:
                sample_top_a(&candidates, s.top_a, 1);
                break;
            case SAMPLER_TOP_P:
                llama_sample_top_p(nullptr, &candidates, s.top_p, 1);
                llama_sample_min_p(nullptr, &candidates, s.min_p, 1);
                break;
            case SAMPLER_TFS:
                llama_sample_tail_free(nullptr, &candidates, s.tfs, 1);
                break;
            case SAMPLER_TYP:
                llama_sample_typical(nullptr, &candidates, s.typical_p, 1);
                break;
            case SAMPLER_TEMP:
                if (s.dynatemp_range > 0.0f) {
                    const float dynatemp_min = std::max(0.0f, s.temp - s.dynatemp_range);
                    const float dynatemp_max = std::max(0.0f, s.temp + s.dynatemp_range);
                    llama_sample_entropy(nullptr, &candidates, dynatemp_min, dynatemp_max,
                                         std::max(0.0f, s.dynatemp_exponent), s.smoothing_factor);
                } else {
                    sample_temperature(&candidates, s.temp, s.smoothing_factor);
                }
                break;
            case SAMPLER_REP_PEN:
                sample_rep_pen(s.n_ctx, s.rep_penalty_range, s.rep_penalty, s.rep_penalty_slope, s.presence_penalty,
                               &candidates);
                break;
            default:
                printf("\nSampleLogits: Unknown Sampler : %d", code);
                break;
        }
    }
    return sample_token(&candidates, rng);
}
