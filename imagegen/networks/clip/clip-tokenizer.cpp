// The CLIP tokenizer (see clip-tokenizer.h). Words are found by a scanner of the word classes
// (the two special token texts, the contractions 's 't 're 've 'm 'll 'd, a run of ASCII letters,
// one digit, a run of other non-space bytes), so no regular expression recurses over a long run.
// Merging takes the lowest-ranked adjacent pair each round and merges its occurrences from the
// left; a heap of candidate pairs makes that O(n log n) in the word length with the same result.
// The text is walked by position, so a long prompt costs time linear in its length.
#include "networks/clip/clip-tokenizer.h"
#include "util/log.h"
#include "util/strings.h"

#include "ggml.h"

#include <cstring>
#include <queue>

std::vector<std::pair<int, std::u32string>> bytes_to_unicode() {
    std::vector<std::pair<int, std::u32string>> table;
    std::vector<bool>                           is_listed(256, false);
    for (const auto & range : {std::pair<int, int>{33, 126}, {161, 172}, {174, 255}}) {
        for (int b = range.first; b <= range.second; ++b) {
            table.emplace_back(b, unicode_value_to_utf32(b));
            is_listed[b] = true;
        }
    }
    int n = 0;
    for (int b = 0; b < 256; ++b) {
        if (!is_listed[b]) {
            table.emplace_back(b, unicode_value_to_utf32(256 + n++));
        }
    }
    return table;
}

void CLIPTokenizer::load_from_merges(const std::string & merges_utf8) {
    const std::vector<std::pair<int, std::u32string>> byte_unicode_pairs = bytes_to_unicode();
    byte_encoder.clear();
    for (const auto & p : byte_unicode_pairs) {
        byte_encoder[p.first] = p.second;
    }
    const std::u32string        text = utf8_to_utf32(merges_utf8);
    std::vector<std::u32string> merges; // the lines of the text, the first one a header
    size_t                      begin = 0;
    for (size_t end; (end = text.find(U'\n', begin)) != std::u32string::npos; begin = end + 1) {
        merges.push_back(text.substr(begin, end - begin));
    }
    GGML_ASSERT(merges.size() == 48895);

    std::vector<std::pair<std::u32string, std::u32string>> merge_pairs;
    for (size_t i = 1; i < merges.size(); ++i) {
        const size_t space = merges[i].find(U' ');
        merge_pairs.emplace_back(space == std::u32string::npos ? merges[i] : merges[i].substr(0, space),
                                 space == std::u32string::npos ? merges[i] : merges[i].substr(space + 1));
    }
    std::vector<std::u32string> vocab;
    for (const auto & p : byte_unicode_pairs) {
        vocab.push_back(p.second);
    }
    for (const auto & p : byte_unicode_pairs) {
        vocab.push_back(p.second + U"</w>");
    }
    for (const auto & m : merge_pairs) {
        vocab.push_back(m.first + m.second);
    }
    vocab.push_back(U"<|startoftext|>");
    vocab.push_back(U"<|endoftext|>");
    log_message("vocab size: %llu", (unsigned long long) vocab.size());
    encoder.clear();
    for (size_t i = 0; i < vocab.size(); ++i) {
        encoder[vocab[i]] = (int) i; // a text listed twice keeps the later id
    }
    bpe_ranks.clear();
    for (size_t i = 0; i < merge_pairs.size(); ++i) {
        bpe_ranks[merge_pairs[i]] = (int) i;
    }
}

std::set<std::pair<std::u32string, std::u32string>> CLIPTokenizer::get_pairs(const std::vector<std::u32string> & subwords) {
    std::set<std::pair<std::u32string, std::u32string>> pairs;
    for (size_t i = 1; i < subwords.size(); ++i) {
        pairs.emplace(subwords[i - 1], subwords[i]);
    }
    return pairs;
}

