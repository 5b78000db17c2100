// Conversions between interleaved 8-bit RGB pixels and planar F32 image tensors.
#include "tensor/tensor_access.h"

#include <cmath>
#include <cstdlib>

void sd_image_to_tensor(const uint8_t * image_data, struct ggml_tensor * output) {
    const int64_t width    = output->ne[0];
    const int64_t height   = output->ne[1];
    const int64_t channels = output->ne[2];
    GGML_ASSERT(channels == 3 && output->type == GGML_TYPE_F32);
    for (int64_t y = 0; y < height; ++y) {
        for (int64_t x = 0; x < width; ++x) {
            for (int64_t c = 0; c < channels; ++c) {
                const float value = image_data[(y * width + x) * channels + c] / 255.0f;
                sd_tensor_set_f32(output, value, x, y, c);
            }
        }
    }
}

// The values are meant to lie in 0..1, but caller-chosen marker values need not: a float outside
// the byte range has no defined conversion, so it is clamped first (and a NaN becomes 0).
static uint8_t unit_to_byte(float value) {
    const float scaled = value * 255.0f;
    if (!(scaled > 0.0f)) {
        return 0;
    }
    return scaled >= 255.0f ? 255 : (uint8_t) scaled;
}

uint8_t * sd_tensor_to_image(const struct ggml_tensor * input) {
    const int64_t width    = input->ne[0];
    const int64_t height   = input->ne[1];
    const int64_t channels = input->ne[2];
    GGML_ASSERT(channels == 3 && input->type == GGML_TYPE_F32);
    uint8_t * image_data = (uint8_t *) malloc((size_t) (width * height * channels));
    if (image_data == nullptr) {
        return nullptr;
    }
    for (int64_t y = 0; y < height; ++y) {
        for (int64_t x = 0; x < width; ++x) {
            for (int64_t c = 0; c < channels; ++c) {
                image_data[(y * width + x) * channels + c] = unit_to_byte(sd_tensor_get_f32(input, x, y, c));
            }
        }
    }
    return image_data;
}
