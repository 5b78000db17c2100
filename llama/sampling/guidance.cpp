// Classifier-free guidance: the logits of a context and of its guidance context (the same text
// after a negative or empty preamble) are mixed as log-probabilities.
#include "llama-sampling.h"


#include <cfloat>

void llama_log_softmax(float * array, size_t size) {
    if (size == 0) {
        return;
    }
    // The top over the entries that are numbers: a NaN stays NaN on its own instead of making the
    // sum, and so every entry, NaN.
    float max_l = -INFINITY;
    size_t n_inf = 0;
    for (size_t i = 0; i < size; i++) {
        max_l = array[i] > max_l ? array[i] : max_l;
        n_inf += array[i] == INFINITY;
    }
    if (max_l == INFINITY) {
        // exp(inf - inf) has no value: the +inf entries share the whole mass, as in the soft-max.
        const float log_share = -logf((float) n_inf);
        for (size_t i = 0; i < size; i++) {
            if (!std::isnan(array[i])) {
                array[i] = array[i] == INFINITY ? log_share : -INFINITY;
            }
        }
        return;
    }
    if (max_l == -INFINITY) {
        return; // no entry has any mass: the -inf entries stay -inf
    }
    // Far below the top, exp falls below the normal floats and reaches 0 at a distance of about
    // 104, where log(p / sum) would be -inf: such an entry keeps its (negative) distance instead,
    // and its log-probability is taken from that.
    float sum = 0.0f;
    for (size_t i = 0; i < size; i++) {
        const float d = array[i] - max_l;
        const float p = expf(d);
        sum += std::isnan(p) ? 0.0f : p;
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
