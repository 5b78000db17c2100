// LLaVA image embeddings: one image becomes a run of embedding rows that take the place of tokens
// in a language model's prompt, encoded by a CLIP projector (clip.h) and fed to the language
// model's context (llama.h). Exported with C linkage; failures are null or false with a message on
// standard error.
#pragma once

#include "clip.h"
#include "llama.h"

#ifdef __cplusplus
extern "C" {
#endif

// n_positions rows of clip_n_mmproj_embd floats. The record and its rows are C heap blocks,
// released together by llava_image_embed_free.
struct llava_image_embed {
    float * embedding;
    int     n_positions;
};

// True when the language model's embedding width equals the projector's output width.
GGML_API bool llava_validate_embed_size(const struct llama_context * ctx_llama, const struct clip_context * ctx_clip);

// Preprocesses and encodes a decoded image. On true, *img_embd_out is a C heap block (free it with
// free) of *n_img_pos_out rows; a "spatial_unpad" model with grid pinpoints puts the whole image's
// rows first, then the grid tiles' rows in raster order over the whole grid. n_threads is 1 to
// GGML_CPU_MAX_N_THREADS (ggml-cpu.h); other counts fail here and in the two forms below.
GGML_API bool llava_image_embed_make_with_clip_img(struct clip_context * ctx_clip, int n_threads,
                                                   const struct clip_image_u8 * img, float ** img_embd_out,
                                                   int * n_img_pos_out);

// The same from encoded image bytes or an image file.
GGML_API struct llava_image_embed * llava_image_embed_make_with_bytes(struct clip_context * ctx_clip, int n_threads,
                                                                     const unsigned char * image_bytes,
                                                                     int image_bytes_length);
GGML_API struct llava_image_embed * llava_image_embed_make_with_filename(struct clip_context * ctx_clip, int n_threads,
                                                                        const char * image_path);
GGML_API void llava_image_embed_free(struct llava_image_embed * embed); // null does nothing

// Decodes the rows in batches of n_batch at positions *n_past, *n_past + 1, ... of sequence 0,
// advancing *n_past by the rows decoded (also when a batch fails).
GGML_API bool llava_eval_image_embed(struct llama_context * ctx_llama, const struct llava_image_embed * embed,
                                     int n_batch, int * n_past);

#ifdef __cplusplus
}
#endif
