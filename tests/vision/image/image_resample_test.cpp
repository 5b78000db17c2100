// The preprocessing steps one by one: bicubic resize, classic resampling with its background
// padding, normalisation, grid choice, fitting into a grid and cutting tiles.
#include "image/clip-image.h"
#include "image_fixture_helpers.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

// The three channels have different means and deviations, so a step that mixes up channels gives
// other numbers. A black byte normalises to -2, -0.8 and -1.5, which keeps it apart from a value
// of 0.0 that was never written.
const float kMean[3] = {0.5f, 0.4f, 0.3f};
const float kStd[3]  = {0.25f, 0.5f, 0.2f};

float normalised(int byte, int c) {
    return (byte / 255.0f - kMean[c]) / kStd[c];
}

// Distinct in every channel and position, so misplaced or swapped samples show.
uint8_t position_code(int x, int y, int c) {
    // The remainders keep the codes inside a byte, so red repeats after 251 columns. The tile
    // origin at x = 336 still differs from x = 0: red is 85 against 0 and blue is 97 against 0.
    return uint8_t(c == 0 ? x % 251 : c == 1 ? y % 241 : (x + 2 * y) % 239);
}

// The capture is by value because the returned function outlives the parameters. Tests also call
// the result directly, as in uniform(10, 20, 30)(0, 0, c), to get the expected byte of a channel.
PixelFn uniform(uint8_t r, uint8_t g, uint8_t b) {
    return [=](int, int, int c) { return c == 0 ? r : c == 1 ? g : b; };
}

// Samples are interleaved by row, three to a pixel. y is widened before the multiplication, and
// there is no bounds check, so callers must stay inside the image.
uint8_t at(const clip_image_u8 & img, int x, int y, int c) {
    return img.pixels[3 * (size_t(y) * img.width + x) + c];
}

float at(const clip_image_f32 & img, int x, int y, int c) {
    return img.values[3 * (size_t(y) * img.width + x) + c];
}

// ---- bicubic resize ---------------------------------------------------------------------------

TEST(BicubicResize, OnePixelBecomesAUniformImage) {
    const auto src = make_image(1, 1, uniform(9, 140, 250));
    // The two target sides differ, so swapped width and height would show. With a single source
    // value to draw from, the bytes must match exactly.
    const auto dst = clip_bicubic_resize(src, 5, 3);
    ASSERT_EQ(dst.width, 5);
    ASSERT_EQ(dst.height, 3);
    EXPECT_EQ(dst.pixels, make_image(5, 3, uniform(9, 140, 250)).pixels);
}

TEST(BicubicResize, HalvingTakesTheEvenSamples) {
    // No half-pixel offset: output (j, i) sits exactly on source (2j, 2i).
    const auto src = make_image(20, 14, position_code);
    // Both sides shrink by exactly 2, so output (9, 6) reads source (18, 12) with no fraction left
    // to interpolate. A half-pixel offset would put output 0 at 0.5 and break the equality.
    const auto dst = clip_bicubic_resize(src, 10, 7);
    EXPECT_EQ(dst.pixels, make_image(10, 7, [&](int x, int y, int c) { return at(src, 2 * x, 2 * y, c); }).pixels);
}

TEST(BicubicResize, SameSizeIsTheIdentity) {
    const auto src = make_image(9, 6, position_code);
    EXPECT_EQ(clip_bicubic_resize(src, 9, 6).pixels, src.pixels);
}

