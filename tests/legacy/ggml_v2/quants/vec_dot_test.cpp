// The v2 quantised dot products: the vector routines bit for bit against their scalar references on
// arbitrary codes, against a double-precision sum of the dequantised operands through the kernel
// tables of each layout, and the hand-computed blocks that tell the layouts and scales apart.
#include "v2-quants-test.h"

#include "test-names.h"

#include <cmath>

namespace {

using dot_ref_t = float (*)(int, const void *, const void *);

struct dot_case {
    const char *        name;
    ggml_v2_vec_dot_q_t fast;
    dot_ref_t           ref;
    bool                is_newer;      // the layout switch under which the table names it
    ggml_v2_type        weight_type;
    int                 weight_values; // per block
    int                 weight_bytes;  // per block
    int                 weight_header; // scale (and minimum) bytes in front of the codes
    int                 act_bytes;
    int                 act_header;    // d (and sums) in front of the 32 codes
};
TEST_ROW_NAME(dot_case, name)

#define ROW(t, fast_is_newer, wt, wv, wb, wh, ab, ah) \
    {#t, ggml_v2_vec_dot_##t, ggml_v2::vec_dot_##t##_ref, fast_is_newer, wt, wv, wb, wh, ab, ah}
const dot_case k_dots[] = {
    ROW(q4_0_q8_0, true, GGML_V2_TYPE_Q4_0, 32, 20, 4, 36, 4),
    ROW(q4_1_q8_1, true, GGML_V2_TYPE_Q4_1, 32, 24, 8, 40, 8),
    ROW(q5_0_q8_0, true, GGML_V2_TYPE_Q5_0, 32, 22, 2, 36, 4),
    ROW(q5_1_q8_1, true, GGML_V2_TYPE_Q5_1, 32, 24, 4, 40, 8),
    ROW(q8_0_q8_0, true, GGML_V2_TYPE_Q8_0, 32, 36, 4, 36, 4),
    ROW(q4_0_q8_0_v2, false, GGML_V2_TYPE_Q4_0, 32, 20, 4, 36, 4),
    ROW(q4_1_q8_1b_v2, false, GGML_V2_TYPE_Q4_1, 32, 24, 8, 44, 12),
    ROW(q5_0_q8_0_v2, false, GGML_V2_TYPE_Q5_0, 32, 22, 2, 36, 4),
    ROW(q5_1_q8_1b_v2, false, GGML_V2_TYPE_Q5_1, 32, 24, 4, 44, 12),
    ROW(q4_2_q8_0_v2, false, GGML_V2_TYPE_Q4_2, 16, 10, 2, 36, 4),
    ROW(q4_3_q8_1b_v2, false, GGML_V2_TYPE_Q4_3, 16, 12, 4, 44, 12),
};
#undef ROW

class VecDot : public testing::TestWithParam<dot_case> {
protected:
    void SetUp() override { v2_test::ensure_half_table(); }
    void TearDown() override { SetQuantsUnshuffled(false); }

    // Operand rows of n values quantised the way the matrix product does it.
    void quantise(int n, uint32_t seed) {
        const dot_case & c = GetParam();
        SetQuantsUnshuffled(c.is_newer);
        const ggml_v2_quantize_fns fns = ggml_v2_get_quantize_fns(c.weight_type);
        ASSERT_EQ(fns.vec_dot_q, c.fast);
        const std::vector<float> w = v2_test::random_row(n, seed, 0.5f);
        const std::vector<float> a = v2_test::random_row(n, seed + 100, 2.0f);
        weights.assign(n / c.weight_values * c.weight_bytes, 0);
        acts.assign(n / 32 * c.act_bytes, 0);
        fns.quantize_row_q_reference(w.data(), weights.data(), n);
        fns.quantize_row_q_dot(a.data(), acts.data(), n);
        dequantize = fns.dequantize_row_q;
    }

    std::vector<uint8_t>       weights, acts;
    ggml_v2_dequantize_row_q_t dequantize = nullptr;
};

// Arbitrary codes in every position (scales and sums kept finite): the unpacking, the integer sums,
// the scaling and the order of the additions are the reference's.
TEST_P(VecDot, VectorRoutineEqualsTheScalarReferenceBitForBit) {
    const dot_case & c = GetParam();
    std::mt19937 rng(42);
    for (int n : {32, 64, 256, 1024}) {
        quantise(n, uint32_t(n));
        for (int round = 0; round < 4; ++round) {
            for (size_t b = 0; b < weights.size(); b += c.weight_bytes) {
                for (int j = c.weight_header; j < c.weight_bytes; ++j) {
                    weights[b + j] = uint8_t(rng());
                }
            }
            for (size_t b = 0; b < acts.size(); b += c.act_bytes) {
                for (int j = c.act_header; j < c.act_bytes; ++j) {
                    acts[b + j] = uint8_t(rng());
                }
            }
            float fast = -1.0f;
            c.fast(n, &fast, weights.data(), acts.data());
            EXPECT_EQ(v2_test::bits_of(fast), v2_test::bits_of(c.ref(n, weights.data(), acts.data())))
                << c.name << " n=" << n << " round " << round;
        }
    }
}

// Against the dequantised weights times the activations' codes and scales, summed in double: the
// single-precision accumulation may differ by a few units of the sum of magnitudes.
TEST_P(VecDot, EqualsTheDequantisedProductWithinRounding) {
    const dot_case & c = GetParam();
    for (int n : {32, 96, 512}) {
        quantise(n, 7u * uint32_t(n));
        std::vector<float> w(n);
        dequantize(weights.data(), w.data(), n);
        double expected = 0.0, magnitude = 0.0;
        for (int i = 0; i < n; ++i) {
            const uint8_t * block = acts.data() + size_t(i / 32) * c.act_bytes;
            float d;
            std::memcpy(&d, block, sizeof(d));
            const double a = double(int8_t(block[c.act_header + i % 32])) * d;
            expected += double(w[i]) * a;
            magnitude += std::fabs(double(w[i]) * a);
        }
        float got = 0.0f;
        c.fast(n, &got, weights.data(), acts.data());
        EXPECT_NEAR(got, expected, 1e-5 * magnitude + 1e-6) << c.name << " n=" << n;
    }
}

TEST_P(VecDot, OnlyWholeStepsOf32ValuesCount) {
    const dot_case & c = GetParam();
    quantise(64, 5);
    float s32 = 0.0f, s48 = 0.0f, s31 = -1.0f, s16 = -1.0f;
    c.fast(32, &s32, weights.data(), acts.data());
    c.fast(48, &s48, weights.data(), acts.data());
    c.fast(31, &s31, weights.data(), acts.data());
    c.fast(16, &s16, weights.data(), acts.data());
    EXPECT_NE(s32, 0.0f);
    EXPECT_EQ(s48, s32);
    EXPECT_EQ(s31, 0.0f);
    EXPECT_EQ(s16, 0.0f); // a single 16-value block of Q4_2 or Q4_3 makes no step
}

INSTANTIATE_TEST_SUITE_P(Dots, VecDot, testing::ValuesIn(k_dots), test_names::param_name);

class VecDotBlocks : public testing::Test {
protected:
    void SetUp() override { v2_test::ensure_half_table(); }
};

TEST_F(VecDotBlocks, Q80WithFullCodes) {
    ggml_v2_block_q8_0 x, y;
    x.d = 1.0f;
    y.d = 1.0f;
    std::memset(x.qs, 127, 32);
    std::memset(y.qs, 127, 32);
    float s;
    ggml_v2_vec_dot_q8_0_q8_0(32, &s, &x, &y);
    EXPECT_EQ(s, 516128.0f);
    x.d = 0.5f;
    y.d = 0.25f;
    ggml_v2_vec_dot_q8_0_q8_0(32, &s, &x, &y);
    EXPECT_EQ(s, 64516.0f);
    // -128 from a file against -128 is still exact.
    std::memset(x.qs, -128, 32);
    std::memset(y.qs, -128, 32);
    x.d = y.d = 1.0f;
    ggml_v2_vec_dot_q8_0_q8_0(32, &s, &x, &y);
    EXPECT_EQ(s, 32.0f * 128 * 128);
}

TEST_F(VecDotBlocks, MinimumTermsMeetTheActivationSums) {
    ggml_v2_block_q4_1 w41 = {0.0f, 1.0f, {}};
    ggml_v2_block_q8_1 a81;
    const std::vector<float> a = v2_test::random_row(32, 9);
    ggml_v2_quantize_row_q8_1(a.data(), &a81, 32);
    float s;
    ggml_v2_vec_dot_q4_1_q8_1(32, &s, &w41, &a81);
    EXPECT_EQ(s, a81.s);

    ggml_v2_block_q4_3 w43[2] = {{0, ggml_v2::f2h(1.0f), {}}, {0, ggml_v2::f2h(2.0f), {}}};
    ggml_v2_block_q8_1b a81b = {1.0f, 3.0f, 5.0f, {}};
    ggml_v2_vec_dot_q4_3_q8_1b_v2(32, &s, w43, &a81b);
    EXPECT_EQ(s, 13.0f);
}

TEST_F(VecDotBlocks, Q42PairTakesOneScalePerHalf) {
    ggml_v2_block_q4_2 w[2] = {{ggml_v2::f2h(1.0f), {}}, {ggml_v2::f2h(2.0f), {}}};
    std::memset(w[0].qs, 0x99, 8); // every code 9: w = 1
    std::memset(w[1].qs, 0x99, 8);
    ggml_v2_block_q8_0 a;
    a.d = 1.0f;
    std::memset(a.qs, 1, 32);
    float s;
    ggml_v2_vec_dot_q4_2_q8_0_v2(32, &s, w, &a);
    EXPECT_EQ(s, 48.0f);
}

// The high nibble of byte 0 is value 16 in the newer layout and value 1 in the legacy one.
TEST_F(VecDotBlocks, TheLayoutDecidesWhichActivationANibbleMeets) {
    ggml_v2_block_q4_0 w;
    w.d = 1.0f;
    std::memset(w.qs, 0x88, 16); // all codes 8: w = 0
    w.qs[0] = 0x98;              // high nibble 9: w = 1
    ggml_v2_block_q8_0 a;
    a.d = 1.0f;
    for (int j = 0; j < 32; ++j) {
        a.qs[j] = int8_t(j);
    }
    float newer, legacy;
    ggml_v2_vec_dot_q4_0_q8_0(32, &newer, &w, &a);
    ggml_v2_vec_dot_q4_0_q8_0_v2(32, &legacy, &w, &a);
    EXPECT_EQ(newer, 16.0f);
    EXPECT_EQ(legacy, 1.0f);
}

TEST_F(VecDotBlocks, AllZeroWeightBlocksContributeNothing) {
    const std::vector<float> zero(64, 0.0f);
    const std::vector<float> a = v2_test::random_row(64, 4);
    for (bool newer : {true, false}) {
        SetQuantsUnshuffled(newer);
        for (ggml_v2_type t : {GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_Q4_1, GGML_V2_TYPE_Q5_0, GGML_V2_TYPE_Q5_1,
                               GGML_V2_TYPE_Q8_0, GGML_V2_TYPE_Q4_2, GGML_V2_TYPE_Q4_3}) {
            const ggml_v2_quantize_fns fns = ggml_v2_get_quantize_fns(t);
            if (!fns.vec_dot_q) {
                continue;
            }
            uint8_t w[128], y[128];
            fns.quantize_row_q_reference(zero.data(), w, 64);
            fns.quantize_row_q_dot(a.data(), y, 64);
            float s = -1.0f;
            fns.vec_dot_q(64, &s, w, y);
            EXPECT_EQ(s, 0.0f) << int(t) << (newer ? " newer" : " legacy");
        }
    }
    SetQuantsUnshuffled(false);
}

} // namespace
