// The image records behind the opaque handles of clip.h, and the preprocessing steps that build the
// vision encoder's input from a decoded image. Layout everywhere: interleaved R, G, B, rows top to
// bottom, no padding, so channel c of pixel (x, y) is element 3 * (y * width + x) + c.
#pragma once

#include "clip.h"

#include <cstdint>
#include <utility>
#include <vector>

struct clip_image_u8 {
    int32_t              width  = 0;
    int32_t              height = 0;
    std::vector<uint8_t> pixels;  // [height][width][3]
};

struct clip_image_f32 {
    int32_t            width  = 0;
    int32_t            height = 0;
    std::vector<float> values;  // [height][width][3]
};

// Background colour a non-square image is padded with before classic resampling.
constexpr uint8_t CLIP_PAD_COLOR[3] = {122, 116, 104};

// Largest grid resolution (pixels) a model may ask an image to be resized to: every grid product
// then fits comfortably in 32 bits and the working image stays a few hundred megabytes at most.
constexpr int64_t CLIP_MAX_GRID_PIXELS = int64_t(1) << 26;

// Bicubic resampling to tw x th (no half-pixel offset, edges clamped).
clip_image_u8 clip_bicubic_resize(const clip_image_u8 & img, int tw, int th);

// The candidate (width, height) that keeps most of a W x H image's resolution, then wastes least;
// the earlier candidate wins a full tie. (0, 0) for an empty list.
std::pair<int, int> clip_choose_grid_resolution(int W, int H, const std::vector<std::pair<int, int>> & candidates);

// Resize keeping the aspect ratio to fit tw x th, centred on black.
clip_image_u8 clip_resize_and_pad(const clip_image_u8 & img, int tw, int th);

// Tiles of side x side pixels (smaller at the right and bottom edges), row by row.
std::vector<clip_image_u8> clip_split_into_tiles(const clip_image_u8 & img, int side);

// (byte / 255 - mean[c]) / std[c] for every sample.
clip_image_f32 clip_normalize_image(const clip_image_u8 & img, const float mean[3], const float std[3]);

// The classic path: bilinear resampling of an image (optionally padded to a square with the
// background colour first) into the top-left of a size x size float image, normalised; the rest
// stays zero.
clip_image_f32 clip_resample_classic(const clip_image_u8 & img, bool pad_to_square, int size,
                                     const float mean[3], const float std[3]);
