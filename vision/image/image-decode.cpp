// Decoding encoded images (bytes from a request, or a file) into an 8-bit RGB image record.
// Relies on decode/ for the formats and for refusing oversized images before decoding.
#include "decode/image-decoder.h"
#include "image/clip-image.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace {

// Moves the decoder's samples into img; img changes only here, after decoding succeeded.
void take_samples(rgb_image & decoded, clip_image_u8 * img) {
    img->width  = decoded.width;
    img->height = decoded.height;
    img->pixels = std::move(decoded.samples);
}

// Reads a whole file of less than 2 GiB (the decoders refuse more).
const char * read_file(const char * fname, std::vector<uint8_t> & bytes) {
    if (fname == nullptr) {
        return "no file name";
    }
    // The size is measured by seeking, and opening a pipe with no writer would wait for one.
    struct stat st;
    if (stat(fname, &st) == 0 && !S_ISREG(st.st_mode)) {
        return "not a regular file";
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
        try {
            bytes.resize(size_t(size));
            if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
                why = "cannot read the file";
            }
        } catch (const std::bad_alloc &) {
            why = "not enough memory for the file";
        }
    }
    std::fclose(file);
    return why;
}

}  // namespace

bool clip_image_load_from_bytes(const unsigned char * bytes, size_t bytes_length, clip_image_u8 * img) {
    rgb_image   decoded;
    std::string why;
    if (!image_decode(bytes, bytes_length, &decoded, &why)) {
        std::fprintf(stderr, "%s: failed to decode image bytes\n", __func__);
        std::fprintf(stderr, "%s: %s (%zu bytes)\n", __func__, why.c_str(), bytes_length);
        return false;
    }
    take_samples(decoded, img);
    return true;
}

// The file is read whole and decoded like request bytes, through the same checks.
bool clip_image_load_from_file(const char * fname, clip_image_u8 * img) {
    std::vector<uint8_t> bytes;
    rgb_image            decoded;
    std::string          why;
    const char *         read_fault = read_file(fname, bytes);
    if (read_fault != nullptr) {
        why = read_fault;
    }
    if (read_fault != nullptr || !image_decode(bytes.data(), bytes.size(), &decoded, &why)) {
        std::fprintf(stderr, "%s: failed to load image '%s'\n", __func__, fname ? fname : "(null)");
        std::fprintf(stderr, "%s: %s\n", __func__, why.c_str());
        return false;
    }
    take_samples(decoded, img);
    return true;
}
