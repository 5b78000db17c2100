// One token step of the generation loop: lower what must not appear, draw with the sampling
// pipeline, advance the grammar, stream the token's text and check the stop conditions. The
// sampled id joins batch_tokens, to be evaluated at the start of the next pass.
#pragma once

#include "generate/request.h"

#include <cstdint>
#include <random>
#include <vector>

// What the steps of one request share.
struct token_step_state {
    std::mt19937         rng;
    std::vector<int32_t> batch_tokens;
    bool                 has_started_sampling = false;
    double               prompt_time_s        = 0.0;
    int32_t              n_sampled            = 0; // tokens drawn by this request
    size_t               stop_search_from     = 0; // bytes of stream_output no stop text can still end in
    size_t               max_stop_len         = 0;
};

// Runs one step on the logits of the last evaluation.
void run_token_step(const request_state & rq, token_step_state & st, float * logits_row);

// The index of the first stop text (in list order) that occurs in output ending after its first
// `from` bytes, or -1.
int32_t find_stop_text(const std::string & output, size_t from);
