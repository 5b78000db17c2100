// Classifier-free guidance: the logits of a context and of its guidance context (the same text
// after a negative or empty preamble) are mixed as log-probabilities.
#include "llama-sampling.h"


#include <algorithm>
#include <cfloat>

void llama_log_softmax(float * array, size_t size) {
    if (size == 0) {
        return;
    }
    const float max_l = *std::max_element(array, array + size);
    // Far below the top, exp falls below the normal floats and reaches 0 at a distance of about
    // 104, where log(p / sum) would be -inf: such an entry keeps its (negative) distance instead,
    // and its log-probability is taken from that.
    float sum = 0.0f;
    for (size_t i = 0; i < size; i++) {
        const float d = array[i] - max_l;
        const float p = expf(d);
        sum += p;
        array[i] = p >= FLT_MIN ? p : d;
    }
    const float log_sum = logf(sum);
    for (size_t i = 0; i < size; i++) {
        array[i] = array[i] >= 0.0f ? logf(array[i] / sum) : array[i] - log_sum;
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
