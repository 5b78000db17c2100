// Min-p: keeps the candidates whose probability is at least p times the best one's. The test is on
// logits (logit >= best + log p), so an unsorted list needs neither a soft-max nor a sort when
// enough candidates pass.
#include "llama-sampling.h"

#include <algorithm>
#include <cfloat>
#include <vector>

void llama_sample_min_p(llama_context * ctx, llama_token_data_array * candidates, float p, size_t min_keep) {
    if (!(p > 0.0f) || candidates->size == 0) {
        return;
    }
    const int64_t t_start_us = ggml_time_us();

    llama_token_data * data = candidates->data;
    if (!candidates->sorted) {
        float max_logit = -FLT_MAX;
        for (size_t i = 0; i < candidates->size; i++) {
            max_logit = std::max(max_logit, data[i].logit);
        }
        const float min_logit = max_logit + logf(p);

        std::vector<llama_token_data> kept;
        for (size_t i = 0; i < candidates->size; i++) {
            if (data[i].logit >= min_logit) {
                kept.push_back(data[i]);
            }
        }
        // An empty result would empty the list (min_keep 0 and p above 1); the sorted path below
        // always keeps the best candidate.
        if (!kept.empty() && kept.size() >= min_keep) {
            std::copy(kept.begin(), kept.end(), data);
            candidates->size = kept.size();
            llama_sample_time_add(ctx, t_start_us);
            return;
        }
        std::sort(data, data + candidates->size, llama_logit_order());
        candidates->sorted = true;
    }

    const float min_logit = data[0].logit + logf(p);
    size_t i = 1;
    for (; i < candidates->size; i++) {
        // NaN fails the comparison and is cut like any logit below the threshold.
        if (!(data[i].logit >= min_logit) && i >= min_keep) {
            break;
        }
    }
    candidates->size = i;

    llama_sample_time_add(ctx, t_start_us);
}
