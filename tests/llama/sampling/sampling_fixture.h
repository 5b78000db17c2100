// Candidate lists for the sampler tests: ids equal to their position, so an output's ids show
// where each candidate came from, and probabilities preset to a value no soft-max produces, so
// a stale p is visible. A bare context record and model give the samplers their generator,
// counters and vocabulary size.
#pragma once

#include "llama.h"
#include "model/llama-model.h"
#include "runtime/llama-context.h"
#include "nonfinite-softmax.h"

#include <cmath>
#include <cstdint>
#include <vector>

constexpr float stale_p = -1.0f;

struct candidate_list {
    std::vector<llama_token_data> data;
    llama_token_data_array        array;

    explicit candidate_list(const std::vector<float> & logits, bool sorted = false) {
        for (size_t i = 0; i < logits.size(); i++) {
            data.push_back({ (llama_token) i, logits[i], stale_p });
        }
        array = { data.data(), data.size(), sorted };
    }
    llama_token_data_array * get() { return &array; }

    std::vector<llama_token> ids() const {
        std::vector<llama_token> out;
        for (size_t i = 0; i < array.size; i++) {
            out.push_back(array.data[i].id);
        }
        return out;
    }
};

// A model record that only knows its vocabulary size, and a context over it.
struct bare_context {
    llama_model   model;
    llama_context ctx;
    explicit bare_context(uint32_t n_vocab = 32) {
        model.hparams.n_vocab = n_vocab;
        ctx.model = &model;
    }
    llama_context * get() { return &ctx; }
};
