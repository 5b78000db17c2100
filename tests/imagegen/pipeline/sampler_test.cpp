// The samplers against a network stand-in whose answer is exact: the denoiser of Gaussian data
// N(mu, s^2) per element, predicting noise or velocity, with mu read from the conditioning's
// context. Deterministic samplers must reach the closed-form end of the probability-flow ODE with
// their order of accuracy; ancestral ones must give the right moments; guidance, progress counts
// and refusals are checked on the same stand-in.
#include "pipeline/sampler.h"

#include "test-names.h"
#include "util/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// A work context; progress stays off the test output unless a test turns it on.
struct host {
    // Owns every tensor made in it, the samplers' results included, so results must be read before
    // the host ends.
    ggml_context * ctx;
    // no_alloc is false, so tensor data also comes out of these bytes and nothing is given back
    // before the destructor. Tests with large latents or many steps have to ask for more than the
    // default 64 MiB.
    explicit host(size_t bytes = 64 << 20) {
        ctx = ggml_init({bytes, nullptr, false});
        set_sd_quiet(true);
    }
    ~host() { ggml_free(ctx); }
};

// Does not check the type: the tensor must be F32 and hold its data in host memory.
float * f32(ggml_tensor * t) {
    return (float *) t->data;
}

ggml_tensor * scalar(ggml_context * ctx, float value) {
    ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    f32(t)[0]       = value;
    return t;
}

// The exact denoiser of N(mu, s^2) data at noise level sigma: mu + s^2 / (s^2 + sigma^2) (x - mu).
struct gaussian_stand_in {
    double s          = 0.5;
    // Must match the denoiser in use: true with CompVisVDenoiser, false with CompVisDenoiser.
    bool   v_form     = false;
    // Counts network passes. The tests hand the object over through std::ref, so the count lands
    // here and not in a copy.
    int    calls      = 0;
    // Not owned and without a default: set it to the denoiser's own schedule before the first
    // pass.
    SigmaSchedule * schedule;

    // Undoes the sampler's input scaling to get x, forms the exact denoised value d, then solves
    // the denoiser's formula backwards for the output that yields d. With sigma 1, s 0.5, mu 0 and
    // x 2: d = 0.25 / 1.25 * 2 = 0.4, so the noise form returns 1.6 and the velocity form (0.4 -
    // 1) / -0.7071 = 0.849. Sigma must not be 0, as both forms divide by it.
    bool operator()(ggml_tensor * in, ggml_tensor * timesteps, const sample_condition & c, ggml_tensor * out) {
        ++calls;
        // Only the first timestep is read, so all elements of a batch are taken to share one noise
        // level.
        const double sigma = schedule->timestep_to_sigma(f32(timesteps)[0]);
        const double mu    = f32(c.context)[0];
        const double norm  = sigma * sigma + 1.0;
        const double c_in = 1.0 / std::sqrt(norm), c_skip = 1.0 / norm, c_out_v = -sigma / std::sqrt(norm);
        for (int64_t k = 0; k < ggml_nelements(in); ++k) {
            const double x = f32(in)[k] / c_in;
            const double d = mu + s * s / (s * s + sigma * sigma) * (x - mu);
            f32(out)[k]    = (float) (v_form ? (d - x * c_skip) / c_out_v : (x - d) / sigma);
        }
        return true;
    }
};

// A denoiser with the trained tables (the stand-in reads sigma back from the timestep).
template <class D>
std::unique_ptr<D> trained_denoiser() {
    auto  d = std::make_unique<D>();
    float alphas[TIMESTEPS];
    calculate_alphas_cumprod(alphas, 0.00085f, 0.012f, TIMESTEPS);
    set_schedule_tables(*d->schedule, alphas);
    return d;
}

// x_T / sigma_0 for x_T ~ N(mu, s^2 + sigma_0^2), from a fixed generator.
ggml_tensor * start_latent(ggml_context * ctx, int64_t side, double mu, double s, float sigma0, uint64_t seed) {
    ggml_tensor * x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, side, side, 4, 1);
    STDDefaultRNG rng;
    rng.manual_seed(seed);
    fill_tensor_randn(x, rng);
    for (int64_t k = 0; k < ggml_nelements(x); ++k) {
        // Divided by sigma0 because sample_latent, given no noise tensor, multiplies its start by
        // the first sigma. With mu 0.9, s 0.5 and sigma0 14, a draw of 1 becomes (0.9 + 14.009) /
        // 14 = 1.065.
        f32(x)[k] = (float) ((mu + std::sqrt(s * s + sigma0 * sigma0) * f32(x)[k]) / sigma0);
    }
    return x;
}

