// LLaVA image embeddings: the row count and order of flat and grid models, grids past the old
// six-image room, the refusal of grids a pooling projector cannot lay out, and the byte and file
// forms with their failures.
#include "clip_fixture.h"
#include "ggml-cpu.h"
#include "image/image_fixture_helpers.h"
#include "irregular-paths.h"
#include "llava.h"
#include "test-names.h"
#include "thread-counts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

struct embed_deleter {
    void operator()(llava_image_embed * e) const { llava_image_embed_free(e); }
};
using embed_ptr = std::unique_ptr<llava_image_embed, embed_deleter>;

struct rows {
    float * data = nullptr;
    int     n    = 0;
    ~rows() { free(data); }
};

// A picture with structure in both directions, so that tiles and rows differ.
clip_image_u8 picture(int w, int h) {
    return make_image(w, h, [](int x, int y, int c) { return uint8_t((x * 7 + y * 13 + c * 50) % 256); });
}

tiny_projector_config grid_config(std::vector<int32_t> pinpoints) {
    tiny_projector_config c;
    c.merge_type = "spatial_unpad";
    c.pinpoints  = std::move(pinpoints);
    return c;
}

// Each image of the preprocessed batch encoded on its own.
std::vector<std::vector<float>> encode_each(clip_context * ctx, const clip_image_u8 & img) {
    clip_image_f32_batch batch{nullptr, 0};
    EXPECT_TRUE(clip_image_preprocess(ctx, &img, &batch));
    std::vector<std::vector<float>> out;
    for (size_t i = 0; i < batch.count; i++) {
        out.emplace_back(clip_embd_nbytes(ctx) / sizeof(float));
        EXPECT_TRUE(clip_image_encode(ctx, 1, &batch.images[i], out.back().data()));
    }
    clip_image_f32_batch_free(&batch);
    return out;
}

bool embed(clip_context * ctx, const clip_image_u8 & img, rows & out) {
    testing::internal::CaptureStderr();
    const bool ok = llava_image_embed_make_with_clip_img(ctx, 2, &img, &out.data, &out.n);
    testing::internal::GetCapturedStderr();
    return ok;
}

// Row r of out against row `token` of image `image` of the batch, exactly (same computation).
void expect_row(const rows & out, int r, const std::vector<std::vector<float>> & images, int image, int token, int width) {
    for (int j = 0; j < width; j++) {
        ASSERT_EQ(out.data[size_t(r) * width + j], images[size_t(image)][size_t(token) * width + j])
            << "row " << r << " should be token " << token << " of image " << image;
    }
}

TEST(LlavaEmbed, FlatModelGivesTheFirstImagesPatchesForAnyImage) {
    tiny_gguf g;
    clip_ptr  ctx = load_projector(g, tiny_projector_config{});
    ASSERT_NE(ctx, nullptr);
    for (const auto & [w, h] : {std::pair<int, int>{100, 50}, {30, 30}, {5, 90}}) {
        const clip_image_u8 img = picture(w, h);
        rows                out;
        ASSERT_TRUE(embed(ctx.get(), img, out));
        ASSERT_EQ(out.n, 4);
        const auto images = encode_each(ctx.get(), img);
        for (int r = 0; r < 4; r++) {
            expect_row(out, r, images, 0, r, 32);
        }
    }
}

// Image 28, patch 14: each tile has 2 x 2 tokens. 100 x 50 picks (56, 28): a 2 x 1 grid, whose
// raster is row 0 of tiles 1 and 2, then row 1 of both.
TEST(LlavaEmbed, GridTilesComeInRasterOrderBehindTheWholeImage) {
    tiny_gguf g;
    clip_ptr  ctx = load_projector(g, grid_config({56, 28, 28, 56, 56, 56}));
    ASSERT_NE(ctx, nullptr);
    const clip_image_u8 img = picture(100, 50);
    rows                out;
    ASSERT_TRUE(embed(ctx.get(), img, out));
    ASSERT_EQ(out.n, 4 + 2 * 4);
    const auto images = encode_each(ctx.get(), img);
    ASSERT_EQ(images.size(), 3u);
    const int order[][2] = {{0, 0}, {0, 1}, {0, 2}, {0, 3},                     // the whole image
                            {1, 0}, {1, 1}, {2, 0}, {2, 1}, {1, 2}, {1, 3}, {2, 2}, {2, 3}};
    for (int r = 0; r < out.n; r++) {
        expect_row(out, r, images, order[r][0], order[r][1], 32);
    }
}

