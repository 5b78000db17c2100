// Repetition, frequency and presence penalties over the ids of a token history. The list may hold
// a whole vocabulary while the history holds a few dozen ids: a bit set over the history's id range
// answers "was this id seen" for every candidate, and only the hits look up their count.
#include "llama-sampling.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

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
    llama_token lowest = last_tokens[0];
    llama_token highest = last_tokens[0];
    for (size_t i = 0; i < penalty_last_n; i++) {
        token_count[last_tokens[i]]++;
        lowest  = std::min(lowest, last_tokens[i]);
        highest = std::max(highest, last_tokens[i]);
    }
    // Whether an id was seen, through a bit set when the history's ids span at most a vocabulary
    // (wider spans ask the map for every candidate).
    const uint64_t range = (uint64_t) ((int64_t) highest - lowest) + 1;
    const bool use_bits = range <= (1u << 20);
    std::vector<uint64_t> seen(use_bits ? (range + 63) / 64 : 0, 0);
    for (const auto & entry : token_count) {
        if (use_bits) {
            const uint64_t bit = (uint64_t) ((int64_t) entry.first - lowest);
            seen[bit / 64] |= uint64_t(1) << (bit % 64);
        }
    }

    llama_token_data * data = candidates->data;
    const size_t n = candidates->size;
    const uint64_t * bits = seen.data();
    for (size_t i = 0; i < n; i++) {
        const llama_token id = data[i].id;
        if (use_bits) {
            const uint64_t bit = (uint64_t) ((int64_t) id - lowest); // below lowest wraps past range
            if (bit >= range || (bits[bit / 64] >> (bit % 64) & 1) == 0) {
                continue;
            }
        }
        const auto it = token_count.find(id);
        if (it == token_count.end()) {
            continue;
        }
        const int count = it->second;
        float & logit = data[i].logit;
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
