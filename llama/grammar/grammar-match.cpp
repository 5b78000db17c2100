// Character classes: a CHAR (or CHAR_NOT) element, then CHAR_ALT items, any item followed by a
// CHAR_RNG_UPPER that makes it a range. Both tests walk the whole class to find its end.
#include "grammar/llama-grammar.h"
#include "llama-impl.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

// Whether the items of the class at pos together hold every code point of [low, high]. A negated
// class admits some completion of an unfinished character unless they do: one member inside the
// range leaves the rest of it open.
bool llama_grammar_class_covers(const llama_grammar_element * pos, uint32_t low, uint32_t high) {
    std::vector<std::pair<uint32_t, uint32_t>> items;
    do {
        if (pos[1].type == LLAMA_GRETYPE_CHAR_RNG_UPPER) {
            items.emplace_back(pos->value, pos[1].value);
            pos += 2;
        } else {
            items.emplace_back(pos->value, pos->value);
            pos += 1;
        }
    } while (pos->type == LLAMA_GRETYPE_CHAR_ALT);

    std::sort(items.begin(), items.end());
    uint64_t next = low; // the lowest code point of the range not yet held
    for (const auto & [first, last] : items) {
        if (first > next) {
            break;
        }
        next = std::max<uint64_t>(next, (uint64_t) last + 1);
    }
    return next > high;
}

} // namespace

std::pair<bool, const llama_grammar_element *> llama_grammar_match_char(const llama_grammar_element * pos, uint32_t chr) {
    const bool is_positive_char = pos->type == LLAMA_GRETYPE_CHAR;
    LLAMA_ASSERT(is_positive_char || pos->type == LLAMA_GRETYPE_CHAR_NOT);

    bool found = false;
    do {
        if (pos[1].type == LLAMA_GRETYPE_CHAR_RNG_UPPER) {
            found = found || (pos->value <= chr && chr <= pos[1].value);
            pos += 2;
        } else {
            found = found || pos->value == chr;
            pos += 1;
        }
    } while (pos->type == LLAMA_GRETYPE_CHAR_ALT);

    return { found == is_positive_char, pos };
}

bool llama_grammar_match_partial_char(const llama_grammar_element * pos, llama_partial_utf8 partial_utf8) {
    const bool is_positive_char = pos->type == LLAMA_GRETYPE_CHAR;
    LLAMA_ASSERT(is_positive_char || pos->type == LLAMA_GRETYPE_CHAR_NOT);

    const uint32_t partial_value = partial_utf8.value;
    const int      n_remain      = partial_utf8.n_remain;

    // An invalid sequence, or an overlong two-byte start (C0, C1), completes to nothing; no lead
    // byte leaves more than three continuation bytes to come.
    if (n_remain < 0 || n_remain > 3 || (n_remain == 1 && partial_value < 2)) {
        return false;
    }

    // The range of code points the character can still complete to, overlong encodings excluded.
    uint32_t low  = partial_value << (n_remain * 6);
    uint32_t high = low | ((1u << (n_remain * 6)) - 1);
    if (low == 0) {
        if (n_remain == 2) {
            low = 1u << 11;
        } else if (n_remain == 3) {
            low = 1u << 16;
        }
    }

    if (!is_positive_char) {
        return !llama_grammar_class_covers(pos, low, high);
    }
    do {
        if (pos[1].type == LLAMA_GRETYPE_CHAR_RNG_UPPER) {
            if (pos->value <= high && low <= pos[1].value) {
                return true;
            }
            pos += 2;
        } else {
            if (low <= pos->value && pos->value <= high) {
                return true;
            }
            pos += 1;
        }
    } while (pos->type == LLAMA_GRETYPE_CHAR_ALT);

    return false;
}
