// The spectrogram's transform: the allocation-free recursion must equal the plain one bit for bit,
// both must agree with a double-precision direct DFT, and the tables must hold what they promise.
#include "mel/whisper-fft.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

namespace {

std::vector<float> random_frame(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(n);
    for (float & v : x) {
        v = dist(rng);
    }
    return x;
}

// Direct DFT in double precision: out[2k], out[2k+1] = sum x[n] e^{-2 pi i k n / N}.
std::vector<double> dft_double(const std::vector<float> & x) {
    const int n_count = (int) x.size();
    std::vector<double> out(2 * (size_t) n_count);
    for (int k = 0; k < n_count; k++) {
        double re = 0.0;
        double im = 0.0;
        for (int n = 0; n < n_count; n++) {
            const double angle = 2.0 * M_PI * (double) ((long long) k * n % n_count) / n_count;
            re += x[n] * cos(angle);
            im -= x[n] * sin(angle);
        }
        out[2 * k] = re;
        out[2 * k + 1] = im;
    }
    return out;
}

// Lengths: 1, small odd and even, the standard recursion 400 -> 25, the phase-vocoder 800 (which does
// not divide 400), and even lengths that do not divide 400 either (exact angles all the way down).
class WhisperFftSizes : public ::testing::TestWithParam<int> {};

TEST_P(WhisperFftSizes, FastRecursionMatchesPlainRecursionExactly) {
    const int n = GetParam();
    const std::vector<float> x = random_frame(n, 1234u + n);
    std::vector<float> fast;
    std::vector<float> plain;
    whisper_fft(x.data(), n, fast);
    whisper_fft_ref(x, plain);
    ASSERT_EQ(fast.size(), 2 * (size_t) n);
    ASSERT_EQ(plain.size(), 2 * (size_t) n);
    for (size_t i = 0; i < fast.size(); i++) {
        ASSERT_EQ(fast[i], plain[i]) << "n = " << n << ", value " << i;
    }
}

TEST_P(WhisperFftSizes, AgreesWithDoubleDirectTransform) {
    const int n = GetParam();
    const std::vector<float> x = random_frame(n, 99u + n);
    std::vector<float> out;
    whisper_fft(x.data(), n, out);
    const std::vector<double> expected = dft_double(x);

    // Every output is a sum of n terms bounded by sum |x|; single-precision rounding over the
    // recursion (at most a 25-term direct sum plus five butterfly levels here) stays well within
    // 64 units in the last place of that bound.
    double sum_abs = 0.0;
    for (float v : x) {
        sum_abs += fabs(v);
    }
    const double tol = 64.0 * FLT_EPSILON * sum_abs;
    for (size_t i = 0; i < out.size(); i++) {
        ASSERT_NEAR(out[i], expected[i], tol) << "n = " << n << ", value " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, WhisperFftSizes,
                         ::testing::Values(1, 2, 3, 4, 5, 6, 7, 12, 25, 50, 100, 200, 400, 800, 96, 250),
                         test_names::param_name);

TEST(WhisperFft, TwentyFivePointsAreTheDirectTransform) {
    // 25 is odd: transformed directly from table entries (k*n*16) mod 400.
    const std::vector<float> x = random_frame(25, 7u);
    std::vector<float> out;
    whisper_fft(x.data(), 25, out);
    const whisper_sin_cos_table & table = whisper_sin_cos();
    for (int k = 0; k < 25; k++) {
        float re = 0.0f;
        float im = 0.0f;
        for (int n = 0; n < 25; n++) {
            const int idx = (k * n * 16) % 400;
            re += x[n] * table.cos_vals[idx];
            im += x[n] * table.sin_vals[idx];
        }
        EXPECT_EQ(out[2 * k], re) << k;
        EXPECT_EQ(out[2 * k + 1], -im) << k;
    }
}

TEST(WhisperFft, ImpulseAtZeroIsFlat) {
    std::vector<float> x(400, 0.0f);
    x[0] = 1.0f;
    std::vector<float> out;
    whisper_fft(x.data(), 400, out);
    for (int k = 0; k < 400; k++) {
        EXPECT_EQ(out[2 * k], 1.0f) << k;
        EXPECT_EQ(out[2 * k + 1], 0.0f) << k;
    }
}

TEST(WhisperFft, ZeroLengthGivesNothing) {
    std::vector<float> out(6, 1.0f);
    whisper_fft(nullptr, 0, out);
    EXPECT_TRUE(out.empty());
}

TEST(WhisperFft, TablesHoldSinAndCosOfTheirAngles) {
    const whisper_sin_cos_table & table = whisper_sin_cos();
    EXPECT_EQ(table.sin_vals[0], 0.0f);
    EXPECT_EQ(table.cos_vals[0], 1.0f);
    for (int i = 1; i < WHISPER_SIN_COS_N_COUNT; i++) {
        const float theta = (float) ((double) i * 6.283185307179586 / 400);
        EXPECT_EQ(table.sin_vals[i], sinf(theta)) << i;
        EXPECT_EQ(table.cos_vals[i], cosf(theta)) << i;
    }
    // Twiddles of lengths that divide 400 are table entries; others are computed from the angle.
    float c;
    float s;
    whisper_twiddle(table, 3 + 25 * 7, 25, c, s);
    EXPECT_EQ(c, table.cos_vals[48]);
    EXPECT_EQ(s, table.sin_vals[48]);
    whisper_twiddle(table, 1, 800, c, s);
    EXPECT_EQ(c, cosf((float) (2.0 * M_PI / 800)));
    EXPECT_EQ(s, sinf((float) (2.0 * M_PI / 800)));
}

} // namespace
