// Memory running out inside the image entries: every allocation an entry makes is failed in turn,
// and each time the entry gives its failure value (null or false, its target as the contract
// leaves it) instead of letting std::bad_alloc out of the C interface, and works afterwards.
#include "clip_fixture.h"
#include "failing-requests.h"
#include "image/image_fixture_helpers.h"
#include "llava.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// What the entries work on: a grid model (a whole image and two tiles), a picture, its PNG bytes
// and file, the picture preprocessed, room for its embedding, and a target for the loads (set
// before each call, so that the calls themselves allocate nothing of the test's).
struct vision_inputs {
    clip_context *       ctx = nullptr;
    clip_image_u8        picture;
    std::vector<uint8_t> png;
    std::string          path;
    clip_image_f32_batch batch{nullptr, 0};
    std::vector<float>   embedding;
    clip_image_u8        target;
};

// A target a failed load must leave as it was.
clip_image_u8 sentinel_image() {
    return make_image(2, 1, [](int, int, int c) { return uint8_t(c + 1); });
}

bool is_sentinel(const clip_image_u8 & img) {
    const clip_image_u8 s = sentinel_image();
    return img.width == s.width && img.height == s.height && img.pixels == s.pixels;
}

struct memory_case {
    const char * name;
    std::function<bool(vision_inputs & in)> call; // true on success
    bool is_load = false; // a failed call must leave in.target as it was
};
TEST_ROW_NAME(memory_case, name)

bool embed_block(clip_context * ctx, const clip_image_u8 & img) {
    float * rows = nullptr;
    int     n    = 0;
    const bool ok = llava_image_embed_make_with_clip_img(ctx, 2, &img, &rows, &n);
    free(rows);
    return ok;
}

bool embed_record(llava_image_embed * embed) {
    llava_image_embed_free(embed);
    return embed != nullptr;
}

const memory_case k_entries[] = {
    { "u8_init",
      [](vision_inputs &) {
          clip_image_u8 * img = clip_image_u8_init();
          clip_image_u8_free(img);
          return img != nullptr;
      } },
    { "f32_init",
      [](vision_inputs &) {
          clip_image_f32 * img = clip_image_f32_init();
          clip_image_f32_free(img);
          return img != nullptr;
      } },
    { "load_from_bytes",
      [](vision_inputs & in) { return clip_image_load_from_bytes(in.png.data(), in.png.size(), &in.target); },
      true },
    { "load_from_file", [](vision_inputs & in) { return clip_image_load_from_file(in.path.c_str(), &in.target); },
      true },
    { "preprocess",
      [](vision_inputs & in) {
          clip_image_f32_batch res{nullptr, 0};
          const bool           ok = clip_image_preprocess(in.ctx, &in.picture, &res);
          EXPECT_TRUE(ok || (res.count == 0 && res.images == nullptr)) << "a failed call left images behind";
          clip_image_f32_batch_free(&res);
          return ok;
      } },
    { "image_encode",
      [](vision_inputs & in) {
          return clip_image_encode(in.ctx, 2, &in.batch.images[0], in.embedding.data());
      } },
    { "llava_embed_with_clip_img", [](vision_inputs & in) { return embed_block(in.ctx, in.picture); } },
    { "llava_embed_with_bytes",
      [](vision_inputs & in) {
          return embed_record(llava_image_embed_make_with_bytes(in.ctx, 2, in.png.data(), (int) in.png.size()));
      } },
    { "llava_embed_with_filename",
      [](vision_inputs & in) {
          return embed_record(llava_image_embed_make_with_filename(in.ctx, 2, in.path.c_str()));
      } },
};

class VisionMemory : public ::testing::TestWithParam<memory_case> {};

TEST_P(VisionMemory, EveryFailedAllocationGivesTheFailureValue) {
    if (!failing_requests::is_installed()) {
        GTEST_SKIP() << "needs an operator new of its own, which AddressSanitizer keeps";
    }
    const memory_case & entry = GetParam();
    tiny_gguf             g;
    tiny_projector_config c;
    c.merge_type = "spatial_unpad";
    c.pinpoints  = {56, 28, 28, 56, 56, 56};
    clip_ptr ctx = load_projector(g, c);
    ASSERT_NE(ctx, nullptr);

    vision_inputs in;
    in.ctx     = ctx.get();
    in.picture = make_image(100, 50, [](int x, int y, int ch) { return uint8_t((x * 7 + y * 13 + ch * 50) % 256); });
    in.png     = encode_image("png", 100, 50, 3, [&](int x, int y, int ch) {
        return in.picture.pixels[3 * (size_t(y) * 100 + x) + ch];
    });
    in.path = testing::TempDir() + "vision_memory_test_" + entry.name + ".png";
    std::FILE * f = std::fopen(in.path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(in.png.data(), 1, in.png.size(), f), in.png.size());
    std::fclose(f);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(clip_image_preprocess(in.ctx, &in.picture, &in.batch));
    in.embedding.resize(clip_embd_nbytes(in.ctx) / sizeof(float));
    // Once first, so that this thread's pool of CPU workers exists: the sweep fails the entry's
    // allocations, not the pool's.
    EXPECT_TRUE(entry.call(in));

    int  n_failed = 0;
    bool is_done  = false;
    for (long k = 1; k <= 5000 && !is_done; ++k) {
        bool ok   = false;
        in.target = sentinel_image();
        failing_requests::nth_request = k;
        EXPECT_NO_THROW(ok = entry.call(in)) << "allocation " << k;
        is_done = failing_requests::nth_request.exchange(0) > 0; // the call made fewer than k
        if (!is_done) {
            ++n_failed;
            EXPECT_TRUE(ok || !entry.is_load || is_sentinel(in.target)) << "allocation " << k << " changed the target";
        } else {
            EXPECT_TRUE(ok);
        }
    }
    EXPECT_TRUE(is_done) << "more than 5000 allocations";
    EXPECT_GT(n_failed, 0) << "the entry allocated nothing";
    EXPECT_TRUE(entry.call(in)) << "works afterwards";
    testing::internal::GetCapturedStderr();
    clip_image_f32_batch_free(&in.batch);
    std::remove(in.path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Entries, VisionMemory, ::testing::ValuesIn(k_entries), test_names::param_name);

} // namespace
