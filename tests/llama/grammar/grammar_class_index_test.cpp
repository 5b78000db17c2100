// The indexed character class the candidate filter uses for long classes: the same answers as the
// walk over the class, for code points and for unfinished characters, on named and generated
// classes; and a filter over a very long class that the walk made take hours.
#include "grammar/llama-grammar.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using E = llama_grammar_element;

// A class of (first, upper) items, an upper of 0 meaning a single code point; negated or not.
std::vector<E> make_class(bool negated, const std::vector<std::pair<uint32_t, uint32_t>> & items) {
    std::vector<E> out;
    for (size_t i = 0; i < items.size(); ++i) {
        out.push_back({ i == 0 ? (negated ? LLAMA_GRETYPE_CHAR_NOT : LLAMA_GRETYPE_CHAR) : LLAMA_GRETYPE_CHAR_ALT,
                        items[i].first });
        if (items[i].second != 0) {
            out.push_back({ LLAMA_GRETYPE_CHAR_RNG_UPPER, items[i].second });
        }
    }
    out.push_back({ LLAMA_GRETYPE_END, 0 });
    return out;
}

// Code points at the edges of every item and of the unfinished characters' ranges.
std::vector<uint32_t> probe_points(const std::vector<std::pair<uint32_t, uint32_t>> & items) {
    std::vector<uint32_t> points = { 0, 1, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF, 0x1FFFFF };
    for (const auto & [first, upper] : items) {
        for (const uint32_t v : { first, upper }) {
            for (const uint32_t d : { 0u, 1u }) {
                points.push_back(v + d);
                points.push_back(v - d);
            }
        }
    }
    return points;
}

// Every unfinished character with up to three bytes to come, and some invalid ones.
std::vector<llama_partial_utf8> partial_characters() {
    std::vector<llama_partial_utf8> out = { { 0, -1 }, { 5, 4 } };
    for (int n_remain = 1; n_remain <= 3; ++n_remain) {
        const uint32_t n_values = n_remain == 1 ? 0x20 : n_remain == 2 ? 0x400 : 0x200;
        for (uint32_t v = 0; v < n_values; ++v) {
            out.push_back({ v, n_remain });
        }
    }
    return out;
}

void expect_same_as_the_walk(const std::vector<E> & cls, const std::vector<std::pair<uint32_t, uint32_t>> & items) {
    const llama_grammar_class_ranges ranges(cls.data());
    EXPECT_EQ(ranges.end, llama_grammar_match_char(cls.data(), 0).second);
    for (const uint32_t chr : probe_points(items)) {
        ASSERT_EQ(ranges.match(chr), llama_grammar_match_char(cls.data(), chr).first) << "U+" << std::hex << chr;
    }
    for (const llama_partial_utf8 p : partial_characters()) {
        ASSERT_EQ(ranges.match_partial(p), llama_grammar_match_partial_char(cls.data(), p))
            << "value " << p.value << ", " << p.n_remain << " to come";
    }
}

struct named_class {
    const char *                               name;
    bool                                       negated;
    std::vector<std::pair<uint32_t, uint32_t>> items;
};

TEST(GrammarClassIndex, SameAsTheWalkOnNamedClasses) {
    const std::vector<named_class> classes = {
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
    for (const named_class & c : classes) {
        SCOPED_TRACE(c.name);
        expect_same_as_the_walk(make_class(c.negated, c.items), c.items);
    }
}

TEST(GrammarClassIndex, SameAsTheWalkOnGeneratedClasses) {
    std::mt19937 rng(3);
    const auto value = [&]() -> uint32_t {
        switch (rng() % 4) {
            case 0: return rng() % 0x200;
            case 1: return (rng() % 0x800) << 6;   // the start of an unfinished character's range
            case 2: return ((rng() % 0x800) << 6) + 63;
            default: return rng() % 0x200000;
        }
    };
    for (int k = 0; k < 300; ++k) {
        std::vector<std::pair<uint32_t, uint32_t>> items;
        for (int i = 1 + (int) (rng() % 12); i > 0; --i) {
            const uint32_t first = value();
            const uint32_t kind  = rng() % 4;
            // a single code point, a short or long range, or an inverted one
            const uint32_t upper = kind == 0 ? 0 : kind == 1 ? first + rng() % 64 : kind == 2 ? value() : first - rng() % 64;
            items.emplace_back(first, upper == first && kind != 0 ? first + 1 : upper);
        }
        SCOPED_TRACE("generated class " + std::to_string(k));
        expect_same_as_the_walk(make_class(k % 2 == 1, items), items);
    }
}

TEST(GrammarClassIndex, FilterOverAVeryLongClass) {
    // root ::= [<200,000 single characters> a]*, and 32,000 candidates of 64 code points each:
    // walking the class for each candidate at each code point took about 4 * 10^11 steps
    std::vector<std::pair<uint32_t, uint32_t>> items;
    for (uint32_t i = 0; i < 200000; ++i) {
        items.emplace_back(0x10000 + 2 * i, 0);
    }
    items.emplace_back('a', 0);
    std::vector<E> root = make_class(false, items);
    root.back() = { LLAMA_GRETYPE_RULE_REF, 0 };
    root.push_back({ LLAMA_GRETYPE_ALT, 0 });
    root.push_back({ LLAMA_GRETYPE_END, 0 });
    const E * rules[] = { root.data() };
    llama_grammar * g = llama_grammar_init(rules, 1, 0);
    ASSERT_NE(g, nullptr);

    std::vector<std::vector<uint32_t>> texts(32000, std::vector<uint32_t>(64, 'a'));
    llama_grammar_candidates candidates;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i % 2 == 1) {
            texts[i][40] = 0x10001; // between two members
        }
        texts[i].push_back(0);
        candidates.push_back({ i, texts[i].data(), { 0, 0 } });
    }
    const llama_grammar_candidates rejects = llama_grammar_reject_candidates(g->rules, g->stacks, candidates);
    ASSERT_EQ(rejects.size(), 16000u);
    for (const llama_grammar_candidate & r : rejects) {
        EXPECT_EQ(r.index % 2, 1u);
    }
    llama_grammar_free(g);
}

} // namespace
