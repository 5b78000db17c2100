// What the samplers share: the candidate order (NaN below -inf, so no sort meets an inconsistent
// comparison), the time accounting against the context, the soft-max of an already sorted list,
// and the step that keeps only the best candidate when a temperature cannot be applied.
#pragma once

#include "llama.h"
#include "llama-impl.h"
#include "runtime/llama-context.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

// Logit a ranks before logit b: higher first, NaN last (NaNs tie with each other).
inline bool llama_logit_ranks_before(float a, float b) {
    return a > b || (std::isnan(b) && !std::isnan(a));
}

struct llama_logit_order {
    bool operator()(const llama_token_data & a, const llama_token_data & b) const {
        return llama_logit_ranks_before(a.logit, b.logit);
    }
};

// Adds the time since t_start_us to the context's sampling time; a null ctx keeps no account.
inline void llama_sample_time_add(llama_context * ctx, int64_t t_start_us) {
    if (ctx != nullptr) {
        ctx->t_sample_us += ggml_time_us() - t_start_us;
    }
}

// A logit a draw can pick from: finite or +inf.
inline bool llama_logit_is_live(float logit) {
    return logit > -INFINITY;
}

// Soft-max over a list sorted by llama_logit_order, in single precision. A +inf top shares the
// mass among the +inf candidates; a top that is -inf or NaN (nothing live) leaves every p at 0.
void llama_softmax_sorted(llama_token_data_array * candidates);

// Keeps only the best candidate (the first of the highest logits), with p 1, as a sorted list of
// one. Used where dividing by a temperature of 0 would leave nothing to rank.
void llama_keep_top_candidate(llama_token_data_array * candidates);

// The first of the highest logits, or size when the list is empty.
size_t llama_best_candidate(const llama_token_data_array * candidates);
