// Half and bfloat16 conversions: exact patterns for ties, NaN, infinity and subnormals.
#include "ggml-base.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

float from_bits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof(f));
    return f;
}

struct Bf16Case {
    const char * what;
    uint32_t     f32_bits;
    uint16_t     bf16_bits;
};

TEST_ROW_NAME(Bf16Case, what)

class Bf16Rounding : public ::testing::TestWithParam<Bf16Case> {};

// The result is compared as a raw pattern, so the NaN row can be checked like the others.
TEST_P(Bf16Rounding, MatchesPattern) {
    EXPECT_EQ(ggml_fp32_to_bf16(from_bits(GetParam().f32_bits)).bits, GetParam().bf16_bits);
}

// In both ties the dropped half is exactly 0x8000. 0x3f80 is even and stays; 0x3f81 is odd and
// goes up to 0x3f82.
INSTANTIATE_TEST_SUITE_P(Patterns, Bf16Rounding, ::testing::Values(
    Bf16Case{"one", 0x3f800000, 0x3f80},
    Bf16Case{"tie_even_stays", 0x3f808000, 0x3f80},
    Bf16Case{"tie_odd_rounds_up", 0x3f818000, 0x3f82},
    Bf16Case{"signalling_nan_quietened", 0x7f800001, 0x7fc0},
    Bf16Case{"negative_subnormal_flushes", 0x80000001, 0x8000},
    Bf16Case{"largest_finite_overflows", 0x7f7fffff, 0x7f80}),
    test_names::param_name);

TEST(Fp16, OverflowAndOne) {
    // 65520 lies midway between 65504, the largest finite half, and 65536; the tie goes to
    // infinity.
    EXPECT_EQ(ggml_fp32_to_fp16(65520.0f), 0x7c00);
    EXPECT_EQ(ggml_fp32_to_fp16(1.0f), 0x3c00);
}

TEST(Fp16, TableIsExact) {
    ggml_fp16_table_init();
    EXPECT_EQ(ggml_table_f32_f16[0x3c00], 1.0f);
    // NaN compares unequal even to itself, hence isnan.
    EXPECT_TRUE(std::isnan(ggml_table_f32_f16[0x7e00]));
}

} // namespace
