// Repetition, frequency and presence penalties over the ids of a token history.
#include "llama-sampling.h"

#include <unordered_map>

void llama_sample_repetition_penalties(llama_context * ctx, llama_token_data_array * candidates,
                                       const llama_token * last_tokens, size_t penalty_last_n,
                                       float penalty_repeat, float penalty_freq, float penalty_present) {
    if (penalty_last_n == 0) {
        return;
    }
    if (penalty_repeat == 0.0f) {
        // Dividing by it would make every penalised positive logit +inf.
        llama_log_warn("%s: penalty_repeat 0 is not a penalty; applying none instead\n", __func__);
        penalty_repeat = 1.0f;
    }
    if (penalty_repeat == 1.0f && penalty_freq == 0.0f && penalty_present == 0.0f) {
        return;
    }
    const int64_t t_start_us = ggml_time_us();

    std::unordered_map<llama_token, int> token_count;
    for (size_t i = 0; i < penalty_last_n; i++) {
        token_count[last_tokens[i]]++;
    }

    for (size_t i = 0; i < candidates->size; i++) {
        const auto it = token_count.find(candidates->data[i].id);
        if (it == token_count.end()) {
            continue;
        }
        const int count = it->second;
        float & logit = candidates->data[i].logit;
        if (logit <= 0.0f) {
            logit *= penalty_repeat;
        } else {
            logit /= penalty_repeat;
        }
        logit -= (float) count * penalty_freq + penalty_present;
    }
    candidates->sorted = false;

    llama_sample_time_add(ctx, t_start_us);
}
