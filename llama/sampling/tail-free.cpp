// Tail-free sampling: cuts the list where the curvature of the sorted probabilities (their second
// differences, normalised to sum 1) has accumulated past z.
#include "llama-sampling.h"

#include <vector>

// The cut only shrinks size, after a soft-max has put the list in descending order, which the
// differences between neighbours rely on. Lists of one or two have no second difference and are
// left alone.
void llama_sample_tail_free(llama_context * ctx, llama_token_data_array * candidates, float z, size_t min_keep) {
    if (z >= 1.0f || candidates->size <= 2) {
        return;
    }
    llama_sample_softmax(nullptr, candidates);

    const int64_t t_start_us = ggml_time_us();

    const llama_token_data * data = candidates->data;
    const size_t n = candidates->size;

    std::vector<float> first_derivatives(n - 1);
    for (size_t i = 0; i < n - 1; i++) {
        first_derivatives[i] = data[i].p - data[i + 1].p;
    }
    std::vector<float> second_derivatives(n - 2);
    for (size_t i = 0; i < n - 2; i++) {
        second_derivatives[i] = fabsf(first_derivatives[i] - first_derivatives[i + 1]);
    }

    float sum = 0.0f;
    for (float d : second_derivatives) {
        sum += d;
    }
    // A nearly straight or flat curve has no usable sum to divide by, so every position weighs the
    // same.
    if (sum > 1e-6f) {
        for (float & d : second_derivatives) {
            d /= sum;
        }
    } else {
        for (float & d : second_derivatives) {
            d = 1.0f / (float) (n - 2);
        }
    }

    float  cum_sum  = 0.0f;
    size_t last_idx = n;
    for (size_t i = 0; i < second_derivatives.size(); i++) {
        cum_sum += second_derivatives[i];
        // Entry i is dropped too, hence i >= min_keep. For p 0.5, 0.3, 0.15, 0.05 the weights are
        // 0.5 and 0.5; z 0.9 is passed at i = 1, leaving one.
        if (cum_sum > z && i >= min_keep) {
            last_idx = i;
            break;
        }
    }
    candidates->size = last_idx;

    llama_sample_time_add(ctx, t_start_us);
}
