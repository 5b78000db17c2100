// Encoders for the test fixtures: the writer is instantiated here with static linkage.
#include "image_fixture_helpers.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <stdexcept>

// Builds test pictures by asking a colour function for each column, row and channel, and returns
// them as raw RGB or as an encoded file held in memory. Both forms keep rows top to bottom,
// channels interleaved, with no padding between rows.
clip_image_u8 make_image(int w, int h, const PixelFn & fn) {
    clip_image_u8 img;
    img.width  = w;
    img.height = h;
    img.pixels.resize(size_t(w) * h * 3);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            for (int c = 0; c < 3; c++) {
                img.pixels[3 * (size_t(y) * w + x) + c] = fn(x, y, c);
            }
        }
    }
    return img;
}

namespace {

// The writer may deliver a file in several pieces, so each call appends; ctx is the vector that
// encode_image passes as &out.
void append_bytes(void * ctx, void * data, int size) {
    auto * out   = static_cast<std::vector<uint8_t> *>(ctx);
    auto * bytes = static_cast<const uint8_t *>(data);
    out->insert(out->end(), bytes, bytes + size);
}

}  // namespace

std::vector<uint8_t> encode_image(const std::string & format, int w, int h, int comp, const PixelFn & fn) {
    std::vector<uint8_t> samples(size_t(w) * h * comp);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            uint8_t * px = &samples[(size_t(y) * w + x) * comp];
            const bool has_alpha = comp == 2 || comp == 4;
            // With comp 2 this is 1, so fn is asked only for channel 0 and px[1] is left for
            // alpha.
            const int  n_color   = has_alpha ? comp - 1 : comp;
            for (int c = 0; c < n_color; c++) {
                px[c] = fn(x, y, c);
            }
            if (has_alpha) {
                // Wraps every 256 columns: x = 255 gives 0, x = 256 gives 255 again.
                px[comp - 1] = uint8_t(255 - x);
            }
        }
    }
    std::vector<uint8_t> out;
    // Stays 0 for an unknown format name, which then throws just like a failed write.
    int ok = 0;
    if (format == "png") {
        // PNG also takes the row stride in bytes, e.g. 4 RGBA pixels make 16.
        ok = stbi_write_png_to_func(append_bytes, &out, w, h, comp, samples.data(), w * comp);
    } else if (format == "bmp") {
        ok = stbi_write_bmp_to_func(append_bytes, &out, w, h, comp, samples.data());
    } else if (format == "tga" || format == "tga_raw") {
        // The writer's run-length switch is a global; plain rows only for the one call.
        stbi_write_tga_with_rle = format == "tga";
        ok = stbi_write_tga_to_func(append_bytes, &out, w, h, comp, samples.data());
        stbi_write_tga_with_rle = 1;
    } else if (format == "jpg") {
        // Even at quality 100 JPEG is lossy, so decoded values can differ slightly from fn; alpha
        // is dropped.
        ok = stbi_write_jpg_to_func(append_bytes, &out, w, h, comp, samples.data(), 100);
    }
    if (!ok) {
        throw std::runtime_error("cannot encode test image as " + format);
    }
    return out;
}
