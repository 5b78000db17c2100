// Float-image loops over host memory in single precision.
#include "preprocess/float-image.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Per-channel constants in R, G, B order for values already scaled to 0..1, not for bytes.
const float k_clip_means[3] = {0.48145466f, 0.4578275f, 0.40821073f};
const float k_clip_stds[3]  = {0.26862954f, 0.26130258f, 0.27577711f};

// The pixels are uninitialised. Null data with the sizes still set means a zero side or a failed
// allocation, so callers test data rather than the sizes.
sd_image_f32_t new_image(uint32_t width, uint32_t height, uint32_t channel) {
    sd_image_f32_t image{width, height, channel, nullptr};
    const size_t   n = (size_t) width * height * channel;
    if (n > 0) {
        image.data = (float *) malloc(n * sizeof(float));
    }
    return image;
}

// Bilinear resampling of src into dst (sizes taken from both).
void resample(const sd_image_f32_t & src, sd_image_f32_t & dst) {
    const uint32_t C = src.channel;
    for (uint32_t y = 0; y < dst.height; ++y) {
        for (uint32_t x = 0; x < dst.width; ++x) {
            // Positions align at the top left corner, without a half-pixel shift. Going from 4 to
            // 8 columns, x = 3 gives 1.5 and mixes columns 1 and 2 equally; x = 7 gives 3.5, where
            // x2 is clamped and column 3 is mixed with itself.
            const float    sx = (float) x * (float) src.width / (float) dst.width;
            const float    sy = (float) y * (float) src.height / (float) dst.height;
            const uint32_t x1 = std::min((uint32_t) sx, src.width - 1), y1 = std::min((uint32_t) sy, src.height - 1);
            const uint32_t x2 = std::min(x1 + 1, src.width - 1), y2 = std::min(y1 + 1, src.height - 1);
            const float    xr = sx - (float) (uint32_t) sx, yr = sy - (float) (uint32_t) sy;
            // Offsets in size_t: width x height x channels of one image may pass 2^32.
            const size_t p11 = ((size_t) y1 * src.width + x1) * C, p21 = ((size_t) y1 * src.width + x2) * C;
            const size_t p12 = ((size_t) y2 * src.width + x1) * C, p22 = ((size_t) y2 * src.width + x2) * C;
            const size_t q   = ((size_t) y * dst.width + x) * C;
            for (uint32_t k = 0; k < C; ++k) {
                dst.data[q + k] = interpolate(src.data[p11 + k], src.data[p21 + k], src.data[p12 + k],
                                              src.data[p22 + k], xr, yr);
            }
        }
    }
}

} // namespace

// Values keep their 0..255 range; the scaling to 0..1 happens in clip_preprocess. The source
// pixels remain the caller's.
sd_image_f32_t sd_image_t_to_sd_image_f32_t(sd_image_t image) {
    sd_image_f32_t converted = new_image(image.width, image.height, image.channel);
    if (converted.data != nullptr) {
        const size_t n = (size_t) image.width * image.height * image.channel;
        for (size_t i = 0; i < n; ++i) {
            converted.data[i] = (float) image.data[i];
        }
    }
    return converted;
}

// v1 and v2 are the upper pair, v3 and v4 the lower, left before right. The weights add up to 1:
// ratios 0.5 and 0.25 give 0.375, 0.375, 0.125 and 0.125.
float interpolate(float v1, float v2, float v3, float v4, float x_ratio, float y_ratio) {
    return v1 * (1 - x_ratio) * (1 - y_ratio) + v2 * x_ratio * (1 - y_ratio) + v3 * (1 - x_ratio) * y_ratio +
           v4 * x_ratio * y_ratio;
}

// A negative target counts as 0 and yields null data. The result is a new allocation for the
// caller to free, and the source is left alone.
sd_image_f32_t resize_sd_image_f32_t(sd_image_f32_t image, int target_width, int target_height) {
    sd_image_f32_t resized = new_image((uint32_t) std::max(target_width, 0), (uint32_t) std::max(target_height, 0),
                                       image.channel);
    if (resized.data != nullptr && image.data != nullptr && image.width > 0 && image.height > 0) {
        resample(image, resized);
    }
    return resized;
}

// The record is passed by value but its data pointer is shared, so the caller's pixels change in
// place. A fourth channel is stepped over and keeps its values.
void normalize_sd_image_f32_t(sd_image_f32_t image, const float means[3], const float stds[3]) {
    const uint32_t C = std::min(image.channel, 3u);
    for (size_t p = 0; p < (size_t) image.width * image.height; ++p) {
        for (uint32_t k = 0; k < C; ++k) {
            float & v = image.data[p * image.channel + k];
            v         = (v - means[k]) / stds[k];
        }
    }
}

// Scales the shorter side to size, cuts the centre square and normalises it. Failure shows as null
// data with the sizes filled in. More than three channels are refused, since there are only three
// means and deviations.
sd_image_f32_t clip_preprocess(sd_image_f32_t image, int size) {
    sd_image_f32_t result{(uint32_t) size, (uint32_t) size, image.channel, nullptr};
    if (size <= 0 || image.channel > 3 || image.data == nullptr || image.width == 0 || image.height == 0) {
        return result;
    }
    // For 640 x 480 and size 224 the scale is about 0.4667, giving 298 x 224 after truncation.
    const float scale = (float) ((double) size / (double) std::min(image.width, image.height));
    const float sw    = (float) image.width * scale;
    const float sh    = (float) image.height * scale;
    // A very long, thin image scales to a side past any integer the resize takes (and converting it
    // would be undefined): no image of that size can be made.
    if (!(sw < 2147483648.0f && sh < 2147483648.0f)) {
        return result;
    }
    // The float scale can leave the shorter side one short of size; it is never below it.
    const uint32_t rw = std::max((uint32_t) sw, (uint32_t) size);
    const uint32_t rh = std::max((uint32_t) sh, (uint32_t) size);
    sd_image_f32_t resized = resize_sd_image_f32_t(image, (int) rw, (int) rh);
    result                 = new_image((uint32_t) size, (uint32_t) size, image.channel);
    if (resized.data != nullptr && result.data != nullptr) {
        // rw and rh are at least size, so the unsigned differences cannot wrap. A width of 298
        // gives dx = 37, keeping columns 37 to 260; an odd surplus leaves its extra column on the
        // right.
        const uint32_t dx = (rw - size) / 2, dy = (rh - size) / 2;
        const uint32_t C  = image.channel;
        for (uint32_t k = 0; k < C; ++k) {
            for (uint32_t i = 0; i < (uint32_t) size; ++i) {
                for (uint32_t j = 0; j < (uint32_t) size; ++j) {
                    const float v = resized.data[((size_t) (i + dy) * rw + j + dx) * C + k];
                    // Clamping and division come before the normalisation, whose constants expect
                    // 0..1.
                    result.data[((size_t) i * size + j) * C + k] = std::min(std::max(v, 0.0f), 255.0f) / 255.0f;
                }
            }
        }
        normalize_sd_image_f32_t(result, k_clip_means, k_clip_stds);
    } else {
        // Either allocation may have succeeded alone; free accepts null, so both cases end here
        // with no result pixels.
        free(result.data);
        result.data = nullptr;
    }
    free(resized.data);
    return result;
}
