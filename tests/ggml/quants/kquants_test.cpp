// Q2_K .. Q6_K: the fixed cases of the layouts and the scale packing (the importance round trips are
// importance_round_trip_test.cpp).
#include "ggml-quants-blocks.h"
#include "kquants/kquants-common.h"
#include "quants_test_util.h"
#include "test-names.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

::testing::Environment * const g_env = ::testing::AddGlobalTestEnvironment(new HalfTable);

TEST(Q2_K, OnesGiveFullScaleLevels) {
    float x[256];
    for (float & v : x) v = 1.0f;
    block_q2_K b;
    quantize_row_q2_K_reference(x, &b, 256);
    for (uint8_t s : b.scales) EXPECT_EQ(s, 0x0F);
    EXPECT_EQ(b.d, 0x25B0);
    EXPECT_EQ(b.dmin, 0);
    for (uint8_t q : b.qs) EXPECT_EQ(q, 0xFF);
    float y[256];
    dequantize_row_q2_K(&b, y, 256);
    for (float v : y) EXPECT_EQ(v, 3.0f * (15.0f * ggml_fp16_to_fp32(0x25B0)));
}

TEST(Q2_K, WholeRowWithoutImportanceIsOneReferenceRun) {
    std::vector<float> x = random_row(3 * 512, 5);
    std::vector<block_q2_K> a(6), b(6);
    EXPECT_EQ(quantize_q2_K(x.data(), a.data(), 3, 512, nullptr), 6 * sizeof(block_q2_K));
    quantize_row_q2_K_reference(x.data(), b.data(), 3 * 512);
    EXPECT_EQ(memcmp(a.data(), b.data(), 6 * sizeof(block_q2_K)), 0);
}

// Values so small that 15 / (largest minimum) overflows to infinity: the levels of the minimums
// are the low bits of the rounding of infinity, which must be shifted into place as bits.
TEST(Q2_K, TinyValuesWhoseInverseMinimumOverflows) {
    std::vector<float> x = random_row(256, 14);
    for (float & v : x) v *= 1e-39f;
    block_q2_K b;
    quantize_row_q2_K_reference(x.data(), &b, 256);
    for (uint8_t s : b.scales) EXPECT_EQ(s, 0);
    EXPECT_EQ(b.d, 0);
    EXPECT_EQ(b.dmin, 0);
    float y[256];
    std::fill(y, y + 256, NAN); // zeros must come from the decoder
    dequantize_row_q2_K(&b, y, 256);
    for (float v : y) EXPECT_EQ(v, 0.0f);
}

TEST(KQuants, ZeroSuperBlocksAreAllZeroBytesOrScales) {
    float x[256] = {};
    float y[256];
    block_q2_K b2; quantize_row_q2_K_reference(x, &b2, 256);
    block_q3_K b3; quantize_row_q3_K_reference(x, &b3, 256);
    block_q4_K b4; quantize_row_q4_K_reference(x, &b4, 256);
    block_q5_K b5; quantize_row_q5_K_reference(x, &b5, 256);
    block_q6_K b6; quantize_row_q6_K_reference(x, &b6, 256);
    const uint8_t zero[210] = {};
    EXPECT_EQ(memcmp(&b2, zero, sizeof(b2)), 0);
    EXPECT_EQ(memcmp(&b3, zero, sizeof(b3)), 0);
    EXPECT_EQ(memcmp(&b4, zero, sizeof(b4)), 0);
    EXPECT_EQ(memcmp(&b5, zero, sizeof(b5)), 0);
    EXPECT_EQ(memcmp(&b6, zero, sizeof(b6)), 0);
    std::fill(y, y + 256, NAN); // zeros must come from the decoder
    dequantize_row_q3_K(&b3, y, 256);
    for (float v : y) EXPECT_EQ(v, 0.0f);
    std::fill(y, y + 256, NAN);
    dequantize_row_q6_K(&b6, y, 256);
    for (float v : y) EXPECT_EQ(v, 0.0f);
}

