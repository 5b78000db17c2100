// The decoder PNG and JPEG went through before they had decoders of their own: stb_image, built
// here with static linkage and those two formats only, so the tests can hold the new decoders to
// the samples callers used to get.
#include "reference_decode_helpers.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#include <stb/stb_image.h>

bool reference_decode(const std::vector<uint8_t> & bytes, clip_image_u8 * img, int * channels) {
    int       w = 0, h = 0, comp = 0;
    uint8_t * samples = stbi_load_from_memory(bytes.data(), int(bytes.size()), &w, &h, &comp, 3);
    if (samples == nullptr) {
        return false;
    }
    if (channels != nullptr) {
        *channels = comp;
    }
    img->width  = w;
    img->height = h;
    img->pixels.assign(samples, samples + size_t(w) * h * 3);
    stbi_image_free(samples);
    return true;
}
