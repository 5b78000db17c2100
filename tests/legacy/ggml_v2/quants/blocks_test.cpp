// The v2 block formats byte for byte: hand-computed blocks in both layouts (scale choice, rounding,
// clamping, packing), the 8-bit row quantisers against a scalar restatement, and round trips of every
// quantiser through its dequantiser within half a step.
#include "v2-quants-test.h"

#include "nonfinite-blocks.h"
#include "test-names.h"

#include <cmath>
#include <cstring>

namespace {

using v2_test::bits_of;
using v2_test::half;

std::vector<float> ramp(int n, int period) {
    std::vector<float> x(n);
    for (int i = 0; i < n; ++i) {
        x[i] = float(i % period);
    }
    return x;
}

class BlockLayouts : public testing::Test {
protected:
    void SetUp() override { v2_test::ensure_half_table(); }
};

TEST_F(BlockLayouts, Q41PacksTheFirstHalfLowInTheNewerLayoutAndNeighboursInTheLegacyOne) {
    const std::vector<float> x = ramp(32, 16);
    ggml_v2_block_q4_1 newer, legacy, legacy_row;
    ggml_v2_quantize_row_q4_1_reference(x.data(), &newer, 32);
    ggml_v2_quantize_row_q4_1_reference_v2(x.data(), &legacy, 32);
    ggml_v2_quantize_row_q4_1_v2(x.data(), &legacy_row, 32);
    for (const ggml_v2_block_q4_1 * b : {&newer, &legacy, &legacy_row}) {
        EXPECT_EQ(b->d, 1.0f);
        EXPECT_EQ(b->m, 0.0f);
    }
    const uint8_t legacy_bytes[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
    for (int j = 0; j < 16; ++j) {
        EXPECT_EQ(newer.qs[j], 0x11 * j) << j;
        EXPECT_EQ(legacy.qs[j], legacy_bytes[j % 8]) << j;
        EXPECT_EQ(legacy_row.qs[j], legacy_bytes[j % 8]) << j;
    }
}

TEST_F(BlockLayouts, Q51KeepsTheFifthBitInQhWhateverTheLayout) {
    const std::vector<float> x = ramp(32, 32);
    ggml_v2_block_q5_1 newer, legacy;
    ggml_v2_quantize_row_q5_1_reference(x.data(), &newer, 32);
    ggml_v2_quantize_row_q5_1_reference_v2(x.data(), &legacy, 32);
    const uint8_t legacy_bytes[8] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
    for (const ggml_v2_block_q5_1 * b : {&newer, &legacy}) {
        EXPECT_EQ(half(b->d), 1.0f);
        EXPECT_EQ(half(b->m), 0.0f);
        EXPECT_EQ(ggml_v2::load_qh(b->qh), 0xFFFF0000u);
    }
    for (int j = 0; j < 16; ++j) {
        EXPECT_EQ(newer.qs[j], 0x11 * j) << j;
        EXPECT_EQ(legacy.qs[j], legacy_bytes[j % 8]) << j;
    }
    std::vector<float> back(32);
    ggml_v2_dequantize_row_q5_1(&newer, back.data(), 32);
    EXPECT_EQ(back, x);
    ggml_v2_dequantize_row_q5_1_v2(&legacy, back.data(), 32);
    EXPECT_EQ(back, x);
}

TEST_F(BlockLayouts, AllZeroBlocksStoreTheirZeroCodes) {
    const std::vector<float> zero(32, 0.0f);
    ggml_v2_block_q4_0 q40[2];
    ggml_v2_quantize_row_q4_0_reference(zero.data(), &q40[0], 32);
    ggml_v2_quantize_row_q4_0_reference_v2(zero.data(), &q40[1], 32);
    for (const auto & b : q40) {
        EXPECT_EQ(bits_of(b.d), 0x80000000u); // -0.0: 0 times -0.125
        for (uint8_t q : b.qs) {
            EXPECT_EQ(q, 0x88);
        }
    }
    ggml_v2_block_q4_2 q42;
    ggml_v2_quantize_row_q4_2_reference_v2(zero.data(), &q42, 16);
    EXPECT_EQ(q42.d, 0x8000);
    ggml_v2_block_q5_0 q50;
    ggml_v2_quantize_row_q5_0_reference(zero.data(), &q50, 32);
    EXPECT_EQ(q50.d, 0x8000);
    EXPECT_EQ(ggml_v2::load_qh(q50.qh), 0xFFFFFFFFu); // code 16 everywhere
    for (uint8_t q : q50.qs) {
        EXPECT_EQ(q, 0x00);
    }
    ggml_v2_block_q4_3 q43;
    ggml_v2_quantize_row_q4_3_reference_v2(zero.data(), &q43, 16);
    EXPECT_EQ(q43.d, 0);
    EXPECT_EQ(q43.m, 0);
    ggml_v2_block_q8_1b q81b;
    ggml_v2_quantize_row_q8_1b_v2(zero.data(), &q81b, 32);
    EXPECT_EQ(q81b.d, 0.0f);
    EXPECT_EQ(q81b.s0, 0.0f);
    EXPECT_EQ(q81b.s1, 0.0f);
    std::vector<float> back(32, 1.0f);
    ggml_v2_dequantize_row_q5_0(&q50, back.data(), 32);
    EXPECT_EQ(back, zero);
    ggml_v2_dequantize_row_q4_0_v2(&q40[1], back.data(), 32);
    EXPECT_EQ(back, zero);
}

TEST_F(BlockLayouts, ConstantBlocksDequantiseExactly) {
    const std::vector<float> c(32, 0.75f);
    ggml_v2_block_q4_1 q41;
    ggml_v2_quantize_row_q4_1_reference(c.data(), &q41, 32);
    EXPECT_EQ(q41.d, 0.0f);
    EXPECT_EQ(q41.m, 0.75f);
    ggml_v2_block_q4_0 q40;
    ggml_v2_quantize_row_q4_0_reference(c.data(), &q40, 32);
    EXPECT_EQ(q40.d, -0.75f / 8);
    for (uint8_t q : q40.qs) {
        EXPECT_EQ(q, 0x00);
    }
    std::vector<float> back(32);
    ggml_v2_dequantize_row_q4_1(&q41, back.data(), 32);
    EXPECT_EQ(back, c);
    ggml_v2_dequantize_row_q4_0(&q40, back.data(), 32);
    EXPECT_EQ(back, c);
}

// -2, 2, 0, ...: the reference takes the first value of largest magnitude, the legacy row quantiser
// the positive one.
TEST_F(BlockLayouts, Q40TieInMagnitudePicksTheFirstOrThePositiveValue) {
    std::vector<float> x(32, 0.0f);
    x[0] = -2.0f;
    x[1] = 2.0f;
    ggml_v2_block_q4_0 ref, row;
    ggml_v2_quantize_row_q4_0_reference(x.data(), &ref, 32);
    ggml_v2_quantize_row_q4_0_v2(x.data(), &row, 32);
    EXPECT_EQ(ref.d, 0.25f);
    EXPECT_EQ(ref.qs[0], 0x80 | 0x00); // newer: value 0 low (code 0), value 16 high (code 8)
    EXPECT_EQ(ref.qs[1], 0x80 | 0x0F); // value 1: 16 clamped to 15
    EXPECT_EQ(row.d, -0.25f);
    EXPECT_EQ(row.qs[0], 0x0F);        // legacy: values 0 and 1 in byte 0, codes 15 and 0
    std::vector<float> back(32);
    ggml_v2_dequantize_row_q4_0(&ref, back.data(), 32);
    EXPECT_EQ(back[0], -2.0f);
    EXPECT_EQ(back[1], 1.75f);
    ggml_v2_dequantize_row_q4_0_v2(&row, back.data(), 32);
    EXPECT_EQ(back[0], -1.75f);
    EXPECT_EQ(back[1], 2.0f);
    EXPECT_EQ(back[2], 0.0f);
}

TEST_F(BlockLayouts, TiesRoundAwayInTheReferencesAndToEvenInTheRowQuantisers) {
    std::vector<float> x(32, 0.0f);
    x[0] = -8.0f;
    x[1] = 0.5f;
    ggml_v2_block_q4_0 ref, row;
    ggml_v2_quantize_row_q4_0_reference_v2(x.data(), &ref, 32);
    ggml_v2_quantize_row_q4_0_v2(x.data(), &row, 32);
    EXPECT_EQ(ref.d, 1.0f);
    EXPECT_EQ(ref.qs[0], 0x90); // codes 0 and 9
    EXPECT_EQ(row.qs[0], 0x80); // codes 0 and 8
    EXPECT_EQ(ref.qs[1], 0x88);

    std::vector<float> y(32, 0.0f);
    y[0] = 127.0f;
    y[1] = 2.5f;
    y[2] = -2.5f;
    ggml_v2_block_q8_0 away, even;
    ggml_v2_quantize_row_q8_0_reference(y.data(), &away, 32);
    ggml_v2_quantize_row_q8_0(y.data(), &even, 32);
    EXPECT_EQ(away.d, 127.0f * 0.007874016f);
    EXPECT_EQ(even.d, away.d);
    EXPECT_EQ(away.qs[1], 3);
    EXPECT_EQ(away.qs[2], -3);
    EXPECT_EQ(even.qs[1], 2);
    EXPECT_EQ(even.qs[2], -2);

    // min 0 and max 14.999999 make id exactly 1, so the value 0.5 is a tie.
    ggml_v2_block_q4_1 q41_ref, q41_row;
    std::vector<float> z = ramp(32, 16);
    z[15] = z[31] = 14.999999f;
    z[3] = 0.5f;
    ggml_v2_quantize_row_q4_1_reference_v2(z.data(), &q41_ref, 32);
    ggml_v2_quantize_row_q4_1_v2(z.data(), &q41_row, 32);
    EXPECT_EQ(q41_ref.qs[1] >> 4, 1);
    EXPECT_EQ(q41_row.qs[1] >> 4, 0);
}

TEST_F(BlockLayouts, PartialBlocksAreIgnored) {
    const std::vector<float> x = v2_test::random_row(48, 7);
    ggml_v2_block_q4_0 b[2];
    std::memset(b, 0xA5, sizeof(b));
    ggml_v2_quantize_row_q4_0_reference(x.data(), b, 48);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(&b[1])[0], 0xA5);
    ggml_v2_block_q8_0 untouched;
    std::memset(&untouched, 0xA5, sizeof(untouched));
    ggml_v2_quantize_row_q8_0(x.data(), &untouched, 31);
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(&untouched)[0], 0xA5);
    std::vector<float> back(48, -1.0f);
    ggml_v2_dequantize_row_q4_0(b, back.data(), 48);
    EXPECT_NE(back[31], -1.0f);
    EXPECT_EQ(back[32], -1.0f);
}

