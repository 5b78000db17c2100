// Sigma schedules against their closed forms, the sigma/timestep conversions over the trained
// table, and the denoisers' scalings.
#include "pipeline/denoiser.h"
#include "pipeline/schedule.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

// The context's default: the scaled-linear schedule of the 1.x and 2.x models.
std::shared_ptr<DiscreteSchedule> trained_schedule() {
    auto  s = std::make_shared<DiscreteSchedule>();
    float alphas[TIMESTEPS];
    calculate_alphas_cumprod(alphas, 0.00085f, 0.012f, TIMESTEPS);
    // Sigmas and log sigmas are both derived from these alphas, so the three tables describe the
    // same noise level at each index.
    set_schedule_tables(*s, alphas);
    return s;
}

// Recomputes the running product in double, so that rounding gathered by the float version shows
// up as a difference.
TEST(Schedule, AlphasCumprodFollowsItsClosedForm) {
    float alphas[TIMESTEPS];
    calculate_alphas_cumprod(alphas, 0.00085f, 0.012f, TIMESTEPS);
    EXPECT_FLOAT_EQ(alphas[0], 0.99915f);
    double product = 1.0;
    for (int i = 0; i < TIMESTEPS; ++i) {
        // The square root of beta, not beta itself, is linear in i: r * r runs from 0.00085 at i =
        // 0 to 0.012 at the last index. The first product is therefore 1 - 0.00085 = 0.99915.
        const double r = std::sqrt(0.00085) + (std::sqrt(0.012) - std::sqrt(0.00085)) * i / (TIMESTEPS - 1);
        product *= 1.0 - r * r;
        ASSERT_NEAR(alphas[i], product, 1e-5 * product + 1e-7) << "i " << i;
        if (i > 0) {
            // Strictly falling alphas mean strictly rising sigmas, which gives each sigma a single
            // timestep to map back to.
            ASSERT_LT(alphas[i], alphas[i - 1]);
        }
    }
}

TEST(Schedule, TablesHoldSigmaAndItsLogarithm) {
    const auto s = trained_schedule();
    for (int i = 0; i < TIMESTEPS; ++i) {
        const double a = s->alphas_cumprod[i];
        // The tolerance is relative because sigmas span about 0.03 to 14.6; the logarithms below
        // stay within a few units, so an absolute one serves there.
        ASSERT_NEAR(s->sigmas[i], std::sqrt((1 - a) / a), 1e-5 * s->sigmas[i]);
        ASSERT_NEAR(s->log_sigmas[i], std::log(s->sigmas[i]), 1e-6);
    }
    EXPECT_NEAR(s->sigmas[999], 14.6146, 1e-3);
    EXPECT_NEAR(s->sigmas[0], 0.0292, 1e-4);
}

TEST(Schedule, TrainedSigmaMapsBackToItsTimestep) {
    const auto s = trained_schedule();
    for (int j = 0; j < TIMESTEPS; ++j) {
        // Exact equality: a sigma taken from the table must give its whole index, with no rounding
        // left over from interpolation.
        ASSERT_EQ(s->sigma_to_timestep(s->sigmas[j]), (float) j) << "j " << j;
    }
    // Sigmas beyond either end are held at the first or last timestep instead of being
    // extrapolated.
    EXPECT_EQ(s->sigma_to_timestep(s->sigmas[999] * 2.0f), 999.0f);
    EXPECT_EQ(s->sigma_to_timestep(s->sigmas[0] * 0.5f), 0.0f);
}

