// Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q8_1: fixed byte patterns of the layouts, the rounding rules of the
// reference and vectorised quantisers, round trips, and the importance-weighted whole-row path.
#include "ggml-quants-blocks.h"
#include "quants_test_util.h"
#include "quant-formats.h"
#include "test-names.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

::testing::Environment * const g_env = ::testing::AddGlobalTestEnvironment(new HalfTable);

// The scale is the largest value times -0.125, and 0 * -0.125 is -0.0, stored as half 0x8000 with
// the low byte first. Each code is (int) (0 + 8.5) = 8, and two of them fill a byte as 0x88.
TEST(Q4_0, ZerosGiveNegativeZeroScaleAndCode8) {
    float x[32] = {};
    block_q4_0 b;
    quantize_row_q4_0_reference(x, &b, 32);
    const uint8_t * p = (const uint8_t *) &b;
    EXPECT_EQ(p[0], 0x00);
    EXPECT_EQ(p[1], 0x80);
    for (int j = 2; j < 18; ++j) EXPECT_EQ(p[j], 0x88) << j;
}

TEST(Q4_0, FirstLargestValueGetsCodeZero) {
    float x[32] = {1.0f, -1.0f};
    block_q4_0 b;
    quantize_row_q4_0_reference(x, &b, 32);
    // The scale is 1 * -0.125, half 0xB000. Value 0 gets (int) (-8 + 8.5) = 0; value 1 gets (int)
    // (8 + 8.5) = 16, capped to 15, hence -0.875 after decoding. The high nibbles are 8 because
    // they belong to the zeros at positions 16 and 17.
    const uint8_t want[4] = {0x00, 0xB0, 0x80, 0x8F};
    EXPECT_EQ(memcmp(&b, want, 4), 0);
    for (int j = 4; j < 18; ++j) EXPECT_EQ(((const uint8_t *) &b)[j], 0x88);
    float y[32];
    dequantize_row_q4_0(&b, y, 32);
    EXPECT_EQ(y[0], 1.0f);
    EXPECT_EQ(y[1], -0.875f);

    // With the signs swapped the first largest value is -2, so the scale turns positive: -2 *
    // -0.125 = 0.25.
    float z[32] = {-2.0f, 2.0f};
    quantize_row_q4_0_reference(z, &b, 32);
    EXPECT_EQ(ggml_fp16_to_fp32(b.d), 0.25f);
}

TEST(Q4_0, TrailingPartialBlockIsIgnored) {
    // 40 values make one full block and 8 left over. The fill byte 0xAB in the second block shows
    // that nothing is written for the remainder.
    std::vector<float> x = random_row(40, 1);
    block_q4_0 b[2];
    memset(b, 0xAB, sizeof(b));
    quantize_row_q4_0_reference(x.data(), b, 40);
    const uint8_t * p = (const uint8_t *) &b[1];
    for (int j = 0; j < 18; ++j) EXPECT_EQ(p[j], 0xAB);
}

TEST(Q4_1, EqualValuesGiveZeroScale) {
    float x[32];
    for (float & v : x) v = 0.3f;
    block_q4_1 b;
    quantize_row_q4_1_reference(x, &b, 32);
    EXPECT_EQ(b.d, 0);
    EXPECT_EQ(b.m, ggml_fp32_to_fp16(0.3f));
    float y[32];
    dequantize_row_q4_1(&b, y, 32);
    // With scale 0 each value decodes to the offset alone. 0.3 has no exact half, so the
    // comparison is with its half round trip and not with 0.3f.
    for (float v : y) EXPECT_EQ(v, ggml_fp16_to_fp32(ggml_fp32_to_fp16(0.3f)));
}

// Code 16 is binary 10000: the low four bits leave qs at 0x00 and the fifth bit sets each bit of
// qh.
TEST(Q5_0, ZerosGiveCode16) {
    float x[32] = {};
    block_q5_0 b;
    quantize_row_q5_0_reference(x, &b, 32);
    EXPECT_EQ(b.d, 0x8000);
    for (int j = 0; j < 16; ++j) EXPECT_EQ(b.qs[j], 0x00);
    for (int j = 0; j < 4; ++j) EXPECT_EQ(b.qh[j], 0xFF);
}

