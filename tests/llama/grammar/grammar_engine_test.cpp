// The grammar engine on hand-made rule tables: UTF-8 decoding across token boundaries, class
// tests, the checks that refuse a table, stacks that would grow without bound, expansion paths
// that multiply but meet again, a chain of rules long enough to exhaust a small call stack, and
// filtering and accepting over token texts.
#include "grammar/llama-grammar.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using E = llama_grammar_element;
// Short names keep the rule tables below readable as grammar. In an element's value, CHR, NOT, RNG
// and CAL carry a code point and REF a rule index; the tables give ALT and END a 0.
constexpr auto END = LLAMA_GRETYPE_END;
constexpr auto ALT = LLAMA_GRETYPE_ALT;
constexpr auto REF = LLAMA_GRETYPE_RULE_REF;
constexpr auto CHR = LLAMA_GRETYPE_CHAR;
constexpr auto NOT = LLAMA_GRETYPE_CHAR_NOT;
constexpr auto RNG = LLAMA_GRETYPE_CHAR_RNG_UPPER;
constexpr auto CAL = LLAMA_GRETYPE_CHAR_ALT;

// Ties a grammar's release to scope, so a test that leaves early on a failed ASSERT still hands it
// to llama_grammar_free.
struct grammar_deleter {
    void operator()(llama_grammar * g) const { llama_grammar_free(g); }
};
using grammar_ptr = std::unique_ptr<llama_grammar, grammar_deleter>;

// Only the start pointer of each rule is passed on, without a length, so a rule has to finish with
// END. Callers often pass temporaries, as in make_grammar(small_rules()), and go on using the
// grammar afterwards; that works only because the grammar holds its own elements in g->rules.
grammar_ptr make_grammar(const std::vector<std::vector<E>> & rules, size_t start = 0) {
    std::vector<const E *> ptrs;
    for (const auto & r : rules) {
        ptrs.push_back(r.data());
    }
    return grammar_ptr(llama_grammar_init(ptrs.data(), ptrs.size(), start));
}

// Turns acceptance into the empty string and refusal into the message, so one EXPECT_EQ covers
// both. A grammar that builds is released at once. Exceptions of other types are not caught here
// and fail the test.
std::string init_error(const std::vector<std::vector<E>> & rules, size_t start = 0) {
    try {
        make_grammar(rules, start);
    } catch (const std::runtime_error & err) {
        return err.what();
    }
    return "";
}

// ---- decoding ----

struct decode_case {
    const char *          name;
    // What an earlier text left over: the bits gathered so far and the number of continuation
    // bytes still due.
    llama_partial_utf8    start;
    std::string           text;
    std::vector<uint32_t> code_points; // without the terminating 0
    // With nothing pending, value still holds the last code point decoded. After an invalid
    // sequence the cases expect value 0 and n_remain -1.
    llama_partial_utf8    end;
};

// Found by the test framework through argument-dependent lookup; without it a failing case would
// be printed as raw bytes instead of its name.
void PrintTo(const decode_case & c, std::ostream * os) { *os << c.name; }

class DecodeUtf8 : public testing::TestWithParam<decode_case> {};

TEST_P(DecodeUtf8, CodePointsAndPendingCharacter) {
    const decode_case & tc = GetParam();
    const auto [cps, partial] = decode_utf8(tc.text, tc.start);
    std::vector<uint32_t> expected = tc.code_points;
    // The decoder ends its list with a 0 that the table leaves out, so even a case without code
    // points expects one element.
    expected.push_back(0);
    EXPECT_EQ(cps, expected);
    EXPECT_EQ(partial.value, tc.end.value);
    EXPECT_EQ(partial.n_remain, tc.end.n_remain);
}

// Each continuation byte shifts the value by 6 bits: E4 B8 leaves 0x4 << 6 | 0x38 = 0x138 with one
// byte due, and AD then gives 0x138 << 6 | 0x2D = 0x4E2D. An invalid byte drops the code points
// before it too, so "a\x80" yields none. The literal "\xAD" "b" is split because b would otherwise
// be read as another hex digit, and the zero byte case passes its length so that the text reaches
// past the zero.
INSTANTIATE_TEST_SUITE_P(Grammar, DecodeUtf8, testing::Values(
    decode_case{ "ascii", { 0, 0 }, "ab", { 'a', 'b' }, { 'b', 0 } },
    decode_case{ "two_three_four_bytes", { 0, 0 }, "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", { 0xE9, 0x4E2D, 0x1F600 }, { 0x1F600, 0 } },
    decode_case{ "ends_inside_a_character", { 0, 0 }, "a\xE4\xB8", { 'a' }, { 0x4 << 6 | 0x38, 1 } },
    decode_case{ "completes_the_pending_character", { 0x4 << 6 | 0x38, 1 }, "\xAD" "b", { 0x4E2D, 'b' }, { 'b', 0 } },
    decode_case{ "still_pending", { 0x0, 3 }, "\x9F", {}, { 0x1F, 2 } },
    decode_case{ "empty_text_keeps_pending", { 0x3, 1 }, "", {}, { 0x3, 1 } },
    decode_case{ "continuation_without_lead", { 0, 0 }, "a\x80", {}, { 0, -1 } },
    decode_case{ "pending_broken_by_ascii", { 0x3, 1 }, "a", {}, { 0, -1 } },
    decode_case{ "invalid_state_is_ignored", { 0, -1 }, "ok", { 'o', 'k' }, { 'k', 0 } },
    decode_case{ "stops_at_zero_byte", { 0, 0 }, std::string("a\0b", 3), { 'a' }, { 'a', 0 } }),
    [](const auto & info) { return std::string(info.param.name); });

