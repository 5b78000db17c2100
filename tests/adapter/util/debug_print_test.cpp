// The debug printers: bracketed lists, the float list cut after 21 values.
#include "util/debug-print.h"

#include <gtest/gtest.h>

namespace {

// Captures standard output around the printers and compares the whole text, line ends included.
// Floats appear in short form, 2.0 as "2" and 1e-7 as "1e-07".
TEST(DebugPrint, ListsInBrackets) {
    testing::internal::CaptureStdout();
    print_vec({"a", "bc", ""});
    print_vec({});
    print_tok_vec(std::vector<int32_t>{1, -2, 30});
    print_tok_vec(std::vector<float>{0.5f, 2.0f, 1e-7f});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[a,bc,]\n[]\n[1,-2,30]\n[0.5,2,1e-07]\n");
}

TEST(DebugPrint, FloatListStopsAfterTwentyOneValues) {
    // Thirty values are more than the limit, so the expected line ends at 20, the twenty-first
    // value.
    std::vector<float> v(30);
    for (size_t i = 0; i < v.size(); ++i) v[i] = float(i);
    testing::internal::CaptureStdout();
    print_tok_vec(v);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]\n");
}

}  // namespace