TEST(Q8_0, ReferenceRoundsHalvesAwayVectorisedToEven) {
    // A largest value of 127 makes the scale exactly 1, so the other inputs reach the rounding as
    // exact halves. 3.5 gives 4 under both rules because 4 is even.
    float x[32] = {127.0f, 2.5f, -2.5f, 3.5f};
    block_q8_0 r, v;
    quantize_row_q8_0_reference(x, &r, 32);
    quantize_row_q8_0(x, &v, 32);
    EXPECT_EQ(r.qs[1], 3);
    EXPECT_EQ(v.qs[1], 2);
    EXPECT_EQ(r.qs[2], -3);
    EXPECT_EQ(v.qs[2], -2);
    EXPECT_EQ(r.qs[3], 4);
    EXPECT_EQ(v.qs[3], 4);
    EXPECT_EQ(r.qs[0], 127);
    EXPECT_EQ(v.qs[0], 127);
}

TEST(Q8_0, VectorisedKeepsValueOrderAndRange) {
    std::vector<float> x = random_row(32 * 64, 7, 3.0f);
    std::vector<block_q8_0> r(64), v(64);
    quantize_row_q8_0_reference(x.data(), r.data(), (int64_t) x.size());
    quantize_row_q8_0(x.data(), v.data(), (int64_t) x.size());
    for (int b = 0; b < 64; ++b) {
        EXPECT_EQ(r[b].d, v[b].d);
        for (int j = 0; j < 32; ++j) {
            // Codes may differ by one, as the two forms treat halves differently and may reach the
            // product through different multipliers. No magnitude exceeds the block's largest, so
            // codes of finite rows stay within -127 to 127.
            EXPECT_LE(std::abs(r[b].qs[j] - v[b].qs[j]), 1);
            EXPECT_GE(v[b].qs[j], -127);
        }
    }
}

// The vectorised form, value by value: d = amax / 127 in half precision, codes x * (127 / amax)
// (0 for an all-zero block) rounded to even, saturated to a byte, and -128 where the conversion has
// no integer (an infinite or NaN product).
block_q8_0 q8_0_vectorised_model(const float * x) {
    float amax = 0.0f;
    // The order of the arguments matters: std::max returns its first argument when the comparison
    // is false, so a NaN value leaves amax as it was.
    for (int j = 0; j < 32; ++j) amax = std::max(amax, std::fabs(x[j]));
    block_q8_0  b;
    // An infinite amax gives mul = 0, so finite values get code 0 while the infinite one becomes
    // inf * 0 = NaN. A tiny amax makes 127 / amax overflow to infinity, and then no product in the
    // block is finite.
    const float mul = amax != 0.0f ? 127.0f / amax : 0.0f;
    b.d = ggml_fp32_to_fp16(amax / 127.0f);
    for (int j = 0; j < 32; ++j) {
        const float r = std::nearbyint(x[j] * mul);
        // The comparison is negated so that NaN, for which it is false, also takes the -128
        // branch. Clamping comes before the cast because converting a float outside the range of
        // int8_t is undefined.
        b.qs[j] = !(std::fabs(r) < 2147483648.0f) ? (int8_t) -128 : (int8_t) std::clamp(r, -128.0f, 127.0f);
    }
    return b;
}

