// The VAE side of the first stage on a tiny 1.x model, against scalar references: the latent scale
// and the shift to -1..1 applied to the caller's tensor, the decoded output mapped by (v + 1) / 2
// and clamped, and the latent drawn from the encoder's mean and clamped log-variance.
#include "../networks/network_helpers.h"
#include "pipeline_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

using namespace pipeline_test;

ggml_tensor * wave(ggml_context * ctx, int64_t w, int64_t h, int64_t c, float scale, float offset) {
    ggml_tensor * t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, w, h, c, 1);
    for (int64_t k = 0; k < ggml_nelements(t); ++k) {
        ((float *) t->data)[k] = offset + scale * std::sin(0.37f * (float) k);
    }
    return t;
}

// One first-stage call on x beside its references: the input the network must see (x through
// scaled, with the context's latent scale) and the VAE network's own output on it.
struct stage_run {
    std::vector<float> scaled_input, raw;
    ggml_tensor *      input = nullptr, *out = nullptr;
};

stage_run run_stage(StableDiffusionGGML * sd, ggml_context * ctx, ggml_tensor * x, float (*scaled)(float, float),
                    bool decode) {
    stage_run     r;
    ggml_tensor * xs = ggml_dup_tensor(ctx, x);
    for (int64_t k = 0; k < ggml_nelements(x); ++k) {
        ((float *) xs->data)[k] = scaled(((const float *) x->data)[k], sd->latent_scale);
    }
    r.scaled_input        = network_test::values(xs);
    ggml_tensor * raw_out = nullptr;
    if (sd->vae->compute(1, xs, decode, &raw_out, ctx)) {
        r.raw = network_test::values(raw_out);
    }
    r.input = x;
    r.out   = sd->compute_first_stage(ctx, x, decode);
    return r;
}

TEST(VaeFirstStage, DecodeDividesTheLatentInPlaceAndMapsTheOutputToUnitRange) {
    ctx_ptr ctx = load_tiny_sd1(1);
    ASSERT_NE(ctx, nullptr);
    network_test::host_ctx work(64 << 20);
    // Large enough that the raw output leaves -1..1 on both sides, so the clamp is exercised.
    const stage_run r = run_stage(ctx->sd, work, wave(work, 8, 8, 4, 6.0f, 0.0f),
                                  [](float v, float scale) { return 1.0f / scale * v; }, true);
    ASSERT_EQ(r.raw.size(), 64u * 64u * 3u);
    ASSERT_NE(r.out, nullptr);
    ASSERT_EQ(r.out->ne[0], 64);
    ASSERT_EQ(r.out->ne[1], 64);
    ASSERT_EQ(r.out->ne[2], 3);
    EXPECT_EQ(network_test::values(r.input), r.scaled_input); // the caller's latent, scaled
    const std::vector<float> got = network_test::values(r.out);
    int below = 0, above = 0;
    for (size_t k = 0; k < r.raw.size(); ++k) {
        const float mapped = (r.raw[k] + 1.0f) * 0.5f;
        below += mapped < 0.0f;
        above += mapped > 1.0f;
        // The same network on the same input: equal to the bit.
        ASSERT_EQ(got[k], std::min(std::max(mapped, 0.0f), 1.0f)) << k;
    }
    EXPECT_GT(below, 0);
    EXPECT_GT(above, 0);
}

TEST(VaeFirstStage, EncodeShiftsTheImageInPlaceAndReturnsTheMoments) {
    ctx_ptr ctx = load_tiny_sd1(1);
    ASSERT_NE(ctx, nullptr);
    network_test::host_ctx work(64 << 20);
    const stage_run r = run_stage(ctx->sd, work, wave(work, 64, 64, 3, 0.5f, 0.5f),
                                  [](float v, float) { return 2.0f * v - 1.0f; }, false);
    ASSERT_NE(r.out, nullptr);
    EXPECT_EQ(r.out->ne[0], 8);
    EXPECT_EQ(r.out->ne[1], 8);
    EXPECT_EQ(r.out->ne[2], 8);
    EXPECT_EQ(network_test::values(r.input), r.scaled_input);
    EXPECT_EQ(network_test::values(r.out), r.raw);
}

// latent = (mean + exp(0.5 * clamp(logvar, -30, 20)) * noise) * latent_scale, the noise drawn
// from the context's generator; log-variances of 40 and -100 act as 20 and -30.
TEST(VaeFirstStage, TheLatentSamplesTheMomentsWithAClampedLogVariance) {
    ctx_ptr ctx = load_tiny_sd1(1);
    ASSERT_NE(ctx, nullptr);
    StableDiffusionGGML * sd = ctx->sd;
    network_test::host_ctx work(16 << 20);

    const int64_t W = 5, H = 3, C = 4, N = 2, plane = W * H;
    ggml_tensor * moments = ggml_new_tensor_4d(work, GGML_TYPE_F32, W, H, 2 * C, N);
    const float   logvars[] = {40.0f, 20.0f, -100.0f, -30.0f, 0.0f, 1.5f, -2.0f};
    float *       m         = (float *) moments->data;
    for (int64_t k = 0; k < ggml_nelements(moments); ++k) {
        const bool is_logvar = (k / plane) % (2 * C) >= C;
        m[k] = is_logvar ? logvars[k % 7] : 0.1f * (float) (k % 11) - 0.5f;
    }
    sd->rng = std::make_shared<STDDefaultRNG>();
    sd->rng->manual_seed(11);
    ggml_tensor * latent = sd->get_first_stage_encoding(work, moments);
    ASSERT_NE(latent, nullptr);
    ASSERT_EQ(latent->ne[0], W);
    ASSERT_EQ(latent->ne[1], H);
    ASSERT_EQ(latent->ne[2], C);
    ASSERT_EQ(latent->ne[3], N);

    STDDefaultRNG            rng;
    rng.manual_seed(11);
    const std::vector<float> noise = rng.randn((uint32_t) (W * H * C * N));
    const float *            got   = (const float *) latent->data;
    for (int64_t n = 0; n < N; ++n) {
        for (int64_t c = 0; c < C; ++c) {
            for (int64_t i = 0; i < plane; ++i) {
                const float   mean   = m[(n * 2 * C + c) * plane + i];
                const float   logvar = m[(n * 2 * C + C + c) * plane + i];
                const float   lv     = logvar > 20.0f ? 20.0f : (logvar < -30.0f ? -30.0f : logvar);
                const int64_t at     = (n * C + c) * plane + i;
                const float   want   = (mean + std::exp(0.5f * lv) * noise[at]) * sd->latent_scale;
                // Single precision on both sides; only exp may differ in its last bit.
                ASSERT_NEAR(got[at], want, 1e-6f * std::max(1.0f, std::fabs(want))) << n << " " << c << " " << i;
            }
        }
    }
}

} // namespace
