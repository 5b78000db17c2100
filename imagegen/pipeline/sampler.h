// The eight samplers: they walk a list of decreasing noise levels from a noised latent to a clean
// one. Every evaluation scales the latent for the network, asks it (through a callback, so the
// UNet, a ControlNet or a test's stand-in can answer) for a prediction under the positive and,
// with guidance, the negative conditioning, mixes the two and applies the denoiser's scalings.
// All tensors are host F32 tensors of one work context; the updates are plain loops.
#pragma once

#include "imagegen.h"
#include "pipeline/denoiser.h"
#include "pipeline/rng.h"

#include "ggml.h"

#include <functional>
#include <vector>

extern const char * const sampling_methods_str[N_SAMPLE_METHODS]; // display names
extern const char * const sample_method_str[N_SAMPLE_METHODS];    // argument names

// One side's conditioning; any part may be null.
struct sample_condition {
    ggml_tensor * context = nullptr; // cross-attention context
    ggml_tensor * concat  = nullptr; // latent joined to the input along channels (video)
    ggml_tensor * vector  = nullptr; // vector conditioning (XL, video)
};

// One prediction of the network for input (already scaled by c_in) at the timesteps (one per
// entry of input's fourth dimension), written into out (shaped like input). False on failure.
using sample_network_fn = std::function<bool(ggml_tensor * input, ggml_tensor * timesteps,
                                             const sample_condition & condition, ggml_tensor * out)>;

// The clean latent (a new tensor of work shaped like x_t), or null after a log line when the
// method is not one of the eight, the sigma list is empty, the tensors are not F32 of equal
// sizes or the network fails. noise (optional, changed in place) is scaled by sigmas[0] and added
// to x_t; without it x_t is scaled by sigmas[0]. Guidance is on when cfg_scale is not exactly 1
// and negative has a context; across video frames (x_t's fourth dimension) the scale runs linearly
// from min_cfg_scale (first frame) to cfg_scale (last). Progress goes to pretty_progress.
ggml_tensor * sample_latent(ggml_context * work, ggml_tensor * x_t, ggml_tensor * noise, const sample_condition & positive,
                            const sample_condition & negative, float min_cfg_scale, float cfg_scale, int method,
                            const std::vector<float> & sigmas, Denoiser & denoiser, RNG & rng,
                            const sample_network_fn & network);
