// Locally typical sampling: keeps the candidates whose surprise is closest to the list's entropy,
// in that order, until their mass exceeds p. The list comes out ordered by that score, unsorted.
#include "llama-sampling.h"

#include <algorithm>
#include <numeric>
#include <vector>

void llama_sample_typical(llama_context * ctx, llama_token_data_array * candidates, float p, size_t min_keep) {
    if (p >= 1.0f) {
        return;
    }
    llama_sample_softmax(nullptr, candidates);

    const int64_t t_start_us = ggml_time_us();

    llama_token_data * data = candidates->data;
    const size_t n = candidates->size;

    float entropy = 0.0f;
    for (size_t i = 0; i < n; i++) {
        if (data[i].p > 0.0f) {
            entropy += -data[i].p * logf(data[i].p);
        }
    }

    // A zero probability scores +inf and sorts last.
    std::vector<float> scores(n);
    for (size_t i = 0; i < n; i++) {
        scores[i] = fabsf(-logf(data[i].p) - entropy);
    }
    std::vector<size_t> indices(n);
    std::iota(indices.begin(), indices.end(), 0);
    std::sort(indices.begin(), indices.end(), [&](size_t a, size_t b) { return scores[a] < scores[b]; });

    float  cum_sum  = 0.0f;
    size_t last_idx = n;
    for (size_t i = 0; i < n; i++) {
        cum_sum += data[indices[i]].p;
        if (cum_sum > p && i + 1 >= min_keep) {
            last_idx = i + 1;
            break;
        }
    }

    std::vector<llama_token_data> kept(last_idx);
    for (size_t i = 0; i < last_idx; i++) {
        kept[i] = data[indices[i]];
    }
    std::copy(kept.begin(), kept.end(), data);
    candidates->size   = last_idx;
    candidates->sorted = false;

    llama_sample_time_add(ctx, t_start_us);
}
