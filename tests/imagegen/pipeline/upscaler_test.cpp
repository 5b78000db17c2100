// The upscaler with a random full-size ESRGAN: a small RGBA image is padded to one tile, converted
// to RGB and cropped, and equals the network's own output of the padded image times 255.
#include "imagegen.h"
#include "pipeline_helpers.h"

#include "../networks/network_helpers.h"
#include "networks/esrgan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

const std::string & esrgan_file() {
    static const std::string path = [] {
        const std::string p       = pipeline_test::scratch() + "/esrgan.gguf";
        ggml_backend_t    backend = ggml_backend_cpu_init();
        {
            ESRGAN                               net(backend, GGML_TYPE_F16);
            std::map<std::string, ggml_tensor *> params;
            net.get_param_tensors(params);
            network_test::write_weights(params, p);
        }
        ggml_backend_free(backend);
        return p;
    }();
    return path;
}

TEST(Upscaler, PadsConvertsAndCropsSmallImages) {
    upscaler_ctx_t * ctx = new_upscaler_ctx(esrgan_file().c_str(), 4);
    ASSERT_NE(ctx, nullptr);
    const int            w = 100, h = 60;
    std::vector<uint8_t> rgba((size_t) w * h * 4);
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = (uint8_t) ((i * 29) % 256);
    const sd_image_t out = upscale(ctx, {(uint32_t) w, (uint32_t) h, 4, rgba.data()}, 2);
    ASSERT_NE(out.data, nullptr);
    EXPECT_EQ(out.width, 400u);
    EXPECT_EQ(out.height, 240u);
    EXPECT_EQ(out.channel, 3u);

    // The network on the padded RGB image: edges repeated up to 128 x 128.
    ggml_backend_t backend = ggml_backend_cpu_init();
    ESRGAN         net(backend, GGML_TYPE_F16);
    ASSERT_TRUE(net.load_weights(esrgan_file()));
    network_test::host_ctx work(256 << 20);
    ggml_tensor *          x = ggml_new_tensor_4d(work, GGML_TYPE_F32, 128, 128, 3, 1);
    for (int y = 0; y < 128; ++y)
        for (int px = 0; px < 128; ++px)
            for (int k = 0; k < 3; ++k)
                ((float *) x->data)[(k * 128 + y) * 128 + px] =
                    rgba[((size_t) std::min(y, h - 1) * w + std::min(px, w - 1)) * 4 + k] / 255.0f;
    ggml_tensor * y = ggml_new_tensor_4d(work, GGML_TYPE_F32, 512, 512, 3, 1);
    ASSERT_TRUE(net.compute(2, x, &y));
    int mismatches = 0;
    for (int row = 0; row < 240; ++row)
        for (int col = 0; col < 400; ++col)
            for (int k = 0; k < 3; ++k) {
                const float   v    = std::min(std::max(((float *) y->data)[(k * 512 + row) * 512 + col], 0.0f), 1.0f);
                const uint8_t want = (uint8_t) (v * 255.0f);
                mismatches += out.data[((size_t) row * 400 + col) * 3 + k] != want;
            }
    EXPECT_EQ(mismatches, 0);
    free(out.data);
    ggml_backend_free(backend);

    const sd_image_t none = upscale(ctx, {0, 0, 3, nullptr}, 4);
    EXPECT_EQ(none.data, nullptr);
    free_upscaler_ctx(ctx);
    free_upscaler_ctx(nullptr);
    EXPECT_EQ(new_upscaler_ctx("/nonexistent.safetensors", 1), nullptr);
}

} // namespace