TEST(BicubicResize, ReproducesALinearRampAwayFromTheEdges) {
    // The cubic through four collinear samples is their line: doubling a ramp of step 10 gives step 5.
    const auto src = make_image(16, 3, [](int x, int, int c) { return uint8_t(10 * x + c); });
    // Output column j sits at source j / 2. Column 5 falls at 2.5, between 20 and 30 in red, and
    // must give 25. The largest source value is 10 * 15 + 2 = 152, so the ramp does not wrap in a
    // byte.
    const auto dst = clip_bicubic_resize(src, 32, 6);
    for (int y = 0; y < 6; y++) {
        // Column 2 sits at source 1 and reaches back to 0; column 27 sits at 13.5 and reaches
        // forward to 15, the last one. Rows need no such margin because the ramp does not change
        // with y.
        for (int j = 2; j < 28; j++) {  // the cubic needs x - 1 ... x + 2 inside the image
            for (int c = 0; c < 3; c++) {
                ASSERT_EQ(at(dst, j, y, c), 5 * j + c) << "column " << j << " row " << y;
            }
        }
    }
}

// ---- classic resampling -----------------------------------------------------------------------

// The working image spelled out: the source in the top-left of a background square when padding.
clip_image_u8 padded_square(const clip_image_u8 & src) {
    const int side = std::max(src.width, src.height);
    // The bounds test comes before the read, so at() is not asked for a pixel outside the source.
    // A 200 x 100 image becomes 200 x 200 with background in rows 100 to 199.
    return make_image(side, side, [&](int x, int y, int c) {
        return x < src.width && y < src.height ? at(src, x, y, c) : CLIP_PAD_COLOR[c];
    });
}

// Bilinear resampling as the preprocessing defines it, on a materialised working image.
clip_image_f32 classic_reference(const clip_image_u8 & work, int size) {
    clip_image_f32 dst;
    dst.width  = size;
    dst.height = size;
    // Pixels the loops below do not reach keep this zero, which is not the normalised form of a
    // black byte.
    dst.values.assign(size_t(size) * size * 3, 0.0f);
    const int   nx = work.width, ny = work.height;
    // The longer side sets one scale for both axes, in source pixels per output pixel. For 300 x
    // 600 and size 336 it is about 1.786, so nx3 is 168 and ny3 is 336.
    const float scale = float(std::max(nx, ny)) / size;
    const int   nx3 = int(nx / scale + 0.5f), ny3 = int(ny / scale + 0.5f);
    for (int y = 0; y < ny3; y++) {
        for (int x = 0; x < nx3; x++) {
            // Sample positions before the first centre take the first sample, as those past the last take the last.
            const float sx = std::max(0.0f, (x + 0.5f) * scale - 0.5f), sy = std::max(0.0f, (y + 0.5f) * scale - 0.5f);
            const int   x0 = int(std::floor(sx)), y0 = int(std::floor(sy));
            // Only the second neighbour needs the upper limit, as x0 and y0 stay inside the image.
            // With width 3, height 5 and size 16, column 9 samples at about 2.47: x0 is 2 and x1
            // is held at 2, so both weights fall on the last sample.
            const int   x1 = std::min(x0 + 1, nx - 1), y1 = std::min(y0 + 1, ny - 1);
            const float dx = sx - x0, dy = sy - y0;
            for (int c = 0; c < 3; c++) {
                const float v = (at(work, x0, y0, c) * (1 - dx) + at(work, x1, y0, c) * dx) * (1 - dy) +
                                (at(work, x0, y1, c) * (1 - dx) + at(work, x1, y1, c) * dx) * dy;
                // Rounding to a byte happens before normalising, so the result moves in steps of
                // 1/255 divided by the deviation, not continuously.
                const int b = std::clamp(int(std::lround(v)), 0, 255);
                // The row stride is size and not nx3, so an image narrower than the square leaves
                // its unused columns on the right.
                dst.values[3 * (size_t(y) * size + x) + c] = normalised(b, c);
            }
        }
    }
    return dst;
}

// The rows below fill this by position, so the field order matters. size is the side of the square
// output, and pad decides whether the reference works on padded_square() or on the source itself.
struct ClassicCase {
    const char * name;
    int          w, h;
    bool         pad;
    int          size;
};

TEST_ROW_NAME(ClassicCase, name)

class ClassicResample : public testing::TestWithParam<ClassicCase> {};

