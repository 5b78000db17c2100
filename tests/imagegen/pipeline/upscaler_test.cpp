// The upscaler with a random full-size ESRGAN: a small RGBA image is padded to one tile, converted
// to RGB and cropped, and equals the network's own output of the padded image times 255.
#include "abs-diff.h"
#include "failing-requests.h"
#include "imagegen.h"
#include "pipeline_helpers.h"

#include "../networks/network_helpers.h"
#include "module/tiling.h"
#include "networks/esrgan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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

// A model with NaN weights computes NaN everywhere; NaN has no byte, so every byte is 0 (clamped
// like a value below the range) rather than whatever the conversion of NaN happens to give.
TEST(Upscaler, NanWeightsGiveBlackPixels) {
    const std::string path = pipeline_test::scratch() + "/esrgan-nan.gguf";
    {
        ggml_backend_t backend = ggml_backend_cpu_init();
        {
            ESRGAN                               net(backend, GGML_TYPE_F16);
            std::map<std::string, ggml_tensor *> params;
            net.get_param_tensors(params);
            network_test::write_weights(params, path, [](const std::string &, const ggml_tensor *, int64_t) { return NAN; });
        }
        ggml_backend_free(backend);
    }
    upscaler_ctx_t * ctx = new_upscaler_ctx(path.c_str(), 4);
    ASSERT_NE(ctx, nullptr);
    std::vector<uint8_t> rgb((size_t) 8 * 6 * 3, 100);
    const sd_image_t     out = upscale(ctx, {8, 6, 3, rgb.data()}, 4);
    ASSERT_NE(out.data, nullptr);
    EXPECT_EQ(std::count(out.data, out.data + (size_t) out.width * out.height * 3, 0), (long) out.width * out.height * 3);
    free(out.data);
    free_upscaler_ctx(ctx);
}

// A 512 x 512 upscale logs (512 x 512) / 96^2 = 28 tiles. The full-size network takes seconds a
// tile, so the upscaler's own walk (its network's tile and scale, a quarter overlap) runs here with
// a nearest-neighbour enlargement in its place.
TEST(Upscaler, A512ImageLogs28Tiles) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    {
        const ESRGAN           net(backend, GGML_TYPE_F16);
        const int              n = 512, scale = net.scale;
        network_test::host_ctx work((size_t) n * n * 3 * 4 * (1 + scale * scale) + (1 << 20));
        ggml_tensor *          in  = ggml_new_tensor_4d(work, GGML_TYPE_F32, n, n, 3, 1);
        ggml_tensor *          out = ggml_new_tensor_4d(work, GGML_TYPE_F32, n * scale, n * scale, 3, 1);
        for (int64_t k = 0; k < ggml_nelements(in); ++k) ((float *) in->data)[k] = (float) (k % 509) / 509.0f;
        pipeline_test::log_capture log;
        int                        walked = 0;
        const bool ok = process_image_in_tiles(in, out, scale, net.tile_size, 0.25f, [&](ggml_tensor * a, ggml_tensor * b, bool init) {
            if (init) return;
            ++walked;
            for (int64_t c = 0; c < b->ne[2]; ++c)
                for (int64_t y = 0; y < b->ne[1]; ++y)
                    for (int64_t x = 0; x < b->ne[0]; ++x)
                        ((float *) b->data)[(c * b->ne[1] + y) * b->ne[0] + x] =
                            ((float *) a->data)[(c * a->ne[1] + y / scale) * a->ne[0] + x / scale];
        });
        const std::string text = log.text();
        ASSERT_TRUE(ok) << text;
        EXPECT_NE(text.find("processing 28 tiles"), std::string::npos) << text;
        EXPECT_EQ(walked, 25); // five columns and five rows of 128 at a step of 96, the last ones moved in
        // Tiles of a nearest-neighbour enlargement blend into the whole one.
        double worst = 0;
        for (int64_t y = 0; y < n * scale; y += 7)
            for (int64_t x = 0; x < n * scale; x += 5) {
                const float want = ((float *) in->data)[(y / scale) * n + x / scale];
                worst            = std::max(worst, abs_diff(((float *) out->data)[y * n * scale + x], want));
            }
        EXPECT_LE(worst, 1e-5);
    }
    ggml_backend_free(backend);
}

