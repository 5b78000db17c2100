// The pre-tokeniser: each vocabulary expression's split of telling strings (contractions, digits,
// whitespace runs, CJK, emoji), the three paths, the collapsed rewriting, the failure texts, and
// the hand-written splitters against the regex engine on random text.
#include "unicode/unicode.h"
#include "unicode/unicode-split.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Written out independently of the library's constants, which are checked against them below.
const std::string GPT2 = "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)";
const std::string LLAMA3 =
    "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}|"
    " ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
const std::string LLAMA3_I =
    "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|"
    "\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
// The variant with single digits: not a fast-path text, so it runs on the byte regex engine.
const std::string QWEN2 =
    "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}|"
    " ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
const std::string PUNCT_RUN = "[\\p{P}\\$\\+<=>\\^~\\|]+";
const std::string DIGITS = "\\p{N}+";
const std::string THREE_DIGITS = "[0-9][0-9][0-9]";
const std::string CJK = "[\xe4\xb8\x80-\xe9\xbe\xa5\xe0\xa0\x80-\xe4\xb8\x80\xea\xb0\x80-\xed\x9f\xbf]+";
const std::string LINE_BREAK = "[\r\n]";
const std::string TRAILING_SPACE = "\\s+$";

// A text of up to max_len entries of the alphabet.
std::string random_text(std::mt19937 & rng, const std::vector<std::string> & alphabet, size_t max_len) {
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1), len(0, max_len);
    std::string text;
    for (size_t n = len(rng); n--;) {
        text += alphabet[pick(rng)];
    }
    return text;
}

std::string byte_level(const std::string & s) {
    std::string out;
    for (char c : s) {
        out += unicode_byte_to_utf8(uint8_t(c));
    }
    return out;
}

struct split_case {
    const char * name;
    std::vector<std::string> exprs;
    std::string text;
    std::vector<std::string> words;  // before byte-level encoding
};

TEST_ROW_NAME(split_case, name)

class RegexSplit : public testing::TestWithParam<split_case> {};

TEST_P(RegexSplit, Words) {
    const split_case & c = GetParam();
    std::vector<std::string> want;
    for (const auto & w : c.words) {
        want.push_back(byte_level(w));
    }
    EXPECT_EQ(unicode_regex_split(c.text, c.exprs), want);
}