// Between two entries the logarithms are mixed, not the sigmas: t = 250.5 has weight 0.5 and gives
// the geometric mean of entries 250 and 251. For a whole t, lo equals hi and the entry itself
// comes back.
TEST(Schedule, TimestepToSigmaInterpolatesLogSigmas) {
    const auto s = trained_schedule();
    for (float t : {0.0f, 1.0f, 250.5f, 500.25f, 998.75f, 999.0f}) {
        const int    lo   = (int) std::floor(t);
        const int    hi   = (int) std::ceil(t);
        const double w    = t - lo;
        const double want = std::exp((1 - w) * s->log_sigmas[lo] + w * s->log_sigmas[hi]);
        EXPECT_NEAR(s->timestep_to_sigma(t), want, 1e-5 * want) << "t " << t;
        // The way back is only near t, since the sigma has passed through a float exponential and
        // logarithm.
        EXPECT_NEAR(s->sigma_to_timestep(s->timestep_to_sigma(t)), t, 2e-3) << "t " << t;
    }
    // Outside the table the ends hold.
    EXPECT_EQ(s->timestep_to_sigma(-0.25f), s->timestep_to_sigma(0.0f));
    EXPECT_EQ(s->timestep_to_sigma(1200.0f), s->timestep_to_sigma(999.0f));
    // NaN compares false with any bound and has no valid table index, so it is expected to land on
    // the first entry.
    EXPECT_EQ(s->timestep_to_sigma(NAN), s->timestep_to_sigma(0.0f));
}

// The spacing is 999 / (n - 1), and the counts are picked to make it whole: 333 for 4 steps, 111
// for 10. Each timestep then falls on a table entry and needs no interpolation. A single step
// takes 999 alone.
struct discrete_case {
    uint32_t           n;
    std::vector<float> timesteps; // exact on the float grid
};

void PrintTo(const discrete_case & c, std::ostream * os) { *os << "steps" << c.n; }

class DiscreteSigmas : public testing::TestWithParam<discrete_case> {};

