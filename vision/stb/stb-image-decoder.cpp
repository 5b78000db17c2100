// Instantiates stb_image for this layer only (static functions, our own size limit) and wraps it.
// The header is Debian's libstb-dev copy, compiled with the layer's own flags and warnings.
#include "stb/stb-image-decoder.h"
#include "stb/decoder-guards.h"

#include <cstring>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
// Its PNM reader overflows its buffers on 16-bit samples: PNM is refused as unsupported.
#define STBI_NO_PNM
#define STBI_MAX_DIMENSIONS STB_RGB_MAX_SIDE
#include <stb/stb_image.h>

namespace {

// The header's dimensions decide whether decoding may start: stb checks each side against
// STBI_MAX_DIMENSIONS but not the product, which a bomb of a few bytes can make enormous.
const char * check_dimensions(int w, int h) {
    if (w <= 0 || h <= 0) {
        return "image has no pixels";
    }
    if (w > STB_RGB_MAX_SIDE || h > STB_RGB_MAX_SIDE || int64_t(w) * h > STB_RGB_MAX_PIXELS) {
        return "image dimensions exceed the decoding limit";
    }
    return nullptr;
}

const char * finish(unsigned char * samples, int w, int h, stb_rgb_image * out) {
    if (samples == nullptr) {
        const char * why = stbi_failure_reason();
        return why ? why : "undecodable image";
    }
    if (const char * why = check_dimensions(w, h)) {
        stbi_image_free(samples);
        return why;
    }
    out->width   = w;
    out->height  = h;
    out->samples = samples;
    return nullptr;
}

}  // namespace

const char * stb_rgb_probe(const unsigned char * bytes, int n_bytes, int * width, int * height) {
    if (bytes == nullptr || n_bytes <= 0) {
        return "no image bytes";
    }
    // Reading a header already builds JPEG Huffman tables.
    if (!jpeg_huffman_tables_fit(bytes, size_t(n_bytes))) {
        return "corrupt JPEG (Huffman table of more than 256 codes)";
    }
    int comp = 0;
    if (!stbi_info_from_memory(bytes, n_bytes, width, height, &comp)) {
        const char * why = stbi_failure_reason();
        return why == nullptr || std::strcmp(why, "unknown image type") == 0 ? "unsupported image format" : why;
    }
    return check_dimensions(*width, *height);
}

const char * stb_rgb_decode_memory(const unsigned char * bytes, int n_bytes, stb_rgb_image * out) {
    int w = 0, h = 0, comp = 0;
    if (const char * why = stb_rgb_probe(bytes, n_bytes, &w, &h)) {
        return why;
    }
    unsigned char * samples = stbi_load_from_memory(bytes, n_bytes, &w, &h, &comp, 3);
    const char *    why     = finish(samples, w, h, out);
    if (why == nullptr) {
        out->source_channels = comp;
    }
    return why;
}

void stb_rgb_release(stb_rgb_image * img) {
    stbi_image_free(img->samples);
    img->samples = nullptr;
    img->width   = 0;
    img->height  = 0;
}
