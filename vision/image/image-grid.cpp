// The grid ("anyres") steps: choosing a grid resolution for an image, fitting the image into it
// and cutting the result into encoder-sized tiles.
#include "image/clip-image.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

// Scores each candidate by the image detail it would keep, scales the image to fit the winning
// canvas, centres it there, and cuts the canvas into tiles. The pair returned here becomes tw and
// th of the resize, whose result the splitter walks. Image sizes and the tile side must be
// positive, since they serve as divisors and loop steps.
std::pair<int, int> clip_choose_grid_resolution(int W, int H, const std::vector<std::pair<int, int>> & candidates) {
    std::pair<int, int> best(0, 0);
    int64_t best_effective = 0;
    // A very thin image can truncate to an effective area of 0; this high start still lets such a
    // candidate win on waste.
    int64_t best_waste     = INT_MAX;
    // Products in 64 bits: a model's pinpoints times an image's size can pass 2^31.
    for (const auto & [w, h] : candidates) {
        const float   scale     = std::min(float(w) / float(W), float(h) / float(H));
        const int64_t dw        = int64_t(float(W) * scale);
        const int64_t dh        = int64_t(float(H) * scale);
        // Enlarging adds no detail, so the source area is the cap: a 100 x 100 image scores 10000
        // for both 200 x 200 and 400 x 400, and the smaller wins with 30000 wasted against 150000.
        const int64_t effective = std::min(dw * dh, int64_t(W) * H);
        const int64_t waste     = int64_t(w) * h - effective;
        if (effective > best_effective || (effective == best_effective && waste < best_waste)) {
            best           = {w, h};
            best_effective = effective;
            best_waste     = waste;
        }
    }
    return best;
}

clip_image_u8 clip_resize_and_pad(const clip_image_u8 & img, int tw, int th) {
    const float sw = float(tw) / float(img.width);
    const float sh = float(th) / float(img.height);
    int nw, nh;
    if (sw < sh) {
        nw = tw;
        // Rounding up keeps a thin side at one pixel or more; the cap keeps oy from going
        // negative. For 1000 x 300 into 672 x 672, nh is 202 and oy 235.
        nh = std::min(int(std::ceil(img.height * sw)), th);
    } else {
        nh = th;
        nw = std::min(int(std::ceil(img.width * sh)), tw);
    }
    const clip_image_u8 resized = clip_bicubic_resize(img, nw, nh);

    clip_image_u8 dst;
    dst.width  = tw;
    dst.height = th;
    dst.pixels.assign(size_t(tw) * size_t(th) * 3, 0);
    const int ox = (tw - nw) / 2;
    const int oy = (th - nh) / 2;
    for (int y = 0; y < nh; y++) {
        std::memcpy(&dst.pixels[3 * (size_t(y + oy) * tw + ox)], &resized.pixels[3 * size_t(y) * nw], 3 * size_t(nw));
    }
    return dst;
}

std::vector<clip_image_u8> clip_split_into_tiles(const clip_image_u8 & img, int side) {
    std::vector<clip_image_u8> tiles;
    for (int i = 0; i < img.height; i += side) {
        for (int j = 0; j < img.width; j += side) {
            clip_image_u8 tile;
            // With side 336, a 700-pixel row gives widths 336, 336 and 28.
            tile.width  = std::min(side, img.width - j);
            tile.height = std::min(side, img.height - i);
            tile.pixels.resize(size_t(tile.width) * tile.height * 3);
            for (int y = 0; y < tile.height; y++) {
                std::memcpy(&tile.pixels[3 * size_t(y) * tile.width], &img.pixels[3 * (size_t(i + y) * img.width + j)],
                            3 * size_t(tile.width));
            }
            tiles.push_back(std::move(tile));
        }
    }
    return tiles;
}
