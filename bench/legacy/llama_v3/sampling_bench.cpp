// The v3 engine's per-token host work: the candidate pipeline over a 32000-entry vocabulary (soft-max
// with its sort, top-k, top-p, random choice), the grammar filter over the same vocabulary, and the
// tokenizer over prose. Reported as candidates or bytes per second.
#include "llama-v3-grammar.h"
#include "llama-v3-sampling.h"
#include "llama-v3-vocab.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds seeded random inputs once per benchmark and times the sampling, grammar and tokenizer
// calls on them directly, without a model. The candidate benchmarks copy a pristine list in each
// iteration because the calls modify it in place, so that copy is part of the measured time. The
// grammar and tokenizer benchmarks share one synthetic vocabulary.
constexpr int k_n_vocab = 32000;

std::vector<llama_v3_token_data> random_logits(uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    std::vector<llama_v3_token_data> out(k_n_vocab);
    for (int i = 0; i < k_n_vocab; i++) {
        // Ids ascend while logits are random, so the list starts unsorted; the probability is left
        // at 0 for soft-max to fill in.
        out[i] = {i, normal(rng), 0.0f};
    }
    return out;
}

// Texts of a vocabulary shaped like LLaMA's: control tokens, 256 bytes, then letter runs of 2 to 6.
llama_v3_vocab prose_vocab() {
    llama_v3_vocab vocab;
    auto add = [&](const std::string & text, float score) {
        // The id is the size before the push, so these two statements must keep their order.
        vocab.token_to_id[text] = static_cast<llama_v3_token>(vocab.id_to_token.size());
        vocab.id_to_token.push_back({text, score});
    };
    add("", 0.0f);
    add("", 0.0f);
    add("", 0.0f);
    for (int b = 0; b < 256; b++) {
        // Three entries come before the bytes, so byte b gets id b + 3: 'a' (97) is id 100.
        add(std::string(1, static_cast<char>(b)), -1000.0f);
    }
    std::mt19937 rng(7);
    const char * letters = "etaoinshrdlucmfwyp ";
    while (vocab.id_to_token.size() < k_n_vocab) {
        std::string text;
        const int len = 2 + static_cast<int>(rng() % 5);
        for (int i = 0; i < len; i++) {
            // 19 is the number of characters in letters, including the space.
            text += letters[rng() % 19];
        }
        // The score is the negated id, from -259 for the first run down to -31999. Runs can
        // repeat, as only 361 two-character ones exist; token_to_id then keeps the latest id,
        // while id_to_token keeps every entry.
        add(text, -static_cast<float>(vocab.id_to_token.size()));
    }
    return vocab;
}

void BM_Softmax_TopK_TopP_Sample(benchmark::State & state) {
    const auto logits = random_logits(1);
    std::mt19937 rng(3);
    for (auto _ : state) {
        std::vector<llama_v3_token_data> cands = logits;
        // The array points into cands, and false marks it as unsorted.
        llama_v3_token_data_array array = {cands.data(), cands.size(), false};
        llama_v3_sample_top_k(nullptr, &array, 40, 1);
        llama_v3_sample_top_p(nullptr, &array, 0.95f, 1);
        // Cutting the list leaves probabilities that sum to less than 1; this pass normalises them
        // over the survivors before the draw.
        llama_v3_sample_softmax(nullptr, &array);
        benchmark::DoNotOptimize(llama_v3_sample_index(rng, &array));
    }
    // Counts the 32000 candidates that go in, not the at most 40 left after top-k.
    state.SetItemsProcessed(state.iterations() * k_n_vocab);
}
BENCHMARK(BM_Softmax_TopK_TopP_Sample);

void BM_SoftmaxFullSort(benchmark::State & state) {
    const auto logits = random_logits(2);
    for (auto _ : state) {
        std::vector<llama_v3_token_data> cands = logits;
        llama_v3_token_data_array array = {cands.data(), cands.size(), false};
        // With no top-k before it, soft-max has to sort all 32000 candidates.
        llama_v3_sample_softmax(nullptr, &array);
        benchmark::DoNotOptimize(array.data[0].p);
    }
    state.SetItemsProcessed(state.iterations() * k_n_vocab);
}
BENCHMARK(BM_SoftmaxFullSort);

void BM_GrammarFilter(benchmark::State & state) {
    const llama_v3_vocab vocab = prose_vocab();
    // Words of letters separated by single spaces: most candidates pass the first character.
    std::vector<llama_v3_grammar_element> word = {
        {LLAMA_V3_GRETYPE_CHAR, 'a'},   {LLAMA_V3_GRETYPE_CHAR_RNG_UPPER, 'z'},
        {LLAMA_V3_GRETYPE_RULE_REF, 0}, {LLAMA_V3_GRETYPE_ALT, 0},
        {LLAMA_V3_GRETYPE_CHAR, ' '},   {LLAMA_V3_GRETYPE_RULE_REF, 0},
        {LLAMA_V3_GRETYPE_ALT, 0},      {LLAMA_V3_GRETYPE_END, 0}};
    // One rule, index 0, which is also the start: a letter a to z then itself, or a space then
    // itself, or nothing. Each reference follows a consumed character, so the recursion isn't
    // left-recursive.
    const llama_v3_grammar_element * rules[] = {word.data()};
    std::unique_ptr<llama_v3_grammar, void (*)(llama_v3_grammar *)> grammar(llama_v3_grammar_init(rules, 1, 0),
                                                                            llama_v3_grammar_free);
    std::vector<llama_v3_token_data> base(k_n_vocab);
    for (int i = 0; i < k_n_vocab; i++) {
        base[i] = {i, 0.0f, 0.0f};
    }
    for (auto _ : state) {
        std::vector<llama_v3_token_data> cands = base;
        llama_v3_token_data_array array = {cands.data(), cands.size(), false};
        // No token is accepted into the grammar, so each iteration filters from the start state.
        llama_v3_grammar_sample_vocab(vocab, &array, grammar.get());
        benchmark::DoNotOptimize(cands[100].logit);
    }
    state.SetItemsProcessed(state.iterations() * k_n_vocab);
}
BENCHMARK(BM_GrammarFilter)->Unit(benchmark::kMillisecond);

void BM_Tokenize(benchmark::State & state) {
    const llama_v3_vocab vocab = prose_vocab();
    std::mt19937 rng(9);
    std::string text;
    const char * letters = "etaoinshrdlucmfwyp ";
    // Adds one byte at a time, so the text ends at exactly 65536 bytes, drawn from the same
    // letters as the vocabulary's runs.
    while (text.size() < 64 * 1024) {
        text += letters[rng() % 19];
    }
    for (auto _ : state) {
        // Constructing the tokenizer and growing ids from empty are both part of the measured
        // time.
        llama_v3_tokenizer tokenizer(vocab);
        std::vector<llama_v3_token> ids;
        tokenizer.tokenize(text, ids);
        benchmark::DoNotOptimize(ids.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Tokenize)->Unit(benchmark::kMillisecond);

} // namespace
