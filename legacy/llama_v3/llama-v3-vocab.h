// The v3 tokenizer: greedy merging of adjacent pieces by vocabulary score, SentencePiece style,
// with a per-byte fallback for pieces the vocabulary lacks. One tokenizer serves one call.
#pragma once

#include "llama-v3-impl.h"

#include <queue>
#include <string>
#include <vector>

// One piece of the text being tokenised, linked to its live neighbours by index.
struct llama_v3_sp_symbol {
    int prev;          // previous live symbol, -1 for none
    int next;          // next live symbol, -1 for none
    const char * text; // first byte of the piece inside the caller's text
    size_t len;        // bytes of the piece; 0 once merged into its left neighbour
};

// A candidate merge of two adjacent symbols.
struct llama_v3_sp_bigram {
    // Highest score on top; among equal scores the leftmost pair.
    struct comparator {
        bool operator()(const llama_v3_sp_bigram & a, const llama_v3_sp_bigram & b) const;
    };
    using queue_storage = std::vector<llama_v3_sp_bigram>;
    using queue = std::priority_queue<llama_v3_sp_bigram, queue_storage, comparator>;

    int left;
    int right;
    float score;
    size_t size; // bytes of the joined text when the candidate was made
};

// The id that stands for a byte which has no one-byte entry of its own: LLaMA's unknown token.
constexpr llama_v3_token LLAMA_V3_TOKEN_UNKNOWN = 0;

// The stored text of `token`, or null for an id outside the vocabulary.
const char * llama_v3_vocab_text(const llama_v3_vocab & vocab, llama_v3_token token);

struct llama_v3_tokenizer {
    explicit llama_v3_tokenizer(const llama_v3_vocab & vocab) : vocab_(vocab) {}

    // Appends the ids of `text` (non-empty) to `output`.
    void tokenize(const std::string & text, std::vector<llama_v3_vocab::id> & output);

private:
    void try_add_bigram(int left, int right);

    const llama_v3_vocab & vocab_;
    std::vector<llama_v3_sp_symbol> symbols_;
    llama_v3_sp_bigram::queue work_queue_;
};
