// Denoisers: the scalings with which a sigma combines the network's input and output,
//   denoised = input * c_skip + network(input * c_in) * c_out,
// for noise prediction (CompVis: two values, c_skip = 1) and velocity prediction (three values).
#pragma once

#include "pipeline/schedule.h"

#include <memory>
#include <vector>

class Denoiser {
public:
    std::shared_ptr<SigmaSchedule> schedule   = std::make_shared<DiscreteSchedule>();
    float                          sigma_data = 1.0f;

    virtual std::vector<float> get_scalings(float sigma) = 0;

protected:
    ~Denoiser() = default; // owners delete through the concrete type
};

// {c_out, c_in}: the network predicts the added noise.
class CompVisDenoiser final : public Denoiser {
public:
    std::vector<float> get_scalings(float sigma) override;
};

// {c_skip, c_out, c_in}: the network predicts the velocity.
class CompVisVDenoiser final : public Denoiser {
public:
    std::vector<float> get_scalings(float sigma) override;
};
