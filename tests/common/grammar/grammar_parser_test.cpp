// Grammar text parser: texts -> printed rule dumps, malformed texts -> their one error line, the
// element runs of character classes, printing of malformed states, and random texts that must
// never crash or leave a state the grammar engine could misread.
#include "grammar/grammar-parser.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

// Found by argument lookup from std::vector's comparison.
static bool operator==(const llama_grammar_element & a, const llama_grammar_element & b) {
    return a.type == b.type && a.value == b.value;
}

namespace {

using grammar_parser::parse;
using grammar_parser::parse_state;
using grammar_parser::print_grammar;

// The stream's buffer and length are only settled once it is flushed or closed, so fclose has to
// precede the copy. The buffer comes from malloc and belongs to the caller, hence the free.
std::string dump(const parse_state & state) {
    char * buf = nullptr;
    size_t len = 0;
    FILE * mem = open_memstream(&buf, &len);
    print_grammar(mem, state);
    fclose(mem);
    std::string out(buf, len);
    free(buf);
    return out;
}

struct parsed {
    parse_state state;
    std::string errors;
};

// GoogleTest permits one stderr capture at a time, so this must not be called while another is
// open; the random-text test captures once around its loop and calls parse directly.
parsed parse_capturing(const std::string & text) {
    testing::internal::CaptureStderr();
    parse_state state = parse(text.c_str());
    return { std::move(state), testing::internal::GetCapturedStderr() };
}

struct dump_case {
    const char * name;
    const char * text;
    const char * expected;
};

TEST_ROW_NAME(dump_case, name)

class GrammarDump : public testing::TestWithParam<dump_case> {};

TEST_P(GrammarDump, PrintsRules) {
    const dump_case & c = GetParam();
    parsed p = parse_capturing(c.text);
    EXPECT_EQ(p.errors, "");
    EXPECT_EQ(dump(p.state), c.expected);
}

// Rules print in id order, and ids are given at first mention. In the worked example root is 0 and
// item, mentioned before its definition, is 1, so the rule made for item+ is 2 and is called
// root_2. A plus ends in one more copy of the item, a star in an empty alternative. In the
// stray-byte case 0x80 becomes 0 and 0xBF becomes 0x3F, which prints as a question mark.
const dump_case dump_cases[] = {
    { "worked_example",
      "root ::= item+ \".\"\nitem ::= [a-z0-9_] | \"(\" item* \")\"",
      "root ::= root_2 [.] \n"
      "item ::= [a-z0-9_] | [(] item_3 [)] \n"
      "root_2 ::= item root_2 | item \n"
      "item_3 ::= item item_3 | \n" },
    { "empty_body_at_end", "root ::=", "root ::= \n" },
    { "body_on_next_line_after_assign", "root ::=\n  \"a\"", "root ::= [a] \n" },
    { "comment_after_assign_then_body", "root ::= # why\n  \"a\"", "root ::= [a] \n" },
    { "break_after_bar", "root ::= \"a\" |\n \"b\"", "root ::= [a] | [b] \n" },
    { "break_inside_group", "root ::= (\"a\"\n \"b\"\n)", "root ::= root_1 \nroot_1 ::= [a] [b] \n" },
    { "nested_groups_named_after_top_rule", "root ::= ((\"a\") | \"b\")",
      "root ::= root_1 \nroot_1 ::= root_2 | [b] \nroot_2 ::= [a] \n" },
    { "star_then_optional", "root ::= \"x\"*?",
      "root ::= root_2 \nroot_1 ::= [x] root_1 | \nroot_2 ::= root_1 | \n" },
    { "plus_repeats_whole_literal", "root ::= \"ab\"+", "root ::= root_1 \nroot_1 ::= [a] [b] root_1 | [a] [b] \n" },
    { "optional_class", "root ::= [ab]?", "root ::= root_1 \nroot_1 ::= [ab] | \n" },
    { "last_definition_wins", "root ::= \"a\"\nroot ::= \"b\"", "root ::= [b] \n" },
    { "names_may_start_with_digit_or_dash", "root ::= 1-x -y\n1-x ::= \"y\"\n-y ::= \"z\"",
      "root ::= 1-x -y \n1-x ::= [y] \n-y ::= [z] \n" },
    { "comments_and_blank_lines", "# head\n\nroot ::= \"a\" # tail\n\n# end\n", "root ::= [a] \n" },
    { "crlf_and_cr_line_ends", "root ::= a\r\na ::= \"x\"\rb ::= \"y\"\r\n",
      "root ::= a \na ::= [x] \nb ::= [y] \n" },
    { "utf8_literal", "root ::= \"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
      "root ::= [<U+00E9>] [<U+20AC>] [<U+1F600>] \n" },
    { "escapes", "root ::= \"\\t\\r\\n\\\\\\\"\\[\\]\"",
      "root ::= [<U+0009>] [<U+000D>] [<U+000A>] [\\] [\"] [[] []] \n" },
    { "hex_escapes", "root ::= \"\\x41\\u00e9\\U0001F600\" [\\x30-\\x39]",
      "root ::= [A] [<U+00E9>] [<U+1F600>] [0-9] \n" },
    { "empty_literal_and_class", "root ::= \"\" [] [^] \"a\"", "root ::= [a] \n" },
    { "negated_class", "root ::= [^\"\\n]", "root ::= [^\"<U+000A>] \n" },
    { "stray_continuation_byte_stands_alone", "root ::= \"\x80\xBF\"", "root ::= [<U+0000>] [?] \n" },
    { "tabs_and_spaces", "root\t ::=\t\"a\"\t|\t\"b\"  ", "root ::= [a] | [b] \n" },
};

INSTANTIATE_TEST_SUITE_P(Texts, GrammarDump, testing::ValuesIn(dump_cases), test_names::param_name);

TEST(GrammarParse, WorkedExampleIds) {
    parsed p = parse_capturing("root ::= item+ \".\"\nitem ::= [a-z0-9_] | \"(\" item* \")\"");
    // Generated rules share the id space and the name map with the written ones, so four names
    // cover four rules.
    const std::map<std::string, uint32_t> expected = { { "item", 1 }, { "item_3", 3 }, { "root", 0 }, { "root_2", 2 } };
    EXPECT_EQ(p.state.rule_ids, expected);
    ASSERT_EQ(p.state.rules.size(), 4u);
    const auto c_rules = p.state.c_rules();
    ASSERT_EQ(c_rules.size(), 4u);
    for (size_t i = 0; i < c_rules.size(); i++) {
        // The pointers lead straight into the rule vectors, so they hold only while the state
        // lives and its rules are unchanged.
        EXPECT_EQ(c_rules[i], p.state.rules[i].data());
    }
}

TEST(GrammarParse, ClassElements) {
    using E = llama_grammar_element;
    // Only the first item of a class says whether it is negated; later items are CHAR_ALT, and an
    // upper bound directly follows its lower one. So [^a-z0] gives CHAR_NOT a, RNG_UPPER z,
    // CHAR_ALT 0. A dash before the closing bracket is an ordinary item.
    struct element_case {
        const char *   text;
        std::vector<E> rule;
    } cases[] = {
        { "root ::= [a-]", { { LLAMA_GRETYPE_CHAR, 'a' }, { LLAMA_GRETYPE_CHAR_ALT, '-' }, { LLAMA_GRETYPE_END, 0 } } },
        { "root ::= [^a-z0]", { { LLAMA_GRETYPE_CHAR_NOT, 'a' }, { LLAMA_GRETYPE_CHAR_RNG_UPPER, 'z' },
                                { LLAMA_GRETYPE_CHAR_ALT, '0' }, { LLAMA_GRETYPE_END, 0 } } },
        { "root ::= \"\\u00e9\"", { { LLAMA_GRETYPE_CHAR, 0xE9 }, { LLAMA_GRETYPE_END, 0 } } },
        { "root ::= \"ab\" | [\\x5d]", { { LLAMA_GRETYPE_CHAR, 'a' }, { LLAMA_GRETYPE_CHAR, 'b' }, { LLAMA_GRETYPE_ALT, 0 },
                                         { LLAMA_GRETYPE_CHAR, ']' }, { LLAMA_GRETYPE_END, 0 } } },
        // No upper limit is put on an 8-digit escape.
        { "root ::= \"\\UFFFFFFFF\"", { { LLAMA_GRETYPE_CHAR, 0xFFFFFFFFu }, { LLAMA_GRETYPE_END, 0 } } },
    };
    for (const auto & c : cases) {
        parsed p = parse_capturing(c.text);
        ASSERT_EQ(p.state.rules.size(), 1u) << c.text;
        EXPECT_EQ(p.state.rules[0], c.rule) << c.text;
    }
}

TEST(GrammarParse, EmptyTextsGiveEmptyStateSilently) {
    // Having no rules is no error here: the state is empty as after a failure, but nothing is
    // printed. A caller can tell the two apart only by the message.
    for (const char * text : { "", "   ", "\n\n# only a comment\r\n  # another\n" }) {
        parsed p = parse_capturing(text);
        EXPECT_EQ(p.errors, "") << text;
        EXPECT_TRUE(p.state.rules.empty());
        EXPECT_TRUE(p.state.rule_ids.empty());
    }
    // A null pointer is treated like an empty text.
    EXPECT_TRUE(parse(nullptr).rules.empty());
}

struct error_case {
    const char * name;
    const char * text;
    const char * message; // after "parse: error parsing grammar: "
};

TEST_ROW_NAME(error_case, name)

class GrammarError : public testing::TestWithParam<error_case> {};

TEST_P(GrammarError, ReportsOnceAndReturnsEmpty) {
    const error_case & c = GetParam();
    parsed p = parse_capturing(c.text);
    // Comparing the whole output also proves that the message appears once and that nothing else
    // is printed.
    EXPECT_EQ(p.errors, std::string("parse: error parsing grammar: ") + c.message + "\n");
    EXPECT_TRUE(p.state.rules.empty());
    EXPECT_TRUE(p.state.rule_ids.empty());
}

// Most messages quote the input from the point where parsing stopped, so the expected tail shows
// that position: a short \x escape points at its digits, not at the backslash. In
// truncated_utf8_eats_quote the lead byte E2 calls for three bytes, so the closing quote is taken
// as the third and the literal never ends. An empty literal adds no element, which leaves a
// following operator nothing to repeat.
const error_case error_cases[] = {
    { "name_only", "root", "expecting ::= at " },
    { "newline_before_assign", "root\n::= \"a\"", "expecting ::= at \n::= \"a\"" },
    { "no_name", "::= \"a\"", "expecting name at ::= \"a\"" },
    { "bar_on_next_line", "root ::= \"a\"\n| \"b\"", "expecting name at | \"b\"" },
    { "unterminated_literal", "root ::= \"abc", "unexpected end of input" },
    { "unterminated_class", "root ::= [abc", "unexpected end of input" },
    { "unterminated_range", "root ::= [a-", "unexpected end of input" },
    { "truncated_utf8_at_end", "root ::= \"\xE2\x82", "unexpected end of input" },
    { "truncated_utf8_eats_quote", "root ::= \"\xE2\x82\"", "unexpected end of input" },
    { "unknown_escape", "root ::= \"\\q\"", "unknown escape at \\q\"" },
    { "escaped_dash_in_class", "root ::= [a\\-z]", "unknown escape at \\-z]" },
    { "backslash_at_end", "root ::= \"\\", "unknown escape at \\" },
    { "short_x_escape", "root ::= \"\\x4\"", "expecting 2 hex chars at 4\"" },
    { "short_u_escape", "root ::= \"\\u12\"", "expecting 4 hex chars at 12\"" },
    { "short_U_escape_in_class", "root ::= [\\U0001F60]", "expecting 8 hex chars at 0001F60]" },
    { "x_escape_at_end", "root ::= \"\\x", "expecting 2 hex chars at " },
    { "operator_after_empty_literal", "root ::= \"\"*", "expecting preceding item to */+/? at *" },
    { "operator_first", "root ::= +\"a\"", "expecting preceding item to */+/? at +\"a\"" },
    { "operator_after_bar", "root ::= \"a\" | ?", "expecting preceding item to */+/? at ?" },
    { "unclosed_group", "root ::= (\"a\"", "expecting ')' at " },
    { "empty_alternative_in_group_then_brace", "root ::= (\"a\" | ){", "expecting newline or end at {" },
    { "dot", "root ::= \"a\" .", "expecting newline or end at ." },
    { "brace", "root ::= \"a\"{2}", "expecting newline or end at {2}" },
    { "close_paren_at_top", "root ::= \"a\")", "expecting newline or end at )" },
    { "undefined_reference", "root ::= foo", "Undefined rule identifier 'foo'" },
    { "undefined_in_later_rule", "root ::= a\na ::= b c\nb ::= \"x\"", "Undefined rule identifier 'c'" },
    // foo was referenced only by a body that the second definition replaced; an empty rule left
    // under its name would be read by the grammar engine if a caller started there.
    { "name_left_undefined_by_redefinition", "root ::= foo\nroot ::= \"a\"", "Undefined rule identifier 'foo'" },
};

INSTANTIATE_TEST_SUITE_P(Texts, GrammarError, testing::ValuesIn(error_cases), test_names::param_name);

TEST(GrammarParse, NestingIsBounded) {
    const int limit = grammar_parser::max_nesting_depth;
    const std::string ok = "root ::= " + std::string(limit, '(') + "\"a\"" + std::string(limit, ')');
    parsed good = parse_capturing(ok);
    EXPECT_EQ(good.errors, "");
    // Nesting exactly at the limit still parses. Each group becomes a rule of its own, and root
    // adds one more.
    EXPECT_EQ(good.state.rules.size(), size_t(limit) + 1);

    // Far deeper than any stack would take if every level recursed.
    const std::string deep = "root ::= " + std::string(1000000, '(');
    parsed bad = parse_capturing(deep);
    // The parser gives up at the first parenthesis beyond the limit and quotes the rest, hence the
    // million less limit. The number in the message is spelled out here, so it has to agree with
    // max_nesting_depth.
    EXPECT_EQ(bad.errors, "parse: error parsing grammar: groups nested deeper than 256 at " +
                              std::string(1000000 - limit, '(') + "\n");
    EXPECT_TRUE(bad.state.rules.empty());
}

// Every rule of a successful parse ends with one END, refers only to defined rules and has its
// range ends after a character element: the engine relies on all three.
void expect_engine_ready(const parse_state & state, const std::string & text) {
    // The assertions leave only this function when they fail; the calling loop carries on with its
    // next text. Those on sizes and emptiness come first because the later accesses depend on
    // them.
    ASSERT_FALSE(state.rules.empty()) << text;
    // Equal counts show that no rule went without a name, including the generated ones, as long as
    // each name has its own id.
    ASSERT_EQ(state.rules.size(), state.rule_ids.size()) << text;
    for (const auto & rule : state.rules) {
        ASSERT_FALSE(rule.empty()) << text;
        EXPECT_EQ(rule.back().type, LLAMA_GRETYPE_END) << text;
        for (size_t i = 0; i < rule.size(); i++) {
            const auto & e = rule[i];
            // An END before the last element would cut the rule short for a reader that stops at
            // the first one.
            if (i + 1 < rule.size()) {
                EXPECT_NE(e.type, LLAMA_GRETYPE_END) << text;
            }
            if (e.type == LLAMA_GRETYPE_RULE_REF) {
                ASSERT_LT(e.value, state.rules.size()) << text;
            }
            if (e.type == LLAMA_GRETYPE_CHAR_RNG_UPPER || e.type == LLAMA_GRETYPE_CHAR_ALT) {
                // Guards the look at the previous element.
                ASSERT_GT(i, 0u) << text;
                // Relies on the order of the enum: END, ALT and RULE_REF have to lie below CHAR,
                // and the character types from CHAR upwards.
                EXPECT_GE(rule[i - 1].type, LLAMA_GRETYPE_CHAR) << text;
            }
        }
    }
}

TEST(GrammarParse, RandomTextsNeverBreakTheState) {
    const std::string seeds[] = {
        "root ::= item+ \".\"\nitem ::= [a-z0-9_] | \"(\" item* \")\"",
        "root ::= (\"a\" | [^\\x41-\\u00ff] \"\\n\")* x?\nx ::= \"\xE2\x82\xAC\" | ( x x )+ # c\n",
    };
    // Leans towards the characters that have a meaning in grammar texts, plus bytes that begin or
    // continue a UTF-8 character, so that small edits often hit the syntax.
    const char alphabet[] = "ab-_ :=|()[]^\"\\*+?#\n\rxuU0fF\x80\xC3\xE2\xF0";
    // With a fixed seed the same texts are tried at every execution, and a failure can be
    // repeated.
    std::mt19937 rng(1234);
    int parsed_ok = 0;
    int failed    = 0;
    testing::internal::CaptureStderr(); // once: every failed parse must add exactly one line
    for (int iter = 0; iter < 20000; iter++) {
        std::string text = seeds[iter % 2];
        const int edits = 1 + rng() % 4;
        for (int k = 0; k < edits; k++) {
            // The extra one allows the position just past the end, where an insertion appends.
            // Erasing there would be out of range, so that case tests for it first.
            const size_t at = rng() % (text.size() + 1);
            // Leaves out the array's closing zero byte. A zero inserted into the text would end it
            // early for parse, which receives a C string.
            const char c = alphabet[rng() % (sizeof(alphabet) - 1)];
            switch (rng() % 3) {
                case 0: text.insert(text.begin() + at, c); break;
                case 1: if (at < text.size()) text.erase(at, 1); break;
                default: text = text.substr(0, at); break;
            }
        }
        const parse_state state = parse(text.c_str());
        // An empty state covers both a refused text and one with no rules left in it, which is why
        // the count of messages below may be smaller than failed.
        if (state.rules.empty()) {
            EXPECT_TRUE(state.rule_ids.empty());
            failed++;
            continue;
        }
        parsed_ok++;
        expect_engine_ready(state, text);
        // The printed text is dropped; the call is made for its side effect. A rule that could not
        // be printed would write a print_grammar message to the captured stderr, which is searched
        // for after the loop.
        dump(state);
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    int lines = 0;
    // Moving on by one after each hit makes the next search start behind the beginning of the
    // message just counted.
    for (size_t pos = 0; (pos = errors.find("parse: error parsing grammar: ", pos)) != std::string::npos; pos++) {
        lines++;
    }
    // A text cut to nothing parses to an empty state silently.
    EXPECT_LE(lines, failed);
    // Keeps the allowance for silent empty texts small: of 1000 failures, more than 900 must have
    // printed their message.
    EXPECT_GT(lines, failed * 9 / 10);
    EXPECT_EQ(errors.find("print_grammar"), std::string::npos);
    EXPECT_GT(parsed_ok, 1000); // the mutations must still reach the success paths
}

struct print_error_case {
    const char *                       name;
    // Becomes rule 1, named root, next to a well-formed rule 0.
    std::vector<llama_grammar_element> rule;
    const char *                       printed;
    const char *                       message;
};

TEST_ROW_NAME(print_error_case, name)

class GrammarPrintError : public testing::TestWithParam<print_error_case> {};

TEST_P(GrammarPrintError, StopsWithMessage) {
    const print_error_case & c = GetParam();
    parse_state state;
    // Built by hand, since a successful parse is not expected to yield such rules. The well-formed
    // rule prints first, which lets the test see that output made before the error is kept.
    state.rule_ids = { { "a", 0 }, { "root", 1 } };
    state.rules    = { { { LLAMA_GRETYPE_CHAR, 'x' }, { LLAMA_GRETYPE_END, 0 } }, c.rule };
    testing::internal::CaptureStderr();
    const std::string out = dump(state);
    // The message begins with a line break because printing may have stopped in the middle of a
    // line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("\nprint_grammar: error printing grammar: ") + c.message + "\n");
    EXPECT_EQ(out, std::string("a ::= [x] \n") + c.printed); // earlier lines stay
}

// The pairs at the end of some messages are rule index and element index, so 1,2 is the third
// element of root. A missing END is noticed before the rule's name is printed, so those two rows
// expect no text for root, while the others keep what was printed up to the bad element.
const print_error_case print_error_cases[] = {
    { "empty_rule", {}, "", "malformed rule, does not end with LLAMA_GRETYPE_END: 1" },
    { "no_end", { { LLAMA_GRETYPE_CHAR, 'a' } }, "", "malformed rule, does not end with LLAMA_GRETYPE_END: 1" },
    { "end_inside", { { LLAMA_GRETYPE_CHAR, 'a' }, { LLAMA_GRETYPE_END, 0 }, { LLAMA_GRETYPE_END, 0 } },
      "root ::= [a] ", "unexpected end of rule: 1,1" },
    { "range_first", { { LLAMA_GRETYPE_CHAR_RNG_UPPER, 'z' }, { LLAMA_GRETYPE_END, 0 } },
      "root ::= ", "LLAMA_GRETYPE_CHAR_RNG_UPPER without preceding char: 1,0" },
    { "char_alt_after_alt", { { LLAMA_GRETYPE_CHAR, 'a' }, { LLAMA_GRETYPE_ALT, 0 }, { LLAMA_GRETYPE_CHAR_ALT, 'b' },
                              { LLAMA_GRETYPE_END, 0 } },
      "root ::= [a] | ", "LLAMA_GRETYPE_CHAR_ALT without preceding char: 1,2" },
    { "reference_without_name", { { LLAMA_GRETYPE_RULE_REF, 7 }, { LLAMA_GRETYPE_END, 0 } },
      "root ::= ", "no rule name for id 7" },
    { "unknown_type", { { static_cast<llama_gretype>(7), 0 }, { LLAMA_GRETYPE_END, 0 } },
      "root ::= ", "unknown element type 7: 1,0" },
};

INSTANTIATE_TEST_SUITE_P(States, GrammarPrintError, testing::ValuesIn(print_error_cases),
                         test_names::param_name);

TEST(GrammarPrint, SeveralNamesPrintTheLastInNameOrder) {
    parse_state state;
    // Both names share id 0. The map is ordered by name, so beta comes after alpha and is the one
    // printed.
    state.rule_ids = { { "alpha", 0 }, { "beta", 0 } };
    // The two characters lie on either side of the printable rule: 0x7F goes out as it is, 0x1F as
    // a code in angle brackets.
    state.rules    = { { { LLAMA_GRETYPE_CHAR, 0x7F }, { LLAMA_GRETYPE_CHAR, 0x1F }, { LLAMA_GRETYPE_END, 0 } } };
    EXPECT_EQ(dump(state), "beta ::= [\x7F] [<U+001F>] \n");
}

} // namespace
