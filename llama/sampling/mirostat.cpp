// Mirostat 1.0 and 2.0: draws that steer the surprise (-log2 p) of the chosen tokens toward tau,
// adjusting the truncation through the caller's state mu after every draw.
#include "llama-sampling.h"


#include <algorithm>
#include <climits>

namespace {

// k as a 32-bit integer; NaN and values that do not fit give the lowest one, which top-k reads
// as "keep every candidate".
int32_t truncate_to_int32(float k) {
    if (!(k >= -2147483648.0f && k < 2147483648.0f)) {
        return INT32_MIN;
    }
    return (int32_t) k;
}

// Draws X from the truncated list (the draw counts itself), then moves mu toward the target:
// mu -= eta * (surprise(X) - tau), timed apart from the draw.
llama_token draw_and_update_mu(llama_context * ctx, llama_token_data_array * candidates, float tau, float eta, float * mu) {
    const llama_token X = llama_sample_token(ctx, candidates);
    const int64_t t_start_us = ggml_time_us();

    const llama_token_data * begin = candidates->data;
    const llama_token_data * end   = begin + candidates->size;
    const llama_token_data * it = std::find_if(begin, end, [X](const llama_token_data & c) { return c.id == X; });
    if (X != -1 && it != end) {
        const float observed_surprise = -log2f(it->p);
        *mu = *mu - eta * (observed_surprise - tau);
    }

    llama_sample_time_add(ctx, t_start_us);
    return X;
}

bool has_live_candidate(const llama_token_data_array * candidates) {
    return candidates->size > 0 && candidates->data[0].p > 0.0f;
}

} // namespace

llama_token llama_sample_token_mirostat(llama_context * ctx, llama_token_data_array * candidates,
                                        float tau, float eta, int32_t m, float * mu) {
    LLAMA_ASSERT(ctx);
    const float n_vocab = (float) llama_n_vocab(llama_get_model(ctx));

    const int64_t t_start_us = ggml_time_us();

    llama_sample_softmax(nullptr, candidates);
    if (!has_live_candidate(candidates)) {
        llama_sample_time_add(ctx, t_start_us);
        return -1;
    }

    // Zipf exponent estimated from the ratios of the top m probabilities, over the tokens that can
    // be drawn: the ratio to a zero probability (a token a grammar or a bias took away) is infinite
    // and would make the estimate not a number, and truncation would stop working.
    float sum_ti_bi = 0.0f;
    float sum_ti_sq = 0.0f;
    for (int64_t i = 0; i < (int64_t) m - 1 && i < (int64_t) candidates->size - 1 && candidates->data[i + 1].p > 0.0f;
         i++) {
        const float t_i = logf(float(i + 2) / float(i + 1));
        const float b_i = logf(candidates->data[i].p / candidates->data[i + 1].p);
        sum_ti_bi += t_i * b_i;
        sum_ti_sq += t_i * t_i;
    }
    const float s_hat = sum_ti_bi / sum_ti_sq;

    const float epsilon_hat = s_hat - 1;
    const float k = powf((epsilon_hat * powf(2, *mu)) / (1 - powf(n_vocab, -epsilon_hat)), 1 / s_hat);

    llama_sample_top_k(nullptr, candidates, truncate_to_int32(k), 1);
    llama_sample_time_add(ctx, t_start_us);

    return draw_and_update_mu(ctx, candidates, tau, eta, mu);
}

llama_token llama_sample_token_mirostat_v2(llama_context * ctx, llama_token_data_array * candidates,
                                           float tau, float eta, float * mu) {
    const int64_t t_start_us = ggml_time_us();

    llama_sample_softmax(ctx, candidates);
    if (!has_live_candidate(candidates)) {
        llama_sample_time_add(ctx, t_start_us);
        return -1;
    }

    // Truncate before the first candidate more surprising than mu, keeping at least one.
    const float limit = *mu;
    const llama_token_data * begin = candidates->data;
    const llama_token_data * end   = begin + candidates->size;
    const llama_token_data * first_cut = std::find_if(begin, end,
        [limit](const llama_token_data & c) { return -log2f(c.p) > limit; });
    if (first_cut != end) {
        candidates->size = std::max<size_t>(first_cut - begin, 1);
    }

    llama_sample_softmax(ctx, candidates);
    llama_sample_time_add(ctx, t_start_us);

    return draw_and_update_mu(ctx, candidates, tau, eta, mu);
}
