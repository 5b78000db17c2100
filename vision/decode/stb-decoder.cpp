// The formats left to stb_image: BMP, GIF (its first frame), TGA and HDR (tone-mapped to 8 bits).
// It is instantiated for this layer only (static functions, our own size limit) from Debian's
// libstb-dev header, compiled with the layer's own flags and warnings. PNG and JPEG have decoders
// of their own. Left out, as fuzzing found them unsafe: PNM (16-bit samples overflow a heap
// buffer), PSD (a nearly transparent pixel makes un-premultiplying convert an out-of-range float)
// and PIC (a short packet leaves a null buffer that is then read). A fuzz build may pick a single
// format instead (STB_DECODER_ONE_FORMAT with STBI_ONLY_<format>).
#include "decode/image-decoder.h"

#include <cstring>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#ifndef STB_DECODER_ONE_FORMAT
#define STBI_NO_PNG
#define STBI_NO_JPEG
#define STBI_NO_PNM
#define STBI_NO_PSD
#define STBI_NO_PIC
#endif
#define STBI_MAX_DIMENSIONS IMAGE_MAX_SIDE
#include <stb/stb_image.h>

namespace {

const char * failure_reason() {
    const char * why = stbi_failure_reason();
    // No format of this build recognised the header.
    return why == nullptr || std::strcmp(why, "unknown image type") == 0 ? "unsupported image format" : why;
}

}  // namespace

bool stb_read(const uint8_t * bytes, size_t n_bytes, bool pixels, rgb_image * out, std::string * why) {
    // stb checks each side against STBI_MAX_DIMENSIONS but not their product, which a bomb of a
    // few bytes can make enormous: the header is read on its own first.
    const int n = int(n_bytes);  // the caller refuses 2 GiB and more
    int       w = 0, h = 0, comp = 0;
    if (!stbi_info_from_memory(bytes, n, &w, &h, &comp)) {
        *why = failure_reason();
        return false;
    }
    if (const char * refusal = image_size_refusal(w, h)) {
        *why = refusal;
        return false;
    }
    out->width    = w;
    out->height   = h;
    out->channels = comp;
    if (!pixels) {
        return true;
    }

    unsigned char * samples = stbi_load_from_memory(bytes, n, &w, &h, &comp, 3);
    if (samples == nullptr) {
        *why = failure_reason();
        return false;
    }
    // The full decode reads the header again; it must agree with the first reading.
    if (w != out->width || h != out->height) {
        stbi_image_free(samples);
        *why = "image size changed between header and decoding";
        return false;
    }
    out->samples.assign(samples, samples + size_t(w) * size_t(h) * 3);
    stbi_image_free(samples);
    return true;
}