// ---- classes ----

TEST(GrammarClass, RangesAndNegation) {
    const std::vector<E> cls = { { CHR, 'a' }, { RNG, 'z' }, { CAL, '_' }, { END, 0 } };
    EXPECT_TRUE(llama_grammar_match_char(cls.data(), 'q').first);
    EXPECT_TRUE(llama_grammar_match_char(cls.data(), '_').first);
    EXPECT_FALSE(llama_grammar_match_char(cls.data(), 'A').first);
    // The second result points just past the whole class, although 'q' already matched in its
    // first range. Elements 0 to 2 are the class, so the rule goes on at element 3, the END.
    EXPECT_EQ(llama_grammar_match_char(cls.data(), 'q').second, cls.data() + 3);

    // NOT inverts the answer for the class as a whole: 'q' lies inside a-z and fails, '!' lies
    // outside and passes.
    const std::vector<E> neg = { { NOT, 'a' }, { RNG, 'z' }, { END, 0 } };
    EXPECT_FALSE(llama_grammar_match_char(neg.data(), 'q').first);
    EXPECT_TRUE(llama_grammar_match_char(neg.data(), '!').first);
}

TEST(GrammarClass, PartialCharacter) {
    const std::vector<E> lower = { { CHR, 'a' }, { RNG, 'z' }, { END, 0 } };
    const std::vector<E> not_lower = { { NOT, 'a' }, { RNG, 'z' }, { END, 0 } };
    const llama_partial_utf8 three_byte_lead = { 0x4, 2 }; // E4: U+4000..U+4FFF
    // The completions start at 0x4 << 12 = 0x4000, far above 'z', so the plain class can take none
    // of them and the negated class can.
    EXPECT_FALSE(llama_grammar_match_partial_char(lower.data(), three_byte_lead));
    EXPECT_TRUE(llama_grammar_match_partial_char(not_lower.data(), three_byte_lead));

    const std::vector<E> cjk = { { CHR, 0x4E00 }, { RNG, 0x9FFF }, { END, 0 } };
    // 0x138 << 6 = 0x4E00, so the completions U+4E00 to U+4E3F fall inside the class. In the next
    // check 0x3 << 12 gives U+3000 to U+3FFF, which ends below the class.
    EXPECT_TRUE(llama_grammar_match_partial_char(cjk.data(), { 0x4 << 6 | 0x38, 1 })); // E4 B8: U+4E00..
    EXPECT_FALSE(llama_grammar_match_partial_char(cjk.data(), { 0x3, 2 }));           // E3: U+3000..

    const std::vector<E> any = { { NOT, '"' }, { END, 0 } };
    // C1 would complete to U+0040 to U+007F, and the class excludes only U+0022, so a range test
    // alone would say yes. The overlong form has to be refused before the class is considered.
    EXPECT_FALSE(llama_grammar_match_partial_char(any.data(), { 0x1, 1 }));  // C1: overlong
    // A count of -1 marks an invalid sequence, which must not match even a negated class.
    EXPECT_FALSE(llama_grammar_match_partial_char(any.data(), { 0, -1 }));
    // E0 can only start U+0800 and above, F0 only U+10000 and above.
    const std::vector<E> low = { { CHR, 0x100 }, { RNG, 0x7FF }, { END, 0 } };
    // With no lower bound, value 0 and two bytes due would span U+0000 to U+0FFF and overlap this
    // class. Raising the start to U+0800 leaves nothing in common.
    EXPECT_FALSE(llama_grammar_match_partial_char(low.data(), { 0x0, 2 }));
    const std::vector<E> bmp = { { CHR, 0x800 }, { RNG, 0xFFFF }, { END, 0 } };
    // The same bound one length up: three bytes due start at U+10000, one past the end of this
    // class.
    EXPECT_FALSE(llama_grammar_match_partial_char(bmp.data(), { 0x0, 3 }));
}

// An unfinished character against a class, checked against the definition: some code point it can
// still complete to, [low, high] with overlong forms left out, is one the class takes.
struct partial_case {
    const char *       name;
    std::vector<E>     cls;
    llama_partial_utf8 partial;
};

void PrintTo(const partial_case & c, std::ostream * os) { *os << c.name; }