struct ode_case {
    const char * name;
    int          method;
    bool         v_form;
    double       max_error_ratio; // error at 160 steps over error at 40
};
TEST_ROW_NAME(ode_case, name)

class DeterministicSampler : public testing::TestWithParam<ode_case> {};

// RMS distance of the result from mu + (x_T - mu) s^2 / (sqrt(s^2 + sigma_0^2) sqrt(s^2 + sigma_L^2)),
// guidance 7 between the two means.
double ode_error(const ode_case & c, int steps) {
    host              h;
    auto              denoiser = trained_denoiser<CompVisDenoiser>();
    auto              vdenoiser = trained_denoiser<CompVisVDenoiser>();
    // Both denoisers are built and stay alive to the end of the function; the reference merely
    // picks one, so the rest is written once for both forms.
    Denoiser &        den      = c.v_form ? (Denoiser &) *vdenoiser : (Denoiser &) *denoiser;
    KarrasSchedule    karras;
    const auto        sigmas = karras.get_sigmas(steps);
    // Guidance acts on the means alone: the denoised value is linear in mu with the same factor in
    // both passes, so guiding them at scale 7 equals one exact denoiser with mu = 0.2 + 7 * 0.1 =
    // 0.9.
    const double      mu_c = 0.3, mu_u = 0.2, mu = mu_u + 7 * (mu_c - mu_u), s = 0.5;
    ggml_tensor *     x_t = start_latent(h.ctx, 8, mu, s, sigmas[0], 7);
    gaussian_stand_in net;
    net.s        = s;
    net.v_form   = c.v_form;
    net.schedule = den.schedule.get();
    // Needs no seed, since the methods run through here draw no noise.
    STDDefaultRNG rng;
    ggml_tensor * x0 = sample_latent(h.ctx, x_t, nullptr, {scalar(h.ctx, (float) mu_c)}, {scalar(h.ctx, (float) mu_u)},
                                     7.0f, 7.0f, c.method, sigmas, den, rng, std::ref(net));
    // ASSERT_NE cannot be used in a function that returns a value. The huge error returned below
    // makes the caller's limit fail as well.
    EXPECT_NE(x0, nullptr);
    if (x0 == nullptr) {
        return 1e9;
    }
    // The last sigma is 0, and the step to it returns the denoised value at the sigma before, so
    // the expected end depends on that one, sl.
    const double s0 = sigmas[0], sl = sigmas[sigmas.size() - 2];
    double       sum = 0;
    for (int64_t k = 0; k < ggml_nelements(x0); ++k) {
        const double x_T  = f32(x_t)[k] * s0;
        // Along the flow (x - mu) / sqrt(s^2 + sigma^2) stays constant, which carries x_T down to
        // sl; the final denoising multiplies the distance from mu by s^2 / (s^2 + sl^2). The
        // product of both factors is this expression.
        const double want = mu + (x_T - mu) * s * s / (std::sqrt(s * s + s0 * s0) * std::sqrt(s * s + sl * sl));
        sum += (f32(x0)[k] - want) * (f32(x0)[k] - want);
    }
    return std::sqrt(sum / (double) ggml_nelements(x0));
}

TEST_P(DeterministicSampler, ReachesTheFlowsEndWithItsOrder) {
    const double coarse = ode_error(GetParam(), 40);
    const double fine   = ode_error(GetParam(), 160);
    // The absolute limit catches a method that converges to the wrong place, the ratio below one
    // that converges too slowly; neither check covers the other.
    EXPECT_LT(fine, 1e-2);
    EXPECT_LE(fine, coarse * GetParam().max_error_ratio) << "40 steps " << coarse << ", 160 steps " << fine;
}

