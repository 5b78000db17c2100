// The two generators: seeding, the standard library's own sequences for the standard generator,
// published Philox4x32-10 answers for the counter blocks, and the call-counter identities.
#include "pipeline/rng.h"

#include "ggml.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace {

// Comparing bits is stricter than comparing floats: it tells -0 from +0. memcpy reads them without
// breaking the aliasing rules.
uint32_t float_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

struct seed_case {
    const char * name;
    uint64_t     seed;
    // The state expected right after seeding, before any value is drawn.
    uint64_t     state;
};

TEST_ROW_NAME(seed_case, name)

class StdSeed : public testing::TestWithParam<seed_case> {};

// Zero is excluded because the engine only multiplies its state modulo 2147483647: from 0 it would
// return 0 for good.
TEST_P(StdSeed, StateIsLow32BitsModuloPrimeNeverZero) {
    STDDefaultRNG rng;
    rng.manual_seed(GetParam().seed);
    EXPECT_EQ(rng.get_state(), GetParam().state);
}

// Traced: the modulus itself reduces to 0 and becomes 1; 2^32 + 5 keeps its low word, 5; 2^31 is
// the modulus plus one, so 1; all ones keeps 4294967295 = 2 * 2147483647 + 1, so 1 again.
INSTANTIATE_TEST_SUITE_P(Rng, StdSeed,
                         testing::Values(seed_case{"zero", 0, 1}, seed_case{"modulus", 2147483647u, 1},
                                         seed_case{"above_32_bits", (1ull << 32) + 5, 5},
                                         seed_case{"two_pow_31", 1ull << 31, 1}, seed_case{"plain", 42, 42},
                                         seed_case{"all_ones", ~0ull, 0xFFFFFFFFull % 2147483647u}),
                         test_names::param_name);

TEST(StdRng, TenThousandthRawValueOfSeedOne) {
    // The C++ standard fixes the 10000th value of this engine from seed 1.
    STDDefaultRNG rng;
    rng.manual_seed(1);
    uint64_t v = 0;
    for (int i = 0; i < 10000; ++i) {
        v = rng.next_raw();
    }
    EXPECT_EQ(v, 1043618065u);
}

// A fresh float normal distribution per call over the standard library's minimal-standard engine.
std::vector<float> library_randn(std::minstd_rand0 & engine, uint32_t n) {
    // A new distribution per call matters: the object may keep the second value of a pair for its
    // next use, and a fresh one drops it. The engine comes by reference, so its state carries over
    // between calls.
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float>              out(n);
    for (auto & v : out) {
        v = dist(engine);
    }
    return out;
}

TEST(StdRng, MatchesTheStandardLibrarySequenceBitForBit) {
    // The list holds both ends of the state range (0, which both sides turn into 1, and
    // 2147483646) and one seed above 32 bits, which the cast below cuts to its low word as
    // manual_seed does.
    for (uint64_t seed : {0ull, 1ull, 42ull, (1ull << 32) + 5, 123456789ull, 2147483646ull}) {
        STDDefaultRNG     rng;
        std::minstd_rand0 engine((uint32_t) seed);
        rng.manual_seed(seed);
        // The sizes run one after another on the same two generators, so a call that consumed too
        // many or too few raw values shows up in the next size. Size 0 must consume nothing.
        for (uint32_t n : {0u, 1u, 2u, 7u, 64u, 1001u}) {
            const std::vector<float> got  = rng.randn(n);
            const std::vector<float> want = library_randn(engine, n);
            ASSERT_EQ(got.size(), want.size());
            for (uint32_t i = 0; i < n; ++i) {
                ASSERT_EQ(float_bits(got[i]), float_bits(want[i])) << "seed " << seed << " n " << n << " i " << i;
            }
        }
    }
}

TEST(StdRng, OddCallsDropTheSecondValueOfTheirLastPair) {
    STDDefaultRNG rng;
    rng.manual_seed(7);
    const std::vector<float> three = rng.randn(3); // pair one (y, x), then y of pair two
    rng.manual_seed(7);
    const float first  = rng.randn(1)[0];
    // The first single call used y of pair one and dropped its x, so this one starts pair two and
    // returns y there, which is three[2]; three[1] is the dropped x.
    const float second = rng.randn(1)[0];
    EXPECT_EQ(first, three[0]);
    EXPECT_EQ(second, three[2]);
    EXPECT_NE(second, three[1]);
}