// Memory running out early in an upscale (building a tile's graph, before any tile is computed):
// each failed call gives the empty image instead of letting std::bad_alloc out, keeps neither its
// work context nor its tile context, and the upscaler works afterwards.
TEST(Upscaler, FailedAllocationsGiveTheEmptyImageAndKeepNoWorkMemory) {
    using pipeline_test::free_context_slots;
    if (!failing_requests::is_installed()) {
        GTEST_SKIP() << "needs an operator new of its own, which AddressSanitizer keeps";
    }
    upscaler_ctx_t * ctx = new_upscaler_ctx(esrgan_file().c_str(), 2);
    ASSERT_NE(ctx, nullptr);
    std::vector<uint8_t> rgb((size_t) 8 * 6 * 3, 100);
    const sd_image_t     input{8, 6, 3, rgb.data()};
    // Once first, so that the network's compute records exist before the slots are counted.
    const sd_image_t first = upscale(ctx, input, 4);
    EXPECT_NE(first.data, nullptr);
    free(first.data);
    const int slots_before = free_context_slots();
    for (long k = 1; k <= 8; ++k) {
        sd_image_t out{0, 0, 0, nullptr};
        failing_requests::nth_request = k;
        EXPECT_NO_THROW(out = upscale(ctx, input, 4)) << "request " << k;
        EXPECT_EQ(failing_requests::nth_request.exchange(0), 0) << "request " << k << " was not made";
        EXPECT_EQ(out.data, nullptr) << "request " << k;
        free(out.data);
    }
    EXPECT_EQ(free_context_slots(), slots_before) << "failed upscales kept work contexts";
    const sd_image_t out = upscale(ctx, input, 4);
    EXPECT_NE(out.data, nullptr) << "works afterwards";
    free(out.data);
    free_upscaler_ctx(ctx);
}

// As a front end uses the upscaler: a load of a missing file gives null (and freeing that does
// nothing), a refused input gives the empty image, and neither nor a second upscaler loaded beside
// the first changes what the first one makes of the same image.
TEST(Upscaler, RefusalsAndASecondUpscalerLeaveTheSameImage) {
    EXPECT_EQ(new_upscaler_ctx("/nonexistent/esrgan.gguf", 2), nullptr);
    EXPECT_EQ(new_upscaler_ctx(nullptr, 2), nullptr);
    free_upscaler_ctx(nullptr);

    upscaler_ctx_t * first = new_upscaler_ctx(esrgan_file().c_str(), 4);
    ASSERT_NE(first, nullptr);
    std::vector<uint8_t> rgb((size_t) 10 * 6 * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = (uint8_t) ((i * 53) % 256);
    const sd_image_t input{10, 6, 3, rgb.data()};
    const auto bytes_of = [](const sd_image_t & img) {
        const size_t n = img.data == nullptr ? 0 : (size_t) img.width * img.height * 3;
        return std::vector<uint8_t>(img.data, img.data + n);
    };
    const sd_image_t a = upscale(first, input, 4);
    ASSERT_NE(a.data, nullptr);
    const std::vector<uint8_t> want = bytes_of(a);
    free(a.data);

    const sd_image_t refused = upscale(first, {0, 6, 3, rgb.data()}, 4);
    EXPECT_EQ(refused.data, nullptr);
    EXPECT_EQ(refused.width, 0u);

    upscaler_ctx_t * second = new_upscaler_ctx(esrgan_file().c_str(), 3);
    ASSERT_NE(second, nullptr);
    const sd_image_t b = upscale(second, input, 4);
    EXPECT_TRUE(bytes_of(b) == want);
    free(b.data);
    free_upscaler_ctx(second);

    const sd_image_t again = upscale(first, input, 4);
    EXPECT_EQ(again.width, 40u);
    EXPECT_EQ(again.height, 24u);
    EXPECT_TRUE(bytes_of(again) == want);
    free(again.data);
    free_upscaler_ctx(first);
}

} // namespace
