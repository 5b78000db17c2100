// stb_image's reading of PNG and JPEG bytes, as a reference for the library's decoders.
#pragma once

#include "image/clip-image.h"

#include <cstdint>
#include <vector>

// The 8-bit RGB samples stb_image gives, or false when it refuses the bytes; channels, when given,
// receives the channel count it reports for the file.
bool reference_decode(const std::vector<uint8_t> & bytes, clip_image_u8 * img, int * channels = nullptr);