// Rows of 1 to 20 blocks (groups of eight and the blocks after them), each block with a magnitude
// of its own so that a neighbour's scale or codes in another block's place show, and blocks with an
// infinite value, a subnormal largest value (an infinite multiplier), all zeros, or exact halves.
TEST(Q8_0, VectorisedRowsEqualTheirModelBlockByBlock) {
    std::mt19937 rng(23);
    for (int t = 0; t < 400; ++t) {
        // Each length from 1 to 20 comes up 20 times over the 400 rows, and the fixed seeds make a
        // failing row repeatable.
        const int          nb = 1 + t % 20;
        std::vector<float> x  = random_row(32 * (size_t) nb, 500 + (uint32_t) t);
        for (int b = 0; b < nb; ++b) {
            float *     blk   = x.data() + 32 * b;
            const float scale = std::ldexp(1.0f, (int) (rng() % 40) - 20);
            for (int j = 0; j < 32; ++j) blk[j] *= scale;
            switch (rng() % 6) {
                case 1: blk[rng() % 32] = (rng() % 2) ? INFINITY : -INFINITY; break;
                // Depending on the scale drawn above, the block's largest value can fall below
                // about 3.7e-37, where 127 / amax overflows, or the whole block can underflow to
                // zeros.
                case 2: for (int j = 0; j < 32; ++j) blk[j] *= 1e-40f; break;
                case 3: for (int j = 0; j < 32; ++j) blk[j] = 0.0f; break;
                // blk[0] is set after the loop, which would otherwise overwrite it. It fixes the
                // multiplier at 1, so values such as 0.5 and -1.5 stay exact ties.
                case 4: for (int j = 0; j < 32; ++j) blk[j] = 0.5f * (float) ((int) (rng() % 9) - 4); blk[0] = 127.0f; break;
                default: break;
            }
        }
        std::vector<block_q8_0> got((size_t) nb);
        quantize_row_q8_0(x.data(), got.data(), 32 * nb);
        for (int b = 0; b < nb; ++b) {
            const block_q8_0 want = q8_0_vectorised_model(x.data() + 32 * b);
            ASSERT_EQ(got[(size_t) b].d, want.d) << "row " << t << " block " << b;
            ASSERT_EQ(memcmp(got[(size_t) b].qs, want.qs, 32), 0) << "row " << t << " block " << b;
        }
    }
}

TEST(Q8_1, SumUsesUnroundedScale) {
    std::vector<float> x = random_row(32 * 16, 11);
    std::vector<block_q8_1> r(16), v(16);
    quantize_row_q8_1_reference(x.data(), r.data(), (int64_t) x.size());
    quantize_row_q8_1(x.data(), v.data(), (int64_t) x.size());
    for (int b = 0; b < 16; ++b) {
        float amax = 0.0f;
        for (int j = 0; j < 32; ++j) amax = std::max(amax, std::fabs(x[32 * b + j]));
        const float d = amax / 127.0f;
        int sr = 0, sv = 0;
        for (int j = 0; j < 32; ++j) {
            sr += r[b].qs[j];
            sv += v[b].qs[j];
        }
        // The expected sum is scaled by the float d; the half in the block has only 11 significant
        // bits and could give another s. Each form is checked against the sum of its own codes,
        // since those may differ.
        EXPECT_EQ(r[b].s, ggml_fp32_to_fp16((float) sr * d));
        EXPECT_EQ(v[b].s, ggml_fp32_to_fp16((float) sv * d));
    }
}

// Round trips: every value comes back within half a step of its block's scale (plus fp16 error).
struct RoundTrip {
    const char * name;
    enum ggml_type type;
    size_t (*quantize)(const float *, void *, int64_t, int64_t, const float *);
    float max_step_fraction; // error bound in units of the block's value range
};

TEST_ROW_NAME(RoundTrip, name)

class SimpleRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(SimpleRoundTrip, ErrorWithinBoundWithAndWithoutImportance) {
    const RoundTrip & c = GetParam();
    const int64_t n_per_row = 256, nrows = 8;
    std::vector<float> x = random_row((size_t) (n_per_row * nrows), 3);
    // One weight per column, so all 8 rows share the same 256. Taking magnitudes and adding 0.01
    // keeps each weight positive.
    std::vector<float> imatrix = random_row((size_t) n_per_row, 5);
    for (float & v : imatrix) v = std::fabs(v) + 0.01f;
    std::vector<uint8_t> q(64 * 1024);
    std::vector<float> y(x.size());
    for (const float * im : {(const float *) nullptr, (const float *) imatrix.data()}) {
        c.quantize(x.data(), q.data(), nrows, n_per_row, im);
        test_formats::dequantizer_of(c.type)(q.data(), y.data(), (int64_t) x.size());
        for (size_t b = 0; b < x.size() / 32; ++b) {
            float lo = x[32 * b], hi = x[32 * b];
            for (int j = 0; j < 32; ++j) {
                lo = std::min(lo, x[32 * b + j]);
                hi = std::max(hi, x[32 * b + j]);
            }
            // This is twice the largest magnitude, not hi - lo: for lo = -1 and hi = 3 it is 3 -
            // (-3) = 6. The symmetric formats take their step from that magnitude alone.
            const float range = std::max(hi, -lo) - std::min(lo, -hi);
            for (int j = 0; j < 32; ++j) {
                ASSERT_NEAR(y[32 * b + j], x[32 * b + j], c.max_step_fraction * range)
                    << c.name << " block " << b << " value " << j << (im ? " weighted" : "");
            }
        }
    }
}

