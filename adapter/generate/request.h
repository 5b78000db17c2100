// One text request, phase by phase: the set-up turns the request record into the working state
// (stop and ban lists, biases, grammar, images, settings, the prompt ids cut to fit), context
// reuse keeps what the engine context already holds, and the loop evaluates the prompt and runs
// a token step per generated token. gpttype_generate runs them in this order.
#pragma once

#include "qlfn-text.h"

#include <cstdint>
#include <string>
#include <vector>

// What the set-up hands to the later phases.
struct request_state {
    std::vector<int32_t> prompt_tokens;  // memory, image positions and prompt; reuse removes what it keeps
    int32_t              n_ctx     = 0;  // the request's context size
    int32_t              n_predict = 0;  // the token budget, kept below the context size
    bool                 show_progress       = true;
    bool                 stream_tokens       = false;
    bool                 eos_allowed         = false;
    bool                 eos_ignored         = false;
    bool                 show_special_tokens = false;
    float                top_a               = 0.0f;
    std::vector<int32_t> sampler_order;  // qlfn_samplers codes
};

// The request set-up; throws what tokenising throws (a text the tokenizer cannot take).
void setup_request(const generation_inputs & inputs, request_state & rq);

// Replaces the active grammar by the grammar of text (none for an empty or invalid text).
void reload_grammar(const std::string & text);

// Context reuse: keeps the longest usable part of what the engine context holds and leaves in
// rq.prompt_tokens only the ids still to be evaluated (n_past counts the kept positions).
void reuse_context(request_state & rq, int32_t token_budget);

// The evaluation loop and the end of the request.
generation_outputs run_generation(request_state & rq);

// Debug texts: "'text (id)', " per id with newlines shown as \n; a text without BEL bytes.
std::string tok_vec_to_debug_text(const std::vector<int32_t> & ids);
std::string strip_bell_characters(const std::string & text);

// The whole request behind the exported generate.
generation_outputs gpttype_generate(const generation_inputs & inputs);
