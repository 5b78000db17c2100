// CLIPTokenizer: the byte-level byte-pair tokenizer of the CLIP text encoders. Built from a merges
// text (256 byte characters, the same ending a word, one token per merge, begin and end tokens:
// 49,408 ids); encode cleans and lower-cases a text, splits it into words and merges each word,
// offering every position to a caller's callback first (custom embeddings enter there).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

constexpr int CLIP_BOS_TOKEN_ID = 49406;
constexpr int CLIP_EOS_TOKEN_ID = 49407;

// The 256 (byte, character) pairs: printable bytes stand for themselves, the rest map to 256 up.
std::vector<std::pair<int, std::u32string>> bytes_to_unicode();

// (text, pos, ids): offered the remaining text text[pos..] before each word; true when it consumed
// a part of it itself (moving pos on and appending ids).
using on_new_token_cb_t = std::function<bool(const std::string & text, size_t & pos, std::vector<int32_t> & tokens)>;

class CLIPTokenizer {
public:
    // A merges text of exactly 48,895 lines (a header and 48,894 merges); asserted.
    void load_from_merges(const std::string & merges_utf8);

    std::vector<int32_t> encode(std::string text, const on_new_token_cb_t & on_new_token) const;
    // The word's tokens joined by spaces, the last ending in "</w>".
    std::u32string bpe(const std::u32string & token) const;

    static std::set<std::pair<std::u32string, std::u32string>> get_pairs(const std::vector<std::u32string> & subwords);

    size_t vocab_size() const { return encoder.size(); }

private:
    struct pair_hash {
        size_t operator()(const std::pair<std::u32string, std::u32string> & p) const {
            return std::hash<std::u32string>()(p.first) * 31 + std::hash<std::u32string>()(p.second);
        }
    };

    std::map<int, std::u32string>              byte_encoder;
    std::unordered_map<std::u32string, int>    encoder;
    std::unordered_map<std::pair<std::u32string, std::u32string>, int, pair_hash> bpe_ranks;
};
