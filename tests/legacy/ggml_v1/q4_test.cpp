// The v1 4-bit row formats: layout, the quantisers' rounding, dequantisation, and the dot products
// and multiply-adds against the definitions (exact where integer sums decide, a float ulp bound
// where single-precision additions do).
#include "ggml_v1-impl.h"
#include "test-names.h"
#include "v1-test-context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

float scale_of(const std::vector<uint8_t> & row, int b) {
    float d;
    memcpy(&d, row.data() + 4 * b, 4);
    return d;
}

TEST(V1Q4, ZeroBlockQuantisesToMidNibbles) {
    std::vector<float>   x(32, 0.0f), y(32, 1.0f);
    std::vector<uint8_t> q(20);
    ggml_v1_quantize_row_q4_0(x.data(), q.data(), 32);
    EXPECT_EQ(scale_of(q, 0), 0.0f);
    for (int j = 0; j < 16; ++j) EXPECT_EQ(q[4 + j], 0x88);
    ggml_v1_dequantize_row_q4_0(q.data(), y.data(), 32);
    EXPECT_EQ(y, x);
}

TEST(V1Q4, Q4_0RampUsesTheWholeRange) {
    std::vector<float> x(64);
    for (int k = 0; k < 64; ++k) x[k] = static_cast<float>(k % 32) - 16.0f;
    std::vector<uint8_t> q(40);
    ggml_v1_quantize_row_q4_0(x.data(), q.data(), 64);
    const float d = 16.0f * 0.14285715f;
    EXPECT_EQ(scale_of(q, 0), d);
    EXPECT_EQ(scale_of(q, 1), d);
    EXPECT_EQ(q[8] & 0x0F, 1);   // element 0 (-16), first group after both scales
    EXPECT_EQ(q[8 + 15] >> 4, 15); // element 31 (15)
    std::vector<float> y(64);
    ggml_v1_dequantize_row_q4_0(q.data(), y.data(), 64);
    for (int k = 0; k < 64; ++k) {
        const float steps = y[k] / d;
        EXPECT_NEAR(steps, std::round(steps), 1e-5f) << k;
        EXPECT_LE(std::fabs(steps), 7.0f);
        EXPECT_LE(std::fabs(y[k] - x[k]), d / 2 * 1.0001f) << k;
    }
}

TEST(V1Q4, Q4_1ConstantAndRampBlocks) {
    std::vector<float>   x(32, 3.0f), y(32);
    std::vector<uint8_t> q(24);
    ggml_v1_quantize_row_q4_1(x.data(), q.data(), 32);
    EXPECT_EQ(scale_of(q, 0), 3.0f); // the minimum
    EXPECT_EQ(scale_of(q, 1), 0.0f); // the step
    ggml_v1_dequantize_row_q4_1(q.data(), y.data(), 32);
    EXPECT_EQ(y, x);
    for (int k = 0; k < 32; ++k) x[k] = static_cast<float>(k);
    ggml_v1_quantize_row_q4_1(x.data(), q.data(), 32);
    EXPECT_EQ(scale_of(q, 1), 31.0f * 0.06666667f);
    int last = 0;
    for (int k = 0; k < 32; ++k) {
        const int nib = (q[8 + k / 2] >> (4 * (k % 2))) & 0x0F;
        EXPECT_GE(nib, last);
        last = nib;
    }
    EXPECT_EQ(last, 15);
}

TEST(V1Q4, DotAndMadMatchTheirDefinitions) {
    std::mt19937                          rng(5);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    const int                             n = 96;
    std::vector<float>                    a(n), b(n), fa(n), fb(n);
    for (int i = 0; i < n; ++i) {
        a[i] = u(rng);
        b[i] = u(rng);
    }
    for (bool is_q4_1 : { false, true }) {
        const size_t         bytes = (is_q4_1 ? 24 : 20) * (n / 32);
        std::vector<uint8_t> qa(bytes), qb(bytes);
        const auto quant   = is_q4_1 ? ggml_v1_quantize_row_q4_1 : ggml_v1_quantize_row_q4_0;
        const auto dequant = is_q4_1 ? ggml_v1_dequantize_row_q4_1 : ggml_v1_dequantize_row_q4_0;
        quant(a.data(), qa.data(), n);
        quant(b.data(), qb.data(), n);
        dequant(qa.data(), fa.data(), n);
        dequant(qb.data(), fb.data(), n);
        double ref = 0, mag = 0;
        for (int i = 0; i < n; ++i) {
            ref += static_cast<double>(fa[i]) * fb[i];
            mag += std::fabs(static_cast<double>(fa[i]) * fb[i]);
        }
        float s = 0;
        (is_q4_1 ? ggml_v1_vec_dot_q4_1 : ggml_v1_vec_dot_q4_0)(n, &s, qa.data(), qb.data());
        EXPECT_NEAR(s, ref, 1e-6 * mag) << is_q4_1; // single-precision block sums

        std::vector<float> y(n, 0.5f);
        (is_q4_1 ? ggml_v1_vec_mad_q4_1 : ggml_v1_vec_mad_q4_0)(n, y.data(), qa.data(), -1.25f);
        for (int i = 0; i < n; ++i) {
            ASSERT_NEAR(y[i], 0.5f + fa[i] * -1.25f, 1e-5f * (1 + std::fabs(fa[i]))) << is_q4_1 << " " << i;
        }
    }
    // Rows shorter than one block hold nothing.
    float s = 1.0f;
    ggml_v1_vec_dot_q4_0(31, &s, a.data(), b.data());
    EXPECT_EQ(s, 0.0f);
}

