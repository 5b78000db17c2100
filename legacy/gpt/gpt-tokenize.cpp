// The GPT-family tokeniser: special-token cutting, word splitting and greedy longest match.
// The word splitter is a hand-written scanner with the exact semantics of the classic pattern
//   's|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+
// under the POSIX locale: a backtracking regex engine would recurse per byte and overflow the
// stack on long prompts. Every byte starts some alternative, so the leftmost match always begins
// at the current position and the scanner only has to pick the alternative and its length.
#include "gpt-vocab.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

namespace {

bool is_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_other(unsigned char c) { return !is_space(c) && !is_alpha(c) && !is_digit(c); }

// Length of the run of bytes from `pos` that satisfy `pred`.
template <typename Pred> size_t run_length(std::string_view s, size_t pos, Pred pred) {
    size_t n = 0;
    while (pos + n < s.size() && pred(static_cast<unsigned char>(s[pos + n]))) {
        ++n;
    }
    return n;
}

// Length of the word that starts at `pos` (pos < s.size()); never 0.
size_t word_length(std::string_view s, size_t pos) {
    static constexpr std::string_view contractions[] = { "'s", "'t", "'re", "'ve", "'m", "'ll", "'d" };
    for (std::string_view c : contractions) {
        if (s.substr(pos, c.size()) == c) {
            return c.size();
        }
    }
    // The optional space of the letter, digit and punctuation alternatives.
    const size_t lead = s[pos] == ' ' && pos + 1 < s.size() ? 1 : 0;
    for (bool (*cls)(unsigned char) : { is_alpha, is_digit, is_other }) {
        // Greedy first: with the space, then (when the space alternative failed) without it.
        for (size_t l = lead + 1; l-- > 0;) {
            const size_t n = run_length(s, pos + l, cls);
            if (n > 0) {
                return l + n;
            }
        }
    }
    // A whitespace run: all of it when it ends the text, otherwise all but its last byte, which
    // stays for the following word; a single byte before a word goes alone.
    const size_t n = run_length(s, pos, is_space);
    if (pos + n == s.size() || n == 1) {
        return n;
    }
    return n - 1;
}

// The id and length of the longest key that starts `piece`, or length 0. The greatest key not
// above the piece either starts it, and is then the longest that does (a longer one would lie
// between them), or shares a shorter head with it that bounds every key starting the piece; the
// search goes on with that head. This takes a few ordered searches where trying every length up
// to the longest key took one lookup per length at every position.
std::pair<gpt_vocab::id, size_t> longest_key(const gpt_vocab & vocab, std::string_view piece) {
    while (!piece.empty()) {
        auto it = vocab.token_to_id.upper_bound(piece);
        if (it == vocab.token_to_id.begin()) {
            break;
        }
        --it;
        const std::string_view key  = it->first;
        const size_t           head = static_cast<size_t>(
            std::mismatch(key.begin(), key.begin() + std::min(key.size(), piece.size()), piece.begin()).first -
            key.begin());
        if (head == key.size()) {
            if (head > 0) {
                return { it->second, head };
            }
            break; // only the empty key is not above the piece
        }
        piece = piece.substr(0, head);
    }
    return { 0, 0 };
}

} // namespace

void gpt_split_words(std::string text, std::vector<std::string> & words) {
    const std::string_view s = text;
    for (size_t pos = 0; pos < s.size();) {
        const size_t n = word_length(s, pos);
        words.emplace_back(s.substr(pos, n));
        pos += n;
    }
}

std::vector<gpt_vocab::id> gpt_tokenize(const gpt_vocab & vocab, const std::string & text) {
    std::vector<std::string> words;

    // Cut out special tokens: the leftmost occurrence of any, and at one position the one
    // registered first. Empty tokens would match everywhere and are skipped. Each token's next
    // occurrence is kept and looked for again only once a cut has passed it: searching every
    // token anew after each cut made a text of many cuts quadratic (minutes for a megabyte).
    const std::vector<std::string> & specials = vocab.special_tokens;
    std::vector<size_t>              next(specials.size());
    for (size_t i = 0; i < specials.size(); ++i) {
        next[i] = specials[i].empty() ? std::string::npos : text.find(specials[i]);
    }
    size_t cursor = 0;
    for (;;) {
        size_t best_pos = std::string::npos;
        size_t best     = specials.size();
        for (size_t i = 0; i < specials.size(); ++i) {
            if (next[i] != std::string::npos && next[i] < cursor) {
                next[i] = text.find(specials[i], cursor);
            }
            if (next[i] < best_pos) {
                best_pos = next[i];
                best     = i;
            }
        }
        if (best == specials.size()) {
            break;
        }
        gpt_split_words(text.substr(cursor, best_pos - cursor), words);
        words.push_back(specials[best]);
        cursor = best_pos + specials[best].size();
    }
    gpt_split_words(text.substr(cursor), words);

    // No key is longer than the longest key: bounding the match by it keeps long words linear in
    // the vocabulary's longest token instead of quadratic in the word.
    size_t max_key = 0;
    for (const auto & kv : vocab.token_to_id) {
        max_key = std::max(max_key, kv.first.size());
    }

    std::vector<gpt_vocab::id> ids;
    for (const std::string & word : words) {
        const std::string_view w = word;
        for (size_t i = 0; i < w.size();) {
            const auto [id, len] = longest_key(vocab, w.substr(i, std::min(w.size() - i, max_key)));
            if (len > 0) {
                ids.push_back(id);
                i += len;
            } else {
                fprintf(stderr, "%s: unknown token '%s'\n", __func__, std::string(1, w[i]).c_str());
                ++i;
            }
        }
    }
    return ids;
}
