// Element access of the image tensors: F32 tensors of (width, height, channels, 1), element (x, y, c)
// at x * nb[0] + y * nb[1] + c * nb[2]. Reads reach tensors in any backend buffer; writes go
// straight to host memory.
#pragma once

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>

inline float sd_tensor_get_f32(const struct ggml_tensor * tensor, int64_t x, int64_t y, int64_t c = 0) {
    const size_t offset = (size_t) (x * tensor->nb[0] + y * tensor->nb[1] + c * tensor->nb[2]);
    if (tensor->buffer != nullptr) {
        float value;
        ggml_backend_tensor_get(tensor, &value, offset, sizeof(value));
        return value;
    }
    GGML_ASSERT(tensor->nb[0] == sizeof(float));
    return *(const float *) ((const char *) tensor->data + offset);
}

inline void sd_tensor_set_f32(struct ggml_tensor * tensor, float value, int64_t x, int64_t y, int64_t c = 0) {
    GGML_ASSERT(tensor->nb[0] == sizeof(float));
    *(float *) ((char *) tensor->data + x * tensor->nb[0] + y * tensor->nb[1] + c * tensor->nb[2]) = value;
}

// The first element of an F32 or F16 tensor, read from wherever its buffer lives.
float sd_backend_tensor_get_f32(const struct ggml_tensor * tensor);

// a[i] += b[i] over two F32 host tensors of equal element count.
void sd_tensor_accumulate(struct ggml_tensor * a, const struct ggml_tensor * b);

// Interleaved float RGB pixels (width * height * 3, unscaled) into a planar F32 image tensor.
void sd_image_floats_to_tensor(const float * image_data, struct ggml_tensor * output);

// 8-bit RGB pixels (width * height * 3 bytes, channels of a pixel together) into an F32 image
// tensor of three planes, each byte divided by 255.
void sd_image_to_tensor(const uint8_t * image_data, struct ggml_tensor * output);

// A value of 0..1 as a byte: times 255, clamped to 0..255 and truncated; a NaN gives 0.
uint8_t sd_unit_to_byte(float value);

// The inverse: each value times 255, clamped to 0..255 and truncated; a new buffer from malloc, or
// null when it cannot be allocated.
uint8_t * sd_tensor_to_image(const struct ggml_tensor * input);
