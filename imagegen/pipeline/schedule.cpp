// Sigma schedules and the sigma/timestep conversions, in single precision throughout.
#include "pipeline/schedule.h"

#include <algorithm>
#include <cmath>

float SigmaSchedule::sigma_to_timestep(float sigma) const {
    const float ls = std::log(sigma);
    int         k  = 0; // table positions at or below ls
    for (int i = 0; i < TIMESTEPS; ++i) {
        k += ls - log_sigmas[i] >= 0.0f ? 1 : 0;
    }
    const int   low  = std::clamp(k - 1, 0, TIMESTEPS - 2);
    const int   high = low + 1;
    const float w    = std::clamp((log_sigmas[low] - ls) / (log_sigmas[low] - log_sigmas[high]), 0.0f, 1.0f);
    return (1.0f - w) * (float) low + w * (float) high;
}

float SigmaSchedule::timestep_to_sigma(float t) const {
    // Steps computed as 999 - i * step can land a rounding error below 0; a timestep outside the
    // table (or not a number) would index past its ends.
    if (!(t >= 0.0f)) {
        t = 0.0f;
    }
    t               = std::min(t, (float) (TIMESTEPS - 1));
    const int   low = (int) std::floor(t);
    const int   high = (int) std::ceil(t);
    const float w    = t - (float) low;
    return std::exp((1.0f - w) * log_sigmas[low] + w * log_sigmas[high]);
}

std::vector<float> DiscreteSchedule::get_sigmas(uint32_t n) {
    const float t_max = (float) (TIMESTEPS - 1);
    if (n == 0) {
        return {};
    }
    if (n == 1) {
        return {timestep_to_sigma(t_max), 0.0f};
    }
    std::vector<float> result;
    result.reserve((size_t) n + 1);
    const float step = t_max / (float) (n - 1);
    for (uint32_t i = 0; i < n; ++i) {
        const float t = t_max - (float) i * step;
        result.push_back(timestep_to_sigma(t));
    }
    result.push_back(0.0f);
    return result;
}

std::vector<float> KarrasSchedule::get_sigmas(uint32_t n) {
    const float rho         = 7.0f;
    const float max_inv_rho = 1.3894955f;  // 10^(1/7)
    const float span        = -0.6698098f; // 0.1^(1/7) - 10^(1/7)
    std::vector<float> result((size_t) n + 1, 0.0f);
    if (n == 1) {
        // A single step has no ramp: it starts at sigma_max.
        result[0] = std::pow(max_inv_rho, rho);
        return result;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const float ramp = (float) i / (float) (n - 1);
        result[i]        = std::pow(max_inv_rho + ramp * span, rho);
    }
    return result;
}

void calculate_alphas_cumprod(float * out, float linear_start, float linear_end, int timesteps) {
    const float s       = std::sqrt(linear_start);
    const float e       = std::sqrt(linear_end);
    float       product = 1.0f;
    for (int i = 0; i < timesteps; ++i) {
        // One timestep has no ramp: its beta is linear_start.
        const float ramp = timesteps > 1 ? (float) i / (float) (timesteps - 1) : 0.0f;
        const float r    = ramp * (e - s) + s;
        product *= 1.0f - r * r;
        out[i] = product;
    }
}

void set_schedule_tables(SigmaSchedule & schedule, const float * alphas_cumprod) {
    for (int i = 0; i < TIMESTEPS; ++i) {
        const float a                = alphas_cumprod[i];
        schedule.alphas_cumprod[i] = a;
        schedule.sigmas[i]         = std::sqrt((1.0f - a) / a);
        schedule.log_sigmas[i]     = std::log(schedule.sigmas[i]);
    }
}