// Answers by brute force, trying the completions one at a time with llama_grammar_match_char. It
// therefore relies on the whole-character test being right, which RangesAndNegation checks
// separately.
bool some_completion_matches(const E * cls, llama_partial_utf8 partial) {
    const int n = partial.n_remain;
    // Two-byte leads with value 0 or 1 complete only to code points below 0x80, which are
    // overlong, so there is nothing to try.
    if (n < 0 || (n == 1 && partial.value < 2)) {
        return false;
    }
    // Missing bits are filled with zeros for low and ones for high, 6 per byte due. For value 0
    // with three bytes due the shift gives 0, which the bound raises to 0x10000, while high is
    // 0x3FFFF.
    const uint32_t low  = std::max<uint32_t>(partial.value << (6 * n), n == 2 ? 0x800 : n == 3 ? 0x10000 : 0);
    const uint32_t high = (partial.value << (6 * n)) | ((1u << (6 * n)) - 1);
    for (uint32_t c = low; c <= high; c++) {
        if (llama_grammar_match_char(cls, c).first) {
            return true;
        }
    }
    return false;
}

class PartialCharacterClass : public testing::TestWithParam<partial_case> {};

TEST_P(PartialCharacterClass, MatchesWhenSomeCompletionIsInTheClass) {
    const partial_case & c = GetParam();
    // The table carries no expected answers: both sides are computed, and the enumeration is the
    // reference.
    EXPECT_EQ(llama_grammar_match_partial_char(c.cls.data(), c.partial), some_completion_matches(c.cls.data(), c.partial));
}

// These pair the payload bits of the bytes seen with the count still due: E4 contributes 4 with
// two to come, and B8 after it makes 0x138 with one to come.
const llama_partial_utf8 pending_e4    = { 0x4, 2 };              // U+4000..U+4FFF
const llama_partial_utf8 pending_e4_b8 = { 0x4 << 6 | 0x38, 1 };  // U+4E00..U+4E3F
const llama_partial_utf8 pending_c3    = { 0x3, 1 };              // U+00C0..U+00FF
// The plain shift would start this range at 0; the part below U+10000 is overlong and left out.
const llama_partial_utf8 pending_f0    = { 0x0, 3 };              // U+10000..U+3FFFF

// A negated class refuses an unfinished character only when its members together cover the whole
// range, so overlap with one member is not enough. For C3, which spans C0 to FF, the members E0-FF
// and B0-E0 cover everything and the answer is no; with E1-FF and B0-DF, E0 stays free and the
// answer is yes. Members also come out of order, overlapping or merely adjacent, so coverage
// cannot be judged one member at a time.
INSTANTIATE_TEST_SUITE_P(Grammar, PartialCharacterClass, testing::Values(
    partial_case{ "negated_member_inside_the_range", { { NOT, 0x4E2D }, { END, 0 } }, pending_e4 },
    partial_case{ "negated_member_inside_a_narrow_range", { { NOT, 0x4E2D }, { END, 0 } }, pending_e4_b8 },
    partial_case{ "negated_range_over_part_of_it", { { NOT, 0xC0 }, { RNG, 0xDF }, { END, 0 } }, pending_c3 },
    partial_case{ "negated_ranges_holding_all_of_it", { { NOT, 0xE0 }, { RNG, 0xFF }, { CAL, 0xB0 }, { RNG, 0xE0 }, { END, 0 } }, pending_c3 },
    partial_case{ "negated_ranges_with_a_gap", { { NOT, 0xE1 }, { RNG, 0xFF }, { CAL, 0xB0 }, { RNG, 0xDF }, { END, 0 } }, pending_c3 },
    partial_case{ "negated_members_and_range_holding_all_of_it", { { NOT, 0xC0 }, { CAL, 0xC1 }, { RNG, 0xFF }, { END, 0 } }, pending_c3 },
    partial_case{ "negated_range_wider_than_it", { { NOT, 0x4000 }, { RNG, 0x10FFFF }, { END, 0 } }, pending_e4 },
    partial_case{ "negated_range_outside_it", { { NOT, 'a' }, { RNG, 'z' }, { END, 0 } }, pending_e4 },
    partial_case{ "negated_four_byte_range", { { NOT, 0x1F600 }, { RNG, 0x1F64F }, { END, 0 } }, pending_f0 },
    partial_case{ "positive_member_inside_the_range", { { CHR, 0x4E2D }, { END, 0 } }, pending_e4 },
    partial_case{ "positive_range_outside_it", { { CHR, 'a' }, { RNG, 'z' }, { CAL, 0x5000 }, { END, 0 } }, pending_e4 }),
    [](const auto & info) { return std::string(info.param.name); });

// ---- refused tables ----

struct refusal_case {
    const char *                  name;
    std::vector<std::vector<E>>   rules;
    size_t                        start;
    // Compared in full, so the rule and element indices in the text are part of what is tested.
    const char *                  message;
};

void PrintTo(const refusal_case & c, std::ostream * os) { *os << c.name; }

class GrammarRefusal : public testing::TestWithParam<refusal_case> {};

TEST_P(GrammarRefusal, ThrowsItsMessage) {
    const refusal_case & tc = GetParam();
    // If the table were accepted, init_error would return an empty string and the comparison would
    // fail.
    EXPECT_EQ(init_error(tc.rules, tc.start), tc.message);
}

