// The tokenizer. The word split is a single forward scan with the classes and the order of
// alternatives of the pattern
//   's|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+
// (the first alternative that matches at the current position wins, each quantifier greedy), so a
// long text costs time in proportion to its length and no stack. The longest-match search tries
// pieces no longer than the vocabulary's longest token text, by ordered searches of the vocabulary
// (see whisper_longest_token), so a long token does not make every position try every length.
#include "tokenizer/whisper-tokenize.h"

#include <algorithm>
#include <utility>

namespace {

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_other(unsigned char c) { return !is_alpha(c) && !is_digit(c) && !is_space(c); }

// Length of the word at the start of s (s not empty).
size_t whisper_word_length(std::string_view s) {
    const size_t n = s.size();
    const auto at = [&](size_t i) { return (unsigned char) s[i]; };

    if (at(0) == '\'' && n >= 2) {
        const char c1 = s[1];
        if (c1 == 's' || c1 == 't' || c1 == 'm' || c1 == 'd') {
            return 2;
        }
        if (n >= 3 && ((c1 == 'r' && s[2] == 'e') || (c1 == 'v' && s[2] == 'e') || (c1 == 'l' && s[2] == 'l'))) {
            return 3;
        }
    }
    // An optional space, then a run of one class.
    const size_t start = at(0) == ' ' && n >= 2 ? 1 : 0;
    for (bool (*in_class)(unsigned char) : { is_alpha, is_digit, is_other }) {
        if (in_class(at(start))) {
            size_t end = start + 1;
            while (end < n && in_class(at(end))) {
                end++;
            }
            return end;
        }
    }
    // White space: all of it when it ends the text or is followed by more white space only;
    // before a non-space, all but the last (which then leads the next word), or the single one.
    size_t end = 0;
    while (end < n && is_space(at(end))) {
        end++;
    }
    if (end == n || end == 1) {
        return end;
    }
    return end - 1;
}

// The longest token text that starts `piece` (no longer than the longest token text): its id and
// length, or length 0. The greatest text not above the piece either starts it, and then is the
// longest that does (a longer one would lie between the two), or shares a shorter head with it,
// and no token longer than that head can start the piece; so the search goes on with that head.
// One ordered search per step, instead of one lookup for every length up to the longest token.
std::pair<whisper_token, size_t> whisper_longest_token(const whisper_vocab & vocab, std::string_view piece) {
    while (!piece.empty()) {
        auto it = vocab.token_to_id.upper_bound(piece);
        if (it == vocab.token_to_id.begin()) {
            break;
        }
        --it;
        const std::string & text = it->first;
        size_t              same = 0;
        while (same < text.size() && same < piece.size() && text[same] == piece[same]) {
            same++;
        }
        if (same == text.size()) {
            if (same > 0) {
                return { it->second, same };
            }
            break; // only the empty text is not above the piece
        }
        piece = piece.substr(0, same);
    }
    return { 0, 0 };
}

} // namespace

std::vector<std::string_view> whisper_split_words(std::string_view text) {
    std::vector<std::string_view> words;
    while (!text.empty()) {
        const size_t len = whisper_word_length(text);
        words.push_back(text.substr(0, len));
        text.remove_prefix(len);
    }
    return words;
}

std::vector<whisper_token> whisper_vocab_tokenize(const whisper_vocab & vocab, std::string_view text) {
    std::vector<whisper_token> tokens;
    for (std::string_view word : whisper_split_words(text)) {
        const size_t n = word.size();
        size_t i = 0;
        while (i < n) {
            const auto [id, len] = whisper_longest_token(vocab, word.substr(i, std::min(n - i, vocab.max_token_len)));
            if (len > 0) {
                tokens.push_back(id);
                i += len;
            } else {
                WHISPER_LOG_ERROR("unknown token\n");
                ++i;
            }
        }
    }
    return tokens;
}

int whisper_tokenize(whisper_context * ctx, const char * text, whisper_token * tokens, int n_max_tokens) {
    const std::vector<whisper_token> res = whisper_vocab_tokenize(ctx->vocab, text != nullptr ? text : "");
    if (n_max_tokens < (int) res.size()) {
        WHISPER_LOG_ERROR("%s: too many resulting tokens: %d (max %d)\n", __func__, (int) res.size(), n_max_tokens);
        return -(int) res.size();
    }
    std::copy(res.begin(), res.end(), tokens);
    return (int) res.size();
}

int whisper_token_count(whisper_context * ctx, const char * text) {
    return -whisper_tokenize(ctx, text, nullptr, 0);
}
