// The adapter's sampling pipeline: one logit row in, one token id out. It builds the candidate
// list, adds the request's logit biases, applies the grammar filter, then runs a mirostat sampler
// or the request's sampler order (the engine's truncating samplers and the adapter's own
// repetition penalty, top-a and temperature) and draws. The same pipeline serves every format.
#pragma once

#include "llama.h"

#include <cstdint>
#include <random>
#include <vector>

// The settings of one draw, from the adapter's parameter record (top_a from the request).
struct sampling_settings {
    int32_t n_ctx             = 0;
    int32_t n_vocab           = 0;
    int32_t rep_penalty_range = 1;
    float   rep_penalty       = 1.0f;
    float   rep_penalty_slope = 1.0f;
    float   presence_penalty  = 0.0f;
    float   top_k             = 0.0f;
    float   top_a             = 0.0f;
    float   top_p             = 1.0f;
    float   min_p             = 0.0f;
    float   typical_p         = 1.0f;
    float   tfs               = 1.0f;
    float   temp              = 1.0f;
    int32_t mirostat          = 0;
    float   mirostat_tau      = 5.0f;
    float   mirostat_eta      = 0.1f;
    float   dynatemp_range    = 0.0f;
    float   dynatemp_exponent = 1.0f;
    float   smoothing_factor  = 0.0f;
};

// Draws the next token from logits[0 .. n_vocab) under the settings, the sampler order (codes of
// qlfn_samplers) and the grammar (null for none). Reads logit_biases and last_n_tokens, writes
// top_picks and the mirostat state. -1 when no candidate can be drawn (every logit -inf or not a
// number, as a grammar that accepts nothing leaves them).
int32_t SampleLogits(const float * logits, const sampling_settings & s, std::mt19937 & rng,
                     const std::vector<int32_t> & sampler_order, const llama_grammar * grammar_in_use);

// The pieces, exposed for their tests. Each edits the candidate list in place.
int32_t sample_token(llama_token_data_array * candidates, std::mt19937 & rng);
int32_t sample_token_mirostat(int n_vocab, llama_token_data_array * candidates, std::mt19937 & rng, float tau,
                              float eta, int m, float * mu);
int32_t sample_token_mirostat_v2(llama_token_data_array * candidates, std::mt19937 & rng, float tau, float eta,
                                 float * mu);
void sample_top_a(llama_token_data_array * candidates, float a, size_t min_keep);
void sample_temperature(llama_token_data_array * candidates, float temp, float smoothing_factor);
void sample_rep_pen(int n_ctx, int rep_penalty_range, float rep_penalty, float rep_penalty_slope,
                    float presence_penalty, llama_token_data_array * candidates);