// Left recursion means reaching a rule again before a character is consumed. A rule that can be
// empty does not block that path, directly or through another rule. In the second case rules 1 and
// 2 form the cycle, yet index 0 is reported, because the search from rule 0 runs into it. Element
// numbers count through the whole rule, not per alternative: in range_after_reference the bad
// range end is element 3, after CHR, ALT and REF.
INSTANTIATE_TEST_SUITE_P(Grammar, GrammarRefusal, testing::Values(
    refusal_case{ "direct_left_recursion", { { { REF, 0 }, { CHR, 'a' }, { END, 0 } } }, 0,
                  "unsupported grammar, left recursion detected for nonterminal at index 0" },
    refusal_case{ "reported_from_the_first_searching_rule",
                  { { { REF, 1 }, { END, 0 } }, { { REF, 2 }, { CHR, 'x' }, { END, 0 } }, { { REF, 1 }, { END, 0 } } }, 0,
                  "unsupported grammar, left recursion detected for nonterminal at index 0" },
    refusal_case{ "after_a_nullable_reference",
                  { { { REF, 1 }, { REF, 0 }, { CHR, 'x' }, { END, 0 } }, { { CHR, 'y' }, { ALT, 0 }, { END, 0 } } }, 0,
                  "unsupported grammar, left recursion detected for nonterminal at index 0" },
    refusal_case{ "after_a_rule_that_is_nullable_through_another",
                  { { { REF, 1 }, { REF, 0 }, { CHR, 'x' }, { END, 0 } }, { { REF, 2 }, { END, 0 } }, { { END, 0 } } }, 0,
                  "unsupported grammar, left recursion detected for nonterminal at index 0" },
    refusal_case{ "missing_rule", { { { CHR, 'a' }, { REF, 3 }, { END, 0 } } }, 0,
                  "unsupported grammar, nonterminal at index 0 refers to rule 3 of 1" },
    refusal_case{ "start_out_of_range", { { { CHR, 'a' }, { END, 0 } } }, 1,
                  "unsupported grammar, start rule index 1 is not below the rule count 1" },
    refusal_case{ "no_rules", {}, 0, "unsupported grammar, start rule index 0 is not below the rule count 0" },
    refusal_case{ "class_item_outside_class", { { { CAL, 'a' }, { END, 0 } } }, 0,
                  "unsupported grammar, nonterminal at index 0 has a class item outside a class at element 0" },
    refusal_case{ "range_end_without_start", { { { CHR, 'a' }, { RNG, 'c' }, { RNG, 'e' }, { END, 0 } } }, 0,
                  "unsupported grammar, nonterminal at index 0 has a range end without its start at element 2" },
    refusal_case{ "range_after_reference", { { { CHR, 'a' }, { ALT, 0 }, { REF, 0 }, { RNG, 'e' }, { END, 0 } } }, 0,
                  "unsupported grammar, nonterminal at index 0 has a range end without its start at element 3" },
    refusal_case{ "unknown_type", { { { (llama_gretype) 9, 'a' }, { END, 0 } } }, 0,
                  "unsupported grammar, nonterminal at index 0 has an element of unknown type 9 at element 0" }),
    [](const auto & info) { return std::string(info.param.name); });

TEST(GrammarInit, RightRecursionAndNullableAlternativesAreFine) {
    // list ::= "x" list | ""   and   root ::= opt "y",  opt ::= "x" | ""
    EXPECT_EQ(init_error({ { { CHR, 'x' }, { REF, 0 }, { ALT, 0 }, { END, 0 } } }), "");
    // Here the empty alternative of opt lets the expansion pass on to "y", which is a character,
    // so no rule is reached again.
    EXPECT_EQ(init_error({ { { REF, 1 }, { CHR, 'y' }, { END, 0 } }, { { CHR, 'x' }, { ALT, 0 }, { END, 0 } } }), "");
}

// Builds the pointer array by hand because make_grammar takes its pointers from vectors.
TEST(GrammarInit, NullRulePointerIsRefused) {
    const E * rules[] = { nullptr };
    EXPECT_THROW(llama_grammar_init(rules, 1, 0), std::runtime_error);
}

// ---- token texts ----

// Token ids are indices into pieces; the last one is the end of generation.
struct test_vocab {
    // The index in this list is the token id, so the order given to make_vocab decides the order
    // of expected results.
    std::vector<std::string> pieces;
    llama_token eog;
    llama_grammar_vocab vocab() const {
        // Copied into a local so that the callback captures the id itself and does not depend on
        // this object staying alive.
        const llama_token e = eog;
        return { pieces, [e](llama_token t) { return t == e; } };
    }
    // Finds the first piece with this text. A missing piece records a failure without stopping the
    // test and yields -1, which is not an index into pieces.
    llama_token id(const std::string & piece) const {
        for (size_t i = 0; i < pieces.size(); i++) {
            if (pieces[i] == piece) {
                return (llama_token) i;
            }
        }
        ADD_FAILURE() << "no piece " << piece;
        return -1;
    }
};

test_vocab make_vocab(std::vector<std::string> pieces) {
    pieces.push_back("</s>");
    // Has to be computed before the return statement moves pieces away.
    const llama_token eog = (llama_token) pieces.size() - 1;
    return { std::move(pieces), eog };
}

