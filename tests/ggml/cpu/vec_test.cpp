// Vector kernels against plain loops, on the vector wrapper and the width-1 one: the row lengths
// straddle a register (7, 8, 9) and a 4-register step (31, 32, 33).
#include "vec.h"
#include "ggml-base.h"
#include "ggml-quants-float.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

std::vector<float> random_row(int n, unsigned seed, float lo = -2.0f, float hi = 2.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float & x : v) {
        x = d(rng);
    }
    return v;
}

class VecLengths : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override { ggml_fp16_table_init(); }
};

// Reordered single-precision sums differ from a double sum by about n ulps of the sum of |x*y|.
double dot_tolerance(int n, const std::vector<float> & x, const std::vector<float> & y) {
    double mag = 0;
    for (int i = 0; i < n; ++i) {
        mag += std::fabs((double) x[i] * y[i]);
    }
    return 1e-6 * (n + 1) * mag + 1e-30;
}

TEST_P(VecLengths, DotProductsMatchDoubleSum) {
    const int n = GetParam();
    const std::vector<float> x = random_row(n, 1), y = random_row(n, 2);
    std::vector<ggml_fp16_t> xh(n), yh(n);
    std::vector<ggml_bf16_t> xb(n), yb(n);
    double ref = 0, ref_h = 0, ref_b = 0;
    for (int i = 0; i < n; ++i) {
        ref += (double) x[i] * y[i];
        xh[i] = ggml_fp32_to_fp16(x[i]);
        yh[i] = ggml_fp32_to_fp16(y[i]);
        ref_h += (double) ggml_fp16_to_fp32(xh[i]) * ggml_fp16_to_fp32(yh[i]);
        xb[i] = ggml_fp32_to_bf16(x[i]);
        yb[i] = ggml_fp32_to_bf16(y[i]);
        ref_b += (double) ggml_bf16_to_fp32(xb[i]) * ggml_bf16_to_fp32(yb[i]);
    }
    const double tol = dot_tolerance(n, x, y);
    float s = -1;
    ggml_vec_dot_f32(n, &s, 0, x.data(), 0, y.data(), 0, 1);
    EXPECT_NEAR(s, ref, tol);
    EXPECT_NEAR(ggml_vec_dot_f32_scalar(n, x.data(), y.data()), ref, tol);
    ggml_vec_dot_f16(n, &s, 0, xh.data(), 0, yh.data(), 0, 1);
    EXPECT_NEAR(s, ref_h, tol);
    EXPECT_NEAR(ggml_vec_dot_f16_scalar(n, xh.data(), yh.data()), ref_h, tol);
    ggml_vec_dot_bf16(n, &s, 0, xb.data(), 0, yb.data(), 0, 1);
    EXPECT_NEAR(s, ref_b, tol);
    EXPECT_NEAR(ggml_vec_dot_bf16_scalar(n, xb.data(), yb.data()), ref_b, tol);
}

// The polynomial exponential is within a few ulps of the library's over the whole range, on both
// wrappers, and the vector form equals the scalar one lane by lane (same operations, same order).
TEST_P(VecLengths, SoftMaxRowMatchesLibraryExp) {
    const int n = GetParam();
    const std::vector<float> x = random_row(n, 3, -90.0f, 10.0f);
    std::vector<float> y(n, -1.0f), ys(n, -1.0f);
    const ggml_float sum = vec::soft_max<simd::native>(n, y.data(), x.data(), 10.0f);
    const ggml_float sum_s = vec::soft_max<simd::scalar>(n, ys.data(), x.data(), 10.0f);
    double ref_sum = 0;
    for (int i = 0; i < n; ++i) {
        const float e = expf(x[i] - 10.0f);
        ref_sum += e;
        EXPECT_NEAR(y[i], e, 4e-7f * e + 1e-44f) << i;
        if (i < n - n % simd::native::width) { // the vector tail takes the library's expf
            EXPECT_EQ(y[i], ys[i]) << i;
        }
    }
    EXPECT_NEAR(sum, ref_sum, 1e-6 * ref_sum);
    EXPECT_NEAR(sum_s, ref_sum, 1e-6 * ref_sum);
}

