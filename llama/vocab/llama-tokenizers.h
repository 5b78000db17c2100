// The four tokenisers, each turning one fragment of plain text (the text between special tokens)
// into ids of one vocabulary: SentencePiece-style (llama-tokenizer-spm.cpp), byte-level byte-pair
// (llama-tokenizer-bpe.cpp), the older byte-pair kept for older vocabularies
// (llama-tokenizer-bpe-old.cpp) and WordPiece (llama-tokenizer-wpm.cpp). An object lives for one
// fragment; the vocabulary is only read. The entry point that picks one is llama-tokenize.cpp.
#pragma once

#include "vocab/llama-vocab.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// One piece of the text being merged: n bytes from offset. n is 0 once the piece has been joined
// into its left neighbour.
struct llm_symbol {
    int32_t  prev; // -1 for none
    int32_t  next;
    uint32_t offset;
    uint32_t n;
};

// The byte length of the symbol at offs: the UTF-8 sequence length its lead byte's upper four bits
// announce (continuation bytes stand alone), never past the end.
inline size_t llm_sequence_length(std::string_view text, size_t offs) {
    static constexpr uint8_t lengths[16] = { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4 };
    return std::min<size_t>(lengths[(uint8_t) text[offs] >> 4], text.size() - offs);
}

// Cuts text into symbols of one UTF-8 sequence each, linked in order. Nothing is validated.
void llm_split_symbols(const char * text, size_t n_bytes, std::vector<llm_symbol> & symbols);

// Where a long text can be cut so that each side joins on its own to the same pieces: symbol
// boundaries that no joinable text (a token, a merge's result) straddles, since every joined piece
// is such a text at its place. One cut is looked for about every 4096 bytes, among the boundaries
// of the next 64 bytes; with joinable texts longer than 64 bytes nothing is cut (the search would
// cost more than it saves). Short texts are never cut.
// is_joinable(text, hash) is given the text's llama_text_hash, built up byte by byte here.
template <class IsJoinable>
std::vector<size_t> llm_safe_cuts(std::string_view text, size_t max_len, IsJoinable && is_joinable) {
    constexpr size_t spacing = 4096, window = 64, longest = 64;
    std::vector<size_t> cuts;
    const size_t n = text.size();
    if (n < 2 * spacing || max_len < 2 || max_len > longest) {
        return cuts;
    }
    // the furthest end of a joinable text that starts at byte a (a itself when none)
    const auto reach_from = [&](size_t a) {
        size_t end = a;
        uint64_t hash = llama_text_hash(text.substr(a, 1));
        for (size_t len = 2; len <= max_len && a + len <= n; ++len) {
            hash = llama_text_hash(text.substr(a + len - 1, 1), hash);
            if (is_joinable(text.substr(a, len), hash)) {
                end = a + len;
            }
        }
        return end;
    };
    size_t offs = 0;
    for (size_t target = spacing; target + spacing <= n; target = offs + spacing) {
        while (offs < target) {
            offs += llm_sequence_length(text, offs);
        }
        size_t reach = 0;
        for (size_t a = offs + 1 > max_len ? offs + 1 - max_len : 0; a < offs; ++a) {
            reach = std::max(reach, reach_from(a));
        }
        for (const size_t window_end = offs + window; offs < window_end && offs < n;) {
            if (reach <= offs) {
                cuts.push_back(offs);
                break;
            }
            const size_t next = offs + llm_sequence_length(text, offs);
            for (size_t a = offs; a < next; ++a) {
                reach = std::max(reach, reach_from(a));
            }
            offs = next;
        }
    }
    return cuts;
}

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

// Higher score first; at equal scores the smaller left index. A score that is not a number (from
// the file) ranks lowest, so the heap keeps a strict order.
struct llm_bigram_spm_before {
    static float rank_of(float score) { return std::isnan(score) ? -std::numeric_limits<float>::infinity() : score; }
    bool operator()(const llm_bigram<float> & a, const llm_bigram<float> & b) const {
        const float ka = rank_of(a.key);
        const float kb = rank_of(b.key);
        return ka > kb || (ka == kb && a.left < b.left);
    }
};
using llm_bigram_spm = llm_bigram<float>;
using llm_spm_queue  = llm_merge_queue<llm_bigram_spm, llm_bigram_spm_before>;

// Joins the neighbours whose joined text is the token of highest score (the leftmost of equal
// scores) until none is left, then emits each piece as its token or as byte tokens.
class llm_tokenizer_spm {
public:
    explicit llm_tokenizer_spm(const llama_vocab & vocab) : vocab(vocab) {}