// The 8-bit row quantisers (vectorised) against the format written as plain loops: amax scale, codes
// rounded to nearest even, exact code sums times d.
TEST_F(BlockLayouts, Q8RowQuantisersMatchTheScalarDefinition) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        std::vector<float> x = v2_test::random_row(96, seed, seed % 3 == 0 ? 1e-3f : 3.0f);
        if (seed == 5) {
            std::fill(x.begin() + 32, x.begin() + 64, 0.0f);
        }
        ggml_v2_block_q8_0 q80[3];
        ggml_v2_block_q8_1 q81[3];
        ggml_v2_block_q8_1b q81b[3];
        ggml_v2_quantize_row_q8_0(x.data(), q80, 96);
        ggml_v2_quantize_row_q8_1(x.data(), q81, 96);
        ggml_v2_quantize_row_q8_1b_v2(x.data(), q81b, 96);
        for (int i = 0; i < 3; ++i) {
            float amax = 0.0f;
            for (int j = 0; j < 32; ++j) {
                amax = std::max(amax, std::fabs(x[i * 32 + j]));
            }
            const float d = amax * 0.007874016f;
            const float id = amax != 0.0f ? 127.0f / amax : 0.0f;
            int sum[2] = {0, 0};
            for (int j = 0; j < 32; ++j) {
                const int q = int(std::nearbyint(x[i * 32 + j] * id));
                ASSERT_EQ(q80[i].qs[j], q) << seed << " " << i << " " << j;
                ASSERT_EQ(q81[i].qs[j], q);
                ASSERT_EQ(q81b[i].qs[j], q);
                sum[j / 16] += q;
            }
            EXPECT_EQ(q80[i].d, d);
            EXPECT_EQ(q81[i].d, d);
            EXPECT_EQ(q81b[i].d, d);
            EXPECT_EQ(q81[i].s, d * float(sum[0] + sum[1]));
            EXPECT_EQ(q81b[i].s0, d * float(sum[0]));
            EXPECT_EQ(q81b[i].s1, d * float(sum[1]));
        }
    }
}

