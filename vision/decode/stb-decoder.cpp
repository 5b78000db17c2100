// The formats left to stb_image: BMP, GIF (its first frame), TGA and HDR (tone-mapped to 8 bits).
// It is instantiated for this layer only (static functions, our own size limit) from Debian's
// libstb-dev header, compiled with the layer's own flags and warnings. PNG and JPEG have decoders
// of their own. Left out, as fuzzing found them unsafe: PNM (16-bit samples overflow a heap
// buffer), PSD (a nearly transparent pixel makes un-premultiplying convert an out-of-range float)
// and PIC (a short packet leaves a null buffer that is then read). A fuzz build may pick a single
// format instead (STB_DECODER_ONE_FORMAT with STBI_ONLY_<format>).
#include "decode/image-decoder.h"

#include <algorithm>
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

// The encoded bytes behind stb_image's reader callbacks. stb reads a missing byte as 0 and leaves a
// short block read unfilled, so a cut file would decode into a picture whose rest is black or left
// over heap memory; the reader notes any request it cannot serve, and such a decode is refused.
// stb asks for its own buffer in full at every refill, where a short read is only the file's end.
struct byte_source {
    const uint8_t *       bytes   = nullptr;
    size_t                n_bytes = 0;
    size_t                pos     = 0;
    const stbi__context * context = nullptr; // the decode's context, whose buffer a refill fills
    bool                  ran_out = false;
};

int source_read(void * user, char * dst, int n) {
    auto &       src = *static_cast<byte_source *>(user);
    const size_t k   = std::min(size_t(n > 0 ? n : 0), src.n_bytes - src.pos);
    const bool   refill = dst == reinterpret_cast<const char *>(src.context->buffer_start);
    if (k == 0 || (k < size_t(n) && !refill)) {
        src.ran_out = true;
    }
    std::memcpy(dst, src.bytes + src.pos, k);
    src.pos += k;
    return int(k);
}

// stb skips forward only. Skipping past the end reads nothing: padding a writer left off the last
// row costs no sample.
void source_skip(void * user, int n) {
    auto & src = *static_cast<byte_source *>(user);
    if (n > 0) {
        src.pos += std::min(size_t(n), src.n_bytes - src.pos);
    }
}

int source_eof(void * user) {
    const auto & src = *static_cast<const byte_source *>(user);
    return src.pos >= src.n_bytes;
}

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

    stbi_io_callbacks io = {source_read, source_skip, source_eof};
    stbi__context     context;
    byte_source       src;
    src.bytes   = bytes;
    src.n_bytes = n_bytes;
    src.context = &context;
    stbi__start_callbacks(&context, &io, &src);
    unsigned char * samples = stbi__load_and_postprocess_8bit(&context, &w, &h, &comp, 3);
    if (samples == nullptr) {
        *why = failure_reason();
        return false;
    }
    if (src.ran_out) {
        stbi_image_free(samples);
        *why = "image data ends early";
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