// The sum of a soft-max row in its fixed order: each register's exponentials folded as
// ((0+4)+(2+6))+((1+5)+(3+7)) in single precision and added to a double in register order, then
// the tail's values one by one; the row's lengths reach past several eight-register steps.
TEST(VecSoftMax, SumAddsEachRegistersFoldInOrder) {
    constexpr int W = simd::native::width;
    for (int n : {0, 5, 8, 63, 64, 65, 71, 72, 127, 128, 129, 200, 512, 513, 1000}) {
        const std::vector<float> x = random_row(n, 9, -30.0f, 2.0f);
        std::vector<float> y(n, -1.0f);
        const ggml_float sum = vec::soft_max<simd::native>(n, y.data(), x.data(), 2.0f);
        double ref = 0.0;
        int i = 0;
        for (; i + W <= n; i += W) {
            const float * e = y.data() + i;
            ref += W == 8 ? (double) (((e[0] + e[4]) + (e[2] + e[6])) + ((e[1] + e[5]) + (e[3] + e[7]))) : (double) e[0];
        }
        for (; i < n; ++i) {
            ref += (double) y[i];
        }
        EXPECT_EQ(0, std::memcmp(&sum, &ref, sizeof(ref))) << "n " << n << ": " << sum << " vs " << ref;
    }
}

TEST_P(VecLengths, SiluMatchesFormula) {
    const int n = GetParam();
    const std::vector<float> x = random_row(n, 4, -20.0f, 20.0f);
    std::vector<float> y(n), ys(n);
    vec::silu<simd::native>(n, y.data(), x.data());
    vec::silu<simd::scalar>(n, ys.data(), x.data());
    for (int i = 0; i < n; ++i) {
        const float ref = x[i] / (1.0f + expf(-x[i]));
        EXPECT_NEAR(y[i], ref, 1e-6f * std::fabs(ref) + 1e-30f) << i;
        EXPECT_NEAR(ys[i], ref, 1e-6f * std::fabs(ref) + 1e-30f) << i;
    }
}

// -inf gives -0 (the function's limit, and its value from about -88 down) on the vector path, its
// tail and the width-1 wrapper alike; +inf gives +inf and NaN stays NaN.
TEST_P(VecLengths, SiluAtTheInfinities) {
    const int n = GetParam();
    std::vector<float> x = random_row(n, 11, -20.0f, 20.0f);
    for (int i = 0; i < n; i += 3) {
        x[i] = (i / 3) % 3 == 0 ? -INFINITY : (i / 3) % 3 == 1 ? INFINITY : NAN;
    }
    std::vector<float> y(n), ys(n);
    vec::silu<simd::native>(n, y.data(), x.data());
    vec::silu<simd::scalar>(n, ys.data(), x.data());
    for (int i = 0; i < n; ++i) {
        for (float got : {y[i], ys[i]}) {
            if (std::isnan(x[i])) {
                EXPECT_TRUE(std::isnan(got)) << i;
            } else if (x[i] == -INFINITY) {
                EXPECT_EQ(got, 0.0f) << i;
                EXPECT_TRUE(std::signbit(got)) << i;
            } else if (x[i] == INFINITY) {
                EXPECT_EQ(got, INFINITY) << i;
            } else {
                EXPECT_FALSE(std::isnan(got)) << i;
            }
        }
    }
}

