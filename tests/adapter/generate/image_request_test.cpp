// Requests with an image on the text model with a tiny projector: the image's embedding takes
// its positions in the prompt (all of them or, without room, none), and a follow-up with the same
// image reuses them.
#include "text_api_fixture.h"

#include "adapter-state.h"
#include "test-names.h"
#include "tiny-projector.h"

#include "clip.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace text_api_test;

namespace {

// Loads the text model with a tiny projector whose output width is the model's.
void load_with_projector(tiny_gguf & projector, int32_t debug_level = -1) {
    tiny_projector(projector, tiny_projector_config{});
    const std::string path = projector.write();
    load_model_inputs in = load_inputs(text_model_path());
    in.mmproj_filename = path.c_str();
    in.debug_level     = debug_level;
    ASSERT_TRUE(load_model(in));
}

int64_t placeholders_held() {
    return std::count_if(context_tokens.begin(), context_tokens.end(),
                         [](int32_t id) { return id == IMAGE_PLACEHOLDER_A || id == IMAGE_PLACEHOLDER_B; });
}

} // namespace

TEST(ImageRequest, TheEmbeddingTakesItsPositionsAndIsReused) {
    tiny_gguf projector;
    load_with_projector(projector);
    const int n_positions = clip_n_patches(clip_ctx);
    ASSERT_GT(n_positions, 0);

    const std::string image = base64(png_image(30, 20));
    generation_inputs rq = request("hello", 4);
    rq.images[0] = image.c_str();
    const result first = run(rq);
    ASSERT_EQ(first.status, 1);
    EXPECT_EQ(placeholders_held(), n_positions);
    EXPECT_EQ(llama_get_kv_cache_token_count(llama_ctx), (int32_t) context_tokens.size());

    const int64_t before = evaluated_tokens();
    const result again = run(rq);
    ASSERT_EQ(again.status, 1);
    EXPECT_EQ(again.text, first.text);
    EXPECT_EQ(evaluated_tokens() - before, 1 + 3) << "the prompt's last id and three sampled ids";

    // Another image changes the placeholder: nothing from the first image position on is reused.
    const std::string other = base64(png_image(20, 30));
    rq.images[0] = other.c_str();
    const int64_t before_other = evaluated_tokens();
    ASSERT_EQ(run(rq).status, 1);
    EXPECT_EQ(placeholders_held(), n_positions);
    EXPECT_GE(evaluated_tokens() - before_other, 3 + 3) << "the text after the image again";
}

TEST(ImageRequest, AnImageThatDoesNotDecodeTakesNoPositions) {
    tiny_gguf projector;
    load_with_projector(projector);

    generation_inputs rq = request("hello", 2);
    rq.images[1] = "bm90IGFuIGltYWdl"; // "not an image"
    testing::internal::CaptureStdout();
    const result r = run(rq);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Error: Clip image 0 failed to load!"), std::string::npos);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(placeholders_held(), 0);
}

TEST(ImageRequest, ARepeatedRequestEndingWithItsImageEvaluatesTheWholeImageAgain) {
    tiny_gguf projector;
    load_with_projector(projector);

    // No text after the image: the prompt's last id is the image's last position.
    const std::string image = base64(png_image(30, 20));
    generation_inputs rq = request("", 4);
    rq.images[0] = image.c_str();
    const result first = run(rq);
    ASSERT_EQ(first.status, 1);

    testing::internal::CaptureStderr();
    const result again = run(rq);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(again.status, 1) << err;
    EXPECT_EQ(again.text, first.text);
    EXPECT_EQ(placeholders_held(), clip_n_patches(clip_ctx));
    EXPECT_EQ(llama_get_kv_cache_token_count(llama_ctx), (int32_t) context_tokens.size());
}

namespace {

struct fit_case {
    const char * name;
    int32_t      spare;          // context positions beyond the image's, the budget's and the four kept free
    bool         takes_the_image;
};
TEST_ROW_NAME(fit_case, name)

class ImageFit : public testing::TestWithParam<fit_case> {};

} // namespace

