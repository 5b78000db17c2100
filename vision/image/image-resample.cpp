// Pixel resampling of byte images: the bicubic resize of the grid path and the bilinear resampling
// of the classic path, which pads non-square images with the background colour on the fly (the
// padded square is never built, so a long thin image costs no more than its own pixels).
#include "image/clip-image.h"

#include <algorithm>
#include <cmath>

namespace {

// round(v), halves away from zero, clamped to a byte.
uint8_t to_byte(float v) {
    return uint8_t(std::clamp(std::lround(v), 0L, 255L));
}

// The cubic through p(-1), p(0) = a0, p(1), p(2) at offset d in [0, 1). The coefficients are formed
// in double precision, the polynomial in single precision.
float cubic(float pm1, float a0, float p1, float p2, float d) {
    const float d0 = pm1 - a0;
    const float d2 = p1 - a0;
    const float d3 = p2 - a0;
    const float a1 = -d0 / 3.0 + d2 - d3 / 6.0;
    const float a2 = d0 / 2.0 + d2 / 2.0;
    const float a3 = -d0 / 6.0 - d2 / 2.0 + d3 / 6.0;
    return a0 + a1 * d + a2 * d * d + a3 * d * d * d;
}

}  // namespace

clip_image_u8 clip_bicubic_resize(const clip_image_u8 & img, int tw, int th) {
    const int nx = img.width;
    const int ny = img.height;

    clip_image_u8 dst;
    dst.width  = tw;
    dst.height = th;
    dst.pixels.resize(size_t(tw) * size_t(th) * 3);

    const float tx = float(nx) / float(tw);
    const float ty = float(ny) / float(th);

    auto sample = [&](int col, int row, int k) -> float {
        col = std::clamp(col, 0, nx - 1);
        row = std::clamp(row, 0, ny - 1);
        return img.pixels[3 * (size_t(row) * nx + col) + k];
    };

    for (int i = 0; i < th; i++) {
        const int   y  = int(ty * i);
        const float dy = ty * i - y;
        for (int j = 0; j < tw; j++) {
            const int   x  = int(tx * j);
            const float dx = tx * j - x;
            for (int k = 0; k < 3; k++) {
                float C[4];
                for (int m = 0; m < 4; m++) {
                    const int r = y - 1 + m;
                    C[m] = cubic(sample(x - 1, r, k), sample(x, r, k), sample(x + 1, r, k), sample(x + 2, r, k), dx);
                }
                dst.pixels[3 * (size_t(i) * tw + j) + k] = to_byte(cubic(C[0], C[1], C[2], C[3], dy));
            }
        }
    }
    return dst;
}

clip_image_f32 clip_resample_classic(const clip_image_u8 & img, bool pad_to_square, int size, const float mean[3],
                                     const float std[3]) {
    const bool is_padded = pad_to_square && img.width != img.height;
    const int  side      = std::max(img.width, img.height);
    const int  nx        = is_padded ? side : img.width;
    const int  ny        = is_padded ? side : img.height;

    // Samples of the (virtually padded) working image: the source in the top-left corner.
    auto sample = [&](int x, int y, int c) -> float {
        if (x >= img.width || y >= img.height) {
            return CLIP_PAD_COLOR[c];
        }
        return img.pixels[3 * (size_t(y) * img.width + x) + c];
    };

    clip_image_f32 dst;
    dst.width  = size;
    dst.height = size;
    dst.values.assign(size_t(size) * size_t(size) * 3, 0.0f);

    const float scale = float(std::max(nx, ny)) / float(size);
    const int   nx3   = std::min(size, int(float(nx) / scale + 0.5f));
    const int   ny3   = std::min(size, int(float(ny) / scale + 0.5f));

    for (int y = 0; y < ny3; y++) {
        // Clamped to the first row before the fraction is taken: when enlarging, the top rows sit
        // above the first sample's centre and take its value, as the bottom rows take the last's;
        // a negative fraction would extrapolate past both neighbours.
        const float sy = std::max(0.0f, (y + 0.5f) * scale - 0.5f);
        const int   y0 = std::min(int(std::floor(sy)), ny - 1);
        const int   y1 = std::min(y0 + 1, ny - 1);
        const float dy = sy - y0;
        for (int x = 0; x < nx3; x++) {
            const float sx = std::max(0.0f, (x + 0.5f) * scale - 0.5f);
            const int   x0 = std::min(int(std::floor(sx)), nx - 1);
            const int   x1 = std::min(x0 + 1, nx - 1);
            const float dx = sx - x0;
            for (int c = 0; c < 3; c++) {
                const float top    = sample(x0, y0, c) * (1.0f - dx) + sample(x1, y0, c) * dx;
                const float bottom = sample(x0, y1, c) * (1.0f - dx) + sample(x1, y1, c) * dx;
                const float v      = top * (1.0f - dy) + bottom * dy;
                dst.values[3 * (size_t(y) * size + x) + c] = (to_byte(v) / 255.0f - mean[c]) / std[c];
            }
        }
    }
    return dst;
}

clip_image_f32 clip_normalize_image(const clip_image_u8 & img, const float mean[3], const float std[3]) {
    clip_image_f32 dst;
    dst.width  = img.width;
    dst.height = img.height;
    dst.values.resize(img.pixels.size());
    for (size_t i = 0; i < img.pixels.size(); i++) {
        dst.values[i] = (img.pixels[i] / 255.0f - mean[i % 3]) / std[i % 3];
    }
    return dst;
}
