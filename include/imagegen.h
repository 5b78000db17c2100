// Image generation: the exported functions of the image pipeline, with C linkage.
#pragma once

#include "ggml.h"

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Canny preprocessing -------------------------------------------------------------------------
// An edge map of an 8-bit RGB image (width * height pixels, 3 bytes each, row by row) of the same
// size and layout, with the edge value in all three channels. The thresholds are fractions: high of
// the largest suppressed magnitude, low of the resulting high bound; weak and strong are the values
// (0 to 1) written for weak and strong edge pixels; inverse writes 1 - value.
// On success the function takes ownership of img (a malloc'd buffer) and frees it, and returns a new
// malloc'd buffer of width * height * 3 bytes for the caller to free. It returns NULL, leaving img to
// the caller, when img is NULL, a size is below 1 or too large, or memory runs out.
GGML_API uint8_t * preprocess_canny(uint8_t * img, int width, int height, bool inverse, float high_threshold,
                                    float low_threshold, float weak, float strong);

// ---- model conversion ----------------------------------------------------------------------------
// Writes the image model at input_path (a safetensors or GGUF file, or a diffusers directory) and,
// when vae_path is given and not empty, the VAE there, as one GGUF file with the internal tensor
// names and no metadata. output_type GGML_TYPE_COUNT keeps each tensor's type; a block type that does
// not tile a tensor's rows gives F16 for that tensor. Returns false, leaving no output file, when a
// source cannot be read, the type cannot be produced or the file cannot be written.
GGML_API bool convert(const char * input_path, const char * vae_path, const char * output_path,
                      enum ggml_type output_type);

#ifdef __cplusplus
}
#endif