// Four times the steps should cut the error about 4 times for a first-order method and 16 times
// for a second-order one. The limits 1/3 and 1/12 leave room for the higher terms.
// dpmpp_2m_modified is held to the first-order limit only.
const ode_case k_ode_cases[] = {
    {"euler", EULER, false, 1.0 / 3},          {"euler_v", EULER, true, 1.0 / 3},
    {"heun", HEUN, false, 1.0 / 12},           {"heun_v", HEUN, true, 1.0 / 12},
    {"dpm2", DPM2, false, 1.0 / 12},           {"dpmpp_2m", DPMPP2M, false, 1.0 / 12},
    {"dpmpp_2m_v", DPMPP2M, true, 1.0 / 12},   {"dpmpp_2m_modified", DPMPP2Mv2, false, 1.0 / 3},
};
INSTANTIATE_TEST_SUITE_P(Methods, DeterministicSampler, testing::ValuesIn(k_ode_cases), test_names::param_name);

struct moments {
    double mean = 0, variance = 0;
};

// Two passes: the variance needs the finished mean. Dividing by n - 1 gives the unbiased estimate
// and needs at least two elements.
moments moments_of(const ggml_tensor * t) {
    moments      m;
    const double n = (double) ggml_nelements(t);
    for (int64_t k = 0; k < ggml_nelements(t); ++k) m.mean += ((const float *) t->data)[k] / n;
    for (int64_t k = 0; k < ggml_nelements(t); ++k) {
        const double e = ((const float *) t->data)[k] - m.mean;
        m.variance += e * e / (n - 1);
    }
    return m;
}

// Within 4 standard errors of a normal sample's mean and variance.
void expect_moments(const ggml_tensor * t, double mean, double variance) {
    const moments m = moments_of(t);
    const double  n = (double) ggml_nelements(t);
    EXPECT_NEAR(m.mean, mean, 4 * std::sqrt(variance / n));
    EXPECT_NEAR(m.variance, variance, 4 * variance * std::sqrt(2 / (n - 1)));
}

struct ancestral_case {
    const char * name;
    int          method;
    int          steps;
};
TEST_ROW_NAME(ancestral_case, name)

class AncestralSampler : public testing::TestWithParam<ancestral_case> {};

TEST_P(AncestralSampler, GivesTheDatasMoments) {
    // One latent here takes 256 KiB, far more than in the other tests, hence the larger context.
    host              h(256 << 20);
    auto              den = trained_denoiser<CompVisDenoiser>();
    KarrasSchedule    karras;
    const auto        sigmas = karras.get_sigmas(GetParam().steps);
    const double      mu = 0.25, s = 0.5;
    ggml_tensor *     x_t = start_latent(h.ctx, 128, mu, s, sigmas[0], 11);
    gaussian_stand_in net;
    net.s        = s;
    net.schedule = den->schedule.get();
    STDDefaultRNG rng;
    // Seeded differently from the start latent (11): equal seeds would repeat the start's values
    // as step noise, and the two must be independent for the moments to hold.
    rng.manual_seed(5);
    // The empty unconditioned input and scale 1 turn guidance off.
    ggml_tensor * x0 = sample_latent(h.ctx, x_t, nullptr, {scalar(h.ctx, (float) mu)}, {}, 1.0f, 1.0f,
                                     GetParam().method, sigmas, *den, rng, std::ref(net));
    ASSERT_NE(x0, nullptr);
    if (GetParam().method == LCM) {
        // Each step: x <- D(x) + sigma' noise, so m <- mu + k (m - mu), v <- k^2 v + sigma'^2.
        double m = mu, v = s * s + sigmas[0] * sigmas[0];
        for (size_t i = 0; i + 1 < sigmas.size(); ++i) {
            const double k = s * s / (s * s + (double) sigmas[i] * sigmas[i]);
            m              = mu + k * (m - mu);
            v              = k * k * v + (double) sigmas[i + 1] * sigmas[i + 1];
        }
        expect_moments(x0, m, v);
    } else {
        // An exact ancestral step keeps x at N(mu, s^2 + sigma^2) on every level. The last step
        // returns the denoised value, which scales the spread by s^2 / (s^2 + sl^2), so the
        // variance becomes s^4 / (s^2 + sl^2).
        const double sl = sigmas[sigmas.size() - 2];
        expect_moments(x0, mu, s * s * s * s / (s * s + sl * sl));
    }
}

