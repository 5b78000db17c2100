// Replace-all, the transposed-weights name test, the stopwatch arithmetic and the debug printers.
#include "util/adapter-utils.h"
#include "test-names.h"

#include <gtest/gtest.h>

namespace {

// Checks four small helpers without files or a loaded model. The replacement rows run one by one
// through a parameterised test, the name test goes through lists of accepted and refused names,
// and the stopwatch arithmetic gets made-up time points so that nothing has to wait. The printers
// write to standard output, so their tests capture it and compare the whole text.
struct replace_case {
    const char * name;
    const char * text;
    const char * search;
    const char * replacement;
    const char * expected;
};

TEST_ROW_NAME(replace_case, name)

class Utreplace : public ::testing::TestWithParam<replace_case> {};

TEST_P(Utreplace, ReplacesWithoutRescanning) {
    std::string text = GetParam().text;
    // The string is edited in place. For "aaaa" with "aa" to "a", each pair shrinks once and
    // leaves "aa"; searching the inserted text again would shrink it to "a".
    utreplace(text, GetParam().search, GetParam().replacement);
    EXPECT_EQ(text, GetParam().expected);
}

// GoogleTest requires the generated case names to be unique and made of letters, digits and
// underscores, which binds the name column.
INSTANTIATE_TEST_SUITE_P(Cases, Utreplace, ::testing::Values(
    replace_case{"no_rescan", "aaaa", "aa", "a", "aa"},
    replace_case{"replacement_holds_search", "x", "x", "xx", "xx"}, // must end
    replace_case{"empty_search", "abc", "", "z", "abc"},            // changes nothing
    replace_case{"removal", "a.b.c", ".", "", "abc"},
    replace_case{"replacement_starts_a_match", "abab", "ab", "ba", "baba"},
    replace_case{"empty_text", "", "a", "b", ""}),
    test_names::param_name);

TEST(ShouldTransposeLayer, MatchesTheNineNamePiecesAnywhere) {
    for (const char * name : {"transformer.h.0.mlp.fc_in.weight", "h.3.attn.out_proj.weight",
                              "h.1.attn.q_proj.weight", "h.1.attn.k_proj.weight", "h.1.attn.v_proj.weight",
                              "model/h0/attn/c_attn/w", "model/h0/attn/c_proj/w", "model/h7/mlp/c_fc/w",
                              "model/h7/mlp/c_proj/w", "x.attn.q_proj.weight.extra"}) {
        EXPECT_TRUE(should_transpose_layer(name)) << name;
    }
    // Near misses: another layer, a bias instead of a weight, "/b" instead of "/w". The last one
    // lacks the dot that stands before "attn" in the accepted names.
    for (const char * name : {"", "h.0.mlp.fc_out.weight", "h.1.attn.q_proj.bias", "model/h0/attn/c_attn/b",
                              "model/wte", "attn.q_proj.weight"}) {
        EXPECT_FALSE(should_transpose_layer(name)) << name;
    }
}

TEST(Timer, CountsWholeMilliseconds) {
    using namespace std::chrono;
    const steady_clock::time_point t0{};
    EXPECT_EQ(timer_seconds_between(t0, t0 + milliseconds(1500)), 1.5);
    EXPECT_EQ(timer_seconds_between(t0, t0 + microseconds(999)), 0.0);
    // 2,999,999 ns is cut to 2 ms, where rounding would give 0.003.
    EXPECT_EQ(timer_seconds_between(t0, t0 + nanoseconds(2999999)), 0.002);
    EXPECT_EQ(timer_seconds_between(t0, t0), 0.0);
}

TEST(Timer, RestartsFromTimerStart) {
    timer_start();
    const double a = timer_check();
    EXPECT_GE(a, 0.0);
    // Only the order of the two readings is checked, since the elapsed time depends on the
    // machine.
    EXPECT_GE(timer_check(), a);
}

TEST(DebugPrint, ListsInBrackets) {
    testing::internal::CaptureStdout();
    print_vec({"a", "bc", ""});
    print_vec({});
    print_tok_vec(std::vector<int32_t>{1, -2, 30});
    print_tok_vec(std::vector<float>{0.5f, 2.0f, 1e-7f});
    // The empty last string still gets its comma, hence "bc,]", while an empty list prints no
    // comma at all.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[a,bc,]\n[]\n[1,-2,30]\n[0.5,2,1e-07]\n");
}

// Of the 30 values, 0 to 20 are printed and the bracket is closed with no mark for the nine left
// out.
TEST(DebugPrint, FloatListStopsAfterTwentyOneValues) {
    std::vector<float> v(30);
    for (size_t i = 0; i < v.size(); ++i) v[i] = float(i);
    testing::internal::CaptureStdout();
    print_tok_vec(v);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]\n");
}

}  // namespace
