// The image adapter behind sd_load_model and sd_generate: one loaded image-generation context and
// its parameter record in process-wide state, requests turned into txt2img or img2img calls, and
// the image returned as base64 text of a PNG file.
#pragma once

#include "imagegen.h"

#include <string>
#include <vector>

bool                  sdtype_load_model(const sd_load_model_inputs inputs);
struct sd_model_layout;
// The same with network sizes other than the version's (narrow models).
bool                  sdtype_load_model_with(const sd_load_model_inputs inputs, const sd_model_layout * layout);
sd_generation_outputs sdtype_generate(const sd_generation_inputs inputs);

// The sampler of a front-end name (exact, case-sensitive); Euler A for names it does not know.
sample_method_t sample_method_of(const std::string & sampler_name);

// One request checked and prepared: cleaned prompts, sampler, mode and, for image to image, the
// source decoded and resized to the request's size. False after the adapter's message.
struct image_request {
    std::string          prompt, negative_prompt;
    sample_method_t      sample_method = EULER_A;
    int                  mode          = 0; // 1: image to image
    std::vector<uint8_t> source;            // width * height * 3 bytes (mode 1)
};
bool prepare_image_request(const sd_generation_inputs & inputs, image_request & request);

// Frees the loaded context (a later generate refuses until the next load).
void sdtype_unload();