INSTANTIATE_TEST_SUITE_P(Expressions, RegexSplit, testing::Values(
    split_case{"gpt2_words", {GPT2}, "Hello world", {"Hello", " world"}},
    split_case{"gpt2_contraction", {GPT2}, "I'm", {"I", "'m"}},
    split_case{"gpt2_contraction_upper", {GPT2}, "I'M", {"I", "'", "M"}},
    split_case{"gpt2_contractions", {GPT2}, "we'll've it's", {"we", "'ll", "'ve", " it", "'s"}},
    split_case{"gpt2_two_spaces", {GPT2}, "a  b", {"a", " ", " b"}},
    split_case{"gpt2_trailing_spaces", {GPT2}, "x  ", {"x", "  "}},
    split_case{"gpt2_digits", {GPT2}, "1234 56", {"1234", " 56"}},
    split_case{"gpt2_punct", {GPT2}, " !!?", {" !!?"}},
    split_case{"gpt2_newlines", {GPT2}, "a\n\n b", {"a", "\n\n", " b"}},
    // U+0000 ends a whitespace run like any other non-space
    split_case{"gpt2_space_before_nul", {GPT2}, std::string("  \0", 3), {" ", std::string(" \0", 2)}},
    split_case{"llama3_spaces_before_nul", {LLAMA3}, std::string("a  \0b", 5), {"a", " ", std::string(" \0", 2), "b"}},
    split_case{"gpt2_cjk", {GPT2}, "\xe4\xbd\xa0\xe5\xa5\xbd \xe4\xb8\x96\xe7\x95\x8c",
               {"\xe4\xbd\xa0\xe5\xa5\xbd", " \xe4\xb8\x96\xe7\x95\x8c"}},
    split_case{"gpt2_emoji", {GPT2}, "hi \xf0\x9f\x98\x80\xf0\x9f\x98\x80!", {"hi", " \xf0\x9f\x98\x80\xf0\x9f\x98\x80!"}},
    split_case{"gpt2_ideographic_space", {GPT2}, "a\xe3\x80\x80\xe3\x80\x80" "b", {"a", "\xe3\x80\x80", "\xe3\x80\x80", "b"}},
    split_case{"gpt2_empty", {GPT2}, "", {}},
    split_case{"llama3_contraction", {LLAMA3}, "I'M", {"I", "'M"}},
    split_case{"llama3i_contraction", {LLAMA3_I}, "I'M we'Ll", {"I", "'M", " we", "'Ll"}},
    split_case{"llama3_digits", {LLAMA3}, "12345", {"123", "45"}},
    split_case{"llama3_arabic_digits", {LLAMA3}, "\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6", {"\xd9\xa3\xd9\xa4\xd9\xa5", "\xd9\xa6"}},
    split_case{"llama3_line_feeds", {LLAMA3}, "a\n\nb", {"a", "\n\n", "b"}},
    split_case{"llama3_comma_line_feed", {LLAMA3}, ",\n", {",\n"}},
    split_case{"llama3_space_digit", {LLAMA3}, " 7", {" ", "7"}},
    split_case{"llama3_prefix", {LLAMA3}, "(hello) world", {"(hello", ")", " world"}},
    split_case{"llama3_spaces_then_break", {LLAMA3}, "x  \n  y", {"x", "  \n", " ", " y"}},
    split_case{"llama3_empty", {LLAMA3_I}, "", {}},
    split_case{"qwen2_digits", {QWEN2}, "ab 123", {"ab", " ", "1", "2", "3"}},
    split_case{"qwen2_contraction", {QWEN2}, "I'M", {"I", "'M"}},
    // "\\s" holds for non-ASCII whitespace on the byte engine too
    split_case{"qwen2_ideographic_space", {QWEN2}, "a\xe3\x80\x80\xe3\x80\x80" "b", {"a", "\xe3\x80\x80", "\xe3\x80\x80" "b"}},
    split_case{"qwen2_no_break_space", {QWEN2}, "x\xc2\xa0!", {"x", "\xc2\xa0", "!"}},
    split_case{"letter_run_after_ideographic_space", {"\\s?\\p{L}+"}, "a\xe3\x80\x80" "b", {"a", "\xe3\x80\x80" "b"}},
    split_case{"digits_collapsed", {DIGITS}, "abc\xd9\xa3\xd9\xa4" "5", {"abc", "\xd9\xa3\xd9\xa4" "5"}},
    split_case{"default_list", {PUNCT_RUN, GPT2, DIGITS, THREE_DIGITS}, "Hi, 12345!",
               {"Hi", ",", " ", "123", "45", "!"}},
    split_case{"cjk_wide", {CJK}, "ab\xe4\xbd\xa0\xe5\xa5\xbd" "cd\xea\xb0\x80",
               {"ab", "\xe4\xbd\xa0\xe5\xa5\xbd", "cd", "\xea\xb0\x80"}},
    split_case{"line_break", {LINE_BREAK}, "a\nb\r", {"a", "\n", "b", "\r"}},
    split_case{"trailing_space", {TRAILING_SPACE}, "a b  ", {"a b", "  "}},
    // "\\s" holds for non-ASCII whitespace on the wide engine too
    split_case{"trailing_unicode_space", {TRAILING_SPACE}, "ab\xc2\xa0\xe3\x80\x80", {"ab", "\xc2\xa0\xe3\x80\x80"}},
    split_case{"wide_run_after_ideographic_space", {"\\s?[A-Za-z]+"}, "a\xe3\x80\x80" "bc", {"a", "\xe3\x80\x80" "bc"}},
    split_case{"wide_not_space", {"[^\\s]+"}, "a\xe2\x80\xa8" "b", {"a", "\xe2\x80\xa8", "b"}},
    split_case{"piecewise", {"[0-9]", "[0-9]+"}, "123", {"1", "2", "3"}},
    // Over the whole text the lookahead would see "a" and split the run; within its piece it sees the end.
    split_case{"lookahead_stops_at_piece", {"[a-z]+", "\\s+(?!\\S)"}, "  ab", {"  ", "ab"}}),
    test_names::param_name);

TEST(RegexSplit, ZeroLengthMatchesGiveEmptyWords) {
    const auto words = unicode_regex_split("ab", {"x*"});
    std::string joined;
    size_t empty = 0;
    for (const auto & w : words) {
        joined += w;
        empty += w.empty();
    }
    EXPECT_EQ(joined, "ab");
    EXPECT_GE(empty, 2u);
}