// The first two approach these moments only as the steps shrink, so 1000 steps keep that error
// below the sampling error. The recursion for lcm is exact at any step count, so 8 will do.
const ancestral_case k_ancestral_cases[] = {
    {"euler_a", EULER_A, 1000},
    {"dpmpp_2s_a", DPMPP2S_A, 1000},
    {"lcm", LCM, 8},
};
INSTANTIATE_TEST_SUITE_P(Methods, AncestralSampler, testing::ValuesIn(k_ancestral_cases), test_names::param_name);

// Progress lines and network passes per run of 5 Karras steps (ending in 0).
struct count_case {
    const char * name;
    int          method;
    // At 1 the unconditioned pass is skipped; any other value used here doubles the passes.
    float        cfg_scale;
    int          passes;
    int          progress_lines;
};
TEST_ROW_NAME(count_case, name)

class SamplerCounts : public testing::TestWithParam<count_case> {};

TEST_P(SamplerCounts, PassesAndProgressLines) {
    host              h;
    auto              den = trained_denoiser<CompVisDenoiser>();
    KarrasSchedule    karras;
    const auto        sigmas = karras.get_sigmas(5);
    gaussian_stand_in net;
    net.schedule = den->schedule.get();
    STDDefaultRNG rng;
    ggml_tensor * x_t = start_latent(h.ctx, 4, 0, 0.5, sigmas[0], 3);

    set_sd_log_level(0);
    // Lets the progress lines through; host had silenced them. The log level is 0 so that they are
    // not mixed with log lines.
    set_sd_quiet(false);
    char * text = nullptr;
    size_t size = 0;
    FILE * mem  = open_memstream(&text, &size);
    fflush(stdout);
    FILE * saved = stdout;
    // glibc lets stdout be assigned, so printing through it goes to memory. No assertion may
    // return between here and the restore, or the rest of the run would write to this stream.
    stdout       = mem;
    ggml_tensor * x0 = sample_latent(h.ctx, x_t, nullptr, {scalar(h.ctx, 0.1f)}, {scalar(h.ctx, 0.0f)},
                                     GetParam().cfg_scale, GetParam().cfg_scale, GetParam().method, sigmas, *den, rng,
                                     std::ref(net));
    // Restored before fclose, so stdout never names a closed stream.
    stdout = saved;
    fclose(mem);
    set_sd_quiet(true);
    // text and size are final only after fclose. The buffer belongs to the caller, so it is copied
    // and then freed.
    const std::string out(text, size);
    free(text);

    ASSERT_NE(x0, nullptr);
    // With 5 steps, Euler needs 5 passes and 10 when guided. The two-pass methods take 2 on each
    // of the first four steps and 1 on the last, 4 * 2 + 1 = 9.
    EXPECT_EQ(net.calls, GetParam().passes);
    int lines = 0;
    // A progress report is recognised by its carriage return.
    for (char ch : out) lines += ch == '\r';
    EXPECT_EQ(lines, GetParam().progress_lines) << out;
}

// Step 0 reports nothing; the last step (to sigma 0) takes the first-order branch.
const count_case k_count_cases[] = {
    {"euler_guided", EULER, 7.0f, 10, 5},   {"euler_unguided", EULER, 1.0f, 5, 5},
    {"heun", HEUN, 1.0f, 9, 4},             {"dpm2", DPM2, 1.0f, 9, 9},
    {"dpmpp_2s_a", DPMPP2S_A, 1.0f, 9, 9},  {"dpmpp_2m", DPMPP2M, 1.0f, 5, 5},
    {"lcm_guided", LCM, 2.0f, 10, 5},       {"euler_a", EULER_A, 1.0f, 5, 5},
};
INSTANTIATE_TEST_SUITE_P(Methods, SamplerCounts, testing::ValuesIn(k_count_cases), test_names::param_name);

