// Image understanding: the exported CLIP functions, with C linkage. So far the image records, their
// decoding from encoded bytes or files, and the preprocessing that turns one decoded image into the
// batch of normalised square images the vision encoder takes.
#pragma once

#include "ggml.h"

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// A loaded CLIP vision model with its projector (opaque).
struct clip_context;

// An 8-bit RGB image and a float image of the same layout: interleaved R, G, B, rows top to bottom.
// Both are opaque; make them with the init functions and release them with the matching free.
struct clip_image_u8;
struct clip_image_f32;

// Batches own their array of records (created as one array) and release it with the batch free.
struct clip_image_u8_batch {
    struct clip_image_u8 * images;
    size_t                 count;
};

struct clip_image_f32_batch {
    struct clip_image_f32 * images;
    size_t                  count;
};

GGML_API struct clip_image_u8 *  clip_image_u8_init(void);
GGML_API struct clip_image_f32 * clip_image_f32_init(void);

// Null does nothing.
GGML_API void clip_image_u8_free(struct clip_image_u8 * img);
GGML_API void clip_image_f32_free(struct clip_image_f32 * img);

// Release the batch's records; the batch is left empty (no images, count 0).
GGML_API void clip_image_u8_batch_free(struct clip_image_u8_batch * batch);
GGML_API void clip_image_f32_batch_free(struct clip_image_f32_batch * batch);

// Decode a PNG, JPEG, BMP, GIF, TGA, PSD, HDR, PIC or PNM image into img as 8-bit RGB. False (with a
// message on standard error, img unchanged) when the input cannot be decoded or is too large.
GGML_API bool clip_image_load_from_bytes(const unsigned char * bytes, size_t bytes_length, struct clip_image_u8 * img);
GGML_API bool clip_image_load_from_file(const char * fname, struct clip_image_u8 * img);

// Turn img into the model's input images (one, or a downscaled whole image followed by grid tiles),
// replacing what res held. False, res untouched, when the model has no vision encoder or img or the
// model's image settings cannot be processed.
GGML_API bool clip_image_preprocess(struct clip_context * ctx, const struct clip_image_u8 * img,
                                    struct clip_image_f32_batch * res);

#ifdef __cplusplus
}
#endif