TEST_P(VecLengths, ScaledAccumulationOf32Rows) {
    const int n = GetParam();
    const int K = GGML_VEC_MAD_UNROLL;
    const std::vector<float> xs = random_row(n * K, 5), vs = random_row(K, 6);
    std::vector<float> y = random_row(n, 7), ys = y, ref(n);
    for (int i = 0; i < n; ++i) {
        double s = y[i];
        for (int k = 0; k < K; ++k) {
            s += (double) xs[k * n + i] * vs[k];
        }
        ref[i] = (float) s;
    }
    ggml_vec_mad_f32_unroll(n, n * (int) sizeof(float), sizeof(float), y.data(), xs.data(), vs.data());
    vec::mad_f32_unroll<simd::scalar>(n, n * (int) sizeof(float), sizeof(float), ys.data(), xs.data(), vs.data());
    for (int i = 0; i < n; ++i) {
        EXPECT_NEAR(y[i], ref[i], 1e-5f) << i;
        EXPECT_NEAR(ys[i], ref[i], 1e-5f) << i;
    }
}

TEST_P(VecLengths, ElementwiseMapsMatchScalarExactly) {
    const int n = GetParam();
    const std::vector<float> x = random_row(n, 8), y = random_row(n, 9, 0.5f, 2.0f);
    std::vector<float> a(n), b(n);
    vec::div<simd::native>(n, a.data(), x.data(), y.data());
    vec::div<simd::scalar>(n, b.data(), x.data(), y.data());
    EXPECT_TRUE(n == 0 || std::memcmp(a.data(), b.data(), n * sizeof(float)) == 0); // no null to memcmp
    // Both come from one template: the plain quotient (rounded exactly on every path) is the reference.
    for (int i = 0; i < n; ++i) {
        const float q = x[i] / y[i];
        EXPECT_EQ(std::memcmp(&a[i], &q, sizeof(float)), 0) << i << ": " << a[i] << " vs " << q;
    }
    EXPECT_EQ(vec::sum<simd::scalar>(n, x.data()), [&] {
        double s = 0;
        for (float v : x) s += v;
        return s;
    }());
}

INSTANTIATE_TEST_SUITE_P(Lengths, VecLengths, ::testing::Values(0, 1, 7, 8, 9, 31, 32, 33, 100, 1000),
                         test_names::param_name);

