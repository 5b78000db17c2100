// Temperature, fixed or chosen from the list's entropy, and the quadratic smoothing both offer.
// A temperature that is not above 0 (a setting of 0, or a dynamic range ending at 0 over a list
// with one live candidate) would turn the logits into infinities and NaNs: the top candidate is
// kept alone instead, which is what a temperature approaching 0 converges to. So is one so small
// that a finite logit divided by it leaves the float range: the quotients would tie as infinities
// and the draw would no longer favour the best candidate.
#include "llama-sampling.h"

#include <cfloat>
#include <cmath>

namespace {

// Whether temp keeps every logit where dividing by it has a meaning: above 0, and not so small
// that some finite logit's quotient overflows.
bool temperature_divides(const llama_token_data_array * candidates, float temp) {
    if (!(temp > 0.0f)) {
        return false;
    }
    if (temp >= 1.0f) { // no finite logit grows
        return true;
    }
    float max_abs = 0.0f;
    for (size_t i = 0; i < candidates->size; i++) {
        const float a = fabsf(candidates->data[i].logit);
        if (a <= FLT_MAX && a > max_abs) {
            max_abs = a;
        }
    }
    return std::isfinite(max_abs / temp);
}

// Each logit x becomes h - s (x - h)^2, h the highest: the top stays, the rest fall with the
// square of their distance. A non-finite top carries all the mass already and is left as it is.
void quadratic_smoothing(llama_context * ctx, llama_token_data_array * candidates, float smoothing_factor) {
    llama_sample_softmax(ctx, candidates);
    const float h = candidates->data[0].logit;
    if (std::isfinite(h)) {
        for (size_t i = 0; i < candidates->size; i++) {
            // The top (and a logit tied with it) stays: with an infinite factor 0 x inf is NaN.
            const float x = candidates->data[i].logit;
            candidates->data[i].logit = x == h ? h : ((x - h) * -smoothing_factor) * (x - h) + h;
        }
    }
    llama_sample_softmax(ctx, candidates);
}

// Divides every logit by temp, except an infinite one: it stays above (or below) every finite logit
// at any temperature, where an infinite temp would make it NaN.
void divide_logits(llama_token_data_array * candidates, float temp) {
    for (size_t i = 0; i < candidates->size; i++) {
        float & logit = candidates->data[i].logit;
        if (!std::isinf(logit)) {
            logit /= temp;
        }
    }
}

// Soft-max of a sorted list in double precision, each p rounded to float before the division.
void softmax_sorted_double(llama_token_data_array * candidates) {
    llama_token_data * data = candidates->data;
    const double top = data[0].logit;
    if (!std::isfinite(top)) {
        llama_softmax_sorted(candidates);
        return;
    }
    double sum = 0.0;
    for (size_t i = 0; i < candidates->size; i++) {
        const float  logit = data[i].logit;
        const double e     = std::isnan(logit) ? 0.0 : std::exp((double) logit - top);
        data[i].p = (float) e;
        sum += e;
    }
    for (size_t i = 0; i < candidates->size; i++) {
        data[i].p = (float) ((double) data[i].p / sum);
    }
}

} // namespace

void llama_sample_entropy(llama_context * ctx, llama_token_data_array * candidates,
                          float min_temp, float max_temp, float exponent_val, float smoothing_factor) {
    if (candidates->size <= 1) {
        return;
    }
    const int64_t t_start_us = ggml_time_us();

    const float max_entropy = -logf(1.0f / (float) candidates->size);

    llama_sample_softmax(nullptr, candidates);

    float entropy = 0.0f;
    for (size_t i = 0; i < candidates->size; i++) {
        const float p = candidates->data[i].p;
        if (p > 0.0f) {
            entropy -= p * logf(p);
        }
    }
    const float normalized_entropy = entropy / max_entropy;
    const float dyn_temp = min_temp + (max_temp - min_temp) * powf(normalized_entropy, exponent_val);

    if (!temperature_divides(candidates, dyn_temp)) {
        llama_keep_top_candidate(candidates);
        llama_sample_time_add(ctx, t_start_us);
        return;
    }

    divide_logits(candidates, dyn_temp);
    softmax_sorted_double(candidates);

    if (smoothing_factor > 0.0f) {
        quadratic_smoothing(ctx, candidates, smoothing_factor);
    }

    llama_sample_time_add(ctx, t_start_us);
}

void llama_sample_temp(llama_context * ctx, llama_token_data_array * candidates, float temp, float smoothing_factor) {
    const int64_t t_start_us = ggml_time_us();

    if (!temperature_divides(candidates, temp)) {
        llama_keep_top_candidate(candidates);
        llama_sample_time_add(ctx, t_start_us);
        return;
    }
    divide_logits(candidates, temp);
    if (candidates->size > 1 && smoothing_factor > 0.0f) {
        quadratic_smoothing(ctx, candidates, smoothing_factor);
    }

    llama_sample_time_add(ctx, t_start_us);
}
