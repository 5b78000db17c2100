// Image understanding: the exported CLIP functions, with C linkage. A projector file holds a CLIP
// vision transformer and a projector into a language model's embedding space; loading it gives a
// context that encodes preprocessed images into one embedding row per output token. Also here: the
// image records, their decoding, the preprocessing, and the projector quantiser. Every function
// reports failure by its return value (null, false or 0) with a message on standard error.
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

// Loading. verbosity 0 prints the key dump only, 1 adds a summary, 2 the hyper-parameters, 3 one
// line per tensor. Null when the file is not a usable projector (the reason on standard error).
GGML_API struct clip_context * clip_model_load(const char * fname, int verbosity);
GGML_API void                  clip_free(struct clip_context * ctx); // null does nothing

// The model's image settings.
GGML_API int32_t         clip_image_size(const struct clip_context * ctx);
GGML_API int32_t         clip_patch_size(const struct clip_context * ctx);
GGML_API int32_t         clip_hidden_size(const struct clip_context * ctx);
GGML_API const char *    clip_patch_merge_type(const struct clip_context * ctx); // "flat" or "spatial_unpad"
// The grid pinpoints: 32 values holding width, height pairs, ended by a zero width unless all 32
// are used (read no further than the 32).
GGML_API const int32_t * clip_image_grid(const struct clip_context * ctx);

// One image's output: clip_n_patches rows of clip_n_mmproj_embd floats, clip_embd_nbytes bytes.
GGML_API int    clip_n_patches(const struct clip_context * ctx);
GGML_API int    clip_n_mmproj_embd(const struct clip_context * ctx);
GGML_API size_t clip_embd_nbytes(const struct clip_context * ctx);

// The "model.image_newline" vector, or null when the file has none.
GGML_API struct ggml_tensor * clip_get_newline_tensor(const struct clip_context * ctx);

GGML_API struct clip_image_u8 *  clip_image_u8_init(void);
GGML_API struct clip_image_f32 * clip_image_f32_init(void);

// Null does nothing.
GGML_API void clip_image_u8_free(struct clip_image_u8 * img);
GGML_API void clip_image_f32_free(struct clip_image_f32 * img);

// Release the batch's records; the batch is left empty (no images, count 0).
GGML_API void clip_image_u8_batch_free(struct clip_image_u8_batch * batch);
GGML_API void clip_image_f32_batch_free(struct clip_image_f32_batch * batch);

// Decode a PNG, JPEG, BMP, GIF (first frame), TGA or HDR image into img as 8-bit RGB. False (with a
// message on standard error, img unchanged) when the input cannot be decoded or is too large.
GGML_API bool clip_image_load_from_bytes(const unsigned char * bytes, size_t bytes_length, struct clip_image_u8 * img);
GGML_API bool clip_image_load_from_file(const char * fname, struct clip_image_u8 * img);

// Turn img into the model's input images (one, or a downscaled whole image followed by grid tiles),
// replacing what res held. False, res untouched, when the model has no vision encoder or img or the
// model's image settings cannot be processed; false with res empty when memory runs out.
GGML_API bool clip_image_preprocess(struct clip_context * ctx, const struct clip_image_u8 * img,
                                    struct clip_image_f32_batch * res);

// Encoding of preprocessed images (each image_size square) into vec, which holds
// clip_embd_nbytes bytes per image. A model with a projector takes batches of exactly one image.
// False for n_threads outside 1 to GGML_CPU_MAX_N_THREADS (ggml-cpu.h).
GGML_API bool clip_image_encode(struct clip_context * ctx, int n_threads, const struct clip_image_f32 * img, float * vec);
GGML_API bool clip_image_batch_encode(struct clip_context * ctx, int n_threads, const struct clip_image_f32_batch * imgs,
                                      float * vec);

// The encoder's computation graph for a batch of imgs->count images, built in the context's graph
// memory (valid until the next graph is built); null when the model cannot encode such a batch.
GGML_API struct ggml_cgraph * clip_build_vision_graph(struct clip_context * ctx, const struct clip_image_f32_batch * imgs);

// Rewrites a projector file with its two-dimensional weight matrices in the type itype (a
// ggml_type code of a quantised format); every other tensor and every key is copied. False, with
// no output file left behind, on any failure.
GGML_API bool clip_model_quantize(const char * fname_inp, const char * fname_out, int itype);

#ifdef __cplusplus
}
#endif
