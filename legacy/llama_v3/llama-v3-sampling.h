// Internal pieces of the v3 samplers that other files of the engine and the tests reach.
#pragma once

#include "llama-v3-impl.h"

#include <cstddef>
#include <random>

// In place: x becomes its log-softmax over n values (the maximum is the first of equal maxima, the
// sum single precision in order). Nothing for n of 0.
void llama_v3_log_softmax(float * x, size_t n);

// The index drawn from `rng` by the candidates' probabilities p (normalised here in double); a
// single candidate is chosen without drawing.
size_t llama_v3_sample_index(std::mt19937 & rng, const llama_v3_token_data_array * candidates);

// Adds the microseconds from construction to destruction to the context's sampling total; records
// nothing without a context.
class llama_v3_sample_timer {
public:
    explicit llama_v3_sample_timer(llama_v3_context * ctx) : ctx_(ctx), t_start_us_(ctx ? ggml_v3_time_us() : 0) {}
    ~llama_v3_sample_timer() {
        if (ctx_) {
            ctx_->t_sample_us += ggml_v3_time_us() - t_start_us_;
        }
    }
    llama_v3_sample_timer(const llama_v3_sample_timer &) = delete;
    llama_v3_sample_timer & operator=(const llama_v3_sample_timer &) = delete;

private:
    llama_v3_context * ctx_;
    int64_t t_start_us_;
};
