// Rounding and scale searches: the edge cases that decide stored levels.
#include "scale-search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Only the ties tell this rule from rounding halves away from zero: 2.5 must give 2 and -0.5 must
// give 0, where std::round gives 3 and -1. The last two inputs lie beside a tie and go to the
// nearer integer.
TEST(NearestInteger, HalvesGoToEven) {
    const float in[] = {0.5f, 1.5f, 2.5f, 3.5f, -0.5f, -1.5f, -2.5f, 7.49f, -7.51f};
    const int out[] = {0, 2, 2, 4, 0, -2, -2, 7, -8};
    for (size_t i = 0; i < sizeof(in) / sizeof(in[0]); ++i) {
        EXPECT_EQ(nearest_integer(in[i]), out[i]) << in[i];
    }
}

TEST(TruncToInt, NonFiniteGivesZero) {
    EXPECT_EQ(trunc_to_int(std::numeric_limits<float>::infinity()), 0);
    EXPECT_EQ(trunc_to_int(-std::numeric_limits<float>::infinity()), 0);
    EXPECT_EQ(trunc_to_int(std::nanf("")), 0);
    // Finite but above the 32-bit maximum 2147483647, where a plain float to int cast is
    // undefined, so it must give 0 just as an infinity does.
    EXPECT_EQ(trunc_to_int(3e9f), 0);
    EXPECT_EQ(trunc_to_int(-7.9f), -7);
    EXPECT_EQ(trunc_to_int(15.99f), 15);
}

TEST(ImportanceWeight, RejectsNegativeAndNonFinite) {
    EXPECT_EQ(importance_weight(-1.0f), 0.0f);
    EXPECT_EQ(importance_weight(std::nanf("")), 0.0f);
    EXPECT_EQ(importance_weight(std::numeric_limits<float>::infinity()), 0.0f);
    EXPECT_EQ(importance_weight(2.5f), 2.5f);
}

TEST(FitRoutines, ZeroGroupGivesZeroScaleAndLevels) {
    float x[32] = {};
    float w[32];
    for (float & v : w) v = 1.0f;
    uint8_t L[32], Laux[32];
    int8_t S[32];
    // Levels start at 7 so that a 0 afterwards proves the routine wrote them; an early return that
    // leaves the array alone would fail. The offset m starts at 1 below for the same reason.
    memset(L, 7, sizeof(L));
    EXPECT_EQ(fit_positive_scale(16, 15, x, w, L), 0.0f);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(L[i], 0);
    float m = 1.0f;
    memset(L, 7, sizeof(L));
    EXPECT_EQ(fit_scale_and_min(32, 15, x, w, L, &m, Laux, -0.9f, 0.05f, 36, false), 0.0f);
    EXPECT_EQ(m, 0.0f);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(L[i], 0);
    memset(S, 7, sizeof(S));
    EXPECT_EQ(fit_symmetric_scale(32, 8, x, S, nullptr), 0.0f);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(S[i], 0);
    // A magnitude that is not zero but negligible must count as a zero group too, giving scale 0
    // and cleared levels.
    x[3] = 1e-16f;
    memset(S, 7, sizeof(S));
    EXPECT_EQ(fit_q3_scale(x, S), 0.0f);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(S[i], 0);
}

TEST(FitScaleAndMin, EqualNegativeValuesGiveOffsetOnly) {
    float x[16], w[16];
    for (int i = 0; i < 16; ++i) {
        x[i] = -0.75f;
        w[i] = 1.0f;
    }
    uint8_t L[16], Laux[16];
    float m = 0.0f;
    // With minimum equal to maximum there is no step to fit, so the whole value sits in the
    // offset. It is returned negated: d * L - m = 0 * 0 - 0.75 gives back -0.75.
    EXPECT_EQ(fit_scale_and_min(16, 3, x, w, L, &m, Laux, -0.5f, 0.1f, 15, true), 0.0f);
    EXPECT_EQ(m, 0.75f);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(L[i], 0);
}

TEST(FitScaleAndMin, ReconstructsALinearRamp) {
    float x[32], w[32];
    for (int i = 0; i < 32; ++i) {
        // The ramp runs from -1 to 0.875 twice, which is 16 distinct values 0.125 apart. The
        // maximum level 15 also allows 16 levels, so d = 0.125 and m = 1 reproduce it exactly and
        // the tolerance only has to cover float rounding.
        x[i] = -1.0f + 0.125f * (float) (i % 16);
        w[i] = 1.0f;
    }
    uint8_t L[32], Laux[32];
    float m = 0.0f;
    const float d = fit_scale_and_min(32, 15, x, w, L, &m, Laux, -0.9f, 0.05f, 36, false);
    for (int i = 0; i < 32; ++i) {
        EXPECT_NEAR(d * (float) L[i] - m, x[i], 1e-5f) << i;
    }
}

TEST(FitSymmetricScale, FirstValueOfLargestMagnitudeFixesSign) {
    float x[32] = {};
    x[0] = 1.0f;
    x[5] = -1.0f;
    x[9] = 0.25f;
    int8_t L[32];
    const float d = fit_symmetric_scale(32, 8, x, L, nullptr);
    // The search may move 1.0 off level -8 (to -7 against 7), but never flips the sign.
    EXPECT_LT(d, 0.0f);
    // Levels are stored plus 8, so a stored level below 8 is negative. Together with a negative d
    // it restores a positive value, for example -0.125 * (0 - 8) = 1.
    EXPECT_LT(L[0], 8);
    EXPECT_GE(L[5], 8);
    EXPECT_NEAR(d * (float) (L[0] - 8), 1.0f, 0.15f);
}