    // text is prepared by the caller (leading space, spaces as U+2581) and not empty.
    void tokenize(const std::string & text, std::vector<llama_token> & output);

private:
    void tokenize_segment(const char * text, size_t n_bytes, std::vector<llama_token> & output);
    void join_piece(const char * text, size_t n_bytes, std::vector<llama_token> & output);
    void try_add_bigram(const char * text, int32_t left, int32_t right);
    void resegment(const char * text, const llm_symbol & symbol, std::vector<llama_token> & output);

    const llama_vocab &     vocab;
    std::vector<llm_symbol> symbols;
    llm_spm_queue           work_queue;
};

// Lower rank first; at equal ranks the smaller left index.
struct llm_bigram_bpe_before {
    bool operator()(const llm_bigram<int32_t> & a, const llm_bigram<int32_t> & b) const {
        return a.key < b.key || (a.key == b.key && a.left < b.left);
    }
};
using llm_bigram_bpe = llm_bigram<int32_t>;
using llm_bpe_queue  = llm_merge_queue<llm_bigram_bpe, llm_bigram_bpe_before>;

// The queue of long words, with the pop order of llm_bpe_queue. In a long word the candidates of
// one rank mostly arrive in left order (the joins of a rank sweep left to right), so each rank keeps
// a run of them read front to back and a heap for the few out of order, and a small heap of ranks
// finds the lowest one: pops walk memory in order instead of through a heap of the whole word.
class llm_rank_queue {
public:
    bool empty() const { return n_entries == 0; }

    void clear() {
        buckets.clear();
        bucket_of.clear();
        ranks.clear();
        n_entries = 0;
    }

    void push(const llm_bigram_bpe & e) {
        auto [it, is_new] = bucket_of.try_emplace(e.key, (uint32_t) buckets.size());
        if (is_new) {
            buckets.emplace_back();
        }
        bucket & b = buckets[it->second];
        if (b.empty()) {
            if (!b.is_ranked) {
                ranks.push_back(e.key);
                std::push_heap(ranks.begin(), ranks.end(), std::greater<int32_t>());
                b.is_ranked = true;
            }
            b.run.clear();
            b.head = 0;
        }
        if (b.run.size() == b.head || b.run.back().left <= e.left) {
            b.run.push_back(e);
        } else {
            b.late.push_back(e);
            std::push_heap(b.late.begin(), b.late.end(), later_left);
        }
        ++n_entries;
    }

    llm_bigram_bpe pop() {
        for (;;) {
            bucket & b = buckets[bucket_of.at(ranks.front())];
            if (b.empty()) {
                std::pop_heap(ranks.begin(), ranks.end(), std::greater<int32_t>());
                ranks.pop_back();
                b.is_ranked = false;
                continue;
            }
            --n_entries;
            if (!b.late.empty() && (b.head == b.run.size() || b.late.front().left < b.run[b.head].left)) {
                std::pop_heap(b.late.begin(), b.late.end(), later_left);
                const llm_bigram_bpe e = b.late.back();
                b.late.pop_back();
                return e;
            }
            return b.run[b.head++];
        }
    }

private:
    struct bucket {
        std::vector<llm_bigram_bpe> run; // by left; entries before head are taken
        size_t                      head = 0;
        std::vector<llm_bigram_bpe> late; // heap, smallest left on top
        bool                        is_ranked = false;

        bool empty() const { return head == run.size() && late.empty(); }
    };

    static bool later_left(const llm_bigram_bpe & a, const llm_bigram_bpe & b) { return a.left > b.left; }

    std::vector<bucket>                   buckets;
    std::unordered_map<int32_t, uint32_t> bucket_of; // rank -> bucket
    std::vector<int32_t>                  ranks;     // heap of ranks with a bucket that may hold entries
    size_t                                n_entries = 0;
};

// The pieces of a merged word, in order, as (offset, length) into the word.
using llm_pieces = std::vector<std::pair<uint32_t, uint32_t>>;

// The merge loop both byte-pair tokenisers share: within one word, joins the neighbouring pair of
// lowest rank (the leftmost of equal ranks) until no pair has a rank.
class llm_bpe_merger {
public:
    llm_bpe_merger(const llama_vocab & vocab, bool words_are_byte_level)
        : vocab(vocab), words_are_byte_level(words_are_byte_level) {}

    // Appends the word's pieces after merging.
    void merge_word(std::string_view word, llm_pieces & pieces);

private:
    void merge_part(size_t begin, size_t n_bytes, llm_pieces & pieces);
    template <class Queue>
    void join_part(Queue & queue);
    template <class Queue>
    void add_new_bigram(Queue & queue, int32_t left, int32_t right);

    const llama_vocab &     vocab;
    const bool              words_are_byte_level;
    std::string_view        word;
    std::string_view        part; // of the word, being merged
    std::vector<llm_symbol> symbols;
    llm_bpe_queue           work_queue;
    llm_rank_queue          long_work_queue;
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
    llm_pieces          pieces;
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
    llm_pieces          pieces;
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