TEST_P(ClassicResample, MatchesTheWorkingImageReference) {
    const auto & p   = GetParam();
    const auto   src = make_image(p.w, p.h, position_code);
    const auto   got = clip_resample_classic(src, p.pad, p.size, kMean, kStd);
    const auto   ref = classic_reference(p.pad ? padded_square(src) : src, p.size);
    // These checks end the test on a mismatch, so the loop below can use one index for both value
    // arrays.
    ASSERT_EQ(got.width, p.size);
    ASSERT_EQ(got.height, p.size);
    ASSERT_EQ(got.values.size(), ref.values.size());
    // Values are interleaved, so i % 3 is the channel. One byte in red is 1 / 255 / 0.25, about
    // 0.0157; the factor 1.01 leaves room for float error, while a difference of two bytes still
    // fails.
    for (size_t i = 0; i < ref.values.size(); i++) {
        // One byte step: a contracted multiply-add may move a sample across a rounding half.
        ASSERT_NEAR(got.values[i], ref.values[i], 1.01f / 255 / kStd[i % 3]) << "value " << i;
    }
}

// The shapes cover shrinking (500 to 336) and enlarging (7 to 16), with and without padding. For
// one_pixel the scale is 1/8 and both neighbours are pixel 0 throughout.
INSTANTIATE_TEST_SUITE_P(Shapes, ClassicResample,
                         testing::Values(ClassicCase{"landscape_padded", 200, 100, true, 336},
                                         ClassicCase{"portrait_padded", 90, 170, true, 64},
                                         ClassicCase{"square", 500, 500, true, 336},
                                         ClassicCase{"portrait_unpadded", 300, 600, false, 336},
                                         ClassicCase{"enlarged", 7, 5, true, 16},
                                         ClassicCase{"enlarged_unpadded", 3, 5, false, 16},
                                         ClassicCase{"one_pixel", 1, 1, true, 8}),
                         test_names::param_name);

TEST(ClassicResample, EnlargingNeverLeavesTheRangeOfTheNeighbours) {
    // A 2 x 2 image with a step across the columns (red), across the rows (green) and both (blue),
    // enlarged four times: every output lies between the source samples, and the first and last
    // output columns and rows are the edge samples themselves.
    const auto src = make_image(2, 2, [](int x, int y, int c) {
        // The largest blue value is 60 + 60 + 120 = 240, so no sample wraps in a byte.
        return uint8_t(c == 0 ? 100 + 100 * x : c == 1 ? 100 + 100 * y : 60 + 60 * x + 120 * y);
    });
    // The scale is 0.25, so columns 0 and 1 would sample at -0.375 and -0.125 without the limit at
    // zero. A weight of -0.375 would carry red from 100 down to 62.5, below the range checked
    // here.
    const auto got = clip_resample_classic(src, false, 8, kMean, kStd);
    for (int y = 0; y < 8; y++) {
        for (int x = 0; x < 8; x++) {
            for (int c = 0; c < 3; c++) {
                const int lo = std::min({at(src, 0, 0, c), at(src, 1, 0, c), at(src, 0, 1, c), at(src, 1, 1, c)});
                const int hi = std::max({at(src, 0, 0, c), at(src, 1, 0, c), at(src, 0, 1, c), at(src, 1, 1, c)});
                ASSERT_GE(at(got, x, y, c), normalised(lo, c) - 1e-6f) << "column " << x << " row " << y << " channel " << c;
                ASSERT_LE(at(got, x, y, c), normalised(hi, c) + 1e-6f) << "column " << x << " row " << y << " channel " << c;
            }
        }
    }
    // The step of 7 visits only the first and last index. Red is read in row 3 and green in column
    // 3 because they do not vary along that axis; blue varies along both, so it is read at the
    // corners.
    for (int i = 0; i < 8; i += 7) {
        const int s = i == 0 ? 0 : 1;
        EXPECT_FLOAT_EQ(at(got, i, 3, 0), normalised(at(src, s, 0, 0), 0)) << "column " << i;
        EXPECT_FLOAT_EQ(at(got, 3, i, 1), normalised(at(src, 0, s, 1), 1)) << "row " << i;
        EXPECT_FLOAT_EQ(at(got, i, i, 2), normalised(at(src, s, s, 2), 2)) << "corner " << i;
    }
}