TEST(Sampler, EndsOnTheLastDenoisedAndRepeats) {
    host              h;
    auto              den = trained_denoiser<CompVisDenoiser>();
    KarrasSchedule    karras;
    const auto        sigmas = karras.get_sigmas(6);
    gaussian_stand_in net;
    net.schedule = den->schedule.get();
    ggml_tensor * x_t = start_latent(h.ctx, 4, 0, 0.5, sigmas[0], 3);
    // Covers every method id, those that draw noise included, which is why the generator is seeded
    // again before each of the two runs.
    for (int method = 0; method < N_SAMPLE_METHODS; ++method) {
        SCOPED_TRACE(sample_method_str[method]);
        STDDefaultRNG rng;
        rng.manual_seed(9);
        ggml_tensor * a = sample_latent(h.ctx, x_t, nullptr, {scalar(h.ctx, 0.1f)}, {}, 1, 1, method, sigmas, *den,
                                        rng, std::ref(net));
        rng.manual_seed(9);
        // Starts from the same x_t as the first run, so a sampler that wrote into its input would
        // also show as a difference.
        ggml_tensor * b = sample_latent(h.ctx, x_t, nullptr, {scalar(h.ctx, 0.1f)}, {}, 1, 1, method, sigmas, *den,
                                        rng, std::ref(net));
        ASSERT_TRUE(a && b);
        EXPECT_EQ(memcmp(a->data, b->data, ggml_nbytes(a)), 0);
    }
}

TEST(Sampler, NoStepsGivesTheScaledStartAndNoNetworkPass) {
    host              h;
    auto              den = trained_denoiser<CompVisDenoiser>();
    gaussian_stand_in net;
    net.schedule = den->schedule.get();
    STDDefaultRNG rng;
    ggml_tensor * x_t   = start_latent(h.ctx, 4, 0, 0.5, 1, 3);
    ggml_tensor * noise = ggml_dup_tensor(h.ctx, x_t);
    for (int64_t k = 0; k < ggml_nelements(noise); ++k) f32(noise)[k] = 0.5f;
    // A single sigma means no interval to step over, so the starting point comes straight back.
    // With a noise tensor that start is x_t + noise * sigma, here x_t + 0.5 * 2; x_t itself is not
    // scaled, unlike in runs without one.
    ggml_tensor * x0 = sample_latent(h.ctx, x_t, noise, {scalar(h.ctx, 0)}, {}, 1, 1, EULER, {2.0f}, *den, rng,
                                     std::ref(net));
    ASSERT_NE(x0, nullptr);
    EXPECT_EQ(net.calls, 0);
    for (int64_t k = 0; k < ggml_nelements(x0); ++k) ASSERT_EQ(f32(x0)[k], f32(x_t)[k] + 1.0f);
}

TEST(Sampler, RefusesWhatItCannotRun) {
    host              h;
    auto              den = trained_denoiser<CompVisDenoiser>();
    gaussian_stand_in net;
    net.schedule = den->schedule.get();
    STDDefaultRNG rng;
    ggml_tensor * x_t       = start_latent(h.ctx, 4, 0, 0.5, 1, 3);
    ggml_tensor * short_one = ggml_new_tensor_1d(h.ctx, GGML_TYPE_F32, 3);
    const sample_condition c{scalar(h.ctx, 0)};
    // Method ids beyond either end of the range must give null before the network or any table is
    // used.
    EXPECT_EQ(sample_latent(h.ctx, x_t, nullptr, c, {}, 1, 1, 8, {1, 0}, *den, rng, std::ref(net)), nullptr);
    EXPECT_EQ(sample_latent(h.ctx, x_t, nullptr, c, {}, 1, 1, -1, {1, 0}, *den, rng, std::ref(net)), nullptr);
    // An empty list has no first sigma to start from and is refused, while a list of one is
    // accepted, as the test above shows.
    EXPECT_EQ(sample_latent(h.ctx, x_t, nullptr, c, {}, 1, 1, EULER, {}, *den, rng, std::ref(net)), nullptr);
    // The noise has 3 elements against the latent's 4 * 4 * 4 = 64.
    EXPECT_EQ(sample_latent(h.ctx, x_t, short_one, c, {}, 1, 1, EULER, {1, 0}, *den, rng, std::ref(net)), nullptr);
    const sample_network_fn failing = [](ggml_tensor *, ggml_tensor *, const sample_condition &, ggml_tensor *) {
        return false;
    };
    // A false from the network must end the run with null, not pass on a half-finished latent.
    EXPECT_EQ(sample_latent(h.ctx, x_t, nullptr, c, {}, 1, 1, HEUN, {2, 1, 0}, *den, rng, failing), nullptr);
}

