// The v3 grammar engine: UTF-8 decoding across tokens, the filter and the advance on small
// grammars, refusal of rules it cannot run, and random walks over a JSON-like grammar checked
// against a plain recursive recogniser written here.
#include "llama-v3-grammar.h"
#include "left-recursion-reference.h"
#include "test-names.h"
#include "v3-log-capture.h"
#include "v3-test-vocab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using element = llama_v3_grammar_element;
using rule = std::vector<element>;

element chr(uint32_t c) {
    return {LLAMA_V3_GRETYPE_CHAR, c};
}
element chr_not(uint32_t c) {
    return {LLAMA_V3_GRETYPE_CHAR_NOT, c};
}
// Adds one more character to the class opened by the chr or chr_not before it, so it cannot stand
// first in a sequence: {chr('a'), chr_alt('b')} takes one character, a or b.
element chr_alt(uint32_t c) {
    return {LLAMA_V3_GRETYPE_CHAR_ALT, c};
}
// Turns the character just before it into the low end of an inclusive range. After chr_not the
// whole range is excluded, so {chr_not('a'), upper('z')} takes one character that is not a
// lower-case letter.
element upper(uint32_t c) {
    return {LLAMA_V3_GRETYPE_CHAR_RNG_UPPER, c};
}
element ref(uint32_t r) {
    return {LLAMA_V3_GRETYPE_RULE_REF, r};
}
element alt() {
    return {LLAMA_V3_GRETYPE_ALT, 0};
}
element end() {
    return {LLAMA_V3_GRETYPE_END, 0};
}

// Rules given without their END; the grammar owns a copy, so these may go after init.
struct grammar_ptr {
    // Takes the rules by value because it appends an END to them. g is null when the grammar
    // refuses the rules, so tests that expect success check it before use.
    explicit grammar_ptr(std::vector<rule> rules, size_t start = 0) {
        std::vector<const element *> ptrs;
        // The data pointer is taken after the push_back, which may move that rule's elements. The
        // outer vector does not grow here, so the pointers already gathered stay valid until init
        // has read them.
        for (auto & r : rules) {
            r.push_back(end());
            ptrs.push_back(r.data());
        }
        g = llama_v3_grammar_init(ptrs.data(), ptrs.size(), start);
    }
    // Also runs for a refused grammar, so it relies on the free function taking null.
    ~grammar_ptr() { llama_v3_grammar_free(g); }
    llama_v3_grammar * g;
};

// Must match the position of the third empty entry that vocab_of puts in front of the texts.
constexpr llama_v3_token k_eos = 2;

// Ids 0..2 are control tokens with empty texts (2 is the end of sequence); the rest have `texts`.
test_vocab_entries vocab_of(const std::vector<std::string> & texts) {
    // Three entries come first, so texts[i] gets id i + 3. The ids written out in the tests below
    // count from there.
    test_vocab_entries e = {{"", 0.0f}, {"", 0.0f}, {"", 0.0f}};
    for (const auto & t : texts) {
        e.push_back({t, 0.0f});
    }
    return e;
}

