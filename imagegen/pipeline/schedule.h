// Noise schedules: the trained table of 1000 timesteps (cumulative alphas, sigmas, log sigmas) and
// the lists of decreasing noise levels a sampler walks, with the conversions between a sigma and a
// fractional trained timestep. The tables are filled once at load (set_schedule_tables).
#pragma once

#include <cstdint>
#include <vector>

constexpr int TIMESTEPS = 1000;

class SigmaSchedule {
public:
    float alphas_cumprod[TIMESTEPS] = {};
    float sigmas[TIMESTEPS]         = {}; // grows with the timestep
    float log_sigmas[TIMESTEPS]     = {};

    // n + 1 decreasing values ending in exactly 0 for n of at least 2.
    virtual std::vector<float> get_sigmas(uint32_t n) = 0;

    float sigma_to_timestep(float sigma) const;
    float timestep_to_sigma(float t) const;

protected:
    ~SigmaSchedule() = default; // owners delete through the concrete type
};

// Evenly spaced trained timesteps from 999 down to 0.
class DiscreteSchedule final : public SigmaSchedule {
public:
    std::vector<float> get_sigmas(uint32_t n) override;
};

// Karras et al. with sigma from 10 down to 0.1 and rho 7; ignores the trained tables.
class KarrasSchedule final : public SigmaSchedule {
public:
    std::vector<float> get_sigmas(uint32_t n) override;
};

// The scaled-linear training schedule: betas from linear_start to linear_end on a square-root
// scale, out[i] the running product of (1 - beta).
void calculate_alphas_cumprod(float * out, float linear_start, float linear_end, int timesteps);

// sigmas[i] = sqrt((1 - a) / a) and log_sigmas[i] = ln sigmas[i] for a = alphas_cumprod[i].
void set_schedule_tables(SigmaSchedule & schedule, const float * alphas_cumprod /* [TIMESTEPS] */);