// The ids apply leaves finite, over the whole vocabulary.
std::vector<llama_token> allowed(const llama_grammar & g, const test_vocab & v) {
    // Each logit starts at 0, so one that is no longer finite afterwards was changed by
    // llama_grammar_apply.
    std::vector<llama_token_data> data;
    for (size_t i = 0; i < v.pieces.size(); i++) {
        data.push_back({ (llama_token) i, 0.0f, 0.0f });
    }
    data.push_back({ (llama_token) v.pieces.size(), 0.0f, 0.0f }); // outside the vocabulary
    // Neither this id nor the one before it is an index into pieces, and no expected list contains
    // them, so each test using this helper also checks that they are rejected.
    data.push_back({ -5, 0.0f, 0.0f });
    // Refers to the storage of data, so the changed logits are read back from data below; the
    // vector must not grow after this.
    llama_token_data_array a = { data.data(), data.size(), false };
    llama_grammar_apply(g, v.vocab(), &a);
    std::vector<llama_token> out;
    // Walks the candidates in the order they were added, so expected lists have to be in ascending
    // id order.
    for (const auto & c : data) {
        if (std::isfinite(c.logit)) {
            out.push_back(c.id);
        }
    }
    return out;
}

// root ::= [a-c]+ "é" | "中"
std::vector<std::vector<E>> small_rules() {
    // The repetition is right-recursive: rule 1 is a letter followed by rule 1, or a letter alone.
    // After a letter the grammar therefore waits for either another letter or é.
    return {
        { { REF, 1 }, { CHR, 0xE9 }, { ALT, 0 }, { CHR, 0x4E2D }, { END, 0 } },
        { { CHR, 'a' }, { RNG, 'c' }, { REF, 1 }, { ALT, 0 }, { CHR, 'a' }, { RNG, 'c' }, { END, 0 } },
    };
}

TEST(GrammarTokens, FilterAcrossSplitCharacters) {
    const test_vocab v = make_vocab({ "a", "bc", "d", "\xC3", "\xA9", "\xC3\xA9", "\xE4", "\xE4\xB8", "\xB8\xAD", "\xAD", "",
                                      "\x80", "a\xC3" });
    grammar_ptr g = make_grammar(small_rules());
    // Translates texts to ids and sorts them, so expectations can be written in reading order and
    // still match what allowed returns.
    auto ids = [&](std::vector<std::string> ps) {
        std::vector<llama_token> out;
        for (auto & p : ps) {
            out.push_back(v.id(p));
        }
        std::sort(out.begin(), out.end());
        return out;
    };

    // At the start: letters, the lead bytes of 中 (not of é: a letter must come first).
    EXPECT_EQ(allowed(*g, v), ids({ "a", "bc", "\xE4", "\xE4\xB8", "a\xC3" }));

    ASSERT_TRUE(llama_grammar_accept_piece(*g, v.vocab(), v.id("\xE4")));
    EXPECT_EQ(g->partial_utf8.n_remain, 2);
    // The pending E4 must be followed by B8. With AD instead, the value becomes 0x12D and the
    // completions U+4B40 to U+4B7F, which miss U+4E2D.
    EXPECT_EQ(allowed(*g, v), ids({ "\xB8\xAD" }));
    ASSERT_TRUE(llama_grammar_accept_piece(*g, v.vocab(), v.id("\xB8\xAD")));
    // The second alternative of root is used up, leaving only the end of generation.
    EXPECT_EQ(allowed(*g, v), std::vector<llama_token>{ v.eog });
    ASSERT_TRUE(llama_grammar_accept_piece(*g, v.vocab(), v.eog));

    grammar_ptr h = make_grammar(small_rules());
    // One token carries a whole letter and the first byte of é, so the stacks advance past the
    // letter while C3 stays pending.
    ASSERT_TRUE(llama_grammar_accept_piece(*h, v.vocab(), v.id("a\xC3")));
    // 0x3 << 6 | 0x29 = 0xE9, the é that must follow the letters.
    EXPECT_EQ(allowed(*h, v), ids({ "\xA9" }));
    ASSERT_TRUE(llama_grammar_accept_piece(*h, v.vocab(), v.id("\xA9")));
    EXPECT_EQ(allowed(*h, v), std::vector<llama_token>{ v.eog });
}

TEST(GrammarTokens, RefusedAcceptsKeepTheGrammar) {
    const test_vocab v = make_vocab({ "a", "d", "\x80" });
    grammar_ptr g = make_grammar(small_rules());
    const llama_grammar_stacks before = g->stacks;
    // Four kinds of refusal: text that does not match, an end that comes too early, and ids above
    // and below the vocabulary of four pieces.
    for (llama_token t : { v.id("d"), v.eog, (llama_token) 99, (llama_token) -1 }) {
        // The capture must be closed in each round, because the framework allows only one open
        // capture of a stream.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(llama_grammar_accept_piece(*g, v.vocab(), t)) << t;
        EXPECT_NE(testing::internal::GetCapturedStderr().find("llama_grammar_accept_token: "), std::string::npos) << t;
        // Stacks hold pointers into the rules, so equality means the same positions and not merely
        // similar content.
        EXPECT_EQ(g->stacks, before);
    }
    EXPECT_TRUE(llama_grammar_accept_piece(*g, v.vocab(), v.id("a")));
}

