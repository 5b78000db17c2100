// The boundary behaviour the v3 block formats define: neutral codes of zero blocks, the sign of
// the symmetric scales, ties of the two Q8 roundings, the scale bytes of the K-quants, and the
// float dots' short rows.
#include "quants_helpers.h"
#include "nonfinite-blocks.h"
#include "test-names.h"

#include <cmath>

namespace {

using namespace v3_quants_test;
using namespace ggml_v3;

template <typename Block>
Block quantize_one(void (*q)(const float *, void *, int), const float * x, int k) {
    Block b;
    std::memset(&b, 0xAA, sizeof(b));
    q(x, &b, k);
    return b;
}

TEST_F(QuantsTest, ZeroBlocksTakeTheNeutralCodesAndReadBackAsZero) {
    const float zeros[256] = {};
    float y[256];

    // d = max × -1/8 is -0 here: zero by value, the sign bit kept as the formula leaves it.
    const auto q4_0 = quantize_one<block_q4_0>(ggml_v3_quantize_row_q4_0_reference, zeros, 32);
    EXPECT_EQ(h2f(q4_0.scale), 0.0f);
    for (uint8_t b : q4_0.quants) EXPECT_EQ(b, 0x88);

    const auto q4_1 = quantize_one<block_q4_1>(ggml_v3_quantize_row_q4_1_reference, zeros, 32);
    EXPECT_EQ(q4_1.scale | q4_1.min, 0);
    for (uint8_t b : q4_1.quants) EXPECT_EQ(b, 0);

    const auto q5_0 = quantize_one<block_q5_0>(ggml_v3_quantize_row_q5_0_reference, zeros, 32);
    EXPECT_EQ(h2f(q5_0.scale), 0.0f);
    for (uint8_t b : q5_0.quants) EXPECT_EQ(b, 0);
    for (uint8_t b : q5_0.high_bits) EXPECT_EQ(b, 0xFF) << "quant 16 everywhere";

    const auto q5_1 = quantize_one<block_q5_1>(ggml_v3_quantize_row_q5_1_reference, zeros, 32);
    const auto q8_0 = quantize_one<block_q8_0>(ggml_v3_quantize_row_q8_0, zeros, 32);
    const auto q8_1 = quantize_one<block_q8_1>(ggml_v3_quantize_row_q8_1, zeros, 32);
    const auto q2_K = quantize_one<block_q2_K>(ggml_v3_quantize_row_q2_K_reference, zeros, 256);
    const auto q3_K = quantize_one<block_q3_K>(ggml_v3_quantize_row_q3_K_reference, zeros, 256);
    const auto q4_K = quantize_one<block_q4_K>(ggml_v3_quantize_row_q4_K_reference, zeros, 256);
    const auto q5_K = quantize_one<block_q5_K>(ggml_v3_quantize_row_q5_K_reference, zeros, 256);
    const auto q6_K = quantize_one<block_q6_K>(ggml_v3_quantize_row_q6_K_reference, zeros, 256);
    const auto q8_K = quantize_one<block_q8_K>(ggml_v3_quantize_row_q8_K, zeros, 256);
    auto all_zero = [](const auto & b) {
        const uint8_t * p = reinterpret_cast<const uint8_t *>(&b);
        for (size_t i = 0; i < sizeof(b); ++i) {
            if (p[i] != 0) return false;
        }
        return true;
    };
    EXPECT_TRUE(all_zero(q5_1));
    EXPECT_TRUE(all_zero(q8_0));
    EXPECT_TRUE(all_zero(q8_1));
    EXPECT_TRUE(all_zero(q2_K));
    EXPECT_TRUE(all_zero(q3_K)) << "quants 0 with clear high bits and zero 6-bit scale bytes";
    EXPECT_TRUE(all_zero(q4_K));
    EXPECT_TRUE(all_zero(q5_K));
    EXPECT_TRUE(all_zero(q6_K));
    EXPECT_TRUE(all_zero(q8_K));

    const struct {
        const char * name;
        void (*dequantize)(const void *, float *, int);
        const void * block;
        int k;
    } reads[] = {
        { "q4_0", ggml_v3_dequantize_row_q4_0, &q4_0, 32 }, { "q4_1", ggml_v3_dequantize_row_q4_1, &q4_1, 32 },
        { "q5_0", ggml_v3_dequantize_row_q5_0, &q5_0, 32 }, { "q5_1", ggml_v3_dequantize_row_q5_1, &q5_1, 32 },
        { "q8_0", ggml_v3_dequantize_row_q8_0, &q8_0, 32 }, { "q2_K", ggml_v3_dequantize_row_q2_K, &q2_K, 256 },
        { "q3_K", ggml_v3_dequantize_row_q3_K, &q3_K, 256 }, { "q4_K", ggml_v3_dequantize_row_q4_K, &q4_K, 256 },
        { "q5_K", ggml_v3_dequantize_row_q5_K, &q5_K, 256 }, { "q6_K", ggml_v3_dequantize_row_q6_K, &q6_K, 256 },
    };
    for (const auto & r : reads) {
        std::fill(y, y + 256, 1.0f);
        r.dequantize(r.block, y, r.k);
        for (int i = 0; i < r.k; ++i) ASSERT_EQ(y[i], 0.0f) << r.name << " element " << i;
    }
}

TEST_F(QuantsTest, SymmetricScaleTakesTheSignOfTheFirstLargestValue) {
    float x[32] = {};
    x[3] = -1.0f;
    auto b = quantize_one<block_q4_0>(ggml_v3_quantize_row_q4_0_reference, x, 32);
    EXPECT_EQ(h2f(b.scale), 0.125f);
    EXPECT_EQ(b.quants[3] & 15, 0) << "quant 0 stands for the maximum itself";
    EXPECT_EQ(b.quants[4], 0x88);

    x[3] = 1.0f;
    x[20] = -1.0f;
    b = quantize_one<block_q4_0>(ggml_v3_quantize_row_q4_0_reference, x, 32);
    EXPECT_EQ(h2f(b.scale), -0.125f);
    EXPECT_EQ(b.quants[3] & 15, 0);
    EXPECT_EQ(b.quants[4] >> 4, 15) << "the other side reaches only 7 steps";
    float y[32];
    ggml_v3_dequantize_row_q4_0(&b, y, 32);
    EXPECT_EQ(y[3], 1.0f);
    EXPECT_EQ(y[20], -0.875f);

    // Equal magnitudes of both signs: the first fixes the sign of d, in Q5_0 as in Q4_0.
    float z[32] = {};
    z[0] = -2.0f;
    z[1] = 2.0f;
    EXPECT_GT(h2f(quantize_one<block_q4_0>(ggml_v3_quantize_row_q4_0_reference, z, 32).scale), 0.0f);
    EXPECT_GT(h2f(quantize_one<block_q5_0>(ggml_v3_quantize_row_q5_0_reference, z, 32).scale), 0.0f);
    z[0] = 2.0f;
    z[1] = -2.0f;
    EXPECT_LT(h2f(quantize_one<block_q5_0>(ggml_v3_quantize_row_q5_0_reference, z, 32).scale), 0.0f);
}

TEST_F(QuantsTest, EqualValuesKeepTheirValueAsTheMinimum) {
    float x[32];
    std::fill(x, x + 32, 0.3f);
    const auto b = quantize_one<block_q4_1>(ggml_v3_quantize_row_q4_1_reference, x, 32);
    EXPECT_EQ(b.scale, 0);
    EXPECT_EQ(b.min, f2h(0.3f));
    for (uint8_t q : b.quants) EXPECT_EQ(q, 0);
}

// 127 sets id to exactly 1, so 2.5 and -2.5 are halves: away from zero in the reference, to even
// in the vectorised quantiser, which agrees everywhere else.
TEST_F(QuantsTest, Q8HalvesRoundAwayInTheReferenceAndToEvenWhenVectorised) {
    float x[32] = {};
    x[0] = 127.0f;
    x[1] = 2.5f;
    x[2] = -2.5f;
    x[3] = 3.5f;
    x[4] = 1.25f;
    const auto ref = quantize_one<block_q8_0>(ggml_v3_quantize_row_q8_0_reference, x, 32);
    const auto vec = quantize_one<block_q8_0>(ggml_v3_quantize_row_q8_0, x, 32);
    EXPECT_EQ(ref.quants[1], 3);
    EXPECT_EQ(ref.quants[2], -3);
    EXPECT_EQ(vec.quants[1], 2);
    EXPECT_EQ(vec.quants[2], -2);
    EXPECT_EQ(ref.quants[3], 4);
    EXPECT_EQ(vec.quants[3], 4);
    EXPECT_EQ(ref.quants[4], 1);
    EXPECT_EQ(vec.quants[4], 1);
    EXPECT_EQ(ref.scale, vec.scale);

    const auto q81 = quantize_one<block_q8_1>(ggml_v3_quantize_row_q8_1_reference, x, 32);
    EXPECT_EQ(q81.scale, 127.0f * 0.007874016f) << "single precision, not rounded to half";
    EXPECT_EQ(q81.scaled_sum, q81.scale * float(127 + 3 - 3 + 4 + 1));
    const auto q81v = quantize_one<block_q8_1>(ggml_v3_quantize_row_q8_1, x, 32);
    EXPECT_EQ(q81v.scaled_sum, q81v.scale * float(127 + 2 - 2 + 4 + 1));
}

TEST_F(QuantsTest, AffineDotOfZeroQuantsIsTheMinimumTimesTheScaledSum) {
    block_q4_1 w;
    w.scale = f2h(0.75f);
    w.min = f2h(0.5f);
    std::memset(w.quants, 0, sizeof(w.quants));
    const std::vector<float> a = random_row(32, 5);
    block_q8_1 y;
    ggml_v3_quantize_row_q8_1(a.data(), &y, 32);
    float s = 0;
    ggml_v3_vec_dot_q4_1_q8_1(32, &s, &w, &y);
    EXPECT_FLOAT_EQ(s, 0.5f * y.scaled_sum);
}

TEST_F(QuantsTest, PartialBlocksAreNeitherWrittenNorRead) {
    const std::vector<float> x = random_row(40, 9);
    uint8_t q[2 * 18];
    std::memset(q, 0xAA, sizeof(q));
    ggml_v3_quantize_row_q4_0_reference(x.data(), q, 40);
    for (int i = 18; i < 36; ++i) EXPECT_EQ(q[i], 0xAA);
    float y[40];
    std::fill(y, y + 40, -7.0f);
    ggml_v3_dequantize_row_q4_0(q, y, 40);
    for (int i = 32; i < 40; ++i) EXPECT_EQ(y[i], -7.0f);
}

TEST_F(QuantsTest, FloatDotsOfShortRowsUseOnlyTheTail) {
    const std::vector<float> x = random_row(100, 3), y = random_row(100, 4);
    std::vector<ggml_v3_fp16_t> hx(100), hy(100);
    for (int i = 0; i < 100; ++i) {
        hx[i] = f2h(x[i]);
        hy[i] = f2h(y[i]);
    }
    for (int n : { 0, 1, 5, 31, 32, 33, 64, 95, 100 }) {
        float s = -1, h = -1;
        ggml_v3_vec_dot_f32(n, &s, x.data(), y.data());
        ggml_v3_vec_dot_f16(n, &h, hx.data(), hy.data());
        double magnitude = 0;
        for (int i = 0; i < n; ++i) magnitude += std::fabs(double(x[i]) * y[i]);
        EXPECT_NEAR(s, vec_dot_f32_ref(n, x.data(), y.data()), 1e-6 * magnitude + (n == 0 ? 0.0 : 1e-7)) << n;
        EXPECT_NEAR(h, vec_dot_f16_ref(n, hx.data(), hy.data()), 1e-6 * magnitude + (n == 0 ? 0.0 : 1e-7)) << n;
        if (n == 0) {
            EXPECT_EQ(s, 0.0f);
            EXPECT_EQ(h, 0.0f);
        }
    }
    // Below 32 values the dot is the plain sum of products in element order.
    float s;
    ggml_v3_vec_dot_f32(5, &s, x.data(), y.data());
    float expect = 0.0f;
    for (int i = 0; i < 5; ++i) expect += x[i] * y[i];
    EXPECT_EQ(s, expect);
}

TEST_F(QuantsTest, Q8KGivesTheLargestValueMinus127AndSumsOfSixteen) {
    for (float sign : { 1.0f, -1.0f }) {
        std::vector<float> x = random_row(256, 17);
        x[77] = 9.0f * sign;
        const auto b = quantize_one<block_q8_K>(ggml_v3_quantize_row_q8_K, x.data(), 256);
        EXPECT_EQ(b.quants[77], -127);
        EXPECT_FLOAT_EQ(b.scale * b.quants[77], x[77]);
        for (int j = 0; j < 16; ++j) {
            int sum = 0;
            for (int l = 0; l < 16; ++l) sum += b.quants[16 * j + l];
            EXPECT_EQ(b.sums[j], sum);
        }
    }
}

// A block of subnormal size: its reciprocal scale is past the float range, yet it has the codes and
// sums of the same block scaled up by an exact 2^64, and a scale that reads its values back.
TEST_F(QuantsTest, Q8KOfASubnormalBlockHasTheCodesOfItsScaledUpCopy) {
    std::vector<float> x = random_row(256, 23);
    std::vector<float> big(256);
    for (int i = 0; i < 256; ++i) {
        x[i] = std::ldexp(x[i], -140);
        big[i] = std::ldexp(x[i], 64);
    }
    const auto b = quantize_one<block_q8_K>(ggml_v3_quantize_row_q8_K, x.data(), 256);
    const auto r = quantize_one<block_q8_K>(ggml_v3_quantize_row_q8_K, big.data(), 256);
    EXPECT_EQ(std::memcmp(b.quants, r.quants, sizeof(b.quants)), 0);
    EXPECT_EQ(std::memcmp(b.sums, r.sums, sizeof(b.sums)), 0);
    EXPECT_NE(b.scale, 0.0f);
    for (int i = 0; i < 256; ++i) {
        // half a step, plus the rounding of a subnormal scale (at most its last place per code unit)
        EXPECT_LE(std::fabs(b.scale * b.quants[i] - x[i]), 0.5f * std::fabs(b.scale) + 127 * 0x1p-149f) << i;
    }
}

// The 32-value quantisers on blocks of subnormal size, whose reciprocal scale is past the float
// range: the codes are those of the same block scaled up by an exact 2^64 (the scale bytes, which
// differ, are skipped).
struct subnormal_case {
    const char * name;
    void (*quantize)(const float *, void *, int);
    size_t block_bytes;
    size_t scale_bytes;
};
TEST_ROW_NAME(subnormal_case, name)

const subnormal_case k_subnormal_cases[] = {
    {"q4_0", ggml_v3_quantize_row_q4_0_reference, sizeof(block_q4_0), 2},
    {"q4_1", ggml_v3_quantize_row_q4_1_reference, sizeof(block_q4_1), 4},
    {"q5_0", ggml_v3_quantize_row_q5_0_reference, sizeof(block_q5_0), 2},
    {"q5_1", ggml_v3_quantize_row_q5_1_reference, sizeof(block_q5_1), 4},
    {"q8_0", ggml_v3_quantize_row_q8_0_reference, sizeof(block_q8_0), 2},
    {"q8_0_row", ggml_v3_quantize_row_q8_0, sizeof(block_q8_0), 2},
    {"q8_1", ggml_v3_quantize_row_q8_1_reference, sizeof(block_q8_1), 8},
    {"q8_1_row", ggml_v3_quantize_row_q8_1, sizeof(block_q8_1), 8},
};

class SubnormalBlock : public testing::TestWithParam<subnormal_case> {
protected:
    void SetUp() override { fill_tables(); }
};

TEST_P(SubnormalBlock, HasTheCodesOfItsScaledUpCopy) {
    const subnormal_case & c = GetParam();
    const int n = 4 * 32;
    std::vector<float> x = random_row(n, 29);
    std::vector<float> big(n);
    for (int i = 0; i < n; ++i) {
        x[i] = std::ldexp(x[i], -140);
        big[i] = std::ldexp(x[i], 64);
    }
    std::vector<uint8_t> q(4 * c.block_bytes), r(4 * c.block_bytes);
    c.quantize(x.data(), q.data(), n);
    c.quantize(big.data(), r.data(), n);
    for (int b = 0; b < 4; ++b) {
        const uint8_t * qb = q.data() + b * c.block_bytes;
        const uint8_t * rb = r.data() + b * c.block_bytes;
        EXPECT_EQ(std::vector<uint8_t>(qb + c.scale_bytes, qb + c.block_bytes),
                  std::vector<uint8_t>(rb + c.scale_bytes, rb + c.block_bytes))
            << c.name << " block " << b;
    }
}

INSTANTIATE_TEST_SUITE_P(V3, SubnormalBlock, testing::ValuesIn(k_subnormal_cases), test_names::param_name);

TEST_F(QuantsTest, Q6KSubScalesStayAtMost127WithMinus128ForTheLargest) {
    std::vector<float> x = random_row(256, 23);
    for (int l = 0; l < 16; ++l) x[16 * 5 + l] *= 10.0f; // sub-block 5 holds the largest scale
    const auto b = quantize_one<block_q6_K>(ggml_v3_quantize_row_q6_K_reference, x.data(), 256);
    for (int s = 0; s < 16; ++s) {
        EXPECT_LE(b.sub_scales[s], 127);
    }
    EXPECT_EQ(b.sub_scales[5], -128);
}

// Sixteen values 1 fit the scale -1/4 (quant -4), sixteen values -1 the scale +1/4: the first is the
// largest, stored as 0 (-32 once decoded); the second's code 32 is clamped to 31, stored as 63.
TEST_F(QuantsTest, Q3KScaleOfTheMaximumIsStoredAsZeroAndItsOppositeAs63) {
    std::vector<float> x(256, 0.0f);
    std::fill(x.begin(), x.begin() + 16, 1.0f);
    std::fill(x.begin() + 16, x.begin() + 32, -1.0f);
    const auto b = quantize_one<block_q3_K>(ggml_v3_quantize_row_q3_K_reference, x.data(), 256);
    EXPECT_EQ(b.sub_scales[0] & 15, 0);
    EXPECT_EQ(b.sub_scales[8] & 3, 0);
    EXPECT_EQ(b.sub_scales[1] & 15, 15);
    EXPECT_EQ(b.sub_scales[9] & 3, 3);
    EXPECT_EQ(h2f(b.scale), 0.0078125f);
    std::vector<float> y(256);
    ggml_v3_dequantize_row_q3_K(&b, y.data(), 256);
    EXPECT_EQ(y[0], 1.0f);
    EXPECT_EQ(y[16], -0.96875f) << "31 steps of 1/128, four of them";
    EXPECT_EQ(y[40], 0.0f);
}

TEST_F(QuantsTest, Q2KOfEqualPositiveValuesUsesTheTopScaleAndNoMinimum) {
    std::vector<float> x(256, 0.6f);
    const auto b = quantize_one<block_q2_K>(ggml_v3_quantize_row_q2_K_reference, x.data(), 256);
    for (uint8_t s : b.sub_scales) EXPECT_EQ(s, 0x0F);
    EXPECT_EQ(b.min_scale, 0);
    for (uint8_t q : b.quants) EXPECT_EQ(q, 0xFF) << "quant 3 everywhere";
    std::vector<float> y(256);
    ggml_v3_dequantize_row_q2_K(&b, y.data(), 256);
    EXPECT_NEAR(y[100], 0.6f, 1e-3f);
}

} // namespace

