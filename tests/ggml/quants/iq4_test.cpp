// IQ4_NL and IQ4_XS: the code-book lookup, zero blocks, the first fit of the cheap row quantiser and
// the size checks (the importance round trips are importance_round_trip_test.cpp).
#include "ggml-quants-blocks.h"
#include "iq4/iq4-codebook.h"
#include "quants_test_util.h"
#include "test-names.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

::testing::Environment * const g_env = ::testing::AddGlobalTestEnvironment(new HalfTable);

TEST(IQ4, NearestCodeIndex) {
    EXPECT_EQ(nearest_code_index(-127.0f), 0);
    EXPECT_EQ(nearest_code_index(-1000.0f), 0);
    EXPECT_EQ(nearest_code_index(113.0f), 15);
    EXPECT_EQ(nearest_code_index(500.0f), 15);
    EXPECT_EQ(nearest_code_index(0.0f), 8);
    // -4.5 lies 5.5 from both -10 (index 7) and 1 (index 8), and 7.0 lies 6 from both 1 and 13, so
    // these two lines pin that a tie goes to the higher index.
    EXPECT_EQ(nearest_code_index(-4.5f), 8);
    EXPECT_EQ(nearest_code_index(7.0f), 9);
    EXPECT_EQ(nearest_code_index(std::nanf("")), 15);
    for (int c = 0; c < 16; ++c) EXPECT_EQ(nearest_code_index((float) kvalues_iq4nl[c]), c);
}

TEST(IQ4_NL, ZerosGiveZeroScaleAndIndex8) {
    float x[32] = {};
    block_iq4_nl a, b;
    quantize_iq4_nl(x, &a, 1, 32, nullptr);
    quantize_row_iq4_nl(x, &b, 32);
    for (const block_iq4_nl * blk : {&a, &b}) {
        EXPECT_EQ(blk->d, 0);
        // Index 8 fills both halves of the byte. Its level is 1, as the code book has no zero, so
        // it is the zero scale that makes the block decode to zeros.
        for (uint8_t q : blk->qs) EXPECT_EQ(q, 0x88);
    }
}

TEST(IQ4_NL, RowQuantiserMapsLargestValueToLowestLevel) {
    std::vector<float> x = random_row(32, 3);
    x[5] = 4.0f; // the largest magnitude, positive
    block_iq4_nl b;
    quantize_row_iq4_nl(x.data(), &b, 32);
    // Value 5 sits in the low half of byte 5. Level -127 stands for +4 here, hence the negative
    // scale checked next.
    EXPECT_EQ(b.qs[5] & 15, 0);
    EXPECT_LT(ggml_fp16_to_fp32(b.d), 0.0f);
}

TEST(IQ4_XS, ZerosAndNearZeroGroups) {
    float x[256] = {};
    block_iq4_xs b;
    quantize_iq4_xs(x, &b, 1, 256, nullptr);
    // 0x8000 is negative zero in half precision. A group level of 0 is stored as 32: low four bits
    // 0, upper two bits binary 10, and eight such pairs make 0xAAAA.
    EXPECT_EQ(b.d, 0x8000);
    EXPECT_EQ(b.scales_h, 0xAAAA);
    for (uint8_t s : b.scales_l) EXPECT_EQ(s, 0);
    for (uint8_t q : b.qs) EXPECT_EQ(q, 0x88);

    std::vector<float> y = random_row(256, 4);
    // One value of 1e-16 makes the group not quite zero, yet small enough to be stored as a zero
    // group.
    for (int j = 32; j < 64; ++j) y[j] = j == 40 ? 1e-16f : 0.0f;
    quantize_iq4_xs(y.data(), &b, 1, 256, nullptr);
    const int ls1 = (b.scales_l[0] >> 4) | (((b.scales_h >> 2) & 3) << 4);
    EXPECT_EQ(ls1, 32);
    float out[256];
    std::fill(out, out + 256, NAN); // zeros must come from the decoder
    dequantize_row_iq4_xs(&b, out, 256);
    for (int j = 32; j < 64; ++j) EXPECT_EQ(out[j], 0.0f);
    double e2 = 0, x2 = 0;
    for (int j = 64; j < 256; ++j) {
        e2 += (out[j] - y[j]) * (out[j] - y[j]);
        x2 += y[j] * y[j];
    }
    EXPECT_LT(std::sqrt(e2 / x2), 0.12);
}

TEST(IQ4Death, RowLengthsAreChecked) {
    std::vector<float> x(512);
    std::vector<uint8_t> out(4096);
    // 300 is no multiple of 256, and 48 is one and a half blocks of 32. The buffers exceed every
    // length passed, and the death message must match the failed condition.
    EXPECT_DEATH(quantize_iq4_xs(x.data(), out.data(), 1, 300, nullptr), "n_per_row%QK_K == 0");
    EXPECT_DEATH(quantize_row_iq4_nl(x.data(), out.data(), 48), "k%QK4_NL == 0");
    EXPECT_DEATH(quantize_iq4_nl(x.data(), out.data(), 1, 48, nullptr), "n_per_row%QK4_NL == 0");
}

TEST(IQ4_XS, RowQuantiserIsTheWholeRowOneWithoutImportance) {
    std::vector<float> x = random_row(512, 57);
    std::vector<block_iq4_xs> a(2), b(2);
    quantize_row_iq4_xs(x.data(), a.data(), 512);
    quantize_iq4_xs(x.data(), b.data(), 1, 512, nullptr);
    EXPECT_EQ(memcmp(a.data(), b.data(), 2 * sizeof(block_iq4_xs)), 0);
}

} // namespace