// A 3 x 2 grid holds six tiles, more than the five the embedding block once had room for.
TEST(LlavaEmbed, GridOfSixTilesGetsRoomForEveryTile) {
    tiny_gguf g;
    clip_ptr  ctx = load_projector(g, grid_config({84, 56}));
    ASSERT_NE(ctx, nullptr);
    const clip_image_u8 img = picture(100, 50);
    rows                out;
    ASSERT_TRUE(embed(ctx.get(), img, out));
    ASSERT_EQ(out.n, 4 + 6 * 4);
    const auto images = encode_each(ctx.get(), img);
    ASSERT_EQ(images.size(), 7u);
    int r = 4;
    for (int R = 0; R < 2; R++) {
        for (int y = 0; y < 2; y++) {
            for (int Q = 0; Q < 3; Q++) {
                for (int x = 0; x < 2; x++) {
                    expect_row(out, r++, images, 1 + R * 3 + Q, y * 2 + x, 32);
                }
            }
        }
    }
}

TEST(LlavaEmbed, GridModelWithoutPinpointsGivesTheWholeImageAlone) {
    tiny_gguf g;
    clip_ptr  ctx = load_projector(g, grid_config({}));
    ASSERT_NE(ctx, nullptr);
    rows out;
    ASSERT_TRUE(embed(ctx.get(), picture(60, 30), out));
    EXPECT_EQ(out.n, 4);
}

tiny_projector_config pooling_config(std::vector<int32_t> pinpoints) {
    tiny_projector_config c = grid_config(std::move(pinpoints));
    c.kind       = tiny_projector_kind::ldpv2;
    c.image_size = 48;
    c.patch_size = 2;
    c.n_embd     = 8;
    c.n_ff       = 16;
    c.n_mid      = 16;
    return c;
}

// A pooling projector gives a quarter of the patches per image: its rows cannot be interleaved
// by patch rows, so a grid is refused; without pinpoints the whole image alone still works.
TEST(LlavaEmbed, PoolingProjectorRefusesAGrid) {
    tiny_gguf g;
    clip_ptr  ctx = load_projector(g, pooling_config({96, 48}));
    ASSERT_NE(ctx, nullptr);
    rows                out;
    const clip_image_u8 wide = picture(100, 50);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(llava_image_embed_make_with_clip_img(ctx.get(), 2, &wide, &out.data, &out.n));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.data, nullptr);
    EXPECT_NE(log.find("encode_image_with_clip: a grid of 2 tiles needs a projector with one token per patch"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("llava_image_embed_make_with_clip_img: cannot encode image, aborting"), std::string::npos) << log;

    tiny_gguf g_whole;
    clip_ptr  whole = load_projector(g_whole, pooling_config({}));
    ASSERT_NE(whole, nullptr);
    rows alone;
    ASSERT_TRUE(embed(whole.get(), wide, alone));
    EXPECT_EQ(alone.n, 144);
}

TEST(LlavaEmbed, BytesDecodeLikeTheImage) {
    tiny_gguf g;
    clip_ptr  ctx = load_projector(g, tiny_projector_config{});
    ASSERT_NE(ctx, nullptr);
    const auto          fn  = [](int x, int y, int c) { return uint8_t((x * 7 + y * 13 + c * 50) % 256); };
    const auto          png = encode_image("png", 40, 30, 3, fn);
    testing::internal::CaptureStderr();
    embed_ptr e(llava_image_embed_make_with_bytes(ctx.get(), 2, png.data(), int(png.size())));
    testing::internal::GetCapturedStderr();
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->n_positions, 4);
    rows direct;
    ASSERT_TRUE(embed(ctx.get(), make_image(40, 30, fn), direct));
    EXPECT_EQ(std::vector<float>(e->embedding, e->embedding + 4 * 32), std::vector<float>(direct.data, direct.data + 4 * 32));
}

