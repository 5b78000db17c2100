// The inference context record. Samplers and grammar functions read its random generator and
// add their time and draw count to its counters; the runtime owns everything else in it.
#pragma once

#include "llama.h"

#include <cstdint>
#include <random>

struct llama_context {
    const llama_model * model = nullptr; // not owned

    std::mt19937 rng; // seeded with the context's resolved seed

    bool    first_eval_done  = false;
    int64_t t_start_us       = 0;
    int64_t t_load_us        = 0;
    int64_t t_sample_us      = 0; // every sampler given this context adds its time here
    int64_t t_p_eval_us      = 0;
    int64_t t_eval_us        = 0;
    int64_t t_queue_start_us = 0;
    int64_t queued_tokens    = 0;
    int32_t n_sample         = 0; // tokens drawn
    int32_t n_p_eval         = 0;
    int32_t n_eval           = 0;
};
