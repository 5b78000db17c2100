// Float images: conversion, bilinear resizing and the CLIP preprocessing against a double-precision
// restatement.
#include "abs-diff.h"
#include "preprocess/float-image.h"
#include "test-names.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

// Images are interleaved rows of width x height x channel floats, and the tests free the data of
// the images they create or receive. pattern supplies inputs whose whole values between 0 and 255
// differ from one value to the next: 0, 37, 74 and so on. Conversion and resizing are compared
// exactly, at points where no blending takes place. The CLIP preprocessing is compared with
// clip_reference within a tolerance, and inputs it cannot handle must come back with null data.
sd_image_f32_t pattern(uint32_t w, uint32_t h, uint32_t c) {
    sd_image_f32_t img{w, h, c, (float *) malloc(sizeof(float) * w * h * c)};
    for (size_t i = 0; i < (size_t) w * h * c; ++i) img.data[i] = (float) ((i * 37) % 256);
    return img;
}

TEST(FloatImage, BytesBecomeFloatsUnscaled) {
    uint8_t              bytes[6] = {0, 128, 255, 1, 2, 3};
    const sd_image_f32_t f        = sd_image_t_to_sd_image_f32_t({2, 1, 3, bytes});
    ASSERT_NE(f.data, nullptr);
    const float want[6] = {0, 128, 255, 1, 2, 3};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(f.data[i], want[i]);
    free(f.data);
}

TEST(FloatImage, HalvingTakesEverySecondPixel) {
    sd_image_f32_t src = pattern(8, 6, 3);
    sd_image_f32_t dst = resize_sd_image_f32_t(src, 4, 3);
    // Both sides shrink by exactly 2, so each target pixel lands on a whole source coordinate and
    // the comparison can be exact. Target (3, 2) starts at value (2 * 4 + 3) * 3 = 33 and comes
    // from source (6, 4) at (4 * 8 + 6) * 3 = 114.
    for (uint32_t y = 0; y < 3; ++y)
        for (uint32_t x = 0; x < 4; ++x)
            for (uint32_t k = 0; k < 3; ++k)
                ASSERT_EQ(dst.data[(y * 4 + x) * 3 + k], src.data[((2 * y) * 8 + 2 * x) * 3 + k]);
    // Enlarging reads no neighbour past the last row or column (checked under the sanitizers).
    sd_image_f32_t big = resize_sd_image_f32_t(src, 13, 11);
    EXPECT_NE(big.data, nullptr);
    free(src.data);
    free(dst.data);
    free(big.data);
}

// A source of 65536 x 32768 RGB pixels puts rows past 21845 beyond 2^32 values. The mapping is
// reserved, not committed: only the page of the marked pixel is ever written.
TEST(FloatImage, ResizeReadsRowsPastFourGigaValues) {
    const uint32_t W = 65536, H = 32768, C = 3;
    // The cast comes first because W * H * C is 6442450944, which does not fit in 32 bits.
    const size_t   bytes = (size_t) W * H * C * sizeof(float);
    void * map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) {
        GTEST_SKIP() << "cannot reserve " << bytes << " bytes of address space";
    }
    sd_image_f32_t src{W, H, C, (float *) map};
    // Target row 3 of 4 samples source row 24576 at column 0 with ratios 0: that pixel alone.
    const size_t marked = (size_t) 24576 * W * C;
    // The marked index is 4831838208. Cut to 32 bits it would be 536870912, which lies in
    // untouched zero pages, so the comparison below would fail.
    for (uint32_t k = 0; k < C; ++k) src.data[marked + k] = 10.0f + k;
    sd_image_f32_t dst = resize_sd_image_f32_t(src, 1, 4);
    ASSERT_NE(dst.data, nullptr);
    for (uint32_t k = 0; k < C; ++k) EXPECT_EQ(dst.data[3 * C + k], 10.0f + k) << "channel " << k;
    free(dst.data);
    // The source data came from mmap, so it must not go to free.
    munmap(map, bytes);
}

