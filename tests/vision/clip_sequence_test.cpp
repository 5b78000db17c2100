// The image entries as a front end strings them together: load, embed the same image twice, a
// second projector beside the first, a failed load or embedding between good ones, and the
// records' free functions on what a failed call left. Every outcome is compared with the first
// good run of the same call, so nothing may carry over from one call into the next.
#include "clip_fixture.h"
#include "image/image_fixture_helpers.h"
#include "llava.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

struct embed_deleter {
    void operator()(llava_image_embed * e) const { llava_image_embed_free(e); }
};
using embed_ptr = std::unique_ptr<llava_image_embed, embed_deleter>;

uint8_t stripes(int x, int y, int c) {
    return uint8_t((x * 7 + y * 13 + c * 50) % 256);
}

uint8_t checks(int x, int y, int c) {
    return uint8_t(((x / 3 + y / 5) % 2) * 200 + c * 20);
}

// The rows of one embedding of the PNG bytes, or empty when the call refused.
std::vector<float> embed_bytes(clip_context * ctx, const std::vector<uint8_t> & png,
                               int n_threads = 2) {
    testing::internal::CaptureStderr();
    embed_ptr e(llava_image_embed_make_with_bytes(ctx, n_threads, png.data(), int(png.size())));
    testing::internal::GetCapturedStderr();
    if (e == nullptr) {
        return {};
    }
    const size_t n = size_t(e->n_positions) * size_t(clip_n_mmproj_embd(ctx));
    return std::vector<float>(e->embedding, e->embedding + n);
}

tiny_projector_config grid_config() {
    tiny_projector_config c;
    c.merge_type = "spatial_unpad";
    c.pinpoints  = {56, 28, 28, 56};
    c.seed       = 7;
    return c;
}

TEST(ClipSequence, TheSameImageTwiceGivesTheSameRows) {
    tiny_gguf g;
    clip_ptr  ctx = load_projector(g, tiny_projector_config{});
    ASSERT_NE(ctx, nullptr);
    const auto png   = encode_image("png", 40, 30, 3, stripes);
    const auto first = embed_bytes(ctx.get(), png);
    ASSERT_FALSE(first.empty());
    EXPECT_TRUE(embed_bytes(ctx.get(), png) == first);
    // Another image in between, then the first again.
    const auto other = embed_bytes(ctx.get(), encode_image("png", 30, 40, 3, checks));
    ASSERT_FALSE(other.empty());
    EXPECT_FALSE(other == first);
    EXPECT_TRUE(embed_bytes(ctx.get(), png) == first);
    // Thread counts change the work split, not the rows.
    EXPECT_TRUE(embed_bytes(ctx.get(), png, 1) == first);
}

TEST(ClipSequence, ASecondProjectorBesideTheFirstLeavesItAlone) {
    tiny_gguf ga;
    tiny_projector(ga, tiny_projector_config{});
    const std::string a_path = ga.write();
    clip_ptr          a      = load_clip(a_path);
    ASSERT_NE(a, nullptr);
    const auto png     = encode_image("png", 28, 28, 3, stripes);
    const auto a_first = embed_bytes(a.get(), png);
    ASSERT_FALSE(a_first.empty());

    tiny_gguf gb;
    clip_ptr  b = load_projector(gb, grid_config());
    ASSERT_NE(b, nullptr);
    const auto b_first = embed_bytes(b.get(), png);
    ASSERT_FALSE(b_first.empty());
    EXPECT_TRUE(embed_bytes(a.get(), png) == a_first);
    EXPECT_TRUE(embed_bytes(b.get(), png) == b_first);

    // The one loaded first goes first; the other still answers as before.
    a.reset();
    EXPECT_TRUE(embed_bytes(b.get(), png) == b_first);

    // The same file loaded again gives the same rows as its first load.
    clip_ptr again = load_clip(a_path);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(embed_bytes(again.get(), png) == a_first);
}

TEST(ClipSequence, AFailedLoadThenAGoodOne) {
    testing::internal::CaptureStderr();
    clip_context * missing = clip_model_load("/nonexistent/mmproj.gguf", 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(missing, nullptr);
    clip_free(missing);

    tiny_gguf g;
    clip_ptr  ctx = load_projector(g, tiny_projector_config{});
    ASSERT_NE(ctx, nullptr);
    EXPECT_FALSE(embed_bytes(ctx.get(), encode_image("png", 16, 16, 3, stripes)).empty());
}

TEST(ClipSequence, RefusedEmbeddingsLeaveTheNextOneAsTheFirst) {
    tiny_gguf g;
    clip_ptr  ctx = load_projector(g, grid_config());
    ASSERT_NE(ctx, nullptr);
    const auto png   = encode_image("png", 50, 20, 3, stripes);
    const auto first = embed_bytes(ctx.get(), png);
    ASSERT_FALSE(first.empty());

    std::vector<uint8_t> cut(png.begin(), png.begin() + long(png.size() / 2));
    EXPECT_TRUE(embed_bytes(ctx.get(), cut).empty());
    EXPECT_TRUE(embed_bytes(ctx.get(), png, 0).empty());
    // An image whose decoded record is refused by the preprocessing (no pixels).
    clip_image_u8 * empty = clip_image_u8_init();
    ASSERT_NE(empty, nullptr);
    float * rows = nullptr;
    int     n    = -1;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(llava_image_embed_make_with_clip_img(ctx.get(), 2, empty, &rows, &n));
    testing::internal::GetCapturedStderr();
    clip_image_u8_free(empty);
    free(rows);

    EXPECT_TRUE(embed_bytes(ctx.get(), png) == first);
}

// The lower entries one by one, as the embedding functions use them: decode into a record,
// preprocess into a batch (again into the same batch), encode each image, free.
TEST(ClipSequence, DecodePreprocessEncodeTwiceIntoTheSameRecords) {
    tiny_gguf g;
    clip_ptr  ctx = load_projector(g, grid_config());
    ASSERT_NE(ctx, nullptr);
    const auto      png = encode_image("png", 56, 28, 3, stripes);
    clip_image_u8 * img = clip_image_u8_init();
    ASSERT_NE(img, nullptr);
    ASSERT_TRUE(clip_image_load_from_bytes(png.data(), png.size(), img));

    const size_t         row_floats = clip_embd_nbytes(ctx.get()) / sizeof(float);
    clip_image_f32_batch batch{nullptr, 0};
    std::vector<std::vector<float>> runs;
    for (int run = 0; run < 2; run++) {
        testing::internal::CaptureStderr();
        ASSERT_TRUE(clip_image_preprocess(ctx.get(), img, &batch));
        std::vector<float> all;
        for (size_t i = 0; i < batch.count; i++) {
            std::vector<float> one(row_floats);
            EXPECT_TRUE(clip_image_encode(ctx.get(), 2, &batch.images[i], one.data()));
            all.insert(all.end(), one.begin(), one.end());
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(batch.count, 3u);
        runs.push_back(all);
        // The same file's bytes decode into the record that already holds them.
        ASSERT_TRUE(clip_image_load_from_bytes(png.data(), png.size(), img));
    }
    EXPECT_TRUE(runs[0] == runs[1]);

    clip_image_f32_batch_free(&batch);
    EXPECT_EQ(batch.count, 0u);
    EXPECT_EQ(batch.images, nullptr);
    clip_image_f32_batch_free(&batch); // already empty: nothing to release
    clip_image_u8_batch empty_u8{nullptr, 0};
    clip_image_u8_batch_free(&empty_u8);
    clip_image_u8_free(img);
    clip_image_u8_free(nullptr);
    clip_image_f32_free(nullptr);
}

}  // namespace