// The BOS goes in front of the image: a context with no position to spare for it leaves the
// image out (with the warning) rather than cutting the image's last position off.
TEST_P(ImageFit, TheImageTakesAllItsPositionsOrNone) {
    tiny_gguf projector;
    load_with_projector(projector);
    const int n_positions = clip_n_patches(clip_ctx);
    const std::string image = base64(png_image(30, 20));
    generation_inputs rq = request("hello", 5);
    rq.images[0] = image.c_str();
    rq.context_length = n_positions + rq.token_budget + 4 + GetParam().spare;

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const result r = run(rq);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 1) << err;
    EXPECT_EQ(r.count, 5);
    EXPECT_EQ(placeholders_held(), GetParam().takes_the_image ? n_positions : 0);
    EXPECT_EQ(out.find("Too many LLaVA tokens") == std::string::npos, GetParam().takes_the_image) << out;
}

INSTANTIATE_TEST_SUITE_P(Contexts, ImageFit,
                         testing::Values(fit_case{ "NoRoomForTheBos", 0, false }, fit_case{ "RoomForTheBos", 1, true }),
                         test_names::param_name);

// An image whose embedding alone fills the context is left out with the warning; the other
// images of the request still take their positions and the request goes on without it.
TEST(ImageRequest, AnImageExcludedForTheContextIsNotEvaluated) {
    tiny_gguf projector;
    tiny_projector_config c;
    c.merge_type = "spatial_unpad";
    c.pinpoints = { 28, 28, 112, 112 };
    tiny_projector(projector, c);
    const std::string path = projector.write();
    load_model_inputs in = load_inputs(text_model_path());
    in.mmproj_filename = path.c_str();
    ASSERT_TRUE(load_model(in));
    const int per_image = clip_n_patches(clip_ctx);

    // The small image takes one tile behind its whole view, the large one sixteen.
    const std::string small = base64(png_image(28, 28));
    const std::string large = base64(png_image(112, 112));
    generation_inputs rq = request("hello", 4);
    rq.images[0] = small.c_str();
    rq.images[1] = large.c_str();
    rq.context_length = 40;
    ASSERT_LT(2 * per_image + 4 + 1 + 4, rq.context_length);
    ASSERT_GE(17 * per_image, rq.context_length);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const result r = run(rq);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("LLAVA Image excluded"), std::string::npos) << out;
    EXPECT_EQ(r.status, 1) << err;
    EXPECT_EQ(r.count, 4);
    EXPECT_EQ(placeholders_held(), 2 * per_image);
}

// A verbose load dumps each request's tokens (an image's placeholder positions among them, which
// name no vocabulary entry), the top picks of every step and the timings; what is generated stays
// that of a quiet load.
TEST(ImageRequest, VerboseDumpsLeaveTheResultAlone) {
    tiny_gguf projector;
    load_with_projector(projector);
    const std::string image = base64(png_image(30, 20));
    generation_inputs rq    = request("hello", 4);
    rq.images[0]            = image.c_str();
    rq.grammar_text         = "root ::= [a-z ]*";
    const result quiet      = run(rq);
    ASSERT_EQ(quiet.status, 1);

    tiny_gguf verbose_projector;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    load_with_projector(verbose_projector, 1);
    const bool   loaded  = !testing::Test::HasFatalFailure();
    const result verbose = loaded ? run(rq) : result{};
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded) << out;
    EXPECT_EQ(verbose.status, 1);
    EXPECT_EQ(verbose.text, quiet.text);
    EXPECT_EQ(verbose.count, quiet.count);
    EXPECT_NE(out.find("[Debug: Dump Raw Input Tokens"), std::string::npos) << out;
    EXPECT_NE(out.find("[Debug: Dump Forwarded Input Tokens"), std::string::npos) << out;
    EXPECT_NE(out.find("LLAVA Clip Embed 0 used Tokens"), std::string::npos) << out;
    EXPECT_NE(out.find(" (" + std::to_string(image_placeholder_id) + ")'"), std::string::npos) << out;
    EXPECT_NE(out.find("%)"), std::string::npos) << "the top picks of a step\n" << out;
}