// The preprocessing restated in double precision with the same size rule.
std::vector<double> clip_reference(const sd_image_f32_t & src, int S) {
    const double means[3] = {0.48145466, 0.4578275, 0.40821073}, stds[3] = {0.26862954, 0.26130258, 0.27577711};
    const float  scale    = (float) ((double) S / std::min(src.width, src.height));
    // The shorter side becomes S and the longer keeps the proportion: 512 x 768 at 224 has scale
    // 0.4375 and gives 224 x 336. The product is truncated, so max keeps a side that rounds to
    // just under S from ending at S - 1.
    const int    rw = std::max((int) ((float) src.width * scale), S), rh = std::max((int) ((float) src.height * scale), S);
    std::vector<double> out((size_t) S * S * src.channel);
    for (int i = 0; i < S; ++i) {
        for (int j = 0; j < S; ++j) {
            // The crop is centred. With rh = 336 the rows start at (336 - 224) / 2 = 56, which
            // maps to source row 56 * 768 / 336 = 128.
            const int   x = j + (rw - S) / 2, y = i + (rh - S) / 2;
            const float sx = (float) x * src.width / rw, sy = (float) y * src.height / rh;
            const int   x1 = (int) sx, y1 = (int) sy;
            // At the last column or row the neighbour is the pixel itself. For 100 x 50 enlarged
            // to 448 x 224, row 223 maps to 49.78, so y1 and y2 are both 49.
            const int   x2 = std::min(x1 + 1, (int) src.width - 1), y2 = std::min(y1 + 1, (int) src.height - 1);
            const double xr = sx - x1, yr = sy - y1;
            for (uint32_t k = 0; k < src.channel; ++k) {
                auto at = [&](int px, int py) { return (double) src.data[((size_t) py * src.width + px) * src.channel + k]; };
                double v = at(x1, y1) * (1 - xr) * (1 - yr) + at(x2, y1) * xr * (1 - yr) + at(x1, y2) * (1 - xr) * yr +
                           at(x2, y2) * xr * yr;
                v = std::min(std::max(v, 0.0), 255.0) / 255.0;
                out[((size_t) i * S + j) * src.channel + k] = (v - means[k]) / stds[k];
            }
        }
    }
    return out;
}

struct clip_case {
    uint32_t w, h;
};

TEST(FloatImage, ClipPreprocessMatchesTheDoubleReference) {
    // The cases cover a shrink by an exact factor, a shrink by an inexact one, and an enlargement
    // of a landscape image.
    for (const clip_case c : {clip_case{512, 768}, clip_case{270, 400}, clip_case{100, 50}}) {
        sd_image_f32_t src = pattern(c.w, c.h, 3);
        sd_image_f32_t got = clip_preprocess(src, 224);
        ASSERT_NE(got.data, nullptr);
        EXPECT_EQ(got.width, 224u);
        EXPECT_EQ(got.height, 224u);
        const auto want  = clip_reference(src, 224);
        double     worst = 0;
        for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, abs_diff(got.data[i], want[i]));
        EXPECT_LT(worst, 1e-4) << c.w << "x" << c.h;
        free(src.data);
        free(got.data);
    }
    sd_image_f32_t four = pattern(64, 64, 4);
    EXPECT_EQ(clip_preprocess(four, 32).data, nullptr);
    free(four.data);
}

// Images so long and thin that the shorter side scaled to size makes the longer one pass 2^32.
struct thin_case {
    const char * name;
    uint32_t     w, h;
    int          size;
};
TEST_ROW_NAME(thin_case, name)

class ClipPreprocessThin : public testing::TestWithParam<thin_case> {};

TEST_P(ClipPreprocessThin, GivesNoImage) {
    const thin_case & c   = GetParam();
    sd_image_f32_t    src = pattern(c.w, c.h, 3);
    ASSERT_NE(src.data, nullptr);
    sd_image_f32_t got = clip_preprocess(src, c.size);
    EXPECT_EQ(got.data, nullptr);
    // Null is the expected value here and free accepts it; an unexpected image would still be
    // released.
    free(got.data);
    free(src.data);
}

// A short side of 1 scaled to 4096 multiplies the long side too: 2^20 * 2^12 = 2^32, one more than
// a 32-bit unsigned value can hold.
const thin_case thin_cases[] = {
    {"wide", 1u << 20, 1, 4096},
    {"tall", 1, 1u << 20, 4096},
};
INSTANTIATE_TEST_SUITE_P(Shapes, ClipPreprocessThin, testing::ValuesIn(thin_cases), test_names::param_name);

} // namespace
