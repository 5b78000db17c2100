// The indexed character class the candidate filter uses for long classes: the same answers as the
// walk over the class, for code points and for unfinished characters, on named and generated
// classes; and a filter over a very long class that the walk made take hours.
#include "grammar-class-cases.h"
#include "grammar/llama-grammar.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using E = llama_grammar_element;

std::vector<E> make_class(bool negated, const grammar_class_cases::items & items) {
    return grammar_class_cases::class_elements<E>(negated, items, LLAMA_GRETYPE_CHAR, LLAMA_GRETYPE_CHAR_NOT,
                                                  LLAMA_GRETYPE_CHAR_ALT, LLAMA_GRETYPE_CHAR_RNG_UPPER, LLAMA_GRETYPE_END);
}

void expect_same_as_the_walk(bool negated, const grammar_class_cases::items & items) {
    grammar_class_cases::expect_same_as_the_walk<llama_grammar_class_ranges>(
        make_class(negated, items), items, llama_grammar_match_char, llama_grammar_match_partial_char,
        [](uint32_t value, int32_t n) { return llama_partial_utf8{ value, n }; });
}

TEST(GrammarClassIndex, SameAsTheWalkOnNamedClasses) {
    for (const grammar_class_cases::named_class & c : grammar_class_cases::named_classes()) {
        SCOPED_TRACE(c.name);
        expect_same_as_the_walk(c.negated, c.members);
    }
}

TEST(GrammarClassIndex, SameAsTheWalkOnGeneratedClasses) {
    std::mt19937 rng(3);
    for (int k = 0; k < 300; ++k) {
        SCOPED_TRACE("generated class " + std::to_string(k));
        expect_same_as_the_walk(k % 2 == 1, grammar_class_cases::generated_class(rng));
    }
}

TEST(GrammarClassIndex, FilterOverAVeryLongClass) {
    // root ::= [<the very long class>]*
    std::vector<E> root = make_class(false, grammar_class_cases::very_long_class());
    root.back() = { LLAMA_GRETYPE_RULE_REF, 0 };
    root.push_back({ LLAMA_GRETYPE_ALT, 0 });
    root.push_back({ LLAMA_GRETYPE_END, 0 });
    const E * rules[] = { root.data() };
    llama_grammar * g = llama_grammar_init(rules, 1, 0);
    ASSERT_NE(g, nullptr);

    const std::vector<std::vector<uint32_t>> texts = grammar_class_cases::long_class_texts();
    llama_grammar_candidates candidates;
    for (size_t i = 0; i < texts.size(); ++i) {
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
