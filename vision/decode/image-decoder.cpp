// Picks the decoder by the format's signature and keeps the caller's record untouched on failure.
#include "decode/image-decoder.h"

#include <climits>
#include <cstring>
#include <new>
#include <utility>

namespace {

bool starts_with(const uint8_t * bytes, size_t n_bytes, const char * signature, size_t n_signature) {
    return n_bytes >= n_signature && std::memcmp(bytes, signature, n_signature) == 0;
}

image_reader reader_for(const uint8_t * bytes, size_t n_bytes) {
    if (starts_with(bytes, n_bytes, "\x89PNG\r\n\x1a\n", 8)) {
        return png_read;
    }
    if (starts_with(bytes, n_bytes, "\xff\xd8", 2)) {  // start-of-image marker
        return jpeg_read;
    }
    return stb_read;  // knows its formats by their headers and refuses the rest
}

bool read_image(const uint8_t * bytes, size_t n_bytes, bool pixels, rgb_image * out, std::string * why) {
    if (bytes == nullptr || n_bytes == 0) {
        *why = "no image bytes";
        return false;
    }
    // stb_image takes a signed 32-bit length; no image within the size limits needs more.
    if (n_bytes > size_t(INT_MAX)) {
        *why = "encoded image of 2 GiB or more";
        return false;
    }
    try {
        return reader_for(bytes, n_bytes)(bytes, n_bytes, pixels, out, why);
    } catch (const std::bad_alloc &) {
        *why = "not enough memory for the image";
        return false;
    }
}

}  // namespace

const char * image_size_refusal(int64_t width, int64_t height) {
    if (width <= 0 || height <= 0) {
        return "image has no pixels";
    }
    if (width > IMAGE_MAX_SIDE || height > IMAGE_MAX_SIDE || width * height > IMAGE_MAX_PIXELS) {
        return "image dimensions exceed the decoding limit";
    }
    return nullptr;
}

bool image_probe(const uint8_t * bytes, size_t n_bytes, rgb_image * out, std::string * why) {
    *out = rgb_image{};
    return read_image(bytes, n_bytes, false, out, why);
}

bool image_decode(const uint8_t * bytes, size_t n_bytes, rgb_image * out, std::string * why) {
    rgb_image decoded;
    if (!read_image(bytes, n_bytes, true, &decoded, why)) {
        return false;
    }
    *out = std::move(decoded);
    return true;
}
