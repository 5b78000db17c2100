// A naive double-precision vision encoder for the tests: the same model as the library's graph,
// written as plain loops over the loaded weights (converted to double), so layout mistakes in the
// graph (permutes, strides, row order) show up as large differences.
#pragma once

#include "clip-context.h"
#include "image/clip-image.h"

#include <vector>

// The encoding of one image_size square image: clip_n_patches rows of the projector's width.
std::vector<double> clip_reference_encode(const clip_context & ctx, const clip_image_f32 & img);

// A deterministic normalised-looking test image (values within about -2 .. 2).
clip_image_f32 clip_test_image(int size, int variant = 0);
