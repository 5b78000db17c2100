/*
 * Fills the vocabulary before building the context on the model, then seeds it.
 */
#include "v3-test-vocab.h"

test_vocab_context::test_vocab_context(const test_vocab_entries & entries, uint32_t seed)
    : model(std::make_unique<llama_v3_model>()) {
    model->vocab = make_test_vocab(entries);
    ctx = std::make_unique<llama_v3_context>(*model);
    ctx->rng.seed(seed);
}
