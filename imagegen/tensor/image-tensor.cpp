// Conversions between interleaved 8-bit RGB pixels and planar F32 image tensors.
#include "tensor/tensor-access.h"

#include <cmath>
#include <cstdlib>

// Interleaved pixels of any element type into planes, each value through to_float.
template <class T, class F>
static void pixels_to_planes(const T * image_data, struct ggml_tensor * output, F to_float) {
    const int64_t width    = output->ne[0];
    const int64_t height   = output->ne[1];
    const int64_t channels = output->ne[2];
    GGML_ASSERT(channels == 3 && output->type == GGML_TYPE_F32);
    for (int64_t y = 0; y < height; ++y) {
        for (int64_t x = 0; x < width; ++x) {
            for (int64_t c = 0; c < channels; ++c) {
                sd_tensor_set_f32(output, to_float(image_data[(y * width + x) * channels + c]), x, y, c);
            }
        }
    }
}

void sd_image_to_tensor(const uint8_t * image_data, struct ggml_tensor * output) {
    pixels_to_planes(image_data, output, [](uint8_t v) { return v / 255.0f; });
}

void sd_image_floats_to_tensor(const float * image_data, struct ggml_tensor * output) {
    pixels_to_planes(image_data, output, [](float v) { return v; });
}

float sd_backend_tensor_get_f32(const struct ggml_tensor * tensor) {
    GGML_ASSERT(tensor->type == GGML_TYPE_F32 || tensor->type == GGML_TYPE_F16);
    if (tensor->type == GGML_TYPE_F32) {
        float value;
        ggml_backend_tensor_get(tensor, &value, 0, sizeof(value));
        return value;
    }
    ggml_fp16_t value;
    ggml_backend_tensor_get(tensor, &value, 0, sizeof(value));
    return ggml_fp16_to_fp32(value);
}

void sd_tensor_accumulate(struct ggml_tensor * a, const struct ggml_tensor * b) {
    GGML_ASSERT(ggml_nelements(a) == ggml_nelements(b));
    GGML_ASSERT(a->type == GGML_TYPE_F32 && b->type == GGML_TYPE_F32);
    float *       pa = (float *) a->data;
    const float * pb = (const float *) b->data;
    for (int64_t i = 0; i < ggml_nelements(a); ++i) {
        pa[i] += pb[i];
    }
}

// The values are meant to lie in 0..1, but caller-chosen marker values and a network's output need
// not: a float outside the byte range has no defined conversion, so it is clamped first (and a NaN
// becomes 0).
uint8_t sd_unit_to_byte(float value) {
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
                image_data[(y * width + x) * channels + c] = sd_unit_to_byte(sd_tensor_get_f32(input, x, y, c));
            }
        }
    }
    return image_data;
}