// The ids the grammar lets through, over the whole vocabulary.
std::set<llama_v3_token> allowed(const llama_v3_vocab & vocab, const llama_v3_grammar * g) {
    // Candidates start with logit 0, so afterwards a zero means the filter left the token alone
    // and minus infinity means it was masked. The array only points into data, which is why the
    // results are read from data.
    std::vector<llama_v3_token_data> data;
    for (size_t i = 0; i < vocab.id_to_token.size(); i++) {
        data.push_back({static_cast<llama_v3_token>(i), 0.0f, 0.0f});
    }
    llama_v3_token_data_array array = {data.data(), data.size(), true};
    llama_v3_grammar_sample_vocab(vocab, &array, g);
    EXPECT_TRUE(array.sorted) << "the filter leaves the flag alone";
    std::set<llama_v3_token> out;
    for (const auto & d : data) {
        if (d.logit == 0.0f) {
            out.insert(d.id);
        } else {
            EXPECT_EQ(d.logit, -INFINITY);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Decoding

struct decode_case {
    const char * name;
    std::string text;
    // The state carried between tokens: value holds the bits gathered so far, remaining the
    // continuation bytes still due, and remaining -1 marks an invalid text. E2 82 leaves value
    // 0x82 with one byte due; a following AC gives (0x82 << 6) | 0x2C = 0x20AC.
    llama_v3_partial_utf8 start;
    std::vector<uint32_t> code_points; // with the closing 0
    llama_v3_partial_utf8 state;
};
TEST_ROW_NAME(decode_case, name)

const decode_case k_decode_cases[] = {
    {"ascii", "ab", {0, 0}, {'a', 'b', 0}, {'b', 0}},
    {"two_and_three_bytes", "\xC3\xA9\xE2\x82\xAC", {0, 0}, {0xE9, 0x20AC, 0}, {0x20AC, 0}},
    {"four_bytes", "\xF0\x9F\x98\x80", {0, 0}, {0x1F600, 0}, {0x1F600, 0}},
    {"cut_after_two_of_three", "a\xE2\x82", {0, 0}, {'a', 0}, {0x82, 1}},
    {"continues_a_carried_sequence", "\xAC!", {0x82, 1}, {0x20AC, '!', 0}, {'!', 0}},
    {"carried_sequence_still_open", "\x82", {0x2, 2}, {0}, {0x82, 1}},
    {"lead_where_a_continuation_is_due", "a", {0x2, 2}, {0}, {0, -1}},
    {"stray_continuation_drops_everything", "ab\x82", {0, 0}, {0}, {0, -1}},
    {"empty_text_keeps_the_state", "", {0x3, 1}, {0}, {0x3, 1}},
};

class DecodeUtf8 : public testing::TestWithParam<decode_case> {};

// Both halves of the result matter: the code points drive the match now, and the state is what the
// next token's text is decoded from.
TEST_P(DecodeUtf8, CodePointsAndState) {
    const auto & row = GetParam();
    auto [code_points, state] = decode_utf8(row.text.c_str(), row.start);
    EXPECT_EQ(code_points, row.code_points);
    EXPECT_EQ(state.value, row.state.value);
    EXPECT_EQ(state.remaining, row.state.remaining);
}

INSTANTIATE_TEST_SUITE_P(Texts, DecodeUtf8, testing::ValuesIn(k_decode_cases), test_names::param_name);

// ---------------------------------------------------------------------------------------------
// Small grammars

TEST(Grammar, SequenceOfTwoCharacters) {
    // The ids are a = 3, ab = 4, abc = 5 and b = 6.
    const auto vocab = make_test_vocab(vocab_of({"a", "ab", "abc", "b"}));
    grammar_ptr gp({{chr('a'), chr('b')}});
    ASSERT_NE(gp.g, nullptr);
    EXPECT_EQ(allowed(vocab, gp.g), (std::set<llama_v3_token>{3, 4})) << "a and ab pass; abc, b, end masked";

    EXPECT_TRUE(llama_v3_grammar_accept_vocab(vocab, gp.g, 3));
    EXPECT_EQ(allowed(vocab, gp.g), (std::set<llama_v3_token>{6}));
    EXPECT_TRUE(llama_v3_grammar_accept_vocab(vocab, gp.g, 6));
    EXPECT_EQ(allowed(vocab, gp.g), (std::set<llama_v3_token>{k_eos}));
    EXPECT_TRUE(llama_v3_grammar_accept_vocab(vocab, gp.g, k_eos)) << "complete: the end changes nothing";
    EXPECT_EQ(allowed(vocab, gp.g), (std::set<llama_v3_token>{k_eos}));
}

TEST(Grammar, CharacterSplitAcrossTokens) {
    // "x" then one character from U+20A0..U+20AF (the euro sign's block).
    const auto vocab = make_test_vocab(vocab_of({"x\xE2\x82", "\xAC", "\xE2", "\x82\x41", "x\xC3"}));
    // The range is narrower than what the bytes E2 82 can still become (U+2080..U+20BF), so the
    // filter has to test for an overlap and not for containment.
    grammar_ptr gp({{chr('x'), chr(0x20A0), upper(0x20AF)}});
    // Token 7 also starts with x, but its C3 can only become U+00C0..U+00FF, outside the range.
    // Token 5 lacks the x.
    EXPECT_EQ(allowed(vocab, gp.g), (std::set<llama_v3_token>{3})) << "x + a prefix some completion of which fits";
    ASSERT_TRUE(llama_v3_grammar_accept_vocab(vocab, gp.g, 3));
    EXPECT_EQ(gp.g->partial.remaining, 1);
    // Token 6 begins with a valid continuation byte too, but 82 completes the character to (0x82
    // << 6) | 2 = U+2082, below the range, so it is masked whatever its second byte is.
    EXPECT_EQ(allowed(vocab, gp.g), (std::set<llama_v3_token>{4})) << "only the byte that finishes the character";
    ASSERT_TRUE(llama_v3_grammar_accept_vocab(vocab, gp.g, 4));
    EXPECT_EQ(allowed(vocab, gp.g), (std::set<llama_v3_token>{k_eos}));
}

TEST(Grammar, PartialCharacterMatching) {
    // These arrays go straight to the matcher without grammar_ptr, so they carry their own END,
    // which marks where the class stops.
    const rule cls = {chr('a'), upper('z'), chr_alt(0x20AC), end()};
    const rule inv = {chr_not('a'), upper('z'), end()};
    // One byte left of a two-byte form that can only spell a seven-bit character: nothing.
    EXPECT_FALSE(llama_v3_grammar_match_partial_char(cls.data(), {0, 1}));
    // Value 1 with one byte left would span 0x40..0x7F, which holds all of a..z, so a plain
    // overlap test would say yes. The answer is no because those characters may not be spelled in
    // two bytes.
    EXPECT_FALSE(llama_v3_grammar_match_partial_char(cls.data(), {1, 1}));
    // The inverted class would take 0x40, for example, so this too is refused for the overlong
    // form and not for the class.
    EXPECT_FALSE(llama_v3_grammar_match_partial_char(inv.data(), {1, 1}));
    // A state already marked invalid matches nothing.
    EXPECT_FALSE(llama_v3_grammar_match_partial_char(cls.data(), {0, -1}));
    // E2 82 (value 0x82, one byte left) spans U+2080..U+20BF, which holds the euro sign.
    EXPECT_TRUE(llama_v3_grammar_match_partial_char(cls.data(), {0x82, 1}));
    // None of U+2080..U+20BF is a lower-case letter, so the inverted class takes any completion.
    EXPECT_TRUE(llama_v3_grammar_match_partial_char(inv.data(), {0x82, 1}));
    // E0 alone (value 0, two left) starts at U+0800, not at 0: no lower-case letter.
    EXPECT_FALSE(llama_v3_grammar_match_partial_char(cls.data(), {0, 2}));
}

// An open sequence against a class, checked against the definition: some code point it can still
// become, [low, high] with overlong forms left out, is one the class takes.
struct partial_case {
    const char * name;
    // Ends with END, since it is handed to the matcher directly.
    rule cls;
    llama_v3_partial_utf8 partial;
};
TEST_ROW_NAME(partial_case, name)

bool some_completion_matches(const element * cls, llama_v3_partial_utf8 partial) {
    // Tries the possible code points one by one, which is slow but needs no reasoning about
    // ranges. That makes it a fair check on the engine's partial match, as it relies on the
    // whole-character matcher alone.
    const int n = partial.remaining;
    // With one byte left, a value below 2 can only give a code point below 0x80, an overlong
    // two-byte form, so there is no valid completion.
    if (n < 0 || (n == 1 && partial.value < 2)) {
        return false;
    }
    // The low end has the missing bits all zero, raised to the smallest code point a form of that
    // length may spell. For value 0 with three bytes left, the shift gives 0 and the floor lifts
    // it to 0x10000.
    const uint32_t low = std::max<uint32_t>(partial.value << (6 * n), n == 2 ? 0x800 : n == 3 ? 0x10000 : 0);
    // The high end has the missing bits all one: value 2 with two bytes left gives 0x2000 | 0xFFF
    // = 0x2FFF.
    const uint32_t high = (partial.value << (6 * n)) | ((1u << (6 * n)) - 1);
    for (uint32_t c = low; c <= high; c++) {
        if (llama_v3_grammar_match_char(cls, c).first) {
            return true;
        }
    }
    return false;
}

class PartialCharacterClass : public testing::TestWithParam<partial_case> {};

TEST_P(PartialCharacterClass, MatchesWhenSomeCompletionIsInTheClass) {
    const partial_case & c = GetParam();
    EXPECT_EQ(llama_v3_grammar_match_partial_char(c.cls.data(), c.partial),
              some_completion_matches(c.cls.data(), c.partial));
}

const llama_v3_partial_utf8 pending_e2 = {0x2, 2};    // U+2000..U+2FFF
const llama_v3_partial_utf8 pending_e2_82 = {0x82, 1}; // U+2080..U+20BF
const llama_v3_partial_utf8 pending_f0 = {0x0, 3};     // U+10000..U+3FFFF

// The two rows with inverted ranges differ by one code point. Excluding U+2080..U+209E and
// U+20A0..U+20BF leaves U+209F free, so the pending character may still match; stretching the
// first range to U+209F covers the whole span and nothing is left.
const partial_case partial_cases[] = {
    {"inverted_member_inside_the_range", {chr_not(0x20AC), end()}, pending_e2},
    {"inverted_member_inside_a_narrow_range", {chr_not(0x20AC), end()}, pending_e2_82},
    {"inverted_ranges_with_a_gap", {chr_not(0x20A0), upper(0x20BF), chr_alt(0x2080), upper(0x209E), end()}, pending_e2_82},
    {"inverted_ranges_holding_all_of_it", {chr_not(0x20A0), upper(0x20BF), chr_alt(0x2080), upper(0x209F), end()}, pending_e2_82},
    {"inverted_four_byte_range", {chr_not(0x1F600), upper(0x1F64F), end()}, pending_f0},
    {"inverted_range_outside_it", {chr_not('a'), upper('z'), end()}, pending_e2},
    {"member_inside_the_range", {chr('a'), upper('z'), chr_alt(0x20AC), end()}, pending_e2_82},
};

INSTANTIATE_TEST_SUITE_P(Grammar, PartialCharacterClass, testing::ValuesIn(partial_cases), test_names::param_name);

TEST(Grammar, StrayBytesAndControlTokensAreMasked) {
    const auto vocab = make_test_vocab(vocab_of({"\x82", "a\x82", "a"}));
    // Rule 0 demands one character before rule 1 may repeat or stop, so the end of sequence is
    // masked at the start along with the other two empty control tokens.
    grammar_ptr gp({{chr_not('"'), ref(1)}, {chr_not('"'), ref(1), alt()}}, 0);
    ASSERT_NE(gp.g, nullptr);
    // Token 4 starts with an acceptable a, but the stray byte after it makes the whole text
    // invalid, so the good first character does not save it.
    EXPECT_EQ(allowed(vocab, gp.g), (std::set<llama_v3_token>{5})) << "any character but a quote, but not a stray byte";
}

TEST(Grammar, InvertedRangeLetsDigitsThrough) {
    const auto vocab = make_test_vocab(vocab_of({"q", "7", "7!", "7q", "!"}));
    // The range end belongs to the inverted class, so the first character is anything outside a..z
    // and the second must be an exclamation mark. That is why 7q (id 6) is masked although 7
    // passes.
    grammar_ptr gp({{chr_not('a'), upper('z'), chr('!')}});
    EXPECT_EQ(allowed(vocab, gp.g), (std::set<llama_v3_token>{4, 5, 7})) << "7, 7! and ! (itself not a letter)";
}

TEST(Grammar, EmptyAlternativeCompletesFromTheStart) {
    const auto vocab = make_test_vocab(vocab_of({"a"}));
    // An ALT with nothing after it leaves an empty last alternative, so the rule is complete
    // before any text.
    grammar_ptr gp({{chr('a'), alt()}});
    EXPECT_EQ(allowed(vocab, gp.g), (std::set<llama_v3_token>{k_eos, 3}));
    // The destructor of grammar_ptr depends on this whenever a grammar was refused.
    llama_v3_grammar_free(nullptr);
}

TEST(Grammar, TokenItCannotTakeLeavesItUnchanged) {
    const auto vocab = make_test_vocab(vocab_of({"a", "b"}));
    grammar_ptr gp({{chr('a'), chr('b')}});
    // A copy, not a reference, so that the comparison after the refused tokens can show a change.
    const auto stacks = gp.g->stacks;
    EXPECT_FALSE(llama_v3_grammar_accept_vocab(vocab, gp.g, 4)) << "b before a";
    EXPECT_FALSE(llama_v3_grammar_accept_vocab(vocab, gp.g, k_eos)) << "the end before completion";
    EXPECT_FALSE(llama_v3_grammar_accept_vocab(vocab, gp.g, 99)) << "outside the vocabulary";
    EXPECT_EQ(gp.g->stacks, stacks);
    // The refused tokens must also leave the grammar usable: the right sequence still goes
    // through.
    EXPECT_TRUE(llama_v3_grammar_accept_vocab(vocab, gp.g, 3));
    EXPECT_TRUE(llama_v3_grammar_accept_vocab(vocab, gp.g, 4));
}

TEST(Grammar, ContextFormsTimeTheirWork) {
    test_vocab_context t(vocab_of({"a"}), 1);
    grammar_ptr gp({{chr('a')}});
    // The logits start at 1 so that a survivor left alone can be told from one that was
    // overwritten with zero.
    llama_v3_token_data data[2] = {{3, 1.0f, 0.0f}, {k_eos, 1.0f, 0.0f}};
    llama_v3_token_data_array array = {data, 2, false};
    llama_v3_sample_grammar(t.ctx.get(), &array, gp.g);
    EXPECT_EQ(data[0].logit, 1.0f);
    EXPECT_EQ(data[1].logit, -INFINITY);
    llama_v3_grammar_accept_token(t.ctx.get(), gp.g, 3);
    // A finished parse is one stack with nothing left on it, as opposed to no stacks at all, which
    // would mean no parse.
    EXPECT_TRUE(gp.g->stacks.size() == 1 && gp.g->stacks[0].empty());
    // So little work may round to zero microseconds, so the test cannot ask for more than a
    // non-negative total.
    EXPECT_GE(t.ctx->t_sample_us, 0);
}

// ---------------------------------------------------------------------------------------------
// Rules it cannot run

struct malformed_case {
    const char * name;
    std::vector<rule> rules;
    size_t start;
};
TEST_ROW_NAME(malformed_case, name)

const malformed_case k_malformed_cases[] = {
    {"reference_beyond_the_rules", {{chr('a'), ref(2)}, {chr('b')}}, 0},
    {"class_opened_by_char_alt", {{chr_alt('a')}}, 0},
    {"range_end_after_a_reference", {{chr('a')}, {ref(0), upper('z')}}, 1},
    {"two_range_ends", {{chr('a'), upper('m'), upper('z')}}, 0},
    {"char_alt_after_an_alternative", {{chr('a'), alt(), chr_alt('b')}}, 0},
    {"unknown_element_type", {{chr('a'), {static_cast<llama_v3_gretype>(7), 0}}}, 0},
    {"start_beyond_the_rules", {{chr('a')}}, 1},
    {"direct_left_recursion", {{ref(0), chr('a'), alt(), chr('b')}}, 0},
    {"left_recursion_through_another_rule", {{ref(1), chr('a')}, {ref(0), alt(), chr('c')}}, 0},
    {"left_recursion_behind_an_empty_rule", {{ref(1), ref(0), chr('x')}, {chr('a'), alt()}}, 0},
};

class Malformed : public testing::TestWithParam<malformed_case> {};

TEST_P(Malformed, IsRefusedWithAMessage) {
    // Capturing starts before the grammar is built because the message is written during
    // construction, and ends before the checks so that their own output is shown.
    testing::internal::CaptureStderr();
    grammar_ptr gp(GetParam().rules, GetParam().start);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(gp.g, nullptr);
    EXPECT_NE(log.find("llama_v3_grammar_init: "), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Rules, Malformed, testing::ValuesIn(k_malformed_cases), test_names::param_name);

bool reference_left_recursive(std::vector<rule> rules) {
    using grammar_reference::element_kind;
    // The END is appended here just as grammar_ptr does, so both deciders see the same arrays.
    for (rule & r : rules) {
        r.push_back(end());
    }
    // Range ends and further class members count as characters as well. This is harmless, since
    // they follow a character that has already stopped the search for a leading reference.
    return grammar_reference::is_left_recursive(rules, [](const element & e) {
        return e.type == LLAMA_V3_GRETYPE_END || e.type == LLAMA_V3_GRETYPE_ALT ? element_kind::sequence_end
               : e.type == LLAMA_V3_GRETYPE_RULE_REF                            ? element_kind::rule_ref
                                                                                : element_kind::character;
    });
}

bool is_accepted(const std::vector<rule> & rules, size_t start = 0) {
    // Refusals are expected in bulk here, so the message is swallowed. The capture has to be
    // closed before returning, because googletest allows one stderr capture at a time.
    testing::internal::CaptureStderr();
    const grammar_ptr gp(rules, start);
    testing::internal::GetCapturedStderr();
    return gp.g != nullptr;
}

struct nullable_case {
    const char *      name;
    std::vector<rule> rules;
    bool              is_accepted;
};
TEST_ROW_NAME(nullable_case, name)

class GrammarNullable : public testing::TestWithParam<nullable_case> {};

TEST_P(GrammarNullable, DecidesLeftRecursionThroughEmptyRules) {
    // The table's verdict is checked against the engine and, on the next line, against the
    // reference, so a mistake the two shared would still show.
    EXPECT_EQ(is_accepted(GetParam().rules), GetParam().is_accepted);
    EXPECT_EQ(!reference_left_recursive(GetParam().rules), GetParam().is_accepted);
}

// In the first row rule 3 is empty, which makes rules 2 and 1 empty in turn, so rule 0 can reach
// itself without taking a character and is refused. In the second row rule 3 takes an a, so the
// same self-reference comes after some text and is fine.
const nullable_case k_nullable_cases[] = {
    {"chain_listed_backwards", {{ref(1), ref(0)}, {ref(2)}, {ref(3)}, {}}, false},
    {"chain_ends_in_a_character", {{ref(1), ref(0)}, {ref(2)}, {ref(3)}, {chr('a')}}, true},
    {"empty_second_alternative", {{ref(1), ref(0)}, {chr('a'), alt()}}, false},
    {"two_references_both_empty", {{ref(1), ref(0)}, {ref(2), ref(2)}, {}}, false},
    {"one_of_two_references_not_empty", {{ref(1), ref(0)}, {ref(2), ref(3)}, {}, {chr('a')}}, true},
    {"character_after_the_references", {{ref(1), ref(0)}, {ref(2), chr('a')}, {}}, true},
};
INSTANTIATE_TEST_SUITE_P(Rules, GrammarNullable, testing::ValuesIn(k_nullable_cases), test_names::param_name);

// Small random grammars: set-up refuses exactly the left-recursive ones.
TEST(GrammarNullable, GeneratedGrammarsAgreeWithPassesToAFixedPoint) {
    // A fixed seed makes the grammar number in a failure message enough to reproduce it.
    std::mt19937 rng(337);
    for (int k = 0; k < 3000; k++) {
        const size_t      n = 1 + rng() % 5;
        std::vector<rule> rules(n);
        for (rule & r : rules) {
            // Zero to six elements; zero gives an empty rule, which the check has to see through.
            for (size_t len = rng() % 7; len > 0; len--) {
                const unsigned pick = rng() % 6;
                // Half the elements are references, a third characters and a sixth alternatives.
                // References stay within the n rules and characters come without range ends, so
                // left recursion is the one reason left for a refusal.
                r.push_back(pick < 3 ? ref(static_cast<uint32_t>(rng() % n)) : pick < 5 ? chr('a') : alt());
            }
        }
        ASSERT_EQ(is_accepted(rules), !reference_left_recursive(rules)) << "grammar " << k;
    }
}

// A chain of rules each referring to the next, listed so that one pass over the rules learns of
// one more empty rule only: passes to a fixed point took one pass per rule here (hours).
TEST(GrammarNullable, LongChainOfEmptyRulesIsCheckedInOnePass) {
    const uint32_t    n = 200000;
    std::vector<rule> rules(n);
    // Rule 0 refers to itself behind rule 1, so the verdict on it depends on whether the far end
    // of the chain can be empty.
    rules[0] = {ref(1), ref(0)};
    for (uint32_t r = 1; r + 1 < n; r++) {
        rules[r] = {ref(r + 1)};
    }
    // The start is the last rule, which refers to no other. The recursion in rule 0 cannot be
    // reached from it and must be refused all the same, and no starting stack has to be expanded
    // through the long chain.
    EXPECT_FALSE(is_accepted(rules, n - 1));
    // Now no rule in the chain can be empty, so rule 0 takes an a before it meets itself.
    rules[n - 1] = {chr('a')};
    EXPECT_TRUE(is_accepted(rules, n - 1));
}

TEST(GrammarInit, RightRecursionAndRulesBehindACharacterAreAccepted) {
    // The self-reference comes after a character, so each round uses up text.
    grammar_ptr right({{chr('a'), ref(0), alt()}});
    EXPECT_NE(right.g, nullptr);
    grammar_ptr behind_char({{ref(1), chr('x')}, {chr('a'), ref(1), alt()}});
    EXPECT_NE(behind_char.g, nullptr);
    testing::internal::CaptureStderr();
    // With no rules even start 0 is out of range, and the null array must not be read.
    EXPECT_EQ(llama_v3_grammar_init(nullptr, 0, 0), nullptr);
    testing::internal::GetCapturedStderr();
}

// ---------------------------------------------------------------------------------------------
// Limits of one operation

// Eight rules that each may take any run of spaces: a run of n spaces splits among them in
// C(n + 7, 7) ways, every one the same stack. Kept once each, a long run costs no more than a short one.
TEST(GrammarLimits, AmbiguousSplitsOfTheTextKeepOneStackEach) {
    std::vector<rule> rules = {{}, {chr(' '), ref(1), alt()}};
    for (int i = 0; i < 8; i++) {
        // Together with the x pushed below, rule 0 becomes eight optional runs of spaces followed
        // by x.
        rules[0].push_back(ref(1));
    }
    rules[0].push_back(chr('x'));
    const auto vocab = make_test_vocab(vocab_of({" ", std::string(40, ' '), "x"}));
    grammar_ptr gp(rules);
    ASSERT_NE(gp.g, nullptr);
    v3_test::log_capture log;
    EXPECT_EQ(allowed(vocab, gp.g), (std::set<llama_v3_token>{3, 4, 5}));
    ASSERT_TRUE(llama_v3_grammar_accept_vocab(vocab, gp.g, 4));
    // After the spaces there is at most one stack for each of the eight references that may take
    // the next space, plus one waiting for x: 9. Without merging, 40 spaces alone could split in
    // C(47, 7) = 62891499 ways.
    EXPECT_LE(gp.g->stacks.size(), 9u);
    ASSERT_TRUE(llama_v3_grammar_accept_vocab(vocab, gp.g, 3));
    ASSERT_TRUE(llama_v3_grammar_accept_vocab(vocab, gp.g, 5));
    EXPECT_TRUE(gp.g->stacks.size() == 1 && gp.g->stacks[0].empty());
    // An empty log shows that no limit was hit on the way.
    EXPECT_EQ(log.text(), "");
}

// r ::= "x" r "y" | "x" r "z" | empty: after n x's, 2^n ways to close, all different stacks. A few
// x's are followed; a token of 16 is refused with the grammar unchanged, not followed to 2^16 stacks.
TEST(GrammarLimits, TooManyDistinctStacksRefuseTheToken) {
    const auto vocab = make_test_vocab(vocab_of({"xxxx", std::string(16, 'x'), "y"}));
    grammar_ptr gp({{chr('x'), ref(0), chr('y'), alt(), chr('x'), ref(0), chr('z'), alt()}});
    ASSERT_NE(gp.g, nullptr);
    v3_test::log_capture log;
    // Four x's leave 2^4 = 16 ways to close, well under the limit.
    ASSERT_TRUE(llama_v3_grammar_accept_vocab(vocab, gp.g, 3));
    EXPECT_EQ(log.text(), "");
    const auto stacks = gp.g->stacks;
    // Sixteen more x's would make 2^20 ways. The limit of 4096 is 2^12, so it is passed part way
    // through the token, after some of its characters were already followed.
    EXPECT_FALSE(llama_v3_grammar_accept_vocab(vocab, gp.g, 4));
    EXPECT_EQ(gp.g->stacks, stacks);
    EXPECT_TRUE(log.has("llama_v3_grammar_accept_token: the grammar is too ambiguous to follow token 4 (more than 4096 "
                        "parse stacks"))
        << log.text();
    // A y still fits the state after the first four x's, which shows that the refused token left
    // nothing behind.
    EXPECT_TRUE(llama_v3_grammar_accept_vocab(vocab, gp.g, 5));
}

// r ::= "a" r | empty over a token of 40000 a's (a model's vocabulary may hold one): the filter
// follows it one level per character within its limits, in memory rather than in nested calls.
TEST(GrammarLimits, ALongTokenTextIsFollowedToItsEnd) {
    const auto vocab = make_test_vocab(vocab_of({"a", std::string(40000, 'a'), "b"}));
    grammar_ptr gp({{chr('a'), ref(0), alt()}});
    ASSERT_NE(gp.g, nullptr);
    v3_test::log_capture log;
    EXPECT_EQ(allowed(vocab, gp.g), (std::set<llama_v3_token>{k_eos, 3, 4}));
    EXPECT_EQ(log.text(), "");
}

// With lowered limits the filter runs out: what it could not clear is masked, and the same token is
// refused by the advance, with the grammar unchanged.
TEST(GrammarLimits, FilterOutOfStepsMasksTheRest) {
    const auto vocab = make_test_vocab(vocab_of({"xx", "xy"}));
    grammar_ptr gp({{chr('x'), ref(0), chr('y'), alt(), chr('x'), ref(0), chr('z'), alt()}});
    ASSERT_NE(gp.g, nullptr);
    EXPECT_EQ(allowed(vocab, gp.g), (std::set<llama_v3_token>{k_eos, 3, 4}));
    // The limits belong to the class and not to this grammar, so they outlast it. The checks up to
    // the restoring call are EXPECTs: a failing ASSERT would return early and leave later tests
    // with 64 steps.
    llama_v3_grammar_budget::set_limits(llama_v3_grammar_budget::default_max_stacks, 64);
    v3_test::log_capture log;
    // The end of sequence stays allowed because the rule has an empty alternative; the two tokens
    // that passed a moment ago are masked for want of steps.
    EXPECT_EQ(allowed(vocab, gp.g), (std::set<llama_v3_token>{k_eos}));
    EXPECT_TRUE(log.has("llama_v3_sample_grammar: the grammar is too ambiguous to test every candidate")) << log.text();
    const auto stacks = gp.g->stacks;
    EXPECT_FALSE(llama_v3_grammar_accept_vocab(vocab, gp.g, 3));
    EXPECT_EQ(gp.g->stacks, stacks);
    llama_v3_grammar_budget::set_limits(llama_v3_grammar_budget::default_max_stacks,
                                        llama_v3_grammar_budget::default_max_steps);
    // With the usual limits back, the same grammar object gives its first answer again.
    EXPECT_EQ(allowed(vocab, gp.g), (std::set<llama_v3_token>{k_eos, 3, 4}));
}

// ---------------------------------------------------------------------------------------------
// A JSON-like grammar against an independent recogniser

enum json_rule : uint32_t {
    // Must stay first: grammar_ptr starts at rule 0 by default, and the recogniser starts from
    // ROOT.
    ROOT,
    VALUE,
    OBJECT,
    MEMBERS,
    MORE_MEMBERS,
    MEMBER,
    ARRAY,
    ELEMENTS,
    MORE_ELEMENTS,
    STRING,
    CHARS,
    NUMBER,
    DIGITS,
    WS,
    N_JSON_RULES
};

std::vector<rule> json_rules() {
    // The enumerators serve both as indexes here and as the values inside ref, so the order of the
    // assignments below does not matter.
    std::vector<rule> r(N_JSON_RULES);
    r[ROOT] = {ref(WS), ref(VALUE), ref(WS)};
    r[VALUE] = {ref(OBJECT), alt(),    ref(ARRAY), alt(), ref(STRING), alt(),    ref(NUMBER), alt(),   chr('t'),
                chr('r'),    chr('u'), chr('e'),   alt(), chr('n'),    chr('u'), chr('l'),    chr('l')};
    r[OBJECT] = {chr('{'), ref(WS), ref(MEMBERS), chr('}')};
    r[MEMBERS] = {ref(MEMBER), ref(MORE_MEMBERS), alt()};
    r[MORE_MEMBERS] = {chr(','), ref(WS), ref(MEMBER), ref(MORE_MEMBERS), alt()};
    r[MEMBER] = {ref(STRING), ref(WS), chr(':'), ref(WS), ref(VALUE), ref(WS)};
    r[ARRAY] = {chr('['), ref(WS), ref(ELEMENTS), chr(']')};
    r[ELEMENTS] = {ref(VALUE), ref(WS), ref(MORE_ELEMENTS), alt()};
    // A comma has to be followed by a value, so "[1,]" is not a sentence. MORE_MEMBERS does the
    // same for objects.
    r[MORE_ELEMENTS] = {chr(','), ref(WS), ref(VALUE), ref(WS), ref(MORE_ELEMENTS), alt()};
    r[STRING] = {chr('"'), ref(CHARS), chr('"')};
    // The first alternative is a plain character, neither quote nor backslash. The second is a
    // backslash and then one of quote, backslash or n; the chr('"') there opens a new class and
    // does not extend the backslash. The last alternative is empty.
    r[CHARS] = {chr_not('"'), chr_alt('\\'), ref(CHARS),   alt(),      chr('\\'),
                chr('"'),     chr_alt('\\'), chr_alt('n'), ref(CHARS), alt()};
    // A minus sign needs a digit after it, so "-" is only a prefix. DIGITS may be empty, and
    // leading zeros are allowed.
    r[NUMBER] = {chr('-'), chr('0'), upper('9'), ref(DIGITS), alt(), chr('0'), upper('9'), ref(DIGITS)};
    r[DIGITS] = {chr('0'), upper('9'), ref(DIGITS), alt()};
    // Repetition is written with the reference last, here and in the other lists, because a
    // leading one would be refused as left recursion.
    r[WS] = {chr(' '), chr_alt('\t'), chr_alt('\n'), ref(WS), alt()};
    return r;
}

// A top-down recogniser over the same rule arrays, by sets of end positions: -1 stands for "the
// text ran out inside the derivation" (so the text is a prefix of a longer sentence).
class recogniser {
public:
    explicit recogniser(const std::vector<rule> & rules) {
        for (const rule & r : rules) {
            // Starting with one empty alternative means that a rule without elements can match
            // nothing, as it does in the engine. An ALT at the end leaves an empty alternative in
            // the same way.
            std::vector<std::vector<item>> alts(1);
            for (size_t i = 0; i < r.size(); i++) {
                const element & e = r[i];
                if (e.type == LLAMA_V3_GRETYPE_ALT) {
                    alts.emplace_back();
                } else if (e.type == LLAMA_V3_GRETYPE_RULE_REF) {
                    alts.back().push_back({true, e.value, false, {}});
                } else if (e.type == LLAMA_V3_GRETYPE_CHAR || e.type == LLAMA_V3_GRETYPE_CHAR_NOT) {
                    alts.back().push_back({false, 0, e.type == LLAMA_V3_GRETYPE_CHAR_NOT, {{e.value, e.value}}});
                } else if (e.type == LLAMA_V3_GRETYPE_CHAR_ALT) {
                    // Extends the class at the back of the current alternative, so the rules must
                    // already be well formed; this reader does not check them.
                    alts.back().back().ranges.push_back({e.value, e.value});
                } else if (e.type == LLAMA_V3_GRETYPE_CHAR_RNG_UPPER) {
                    // A single character is stored as a range of itself, so chr('0') followed by
                    // upper('9') changes {'0', '0'} into {'0', '9'}.
                    alts.back().back().ranges.back().second = e.value;
                }
            }
            rules_.push_back(alts);
        }
    }
    // 1: a whole sentence, 0: a proper prefix of one, -1: neither.
    int classify(const std::vector<uint32_t> & text) {
        text_ = text;
        // Stored results are keyed by rule and position but not by text, so they must go whenever
        // the text changes.
        memo_.clear();
        const auto ends = parse_rule(ROOT, 0);
        // Tested before the prefix case, because a text can be both: "12" is a whole number and
        // could also go on with more digits.
        if (ends.count(static_cast<int>(text.size()))) {
            return 1;
        }
        return ends.count(-1) ? 0 : -1;
    }

private:
    struct item {
        bool is_ref;
        uint32_t rule;
        // Set for a class opened by CHAR_NOT; it inverts the verdict over all the ranges together.
        bool negated;
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
    };

    std::set<int> parse_rule(uint32_t r, int at) {
        // Returns the positions where rule r can stop when started at the given one. For "[" the
        // array rule returns {-1}: the bracket matches, then the text runs out before the closing
        // one. An empty set means the rule cannot match here.
        const auto key = std::make_pair(r, at);
        if (auto it = memo_.find(key); it != memo_.end()) {
            return it->second;
        }
        // The result is stored only when complete, so a left-recursive rule would call itself
        // without end. The rules used here have passed the grammar's own check for that.
        std::set<int> out;
        for (const auto & alt : rules_[r]) {
            std::set<int> here = {at};
            for (const item & it : alt) {
                std::set<int> next;
                for (int pos : here) {
                    if (pos < 0) {
                        // Once the text has run out, the rest of the alternative cannot be tested
                        // and counts as possible, so the marker is carried to the end.
                        next.insert(-1);
                    } else if (it.is_ref) {
                        const auto sub = parse_rule(it.rule, pos);
                        next.insert(sub.begin(), sub.end());
                    } else if (pos == static_cast<int>(text_.size())) {
                        // A character is due but no text is left. A rule that may also be empty
                        // returns both -1 and the current position.
                        next.insert(-1);
                    } else {
                        bool in = false;
                        for (const auto & [lo, hi] : it.ranges) {
                            in = in || (lo <= text_[pos] && text_[pos] <= hi);
                        }
                        // A plain class needs the character inside a range, a negated one outside
                        // them all.
                        if (in != it.negated) {
                            next.insert(pos + 1);
                        }
                    }
                }
                here = std::move(next);
            }
            out.insert(here.begin(), here.end());
        }
        memo_[key] = out;
        return out;
    }

    std::vector<std::vector<std::vector<item>>> rules_;
    std::vector<uint32_t> text_;
    std::map<std::pair<uint32_t, int>, std::set<int>> memo_;
};

// Plain UTF-8 decoding of whole texts: the code points, and for a text that stops inside a
// character the smallest completion of it (flagged); nothing for an invalid text.
struct decoded_text {
    std::vector<uint32_t> code_points;
    bool is_completed = false;
};

std::optional<decoded_text> decode_with_completion(const std::string & bytes) {
    decoded_text out;
    for (size_t i = 0; i < bytes.size();) {
        const uint8_t lead = bytes[i];
        // Bytes 0x80..0xBF are continuation bytes, so they get length 0 as a lead and the text is
        // invalid.
        const size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (len == 0) {
            return std::nullopt;
        }
        // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four.
        uint32_t cp = len == 1 ? lead : lead & (0x7F >> len);
        for (size_t k = 1; k < len; k++) {
            out.is_completed = out.is_completed || i + k >= bytes.size();
            // Bytes beyond the end are read as 0x80, a continuation byte with no bits set, so a
            // text ending in E2 82 yields U+2080. A byte that is present but is no continuation
            // still makes the text invalid.
            const uint8_t c = i + k < bytes.size() ? static_cast<uint8_t>(bytes[i + k]) : 0x80;
            if ((c & 0xC0) != 0x80) {
                return std::nullopt;
            }
            cp = (cp << 6) | (c & 0x3F);
        }
        out.code_points.push_back(cp);
        // May step past the end for a cut character, which ends the loop; so a completed code
        // point can only be the last one.
        i += len;
    }
    return out;
}

TEST(JsonGrammar, RandomWalksAgreeWithTheRecogniser) {
    // Characters of the grammar and a few it never allows; multi-character tokens; the euro sign
    // whole and in pieces. The grammar's classes are either ASCII or the open [^"\\], so one
    // completion of a cut character stands for them all.
    const std::vector<std::string> texts = {
        "{",    "}",    "[",   "]",   ",",     ":",  "\"", "\\", "n",    "t",        "r",        "u",
        "e",    "l",    "-",   "0",   "1",     "9",  " ",  "\n", "a",    "x",        "\xC3\xA9", "\xE2\x82\xAC",
        "true", "null", "{\"", "\":", "\"a\"", "12", "[]", ", ", "\xE2", "\x82\xAC", "\x82",     "\xAC\"",
        "\xC3",
    };
    const auto vocab = make_test_vocab(vocab_of(texts));
    const auto rules = json_rules();
    recogniser rec(rules);
    std::mt19937 rng(2024);

    int accepted_total = 0, completed = 0;
    for (int walk = 0; walk < 30; walk++) {
        // A fresh grammar for each walk, while the recogniser is shared, since it resets itself
        // for each text.
        grammar_ptr gp(rules);
        ASSERT_NE(gp.g, nullptr);
        std::string sofar;
        for (int step = 0; step < 24; step++) {
            const auto engine = allowed(vocab, gp.g);
            const auto cps = decode_with_completion(sofar);
            // Holds because sofar is built from tokens the recogniser found possible.
            ASSERT_TRUE(cps.has_value());
            std::vector<llama_v3_token> choices;
            for (size_t id = 0; id < vocab.id_to_token.size(); id++) {
                const std::string & text = vocab.id_to_token[id].text;
                bool want = false;
                // Control tokens have empty texts, so the other two are expected to be masked
                // throughout; the end of sequence is judged by whether the text so far is a
                // sentence.
                if (id == k_eos) {
                    // Whole characters decide, whatever is half-written (the stacks are unchanged by it).
                    std::vector<uint32_t> whole = cps->code_points;
                    if (cps->is_completed) {
                        // Drops the invented completion, which decoding puts last.
                        whole.pop_back();
                    }
                    want = rec.classify(whole) == 1;
                } else if (!text.empty()) {
                    // The joined text is decoded afresh, because a token such as "\x82\xAC" is
                    // valid only after a token that ends in E2.
                    const auto next = decode_with_completion(sofar + text);
                    want = next && rec.classify(next->code_points) >= 0;
                }
                EXPECT_EQ(engine.count(static_cast<llama_v3_token>(id)) == 1, want)
                    << "after \"" << sofar << "\", token \"" << text << "\" (id " << id << ")";
                // The end is left out of the choices because it adds no text; stopping is decided
                // separately below.
                if (want && id != k_eos) {
                    choices.push_back(static_cast<llama_v3_token>(id));
                }
            }
            // When the text is already a sentence the walk stops one time in four, so most walks
            // go on past the first complete value.
            if (choices.empty() || (engine.count(k_eos) && rng() % 4 == 0)) {
                completed += engine.count(k_eos) ? 1 : 0;
                break;
            }
            const llama_v3_token pick = choices[rng() % choices.size()];
            ASSERT_TRUE(llama_v3_grammar_accept_vocab(vocab, gp.g, pick));
            sofar += vocab.id_to_token[pick].text;
            accepted_total++;
        }
    }
    // At most 30 * 24 = 720 tokens can be taken. The floor guards against walks that stop at once
    // and compare almost nothing.
    EXPECT_GT(accepted_total, 200) << "the walks went somewhere";
    EXPECT_GT(completed, 3) << "and some reached a whole sentence";
}

} // namespace