TEST_P(DiscreteSigmas, EvenlySpacedTrainedTimesteps) {
    const auto               s   = trained_schedule();
    const std::vector<float> got = s->get_sigmas(GetParam().n);
    const auto &             ts  = GetParam().timesteps;
    // The extra entry is the closing 0, the noise level at which sampling ends.
    ASSERT_EQ(got.size(), ts.size() + 1);
    for (size_t i = 0; i < ts.size(); ++i) {
        EXPECT_NEAR(got[i], s->sigmas[(int) ts[i]], 2e-6f * s->sigmas[(int) ts[i]]) << "i " << i;
    }
    EXPECT_EQ(got.back(), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Schedule, DiscreteSigmas,
                         testing::Values(discrete_case{1, {999}}, discrete_case{2, {999, 0}},
                                         discrete_case{4, {999, 666, 333, 0}},
                                         discrete_case{10, {999, 888, 777, 666, 555, 444, 333, 222, 111, 0}}),
                         test_names::param_name);

// No steps gives no list at all, not even the closing 0; the Karras schedule differs here and
// returns that 0.
TEST(Schedule, DiscreteOfZeroStepsIsEmpty) {
    EXPECT_TRUE(trained_schedule()->get_sigmas(0).empty());
}

TEST(Schedule, DiscreteListsDecreaseForEveryStepCount) {
    // The last step's 999 - (n - 1) * step may round below 0; it must still read the table's end.
    const auto s = trained_schedule();
    // Starts at 2 because a single step sits at timestep 999, not at the table's low end. Counts
    // above 1000 make the spacing less than one timestep, for example 999 / 1499 at n = 1500.
    for (uint32_t n = 2; n <= 1500; ++n) {
        const std::vector<float> sig = s->get_sigmas(n);
        ASSERT_EQ(sig.size(), n + 1);
        EXPECT_NEAR(sig[n - 1], s->sigmas[0], 1e-4f * s->sigmas[0]) << "n " << n;
        for (uint32_t i = 0; i < n; ++i) {
            ASSERT_TRUE(std::isfinite(sig[i])) << "n " << n;
            // At i = n - 1 this compares with the closing 0, so the whole list is covered.
            ASSERT_GE(sig[i], sig[i + 1]) << "n " << n << " i " << i;
        }
    }
}

// The range is 10 down to 0.1 with an exponent of 7; these defaults belong to the schedule and do
// not come from the trained table.
TEST(Schedule, KarrasFollowsItsClosedForm) {
    KarrasSchedule k;
    const std::vector<float> two = k.get_sigmas(2);
    ASSERT_EQ(two.size(), 3u);
    EXPECT_NEAR(two[0], 10.0f, 1e-4f);
    EXPECT_NEAR(two[1], 0.1f, 1e-6f);
    EXPECT_EQ(two[2], 0.0f);

    for (uint32_t n : {3u, 7u, 20u}) {
        const std::vector<float> sig = k.get_sigmas(n);
        ASSERT_EQ(sig.size(), n + 1);
        for (uint32_t i = 0; i < n; ++i) {
            const double hi = std::pow(10.0, 1.0 / 7), lo = std::pow(0.1, 1.0 / 7);
            // Even steps between the seventh roots, raised back to the seventh power. For n = 3
            // the middle root is about 1.0546 and the sigma about 1.45, far below the 5.05 that
            // even spacing of the sigmas would give.
            const double want = std::pow(hi + (double) i / (n - 1) * (lo - hi), 7.0);
            EXPECT_NEAR(sig[i], want, 1e-5 * want) << "n " << n << " i " << i;
        }
        EXPECT_EQ(sig[n], 0.0f);
    }
    EXPECT_EQ(k.get_sigmas(0), std::vector<float>{0.0f});
    // The closed form divides by n - 1, which would be 0 / 0 here, so a single step needs its own
    // result.
    const std::vector<float> one = k.get_sigmas(1); // one step from sigma_max
    ASSERT_EQ(one.size(), 2u);
    EXPECT_NEAR(one[0], 10.0f, 1e-4f);
    EXPECT_EQ(one[1], 0.0f);
}


class Scalings : public testing::TestWithParam<float> {};

// Noise prediction gives two factors, for the network's output and its input; velocity prediction
// puts a factor for the noisy image before them. At sigma 1 they are -1 and 0.7071, against 0.5,
// -0.7071 and 0.7071.
TEST_P(Scalings, NoiseAndVelocityPrediction) {
    const double s = GetParam();
    const double n = std::sqrt(s * s + 1.0);

    CompVisDenoiser          eps;
    const std::vector<float> e = eps.get_scalings(GetParam());
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0], -GetParam());
    EXPECT_NEAR(e[1], 1.0 / n, 1e-7);

    CompVisVDenoiser         v;
    const std::vector<float> vs = v.get_scalings(GetParam());
    ASSERT_EQ(vs.size(), 3u);
    EXPECT_NEAR(vs[0], 1.0 / (n * n), 1e-7);
    EXPECT_NEAR(vs[1], -s / n, 1e-6);
    EXPECT_NEAR(vs[2], 1.0 / n, 1e-7);
}

// The outer values are the ends of the trained table.
INSTANTIATE_TEST_SUITE_P(Denoiser, Scalings, testing::Values(0.0292f, 0.5f, 1.0f, 3.0f, 14.6146f),
                         test_names::param_name);

// With no noise the image is kept whole and the network's output has weight 0. A negative zero in
// the middle would also compare equal.
TEST(Denoiser, VelocityAtZeroSigmaPassesTheInput) {
    CompVisVDenoiser v;
    EXPECT_EQ(v.get_scalings(0.0f), (std::vector<float>{1.0f, 0.0f, 1.0f}));
}

TEST(Denoiser, DefaultsToDataSigmaOneOverADiscreteSchedule) {
    CompVisDenoiser d;
    EXPECT_EQ(d.sigma_data, 1.0f);
    EXPECT_NE(std::dynamic_pointer_cast<DiscreteSchedule>(d.schedule), nullptr);
    // The schedule can be replaced on an existing denoiser; the shared pointer releases the old
    // one. Two steps give two sigmas and the closing 0.
    d.schedule = std::make_shared<KarrasSchedule>();
    EXPECT_EQ(d.schedule->get_sigmas(2).size(), 3u);
}

} // namespace