TEST(GrammarTokens, EmptyAlternativeAllowsEndAtOnce) {
    const test_vocab v = make_vocab({ "x" });
    grammar_ptr g = make_grammar({ { { CHR, 'x' }, { ALT, 0 }, { END, 0 } } });
    // The empty alternative completes root before any text, so the end is allowed next to "x".
    EXPECT_EQ(allowed(*g, v), (std::vector<llama_token>{ v.id("x"), v.eog }));
    EXPECT_TRUE(llama_grammar_accept_piece(*g, v.vocab(), v.eog));
}

TEST(GrammarTokens, PathsThatMeetKeepOneStack) {
    // root ::= x | x ; x ::= "a" y | [a-b] y ; y ::= "c": both alternatives of root start the same
    // stacks, and after "a" both of x's continue to y alone
    const test_vocab v = make_vocab({ "a", "c" });
    grammar_ptr g = make_grammar({ { { REF, 1 }, { ALT, 0 }, { REF, 1 }, { END, 0 } },
                                   { { CHR, 'a' }, { REF, 2 }, { ALT, 0 }, { CHR, 'a' }, { RNG, 'b' }, { REF, 2 }, { END, 0 } },
                                   { { CHR, 'c' }, { END, 0 } } });
    // Without merging there would be four, two from each alternative of root.
    EXPECT_EQ(g->stacks.size(), 2u);
    ASSERT_TRUE(llama_grammar_accept_piece(*g, v.vocab(), v.id("a")));
    ASSERT_EQ(g->stacks.size(), 1u);
    // The single entry is the start of y: y is last in x and x is last in root, so there is no
    // position to return to.
    EXPECT_EQ(g->stacks[0], (llama_grammar_stack{ &g->rules[2][0] }));
    EXPECT_EQ(allowed(*g, v), std::vector<llama_token>{ v.id("c") });
}

TEST(GrammarTokens, CopyAdvancesIndependently) {
    const test_vocab v = make_vocab({ "a", "b", "\xC3\xA9" });
    grammar_ptr g = make_grammar(small_rules());
    ASSERT_TRUE(llama_grammar_accept_piece(*g, v.vocab(), v.id("a")));
    grammar_ptr c(llama_grammar_copy(g.get()));
    ASSERT_TRUE(llama_grammar_accept_piece(*c, v.vocab(), v.id("\xC3\xA9")));
    EXPECT_EQ(allowed(*c, v), std::vector<llama_token>{ v.eog });
    // The original still stands after "a", although its copy has already reached the end.
    EXPECT_EQ(allowed(*g, v), (std::vector<llama_token>{ v.id("a"), v.id("b"), v.id("\xC3\xA9") }));
    // A copy's stacks must point into the copy's own rules. Pointers left aimed at the original
    // would still work in the checks above, but would dangle once the original was freed.
    for (const auto & stack : c->stacks) {
        for (const E * e : stack) {
            bool inside = false;
            for (const auto & r : c->rules) {
                inside = inside || (e >= r.data() && e < r.data() + r.size());
            }
            EXPECT_TRUE(inside);
        }
    }
}

TEST(GrammarTokens, DeadStackSetRejectsEverything) {
    const test_vocab v = make_vocab({ "a" });
    grammar_ptr g = make_grammar(small_rules());
    // A set without stacks differs from a set holding a finished, empty stack: the latter permits
    // the end of generation, the former permits nothing.
    g->stacks.clear();
    EXPECT_TRUE(allowed(*g, v).empty());
    // Candidates carry their code points with a closing 0, in the form decode_utf8 produces.
    const uint32_t cps[] = { 'a', 0 };
    const llama_grammar_candidates rejects = llama_grammar_reject_candidates(g->rules, g->stacks, { { 0, cps, { 0, 0 } } });
    EXPECT_EQ(rejects.size(), 1u);
}

// ---- growth and depth ----

TEST(GrammarLimits, ExponentialStacksEndInAnError) {
    // root ::= "a" root "b" | "a" root "c" | "d": every "a" doubles the stacks.
    grammar_ptr g = make_grammar({ { { CHR, 'a' }, { REF, 0 }, { CHR, 'b' }, { ALT, 0 },
                                     { CHR, 'a' }, { REF, 0 }, { CHR, 'c' }, { ALT, 0 }, { CHR, 'd' }, { END, 0 } } });
    const test_vocab v = make_vocab({ "a", "d" });
    int accepted = 0;
    std::string log;
    // Unchecked doubling would reach 2^40 stacks here, so finishing the loop already depends on
    // the limit.
    for (int i = 0; i < 40; i++) {
        testing::internal::CaptureStderr();
        const bool ok = llama_grammar_accept_piece(*g, v.vocab(), v.id("a"));
        log += testing::internal::GetCapturedStderr();
        accepted += ok;
        // Checked after each attempt, so a refused accept must not leave an oversized set behind
        // either.
        EXPECT_LE(g->stacks.size(), llama_grammar_budget::max_stacks());
    }
    EXPECT_LT(accepted, 40);
    EXPECT_NE(log.find("too ambiguous"), std::string::npos) << log;
    testing::internal::CaptureStderr();
    // The result does not matter; the call has to return. Capturing keeps its possible error
    // output out of the test log.
    allowed(*g, v); // still bounded
    testing::internal::GetCapturedStderr();
}