// Equal bit patterns (NaN included), which == on floats does not say.
bool same_bits(const std::vector<float> & a, const std::vector<float> & b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// The sixteen-lane rows give the eight-lane results bit for bit, the soft-max sum included, over
// lengths around one and two registers of either width and values that take the exponential's
// slow path (results beyond the normal range), infinities, NaN and signed zeros.
TEST(VecAvx512, ExponentialRowsEqualTheEightLaneForms) {
    if (!vec_has_avx512()) {
        GTEST_SKIP() << "no AVX-512 on this processor";
    }
    const float specials[] = {0.0f, -0.0f, INFINITY, -INFINITY, NAN, 1e-40f, -1e-40f, 88.8f, -88.8f, 103.0f,
                              -104.0f, 150.0f, -150.0f, 1e30f, -1e30f};
    for (int n : {0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 32, 33, 100, 1000, 4099}) {
        for (unsigned seed : {1u, 2u}) {
            std::vector<float> x = random_row(n, seed, -120.0f, 100.0f);
            for (int i = 0; seed == 2 && i < n; i += 3) {
                x[i] = specials[(i / 3) % (sizeof(specials) / sizeof(specials[0]))];
            }
            std::vector<float> y8(n, -1.0f), y16(n, -2.0f);
            vec::silu<simd::native>(n, y8.data(), x.data());
            vec_silu_avx512(n, y16.data(), x.data());
            EXPECT_TRUE(same_bits(y8, y16)) << "silu n " << n << " seed " << seed;

            const float max = 20.0f;
            std::fill(y8.begin(), y8.end(), -1.0f);
            std::fill(y16.begin(), y16.end(), -2.0f);
            const ggml_float s8 = vec::soft_max<simd::native>(n, y8.data(), x.data(), max);
            const ggml_float s16 = vec_soft_max_avx512(n, y16.data(), x.data(), max);
            EXPECT_TRUE(same_bits(y8, y16)) << "soft-max n " << n << " seed " << seed;
            EXPECT_EQ(0, std::memcmp(&s8, &s16, sizeof(s8))) << "soft-max sum n " << n << " seed " << seed;
        }
    }
}

// One to four soft-max rows at once (their sums side by side where the processor has AVX-512):
// every row, in place or not, and its sum have the bits of the one-row step, for lengths around
// one and two registers and past the interleaved steps, and rows of their own maxima.
TEST(VecSoftMaxRows, EveryRowHasTheBitsOfTheOneRowStep) {
    for (int n : {0, 1, 7, 8, 15, 16, 17, 24, 31, 32, 33, 100, 1000, 4099}) {
        for (int k = 1; k <= 4; k++) {
            for (bool in_place : {false, true}) {
                std::vector<std::vector<float>> x(k), want(k), got(k);
                float * y[4];
                const float * xs[4];
                float max[4];
                ggml_float sums[4], want_sums[4];
                for (int r = 0; r < k; r++) {
                    x[r] = random_row(n, 20u + r, -60.0f, 5.0f);
                    max[r] = 1.0f + 2.0f * r;
                    want[r].assign(n, -1.0f);
                    want_sums[r] = ggml_vec_soft_max_f32(n, want[r].data(), x[r].data(), max[r]);
                    got[r] = in_place ? x[r] : std::vector<float>(n, -2.0f);
                    y[r] = got[r].data();
                    xs[r] = in_place ? got[r].data() : x[r].data();
                }
                ggml_vec_soft_max_rows_f32(n, k, y, xs, max, sums);
                for (int r = 0; r < k; r++) {
                    EXPECT_TRUE(same_bits(want[r], got[r])) << "n " << n << ", row " << r << " of " << k;
                    EXPECT_EQ(0, std::memcmp(&sums[r], &want_sums[r], sizeof(ggml_float)))
                        << "sum, n " << n << ", row " << r << " of " << k;
                }
            }
        }
    }
}

// Half rows against several widened columns, as the keys of one head against its query heads:
// every result has the bits of the one-row F16 dot, wherever its row falls (blocks of eight rows
// and the rows after them), for lengths with and without leftovers of the 32-wide step, column
// counts around the eight of one pass, and rows, columns and results at strides of their own.
TEST(VecDotF16Columns, EveryPairHasTheBitsOfTheRowDot) {
    ggml_fp16_table_init();
    for (int n : {0, 32, 40, 64, 96, 128, 160, 200, 256, 512, 1056}) {
        for (int n_rows : {1, 7, 8, 9, 16, 23}) {
            for (int n_cols : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 16}) {
                const size_t bx = (size_t) (n + 24) * sizeof(ggml_fp16_t); // a cache cell holds other heads too
                const size_t by = (size_t) n + 8, bs = (size_t) n_rows + 5;
                const std::vector<float> xv = random_row((int) (bx / 2) * n_rows, 41);
                const std::vector<float> yv = random_row((int) by * n_cols, 42);
                std::vector<ggml_fp16_t> x(xv.size()), yh(yv.size());
                ggml_fp32_to_fp16_row(xv.data(), x.data(), (int64_t) xv.size());
                ggml_fp32_to_fp16_row(yv.data(), yh.data(), (int64_t) yv.size());
                std::vector<float> y(yv.size());
                ggml_fp16_to_fp32_row(yh.data(), y.data(), (int64_t) y.size());
                std::vector<float> s(bs * n_cols, -1.0f);
                ggml_vec_dot_f16_columns(n, n_rows, x.data(), bx, n_cols, y.data(), by, s.data(), bs);
                for (int c = 0; c < n_cols; ++c) {
                    for (int r = 0; r < n_rows; ++r) {
                        float want = 0.0f;
                        ggml_vec_dot_f16(n, &want, 0, x.data() + r * bx / 2, 0, yh.data() + c * by, 0, 1);
                        ASSERT_EQ(0, std::memcmp(&want, &s[r + c * bs], sizeof(float)))
                            << "n " << n << " rows " << n_rows << " columns " << n_cols << " row " << r << " column " << c;
                    }
                    for (size_t r = n_rows; r < bs; ++r) {
                        ASSERT_EQ(s[r + c * bs], -1.0f) << "written past the rows, column " << c;
                    }
                }
            }
        }
    }
}

