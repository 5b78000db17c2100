// Decoding encoded images (bytes from a request, or a file) into an 8-bit RGB image record.
// Relies on the stb wrapper for the formats and for refusing oversized images before decoding.
#include "image/clip-image.h"
#include "stb/stb-image-decoder.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Moves the decoder's samples into img; img changes only here, after decoding succeeded.
void take_samples(stb_rgb_image & decoded, clip_image_u8 * img) {
    const size_t n_bytes = size_t(decoded.width) * size_t(decoded.height) * 3;
    img->width  = decoded.width;
    img->height = decoded.height;
    img->pixels.assign(decoded.samples, decoded.samples + n_bytes);
    stb_rgb_release(&decoded);
}

}  // namespace

bool clip_image_load_from_bytes(const unsigned char * bytes, size_t bytes_length, clip_image_u8 * img) {
    stb_rgb_image decoded;
    // The decoder takes a signed 32-bit length.
    const char * why = bytes_length > size_t(INT_MAX) ? "encoded image of 2 GiB or more"
                                                       : stb_rgb_decode_memory(bytes, int(bytes_length), &decoded);
    if (why != nullptr) {
        std::fprintf(stderr, "%s: failed to decode image bytes\n", __func__);
        std::fprintf(stderr, "%s: %s (%zu bytes)\n", __func__, why, bytes_length);
        return false;
    }
    take_samples(decoded, img);
    return true;
}

bool clip_image_load_from_file(const char * fname, clip_image_u8 * img) {
    std::FILE * file = fname ? std::fopen(fname, "rb") : nullptr;
    stb_rgb_image decoded;
    const char * why = !fname ? "no file name" : !file ? std::strerror(errno) : stb_rgb_decode_file(file, &decoded);
    if (file) {
        std::fclose(file);
    }
    if (why != nullptr) {
        std::fprintf(stderr, "%s: failed to load image '%s'\n", __func__, fname ? fname : "(null)");
        std::fprintf(stderr, "%s: %s\n", __func__, why);
        return false;
    }
    take_samples(decoded, img);
    return true;
}
