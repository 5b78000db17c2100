// clip_image_preprocess end to end: which path a model and an image take, the batch each path
// builds, and the refusals that keep a bad model or image record from reaching the resamplers.
#include "clip-context.h"
#include "image/clip-image.h"
#include "image_fixture_helpers.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const int kPinpoints[] = {336, 672, 672, 336, 672, 672, 1008, 336, 336, 1008};

clip_context make_context(const char * merge_type, bool with_pinpoints, int image_size = 336) {
    clip_context ctx;
    ctx.has_vision_encoder  = true;
    ctx.has_llava_projector = true;
    ctx.hparams.image_size  = image_size;
    std::strcpy(ctx.hparams.mm_patch_merge_type, merge_type);
    if (with_pinpoints) {
        std::copy(std::begin(kPinpoints), std::end(kPinpoints), ctx.hparams.image_grid_pinpoints);
    }
    const float mean[3] = {0.48f, 0.45f, 0.40f};
    const float std[3]  = {0.27f, 0.26f, 0.28f};
    std::copy(mean, mean + 3, ctx.image_mean);
    std::copy(std, std + 3, ctx.image_std);
    return ctx;
}

// Owns the batch's records for the test's lifetime.
struct Batch {
    clip_image_f32_batch b{nullptr, 0};
    ~Batch() { clip_image_f32_batch_free(&b); }
};

// Four quadrant colours, so tile order and the base image's content are visible.
const uint8_t kQuadrant[4][3] = {{250, 0, 0}, {0, 250, 0}, {0, 0, 250}, {250, 250, 0}};

uint8_t quadrants(int x, int y, int c, int side) {
    return kQuadrant[(y >= side / 2) * 2 + (x >= side / 2)][c];
}

float normalised(const clip_context & ctx, int byte, int c) {
    return (byte / 255.0f - ctx.image_mean[c]) / ctx.image_std[c];
}

TEST(ImagePreprocess, GridOfAFullSquareGivesTheBaseThenFourTilesInReadingOrder) {
    const auto ctx = make_context("spatial_unpad", true);
    const auto img = make_image(672, 672, [](int x, int y, int c) { return quadrants(x, y, c, 672); });
    Batch res;
    ASSERT_TRUE(clip_image_preprocess(const_cast<clip_context *>(&ctx), &img, &res.b));
    ASSERT_EQ(res.b.count, 5u);
    for (size_t i = 0; i < res.b.count; i++) {
        const clip_image_f32 & out = res.b.images[i];
        ASSERT_EQ(out.width, 336) << i;
        ASSERT_EQ(out.height, 336) << i;
        for (int y = 0; y < 336; y++) {
            for (int x = 0; x < 336; x++) {
                for (int c = 0; c < 3; c++) {
                    // Image 0 is the whole image halved, images 1 to 4 the quadrants TL, TR, BL, BR.
                    const int byte = i == 0 ? quadrants(x, y, c, 336) : kQuadrant[i - 1][c];
                    ASSERT_FLOAT_EQ(out.values[3 * (size_t(y) * 336 + x) + c], normalised(ctx, byte, c))
                        << "image " << i << " at " << x << "," << y;
                }
            }
        }
    }
}

struct PathCase {
    const char * name;
    const char * merge_type;
    bool         with_pinpoints;
    int          w, h;
    size_t       count;
};

TEST_ROW_NAME(PathCase, name)

class PreprocessPath : public testing::TestWithParam<PathCase> {};

TEST_P(PreprocessPath, BuildsTheBatchOfItsPath) {
    const auto & p   = GetParam();
    const auto   ctx = make_context(p.merge_type, p.with_pinpoints);
    const auto   img = make_image(p.w, p.h, [](int x, int y, int c) { return uint8_t(x + y + 40 * c); });
    Batch res;
    ASSERT_TRUE(clip_image_preprocess(const_cast<clip_context *>(&ctx), &img, &res.b));
    ASSERT_EQ(res.b.count, p.count);
    for (size_t i = 0; i < res.b.count; i++) {
        EXPECT_EQ(res.b.images[i].width, 336);
        EXPECT_EQ(res.b.images[i].height, 336);
        EXPECT_EQ(res.b.images[i].values.size(), size_t(336 * 336 * 3));
    }
    if (p.count == 1) {
        // The classic path: the same values as its resampler gives.
        const auto ref = clip_resample_classic(img, std::strcmp(p.merge_type, "spatial_unpad") != 0, 336,
                                               ctx.image_mean, ctx.image_std);
        EXPECT_EQ(res.b.images[0].values, ref.values);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Models, PreprocessPath,
    testing::Values(PathCase{"flat_landscape_is_padded", "flat", false, 200, 100, 1},
                    PathCase{"flat_square_without_pinpoints_is_resampled", "flat", false, 500, 500, 1},
                    PathCase{"flat_square_with_pinpoints_takes_the_grid", "flat", true, 500, 500, 5},
                    PathCase{"flat_landscape_with_pinpoints_is_padded", "flat", true, 1000, 500, 1},
                    PathCase{"unpad_wide_gets_two_tiles", "spatial_unpad", true, 1000, 500, 3},
                    PathCase{"unpad_small_square_gets_two_tiles", "spatial_unpad", true, 300, 300, 3},
                    PathCase{"unpad_without_pinpoints_is_resampled", "spatial_unpad", false, 300, 600, 1},
                    // The ends of the image sizes: one pixel, one pixel across (no candidate keeps a
                    // whole column, so the least waste picks 336 x 672), and the largest decodable.
                    PathCase{"flat_one_pixel_is_resampled", "flat", false, 1, 1, 1},
                    PathCase{"unpad_one_pixel_gets_two_tiles", "spatial_unpad", true, 1, 1, 3},
                    PathCase{"unpad_one_pixel_column_gets_two_tiles", "spatial_unpad", true, 1, 16384, 3},
                    PathCase{"unpad_largest_image_gets_three_tiles", "spatial_unpad", true, 16384, 4096, 4},
                    PathCase{"flat_longest_row_is_padded", "flat", true, 16384, 1, 1}),
    test_names::param_name);

TEST(ImagePreprocess, ReplacesWhatTheBatchHeld) {
    const auto ctx  = make_context("spatial_unpad", true);
    const auto grid = make_image(672, 672, [](int x, int y, int c) { return quadrants(x, y, c, 672); });
    const auto flat = make_context("flat", false);
    Batch res;
    ASSERT_TRUE(clip_image_preprocess(const_cast<clip_context *>(&ctx), &grid, &res.b));
    ASSERT_EQ(res.b.count, 5u);
    ASSERT_TRUE(clip_image_preprocess(const_cast<clip_context *>(&flat), &grid, &res.b));
    EXPECT_EQ(res.b.count, 1u);
}

TEST(ImagePreprocess, WithoutAVisionEncoderRefusesAndLeavesTheBatch) {
    auto ctx = make_context("flat", false);
    ctx.has_vision_encoder = false;
    const auto img = make_image(4, 4, [](int, int, int) { return uint8_t(1); });
    Batch res;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(clip_image_preprocess(&ctx, &img, &res.b));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "This gguf file seems to have no vision encoder\n");
    EXPECT_EQ(res.b.images, nullptr);
    EXPECT_EQ(res.b.count, 0u);
}