TEST(FitPositiveScale, ZeroWeightsGiveAFiniteScale) {
    float x[16], w[16] = {};
    for (int i = 0; i < 16; ++i) x[i] = 0.1f * (float) (i + 1);
    uint8_t L[16];
    // With all weights 0 both sums of a weighted least-squares ratio are 0, and 0 / 0 would be
    // NaN. A usable positive scale must come back all the same.
    const float d = fit_positive_scale(16, 15, x, w, L);
    EXPECT_TRUE(std::isfinite(d));
    EXPECT_GT(d, 0.0f);
}

TEST(FitPositiveScale, LevelsReconstructWithinHalfAStep) {
    float x[8], w[8];
    for (int i = 0; i < 8; ++i) {
        x[i] = 0.37f * (float) i + 0.05f;
        w[i] = 1.0f + (float) i;
    }
    uint8_t L[8];
    const float d = fit_positive_scale(8, 63, x, w, L);
    for (int i = 0; i < 8; ++i) {
        EXPECT_LE(L[i], 63);
        // The largest value is 2.64, so 63 levels make a step of about 0.042 and the allowed error
        // is about 0.021. The 1e-6 covers float rounding.
        EXPECT_NEAR(d * (float) L[i], x[i], 0.5f * d + 1e-6f);
    }
}

// The lattice search hands in magnitudes of which one may be negated: its level is negative, and
// the returned scale must still be the weighted least-squares scale of the levels it reports.
TEST(FitPositiveScale, NegativeValueKeepsTheScaleOfItsLevels) {
    const float x[8] = {4.0f, 3.0f, 2.0f, 1.0f, 2.0f, 3.0f, 1.0f, -1.0f};
    const float w[8] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1e-4f};
    uint8_t L[8];
    const float d = fit_positive_scale(8, 4, x, w, L);
    double sumlx = 0.0, suml2 = 0.0;
    for (int i = 0; i < 8; ++i) {
        // Level -1 is held in the uint8_t as 255 and has to be read back as signed. With levels
        // equal to the values both sums are 44.0001 and the scale is 1; taking 255 instead would
        // raise suml2 to about 50.5 and pull the ratio down to about 0.87.
        const int l = (int8_t) L[i];
        sumlx += (double) w[i] * x[i] * l;
        suml2 += (double) w[i] * l * l;
    }
    EXPECT_EQ((int8_t) L[7], -1);
    EXPECT_NEAR(d, sumlx / suml2, 1e-6 * (sumlx / suml2));
}

// Weighted values all near -1 (the two outliers weigh nothing) put every weighted level on one
// level; the singular system must not yield a negative scale, and the result must fit the
// weighted values no worse than the first guess of the search does.
TEST(FitScaleAndMin, EqualWeightedLevelsGiveNoNegativeScale) {
    const float x[16] = {-1.01f, -0.99f, -1.01f, -0.98f, -1.01f, -0.99f, -1.01f, -1.0f,
                         -0.98f, -1.0f,  -0.99f, -1.01f, -1.0f,  -1.02f, -4.5f,  1.25f};
    const float w[16] = {0.53f, 0.32f, 0.49f, 0.24f, 0.83f, 0.93f, 0.83f, 0.6f,
                         0.8f,  0.64f, 0.98f, 0.74f, 0.94f, 0.43f, 0.0f,  0.0f};
    uint8_t L[16], Laux[16];
    float m = 0.0f;
    const float d = fit_scale_and_min(16, 15, x, w, L, &m, Laux, -0.9f, 0.05f, 36, false);
    EXPECT_GE(d, 0.0f);
    EXPECT_GE(m, 0.0f);
    // First guess: levels round((x - min) / step) with step (max - min) / 15.
    const float min = -4.5f, step = (1.25f - min) / 15.0f;
    double first = 0.0, got = 0.0;
    for (int i = 0; i < 16; ++i) {
        // This puts each weighted value on level 9, for example (-1.01 + 4.5) / 0.3833 = 9.1,
        // which comes back as 9 * 0.3833 - 4.5 = -1.05. The outliers set the step but add nothing
        // to either error, as their weight is 0.
        const int l = std::min(15, std::max(0, (int) std::lround((x[i] - min) / step)));
        first += w[i] * std::pow(l * step + min - x[i], 2.0);
        got += w[i] * std::pow((double) d * L[i] - m - x[i], 2.0);
    }
    EXPECT_LE(got, first * (1.0 + 1e-5));
}

TEST(CompareIntPairs, OrdersByFirstThenSecond) {
    int32_t p[][2] = {{3, 1}, {1, 9}, {3, 0}, {1, 2}};
    // The element size covers a whole pair, so both numbers move together. qsort promises no order
    // for equal elements, so {3, 0} comes before {3, 1} only if the comparison looks at the second
    // number.
    qsort(p, 4, sizeof(p[0]), compare_int_pairs);
    const int32_t want[][2] = {{1, 2}, {1, 9}, {3, 0}, {3, 1}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(p[i][0], want[i][0]);
        EXPECT_EQ(p[i][1], want[i][1]);
    }
}

} // namespace