TEST(Q4_K, ScaleMinPackingRoundTrips) {
    for (int seed = 0; seed < 64; ++seed) {
        uint8_t ls[8], lm[8], q[12] = {};
        for (int j = 0; j < 8; ++j) {
            ls[j] = (uint8_t) ((seed * 7 + j * 13) % 64);
            lm[j] = (uint8_t) ((seed * 11 + j * 5 + 3) % 64);
        }
        for (int j = 0; j < 8; ++j) pack_scale_min(j, ls[j], lm[j], q);
        for (int j = 0; j < 8; ++j) {
            uint8_t sc, m;
            unpack_scale_min(j, q, &sc, &m);
            EXPECT_EQ(sc, ls[j]);
            EXPECT_EQ(m, lm[j]);
        }
    }
}

TEST(Q4_K, LargestGroupScaleGetsLevel63) {
    std::vector<float> x = random_row(256, 8);
    block_q4_K b;
    quantize_row_q4_K_reference(x.data(), &b, 256);
    int max_sc = 0, max_m = 0;
    for (int j = 0; j < 8; ++j) {
        uint8_t sc, m;
        unpack_scale_min(j, b.scales, &sc, &m);
        max_sc = std::max<int>(max_sc, sc);
        max_m = std::max<int>(max_m, m);
    }
    EXPECT_EQ(max_sc, 63);
    EXPECT_EQ(max_m, 63);
}

TEST(Q6_K, LargestScaleMapsToMinus128) {
    std::vector<float> x = random_row(256, 9);
    block_q6_K b;
    quantize_row_q6_K_reference(x.data(), &b, 256);
    int lo = 127;
    for (int8_t s : b.scales) lo = std::min<int>(lo, s);
    EXPECT_EQ(lo, -128);
}

TEST(Q3_K, HmaskSetForUpperLevels) {
    std::vector<float> x = random_row(256, 10);
    block_q3_K b;
    quantize_row_q3_K_reference(x.data(), &b, 256);
    float y[256];
    dequantize_row_q3_K(&b, y, 256);
    // A value whose hmask bit is clear decodes to a level in -4..-1 times its group factor; the
    // round trips check the decoding against the values, this checks both halves occur.
    int set = 0;
    for (uint8_t h : b.hmask) set += __builtin_popcount(h);
    EXPECT_GT(set, 0);
    EXPECT_LT(set, 256);
}

TEST(Q3_K, ZeroGroupInsideNonZeroBlockStoresScale32AndDecodesToZero) {
    std::vector<float> x = random_row(256, 12);
    for (int j = 48; j < 64; ++j) x[j] = 0.0f; // group 3
    block_q3_K b;
    quantize_row_q3_K_reference(x.data(), &b, 256);
    const int lo = b.scales[3] & 0xF, hi = (b.scales[8 + 3] >> 0) & 3;
    EXPECT_EQ(lo | (hi << 4), 32);
    float y[256];
    std::fill(y, y + 256, NAN); // zeros must come from the decoder
    dequantize_row_q3_K(&b, y, 256);
    for (int j = 48; j < 64; ++j) EXPECT_EQ(y[j], 0.0f) << j;
}

TEST(Q6_K, OppositeScaleOfEqualMagnitudeIsLimitedTo127) {
    std::vector<float> x(256, 0.0f);
    std::vector<float> g = random_row(16, 13);
    g[0] = 3.0f; // the first value of largest magnitude, positive
    for (int j = 0; j < 16; ++j) {
        x[j] = g[j];
        x[16 + j] = -g[j];
    }
    block_q6_K b;
    quantize_row_q6_K_reference(x.data(), &b, 256);
    EXPECT_EQ(b.scales[0], -128);
    EXPECT_EQ(b.scales[1], 127);
    EXPECT_GT(ggml_fp16_to_fp32(b.d), 0.0f);
}

} // namespace