TEST(RegexSplit, CollapsedRewriting) {
    EXPECT_EQ(unicode_collapse_regex("\\p{L}+"), "[\xd2" "A-Za-z]+");
    EXPECT_EQ(unicode_collapse_regex("[^\\r\\n\\p{L}\\p{N}]?"), "[^\\r\\n\xd2" "A-Za-z\xd1" "0-9]?");
    EXPECT_EQ(unicode_collapse_regex("\\p{L}\\p{S}"), "[\xd2" "A-Za-z]\\p{S}");  // not ours: left as written
    EXPECT_EQ(unicode_collapse_regex("\\[\\p{P}]"), "\\[[\xd3!-#%-*,-/:-;?-@\\[-\\]_\\{\\}]]");
    const std::vector<uint32_t> cpts = {'a', 0xE9, 0x663, 0x3001, 0x20AC, 0x3000, 0x301, 0x110000};
    EXPECT_EQ(unicode_collapse_categories(cpts), "a\xd2\xd1\xd3\xd0\x0b\xd0\xd0");
}

TEST(RegexSplit, Failures) {
    try {
        unicode_regex_split("abc", {"\\p{L}\xc3\xa9"});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "Regex includes both unicode categories and non-ASCII characters - not supported");
    }
    testing::internal::CaptureStderr();
    try {
        unicode_regex_split("abc", {"(ab"});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "Failed to process regex");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Failed to process regex: '(ab'\nRegex error: ", 0), 0u) << err;

    EXPECT_THROW(unicode_regex_split("ab\xc3", {GPT2}), std::invalid_argument);
    EXPECT_THROW(unicode_regex_split("ab\xff", {"[a-z]+"}), std::invalid_argument);
    const std::string above_max = "a\xf4\x90\x80\x80";
    EXPECT_THROW(unicode_regex_split(above_max, {"[a-z]+"}), std::range_error);
    EXPECT_THROW(unicode_regex_split(above_max, {GPT2}), std::invalid_argument);  // "invalid codepoint"
    EXPECT_THROW(unicode_regex_split(above_max, {DIGITS}), std::invalid_argument);
}

// The regex engine recurses per matched character: runs far longer than a thread's default stack
// could take must still split, on both engines.
TEST(RegexSplit, LongRunsDoNotExhaustTheStack) {
    const size_t n = 120000;
    EXPECT_EQ(unicode_regex_split(std::string(n, 'a'), {QWEN2}), (std::vector<std::string>{std::string(n, 'a')}));
    const auto words = unicode_regex_split("x" + std::string(n, ' '), {TRAILING_SPACE});
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[1].size(), 2 * n);  // each space is two bytes in byte-level form
}

// "\\s+$" can only match the whitespace that ends a piece; a long run of whitespace that does not
// end its piece (a million spaces before a digit) must split as quickly as one that does.
TEST(RegexSplit, TrailingSpaceAfterLongInnerRuns) {
    const size_t n = size_t(1) << 20;
    const std::string spaces(n, ' ');
    EXPECT_EQ(unicode_regex_split(spaces + "1", {TRAILING_SPACE}), (std::vector<std::string>{byte_level(spaces + "1")}));
    EXPECT_EQ(unicode_regex_split("\t" + spaces + "1 \t", {"[0-9]", TRAILING_SPACE}),
              (std::vector<std::string>{byte_level("\t" + spaces), "1", byte_level(" \t")}));
}

TEST(RegexSplit, SurrogatesAndOverlongsPassThrough) {
    // Decoded as they stand and re-encoded in canonical form, never read past the end.
    EXPECT_EQ(unicode_regex_split("\xed\xa0\x80" "a", {GPT2}),
              (std::vector<std::string>{byte_level("\xed\xa0\x80"), "a"}));
    EXPECT_EQ(unicode_regex_split("\xc1\x81" "b", {GPT2}), (std::vector<std::string>{"Ab"}));
}

// The hand-written splitters must agree with the regex engine running the same expression
// (wrapped so that it no longer selects the fast path).
TEST(RegexSplit, FastPathsMatchRegexEngine) {
    const std::vector<std::string> alphabet = {
        "a", "Z", "9", " ", "'", "\n", "\r", "\t", ".", ",", "!", "s", "S", "t", "T", "m", "M", "d", "D",
        "r", "R", "e", "E", "l", "L", "v", "V", "0", "\xc3\xa9", "\xd9\xa3", "\xe4\xbd\xa0", "\xe3\x80\x81",
        "\xf0\x9f\x98\x80", "\xcc\x81"};
    std::mt19937 rng(7);
    for (const auto & expr : {GPT2, LLAMA3}) {
        const std::string wrapped = "(?:" + expr + ")";
        for (int i = 0; i < 400; ++i) {
            const std::string text = random_text(rng, alphabet, 24);
            ASSERT_EQ(unicode_regex_split(text, {expr}), unicode_regex_split(text, {wrapped}))
                << "text: '" << text << "'";
        }
    }
    // pieces cut by a first expression, zero-length ones among them (from "9*")
    for (const auto & first : {std::string("[.,!]"), std::string("9*")}) {
        for (int i = 0; i < 200; ++i) {
            const std::string text = random_text(rng, alphabet, 24);
            ASSERT_EQ(unicode_regex_split(text, {first, TRAILING_SPACE}),
                      unicode_regex_split(text, {first, "(?:" + TRAILING_SPACE + ")"}))
                << "text: '" << text << "'";
        }
    }
    for (const std::string text : {"I'M x  \n  y", "a'Ll 'Re 12345", "He's  \r\n\r\n  ok"}) {
        EXPECT_EQ(unicode_regex_split(text, {LLAMA3_I}), unicode_regex_split(text, {LLAMA3}));
    }
}

