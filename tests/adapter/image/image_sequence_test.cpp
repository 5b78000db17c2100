// Image requests as a front end strings them together on one loaded model: other sizes, samplers
// and image-to-image requests between two equal text requests, and a refused request between two
// image-to-image ones. A request's image depends only on its own record, never on the one before.
#include "image/image-adapter.h"
#include "image_request.h"

#include "../../imagegen/pipeline/pipeline_helpers.h"
#include "util/base64.h"
#include "util/png-write.h"
#include "util/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pipeline_test::tiny_sd1;

// Loads one model for the whole suite, then sends it requests and compares the base64 text that
// comes back, so equal text stands for an equal image. Both tests take a reference result first,
// run other requests on the same model, and then repeat the reference request. The helpers build
// the request and its source image from fixed values, so a difference in the repeat comes from
// generation and not from the input.
sd_generation_inputs text_request(int width = 64, int height = 64, const char * sampler = "euler") {
    return image_test::image_request(width, height, 11, sampler);
}

std::string source_png(int w, int h) {
    std::vector<uint8_t> pixels((size_t) w * h * 3);
    // The pattern depends on the byte index alone, so equal sizes give equal sources: byte 7 is
    // 259 % 251 = 8.
    for (size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = (uint8_t) ((i * 37) % 251);
    }
    const std::vector<uint8_t> png = encode_png_with_parameters(pixels.data(), w, h, 3);
    return base64_encode(png.data(), (uint32_t) png.size());
}

// The result's text (copied), or empty when the request failed.
std::string generate(const sd_generation_inputs & in) {
    testing::internal::CaptureStdout();
    const sd_generation_outputs out = sd_generate(in);
    testing::internal::GetCapturedStdout();
    // Refused requests pass through here too, so a failure is also expected to hand back a
    // non-null text pointer.
    EXPECT_NE(out.base64_png, nullptr);
    return out.status == 1 ? std::string(out.base64_png) : std::string();
}

class ImageSequence : public testing::Test {
protected:
    static void SetUpTestSuite() {
        sd_load_model_inputs in{};
        in.model_path      = tiny_sd1().path.c_str();
        in.executable_path = "";
        in.vulkan_devices  = "";
        in.thread_count    = 2;
        in.vae_path        = "";
        in.lora_path       = "";
        testing::internal::CaptureStdout();
        const bool loaded = sdtype_load_model_with(in, &tiny_sd1().layout);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(loaded);
    }
    static void TearDownTestSuite() { sdtype_unload(); }
};

TEST_F(ImageSequence, OtherRequestsBetweenTwoEqualOnesLeaveTheirImage) {
    const std::string first = generate(text_request());
    ASSERT_FALSE(first.empty());

    // The request holds a bare pointer into this string, and the table below copies that pointer,
    // so the string has to outlive the loop. Its 96x64 size differs from the 128x64 asked for.
    const std::string source = source_png(96, 64);
    sd_generation_inputs from_image = text_request(128, 64);
    from_image.init_image = source.c_str();
    const struct {
        const char *         name;
        sd_generation_inputs in;
    } between[] = {
        {"wider", text_request(128, 64)},
        {"taller", text_request(64, 192)},
        {"heun", text_request(64, 64, "heun")},
        {"dpm2", text_request(64, 64, "dpm2")},
        {"image_to_image", from_image},
    };
    for (const auto & b : between) {
        SCOPED_TRACE(b.name);
        const std::string other = generate(b.in);
        ASSERT_FALSE(other.empty());
        // Were the other image equal to the first, the repeat below would prove little. Comparing
        // inside EXPECT_FALSE also keeps long base64 text out of a failure message.
        EXPECT_FALSE(other == first);
        EXPECT_TRUE(generate(text_request()) == first);
    }
}

TEST_F(ImageSequence, ImageToImageRepeatsAcrossARefusedRequest) {
    const std::string source = source_png(64, 96);
    sd_generation_inputs in = text_request(64, 128);
    in.init_image = source.c_str();
    const std::string first = generate(in);
    ASSERT_FALSE(first.empty());

    sd_generation_inputs refused = in;
    refused.denoise_strength = 1.5f;
    EXPECT_TRUE(generate(refused).empty());
    const std::string bad_source = "aGVsbG8="; // "hello"
    // Starting again from the accepted request puts the strength back to 0.5, so the source is now
    // the only reason to refuse: it is valid base64, but its bytes are no image.
    refused = in;
    refused.init_image = bad_source.c_str();
    EXPECT_TRUE(generate(refused).empty());

    EXPECT_TRUE(generate(in) == first);
}

}  // namespace