std::u32string CLIPTokenizer::bpe(const std::u32string & token) const {
    if (token.size() <= 1) {
        return token + U"</w>";
    }
    // Symbols as a linked list; a heap of (rank, position) candidates, stale ones skipped. One
    // round merges every occurrence of the lowest-ranked pair, left to right: pairs a round
    // creates join the heap only after it, as the list is scanned again in the next round.
    struct symbol {
        std::u32string text;
        int            prev, next;
        int            version = 0;
    };
    std::vector<symbol> symbols;
    for (size_t i = 0; i < token.size(); ++i) {
        std::u32string text(1, token[i]);
        if (i + 1 == token.size()) {
            text += U"</w>";
        }
        symbols.push_back({text, (int) i - 1, i + 1 < token.size() ? (int) i + 1 : -1});
    }
    struct candidate {
        int rank, left, left_version, right_version;
        bool operator>(const candidate & o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
    };
    std::priority_queue<candidate, std::vector<candidate>, std::greater<candidate>> heap;
    auto consider = [&](int left, std::vector<candidate> * later) {
        if (left < 0 || symbols[left].next < 0) {
            return;
        }
        const int  right = symbols[left].next;
        const auto it    = bpe_ranks.find({symbols[left].text, symbols[right].text});
        if (it != bpe_ranks.end()) {
            const candidate c{it->second, left, symbols[left].version, symbols[right].version};
            later ? later->push_back(c) : heap.push(c);
        }
    };
    for (int i = 0; i + 1 < (int) symbols.size(); ++i) {
        consider(i, nullptr);
    }
    auto is_live = [&](const candidate & c) {
        const symbol & l = symbols[c.left];
        return l.version == c.left_version && l.version >= 0 && l.next >= 0 &&
               symbols[l.next].version == c.right_version;
    };
    while (!heap.empty()) {
        const int              rank = heap.top().rank;
        std::vector<candidate> created;
        while (!heap.empty() && heap.top().rank == rank) {
            const candidate c = heap.top();
            heap.pop();
            if (!is_live(c)) {
                continue;
            }
            symbol &  l     = symbols[c.left];
            const int right = l.next;
            l.text += symbols[right].text;
            l.version++;
            symbols[right].version = -1; // gone
            l.next                 = symbols[right].next;
            if (l.next >= 0) {
                symbols[l.next].prev = c.left;
            }
            consider(l.prev, &created);
            consider(c.left, &created);
        }
        for (const candidate & c : created) {
            heap.push(c);
        }
    }
    std::u32string out;
    for (int i = 0; i >= 0; i = symbols[i].next) {
        out += (out.empty() ? U"" : U" ") + symbols[i].text;
    }
    return out;
}

namespace {

bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool is_alpha(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// The next word at or after pos: its start and length; false when only white space is left.
bool next_word(const std::string & s, size_t pos, size_t & begin, size_t & len) {
    while (pos < s.size() && is_space((unsigned char) s[pos])) {
        ++pos;
    }
    if (pos >= s.size()) {
        return false;
    }
    begin = pos;
    for (const char * special : {"<|startoftext|>", "<|endoftext|>"}) {
        if (s.compare(pos, strlen(special), special) == 0) {
            len = strlen(special);
            return true;
        }
    }
    if (s[pos] == '\'') {
        for (const char * c : {"'s", "'t", "'re", "'ve", "'m", "'ll", "'d"}) {
            if (s.compare(pos, strlen(c), c) == 0) {
                len = strlen(c);
                return true;
            }
        }
    }
    const unsigned char c   = (unsigned char) s[pos];
    size_t              end = pos + 1;
    if (is_alpha(c)) {
        while (end < s.size() && is_alpha((unsigned char) s[end])) {
            ++end;
        }
    } else if (!is_digit(c)) {
        while (end < s.size() && !is_space((unsigned char) s[end]) && !is_alpha((unsigned char) s[end]) &&
               !is_digit((unsigned char) s[end])) {
            ++end;
        }
    }
    len = end - pos;
    return true;
}

// White-space runs to one space, ends stripped.
std::string clean_white_space(const std::string & text) {
    std::string out;
    bool        in_space = false;
    for (char c : text) {
        if (is_space((unsigned char) c)) {
            in_space = true;
            continue;
        }
        if (in_space && !out.empty()) {
            out += ' ';
        }
        in_space = false;
        out += c;
    }
    return out;
}

} // namespace

std::vector<int32_t> CLIPTokenizer::encode(std::string text, const on_new_token_cb_t & on_new_token) const {
    const std::string original = text;
    std::string       str      = clean_white_space(text);
    for (char & c : str) {
        if (c >= 'A' && c <= 'Z') {
            c = (char) (c - 'A' + 'a');
        }
    }
    std::vector<int32_t>     bpe_tokens;
    std::vector<std::string> token_strs;
    size_t                   pos = 0, begin = 0, len = 0;
    while (next_word(str, pos, begin, len)) {
        const size_t before = pos;
        if (on_new_token(str, pos, bpe_tokens) && pos > before) {
            continue;
        }
        std::u32string utf32_token;
        for (size_t i = begin; i < begin + len; ++i) {
            utf32_token += byte_encoder.at((unsigned char) str[i]);
        }
        const std::u32string merged = bpe(utf32_token);
        size_t               start  = 0;
        for (size_t pos; start <= merged.size(); start = pos + 1) {
            pos = merged.find(U' ', start);
            if (pos == std::u32string::npos) {
                pos = merged.size();
            }
            const std::u32string piece = merged.substr(start, pos - start);
            const auto           it    = encoder.find(piece);
            bpe_tokens.push_back(it == encoder.end() ? 0 : it->second);
            token_strs.push_back(utf32_to_utf8(piece));
        }
        pos = begin + len;
    }
    std::string list = "[";
    for (const std::string & t : token_strs) {
        list += "\"" + t + "\", ";
    }
    list += "]";
    log_message("split prompt \"%s\" to tokens %s", original.c_str(), list.c_str());
    return bpe_tokens;
}