// Non-ASCII whitespace is "\\s" to the byte engine as it is to the hand-written splitters, and
// U+0000 is "\\S" to both.
TEST(RegexSplit, FastPathsMatchRegexEngineOnUnicodeWhitespace) {
    const std::vector<std::string> alphabet = {
        "a", "9", " ", "'", "s", "\n", ".", "\xc3\xa9", "\xc2\xa0", "\xc2\x85", "\xe3\x80\x80",
        "\xe2\x80\xa8", "\xe2\x80\x83", "\xe4\xbd\xa0", std::string(1, '\0')};
    std::mt19937 rng(11);
    for (const auto & expr : {GPT2, LLAMA3}) {
        const std::string wrapped = "(?:" + expr + ")";
        for (int i = 0; i < 400; ++i) {
            const std::string text = random_text(rng, alphabet, 16);
            ASSERT_EQ(unicode_regex_split(text, {expr}), unicode_regex_split(text, {wrapped}))
                << "text: '" << text << "'";
        }
    }
}

// One or more code points of every category class and property the splitters tell apart: symbols,
// marks, format and private-use code points, letter and number kinds beyond Lu/Ll/Nd, controls that
// are whitespace and controls that are not; texts also cut into pieces by a first expression.
TEST(RegexSplit, FastPathsMatchRegexEngineOnEveryCategory) {
    std::vector<std::string> alphabet = {"a", "Q", "7", " ", " ", "'", "s", "M", "l", "\n", "\r", "\t", "\v",
                                         "\f", "\x1c", "\x7f", "$", "+", "-", "_", "."};
    for (const uint32_t cp : {0xB2u, 0x2167u, 0x1C5u, 0x2B0u, 0xAAu, 0x17Fu, 0x212Au, 0x301u, 0x903u, 0x20DDu, 0xADu,
                              0xE000u, 0x20ACu, 0x1F600u, 0x85u, 0x2028u, 0x3000u, 0x200Bu, 0x3001u, 0x4F60u,
                              0x10FFFFu, 0xD800u}) {
        alphabet.push_back(unicode_cpt_to_utf8(cp));
    }
    std::mt19937 rng(13);
    for (const auto & expr : {GPT2, LLAMA3}) {
        const std::string wrapped = "(?:" + expr + ")";
        for (const std::vector<std::string> & first :
             {std::vector<std::string>{}, {"\\p{P}"}, {"\\s"}, {"[\\$+]*"}}) {
            for (int i = 0; i < 300; ++i) {
                const std::string text = random_text(rng, alphabet, 32);
                std::vector<std::string> fast = first, regex = first;
                fast.push_back(expr);
                regex.push_back(wrapped);
                ASSERT_EQ(unicode_regex_split(text, fast), unicode_regex_split(text, regex)) << "text: '" << text << "'";
            }
        }
    }
}

TEST(RegexSplit, FastPathTexts) {
    EXPECT_EQ(UNICODE_REGEX_GPT2, GPT2);
    EXPECT_EQ(UNICODE_REGEX_LLAMA3, LLAMA3_I);
    EXPECT_EQ(UNICODE_REGEX_LLAMA3_CLASSES, LLAMA3);
    EXPECT_EQ(UNICODE_REGEX_TRAILING_SPACE, TRAILING_SPACE);
}

TEST(RegexSplit, FastSplittersTakeText) {
    EXPECT_EQ(unicode_fast_split_gpt2(std::string("ab cd"), {5}), (std::vector<size_t>{2, 3}));
    EXPECT_EQ(unicode_fast_split_llama3(std::string("ab1234"), {2, 4}), (std::vector<size_t>{2, 3, 1}));
    EXPECT_TRUE(unicode_fast_split_gpt2(std::string(), {0}).empty());
}

}  // namespace