TEST_F(BlockLayouts, Q8ReferencesRoundAwayAndCarryTheirSums) {
    const std::vector<float> x = v2_test::random_row(64, 11);
    ggml_v2_block_q8_1 q81[2];
    ggml_v2_block_q8_1b q81b[2];
    ggml_v2_quantize_row_q8_1_reference(x.data(), q81, 64);
    ggml_v2_quantize_row_q8_1b_reference_v2(x.data(), q81b, 64);
    for (int i = 0; i < 2; ++i) {
        float amax = 0.0f;
        for (int j = 0; j < 32; ++j) {
            amax = std::max(amax, std::fabs(x[i * 32 + j]));
        }
        const float id = 127.0f / amax;
        int sum[2] = {0, 0};
        for (int j = 0; j < 32; ++j) {
            const int q = int(std::round(x[i * 32 + j] * id));
            EXPECT_EQ(q81[i].qs[j], q);
            EXPECT_EQ(q81b[i].qs[j], q);
            sum[j / 16] += q;
        }
        EXPECT_EQ(q81[i].s, q81[i].d * float(sum[0] + sum[1]));
        EXPECT_EQ(q81b[i].s0, q81b[i].d * float(sum[0]));
        EXPECT_EQ(q81b[i].s1, q81b[i].d * float(sum[1]));
    }
}