TEST(LlavaEmbed, BadBytesAreRefused) {
    tiny_gguf g;
    clip_ptr  ctx = load_projector(g, tiny_projector_config{});
    ASSERT_NE(ctx, nullptr);
    std::vector<unsigned char> junk(300);
    uint32_t                   state = 12345;
    for (unsigned char & b : junk) {
        state = state * 1664525u + 1013904223u;
        b     = static_cast<unsigned char>(state >> 24);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(llava_image_embed_make_with_bytes(ctx.get(), 1, junk.data(), int(junk.size())), nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string tail = "llava_image_embed_make_with_bytes: can't load image from bytes, is it a valid image?";
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail) << log; // no line end follows

    testing::internal::CaptureStderr();
    EXPECT_EQ(llava_image_embed_make_with_bytes(ctx.get(), 1, junk.data(), -5), nullptr);
    EXPECT_EQ(llava_image_embed_make_with_bytes(ctx.get(), 1, nullptr, 10), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("negative count (-5)"), std::string::npos);
    llava_image_embed_free(nullptr);
}

TEST(LlavaEmbed, FilesAreReadWhole) {
    tiny_gguf g;
    clip_ptr  ctx = load_projector(g, tiny_projector_config{});
    ASSERT_NE(ctx, nullptr);
    const auto png  = encode_image("png", 20, 60, 3, [](int x, int y, int c) { return uint8_t(x * y + c); });
    char       path[] = "/tmp/qlfn-llava-XXXXXX";
    const int  fd   = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, png.data(), png.size()), ssize_t(png.size()));
    close(fd);

    testing::internal::CaptureStderr();
    embed_ptr e(llava_image_embed_make_with_filename(ctx.get(), 1, path));
    embed_ptr missing(llava_image_embed_make_with_filename(ctx.get(), 1, "/nonexistent/picture.png"));
    const std::string log = testing::internal::GetCapturedStderr();
    unlink(path);
    ASSERT_NE(e, nullptr) << log;
    EXPECT_EQ(e->n_positions, 4);
    EXPECT_EQ(missing, nullptr);
    EXPECT_NE(log.find("load_file_to_bytes: can't read file /nonexistent/picture.png"), std::string::npos) << log;
    EXPECT_NE(log.find("llava_image_embed_make_with_filename: failed to load /nonexistent/picture.png"), std::string::npos)
        << log;
}

// Pipes, directories and devices are refused before opening: a pipe with no writer would wait.
TEST(LlavaEmbed, PathsThatAreNotFilesAreRefusedPromptly) {
    tiny_gguf g;
    clip_ptr ctx = load_projector(g, tiny_projector_config{});
    ASSERT_NE(ctx, nullptr);
    irregular_paths paths;
    const auto given = [&](const std::string & path) {
        embed_ptr e(llava_image_embed_make_with_filename(ctx.get(), 1, path.c_str()));
        return e != nullptr;
    };
    ASSERT_EQ(first_unrefused(paths, given), "");
    // Refused promptly above, so the pipe can be given here for the message.
    testing::internal::CaptureStderr();
    EXPECT_EQ(llava_image_embed_make_with_filename(ctx.get(), 1, paths.pipe.c_str()), nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("load_file_to_bytes: " + paths.pipe + " is not a regular file\n"), std::string::npos) << log;
}

// Thread counts the CPU executor cannot run with (it stops the process past GGML_CPU_MAX_N_THREADS)
// are refused by all three forms with a line naming the count; the outputs are left alone.
class LlavaEmbedThreads : public testing::TestWithParam<thread_count_case> {};

TEST_P(LlavaEmbedThreads, CountsOutsideTheExecutorsRangeAreRefused) {
    const int n_threads = GetParam().n_threads;
    tiny_gguf g;
    clip_ptr  ctx = load_projector(g, tiny_projector_config{});
    ASSERT_NE(ctx, nullptr);
    const auto png    = encode_image("png", 40, 30, 3, [](int x, int y, int c) { return uint8_t(x + y + c); });
    char       path[] = "/tmp/qlfn-llava-XXXXXX";
    const int  fd     = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, png.data(), png.size()), ssize_t(png.size()));
    close(fd);
    const clip_image_u8 img = picture(40, 30);
    float *             embd = nullptr;
    int                 n_pos = -3;

    testing::internal::CaptureStderr();
    EXPECT_FALSE(llava_image_embed_make_with_clip_img(ctx.get(), n_threads, &img, &embd, &n_pos));
    EXPECT_EQ(llava_image_embed_make_with_bytes(ctx.get(), n_threads, png.data(), int(png.size())), nullptr);
    EXPECT_EQ(llava_image_embed_make_with_filename(ctx.get(), n_threads, path), nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    unlink(path);
    EXPECT_EQ(embd, nullptr);
    EXPECT_EQ(n_pos, -3);
    const std::string line = "llava_image_embed_make_with_clip_img: failed to embed: n_threads " +
                             std::to_string(n_threads) + " is outside 1 to " +
                             std::to_string(GGML_CPU_MAX_N_THREADS) + "\n";
    size_t n_lines = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
        n_lines++;
    }
    EXPECT_EQ(n_lines, 3u) << log;
    rows valid;
    EXPECT_TRUE(embed(ctx.get(), img, valid)); // the context still embeds with a valid count
}

INSTANTIATE_TEST_SUITE_P(Counts, LlavaEmbedThreads,
                         testing::ValuesIn(k_invalid_thread_counts), test_names::param_name);

}  // namespace
