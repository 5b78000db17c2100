// Prompt emphasis: the weights of nested, weighted, escaped and unbalanced brackets, exact in
// single precision, and prompts built to be slow or deep.
#include "networks/clip/prompt-attention.h"

#include "test-names.h"

#include <gtest/gtest.h>

namespace {

using pieces = std::vector<std::pair<std::string, float>>;

// Checks how bracketed prompts are cut into text pieces with weights, one table row per prompt.
// The parameterized test parses a row's prompt and compares the pieces in order with the expected
// ones. A separate test feeds in very deep and very long prompts, where it checks only sizes.
struct attention_case {
    const char * label;
    std::string  prompt;
    pieces       expected;
};
TEST_ROW_NAME(attention_case, label)

class PromptAttention : public testing::TestWithParam<attention_case> {};

TEST_P(PromptAttention, GivesThePiecesAndWeights) {
    const pieces got = parse_prompt_attention(GetParam().prompt);
    // Must stop the test on a mismatch, since the loop indexes both lists by the same count.
    ASSERT_EQ(got.size(), GetParam().expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, GetParam().expected[i].first) << i;
        EXPECT_EQ(got[i].second, GetParam().expected[i].second) << i; // exact
    }
}

const float p1  = 1.1f;
// Kept as a division so it rounds in single precision as the expected weights need.
const float sq1 = 1.0f / 1.1f;

// Weights multiply through nesting: "((b))" gives 1.1 * 1.1, and a square bracket inside a paren
// returns to exactly 1. Adjacent pieces of equal weight join, so "x [(y)] z" is one piece. An
// unreadable number inside a paren stays as text at 1.1, as with 1 followed by 60 zeros, which
// overflows a float. Empty input still gives one empty piece.
const attention_case attention_cases[] = {
    {"paren", "a (b) c", {{"a ", 1.0f}, {"b", 1.1f}, {" c", 1.0f}}},
    {"nested_paren", "((b))", {{"b", 1.21000004f}}},
    {"bracket", "[b]", {{"b", 0.9090908766f}}},
    {"weight", "(b:1.5)", {{"b", 1.5f}}},
    {"weight_zero", "(b:0)", {{"b", 0.0f}}},
    {"never_closed", "(b", {{"b", 1.1f}}},
    {"close_without_open", "b)", {{"b)", 1.0f}}},
    {"weight_without_open", "b:1.5)", {{"b", 1.0f}}},
    {"bracket_inside_paren", "(a [b] c)", {{"a ", p1}, {"b", 1.0f}, {" c", p1}}},
    {"back_to_one_merges", "x [(y)] z", {{"x y z", 1.0f}}},
    {"escaped", "\\(x\\)", {{"(x\\)", 1.0f}}},
    {"empty", "", {{"", 1.0f}}},
    {"only_neighbours_merge", "(a:1.2) (b:1.2)", {{"a", 1.2f}, {" ", 1.0f}, {"b", 1.2f}}},
    {"break_is_text", "a BREAK b", {{"a BREAK b", 1.0f}}},
    {"weight_without_digit", "(a:.)", {{"a:.)", 1.1f}}},
    {"weight_sign_only", "(a:+)", {{"a:+", 1.1f}}},
    {"weight_out_of_range", "(a:1" + std::string(60, '0') + ")", {{"a:1" + std::string(60, '0') + ")", 1.1f}}},
    {"weight_without_digit_outside_parens", "b:.)", {{"b", 1.0f}}},
    {"weight_out_of_range_outside_parens", "b:1" + std::string(60, '0') + ") c", {{"b c", 1.0f}}},
    {"negative_weight", "(a:-2)", {{"a", -2.0f}}},
    {"unclosed_bracket", "[[b", {{"b", sq1 * sq1}}},
    {"lone_colon_and_backslash", "a:b\\c", {{"a:b\\c", 1.0f}}},
};

INSTANTIATE_TEST_SUITE_P(Prompts, PromptAttention, testing::ValuesIn(attention_cases), test_names::param_name);

TEST(PromptAttention, DeepAndLongPromptsStayCheap) {
    std::string deep;
    for (int i = 0; i < 200000; ++i) {
        deep += "(a";
    }
    const pieces got = parse_prompt_attention(deep + std::string(200000, ')'));
    // Float is exact here, as whole numbers up to 2^24 are represented without rounding. The input
    // has 400000 characters of "(a" and 200000 closing parens; 512 are consumed as brackets,
    // leaving 599488.
    float total = 0;
    for (const auto & p : got) {
        total += (float) p.first.size();
    }
    // Every character kept but the 256 bracket pairs within the nesting bound.
    EXPECT_EQ(total, 600000.0f - 2 * 256);
    // Plain text must come back as one piece, however long.
    const pieces word = parse_prompt_attention(std::string(1 << 20, 'w'));
    ASSERT_EQ(word.size(), 1u);
    EXPECT_EQ(word[0].first.size(), 1u << 20);
}

} // namespace
