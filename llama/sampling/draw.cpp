// Drawing one token: greedy choice and the random draw with the standard discrete distribution
// over the soft-max probabilities, and seeding the context's generator.
#include "llama-sampling.h"

#include <ctime>
#include <random>
#include <vector>

namespace {

constexpr uint32_t seed_from_time = 0xFFFFFFFF;

} // namespace

void llama_set_rng_seed(llama_context * ctx, uint32_t seed) {
    // The clock is read in whole seconds, so two contexts seeded this way within the same second
    // get the same sequence.
    if (seed == seed_from_time) {
        seed = (uint32_t) time(nullptr);
    }
    ctx->rng.seed(seed);
}

llama_token llama_sample_token_greedy(llama_context * ctx, llama_token_data_array * candidates) {
    // An empty list has no element to index, so it returns before any time or count is recorded.
    if (candidates->size == 0) {
        return -1;
    }
    const int64_t t_start_us = ggml_time_us();

    const llama_token_data & best = candidates->data[llama_best_candidate(candidates)];
    // A best logit of -inf or NaN means that no candidate can be chosen, and -1 reports it.
    const llama_token result = llama_logit_is_live(best.logit) ? best.id : -1;

    llama_sample_time_add(ctx, t_start_us);
    if (ctx != nullptr && result != -1) {
        ctx->n_sample++;
    }
    return result;
}

llama_token llama_sample_token_with_rng(llama_context * ctx, llama_token_data_array * candidates, std::mt19937 & rng) {
    LLAMA_ASSERT(ctx);
    const int64_t t_start_us = ggml_time_us();

    // The null context keeps the soft-max from charging its time to ctx; the interval started
    // above already covers it.
    llama_sample_softmax(nullptr, candidates);
    // The first candidate has the highest p, so if it is not above 0 there is no mass to draw
    // from. The negated test also catches NaN.
    if (candidates->size == 0 || !(candidates->data[0].p > 0.0f)) {
        llama_sample_time_add(ctx, t_start_us);
        return -1;
    }

    std::vector<double> probs(candidates->size);
    for (size_t i = 0; i < candidates->size; i++) {
        probs[i] = candidates->data[i].p;
    }
    std::discrete_distribution<> dist(probs.begin(), probs.end());
    // The distribution yields a position in the sorted list, not a token, hence the lookup of the
    // id.
    const llama_token result = candidates->data[dist(rng)].id;

    llama_sample_time_add(ctx, t_start_us);
    ctx->n_sample++;
    return result;
}

llama_token llama_sample_token(llama_context * ctx, llama_token_data_array * candidates) {
    LLAMA_ASSERT(ctx);
    // Each draw advances the context's own generator, so results repeat only from the same seed
    // and the same sequence of draws.
    return llama_sample_token_with_rng(ctx, candidates, ctx->rng);
}