namespace {

// The vectorised Q8_1 quantiser on blocks holding not-a-number or infinite values: whatever codes
// they take, s is d times the sum of the codes stored (a lane of a not-a-number product once added
// the processor's out-of-range value, and two of them overflowed).
class Q8_1NonFiniteBlock : public testing::TestWithParam<nonfinite_blocks::block_case> {
protected:
    void SetUp() override { fill_tables(); }
};

TEST_P(Q8_1NonFiniteBlock, ScaledSumIsTheScaleTimesTheStoredCodes) {
    const std::vector<float> x = nonfinite_blocks::block_of(GetParam(), random_row(32, 31));
    const auto b = quantize_one<block_q8_1>(ggml_v3_quantize_row_q8_1, x.data(), 32);
    int sum = 0;
    for (int8_t q : b.quants) sum += q;
    EXPECT_TRUE(nonfinite_blocks::same_or_both_nan(b.scaled_sum, b.scale * float(sum)))
        << b.scaled_sum << " codes sum to " << sum;
}

INSTANTIATE_TEST_SUITE_P(V3, Q8_1NonFiniteBlock, testing::ValuesIn(nonfinite_blocks::k_cases), test_names::param_name);

// Q2_K of sub-blocks whose minima are subnormal: 15 / max_min is infinite, the nearest-even
// conversion of the product gives -4194304, and the low 8 bits of its shift leave the minimum
// nibbles 0. The values still read back as numbers.
TEST_F(QuantsTest, Q2KOfSubnormalMinimaStoresZeroMinimumNibbles) {
    std::vector<float> x(256);
    for (int i = 0; i < 256; ++i) x[i] = i % 2 ? 1e-40f : -1e-40f;
    const auto b = quantize_one<block_q2_K>(ggml_v3_quantize_row_q2_K_reference, x.data(), 256);
    for (uint8_t s : b.sub_scales) EXPECT_EQ(s >> 4, 0);
    std::vector<float> y(256);
    ggml_v3_dequantize_row_q2_K(&b, y.data(), 256);
    for (int i = 0; i < 256; ++i) EXPECT_TRUE(std::isfinite(y[i])) << i;
}

} // namespace
