// The four tokenisers, each turning one fragment of plain text (the text between special tokens)
// into ids of one vocabulary: SentencePiece-style (llama-tokenizer-spm.cpp), byte-level byte-pair
// (llama-tokenizer-bpe.cpp), the older byte-pair kept for older vocabularies
// (llama-tokenizer-bpe-old.cpp) and WordPiece (llama-tokenizer-wpm.cpp). An object lives for one
// fragment; the vocabulary is only read. The entry point that picks one is llama-tokenize.cpp.
#pragma once

#include "vocab/llama-vocab.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One piece of the text being merged: n bytes from offset. n is 0 once the piece has been joined
// into its left neighbour.
struct llm_symbol {
    int32_t  prev; // -1 for none
    int32_t  next;
    uint32_t offset;
    uint32_t n;
};

// Cuts text into symbols of one UTF-8 sequence each, by the lead byte's announced length and never
// past the end, linked in order. Nothing is validated: stray bytes become one-byte symbols.
void llm_split_symbols(const char * text, size_t n_bytes, std::vector<llm_symbol> & symbols);

// A candidate join: the left symbol, the key that orders it (a token's score, a merge's rank) and
// the joined length when it was queued. The right symbol is the left one's next: a symbol's next
// changes only when it absorbs that neighbour, so an entry whose lengths no longer add up is stale
// and skipped (stale entries are left in the queue, not removed).
template <class Key>
struct llm_bigram {
    int32_t  left;
    Key      key;
    uint32_t size;
};

// A 4-ary heap: the candidates of a long word or text outgrow the caches, and four children in
// one cache line halve the levels a removal walks. before(a, b) says a comes out first; entries
// that compare equal have the same left symbol, and at most one of them is not stale.
template <class Entry, class Before>
class llm_merge_queue {
public:
    bool empty() const { return heap.empty(); }
    void clear() { heap.clear(); }

    void push(const Entry & e) {
        size_t i = heap.size();
        heap.push_back(e);
        while (i > 0) {
            const size_t parent = (i - 1) / 4;
            if (!before(e, heap[parent])) {
                break;
            }
            heap[i] = heap[parent];
            i = parent;
        }
        heap[i] = e;
    }

    Entry pop() {
        const Entry top = heap.front();
        const Entry last = heap.back();
        heap.pop_back();
        const size_t n = heap.size();
        if (n == 0) {
            return top;
        }
        size_t i = 0;
        for (;;) {
            const size_t first = 4 * i + 1;
            if (first >= n) {
                break;
            }
            size_t best = first;
            for (size_t c = first + 1; c < first + 4 && c < n; ++c) {
                if (before(heap[c], heap[best])) {
                    best = c;
                }
            }
            if (!before(heap[best], last)) {
                break;
            }
            heap[i] = heap[best];
            i = best;
        }
        heap[i] = last;
        return top;
    }

private:
    std::vector<Entry> heap;
    Before before;
};

// The join loop both kinds of tokeniser share: queue every neighbouring pair that add_candidate
// accepts, then join the first candidate out of the queue until none is left, queueing the pairs
// each join forms.
template <class Queue, class AddCandidate>
void llm_join_symbols(std::vector<llm_symbol> & symbols, Queue & queue, AddCandidate && add_candidate) {
    for (int32_t i = 1; i < (int32_t) symbols.size(); ++i) {
        add_candidate(i - 1, i);
    }
    while (!queue.empty()) {
        const auto bigram = queue.pop();
        llm_symbol & left = symbols[bigram.left];
        if (left.n == 0 || left.next < 0) {
            continue;
        }
        llm_symbol & right = symbols[left.next];
        if (left.n + right.n != bigram.size) {
            continue;
        }
        left.n += right.n;
        right.n = 0;
        left.next = right.next;
        if (right.next >= 0) {
            symbols[right.next].prev = bigram.left;
        }
        add_candidate(left.prev, bigram.left);
        add_candidate(bigram.left, left.next);
    }
}

// Higher score first; at equal scores the smaller left index.
struct llm_bigram_spm_before {
    bool operator()(const llm_bigram<float> & a, const llm_bigram<float> & b) const {
        return a.key > b.key || (a.key == b.key && a.left < b.left);
    }
};
using llm_bigram_spm = llm_bigram<float>;

