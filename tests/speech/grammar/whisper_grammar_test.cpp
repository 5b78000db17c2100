// The grammar constraint: UTF-8 decoding across tokens, character classes, rule checks at set-up,
// and candidate rejection on a toy vocabulary against an independent recogniser of the language.
#include "grammar/whisper-grammar.h"
#include "left-recursion-reference.h"
#include "whisper_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <random>

#include <unistd.h>

namespace {

using E = whisper_grammar_element;

TEST(WhisperGrammarUtf8, DecodesAcrossTokens) {
    auto r = decode_utf8("a\xc3\xa9", { 0, 0 });
    EXPECT_EQ(r.first, (std::vector<uint32_t>{ 'a', 0xe9, 0 }));
    EXPECT_EQ(r.second.n_remain, 0);

    // The lead byte 0xC3 yields no code point yet: its low bits, 3, are carried over with one byte
    // still due. The next call adds the six bits of 0xA9, so (3 << 6) + 0x29 = 0xE9.
    r = decode_utf8("x\xc3", { 0, 0 });
    EXPECT_EQ(r.first, (std::vector<uint32_t>{ 'x', 0 }));
    EXPECT_EQ(r.second.n_remain, 1);
    EXPECT_EQ(r.second.value, 3u);
    const auto next = decode_utf8("\xa9!", r.second);
    EXPECT_EQ(next.first, (std::vector<uint32_t>{ 0xe9, '!', 0 }));

    const auto broken = decode_utf8("b", r.second); // a lead byte, then no continuation
    // The sequence breaks at the first byte, so even the 'b' is not decoded: the result holds the
    // closing 0 alone, and n_remain is -1 to mark the error.
    EXPECT_EQ(broken.first, (std::vector<uint32_t>{ 0 }));
    EXPECT_EQ(broken.second.n_remain, -1);
    EXPECT_EQ(decode_utf8("\x80", { 0, 0 }).second.n_remain, -1);
}

TEST(WhisperGrammarClass, RangesAlternativesAndNegation) {
    const E lower[] = { { WHISPER_GRETYPE_CHAR, 'a' }, { WHISPER_GRETYPE_CHAR_RNG_UPPER, 'z' }, { WHISPER_GRETYPE_END, 0 } };
    EXPECT_TRUE(whisper_grammar_match_char(lower, 'q').first);
    EXPECT_FALSE(whisper_grammar_match_char(lower, 'Q').first);
    // The second member points past the whole class, here at the END element, even when the
    // character is not in it. A caller can go on to the next element from there.
    EXPECT_EQ(whisper_grammar_match_char(lower, 0).second, lower + 2);
    const E not_digit_x[] = { { WHISPER_GRETYPE_CHAR_NOT, '0' }, { WHISPER_GRETYPE_CHAR_RNG_UPPER, '9' },
                              { WHISPER_GRETYPE_CHAR_ALT, 'x' }, { WHISPER_GRETYPE_END, 0 } };
    // The negation covers the range and the CHAR_ALT that follows it, so both '5' and 'x' are
    // refused.
    EXPECT_TRUE(whisper_grammar_match_char(not_digit_x, 'a').first);
    EXPECT_FALSE(whisper_grammar_match_char(not_digit_x, '5').first);
    EXPECT_FALSE(whisper_grammar_match_char(not_digit_x, 'x').first);
    // A two-byte sequence cut after its lead byte could complete to U+00E9, not to a 0xC0 overlong form.
    const E e_acute[] = { { WHISPER_GRETYPE_CHAR, 0xe9 }, { WHISPER_GRETYPE_END, 0 } };
    EXPECT_TRUE(whisper_grammar_match_partial_char(e_acute, { 3, 1 }));
    EXPECT_FALSE(whisper_grammar_match_partial_char(e_acute, { 1, 1 }));
    // An n_remain of -1 stands for a broken sequence, which matches no class.
    EXPECT_FALSE(whisper_grammar_match_partial_char(e_acute, { 0, -1 }));
}

// An unfinished character against a class, checked against the definition: some code point it can
// still complete to, [low, high] with overlong forms left out, is one the class takes.
struct partial_case {
    const char *           name;
    std::vector<E>         cls;
    whisper_partial_utf8   partial;
};

// GoogleTest calls this to show the parameter, so a failure names the case instead of dumping its
// bytes.
void PrintTo(const partial_case & c, std::ostream * os) { *os << c.name; }

// Walks through every code point the sequence can still become and asks the single-character match
// about each. It is slow but needs no range arithmetic on the class, which makes it a useful check
// on whisper_grammar_match_partial_char. With n_remain at 0 the interval shrinks to the value
// itself.
bool some_completion_matches(const E * cls, whisper_partial_utf8 partial) {
    const int n = partial.n_remain;
    // With one byte to come, a value of 0 or 1 could only complete to something below 0x80, which
    // is an overlong form, so nothing valid is left to try.
    if (n < 0 || (n == 1 && partial.value < 2)) {
        return false;
    }
    // Each missing byte adds six bits. A value of 3 with one byte to come gives 0xC0 to 0xFF, and
    // 4 with two to come gives 0x4000 to 0x4FFF. For value 0 with two to come, the lower bound
    // rises from 0 to 0x800, since smaller code points have shorter encodings.
    const uint32_t low  = std::max<uint32_t>(partial.value << (6 * n), n == 2 ? 0x800 : n == 3 ? 0x10000 : 0);
    const uint32_t high = (partial.value << (6 * n)) | ((1u << (6 * n)) - 1);
    for (uint32_t c = low; c <= high; c++) {
        if (whisper_grammar_match_char(cls, c).first) {
            return true;
        }
    }
    return false;
}

class WhisperPartialCharacterClass : public testing::TestWithParam<partial_case> {};

TEST_P(WhisperPartialCharacterClass, MatchesWhenSomeCompletionIsInTheClass) {
    const partial_case & c = GetParam();
    EXPECT_EQ(whisper_grammar_match_partial_char(c.cls.data(), c.partial), some_completion_matches(c.cls.data(), c.partial));
}

constexpr auto W_CHR = WHISPER_GRETYPE_CHAR;
constexpr auto W_NOT = WHISPER_GRETYPE_CHAR_NOT;
constexpr auto W_RNG = WHISPER_GRETYPE_CHAR_RNG_UPPER;
constexpr auto W_CAL = WHISPER_GRETYPE_CHAR_ALT;
constexpr auto W_END = WHISPER_GRETYPE_END;

// The partial { 0x3, 1 } spans 0xC0 to 0xFF and { 0x4, 2 } spans 0x4000 to 0x4FFF. A negated class
// fails only if its members together cover that whole span: the gap case leaves 0xE9 free and
// matches, while the next one covers everything with two overlapping ranges listed out of order
// and does not.
INSTANTIATE_TEST_SUITE_P(Grammar, WhisperPartialCharacterClass, testing::Values(
    partial_case{ "negated_member_inside_the_range", { { W_NOT, 0xE9 }, { W_END, 0 } }, { 0x3, 1 } },
    partial_case{ "negated_ranges_with_a_gap", { { W_NOT, 0xC0 }, { W_RNG, 0xE8 }, { W_CAL, 0xEA }, { W_RNG, 0xFF }, { W_END, 0 } }, { 0x3, 1 } },
    partial_case{ "negated_ranges_holding_all_of_it", { { W_NOT, 0xE9 }, { W_RNG, 0xFF }, { W_CAL, 0xC0 }, { W_RNG, 0xE9 }, { W_END, 0 } }, { 0x3, 1 } },
    partial_case{ "negated_member_of_a_three_byte_lead", { { W_NOT, 0x4E2D }, { W_END, 0 } }, { 0x4, 2 } },
    partial_case{ "negated_range_outside_it", { { W_NOT, 'a' }, { W_RNG, 'z' }, { W_END, 0 } }, { 0x4, 2 } },
    partial_case{ "member_inside_the_range", { { W_CHR, 0xE9 }, { W_END, 0 } }, { 0x3, 1 } }),
    [](const auto & info) { return std::string(info.param.name); });

// root ::= "a" [bc] | "b" digits ;  digits ::= [0-9] digits | [0-9]
const E k_root[] = { { WHISPER_GRETYPE_CHAR, 'a' },     { WHISPER_GRETYPE_CHAR, 'b' }, { WHISPER_GRETYPE_CHAR_ALT, 'c' },
                     { WHISPER_GRETYPE_ALT, 0 },        { WHISPER_GRETYPE_CHAR, 'b' }, { WHISPER_GRETYPE_RULE_REF, 1 },
                     { WHISPER_GRETYPE_END, 0 } };
// The rule refers to itself only after taking a digit, so it is not left-recursive and passes the
// set-up check.
const E k_digits[] = { { WHISPER_GRETYPE_CHAR, '0' }, { WHISPER_GRETYPE_CHAR_RNG_UPPER, '9' },
                       { WHISPER_GRETYPE_RULE_REF, 1 }, { WHISPER_GRETYPE_ALT, 0 },
                       { WHISPER_GRETYPE_CHAR, '0' }, { WHISPER_GRETYPE_CHAR_RNG_UPPER, '9' },
                       { WHISPER_GRETYPE_END, 0 } };
// A RULE_REF value is an index into this array, so k_digits has to stay at position 1 for both
// references to it to hold.
const E * k_rules[] = { k_root, k_digits };

// The language written out: "ab", "ac", or "b" and one or more digits. Is t a prefix of a member?
bool is_prefix(const std::string & t) {
    // rfind with position 0 can match only at the start, so this asks whether t begins "ab" or
    // "ac". An empty t passes, as a prefix of everything.
    if (std::string("ab").rfind(t, 0) == 0 || std::string("ac").rfind(t, 0) == 0) {
        return true;
    }
    if (t.empty() || t[0] != 'b') {
        return false;
    }
    // For "b" alone the search starts at the end of the string and finds nothing, so it counts as
    // a prefix that still waits for its first digit.
    return t.find_first_not_of("0123456789", 1) == std::string::npos;
}

// Replays each history through the grammar, offers the whole vocabulary at that point, and
// compares every verdict with is_prefix on the joined text. After "b", for example, "12" must be
// kept because "b12" is in the language, while after "ab" all tokens must be rejected because
// nothing may follow.
TEST(WhisperGrammar, RejectsExactlyTheTokensThatLeaveTheLanguage) {
    ASSERT_TRUE(whisper_grammar_validate(k_rules, 2, 0));
    const std::vector<std::string> vocab = { "a", "b", "c", "ab", "ac", "abc", "1", "12", "x", "b1", "b12x", "9a" };
    const std::vector<std::string> histories = { "", "a", "b", "b1", "ab" };
    for (const std::string & history : histories) {
        whisper_grammar g = whisper_grammar_init(k_rules, 2, 0);
        for (char ch : history) {
            g.stacks = whisper_grammar_accept(*g.rules, g.stacks, (uint32_t) ch);
        }
        // The candidates hold raw pointers into these vectors, so the decoded texts must stay
        // alive and unchanged until the rejection has run.
        std::vector<std::vector<uint32_t>> decoded;
        for (const std::string & v : vocab) {
            decoded.push_back(decode_utf8(v.c_str(), { 0, 0 }).first);
        }
        std::vector<whisper_grammar_candidate> candidates;
        for (size_t i = 0; i < vocab.size(); ++i) {
            // The id is the index in vocab, which lets the rejected candidates be mapped back to
            // their texts below.
            candidates.push_back({ (whisper_token) i, decoded[i].data(), { 0, 0 } });
        }
        std::vector<bool> rejected(vocab.size(), false);
        for (const whisper_grammar_candidate & r : whisper_grammar_reject_candidates(*g.rules, g.stacks, candidates)) {
            rejected[r.id] = true;
        }
        for (size_t i = 0; i < vocab.size(); ++i) {
            EXPECT_EQ(rejected[i], !is_prefix(history + vocab[i])) << "'" << history << "' + '" << vocab[i] << "'";
        }
    }
}

TEST(WhisperGrammar, StartRuleAlternativesGiveOneStackEach) {
    const whisper_grammar g = whisper_grammar_init(k_rules, 2, 0);
    // One stack waits for the 'a' of the first alternative and the other for the 'b' of the
    // second. Accepting 'a' drops the second, and 'b' then satisfies [bc] and leaves an empty
    // stack, which means the text is complete.
    EXPECT_EQ(g.stacks.size(), 2u);
    const auto after_a = whisper_grammar_accept(*g.rules, g.stacks, 'a');
    ASSERT_EQ(after_a.size(), 1u);
    const auto after_ab = whisper_grammar_accept(*g.rules, after_a, 'b');
    ASSERT_EQ(after_ab.size(), 1u);
    EXPECT_TRUE(after_ab[0].empty()); // complete
}

// r_i ::= r_{i+1} "a" | r_{i+1} "b" for i below depth, r_depth ::= "c": 2^depth stacks at the start.
std::vector<std::vector<E>> doubling_chain(uint32_t depth) {
    std::vector<std::vector<E>> rules;
    for (uint32_t i = 0; i < depth; ++i) {
        // Both alternatives begin with the same reference but leave a different character to come
        // after it, so each level doubles the number of stacks. Depth 1 gives two: 'c' then 'a',
        // and 'c' then 'b'.
        rules.push_back({ { WHISPER_GRETYPE_RULE_REF, i + 1 }, { WHISPER_GRETYPE_CHAR, 'a' }, { WHISPER_GRETYPE_ALT, 0 },
                          { WHISPER_GRETYPE_RULE_REF, i + 1 }, { WHISPER_GRETYPE_CHAR, 'b' }, { WHISPER_GRETYPE_END, 0 } });
    }
    // Every stack waits for this same 'c', so accepting it keeps all of them, each with its own
    // tail.
    rules.push_back({ { WHISPER_GRETYPE_CHAR, 'c' }, { WHISPER_GRETYPE_END, 0 } });
    return rules;
}

// The pointers borrow the storage of the rules passed in, so those must outlive both the result
// and any grammar call made with it; passing a temporary would leave them dangling.
std::vector<const E *> rule_pointers(const std::vector<std::vector<E>> & rules) {
    std::vector<const E *> ptrs;
    for (const auto & r : rules) {
        ptrs.push_back(r.data());
    }
    return ptrs;
}

// 2^12 stacks fill the cap exactly and are all kept; 2^40 stop at the cap in bounded time (the
// expansion stops with the stacks it kept, not after visiting every one it would drop).
TEST(WhisperGrammar, StackExpansionStopsAtTheCap) {
    const auto exact = doubling_chain(12);
    std::vector<const E *> exact_ptrs = rule_pointers(exact);
    ASSERT_TRUE(whisper_grammar_validate(exact_ptrs.data(), exact_ptrs.size(), 0));
    {
        log_capture log;
        const whisper_grammar g = whisper_grammar_init(exact_ptrs.data(), exact_ptrs.size(), 0);
        EXPECT_EQ(g.stacks.size(), 4096u);
        // Exactly 4096 stacks fit, so nothing is dropped and no message may appear.
        EXPECT_TRUE(log.lines.empty()) << log.all();
        const auto after_c = whisper_grammar_accept(*g.rules, g.stacks, 'c');
        EXPECT_EQ(after_c.size(), 4096u);
    }

    const auto deep = doubling_chain(40);
    std::vector<const E *> deep_ptrs = rule_pointers(deep);
    ASSERT_TRUE(whisper_grammar_validate(deep_ptrs.data(), deep_ptrs.size(), 0));
    // The expansion first runs in a child process, where alarm ends it after 20 seconds. If it ran
    // away, that would show as a failed exit check instead of hanging the whole test run.
    EXPECT_EXIT(
        {
            alarm(20);
            const whisper_grammar g = whisper_grammar_init(deep_ptrs.data(), deep_ptrs.size(), 0);
            const auto after_c = whisper_grammar_accept(*g.rules, g.stacks, 'c');
            std::exit(g.stacks.size() == 4096 && !after_c.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    if (HasFailure()) {
        return; // the expansion runs away: not again in this process
    }
    // Messages logged in the child do not reach this process, so the expansion is repeated here to
    // check the one about dropped stacks.
    log_capture log;
    const whisper_grammar g = whisper_grammar_init(deep_ptrs.data(), deep_ptrs.size(), 0);
    EXPECT_EQ(g.stacks.size(), 4096u);
    EXPECT_TRUE(log.has("whisper_grammar_advance_stack: more than 4096 grammar stacks - dropping the rest\n"))
        << log.all();
}

// r ::= [^x] r r r | empty: the stacks reach the cap within a few characters, and testing "      x"
// expands them again at every space for the x that none takes (up to 4096 times as many stacks per
// code point). The rejection stops at its step limit with the token rejected, as it would be in the
// end; "ab", which the first stack takes at once, is not.
TEST(WhisperGrammar, RejectionStopsAtItsStepLimit) {
    // The ALT directly before END makes the second alternative empty. The first takes a character
    // before it refers to the rule again, so the grammar is valid in spite of being highly
    // ambiguous.
    const std::vector<E> rule = { { WHISPER_GRETYPE_CHAR_NOT, 'x' }, { WHISPER_GRETYPE_RULE_REF, 0 },
                                  { WHISPER_GRETYPE_RULE_REF, 0 },   { WHISPER_GRETYPE_RULE_REF, 0 },
                                  { WHISPER_GRETYPE_ALT, 0 },        { WHISPER_GRETYPE_END, 0 } };
    const E * rules[] = { rule.data() };
    ASSERT_TRUE(whisper_grammar_validate(rules, 1, 0));
    const std::vector<uint32_t> spaces_x = { ' ', ' ', ' ', ' ', ' ', ' ', 'x', 0 };
    const std::vector<uint32_t> ab = { 'a', 'b', 0 };
    // Each token gets its own list because reaching the step limit rejects everything not yet
    // tested, which could take "ab" down with the spaces if they shared a call.
    const std::vector<whisper_grammar_candidate> spaces_x_alone = { { 0, spaces_x.data(), { 0, 0 } } };
    const std::vector<whisper_grammar_candidate> ab_alone = { { 1, ab.data(), { 0, 0 } } };
    log_capture log;
    whisper_grammar g = whisper_grammar_init(rules, 1, 0);
    // Each 'a' uses up one class and can put three more references in its place, so the stacks
    // multiply quickly. The assertion after the loop makes sure the checks below really start from
    // a full set.
    for (int i = 0; i < 8; ++i) {
        g.stacks = whisper_grammar_accept(*g.rules, g.stacks, 'a');
    }
    ASSERT_EQ(g.stacks.size(), 4096u);
    EXPECT_TRUE(whisper_grammar_reject_candidates(*g.rules, g.stacks, ab_alone).empty());
    EXPECT_EXIT(
        {
            alarm(20);
            std::exit(whisper_grammar_reject_candidates(*g.rules, g.stacks, spaces_x_alone).size() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    if (HasFailure()) {
        return; // the rejection runs away: not again in this process
    }
    EXPECT_EQ(whisper_grammar_reject_candidates(*g.rules, g.stacks, spaces_x_alone).size(), 1u);
    EXPECT_TRUE(log.has("whisper_grammar_reject_candidates: the grammar is too ambiguous to test every candidate "
                        "(more than 16777216 steps) - rejecting the rest\n"));
}

// One set of rules that must be refused, with start as the index of the start rule. Every rule
// carries its own END element, since only pointers to the first elements are handed over.
struct bad_rules_case {
    const char *           name;
    std::vector<std::vector<E>> rules;
    size_t                 start;
};
TEST_ROW_NAME(bad_rules_case, name)

class WhisperGrammarBadRules : public ::testing::TestWithParam<bad_rules_case> {};

// A refusal must also log something, so that a caller can learn why the rules were turned down.
TEST_P(WhisperGrammarBadRules, AreRefusedAtSetUp) {
    const bad_rules_case & c = GetParam();
    std::vector<const E *> ptrs;
    for (const auto & r : c.rules) {
        ptrs.push_back(r.data());
    }
    log_capture log;
    EXPECT_FALSE(whisper_grammar_validate(ptrs.data(), ptrs.size(), c.start));
    EXPECT_FALSE(log.lines.empty());
}

// In "through_an_empty_rule", rule 1 matches nothing, so rule 0 comes back to itself without
// having taken a character. In "start_past_the_rules" the rule itself is fine, but index 1 is one
// past the only rule.
INSTANTIATE_TEST_SUITE_P(
    Rules, WhisperGrammarBadRules,
    ::testing::Values(
        bad_rules_case{ "left_recursion", { { { WHISPER_GRETYPE_RULE_REF, 0 }, { WHISPER_GRETYPE_CHAR, 'a' }, { WHISPER_GRETYPE_END, 0 } } }, 0 },
        bad_rules_case{ "through_an_empty_rule",
                        { { { WHISPER_GRETYPE_RULE_REF, 1 }, { WHISPER_GRETYPE_RULE_REF, 0 }, { WHISPER_GRETYPE_END, 0 } },
                          { { WHISPER_GRETYPE_END, 0 } } },
                        0 },
        bad_rules_case{ "unknown_rule", { { { WHISPER_GRETYPE_RULE_REF, 5 }, { WHISPER_GRETYPE_END, 0 } } }, 0 },
        bad_rules_case{ "class_without_start", { { { WHISPER_GRETYPE_CHAR_ALT, 'a' }, { WHISPER_GRETYPE_END, 0 } } }, 0 },
        bad_rules_case{ "range_without_character", { { { WHISPER_GRETYPE_CHAR_RNG_UPPER, 'z' }, { WHISPER_GRETYPE_END, 0 } } }, 0 },
        bad_rules_case{ "start_past_the_rules", { { { WHISPER_GRETYPE_CHAR, 'a' }, { WHISPER_GRETYPE_END, 0 } } }, 1 }),
    test_names::param_name);

// Returns the verdict alone: messages captured during the call are dropped, as the tests using
// this compare only valid with invalid.
bool validate(const std::vector<std::vector<E>> & rules, size_t start = 0) {
    std::vector<const E *> ptrs;
    for (const auto & r : rules) {
        ptrs.push_back(r.data());
    }
    log_capture log;
    return whisper_grammar_validate(ptrs.data(), ptrs.size(), start);
}

// Translates the element types into the three kinds the reference knows. END and ALT both close a
// sequence, and every type other than RULE_REF counts as a character, because all that matters for
// left recursion is that something is consumed there.
bool reference_left_recursive(const std::vector<std::vector<E>> & rules) {
    using grammar_reference::element_kind;
    return grammar_reference::is_left_recursive(rules, [](const E & e) {
        return e.type == WHISPER_GRETYPE_END || e.type == WHISPER_GRETYPE_ALT ? element_kind::sequence_end
               : e.type == WHISPER_GRETYPE_RULE_REF                           ? element_kind::rule_ref
                                                                              : element_kind::character;
    });
}

constexpr E k_end{ WHISPER_GRETYPE_END, 0 }, k_alt{ WHISPER_GRETYPE_ALT, 0 }, k_char{ WHISPER_GRETYPE_CHAR, 'a' };
E ref(uint32_t r) { return { WHISPER_GRETYPE_RULE_REF, r }; }

// A grammar with its verdict worked out by hand; is_valid is true when no rule can reach itself
// without taking a character.
struct nullable_case {
    const char *                name;
    std::vector<std::vector<E>> rules;
    bool                        is_valid;
};
TEST_ROW_NAME(nullable_case, name)

class WhisperGrammarNullable : public ::testing::TestWithParam<nullable_case> {};

// Holding the reference to the same verdicts matters too, because the generated grammars below
// have no other source of truth.
TEST_P(WhisperGrammarNullable, DecidesLeftRecursionThroughEmptyRules) {
    EXPECT_EQ(validate(GetParam().rules), GetParam().is_valid);
    EXPECT_EQ(!reference_left_recursive(GetParam().rules), GetParam().is_valid);
}

// Rule 0 is always rule 1 followed by rule 0, so each case is invalid exactly when rule 1 can be
// empty. That needs one alternative whose references can all be empty: with rule 1 as rules 2 and
// 3, a character in rule 3 is enough to make the grammar valid.
INSTANTIATE_TEST_SUITE_P(
    Rules, WhisperGrammarNullable,
    ::testing::Values(
        nullable_case{ "chain_listed_backwards", { { ref(1), ref(0), k_end }, { ref(2), k_end }, { ref(3), k_end }, { k_end } }, false },
        nullable_case{ "chain_ends_in_a_character", { { ref(1), ref(0), k_end }, { ref(2), k_end }, { ref(3), k_end }, { k_char, k_end } }, true },
        nullable_case{ "empty_second_alternative", { { ref(1), ref(0), k_end }, { k_char, k_alt, k_end } }, false },
        nullable_case{ "two_references_both_empty", { { ref(1), ref(0), k_end }, { ref(2), ref(2), k_end }, { k_end } }, false },
        nullable_case{ "one_of_two_references_not_empty", { { ref(1), ref(0), k_end }, { ref(2), ref(3), k_end }, { k_end }, { k_char, k_end } }, true },
        nullable_case{ "character_after_the_references", { { ref(1), ref(0), k_end }, { ref(2), k_char, k_end }, { k_end } }, true }),
    test_names::param_name);

// Small random grammars: the set-up check refuses exactly the left-recursive ones.
TEST(WhisperGrammarNullable, GeneratedGrammarsAgreeWithPassesToAFixedPoint) {
    // The fixed seed gives the same grammars on every run, so the number in a failure message is
    // enough to find the grammar again.
    std::mt19937 rng(337);
    for (int k = 0; k < 3000; ++k) {
        const size_t                n = 1 + rng() % 5;
        std::vector<std::vector<E>> rules(n);
        for (auto & rule : rules) {
            // A length of 0 leaves just the END element, which makes an empty rule.
            for (size_t len = rng() % 7; len > 0; --len) {
                const unsigned pick = rng() % 6;
                // Half the picks are references, a third characters and a sixth alternatives.
                // References are taken modulo n, so they never name an unknown rule, and with
                // plain characters only, left recursion is the one reason left for a refusal.
                rule.push_back(pick < 3 ? ref((uint32_t) (rng() % n)) : pick < 5 ? k_char : k_alt);
            }
            rule.push_back(k_end);
        }
        ASSERT_EQ(validate(rules), !reference_left_recursive(rules)) << "grammar " << k;
    }
}

// A chain of rules each referring to the next, listed so that one pass over the rules learns of
// one more empty rule only: passes to a fixed point took one pass per rule here (hours).
TEST(WhisperGrammarNullable, LongChainOfEmptyRulesIsCheckedInOnePass) {
    const uint32_t              n = 200000;
    std::vector<std::vector<E>> rules(n);
    // Whether rule 0 is left-recursive hangs on rule 1 being empty, which in turn is decided only
    // by the last rule, 199998 references further on.
    rules[0] = { ref(1), ref(0), k_end };
    for (uint32_t r = 1; r + 1 < n; ++r) {
        rules[r] = { ref(r + 1), k_end };
    }
    rules[n - 1] = { k_end };
    EXPECT_FALSE(validate(rules));
    // Changing the last rule alone turns the verdict round: every rule in the chain now needs a
    // character, so rule 0 no longer reaches itself for free.
    rules[n - 1] = { k_char, k_end };
    EXPECT_TRUE(validate(rules));
}

} // namespace
