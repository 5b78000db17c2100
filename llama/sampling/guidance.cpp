// Classifier-free guidance: the logits of a context and of its guidance context (the same text
// after a negative or empty preamble) are mixed as log-probabilities.
#include "llama-sampling.h"


#include <algorithm>

void llama_log_softmax(float * array, size_t size) {
    if (size == 0) {
        return;
    }
    const float max_l = *std::max_element(array, array + size);
    float sum = 0.0f;
    for (size_t i = 0; i < size; i++) {
        const float p = expf(array[i] - max_l);
        sum += p;
        array[i] = p;
    }
    for (size_t i = 0; i < size; i++) {
        array[i] = logf(array[i] / sum);
    }
}

void llama_sample_apply_guidance(llama_context * ctx, float * logits, float * logits_guidance, float scale) {
    LLAMA_ASSERT(ctx);
    const int64_t t_start_us = ggml_time_us();
    const size_t n_vocab = (size_t) llama_n_vocab(llama_get_model(ctx));

    llama_log_softmax(logits, n_vocab);
    llama_log_softmax(logits_guidance, n_vocab);

    for (size_t i = 0; i < n_vocab; i++) {
        logits[i] = scale * (logits[i] - logits_guidance[i]) + logits_guidance[i];
    }

    llama_sample_time_add(ctx, t_start_us);
}