TEST(GrammarLimits, NestedOptionalTailsAreExpandedOnce) {
    // root ::= inner "x"; inner ::= "(" inner opt opt | ""; opt ::= sp | ""; sp ::= " " sp | "".
    // After n "(" the stacks hold n levels of two optional tails, each skipped two ways: 4^n paths
    // that meet at a few dozen stacks.
    grammar_ptr g = make_grammar({
        { { REF, 1 }, { CHR, 'x' }, { END, 0 } },
        { { CHR, '(' }, { REF, 1 }, { REF, 2 }, { REF, 2 }, { ALT, 0 }, { END, 0 } },
        { { REF, 3 }, { ALT, 0 }, { END, 0 } },
        { { CHR, ' ' }, { REF, 3 }, { ALT, 0 }, { END, 0 } },
    });
    const test_vocab v = make_vocab({ "(", " ", "x", "y" });
    for (int i = 0; i < 30; i++) {
        ASSERT_TRUE(llama_grammar_accept_piece(*g, v.vocab(), v.id("("))) << "after " << i << " levels";
    }
    // Thirty levels would mean 4^30 paths if each were followed separately, so this bound fails
    // unless meeting paths are merged.
    EXPECT_LE(g->stacks.size(), 100u);
    // The grammar has no closing bracket, so "x" is possible at any depth, with the open levels
    // ending in empty tails.
    EXPECT_EQ(allowed(*g, v), (std::vector<llama_token>{ v.id("("), v.id(" "), v.id("x") }));
    ASSERT_TRUE(llama_grammar_accept_piece(*g, v.vocab(), v.id("x")));
    EXPECT_TRUE(llama_grammar_may_end(*g));
}

TEST(GrammarLimits, TheExportedAcceptOfOneCharacterLogsWhenItGivesUp) {
    grammar_ptr g = make_grammar(small_rules());
    llama_grammar_stacks out;
    llama_grammar_accept(g->rules, g->stacks, 'b', out);
    EXPECT_FALSE(out.empty());
    // The same output is passed again while it still holds the stacks from 'b', so it must be
    // emptied even when nothing matches.
    llama_grammar_accept(g->rules, g->stacks, 'z', out);
    EXPECT_TRUE(out.empty());

    // root ::= "a" root "b" | "a" root "c" | "d": past the stack limit the result is empty
    grammar_ptr x = make_grammar({ { { CHR, 'a' }, { REF, 0 }, { CHR, 'b' }, { ALT, 0 },
                                     { CHR, 'a' }, { REF, 0 }, { CHR, 'c' }, { ALT, 0 }, { CHR, 'd' }, { END, 0 } } });
    // Copies the stacks but not the rules they point into, so x has to outlive them.
    llama_grammar_stacks stacks = x->stacks;
    std::string log;
    for (int i = 0; i < 40 && !stacks.empty(); i++) {
        testing::internal::CaptureStderr();
        llama_grammar_accept(x->rules, stacks, 'a', out);
        log += testing::internal::GetCapturedStderr();
        // Makes the result the input of the next round; what is left in out is replaced by the
        // next call.
        stacks.swap(out);
    }
    EXPECT_TRUE(stacks.empty());
    // An ordinary mismatch, like 'z' above, also yields an empty result, so the message is what
    // shows that the limit was hit.
    EXPECT_NE(log.find("llama_grammar_accept: the grammar is too ambiguous to follow past U+0061"), std::string::npos)
        << log;
}

// Lowers the engine's step limit for one test.
struct step_limit {
    // The limits are static and shared by the whole process, so the object must live as long as
    // the lowered limit is wanted.
    explicit step_limit(size_t max_steps) {
        llama_grammar_budget::set_limits(llama_grammar_budget::default_max_stacks, max_steps);
    }
    // Runs on an early return from a failed ASSERT too, which keeps the low limit from reaching
    // later tests. It sets the defaults and not the previous values, so two of these should not be
    // nested.
    ~step_limit() {
        llama_grammar_budget::set_limits(llama_grammar_budget::default_max_stacks, llama_grammar_budget::default_max_steps);
    }
};