TEST(StdRng, SeedBitsAbove32AreIgnored) {
    STDDefaultRNG a, b;
    a.manual_seed(99);
    // Adds 7 * 2^32, which leaves the low word at 99.
    b.manual_seed(99 + (7ull << 32));
    EXPECT_EQ(a.randn(16), b.randn(16));
}

TEST(StdRng, UniformValuesStayBelowOne) {
    // From this state the next raw value is 2147483646, whose (raw - 1) * 2^-31 rounds to 1.
    STDDefaultRNG rng;
    rng.manual_seed(739806647u);
    // The product is about 0.9999999986, while floats just below 1 lie 2^-24 apart, so plain
    // rounding gives 1. The generator must return the largest float below 1 instead.
    EXPECT_EQ(rng.next_unit(), 0.99999994f);
    for (int i = 0; i < 1000; ++i) {
        const float u = rng.next_unit();
        ASSERT_GE(u, 0.0f);
        ASSERT_LT(u, 1.0f);
    }
}

struct philox_kat {
    const char * name;
    uint32_t     ctr[4];
    uint32_t     key[2];
    uint32_t     out[4];
};

TEST_ROW_NAME(philox_kat, name)

class PhiloxKnownAnswer : public testing::TestWithParam<philox_kat> {};

// The known answers published with the Philox4x32-10 definition.
TEST_P(PhiloxKnownAnswer, TenRounds) {
    const philox_kat &     k = GetParam();
    // Left unseeded: the block function takes its counter and key as arguments, and on a const
    // object it cannot advance the offset.
    const PhiloxRNG        rng;
    const philox4x32_block b = rng.philox4x32_10({{k.ctr[0], k.ctr[1], k.ctr[2], k.ctr[3]}}, k.key[0], k.key[1]);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(b.c[i], k.out[i]) << "word " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rng, PhiloxKnownAnswer,
    testing::Values(philox_kat{"zeros", {0, 0, 0, 0}, {0, 0}, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
                    philox_kat{"ones",
                               {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
                               {0xffffffff, 0xffffffff},
                               {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
                    philox_kat{"pi_digits",
                               {0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344},
                               {0xa4093822, 0x299f31d0},
                               {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}}),
                         test_names::param_name);

TEST(PhiloxRng, ScalesAreExactPowersOfTwo) {
    const PhiloxRNG rng;
    EXPECT_EQ(rng.get_unit_scale(), std::ldexp(1.0f, -32));
    // The angle scale is 2 pi / 2^32. As a float 2 pi has the bits 0x40C90FDB; dividing by 2^32
    // lowers the exponent field by 32, which takes 0x10000000 off and leaves 0x30C90FDB.
    EXPECT_EQ(float_bits(rng.get_angle_scale()), 0x30C90FDBu);
}

TEST(PhiloxRng, ValueIsBoxMullerOfItsCounterBlock) {
    // Block (offset, 0, i, 0) under the seed's two words; value sqrt(-2 ln u) sin(angle) with half
    // a step added to both words, here in double precision.
    const uint64_t seed = 0x0123456789ABCDEFull;
    PhiloxRNG      rng;
    rng.manual_seed(seed);
    // The offset counts calls, not values: three values move it by one.
    rng.randn(3); // offset 1 for the next call
    const std::vector<float> values = rng.randn(40);
    for (uint32_t i = 0; i < values.size(); ++i) {
        // Each value has a block of its own, picked by i in the third counter word, so it does not
        // depend on its neighbours. The key is the seed's low word, then its high word. Only the
        // first two output words are used.
        const philox4x32_block b   = rng.philox4x32_10({{1, 0, i, 0}}, 0x89ABCDEFu, 0x01234567u);
        // The half step keeps u above 0, so the logarithm stays finite: word 0 gives u = 2^-33 and
        // a radius of about 6.76, the largest possible.
        const double           u   = (b.c[0] + 0.5) * std::ldexp(1.0, -32);
        const double           a   = (b.c[1] + 0.5) * 2.0 * M_PI * std::ldexp(1.0, -32);
        const double           ref = std::sqrt(-2.0 * std::log(u)) * std::sin(a);
        EXPECT_NEAR(values[i], ref, 1e-5 * (1.0 + std::fabs(ref))) << "i " << i;
    }
}

TEST(PhiloxRng, PrefixOfALongerCallAfterTheSameSeeding) {
    PhiloxRNG rng;
    rng.manual_seed(1234);
    const std::vector<float> four = rng.randn(4);
    // Seeding again puts the offset back to 0, so both calls read the same blocks and the longer
    // one merely goes on to i = 4..7.
    rng.manual_seed(1234);
    const std::vector<float> eight = rng.randn(8);
    EXPECT_EQ(four, std::vector<float>(eight.begin(), eight.begin() + 4));
}

TEST(PhiloxRng, EveryCallAdvancesTheOffsetEvenAnEmptyOne) {
    PhiloxRNG rng;
    rng.manual_seed(5);
    EXPECT_TRUE(rng.randn(0).empty());
    EXPECT_EQ(rng.get_offset(), 1u);
    const std::vector<float> second_call = rng.randn(4);

    rng.manual_seed(5);
    const std::vector<float> first_call = rng.randn(4);
    EXPECT_NE(first_call, second_call);
    // Stands in for the second call. If an empty call left the offset alone, the next one would
    // run at offset 1 and repeat second_call.
    rng.randn(0);
    EXPECT_NE(rng.randn(4), second_call); // third call now: offset 2
}

TEST(PhiloxRng, HighSeedWordChangesTheOutput) {
    PhiloxRNG a, b;
    a.manual_seed(99);
    // The high word is half of the Philox key, so here it counts, unlike in the standard
    // generator, which drops it.
    b.manual_seed(99 + (7ull << 32));
    EXPECT_NE(a.randn(16), b.randn(16));
}

// Both generators must give standard-normal noise.
template <typename Rng> void expect_standard_normal(uint64_t seed) {
    Rng rng;
    rng.manual_seed(seed);
    // With 200000 values the standard error is about 0.0022 for the mean and 0.0032 for the
    // variance, so the limits of 0.01 and 0.02 lie over four and six of them away. The fixed seed
    // makes the outcome repeatable.
    const std::vector<float> v = rng.randn(200000);
    double                   sum = 0, sum2 = 0;
    for (float x : v) {
        ASSERT_TRUE(std::isfinite(x));
        sum += x;
        // Widened before the multiplication, so the square is not rounded to float first.
        sum2 += (double) x * x;
    }
    const double mean = sum / v.size();
    EXPECT_NEAR(mean, 0.0, 0.01);
    EXPECT_NEAR(sum2 / v.size() - mean * mean, 1.0, 0.02);
}

TEST(Rng, BothGeneratorsAreStandardNormal) {
    expect_standard_normal<STDDefaultRNG>(42);
    expect_standard_normal<PhiloxRNG>(42);
}

TEST(Rng, FillTensorUsesOneCallInFlatOrder) {
    struct ggml_init_params params = {1 << 16, nullptr, false};
    struct ggml_context *   ctx    = ggml_init(params);
    ASSERT_NE(ctx, nullptr);
    struct ggml_tensor * t = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4, 3, 2);

    PhiloxRNG rng;
    rng.manual_seed(77);
    fill_tensor_randn(t, rng);
    // One call for the whole tensor: filling row by row would leave the offset at 6 and change
    // every value after the first row.
    EXPECT_EQ(rng.get_offset(), 1u);

    rng.manual_seed(77);
    // 4 * 3 * 2 = 24 values; value k of the call belongs at flat position k, the first dimension
    // running fastest.
    const std::vector<float> want = rng.randn(24);
    for (int k = 0; k < 24; ++k) {
        EXPECT_EQ(((const float *) t->data)[k], want[k]) << "k " << k;
    }
    ggml_free(ctx);
}

} // namespace
