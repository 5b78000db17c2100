// Denoiser scalings in single precision.
#include "pipeline/denoiser.h"

#include <cmath>

std::vector<float> CompVisDenoiser::get_scalings(float sigma) {
    // For sigma 1 and sigma_data 1: c_out = -1, c_in = 0.707.
    const float c_out = -sigma;
    const float c_in  = 1.0f / std::sqrt(sigma * sigma + sigma_data * sigma_data);
    return {c_out, c_in};
}

std::vector<float> CompVisVDenoiser::get_scalings(float sigma) {
    // For sigma 1 and sigma_data 1 the norm is 2: c_skip = 0.5, c_out = -0.707, c_in = 0.707. The
    // norm must not be 0.
    const float norm   = sigma * sigma + sigma_data * sigma_data;
    const float c_skip = sigma_data * sigma_data / norm;
    const float c_out  = -sigma * sigma_data / std::sqrt(norm);
    const float c_in   = 1.0f / std::sqrt(norm);
    return {c_skip, c_out, c_in};
}