// Every quantiser of a type with a dequantiser, through its dequantiser: each value within half a
// step (plus the rounding of a half-precision scale and minimum), the codes in range.
struct round_trip_case {
    const char *               name;
    ggml_v2_quantize_row_q_t   quantize;
    ggml_v2_dequantize_row_q_t dequantize;
    int                        block;   // values
    int                        levels;  // codes - 1: the step is range / levels
    bool                       is_half; // scale (and minimum) stored as halves
    bool                       is_symmetric;
};
TEST_ROW_NAME(round_trip_case, name)

const round_trip_case k_round_trips[] = {
    {"q4_0_reference", ggml_v2_quantize_row_q4_0_reference, ggml_v2_dequantize_row_q4_0, 32, 8, false, true},
    {"q4_0_row", ggml_v2_quantize_row_q4_0, ggml_v2_dequantize_row_q4_0, 32, 8, false, true},
    {"q4_1_reference", ggml_v2_quantize_row_q4_1_reference, ggml_v2_dequantize_row_q4_1, 32, 15, false, false},
    {"q5_0_reference", ggml_v2_quantize_row_q5_0_reference, ggml_v2_dequantize_row_q5_0, 32, 16, true, true},
    {"q5_1_reference", ggml_v2_quantize_row_q5_1_reference, ggml_v2_dequantize_row_q5_1, 32, 31, true, false},
    {"q8_0_reference", ggml_v2_quantize_row_q8_0_reference, ggml_v2_dequantize_row_q8_0, 32, 127, false, true},
    {"q8_0_row", ggml_v2_quantize_row_q8_0, ggml_v2_dequantize_row_q8_0, 32, 127, false, true},
    {"q4_0_reference_v2", ggml_v2_quantize_row_q4_0_reference_v2, ggml_v2_dequantize_row_q4_0_v2, 32, 8, false, true},
    {"q4_0_row_v2", ggml_v2_quantize_row_q4_0_v2, ggml_v2_dequantize_row_q4_0_v2, 32, 8, false, true},
    {"q4_1_reference_v2", ggml_v2_quantize_row_q4_1_reference_v2, ggml_v2_dequantize_row_q4_1_v2, 32, 15, false, false},
    {"q4_1_row_v2", ggml_v2_quantize_row_q4_1_v2, ggml_v2_dequantize_row_q4_1_v2, 32, 15, false, false},
    {"q4_2_reference_v2", ggml_v2_quantize_row_q4_2_reference_v2, ggml_v2_dequantize_row_q4_2_v2, 16, 8, true, true},
    {"q4_3_reference_v2", ggml_v2_quantize_row_q4_3_reference_v2, ggml_v2_dequantize_row_q4_3_v2, 16, 15, true, false},
    {"q5_0_reference_v2", ggml_v2_quantize_row_q5_0_reference_v2, ggml_v2_dequantize_row_q5_0_v2, 32, 16, true, true},
    {"q5_1_reference_v2", ggml_v2_quantize_row_q5_1_reference_v2, ggml_v2_dequantize_row_q5_1_v2, 32, 31, true, false},
};

