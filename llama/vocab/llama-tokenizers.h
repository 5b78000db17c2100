// The four tokenisers, each turning one fragment of plain text (the text between special tokens)
// into ids of one vocabulary: SentencePiece-style (llama-tokenizer-spm.cpp), byte-level byte-pair
// (llama-tokenizer-bpe.cpp), the older byte-pair kept for older vocabularies
// (llama-tokenizer-bpe-old.cpp) and WordPiece (llama-tokenizer-wpm.cpp). An object lives for one
// fragment; the vocabulary is only read. The entry point that picks one is llama-tokenize.cpp.
#pragma once

#include "vocab/llama-vocab.h"

#include <cstddef>
#include <cstdint>
#include <queue>
#include <string>
#include <vector>

// One piece of the text being merged. text points into the text (no copy); n is 0 once the
// piece has been joined into its left neighbour.
struct llm_symbol {
    int32_t      prev;
    int32_t      next;
    const char * text;
    size_t       n;
};

// Cuts text into symbols of one UTF-8 sequence each, by the lead byte's announced length and never
// past the end, linked in order. Nothing is validated: stray bytes become one-byte symbols.
void llm_split_symbols(const char * text, size_t n_bytes, std::vector<llm_symbol> & symbols);

struct llm_bigram_spm {
    struct comparator {
        bool operator()(const llm_bigram_spm & l, const llm_bigram_spm & r) const {
            return l.score < r.score || (l.score == r.score && l.left > r.left);
        }
    };
    using queue_storage = std::vector<llm_bigram_spm>;
    using queue = std::priority_queue<llm_bigram_spm, queue_storage, comparator>;

    int32_t left;
    int32_t right;
    float   score;
    size_t  size;
};

// Joins the neighbours whose joined text is the token of highest score (the leftmost of equal
// scores) until none is left, then emits each piece as its token or as byte tokens.
class llm_tokenizer_spm {
public:
    explicit llm_tokenizer_spm(const llama_vocab & vocab) : vocab(vocab) {}

    // text is prepared by the caller (leading space, spaces as U+2581) and not empty.
    void tokenize(const std::string & text, std::vector<llama_token> & output);

private:
    void try_add_bigram(int32_t left, int32_t right);
    void resegment(const llm_symbol & symbol, std::vector<llama_token> & output);

    const llama_vocab &       vocab;
    std::vector<llm_symbol>   symbols;
    llm_bigram_spm::queue     work_queue;
};

struct llm_bigram_bpe {
    struct comparator {
        bool operator()(const llm_bigram_bpe & l, const llm_bigram_bpe & r) const {
            return l.rank > r.rank || (l.rank == r.rank && l.left > r.left);
        }
    };
    using queue_storage = std::vector<llm_bigram_bpe>;
    using queue = std::priority_queue<llm_bigram_bpe, queue_storage, comparator>;

    int32_t     left;
    int32_t     right;
    std::string text; // the joined text when queued: a later join elsewhere makes it stale
    int32_t     rank;
    size_t      size;
};

// The merge loop both byte-pair tokenisers share: within one word, joins the neighbouring pair of
// lowest rank (the leftmost of equal ranks) until no pair has a rank, then appends the surviving
// symbols to `final_symbols`, chained after its last entry.
class llm_bpe_merger {
public:
    explicit llm_bpe_merger(const llama_vocab & vocab) : vocab(vocab) {}

    void merge_word(const std::string & word, std::vector<llm_symbol> & final_symbols);

private:
    void add_new_bigram(int32_t left, int32_t right);

    const llama_vocab &     vocab;
    std::vector<llm_symbol> symbols;
    llm_bigram_bpe::queue   work_queue;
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
    const llama_vocab &     vocab;
    llm_bpe_merger          merger;
    std::vector<llm_symbol> symbols_final;
};

// The byte-pair tokeniser of older vocabularies: one fixed byte-wise split (ASCII letters, digits
// and spaces; every other byte is punctuation), merges on the raw bytes, and a byte fall-back to
// one-byte texts, then "<0x%02X>" texts, then nothing (with a line on standard error).
class llm_tokenizer_bpe_old {
public:
    explicit llm_tokenizer_bpe_old(const llama_vocab & vocab) : vocab(vocab), merger(vocab) {}

    void tokenize(const std::string & text, std::vector<llama_token> & output);

    static std::vector<std::string> bpe_gpt2_preprocess_old(const std::string & text);

private:
    const llama_vocab &     vocab;
    llm_bpe_merger          merger;
    std::vector<llm_symbol> symbols_final;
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
