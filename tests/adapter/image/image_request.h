// The image request both image test files send: a 2-step text-to-image request on the tiny model,
// quiet, with the size, seed and sampler each test picks.
#pragma once

#include "imagegen.h"

#include <cstdint>

namespace image_test {

inline sd_generation_inputs image_request(int width, int height, int32_t seed, const char * sampler) {
    sd_generation_inputs in{};
    in.prompt           = "a small house";
    in.negative_prompt  = "";
    in.init_image       = "";
    in.denoise_strength = 0.5f;
    in.cfg_scale        = 2.0f;
    in.steps            = 2;
    in.width            = width;
    in.height           = height;
    in.seed             = seed;
    in.sampler_name     = sampler;
    in.clip_skip        = -1;
    in.quiet            = true;
    return in;
}

} // namespace image_test
