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

namespace {

// The range [low, high] of code points an unfinished character can still complete to, overlong
// encodings excluded; false when it completes to nothing (an invalid sequence, or an overlong
// two-byte start C0 or C1; no lead byte leaves more than three continuation bytes to come).
bool llama_grammar_partial_range(llama_partial_utf8 partial_utf8, uint32_t & low, uint32_t & high) {
    const uint32_t partial_value = partial_utf8.value;
    const int      n_remain      = partial_utf8.n_remain;
    if (n_remain < 0 || n_remain > 3 || (n_remain == 1 && partial_value < 2)) {
        return false;
    }
    low  = partial_value << (n_remain * 6);
    high = low | ((1u << (n_remain * 6)) - 1);
    if (low == 0) {
        if (n_remain == 2) {
            low = 1u << 11;
        } else if (n_remain == 3) {
            low = 1u << 16;
        }
    }
    return true;
}

} // namespace

bool llama_grammar_match_partial_char(const llama_grammar_element * pos, llama_partial_utf8 partial_utf8) {
    const bool is_positive_char = pos->type == LLAMA_GRETYPE_CHAR;
    LLAMA_ASSERT(is_positive_char || pos->type == LLAMA_GRETYPE_CHAR_NOT);

    uint32_t low  = 0;
    uint32_t high = 0;
    if (!llama_grammar_partial_range(partial_utf8, low, high)) {
        return false;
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

llama_grammar_class_ranges::llama_grammar_class_ranges(const llama_grammar_element * pos)
    : is_positive(pos->type == LLAMA_GRETYPE_CHAR) {
    LLAMA_ASSERT(is_positive || pos->type == LLAMA_GRETYPE_CHAR_NOT);
    std::vector<std::pair<uint32_t, uint32_t>> items;
    do {
        const uint32_t first = pos->value;
        const uint32_t last  = pos[1].type == LLAMA_GRETYPE_CHAR_RNG_UPPER ? pos[1].value : first;
        pos += pos[1].type == LLAMA_GRETYPE_CHAR_RNG_UPPER ? 2 : 1;
        if (first <= last) {
            items.emplace_back(first, last);
        } else {
            inverted.emplace_back(last, first);
        }
    } while (pos->type == LLAMA_GRETYPE_CHAR_ALT);
    end = pos;

    // The members as disjoint ranges, neighbours joined, in order.
    std::sort(items.begin(), items.end());
    for (const auto & [first, last] : items) {
        if (!merged.empty() && (uint64_t) first <= (uint64_t) merged.back().second + 1) {
            merged.back().second = std::max(merged.back().second, last);
        } else {
            merged.emplace_back(first, last);
        }
    }
    // A range whose upper end is below its first holds nothing, but the unfinished-character test
    // of a positive class counts it when both ends lie in the character's range: kept sorted by
    // the upper end, with the smallest first end from each on.
    std::sort(inverted.begin(), inverted.end());
    least_first_from.resize(inverted.size());
    for (size_t i = inverted.size(); i-- > 0;) {
        least_first_from[i] = i + 1 < inverted.size() ? std::min(inverted[i].second, least_first_from[i + 1]) : inverted[i].second;
    }
}

// The first merged range that ends at or after c.
std::vector<std::pair<uint32_t, uint32_t>>::const_iterator llama_grammar_class_ranges::first_ending_from(uint32_t c) const {
    return std::lower_bound(merged.begin(), merged.end(), c,
                            [](const std::pair<uint32_t, uint32_t> & r, uint32_t v) { return r.second < v; });
}

bool llama_grammar_class_ranges::match(uint32_t chr) const {
    const auto it = first_ending_from(chr);
    const bool found = it != merged.end() && it->first <= chr;
    return found == is_positive;
}

bool llama_grammar_class_ranges::match_partial(llama_partial_utf8 partial_utf8) const {
    uint32_t low  = 0;
    uint32_t high = 0;
    if (!llama_grammar_partial_range(partial_utf8, low, high)) {
        return false;
    }
    const auto it = first_ending_from(low);
    if (!is_positive) {
        // covered when one range holds all of [low, high]
        return !(it != merged.end() && it->first <= low && it->second >= high);
    }
    if (it != merged.end() && it->first <= high) {
        return true;
    }
    const auto inv = std::lower_bound(inverted.begin(), inverted.end(), std::make_pair(low, (uint32_t) 0));
    return inv != inverted.end() && least_first_from[(size_t) (inv - inverted.begin())] <= high;
}