TEST(V1Vec, DotProductsAddTheTailInDouble) {
    auto ctx = make_v1_context(16); // the half tables
    for (int n : { 1, 31, 32, 35, 64, 67 }) {
        std::vector<float>          x(n), y(n);
        std::vector<ggml_v1_fp16_t> hx(n), hy(n);
        double                      ref = 0;
        for (int i = 0; i < n; ++i) {
            x[i]  = 0.25f * static_cast<float>(i % 7) - 0.5f;
            y[i]  = 0.125f * static_cast<float>(i % 5) + 0.25f;
            hx[i] = ggml_v1_fp32_to_fp16(x[i]);
            hy[i] = ggml_v1_fp32_to_fp16(y[i]);
            ref += static_cast<double>(x[i]) * y[i];
        }
        float s = 0, h = 0;
        ggml_v1_vec_dot_f32(n, &s, x.data(), y.data());
        ggml_v1_vec_dot_f16(n, &h, hx.data(), hy.data());
        EXPECT_EQ(s, static_cast<float>(ref)) << n; // short binary fractions: every sum is exact
        EXPECT_EQ(h, static_cast<float>(ref)) << n;
    }
}

// The block sums are exact integers and the scalings fixed: the vector kernel must agree bit for bit
// with the definition written out.
TEST(V1Q4, Q4_0DotIsExactPerBlock) {
    std::mt19937                          rng(11);
    std::uniform_real_distribution<float> u(-5.0f, 5.0f);
    const int                             n = 256, nb = n / 32;
    std::vector<float>                    a(n), b(n);
    for (int i = 0; i < n; ++i) {
        a[i] = u(rng);
        b[i] = u(rng);
    }
    std::vector<uint8_t> qa(20 * nb), qb(20 * nb);
    ggml_v1_quantize_row_q4_0(a.data(), qa.data(), n);
    ggml_v1_quantize_row_q4_0(b.data(), qb.data(), n);
    float ref = 0.0f;
    for (int blk = 0; blk < nb; ++blk) {
        int isum = 0;
        for (int k = 0; k < 32; ++k) {
            const int xa = (qa[4 * nb + 16 * blk + k / 2] >> (4 * (k % 2))) & 0x0F;
            const int xb = (qb[4 * nb + 16 * blk + k / 2] >> (4 * (k % 2))) & 0x0F;
            isum += (xa - 8) * (xb - 8);
        }
        ref += static_cast<float>(isum) * scale_of(qa, blk) * scale_of(qb, blk);
    }
    float s = 0.0f;
    ggml_v1_vec_dot_q4_0(n, &s, qa.data(), qb.data());
    EXPECT_EQ(s, ref);
}

// Blocks whose range is subnormal: quantisation does not depend on a power-of-two scale of the
// block, so the nibbles must be those of the same block scaled up, and the values come back within
// half a step.
struct tiny_block_case {
    const char * name;
    bool         is_q4_1;
    float        base;  // added to every element
    float        slope; // element k is base + slope * (k - 16)
};
TEST_ROW_NAME(tiny_block_case, name)

const tiny_block_case k_tiny_blocks[] = {
    { "q4_0_ramp_around_zero", false, 0.0f, 1e-39f },
    { "q4_0_ramp_of_normal_size", false, 0.0f, 1e-39f * 1e9f },
    { "q4_1_ramp_on_a_small_offset", true, 1e-34f, 1e-40f },
    { "q4_1_ramp_around_zero", true, 0.0f, 1e-39f },
};

class V1Q4Tiny : public testing::TestWithParam<tiny_block_case> {};

