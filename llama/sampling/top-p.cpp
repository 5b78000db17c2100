// Top-p (nucleus): keeps the shortest prefix of the sorted list whose probability mass reaches p.
#include "llama-sampling.h"

void llama_sample_top_p(llama_context * ctx, llama_token_data_array * candidates, float p, size_t min_keep) {
    if (p >= 1.0f) {
        return;
    }
    llama_sample_softmax(ctx, candidates);

    const int64_t t_start_us = ggml_time_us();

    float  cum_sum  = 0.0f;
    size_t last_idx = candidates->size;
    for (size_t i = 0; i < candidates->size; i++) {
        cum_sum += candidates->data[i].p;
        if (cum_sum >= p && i + 1 >= min_keep) {
            last_idx = i + 1;
            break;
        }
    }
    candidates->size = last_idx;

    llama_sample_time_add(ctx, t_start_us);
}
