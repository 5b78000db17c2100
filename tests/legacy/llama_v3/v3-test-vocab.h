// Tiny vocabularies and contexts for the v3 engine's tokenizer, sampler and grammar tests, built
// in memory: entries given as (text, score) in id order.
#pragma once

#include "llama-v3-impl.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

using test_vocab_entries = std::vector<std::pair<std::string, float>>;

// As the loader fills it: a text that occurs twice maps to its later id.
inline llama_v3_vocab make_test_vocab(const test_vocab_entries & entries) {
    llama_v3_vocab vocab;
    for (const auto & [text, score] : entries) {
        vocab.token_to_id[text] = static_cast<llama_v3_vocab::id>(vocab.id_to_token.size());
        vocab.id_to_token.push_back({text, score});
    }
    return vocab;
}

// A model holding only a vocabulary, and a context on it seeded with `seed`.
struct test_vocab_context {
    test_vocab_context(const test_vocab_entries & entries, uint32_t seed);

    std::unique_ptr<llama_v3_model> model;
    std::unique_ptr<llama_v3_context> ctx;
};