TEST(VecEdge, DotOfFortyHalfOnesIsForty) {
    ggml_fp16_table_init();
    std::vector<ggml_fp16_t> ones(40, ggml_fp32_to_fp16(1.0f));
    float s = 0;
    ggml_vec_dot_f16(40, &s, 0, ones.data(), 0, ones.data(), 0, 1);
    EXPECT_EQ(s, 40.0f);
}

TEST(VecEdge, EmptyRows) {
    float s = 5;
    ggml_vec_dot_f32(0, &s, 0, nullptr, 0, nullptr, 0, 1);
    EXPECT_EQ(s, 0.0f);
    EXPECT_EQ(ggml_vec_soft_max_f32(0, nullptr, nullptr, 0.0f), 0.0);
}

TEST(VecEdge, SoftMaxOfTheMaximumIsOneAndFarBelowIsZero) {
    std::vector<float> x(9, -200.0f), y(9);
    x[3] = 0.0f;
    x[8] = -200.0f; // the scalar tail
    const ggml_float sum = ggml_vec_soft_max_f32(9, y.data(), x.data(), 0.0f);
    EXPECT_EQ(y[3], 1.0f);
    EXPECT_EQ(y[0], 0.0f);
    EXPECT_EQ(y[8], 0.0f);
    EXPECT_GE(sum, 1.0);
}

TEST(VecEdge, MadWithZeroStridesAddsTheFirstRow32Times) {
    const int n = 40;
    std::vector<float> x(n, 0.5f), y(n, 1.0f);
    const float v = 2.0f;
    ggml_vec_mad_f32_unroll(n, 0, 0, y.data(), x.data(), &v);
    for (float e : y) {
        EXPECT_EQ(e, 1.0f + 32 * 0.5f * 2.0f);
    }
}

// Bit patterns of floats (the width-1 wrapper's casts).
uint32_t float_bits(float f) { return simd::scalar::bits(f); }
float from_float_bits(uint32_t u) { return simd::scalar::from_bits(u); }

// The eight-lane exponential as its definition states it, one value at a time: a·log2 e rounded
// through 1.5·2^23, the argument reduced by n·ln 2 in two parts, 2^n built in the exponent bits,
// the degree-5 polynomial, and for 126 < |n| the power split in two factors (|n| > 192 saturates).
float reference_expf(float a) {
    const float S = 0x1.8p23f;
    const float z = std::fma(a, 0x1.715476p+0f, S);
    const float n = z - S;
    const float b = std::fma(-n, 0x1.7f7d1cp-20f, std::fma(-n, 0x1.62e4p-1f, a));
    const uint32_t e = float_bits(z) << 23;
    const float k = from_float_bits(e + float_bits(1.0f));
    const float u = b * b;
    const float j = std::fma(std::fma(std::fma(0x1.0e402p-7f, b, 0x1.573e2ep-5f), u, std::fma(0x1.555e66p-3f, b, 0x1.fffdb6p-2f)),
                             u, 0x1.ffffecp-1f * b);
    if (!(std::fabs(n) > 126.0f)) {
        return std::fma(j, k, k);
    }
    const uint32_t g = n <= 0.0f ? 0x82000000u : 0u;
    const float s1 = from_float_bits(g + 0x7f000000u);
    const float s2 = from_float_bits(e - g);
    return std::fabs(n) > 192.0f ? s1 * s1 : std::fma(s2, j, s2) * s1;
}

