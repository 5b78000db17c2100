// JPEG through libjpeg-turbo: baseline, progressive and arithmetic-coded streams, grey, YCbCr, RGB,
// CMYK and YCCK. A warning about the picture data (corrupt or missing entropy data, a premature
// end, a broken progression) is a refusal, not a picture with grey patches; the few about metadata
// that writers commonly get wrong are not. libjpeg reports faults by longjmp: the function that
// sets the jump point holds no object with a destructor, and every object it fills belongs to its
// caller.
#include "decode/image-decoder.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

namespace {

// A conforming progressive encoder writes about ten scans; thousands of near-empty scans over a
// large image would each pass over all its coefficients.
constexpr int JPEG_MAX_SCANS = 100;

// The coefficient buffers of a progressive image hold 2 bytes per sample of up to 4 components.
constexpr long JPEG_MAX_MEMORY = long(8 * IMAGE_MAX_PIXELS) + (64L << 20);

struct jpeg_job {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr         errors;
    jpeg_progress_mgr      progress;
    std::jmp_buf           jump;
    char                   message[JMSG_LENGTH_MAX + 16] = "";
    std::vector<uint8_t>   cmyk_row;
};

jpeg_job & job_of(j_common_ptr cinfo) {
    return *static_cast<jpeg_job *>(cinfo->client_data);
}

[[noreturn]] void on_error(j_common_ptr cinfo) {
    jpeg_job & job = job_of(cinfo);
    char       text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    std::snprintf(job.message, sizeof(job.message), "corrupt JPEG (%s)", text);
    std::longjmp(job.jump, 1);
}

// Warnings that leave the pixels whole: stray bytes before a marker (often left by editors in front
// of the end marker), an unknown JFIF revision or Adobe transform code, a broken ICC profile.
bool harmless(int msg_code) {
    return msg_code == JWRN_EXTRANEOUS_DATA || msg_code == JWRN_JFIF_MAJOR || msg_code == JWRN_ADOBE_XFORM ||
           msg_code == JWRN_BOGUS_ICC;
}

// Level -1 is a warning: unless harmless, treated as the error it stands for. Trace messages are
// dropped.
void on_message(j_common_ptr cinfo, int level) {
    if (level < 0 && !harmless(cinfo->err->msg_code)) {
        on_error(cinfo);
    }
}

void on_progress(j_common_ptr cinfo) {
    const auto * d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > JPEG_MAX_SCANS) {
        jpeg_job & job = job_of(cinfo);
        std::snprintf(job.message, sizeof(job.message), "corrupt JPEG (more than %d scans)", JPEG_MAX_SCANS);
        std::longjmp(job.jump, 1);
    }
}

// x * y / 255 rounded to nearest: the ink of one CMYK channel scaled by the key.
uint8_t times_key(unsigned x, unsigned k) {
    return uint8_t((x * k + 127) / 255);
}

bool run(jpeg_job & job, const uint8_t * bytes, size_t n_bytes, bool pixels, rgb_image * out) {
    jpeg_decompress_struct & cinfo = job.cinfo;
    if (setjmp(job.jump)) {
        return false;
    }
    jpeg_create_decompress(&cinfo);
    cinfo.client_data              = &job;
    cinfo.mem->max_memory_to_use   = JPEG_MAX_MEMORY;
    job.progress.progress_monitor  = on_progress;
    cinfo.progress                 = &job.progress;
    jpeg_mem_src(&cinfo, bytes, static_cast<unsigned long>(n_bytes));
    jpeg_read_header(&cinfo, TRUE);  // allocates no pixel memory
    if (const char * why = image_size_refusal(cinfo.image_width, cinfo.image_height)) {
        std::snprintf(job.message, sizeof(job.message), "%s", why);
        return false;
    }
    out->width    = int(cinfo.image_width);
    out->height   = int(cinfo.image_height);
    // Four-channel ink is colour without alpha: colour counts as three channels, as with YCbCr.
    out->channels = cinfo.num_components >= 3 ? 3 : 1;
    if (!pixels) {
        return true;
    }

    // libjpeg-turbo converts grey and YCbCr to RGB itself; four-channel ink comes out as stored
    // (Adobe's inverted values), so each channel times the key gives the colour.
    const bool ink = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = ink ? JCS_CMYK : JCS_EXT_RGB;
    jpeg_start_decompress(&cinfo);
    const size_t w = cinfo.output_width;
    out->samples.resize(w * 3 * cinfo.output_height);
    if (ink) {
        job.cmyk_row.resize(w * 4);
    }
    while (cinfo.output_scanline < cinfo.output_height) {
        uint8_t * rgb = out->samples.data() + w * 3 * cinfo.output_scanline;
        JSAMPROW  row = ink ? job.cmyk_row.data() : rgb;
        if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) {
            return false;  // unreachable with an in-memory source, which never suspends
        }
        for (size_t x = 0; ink && x < w; x++) {
            const uint8_t * p = row + 4 * x;
            rgb[3 * x + 0]    = times_key(p[0], p[3]);
            rgb[3 * x + 1]    = times_key(p[1], p[3]);
            rgb[3 * x + 2]    = times_key(p[2], p[3]);
        }
    }
    jpeg_finish_decompress(&cinfo);  // the rest of the stream up to the end-of-image marker
    return true;
}

}  // namespace

bool jpeg_read(const uint8_t * bytes, size_t n_bytes, bool pixels, rgb_image * out, std::string * why) {
    jpeg_job job{};
    job.cinfo.err              = jpeg_std_error(&job.errors);
    job.errors.error_exit      = on_error;
    job.errors.emit_message    = on_message;
    job.cinfo.client_data      = &job;
    // A failed allocation of the samples throws through run(), which holds no libjpeg frame then.
    struct release {
        jpeg_decompress_struct & cinfo;
        ~release() { jpeg_destroy_decompress(&cinfo); }
    } releaser{job.cinfo};
    if (!run(job, bytes, n_bytes, pixels, out)) {
        *why = job.message;
        return false;
    }
    return true;
}