// Bounds are fractions of twice the largest magnitude M. For q4_0, 0.13 allows 0.26 M against a
// step of M / 8, which leaves room for the value opposite the first largest, whose code is capped
// a full step short.
INSTANTIATE_TEST_SUITE_P(Formats, SimpleRoundTrip, ::testing::Values(
    RoundTrip{"q4_0", GGML_TYPE_Q4_0, quantize_q4_0, 0.13f},
    RoundTrip{"q4_1", GGML_TYPE_Q4_1, quantize_q4_1, 0.07f},
    RoundTrip{"q5_0", GGML_TYPE_Q5_0, quantize_q5_0, 0.06f},
    RoundTrip{"q5_1", GGML_TYPE_Q5_1, quantize_q5_1, 0.035f},
    RoundTrip{"q8_0", GGML_TYPE_Q8_0, quantize_q8_0, 0.005f}),
    test_names::param_name);

TEST(WholeRow, Q8_0IgnoresImportance) {
    std::vector<float> x = random_row(512, 21);
    std::vector<float> im(256, 3.0f);
    std::vector<block_q8_0> a(16), b(16);
    EXPECT_EQ(quantize_q8_0(x.data(), a.data(), 2, 256, nullptr), 16 * sizeof(block_q8_0));
    quantize_q8_0(x.data(), b.data(), 2, 256, im.data());
    EXPECT_EQ(memcmp(a.data(), b.data(), 16 * sizeof(block_q8_0)), 0);
}

TEST(WholeRow, WeightedQ4_1StoresNonPositiveOffset) {
    std::vector<float> x = random_row(256, 23);
    for (float & v : x) v = std::fabs(v) + 0.5f; // positive blocks: the reference would store m > 0
    std::vector<float> im(256, 1.0f);
    std::vector<block_q4_1> b(8);
    // All inputs are at least 0.5, so a block quantised by the reference rule would store its
    // minimum as a positive offset and fail the check below.
    quantize_q4_1(x.data(), b.data(), 1, 256, im.data());
    for (const block_q4_1 & blk : b) EXPECT_LE(ggml_fp16_to_fp32(blk.m), 0.0f);
}

// A block whose importance is all zero, negative or NaN falls back to the unweighted quantiser
// instead of storing 0 / 0.
TEST(WholeRow, DegenerateImportanceFallsBackPerBlock) {
    std::vector<float> x = random_row(64, 29);
    std::vector<float> im(64, 1.0f);
    // Only the first block gets unusable weights, -1 at odd positions and NaN at even ones. The
    // second keeps weight 1, so both paths run within one row.
    for (int j = 0; j < 32; ++j) im[j] = j % 2 ? -1.0f : std::nanf("");
    for (auto type : {GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1}) {
        uint8_t weighted[48], reference[48];
        // The call returns the bytes of both blocks, and half of that limits the comparison to the
        // first; the weighted second block may differ from the reference. The largest case is Q5_1
        // with 2 * 24 = 48 bytes, which just fills the buffers.
        const size_t bytes = ggml_quantize_chunk(type, x.data(), weighted, 0, 1, 64, im.data()) / 2;
        ggml_quantize_chunk(type, x.data(), reference, 0, 1, 64, nullptr);
        EXPECT_EQ(memcmp(weighted, reference, bytes), 0) << type;
    }
}

} // namespace
