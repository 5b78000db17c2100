// Pixel bytes to planar image tensors and back, and element reads of tensors in a backend buffer.
#include "tensor/tensor-access.h"

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

TEST(ImageTensor, BytesRoundTripThroughPlanes) {
    struct ggml_init_params params = {1 << 16, nullptr, false};
    struct ggml_context *   ctx    = ggml_init(params);
    ASSERT_NE(ctx, nullptr);
    const int            W = 16, H = 16; // 768 bytes: every byte value three times
    struct ggml_tensor * t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, W, H, 3, 1);
    std::vector<uint8_t> bytes(W * H * 3);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = (uint8_t) (i * 7);
    }
    sd_image_to_tensor(bytes.data(), t);
    // Channel c of pixel (x, y) is byte ((y * W + x) * 3 + c) / 255, in plane c.
    EXPECT_EQ(sd_tensor_get_f32(t, 5, 2, 1), bytes[(2 * W + 5) * 3 + 1] / 255.0f);

    uint8_t * back = sd_tensor_to_image(t);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(back, back + bytes.size()), bytes);
    free(back);

    // Out-of-range values clamp to the byte range.
    sd_tensor_set_f32(t, -0.5f, 0, 0, 0);
    sd_tensor_set_f32(t, 7.0f, 1, 0, 0);
    sd_tensor_set_f32(t, NAN, 2, 0, 0);
    back = sd_tensor_to_image(t);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back[0], 0);
    EXPECT_EQ(back[3], 255);
    EXPECT_EQ(back[6], 0);
    free(back);
    ggml_free(ctx);
}

TEST(ImageTensor, ReadsReachBackendBuffers) {
    struct ggml_init_params params = {ggml_tensor_overhead() * 2, nullptr, true};
    struct ggml_context *   ctx    = ggml_init(params);
    ASSERT_NE(ctx, nullptr);
    struct ggml_tensor *    t       = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 2, 2, 1);
    ggml_backend_t          backend = ggml_backend_cpu_init();
    ASSERT_NE(backend, nullptr);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    ASSERT_NE(buffer, nullptr);
    std::vector<float> values(12);
    for (int i = 0; i < 12; ++i) {
        values[i] = (float) i;
    }
    ggml_backend_tensor_set(t, values.data(), 0, sizeof(float) * values.size());
    EXPECT_EQ(sd_tensor_get_f32(t, 2, 1), 5.0f);
    EXPECT_EQ(sd_tensor_get_f32(t, 1, 0, 1), 7.0f);
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(backend);
    ggml_free(ctx);
}

} // namespace