TEST(ClassicResample, PadsBelowALandscapeImageWithTheBackground) {
    const auto src = make_image(200, 100, uniform(10, 20, 30));
    // The working square is 200 x 200, so the image ends near output row 168, where both colours
    // blend. The four corners lie far from that seam and can be compared with pure colours.
    const auto got = clip_resample_classic(src, true, 336, kMean, kStd);
    for (int c = 0; c < 3; c++) {
        EXPECT_FLOAT_EQ(at(got, 0, 0, c), normalised(uniform(10, 20, 30)(0, 0, c), c));
        EXPECT_FLOAT_EQ(at(got, 335, 0, c), normalised(uniform(10, 20, 30)(0, 0, c), c));
        EXPECT_FLOAT_EQ(at(got, 0, 335, c), normalised(CLIP_PAD_COLOR[c], c));
        EXPECT_FLOAT_EQ(at(got, 335, 335, c), normalised(CLIP_PAD_COLOR[c], c));
    }
}

TEST(ClassicResample, UnpaddedPortraitLeavesTheRightColumnsZero) {
    const auto src = make_image(300, 600, uniform(200, 100, 50));
    const auto got = clip_resample_classic(src, false, 336, kMean, kStd);
    // 300 columns at 336 / 600 give 168, so 167 is the last column written and 168 the first left
    // alone. Zero is compared exactly because no arithmetic touches those values.
    for (int y = 0; y < 336; y++) {
        for (int c = 0; c < 3; c++) {
            ASSERT_FLOAT_EQ(at(got, 167, y, c), normalised(uniform(200, 100, 50)(0, 0, c), c)) << y;
            for (int x = 168; x < 336; x++) {
                ASSERT_EQ(at(got, x, y, c), 0.0f) << x << "," << y;
            }
        }
    }
}

// ---- normalisation ----------------------------------------------------------------------------

TEST(NormalizeImage, ScalesEachChannelByItsMeanAndDeviation) {
    const auto src = make_image(3, 2, position_code);
    const auto got = clip_normalize_image(src, kMean, kStd);
    ASSERT_EQ(got.width, 3);
    ASSERT_EQ(got.height, 2);
    ASSERT_EQ(got.values.size(), src.pixels.size());
    // Nothing is resampled here, so the index is the same on both sides and no byte step of
    // tolerance is needed.
    for (size_t i = 0; i < src.pixels.size(); i++) {
        EXPECT_FLOAT_EQ(got.values[i], normalised(src.pixels[i], int(i % 3)));
    }
}

// ---- grid steps -------------------------------------------------------------------------------

const std::vector<std::pair<int, int>> kPinpoints = {{336, 672}, {672, 336}, {672, 672}, {1008, 336}, {336, 1008}};

// expected is a width and height pair, in the same order as the entries of kPinpoints.
struct GridChoiceCase {
    const char *        name;
    int                 w, h;
    std::pair<int, int> expected;
};

TEST_ROW_NAME(GridChoiceCase, name)

class GridChoice : public testing::TestWithParam<GridChoiceCase> {};

// Resolution counts the pixels of the fitted image, but no more than the source has. Without that
// limit a 300 x 300 image would take {672, 672}, where it is enlarged the most.
TEST_P(GridChoice, PicksTheMostResolutionThenTheLeastWaste) {
    const auto & p = GetParam();
    EXPECT_EQ(clip_choose_grid_resolution(p.w, p.h, kPinpoints), p.expected);
}

