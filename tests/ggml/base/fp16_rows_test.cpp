// Array conversions against the scalar reference, bit for bit: every half pattern, a sweep of
// float patterns with the special values, and lengths around the vector widths (tails).
#include "ggml-base.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// memcpy copies the bit pattern unchanged; reading the integer through a float pointer would break
// the aliasing rules.
float from_bits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof(f));
    return f;
}

uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

// Float patterns: a stride through all 2^32 plus the boundaries of every rounding rule.
std::vector<float> float_patterns() {
    std::vector<float> v;
    // The counter is 64-bit because a 32-bit one would wrap before it reached 2^32. The odd stride
    // of 65521 changes the low and high halves together, so the 65552 samples cover many different
    // dropped fractions, not just round patterns.
    for (uint64_t u = 0; u < (1ull << 32); u += 65521) {
        v.push_back(from_bits((uint32_t) u));
    }
    // Examples at the edge of half precision: 0x477ff000 is 65520, the first value that rounds to
    // infinity, and 0x477fefff is just below it. 0x33000000 is 2^-25, a tie that goes to zero, and
    // 0x33000001 is the next float, which rounds up to the smallest subnormal.
    for (uint32_t u : {0x00000000u, 0x80000000u, 0x00000001u, 0x807fffffu, 0x00800000u, 0x3f808000u,
                       0x3f818000u, 0x3f807fffu, 0x7f7fffffu, 0xff7fffffu, 0x7f800000u, 0xff800000u,
                       0x7f800001u, 0xffc00001u, 0x7fffffffu, 0x477ff000u, 0x477fefffu, 0x33000000u,
                       0x33000001u, 0x38800000u}) {
        v.push_back(from_bits(u));
    }
    return v;
}

TEST(Fp16Rows, WideningMatchesTheTableForEveryPattern) {
    // The expected values below are read from this table, so it has to be filled first.
    ggml_fp16_table_init();
    std::vector<ggml_fp16_t> h(1 << 16);
    for (uint32_t i = 0; i < h.size(); ++i) h[i] = (ggml_fp16_t) i;
    std::vector<float> out(h.size());
    ggml_fp16_to_fp32_row(h.data(), out.data(), (int64_t) h.size());
    for (uint32_t i = 0; i < h.size(); ++i) {
        // Compared as bits because NaN never equals itself as a float, and +0 and -0 would compare
        // equal.
        ASSERT_EQ(bits(out[i]), bits(ggml_table_f32_f16[i])) << std::hex << i;
    }
}

TEST(Fp16Rows, NarrowingMatchesTheScalarForm) {
    const std::vector<float> in = float_patterns();
    std::vector<ggml_fp16_t> out(in.size());
    ggml_fp32_to_fp16_row(in.data(), out.data(), (int64_t) in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        ASSERT_EQ(out[i], ggml_fp32_to_fp16(in[i])) << std::hex << bits(in[i]);
    }
}

TEST(Bf16Rows, NarrowingMatchesTheScalarRuleBitForBit) {
    const std::vector<float> in = float_patterns();
    std::vector<ggml_bf16_t> out(in.size());
    ggml_fp32_to_bf16_row(in.data(), out.data(), (int64_t) in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        ASSERT_EQ(out[i].bits, ggml_fp32_to_bf16(in[i]).bits) << std::hex << bits(in[i]);
    }
}

TEST(Bf16Rows, WideningPlacesTheBitsHigh) {
    std::vector<ggml_bf16_t> h(1 << 16);
    for (uint32_t i = 0; i < h.size(); ++i) h[i].bits = (uint16_t) i;
    std::vector<float> out(h.size());
    ggml_bf16_to_fp32_row(h.data(), out.data(), (int64_t) h.size());
    for (uint32_t i = 0; i < h.size(); ++i) {
        // A bfloat16 is the upper half of a float, so widening is a shift: 0x3f80 becomes
        // 0x3f800000. The comparison covers NaN patterns too.
        ASSERT_EQ(bits(out[i]), i << 16);
    }
}

class RowTails : public ::testing::TestWithParam<int> {};

// Every length exercises a different split into 16-, 8-, 4-wide and scalar steps; nothing past the
// end may be written.
TEST_P(RowTails, ConvertExactlyNElements) {
    const int n = GetParam();
    std::vector<float> in(n);
    for (int i = 0; i < n; ++i) in[i] = 0.37f * (float) (i - 9);
    // Each output has one element more than is converted. That last element holds a marker that
    // must survive, and it gives length 0 something to check.
    std::vector<ggml_fp16_t> h(n + 1, 0xabcd);
    std::vector<ggml_bf16_t> b(n + 1, ggml_bf16_t{0xabcd});
    std::vector<float> back(n + 1, -7.0f);
    ggml_fp32_to_fp16_row(in.data(), h.data(), n);
    ggml_fp32_to_bf16_row(in.data(), b.data(), n);
    EXPECT_EQ(h[n], 0xabcd);
    EXPECT_EQ(b[n].bits, 0xabcd);
    ggml_fp16_to_fp32_row(h.data(), back.data(), n);
    EXPECT_EQ(back[n], -7.0f);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(h[i], ggml_fp32_to_fp16(in[i]));
        EXPECT_EQ(b[i].bits, ggml_fp32_to_bf16(in[i]).bits);
        EXPECT_EQ(back[i], ggml_fp16_to_fp32(h[i]));
    }
    // back is reused here; its marker at index n is still in place after the first widening.
    ggml_bf16_to_fp32_row(b.data(), back.data(), n);
    EXPECT_EQ(back[n], -7.0f);
}

// For example, 31 splits into 16 + 8 + 4 + 3 scalar steps, while 16 leaves no tail.
INSTANTIATE_TEST_SUITE_P(Lengths, RowTails, ::testing::Values(0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33),
                         test_names::param_name);

TEST(GeluTables, EntriesAreTheRoundedFormulas) {
    // The loop below takes its inputs from the half-to-float table, so that table is filled as
    // well.
    ggml_fp16_table_init();
    ggml_gelu_tables_init();
    EXPECT_EQ(ggml_table_gelu_f16[0], 0);
    EXPECT_EQ(ggml_table_gelu_quick_f16[0], 0);
    // gelu(1) = 0.8412; gelu_quick(1) = 1 / (1 + e^-1.702) = 0.8458.
    EXPECT_NEAR(ggml_fp16_to_fp32(ggml_table_gelu_f16[0x3c00]), 0.8412f, 1e-3f);
    EXPECT_NEAR(ggml_fp16_to_fp32(ggml_table_gelu_quick_f16[0x3c00]), 0.8458f, 1e-3f);
    // A step of 7 shares no factor with 2^16, so the 9363 sampled entries vary in their low bits
    // and include negative values and NaN patterns.
    for (uint32_t i = 0; i < (1u << 16); i += 7) {
        const float x = ggml_table_f32_f16[i];
        ASSERT_EQ(ggml_table_gelu_f16[i], ggml_fp32_to_fp16(ggml_gelu_f32(x))) << std::hex << i;
        ASSERT_EQ(ggml_table_gelu_quick_f16[i], ggml_fp32_to_fp16(ggml_gelu_quick_f32(x))) << std::hex << i;
    }
}

} // namespace
