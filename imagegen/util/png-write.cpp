// The PNG container around stb_image_write's encoder: its file gets our tEXt chunk after IHDR.
#include "util/png-write.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

#include <cstring>

// Builds a PNG in memory and splices one chunk into it. stb_image_write encodes the whole file,
// encode_png_with_parameters copies it into a vector around the new chunk, and png_crc32 supplies
// that chunk's checksum; the encoder's buffer is released here on each path.
uint32_t png_crc32(const uint8_t * bytes, size_t count, uint32_t crc) {
    crc = ~crc;
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int k = 0; k < 8; ++k) {
            // The mask is all ones when the low bit is set and zero otherwise, so the polynomial
            // is applied without a branch.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

std::vector<uint8_t> encode_png_with_parameters(const uint8_t * pixels, int width, int height, int channels) {
    if (pixels == nullptr || width <= 0 || height <= 0 || channels < 1 || channels > 4) {
        return {};
    }
    int             length = 0;
    unsigned char * png    = stbi_write_png_to_mem(pixels, width * channels, width, height, channels, &length);
    constexpr int   k_after_ihdr = 8 + 25; // signature, IHDR chunk
    if (png == nullptr || length < k_after_ihdr) {
        STBIW_FREE(png);
        return {};
    }
    // tEXt: length 11, type, "parameters", its zero separator and an empty text, CRC.
    uint8_t chunk[4 + 4 + 11 + 4] = {0, 0, 0, 11, 't', 'E', 'X', 't'};
    // Ten letters plus the literal's terminating zero, which serves as the separator.
    memcpy(chunk + 8, "parameters", 11);
    // A chunk's CRC covers type and data, not the length field.
    const uint32_t crc = png_crc32(chunk + 4, 4 + 11);
    for (int i = 0; i < 4; ++i) {
        // Big-endian, at offset 19 = 4 + 4 + 11.
        chunk[19 + i] = (uint8_t) (crc >> (24 - 8 * i));
    }
    std::vector<uint8_t> file(png, png + k_after_ihdr);
    file.insert(file.end(), chunk, chunk + sizeof(chunk));
    file.insert(file.end(), png + k_after_ihdr, png + length);
    STBIW_FREE(png);
    return file;
}