TEST_P(V1Q4Tiny, QuantisesLikeTheBlockScaledUp) {
    const tiny_block_case & c = GetParam();
    const float             up = 18446744073709551616.0f; // 2^64
    std::vector<float>      x(32), x_up(32), y(32);
    for (int k = 0; k < 32; ++k) {
        x[k]    = c.base + c.slope * static_cast<float>(k - 16);
        x_up[k] = x[k] * up;
    }
    const size_t         groups = c.is_q4_1 ? 8 : 4;
    std::vector<uint8_t> q(groups + 16), q_up(groups + 16);
    const auto quant   = c.is_q4_1 ? ggml_v1_quantize_row_q4_1 : ggml_v1_quantize_row_q4_0;
    const auto dequant = c.is_q4_1 ? ggml_v1_dequantize_row_q4_1 : ggml_v1_dequantize_row_q4_0;
    quant(x.data(), q.data(), 32);
    quant(x_up.data(), q_up.data(), 32);
    for (size_t j = groups; j < q.size(); ++j) {
        ASSERT_EQ(q[j], q_up[j]) << "byte " << j;
    }
    dequant(q.data(), y.data(), 32);
    double lo = x[0], hi = x[0], amax = 0;
    for (float v : x) {
        lo   = std::min(lo, static_cast<double>(v));
        hi   = std::max(hi, static_cast<double>(v));
        amax = std::max(amax, std::fabs(static_cast<double>(v)));
    }
    const double step = c.is_q4_1 ? (hi - lo) / 15 : amax / 7;
    for (int k = 0; k < 32; ++k) {
        // Ties may round down (the factor is just below 7 or 15); a subnormal step keeps fewer
        // digits: allow a few of its units over half a step.
        EXPECT_LE(std::fabs(y[k] - static_cast<double>(x[k])), step * 0.5 * (1 + 1e-5) + 16 * 1.4e-45) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, V1Q4Tiny, testing::ValuesIn(k_tiny_blocks), test_names::param_name);

using V1VecDeathTest = testing::Test;

TEST_F(V1VecDeathTest, HalfMultiplyAddNeedsWholeSteps) {
    auto ctx = make_v1_context(16); // the half tables
    std::vector<ggml_v1_fp16_t> y(48, 0), x(48, 0x3C00);
    ggml_v1_vec_mad_f16(64 - 32, y.data(), x.data(), 2.0f);
    EXPECT_EQ(ggml_v1_fp16_to_fp32(y[0]), 2.0f);
    EXPECT_DEATH(ggml_v1_vec_mad_f16(48, y.data(), x.data(), 1.0f), "GGML_V1_ASSERT: .*: false");
}

} // namespace

namespace {

// Blocks with one not-a-number or infinite value among finite ones. Its own code is not fixed, but
// the block is quantised without undefined conversions and every other value keeps the code the
// formulas give: the range searches pass over not-a-number, and an infinite range makes id 0.
struct nonfinite_block_case {
    const char * name;
    bool is_q4_1;
    float value;
};
TEST_ROW_NAME(nonfinite_block_case, name)

const nonfinite_block_case k_nonfinite_blocks[] = {
    {"q4_0_nan", false, NAN},
    {"q4_0_inf", false, INFINITY},
    {"q4_0_minus_inf", false, -INFINITY},
    {"q4_1_nan", true, NAN},
    {"q4_1_inf", true, INFINITY},
};

class V1Q4NonFinite : public testing::TestWithParam<nonfinite_block_case> {};

TEST_P(V1Q4NonFinite, OtherValuesKeepTheirCodes) {
    const nonfinite_block_case & c = GetParam();
    std::vector<float> x(32);
    for (int k = 0; k < 32; ++k) x[k] = 0.25f * static_cast<float>(k) - 3.0f;
    const int at = 11;
    x[at] = c.value;
    std::vector<uint8_t> q(24);
    if (c.is_q4_1) {
        ggml_v1_quantize_row_q4_1(x.data(), q.data(), 32);
    } else {
        ggml_v1_quantize_row_q4_0(x.data(), q.data(), 32);
    }
    // The formulas, over the finite values (comparisons with not-a-number are false).
    float amax = 0.0f, min = 3.4028235e38f, max = -3.4028235e38f;
    for (float v : x) {
        amax = std::fmax(amax, std::fabs(v));
        min  = v < min ? v : min;
        max  = v > max ? v : max;
    }
    const float range = max - min;
    const float id    = c.is_q4_1 ? (range * 0.06666667f != 0.0f ? 14.999999f / range : 0.0f)
                                  : (amax * 0.14285715f != 0.0f ? 6.9999995f / amax : 0.0f);
    const uint8_t * groups = q.data() + (c.is_q4_1 ? 8 : 4);
    for (int k = 0; k < 32; ++k) {
        if (k == at) continue;
        const float v    = c.is_q4_1 ? (x[k] - min) * id : x[k] * id;
        const int   want = static_cast<int>(std::trunc(v + std::copysign(0.49999997f, v))) + (c.is_q4_1 ? 0 : 8);
        EXPECT_EQ((groups[k / 2] >> (4 * (k % 2))) & 0x0F, want & 0x0F) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, V1Q4NonFinite, testing::ValuesIn(k_nonfinite_blocks), test_names::param_name);

} // namespace
