// Encoded images (request bytes, or a file's contents) to 8-bit RGB. The signature picks the
// decoder: PNG goes to libpng, JPEG to libjpeg-turbo, and BMP, GIF, TGA and HDR to stb_image;
// PNM, PSD, PIC and anything else is refused as an unsupported format. Every decoder reads the
// header first and checks the stated size against the limits below before it allocates pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Samples are interleaved R, G, B, rows top to bottom, no padding.
struct rgb_image {
    int                  width    = 0;
    int                  height   = 0;
    int                  channels = 0; // what the file stores: 1 grey, 2 grey and alpha, 3 colour, 4 with alpha
    std::vector<uint8_t> samples;
};

// Largest side and largest pixel count a decoded image may have. A few dozen bytes of PNG or GIF
// can claim gigapixels; these bounds keep every later size product well inside 32-bit range.
constexpr int     IMAGE_MAX_SIDE   = 16384;
constexpr int64_t IMAGE_MAX_PIXELS = int64_t(1) << 26;

// Why a width x height image is not decoded, or null when it may be.
const char * image_size_refusal(int64_t width, int64_t height);

// The size the header states (samples stay empty), or false and why; decodes no pixel.
bool image_probe(const uint8_t * bytes, size_t n_bytes, rgb_image * out, std::string * why);

// Decodes into *out, or returns false and why with *out untouched.
bool image_decode(const uint8_t * bytes, size_t n_bytes, rgb_image * out, std::string * why);

// One decoder: fills out->width and out->height from the header and, when pixels is set, the
// samples; false and why on any fault. Called by the two functions above, which check the inputs.
using image_reader = bool (*)(const uint8_t * bytes, size_t n_bytes, bool pixels, rgb_image * out, std::string * why);

bool png_read(const uint8_t * bytes, size_t n_bytes, bool pixels, rgb_image * out, std::string * why);
bool jpeg_read(const uint8_t * bytes, size_t n_bytes, bool pixels, rgb_image * out, std::string * why);
bool stb_read(const uint8_t * bytes, size_t n_bytes, bool pixels, rgb_image * out, std::string * why);