class RoundTrip : public testing::TestWithParam<round_trip_case> {
protected:
    void SetUp() override { v2_test::ensure_half_table(); }
};

TEST_P(RoundTrip, EveryValueWithinHalfAStep) {
    const round_trip_case & c = GetParam();
    const int n = 8 * 32;
    std::vector<float> x = v2_test::random_row(n, 3, 2.0f);
    std::fill(x.begin(), x.begin() + 32, 0.0f); // one all-zero block
    x[40] = -9.0f;                              // a dominant negative value
    std::vector<uint8_t> blocks(n * 2);
    std::vector<float> back(n);
    c.quantize(x.data(), blocks.data(), n);
    c.dequantize(blocks.data(), back.data(), n);
    for (int b = 0; b < n / c.block; ++b) {
        float lo = x[b * c.block], hi = lo, amax = 0.0f;
        for (int j = 0; j < c.block; ++j) {
            lo = std::min(lo, x[b * c.block + j]);
            hi = std::max(hi, x[b * c.block + j]);
            amax = std::max(amax, std::fabs(x[b * c.block + j]));
        }
        const float step = c.is_symmetric ? amax / c.levels : (hi - lo) / c.levels;
        // A half scale moves every code's value by up to 2^-11 of it, a half minimum by 2^-11 of |min|.
        const float slack = c.is_half ? (amax + std::fabs(lo)) * 1.5e-3f : amax * 1e-6f;
        for (int j = 0; j < c.block; ++j) {
            const int i = b * c.block + j;
            // The clamped code of the base's opposite side may lose a whole step.
            const float allowed = (c.is_symmetric && std::fabs(x[i]) > 0.9f * amax ? step : 0.5f * step) + slack;
            EXPECT_LE(std::fabs(back[i] - x[i]), allowed) << c.name << " value " << i;
        }
    }
}


// A block of subnormal size has a scale whose reciprocal is past the float range. Where the scale is
// kept in single precision, its codes are those of the same block scaled up by an exact 2^64.
class SubnormalBlock : public RoundTrip {};

TEST_P(SubnormalBlock, HasTheCodesOfItsScaledUpCopy) {
    const round_trip_case & c = GetParam();
    const int n = 4 * 32;
    std::vector<float> x = v2_test::random_row(n, 5, 2.0f);
    std::vector<float> big(n);
    for (int i = 0; i < n; ++i) {
        x[i] = std::ldexp(x[i], -140);
        big[i] = std::ldexp(x[i], 64);
    }
    std::vector<uint8_t> blocks(n * 2), big_blocks(n * 2);
    c.quantize(x.data(), blocks.data(), n);
    c.quantize(big.data(), big_blocks.data(), n);
    const size_t scales = c.is_symmetric ? sizeof(float) : 2 * sizeof(float);
    const size_t size = scales + (c.levels == 127 ? 32 : 16);
    for (int b = 0; b < n / c.block; ++b) {
        const uint8_t * q = blocks.data() + b * size;
        const uint8_t * r = big_blocks.data() + b * size;
        EXPECT_EQ(std::vector<uint8_t>(q + scales, q + size), std::vector<uint8_t>(r + scales, r + size))
            << c.name << " block " << b;
        float d;
        std::memcpy(&d, q, sizeof(d));
        EXPECT_NE(d, 0.0f) << c.name << " block " << b;
    }
}

