// PNG files of generated images: stb_image_write's filtered rows and zlib stream, with a tEXt
// chunk "parameters" (empty text) between IHDR and IDAT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Rows of width * channels bytes (1 to 4 channels), tightly packed; empty when the image cannot be
// encoded.
std::vector<uint8_t> encode_png_with_parameters(const uint8_t * pixels, int width, int height, int channels);

// The standard CRC-32 of PNG chunks (polynomial 0xEDB88320).
uint32_t png_crc32(const uint8_t * bytes, size_t count, uint32_t crc = 0);