TEST(GrammarLimits, ManyAlternativesOverALargeVocabularyAreFilteredExactly) {
    // root ::= "w0" | "w1" | ... : 64 three-letter words, one stack each and no ambiguity; the
    // vocabulary holds every text of one or two letters, so the first test of each candidate at
    // each stack alone is far more work than the lowered limit.
    const std::string letters = "abcdefghijklmnopqrstuvwxyz012345";
    std::vector<std::string> words;
    std::vector<E> root;
    for (size_t i = 0; i < 64; i++) {
        // Entry 0 gives "abd" and entry 1 "bii". The indices repeat after 32 entries, but each
        // alternative has its own elements in the rule, so equal words still start separate
        // stacks.
        const std::string w = { letters[i % 32], letters[(i * 7 + 1) % 32], letters[(i * 5 + 3) % 32] };
        words.push_back(w);
        // Placed only between words: a separator before the first or after the last would add an
        // empty alternative and allow an immediate end.
        if (i > 0) {
            root.push_back({ ALT, 0 });
        }
        for (char c : w) {
            root.push_back({ CHR, (uint32_t) c });
        }
    }
    root.push_back({ END, 0 });
    std::vector<std::string> pieces;
    for (char a : letters) {
        pieces.push_back(std::string(1, a));
        for (char b : letters) {
            pieces.push_back(std::string{ a, b });
        }
    }
    const test_vocab v = make_vocab(pieces);
    std::vector<llama_token> expected;
    for (size_t i = 0; i < pieces.size(); i++) {
        for (const std::string & w : words) {
            // Tests whether the piece is a prefix of the word. One hit is enough, and the break
            // keeps an id from being listed once per matching word.
            if (w.compare(0, pieces[i].size(), pieces[i]) == 0) {
                expected.push_back((llama_token) i);
                break;
            }
        }
    }
    // Guards the premise of the test: 32 + 32 * 32 = 1056 pieces times 64 words is 67584, about
    // twice the limit of 32768.
    ASSERT_GT(pieces.size() * words.size(), (size_t) 1 << 15);

    const step_limit limit(1u << 15);
    grammar_ptr g = make_grammar({ root });
    ASSERT_EQ(g->stacks.size(), words.size());
    testing::internal::CaptureStderr();
    EXPECT_EQ(allowed(*g, v), expected);
    // Silence matters as much as the list, since giving up on the search would be logged.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(GrammarLimits, ASearchPastTheStepLimitRejectsTheRestWithAnError) {
    // root ::= "a" root | "a": each matched letter expands the stack again, so a long candidate
    // costs a few hundred steps per letter; the short one is accepted before the limit is reached.
    const step_limit limit(4000);
    grammar_ptr g = make_grammar({ { { CHR, 'a' }, { REF, 0 }, { ALT, 0 }, { CHR, 'a' }, { END, 0 } } });
    const test_vocab v = make_vocab({ "a", std::string(2000, 'a'), "b" });
    testing::internal::CaptureStderr();
    // The long text fits the grammar as well; it is missing only because candidates left untested
    // at the limit are rejected.
    EXPECT_EQ(allowed(*g, v), std::vector<llama_token>{ v.id("a") });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("llama_sample_grammar: the grammar is too ambiguous to test every candidate"), std::string::npos)
        << log;
    // without the limit the long candidate is accepted
    llama_grammar_budget::set_limits(llama_grammar_budget::default_max_stacks, llama_grammar_budget::default_max_steps);
    EXPECT_EQ(allowed(*g, v), (std::vector<llama_token>{ v.id("a"), v.id(std::string(2000, 'a')) }));
}

// r_i ::= r_{i+1} for i < n - 1, r_{n-1} ::= "x".
std::vector<std::vector<E>> chain(size_t n, bool growing) {
    std::vector<std::vector<E>> rules(n);
    for (size_t i = 0; i + 1 < n; i++) {
        rules[i] = { { REF, (uint32_t) (i + 1) } };
        if (growing) {
            rules[i].push_back({ CHR, 'y' });
        }
        rules[i].push_back({ END, 0 });
    }
    rules[n - 1] = { { CHR, 'x' }, { END, 0 } };
    return rules;
}

// Carries the outcome out of the thread. It is read only after pthread_join, so it needs no
// further synchronisation.
struct chain_run {
    bool done = false;
    bool ok   = false;
};

// Takes a grammar through its whole life on the small stack: building, filtering, accepting,
// copying and, on return, destruction. Results go into the struct and the test checks them after
// the join.
void * run_chain(void * arg) {
    auto * run = static_cast<chain_run *>(arg);
    grammar_ptr g = make_grammar(chain(100000, false));
    const test_vocab v = make_vocab({ "x", "y" });
    const bool before = allowed(*g, v) == std::vector<llama_token>{ v.id("x") };
    const bool accepted = llama_grammar_accept_piece(*g, v.vocab(), v.id("x"));
    grammar_ptr c(llama_grammar_copy(g.get()));
    run->ok   = before && accepted && allowed(*c, v) == std::vector<llama_token>{ v.eog };
    run->done = true;
    return nullptr;
}

TEST(GrammarLimits, LongRuleChainOnASmallStack) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 256 KiB for 100000 rules is under 3 bytes per rule, so a function that recursed once per
    // rule would overflow.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    chain_run run;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, run_chain, &run), 0);
    // The thread writes to run, a local of this function, so it must have finished before run goes
    // out of scope.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(run.done);
    EXPECT_TRUE(run.ok);
}

TEST(GrammarLimits, ChainGrowingEveryStackIsRefused) {
    // Every step of the start expansion copies a longer stack: quadratic work, refused.
    const std::string error = init_error(chain(100000, true));
    EXPECT_NE(error.find("needs more than"), std::string::npos) << error;
    // The same shape with 1000 rules needs only about 500000 copies and is accepted, so it is the
    // amount of work that is refused, not the growing itself.
    EXPECT_EQ(init_error(chain(1000, true)), "");
}

} // namespace