// The soft-max row's registers and SiLU's take every lane's exponential bit for bit from the
// definition: the ordinary range, results below and above the normal floats (126 < |n| <= 192)
// and the saturated ones, in registers that mix the paths and in registers of one path.
TEST(VecEdge, ExponentialHasTheBitsOfItsDefinition) {
    constexpr int W = simd::native::width;
    std::vector<float> x;
    for (float a = -200.0f; a < 200.0f; a += 0.37f) x.push_back(a);
    for (float a : {-150.0f, -133.0f, -120.0f, -104.0f, -103.0f, -100.0f, -89.0f, -88.5f, -87.4f, 88.5f, 88.7f, 88.8f,
                    89.0f, 120.0f, 133.0f, 150.0f}) {
        for (int l = 0; l < W; ++l) x.push_back(a + 0.125f * l);
    }
    for (float a : {0.0f, -0.0f, 1e-30f, -1e-30f, 1e-40f, INFINITY, -INFINITY, 1e30f, -1e30f}) x.push_back(a);
    x.resize(x.size() - x.size() % W); // registers only: the tail takes the library's expf
    const int n = (int) x.size();
    std::vector<float> y(n), neg(n), s(n);
    vec::soft_max<simd::native>(n, y.data(), x.data(), 0.0f);
    for (int i = 0; i < n; ++i) neg[i] = -x[i];
    vec::silu<simd::native>(n, s.data(), neg.data());
    for (int i = 0; i < n; ++i) {
        const float e = reference_expf(x[i]);
        ASSERT_EQ(float_bits(y[i]), float_bits(e)) << "exp(" << x[i] << "): " << y[i] << " vs " << e;
        // silu(-x) = -x / (1 + e^x), and -0 at -inf
        const float want = neg[i] == -INFINITY ? -0.0f : neg[i] / (1.0f + e);
        ASSERT_EQ(float_bits(s[i]), float_bits(want)) << "silu(" << neg[i] << "): " << s[i] << " vs " << want;
    }
}

// The exponential's slow path: beyond the normal range of 2^n the result overflows or flushes.
TEST(VecEdge, ExponentialSaturates) {
    for (float a : {-200.0f, -100.0f, -88.0f, 88.0f, 100.0f, 200.0f}) {
        float in[8], out[8], outs;
        for (float & v : in) v = a;
        simd::avx2::store(out, simd::expf<simd::avx2>(simd::avx2::load(in)));
        outs = simd::expf<simd::scalar>(a);
        const float ref = expf(a);
        EXPECT_EQ(out[0], outs) << a;
        if (std::isinf(ref) || ref == 0.0f) {
            EXPECT_EQ(out[0], ref) << a;
        } else {
            EXPECT_NEAR(out[0], ref, 4e-7f * ref) << a;
        }
    }
}

} // namespace

namespace {

// The portable rounding to half agrees with the processor's on a spread of patterns that covers
// every exponent, both signs, subnormal results, ties, overflow and NaN payloads.
TEST(SimdScalar, HalfRoundingMatchesF16C) {
    for (uint64_t u = 0; u < (1ull << 32); u += 4093) {
        const uint32_t bits = (uint32_t) u;
        float f;
        std::memcpy(&f, &bits, sizeof(f));
        uint16_t h;
        simd::scalar::store_f16(&h, f);
        ASSERT_EQ(h, ggml_compute_fp32_to_fp16(f)) << std::hex << bits;
    }
    for (float f : {65504.0f, 65519.0f, 65520.0f, 0x1p-24f, 0x1.8p-24f, 0x1p-25f, 0x1.000002p-25f, 2049.0f, 2051.0f}) {
        uint16_t h;
        simd::scalar::store_f16(&h, f);
        EXPECT_EQ(h, ggml_compute_fp32_to_fp16(f)) << f;
    }
}

} // namespace