// Video guidance: the scale runs from the minimum on frame 0 to the full scale on the last frame.
TEST(Sampler, VideoGuidanceRisesAcrossFrames) {
    host          h;
    auto          den = trained_denoiser<CompVisDenoiser>();
    STDDefaultRNG rng;
    // The fourth dimension counts the frames, three here; the values of 1 become 2 once multiplied
    // by the first sigma.
    ggml_tensor * x_t = ggml_new_tensor_4d(h.ctx, GGML_TYPE_F32, 2, 2, 4, 3);
    for (int64_t k = 0; k < ggml_nelements(x_t); ++k) f32(x_t)[k] = 1.0f;
    // Conditioned prediction 1, unconditioned 0: the guided prediction is the frame's scale.
    const sample_network_fn net = [](ggml_tensor * in, ggml_tensor *, const sample_condition & c, ggml_tensor * out) {
        for (int64_t k = 0; k < ggml_nelements(in); ++k) f32(out)[k] = f32(c.context)[0];
        return true;
    };
    const float   sigma = 2.0f;
    // The two scales are the minimum, 1, and the full one, 3. Frame f gets 1 + f * (3 - 1) / 2,
    // hence 1, 2 and 3.
    ggml_tensor * x0 = sample_latent(h.ctx, x_t, nullptr, {scalar(h.ctx, 1)}, {scalar(h.ctx, 0)}, 1.0f, 3.0f, EULER,
                                     {sigma, 0.0f}, *den, rng, net);
    ASSERT_NE(x0, nullptr);
    // Euler to 0 returns the denoised: x - sigma * scale with x = sigma.
    const float scales[3] = {1.0f, 2.0f, 3.0f};
    for (int f = 0; f < 3; ++f) {
        // A frame holds 2 * 2 * 4 = 16 values. The expected results are 0, -2 and -4 for the three
        // frames.
        for (int64_t k = 0; k < 16; ++k) ASSERT_FLOAT_EQ(f32(x0)[f * 16 + k], sigma - sigma * scales[f]) << f;
    }
}

// Every update rule step by step against a reference in double, on a stand-in that answers a fixed
// multiple of its input (the multiple read from the conditioning's context), with guidance on and
// a Karras list ending in 0, so the last step's special cases are taken. The ancestral noise comes
// from a second generator seeded alike and drawn at the same steps.
struct reference_case {
    const char * name;
    int          method;
    bool         v_form;
};
TEST_ROW_NAME(reference_case, name)

class SamplerReference : public testing::TestWithParam<reference_case> {};

