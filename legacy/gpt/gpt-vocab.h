// The vocabulary of the oldest GPT-family engines (and of the RWKV engines, which the text adapter
// fills from its own lists), the tokeniser over it, and a reader of flat JSON vocabulary files.
// Tokens are plain byte strings: there is no merge table, the keys alone decide the split.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#define GPT_VOCAB_API __attribute__((visibility("default")))

struct gpt_vocab {
    using id    = int32_t;
    using token = std::string;

    // Keys compare byte-wise; the transparent comparator lets the tokeniser look up slices.
    std::map<token, id, std::less<>> token_to_id;
    std::map<id, token>              id_to_token;
    std::vector<std::string>         special_tokens;

    // Registered texts are cut out of the input before word splitting, first registered first.
    void add_special_token(const std::string & token) { special_tokens.push_back(token); }

    // Members are destroyed in reverse order: special tokens, then id_to_token, then token_to_id.
};

// Appends the words of `text` to `words`: contractions, letter runs, digit runs and punctuation
// runs (each with at most one leading space), and whitespace runs. The words concatenate back to
// the text and none is empty.
void gpt_split_words(std::string text, std::vector<std::string> & words);

// Text to ids: special tokens cut out, the rest split into words, each word mapped by greedy
// longest match. A byte that starts no key is reported on stderr and dropped.
std::vector<gpt_vocab::id> gpt_tokenize(const gpt_vocab & vocab, const std::string & text);

// Reads a flat JSON object of token texts and integer ids. Malformed content yields fewer or
// zero-id entries; a file that cannot be read yields an empty map (and a message on stderr).
GPT_VOCAB_API std::map<std::string, int32_t, std::less<>> json_parse(const std::string & fname);