// Joins the neighbours whose joined text is the token of highest score (the leftmost of equal
// scores) until none is left, then emits each piece as its token or as byte tokens.
class llm_tokenizer_spm {
public:
    explicit llm_tokenizer_spm(const llama_vocab & vocab) : vocab(vocab) {}

    // text is prepared by the caller (leading space, spaces as U+2581) and not empty.
    void tokenize(const std::string & text, std::vector<llama_token> & output);

private:
    void tokenize_segment(const char * text, size_t n_bytes, std::vector<llama_token> & output);
    void try_add_bigram(const char * text, int32_t left, int32_t right);
    void resegment(const char * text, const llm_symbol & symbol, std::vector<llama_token> & output);

    const llama_vocab &                                  vocab;
    std::vector<llm_symbol>                              symbols;
    llm_merge_queue<llm_bigram_spm, llm_bigram_spm_before> work_queue;
};

// Lower rank first; at equal ranks the smaller left index.
struct llm_bigram_bpe_before {
    bool operator()(const llm_bigram<int32_t> & a, const llm_bigram<int32_t> & b) const {
        return a.key < b.key || (a.key == b.key && a.left < b.left);
    }
};
using llm_bigram_bpe = llm_bigram<int32_t>;

// The merge loop both byte-pair tokenisers share: within one word, joins the neighbouring pair of
// lowest rank (the leftmost of equal ranks) until no pair has a rank.
class llm_bpe_merger {
public:
    llm_bpe_merger(const llama_vocab & vocab, bool words_are_byte_level)
        : vocab(vocab), words_are_byte_level(words_are_byte_level) {}

    // The word's symbols after merging; the pieces are those with n above 0, in index order.
    const std::vector<llm_symbol> & merge_word(std::string_view word);

private:
    void add_new_bigram(int32_t left, int32_t right);

    const llama_vocab &                                    vocab;
    const bool                                             words_are_byte_level;
    std::string_view                                       word;
    std::vector<llm_symbol>                                symbols;
    llm_merge_queue<llm_bigram_bpe, llm_bigram_bpe_before> work_queue;
};

// Splits with the pre-tokeniser expressions of the vocabulary's kind, merges each word, and emits
// each piece as its token or, failing that, as the tokens of its single bytes.
class llm_tokenizer_bpe {
public:
    explicit llm_tokenizer_bpe(const llama_vocab & vocab);

    void tokenize(const std::string & text, std::vector<llama_token> & output);

    // The expressions of a pre-tokeniser kind, in order, and whether a word that is itself a
    // token is kept whole.
    static const std::vector<std::string> & regex_exprs(llama_vocab_pre_type type_pre);
    static bool uses_whole_words(llama_vocab_pre_type type_pre);

private:
    const llama_vocab & vocab;
    llm_bpe_merger      merger;
};

// The byte-pair tokeniser of older vocabularies: one fixed byte-wise split (ASCII letters, digits
// and spaces; every other byte is punctuation), merges on the raw bytes, and a byte fall-back to
// one-byte texts, then "<0x%02X>" texts, then nothing (with a line on standard error).
class llm_tokenizer_bpe_old {
public:
    explicit llm_tokenizer_bpe_old(const llama_vocab & vocab) : vocab(vocab), merger(vocab, false) {}

    void tokenize(const std::string & text, std::vector<llama_token> & output);

    static std::vector<std::string> bpe_gpt2_preprocess_old(const std::string & text);

private:
    const llama_vocab & vocab;
    llm_bpe_merger      merger;
};

// Normalises (lower case, first code point of each decomposition, no control characters) and
// cuts into words at whitespace, punctuation, ASCII symbols and CJK ideographs; each word becomes
// its longest-first cover by word pieces, or the unknown token when it has none.
class llm_tokenizer_wpm {
public:
    explicit llm_tokenizer_wpm(const llama_vocab & vocab) : vocab(vocab) {}

    void tokenize(const std::string & text, std::vector<llama_token> & output);

    static std::vector<std::string> llm_wpm_preprocess(const std::string & text);

private:
    const llama_vocab & vocab;
};