TEST_P(SamplerReference, FollowsItsUpdateRule) {
    const reference_case & c = GetParam();
    host                   h;
    auto                   denoiser  = trained_denoiser<CompVisDenoiser>();
    auto                   vdenoiser = trained_denoiser<CompVisVDenoiser>();
    Denoiser &             den       = c.v_form ? (Denoiser &) *vdenoiser : (Denoiser &) *denoiser;
    KarrasSchedule         karras;
    const std::vector<float> sigmas = karras.get_sigmas(6);
    const double           mult_c = 0.8, mult_u = 0.5, cfg = 3.0, mult = mult_u + cfg * (mult_c - mult_u);
    ggml_tensor *          x_t = start_latent(h.ctx, 2, 0.1, 0.5, 1.0f, 21);
    const int64_t          n   = ggml_nelements(x_t);
    const sample_network_fn net = [](ggml_tensor * in, ggml_tensor *, const sample_condition & cond, ggml_tensor * out) {
        // in already carries the sampler's input scaling, which the reference applies itself as
        // c_in.
        for (int64_t k = 0; k < ggml_nelements(in); ++k) f32(out)[k] = f32(cond.context)[0] * f32(in)[k];
        return true;
    };
    STDDefaultRNG rng;
    rng.manual_seed(33);
    ggml_tensor * x0 = sample_latent(h.ctx, x_t, nullptr, {scalar(h.ctx, (float) mult_c)},
                                     {scalar(h.ctx, (float) mult_u)}, (float) cfg, (float) cfg, c.method, sigmas, den,
                                     rng, net);
    ASSERT_NE(x0, nullptr);

    using vec = std::vector<double>;
    // Denoised value of y at noise level sg: y * c_skip plus the network's answer to y * c_in,
    // times c_out. For y = 1 and sg = 1 the noise form gives 1 - 1.4 * 0.7071 = 0.01 and the
    // velocity form 0.5 - 0.7 = -0.2.
    auto D = [&](const vec & y, double sg) {
        const double norm = sg * sg + 1, c_in = 1 / std::sqrt(norm);
        const double c_skip = c.v_form ? 1 / norm : 1, c_out = c.v_form ? -sg / std::sqrt(norm) : -sg;
        vec r(y.size());
        for (size_t k = 0; k < y.size(); ++k) r[k] = y[k] * c_skip + mult * (y[k] * c_in) * c_out;
        return r;
    };
    STDDefaultRNG ref_rng;
    ref_rng.manual_seed(33);
    // Draws the whole latent in one call, as the sampler must: the values match only if both
    // generators make the same calls, of the same size, in the same order.
    auto add_noise = [&](vec & x, double scale) {
        const std::vector<float> e = ref_rng.randn((uint32_t) x.size());
        for (size_t k = 0; k < x.size(); ++k) x[k] += e[k] * scale;
    };
    // prev keeps the denoised value of the step before, for the multistep methods.
    vec x(n), prev(n);
    // Applies the scaling that sample_latent does when there is no noise tensor.
    for (int64_t k = 0; k < n; ++k) x[k] = f32(x_t)[k] * (double) sigmas[0];
    const int steps = (int) sigmas.size() - 1;
    for (int i = 0; i < steps; ++i) {
        const double s = sigmas[i], s1 = sigmas[i + 1];
        // Splits the next level into a part reached by stepping (down) and a part added as fresh
        // noise (up), with up^2 + down^2 = s1^2. From s = 2 to s1 = 1: up = sqrt(3/4) = 0.866 and
        // down = 0.5. The cap at s1 keeps rounding from making the next root negative. On the last
        // step both are 0.
        const double up   = std::min(s1, std::sqrt(s1 * s1 * (s * s - s1 * s1) / (s * s)));
        const double down = std::sqrt(s1 * s1 - up * up);
        const vec    dn   = D(x, s);
        vec          d(n), x2(n);
        // The slope dx/dsigma at the start of the step, which the Euler, Heun and DPM2 rules
        // share.
        for (int64_t k = 0; k < n; ++k) d[k] = (x[k] - dn[k]) / s;
        switch (c.method) {
            case EULER_A:
                for (int64_t k = 0; k < n; ++k) x[k] += d[k] * (down - s);
                // Nothing is drawn on the last step; a draw scaled by 0 would not change x but
                // would put the two generators out of step.
                if (s1 > 0) add_noise(x, up);
                break;
            case EULER:
                for (int64_t k = 0; k < n; ++k) x[k] += d[k] * (s1 - s);
                break;
            case HEUN:
                // The second slope divides by s1, so the step to 0 has to be plain Euler.
                if (s1 == 0) {
                    for (int64_t k = 0; k < n; ++k) x[k] += d[k] * (s1 - s);
                } else {
                    for (int64_t k = 0; k < n; ++k) x2[k] = x[k] + d[k] * (s1 - s);
                    const vec dn2 = D(x2, s1);
                    // Moves along the average of the slopes at both ends of the step, starting
                    // from the old x, not from the trial point x2.
                    for (int64_t k = 0; k < n; ++k) x[k] += ((x2[k] - dn2[k]) / s1 + d[k]) * 0.5 * (s1 - s);
                }
                break;
            case DPM2:
                if (s1 == 0) {
                    for (int64_t k = 0; k < n; ++k) x[k] += d[k] * (s1 - s);
                } else {
                    // Midpoint in log sigma, the geometric mean: from 4 to 1 it is 2. For s1 = 0
                    // the logarithm would be minus infinity, hence the branch above.
                    const double mid = std::exp((std::log(s) + std::log(s1)) * 0.5);
                    for (int64_t k = 0; k < n; ++k) x2[k] = x[k] + d[k] * (mid - s);
                    const vec dn2 = D(x2, mid);
                    for (int64_t k = 0; k < n; ++k) x[k] += (x2[k] - dn2[k]) / mid * (s1 - s);
                }
                break;
            case DPMPP2S_A:
                // down is 0 only when s1 is 0; the logarithm below could not take it, and Euler to
                // 0 gives the denoised value.
                if (down == 0) {
                    for (int64_t k = 0; k < n; ++k) x[k] += d[k] * (down - s);
                } else {
                    // hh is the step in log sigma from s to down, and half the ratio of the
                    // midpoint's sigma to s. For s = 2 and down = 0.5, hh = ln 4 and half = 0.5.
                    const double hh = std::log(s) - std::log(down), half = std::exp(-hh / 2);
                    for (int64_t k = 0; k < n; ++k) x2[k] = half * x[k] - (half - 1) * dn[k];
                    // The midpoint of s and down is sqrt(s * down), and as down = s1^2 / s that is
                    // exactly s1. This is why the second evaluation happens at s1.
                    const vec dn2 = D(x2, s1);
                    for (int64_t k = 0; k < n; ++k) x[k] = down / s * x[k] - (std::exp(-hh) - 1) * dn2[k];
                }
                if (s1 > 0) add_noise(x, up);
                break;
            case DPMPP2M:
            case DPMPP2Mv2: {
                // On the last step hh is infinite, so a = 0 and b = -1, and the first branch
                // reduces to x = dn.
                const double hh = std::log(s) - std::log(s1), a = s1 / s;
                double       b  = std::exp(-hh) - 1;
                // The first step has no earlier denoised value, and on the last one the infinite
                // hh would spoil the second-order terms.
                if (i == 0 || s1 == 0) {
                    for (int64_t k = 0; k < n; ++k) x[k] = a * x[k] - b * dn[k];
                } else {
                    const double h_last = std::log((double) sigmas[i - 1]) - std::log(s);
                    // r compares the previous step's length with this one's. Equal steps give r =
                    // 1 and q = 0.5, so the update uses 1.5 * dn - 0.5 * prev, a straight-line
                    // extrapolation.
                    double       r      = h_last / hh;
                    if (c.method == DPMPP2Mv2) {
                        const double h_max = std::max(hh, h_last), h_min = std::min(hh, h_last);
                        // The modified rule takes the longer step over the shorter, so r is at
                        // least 1 and q at most 0.5, which limits the extrapolation on uneven
                        // steps. b then uses the mean of both lengths, while a stays as it was.
                        r = h_max / h_min;
                        b = std::exp(-(h_min + h_max) * 0.5) - 1;
                    }
                    const double q = 1 / (2 * r);
                    for (int64_t k = 0; k < n; ++k) x[k] = a * x[k] - ((1 + q) * dn[k] - q * prev[k]) * b;
                }
                // Stored after the update has read the old value, and on the first step too, so
                // that step 1 finds one.
                prev = dn;
                break;
            }
            case LCM:
                // Jumps straight to the denoised value and noises it again to the next level; the
                // last step adds nothing.
                x = dn;
                if (s1 > 0) add_noise(x, s1);
                break;
        }
    }
    // Single precision over a handful of steps on values of order 10: a few float roundings each.
    for (int64_t k = 0; k < n; ++k) {
        EXPECT_NEAR(f32(x0)[k], x[k], 1e-4 * (1 + std::fabs(x[k]))) << "element " << k;
    }
}

// Each method appears in the noise form. The velocity rows repeat one method of each kind, to
// check c_skip and c_out together with the update rules.
const reference_case k_reference_cases[] = {
    {"euler_a", EULER_A, false},     {"euler", EULER, false},         {"euler_v", EULER, true},
    {"heun", HEUN, false},           {"heun_v", HEUN, true},          {"dpm2", DPM2, false},
    {"dpmpp_2s_a", DPMPP2S_A, false}, {"dpmpp_2s_a_v", DPMPP2S_A, true}, {"dpmpp_2m", DPMPP2M, false},
    {"dpmpp_2m_modified", DPMPP2Mv2, false}, {"lcm", LCM, false},    {"lcm_v", LCM, true},
};
INSTANTIATE_TEST_SUITE_P(Methods, SamplerReference, testing::ValuesIn(k_reference_cases), test_names::param_name);

} // namespace
