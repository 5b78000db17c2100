// PNG through libpng. The samples are those stb_image gave for the same files: palette and low bit
// depths expanded, 16-bit samples cut to their high byte, alpha dropped (not composited), grey
// repeated in R, G and B, no gamma applied. libpng reports faults by longjmp: the function that
// sets the jump point holds no object with a destructor, and every object it fills belongs to its
// caller.
#include "decode/image-decoder.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace {

struct png_job {
    const uint8_t *        bytes   = nullptr;
    size_t                 n_bytes = 0;
    size_t                 pos = 0;
    char                   message[160] = "";
    std::vector<png_bytep> rows;
};

void read_bytes(png_structp png, png_bytep dst, size_t n) {
    auto * job = static_cast<png_job *>(png_get_io_ptr(png));
    if (n > job->n_bytes - job->pos) {
        png_error(png, "truncated PNG data");
    }
    std::memcpy(dst, job->bytes + job->pos, n);
    job->pos += n;
}

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
    auto * job = static_cast<png_job *>(png_get_error_ptr(png));
    std::snprintf(job->message, sizeof(job->message), "corrupt PNG (%s)", message);
    png_longjmp(png, 1);
}

// Damage libpng can step over (a bad ancillary chunk) is skipped quietly, as stb_image did.
void on_warning(png_structp, png_const_charp) {}

bool run(png_structp png, png_infop info, png_job & job, bool pixels, rgb_image * out) {
    if (setjmp(png_jmpbuf(png))) {
        return false;
    }
    png_set_read_fn(png, &job, read_bytes);
#ifdef QLFN_FUZZ_IGNORE_CHECKSUMS
    // Fuzz builds only: a mutated chunk rarely keeps a valid checksum, so without this nearly every
    // input would stop at the chunk reader and the decoder behind it would go unexplored.
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
    // Reading the header allocates no pixel memory (ancillary chunks are held to libpng's
    // default of 8 MB); the size is checked before anything else is read.
    png_read_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    if (const char * why = image_size_refusal(w, h)) {
        std::snprintf(job.message, sizeof(job.message), "%s", why);
        return false;
    }
    out->width  = int(w);
    out->height = int(h);
    switch (png_get_color_type(png, info)) {
        case PNG_COLOR_TYPE_GRAY: out->channels = 1; break;
        case PNG_COLOR_TYPE_GRAY_ALPHA: out->channels = 2; break;
        case PNG_COLOR_TYPE_RGB_ALPHA: out->channels = 4; break;
        case PNG_COLOR_TYPE_PALETTE: out->channels = png_get_valid(png, info, PNG_INFO_tRNS) ? 4 : 3; break;
        default: out->channels = 3; break;
    }
    if (!pixels) {
        return true;
    }

    png_set_expand(png);
    png_set_strip_16(png);
    png_set_strip_alpha(png);
    png_set_gray_to_rgb(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const size_t row_bytes = size_t(w) * 3;
    if (png_get_rowbytes(png, info) != row_bytes) {
        png_error(png, "unexpected row layout after conversion to RGB");
    }
    out->samples.resize(row_bytes * h);
    job.rows.resize(h);
    for (png_uint_32 y = 0; y < h; y++) {
        job.rows[y] = out->samples.data() + row_bytes * y;
    }
    png_read_image(png, job.rows.data());
    png_read_end(png, nullptr);  // the chunks after the image data up to IEND, checked too
    return true;
}

}  // namespace

bool png_read(const uint8_t * bytes, size_t n_bytes, bool pixels, rgb_image * out, std::string * why) {
    png_job job;
    job.bytes   = bytes;
    job.n_bytes = n_bytes;
    png_structp png  = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, on_error, on_warning);
    png_infop   info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        *why = "cannot start the PNG decoder";
        return false;
    }
    // A failed allocation of the samples throws through run(), which holds no libpng frame then.
    struct release {
        png_structp & png;
        png_infop &   info;
        ~release() { png_destroy_read_struct(&png, &info, nullptr); }
    } releaser{png, info};
    if (!run(png, info, job, pixels, out)) {
        *why = job.message;
        return false;
    }
    return true;
}
