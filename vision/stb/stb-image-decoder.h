// The one door to the stb_image decoder: encoded bytes in, 8-bit RGB samples out.
// The decoder is compiled into this layer with static linkage, so no other copy can clash with it;
// every limit on what it may allocate is checked here, before the pixels are decoded.
#pragma once

#include <cstdint>

// Samples are interleaved R, G, B, rows top to bottom, no padding; release with stb_rgb_release.
struct stb_rgb_image {
    int             width   = 0;
    int             height  = 0;
    unsigned char * samples = nullptr;
    int             source_channels = 0; // channels the encoded image has (1 to 4)
};

// Largest side and largest pixel count a decoded image may have. A few dozen bytes of PNG or GIF
// can claim gigapixels; these bounds keep every later size product well inside 32-bit range.
constexpr int     STB_RGB_MAX_SIDE   = 16384;
constexpr int64_t STB_RGB_MAX_PIXELS = int64_t(1) << 26;

// The size an image's header states, or why the input is refused; decodes nothing.
const char * stb_rgb_probe(const unsigned char * bytes, int n_bytes, int * width, int * height);

// Decodes into *out and returns null, or returns why the input was refused (out untouched).
const char * stb_rgb_decode_memory(const unsigned char * bytes, int n_bytes, stb_rgb_image * out);
void         stb_rgb_release(stb_rgb_image * img);
