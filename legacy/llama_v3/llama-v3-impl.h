// PROVISIONAL (v3tok): the records v3eng owns, reduced to the fields the samplers, grammar and
// tokenizer read, until v3eng's header lands.
#pragma once

#include "llama_v3.h"

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

struct llama_v3_vocab {
    using id    = int32_t;
    using token = std::string;
    using ttype = int;

    struct token_score {
        token tok;
        float score;
    };

    std::unordered_map<token, id> token_to_id;
    std::vector<token_score>      id_to_token;
};

struct llama_v3_model {
    llama_v3_vocab vocab;
};

struct llama_v3_context {
    explicit llama_v3_context(const llama_v3_model & m) : model(m) {}

    std::mt19937 rng;
    int64_t t_sample_us = 0;
    int32_t n_sample    = 0;
    const llama_v3_model & model;
    std::vector<float> logits;
};

enum llama_v3_log_level { LLAMA_V3_LOG_LEVEL_ERROR = 2, LLAMA_V3_LOG_LEVEL_WARN = 3, LLAMA_V3_LOG_LEVEL_INFO = 4 };
void llama_v3_log_internal(int level, const char * format, ...) __attribute__((format(printf, 2, 3)));
