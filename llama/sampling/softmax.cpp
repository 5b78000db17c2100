// Soft-max over the candidate list, and the two helpers built on the same order: the best
// candidate and keeping it alone.
#include "llama-sampling.h"

#include <algorithm>

// Probabilities are written in place, relative to the logit at index 0, so llama_softmax_sorted
// needs a non-empty list with its highest logit first. llama_sample_softmax ensures both and sorts
// only while the sorted flag is unset, so code that disturbs the order must clear that flag. The
// best-candidate scan works on unsorted lists too.
void llama_softmax_sorted(llama_token_data_array * candidates) {
    llama_token_data * data = candidates->data;
    const size_t n = candidates->size;
    const float top = data[0].logit;

    if (!std::isfinite(top)) {
        // exp(logit - top) would be NaN for every candidate.
        size_t n_inf = 0;
        // Tied +inf logits share the mass: two of them get 0.5 each, the rest 0. Under a -inf or
        // NaN top, n_inf stays 0 and every p becomes 0.
        if (top == INFINITY) {
            while (n_inf < n && data[n_inf].logit == INFINITY) {
                n_inf++;
            }
        }
        for (size_t i = 0; i < n; i++) {
            data[i].p = i < n_inf ? 1.0f / (float) n_inf : 0.0f;
        }
        return;
    }

    float sum = 0.0f;
    for (size_t i = 0; i < n; i++) {
        const float logit = data[i].logit;
        // The top's exponent is 0, so sum is at least 1: logits 2 and 1 give 1 and 0.368, then
        // 0.731 and 0.269.
        const float e = std::isnan(logit) ? 0.0f : expf(logit - top);
        data[i].p = e;
        sum += e;
    }
    for (size_t i = 0; i < n; i++) {
        data[i].p /= sum;
    }
}

void llama_sample_softmax(llama_context * ctx, llama_token_data_array * candidates) {
    if (candidates->size == 0) {
        return;
    }
    const int64_t t_start_us = ggml_time_us();

    if (!candidates->sorted) {
        std::sort(candidates->data, candidates->data + candidates->size, llama_logit_order());
        candidates->sorted = true;
    }
    llama_softmax_sorted(candidates);

    llama_sample_time_add(ctx, t_start_us);
}

size_t llama_best_candidate(const llama_token_data_array * candidates) {
    if (candidates->size == 0) {
        return 0;
    }
    size_t best = 0;
    for (size_t i = 1; i < candidates->size; i++) {
        if (llama_logit_ranks_before(candidates->data[i].logit, candidates->data[best].logit)) {
            best = i;
        }
    }
    return best;
}

void llama_keep_top_candidate(llama_token_data_array * candidates) {
    if (candidates->size == 0) {
        return;
    }
    const size_t best = llama_best_candidate(candidates);
    std::swap(candidates->data[0], candidates->data[best]);
    candidates->data[0].p = 1.0f;
    candidates->size   = 1;
    candidates->sorted = true;
}
