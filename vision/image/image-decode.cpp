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

// Reads a whole file of less than 2 GiB (the decoder's length is a signed 32-bit count).
const char * read_file(const char * fname, std::vector<uint8_t> & bytes) {
    if (fname == nullptr) {
        return "no file name";
    }
    std::FILE * file = std::fopen(fname, "rb");
    if (file == nullptr) {
        return std::strerror(errno);
    }
    const char * why = nullptr;
    long         size = -1;
    if (std::fseek(file, 0, SEEK_END) != 0 || (size = std::ftell(file)) < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
        why = "cannot determine the file size";
    } else if (size > long(INT_MAX)) {
        why = "image file of 2 GiB or more";
    } else {
        bytes.resize(size_t(size));
        if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
            why = "cannot read the file";
        }
    }
    std::fclose(file);
    return why;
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

// The file is read whole and decoded like request bytes, through the same checks.
bool clip_image_load_from_file(const char * fname, clip_image_u8 * img) {
    std::vector<uint8_t> bytes;
    const char *         why = read_file(fname, bytes);
    stb_rgb_image        decoded;
    if (why == nullptr) {
        why = stb_rgb_decode_memory(bytes.data(), int(bytes.size()), &decoded);
    }
    if (why != nullptr) {
        std::fprintf(stderr, "%s: failed to load image '%s'\n", __func__, fname ? fname : "(null)");
        std::fprintf(stderr, "%s: %s\n", __func__, why);
        return false;
    }
    take_samples(decoded, img);
    return true;
}
