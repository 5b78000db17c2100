// Float images of the video conditioning: conversion from bytes, bilinear resizing, per-channel
// normalisation and the CLIP vision preprocessing (shorter side to the encoder's size, centre crop,
// 0..1, CLIP means and deviations). Results own new malloc'd buffers for the caller to free.
#pragma once

#include "imagegen.h"

#include <cstdint>

struct sd_image_f32_t {
    uint32_t width;
    uint32_t height;
    uint32_t channel;
    float *  data; // (y * width + x) * channel + k
};

// Bytes as floats 0..255; a null buffer when the image is empty or memory runs out.
sd_image_f32_t sd_image_t_to_sd_image_f32_t(sd_image_t image);

float interpolate(float v1, float v2, float v3, float v4, float x_ratio, float y_ratio);

// Bilinear resampling; neighbours past the last column or row are clamped to it.
sd_image_f32_t resize_sd_image_f32_t(sd_image_f32_t image, int target_width, int target_height);

void normalize_sd_image_f32_t(sd_image_f32_t image, const float means[3], const float stds[3]);

// size x size, the source's channel count (at most 3; more give a null buffer), normalised for the
// CLIP vision encoder. A shorter side the float scale leaves one short is made exactly size.
sd_image_f32_t clip_preprocess(sd_image_f32_t image, int size);