// An empty batch a caller filled in by hand points at records of its own (here on the stack): the
// batch frees and the preprocessing that refills the batch leave them alone. 0 when they did.
int refill_empty_batches() {
    clip_image_f32       mine_f32[2];
    clip_image_u8        mine_u8[2];
    clip_image_f32_batch f32{mine_f32, 0};
    clip_image_u8_batch  u8{mine_u8, 0};
    clip_image_f32_batch_free(&f32);
    clip_image_u8_batch_free(&u8);
    bool ok = f32.images == nullptr && f32.count == 0 && u8.images == nullptr && u8.count == 0;

    auto                 ctx = make_context("flat", false);
    const auto           img = make_image(6, 4, [](int, int, int) { return uint8_t(50); });
    clip_image_f32_batch res{mine_f32, 0};
    ok = ok && clip_image_preprocess(&ctx, &img, &res) && res.count == 1 && res.images != mine_f32 &&
         res.images[0].width == 336;
    clip_image_f32_batch_free(&res);
    return ok ? 0 : 1;
}

// In a child process, since releasing the caller's records would end it.
TEST(ImagePreprocess, EmptyBatchesKeepTheCallersRecords) {
    EXPECT_EXIT(std::exit(refill_empty_batches()), testing::ExitedWithCode(0), "");
}

// Inputs that would divide by zero, index past the pixels or overflow a size product.
struct RefusedCase {
    const char * name;
    int          w, h;
    bool         consistent_pixels;
    int          image_size;
    int          pinpoint_w, pinpoint_h;  // replaces the first pinpoint pair; the image is square
};

TEST_ROW_NAME(RefusedCase, name)

class PreprocessRefuses : public testing::TestWithParam<RefusedCase> {};

TEST_P(PreprocessRefuses, FailsWithAMessageAndLeavesTheBatch) {
    const auto & p   = GetParam();
    auto         ctx = make_context("spatial_unpad", true, p.image_size);
    ctx.hparams.image_grid_pinpoints[0] = p.pinpoint_w;
    ctx.hparams.image_grid_pinpoints[1] = p.pinpoint_h;
    clip_image_u8 img = make_image(std::max(p.w, 0), std::max(p.h, 0), [](int, int, int) { return uint8_t(7); });
    img.width  = p.w;
    img.height = p.h;
    if (!p.consistent_pixels) {
        img.pixels.pop_back();
    }

    // A batch holding one image, which a refusal must not release.
    Batch res;
    res.b.images = new clip_image_f32[1];
    res.b.count  = 1;
    res.b.images[0].width = 9;

    testing::internal::CaptureStderr();
    EXPECT_FALSE(clip_image_preprocess(&ctx, &img, &res.b));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("clip_image_preprocess: "), std::string::npos) << err;
    ASSERT_EQ(res.b.count, 1u);
    EXPECT_EQ(res.b.images[0].width, 9);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, PreprocessRefuses,
    testing::Values(RefusedCase{"empty_image", 0, 0, true, 336, 672, 672},
                    RefusedCase{"negative_width", -4, 4, true, 336, 672, 672},
                    RefusedCase{"pixels_shorter_than_size", 8, 8, false, 336, 672, 672},
                    RefusedCase{"zero_image_size", 8, 8, true, 0, 672, 672},
                    RefusedCase{"image_size_squared_overflows", 8, 8, true, 1 << 16, 672, 672},
                    RefusedCase{"zero_pinpoint_height", 8, 8, true, 336, 672, 0},
                    RefusedCase{"negative_pinpoint_height", 8, 8, true, 336, 672, -336},
                    RefusedCase{"pinpoint_product_overflows", 8, 8, true, 336, 1 << 20, 1 << 20}),
    test_names::param_name);

}  // namespace
