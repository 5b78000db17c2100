// Small images for the vision tests: RGB byte images made from a colour function, and their
// encodings as PNG, BMP, TGA and JPEG bytes (stb_image_write, compiled into the helpers only).
#pragma once

#include "image/clip-image.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using PixelFn = std::function<uint8_t(int x, int y, int c)>;

clip_image_u8 make_image(int w, int h, const PixelFn & fn);

// comp 1 (grey), 2 (grey-alpha), 3 (RGB) or 4 (RGBA) channels of the colour function; the grey
// channel is channel 0, alpha is 255 - x. "tga" is run-length coded, "tga_raw" is not.
std::vector<uint8_t> encode_image(const std::string & format, int w, int h, int comp, const PixelFn & fn);
