// The byte-pair tokeniser kept for older vocabularies (GGUF version 1 files, and vocabularies whose
// texts are not all code points). It differs from llama-tokenizer-bpe.cpp in three ways: one fixed
// split that classifies single bytes, merges on the raw bytes instead of their byte-level form,
// and a byte fall-back that tries one-byte texts, then "<0x%02X>" texts, then drops the byte with
// a line on standard error. The merge loop is the shared one.
#include "vocab/llama-tokenizers.h"

#include <cstdio>

namespace {

// The split is the expression
//     's|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+
// matched byte by byte under the classic locale, where a byte of a multi-byte UTF-8 sequence is
// neither a letter, a digit nor a space. It is written out by hand: a regex engine recurses once per
// matched byte and would overflow the stack on a long run, and every byte belongs to some match,
// so one forward pass gives the same words.
bool is_alpha(uint8_t c) { return (uint8_t) ((c | 0x20) - 'a') < 26; }
bool is_digit(uint8_t c) { return (uint8_t) (c - '0') < 10; }
bool is_space(uint8_t c) { return c == ' ' || (uint8_t) (c - '\t') < 5; }
bool is_other(uint8_t c) { return !is_alpha(c) && !is_digit(c) && !is_space(c); }

size_t run_length(const std::string & text, size_t pos, bool (*in_class)(uint8_t)) {
    size_t end = pos;
    while (end < text.size() && in_class((uint8_t) text[end])) {
        ++end;
    }
    return end - pos;
}

// The length of the match that starts at pos (at least 1).
size_t match_length(const std::string & text, size_t pos) {
    const size_t n = text.size();
    const uint8_t c = (uint8_t) text[pos];

    if (c == '\'' && pos + 1 < n) {
        const char c1 = text[pos + 1];
        if (c1 == 's' || c1 == 't' || c1 == 'm' || c1 == 'd') {
            return 2;
        }
        if (pos + 2 < n) {
            const char c2 = text[pos + 2];
            if ((c1 == 'r' && c2 == 'e') || (c1 == 'v' && c2 == 'e') || (c1 == 'l' && c2 == 'l')) {
                return 3;
            }
        }
    }

    // letters, digits or other bytes, each with an optional leading space
    for (bool (*in_class)(uint8_t) : { is_alpha, is_digit, is_other }) {
        if (c == ' ' && pos + 1 < n && in_class((uint8_t) text[pos + 1])) {
            return 1 + run_length(text, pos + 1, in_class);
        }
        if (in_class(c)) {
            return run_length(text, pos, in_class);
        }
    }

    // whitespace: a run followed by a non-space leaves its last space to the next word
    const size_t k = run_length(text, pos, is_space);
    if (pos + k == n) {
        return k;
    }
    return k >= 2 ? k - 1 : 1;
}

} // namespace

std::vector<std::string> llm_tokenizer_bpe_old::bpe_gpt2_preprocess_old(const std::string & text) {
    std::vector<std::string> words;
    for (size_t pos = 0; pos < text.size();) {
        const size_t len = match_length(text, pos);
        words.emplace_back(text, pos, len);
        pos += len;
    }
    return words;
}

void llm_tokenizer_bpe_old::tokenize(const std::string & text, std::vector<llama_token> & output) {
    const auto emit = [&](std::string_view piece) {
        const llama_token id = vocab.find_token(piece);
        if (id >= 0) {
            output.push_back(id);
            return;
        }
        for (const char byte : piece) {
            const std::string one(1, byte);
            llama_token byte_id = vocab.find_token(one);
            if (byte_id < 0) {
                char hex[8];
                snprintf(hex, sizeof(hex), "<0x%02X>", (unsigned) (uint8_t) byte);
                byte_id = vocab.find_token(hex);
            }
            if (byte_id < 0) {
                fprintf(stderr, "ERROR: byte not found in vocab: '%s'\n", one.c_str());
                continue;
            }
            output.push_back(byte_id);
        }
    };
    for (const std::string & word : bpe_gpt2_preprocess_old(text)) {
        pieces.clear();
        merger.merge_word(word, pieces);
        for (const auto & [offset, n] : pieces) {
            emit(std::string_view(word).substr(offset, n));
        }
    }
}