// For 1000 x 500, three entries fit it at 672 x 336; {672, 336} wins as it wastes nothing. For 300
// x 300, {336, 672} and {672, 336} both waste 225792 - 90000 pixels, so the order of kPinpoints
// decides.
INSTANTIATE_TEST_SUITE_P(
    Images, GridChoice,
    testing::Values(GridChoiceCase{"wide_tie_broken_by_waste", 1000, 500, {672, 336}},
                    GridChoiceCase{"small_square_earliest_of_equal_waste", 300, 300, {336, 672}},
                    GridChoiceCase{"large_square", 2000, 2000, {672, 672}},
                    GridChoiceCase{"very_wide", 3000, 1000, {1008, 336}},
                    GridChoiceCase{"very_tall", 400, 1300, {336, 1008}},
                    // 64-bit products: a 16384-pixel side times a large pinpoint passes 2^31.
                    GridChoiceCase{"huge_image", 16384, 4096, {1008, 336}}),
    test_names::param_name);

TEST(GridChoice, EmptyListGivesZero) {
    EXPECT_EQ(clip_choose_grid_resolution(100, 100, {}), std::make_pair(0, 0));
}

TEST(ResizeAndPad, CentresAWideImageBetweenBlackBands) {
    const auto got = clip_resize_and_pad(make_image(100, 50, uniform(40, 80, 160)), 672, 672);
    ASSERT_EQ(got.width, 672);
    ASSERT_EQ(got.height, 672);
    // The height left over is 672 - 336, half of it above the image, hence rows 168 to 503. The
    // bands are byte 0 and not CLIP_PAD_COLOR, unlike the padding of the classic resampling.
    for (int y = 0; y < 672; y++) {
        const bool is_image = y >= 168 && y < 504;  // 100 x 50 scaled by 6.72 is 672 x 336
        for (int x = 0; x < 672; x += 37) {
            for (int c = 0; c < 3; c++) {
                ASSERT_EQ(at(got, x, y, c), is_image ? uniform(40, 80, 160)(0, 0, c) : 0) << x << "," << y;
            }
        }
    }
}

TEST(ResizeAndPad, CentresATallImageBetweenBlackBands) {
    const auto got = clip_resize_and_pad(make_image(50, 100, uniform(40, 80, 160)), 672, 336);
    // The image fills the full height, so one row is enough to find its side edges: (672 - 168) /
    // 2 = 252 and 252 + 168 = 420.
    for (int x = 0; x < 672; x++) {
        const bool is_image = x >= 252 && x < 420;  // 50 x 100 scaled by 3.36 is 168 x 336
        ASSERT_EQ(at(got, x, 100, 1), is_image ? 80 : 0) << x;
    }
}

TEST(SplitIntoTiles, CutsRowByRowWithSmallerEdgeTiles) {
    const auto src   = make_image(700, 400, position_code);
    const auto tiles = clip_split_into_tiles(src, 336);
    // The arrays are indexed by tile number, left to right and then down. 700 splits into 336 +
    // 336 + 28 and 400 into 336 + 64; edge tiles keep their smaller size and are not padded.
    const int  ox[]  = {0, 336, 672, 0, 336, 672};
    const int  oy[]  = {0, 0, 0, 336, 336, 336};
    const int  tw[]  = {336, 336, 28, 336, 336, 28};
    const int  th[]  = {336, 336, 336, 64, 64, 64};
    // A wrong count must stop the test here, since the loop indexes arrays of six entries.
    ASSERT_EQ(tiles.size(), 6u);
    for (size_t t = 0; t < tiles.size(); t++) {
        ASSERT_EQ(tiles[t].width, tw[t]) << t;
        ASSERT_EQ(tiles[t].height, th[t]) << t;
        EXPECT_EQ(tiles[t].pixels,
                  make_image(tw[t], th[t], [&](int x, int y, int c) { return at(src, ox[t] + x, oy[t] + y, c); }).pixels)
            << "tile " << t;
    }
}

}  // namespace
