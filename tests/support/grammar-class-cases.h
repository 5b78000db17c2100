// Character classes for checking an indexed class against the walk over its items, shared by the
// grammar engines' tests: named classes, generated ones, the code points worth probing and the
// unfinished characters (value, bytes still to come) to test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace grammar_class_cases {

// (first, upper) items, an upper of 0 meaning a single code point.
using items = std::vector<std::pair<uint32_t, uint32_t>>;

struct named_class {
    const char * name;
    bool         negated;
    items        members;
};

inline std::vector<named_class> named_classes() {
    return {
        { "one_character", false, { { 'a', 0 } } },
        { "letters", false, { { 'a', 'z' }, { 'A', 'Z' } } },
        { "not_letters", true, { { 'a', 'z' }, { 'A', 'Z' } } },
        { "adjacent_ranges", true, { { 0x80, 0x3FF }, { 0x400, 0x7FF } } },
        { "overlapping_ranges", false, { { 0x900, 0xA00 }, { 0x950, 0x1000 }, { 0x901, 0 } } },
        { "all_two_byte_characters", true, { { 0x80, 0x7FF } } },
        { "inverted_range", false, { { 'z', 'a' } } },
        { "inverted_range_inside_a_character", false, { { 0x8A0, 0x880 }, { 'q', 0 } } },
        { "negated_inverted_range", true, { { 0x8A0, 0x880 } } },
        { "top_of_the_code_space", true, { { 0x10000, 0x10FFFF }, { 0xFFFFFFFF, 0 } } },
    };
}

// A class of up to twelve items: single code points, short and long ranges and inverted ones,
// their ends often at the edges of an unfinished character's range.
inline items generated_class(std::mt19937 & rng) {
    const auto value = [&]() -> uint32_t {
        switch (rng() % 4) {
            case 0: return rng() % 0x200;
            case 1: return (rng() % 0x800) << 6;
            case 2: return ((rng() % 0x800) << 6) + 63;
            default: return rng() % 0x200000;
        }
    };
    items out;
    for (int i = 1 + (int) (rng() % 12); i > 0; --i) {
        const uint32_t first = value();
        const uint32_t kind  = rng() % 4;
        const uint32_t upper = kind == 0 ? 0 : kind == 1 ? first + rng() % 64 : kind == 2 ? value() : first - rng() % 64;
        out.emplace_back(first, upper == first && kind != 0 ? first + 1 : upper);
    }
    return out;
}

// Code points at the edges of every item and of the unfinished characters' ranges.
inline std::vector<uint32_t> probe_points(const items & members) {
    std::vector<uint32_t> points = { 0, 1, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF, 0x1FFFFF };
    for (const auto & [first, upper] : members) {
        for (const uint32_t v : { first, upper }) {
            for (const uint32_t d : { 0u, 1u }) {
                points.push_back(v + d);
                points.push_back(v - d);
            }
        }
    }
    return points;
}

// Every unfinished character with one to three bytes to come, and an invalid one.
inline std::vector<std::pair<uint32_t, int32_t>> partial_characters() {
    std::vector<std::pair<uint32_t, int32_t>> out = { { 0, -1 } };
    for (int32_t n_remain = 1; n_remain <= 3; ++n_remain) {
        const uint32_t n_values = n_remain == 1 ? 0x20 : n_remain == 2 ? 0x400 : 0x200;
        for (uint32_t v = 0; v < n_values; ++v) {
            out.emplace_back(v, n_remain);
        }
    }
    return out;
}

// The class as an engine's elements (Types names the engine's CHAR, CHAR_NOT, CHAR_ALT,
// CHAR_RNG_UPPER and END), ended by END.
template <class Element, class Type>
std::vector<Element> class_elements(bool negated, const items & members, Type chr, Type chr_not, Type alt, Type upper,
                                    Type end) {
    std::vector<Element> out;
    for (size_t i = 0; i < members.size(); ++i) {
        out.push_back({ i == 0 ? (negated ? chr_not : chr) : alt, members[i].first });
        if (members[i].second != 0) {
            out.push_back({ upper, members[i].second });
        }
    }
    out.push_back({ end, 0 });
    return out;
}

// The indexed class (Ranges over the class's elements) answers as the engine's walk: match_char
// (code point to {matched, element after the class}) and match_partial (an unfinished character
// made by to_partial from value and bytes to come, to matched).
template <class Ranges, class Element, class MatchChar, class MatchPartial, class ToPartial>
void expect_same_as_the_walk(const std::vector<Element> & cls, const items & members, MatchChar && match_char,
                             MatchPartial && match_partial, ToPartial && to_partial) {
    const Ranges ranges(cls.data());
    EXPECT_EQ(ranges.end, match_char(cls.data(), 0).second);
    for (const uint32_t chr : probe_points(members)) {
        ASSERT_EQ(ranges.match(chr), match_char(cls.data(), chr).first) << "U+" << std::hex << chr;
    }
    std::vector<std::pair<uint32_t, int32_t>> partials = partial_characters();
    partials.emplace_back(5, 4);
    for (const auto & [value, n_remain] : partials) {
        const auto p = to_partial(value, n_remain);
        ASSERT_EQ(ranges.match_partial(p), match_partial(cls.data(), p)) << "value " << value << ", " << n_remain << " to come";
    }
}

// 200,000 single characters above U+FFFF, every other one, then 'a': a filter of 32,000 texts of
// 64 code points walked this class some 4 * 10^11 times.
inline items very_long_class() {
    items out;
    for (uint32_t i = 0; i < 200000; ++i) {
        out.emplace_back(0x10000 + 2 * i, 0);
    }
    out.emplace_back('a', 0);
    return out;
}

// 32,000 texts of 64 'a's, each ended by 0; every odd one holds U+10001 (no member) at 40.
inline std::vector<std::vector<uint32_t>> long_class_texts() {
    std::vector<std::vector<uint32_t>> texts(32000, std::vector<uint32_t>(64, 'a'));
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i % 2 == 1) {
            texts[i][40] = 0x10001;
        }
        texts[i].push_back(0);
    }
    return texts;
}

} // namespace grammar_class_cases
