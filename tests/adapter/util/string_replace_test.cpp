// Replace-all: every occurrence, without re-scanning what was inserted.
#include "util/string-replace.h"
#include "test-names.h"

#include <gtest/gtest.h>

namespace {

// Runs each row through the in-place replacement and compares the whole string. The rows are
// chosen so that searching inserted text again would show: "abab" with "ab" to "ba" must stop at
// "baba", although that result holds a new "ab".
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
    utreplace(text, GetParam().search, GetParam().replacement);
    EXPECT_EQ(text, GetParam().expected);
}

// The name column becomes part of each test's name, so names must be unique.
INSTANTIATE_TEST_SUITE_P(Cases, Utreplace, ::testing::Values(
    replace_case{"no_rescan", "aaaa", "aa", "a", "aa"},
    replace_case{"replacement_holds_search", "x", "x", "xx", "xx"}, // must end
    replace_case{"empty_search", "abc", "", "z", "abc"},            // changes nothing
    replace_case{"removal", "a.b.c", ".", "", "abc"},
    replace_case{"replacement_starts_a_match", "abab", "ab", "ba", "baba"},
    replace_case{"empty_text", "", "a", "b", ""}),
    test_names::param_name);

}  // namespace