// A half scale of such a block is zero whatever its codes.
std::vector<round_trip_case> single_scale_cases() {
    std::vector<round_trip_case> cases;
    for (const round_trip_case & c : k_round_trips) {
        if (!c.is_half) {
            cases.push_back(c);
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Quantisers, RoundTrip, testing::ValuesIn(k_round_trips), test_names::param_name);
INSTANTIATE_TEST_SUITE_P(Quantisers, SubnormalBlock, testing::ValuesIn(single_scale_cases()), test_names::param_name);

// The newer and the legacy form of a type hold the same codes in another order, where their
// rounding agrees (the 5-bit types, Q4_0 and Q4_1 away from ties).
TEST_F(BlockLayouts, NewerAndLegacyBlocksHoldTheSameValues) {
    const std::vector<float> x = v2_test::random_row(128, 21);
    std::vector<uint8_t> newer(256), legacy(256);
    std::vector<float> a(128), b(128);
    ggml_v2_quantize_row_q5_0_reference(x.data(), newer.data(), 128);
    ggml_v2_quantize_row_q5_0_reference_v2(x.data(), legacy.data(), 128);
    ggml_v2_dequantize_row_q5_0(newer.data(), a.data(), 128);
    ggml_v2_dequantize_row_q5_0_v2(legacy.data(), b.data(), 128);
    EXPECT_EQ(a, b);
    EXPECT_NE(std::memcmp(newer.data(), legacy.data(), 4 * 22), 0);
    ggml_v2_quantize_row_q5_1_reference(x.data(), newer.data(), 128);
    ggml_v2_quantize_row_q5_1_reference_v2(x.data(), legacy.data(), 128);
    ggml_v2_dequantize_row_q5_1(newer.data(), a.data(), 128);
    ggml_v2_dequantize_row_q5_1_v2(legacy.data(), b.data(), 128);
    EXPECT_EQ(a, b);
    // Read in the other layout, the same bytes give the values in another order.
    ggml_v2_quantize_row_q4_0_reference(x.data(), newer.data(), 128);
    ggml_v2_dequantize_row_q4_0(newer.data(), a.data(), 128);
    ggml_v2_dequantize_row_q4_0_v2(newer.data(), b.data(), 128);
    EXPECT_EQ(b[0], a[0]);
    EXPECT_EQ(b[1], a[16]);
    EXPECT_EQ(b[2], a[1]);
    EXPECT_EQ(b[31], a[31]);
}

} // namespace

namespace {

// The 8-bit row quantisers on blocks holding not-a-number or infinite values: the codes are not
// fixed, but every sum is d times the sum of the codes stored (the lanes of not-a-number products
// hold the processor's out-of-range value, which the packing saturates).
class Q8NonFiniteBlock : public testing::TestWithParam<nonfinite_blocks::block_case> {
protected:
    void SetUp() override { v2_test::ensure_half_table(); }
};

TEST_P(Q8NonFiniteBlock, SumsAreTheScaleTimesTheStoredCodes) {
    using nonfinite_blocks::same_or_both_nan;
    const std::vector<float> x = nonfinite_blocks::block_of(GetParam(), v2_test::random_row(32, 41, 3.0f));
    ggml_v2_block_q8_1 q81;
    ggml_v2_block_q8_1b q81b;
    ggml_v2_quantize_row_q8_1(x.data(), &q81, 32);
    ggml_v2_quantize_row_q8_1b_v2(x.data(), &q81b, 32);
    int sum = 0, half_sums[2] = {0, 0};
    for (int j = 0; j < 32; ++j) {
        sum += q81.qs[j];
        half_sums[j / 16] += q81b.qs[j];
    }
    EXPECT_TRUE(same_or_both_nan(q81.s, q81.d * float(sum))) << q81.s << " codes sum to " << sum;
    EXPECT_TRUE(same_or_both_nan(q81b.s0, q81b.d * float(half_sums[0]))) << q81b.s0;
    EXPECT_TRUE(same_or_both_nan(q81b.s1, q81b.d * float(half_sums[1]))) << q81b.s1;
}

INSTANTIATE_TEST_SUITE_P(Quantisers, Q8NonFiniteBlock, testing::ValuesIn(nonfinite_blocks::k_cases),
                         test_names::param_name);

} // namespace
