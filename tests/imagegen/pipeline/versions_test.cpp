// The other versions end to end on tiny models: XL's vector conditioning (pooled embedding and
// size embeddings, force-zero) and a generation, and the video model's img2vid frames.
#include "failing-memalign.h"
#include "pipeline_helpers.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace pipeline_test;

// 128 cosines, then 128 sines of x exp(-ln(10000) j / 128).
std::vector<float> embedding(float x) {
    std::vector<float> e(256);
    for (int j = 0; j < 128; ++j) {
        const float f = (float) std::exp(-std::log(10000.0) * j / 128);
        e[j]          = std::cos(x * f);
        e[128 + j]    = std::sin(x * f);
    }
    return e;
}

void free_images(sd_image_t * images, int n) {
    if (images == nullptr) return;
    for (int i = 0; i < n; ++i) free(images[i].data);
    free(images);
}

TEST(Sd2Context, ProbesThePredictionType) {
    log_capture log;
    ctx_ptr     ctx  = load_tiny(tiny_sd2());
    const std::string text = log.text();
    ASSERT_NE(ctx, nullptr) << text;
    EXPECT_NE(text.find("Stable Diffusion 2.x "), std::string::npos);
    EXPECT_NE(text.find("check is_using_v_parameterization_for_sd2, taking "), std::string::npos);
    const bool v = dynamic_cast<CompVisVDenoiser *>(ctx->sd->denoiser.get()) != nullptr;
    EXPECT_NE(text.find(v ? "running in v-prediction mode" : "running in eps-prediction mode"), std::string::npos);
    sd_image_t * images = txt2img(ctx.get(), "x", "", 1, 7.0f, 64, 64, HEUN, 1, 5, 1, nullptr, 0);
    ASSERT_NE(images, nullptr);
    free_images(images, 1);
}

// The probe runs the UNet once on 0.5 everywhere and picks v-prediction when the output's mean
// lies more than 1 below the input's: a UNet putting out a constant decides it either way.
struct probe_case {
    const char * name;
    float        output;
    bool         v_prediction;
};
TEST_ROW_NAME(probe_case, name)

class Sd2Probe : public testing::TestWithParam<probe_case> {};

TEST_P(Sd2Probe, PicksTheParameterisationItsUnetShows) {
    const probe_case & c     = GetParam();
    const tiny_model   model = tiny_sd2_with_output(c.output);
    log_capture        log;
    ctx_ptr            ctx  = load_tiny(model);
    const std::string  text = log.text();
    ASSERT_NE(ctx, nullptr) << text;
    EXPECT_NE(text.find("check is_using_v_parameterization_for_sd2, taking "), std::string::npos);
    EXPECT_NE(text.find(c.v_prediction ? "running in v-prediction mode" : "running in eps-prediction mode"),
              std::string::npos)
        << text;
    Denoiser * d = ctx->sd->denoiser.get();
    EXPECT_EQ(dynamic_cast<CompVisVDenoiser *>(d) != nullptr, c.v_prediction);
    // At sigma 1: v gives {c_skip 1/2, c_out -1/sqrt 2, c_in 1/sqrt 2}, eps {c_out -1, c_in 1/sqrt 2}.
    const std::vector<float> s = d->get_scalings(1.0f);
    const std::vector<float> want =
        c.v_prediction ? std::vector<float>{0.5f, -0.70710678f, 0.70710678f} : std::vector<float>{-1.0f, 0.70710678f};
    ASSERT_EQ(s.size(), want.size());
    for (size_t i = 0; i < s.size(); ++i) EXPECT_NEAR(s[i], want[i], 1e-6f) << i;
    // Both generate through their own denoiser.
    sd_image_t * images = txt2img(ctx.get(), "x", "", -1, 7.0f, 64, 64, EULER, 1, 5, 1, nullptr, 0);
    ASSERT_NE(images, nullptr);
    free_images(images, 1);
}

const probe_case probe_cases[] = {
    {"output_minus_2_is_v", -2.0f, true},   // mean difference -2.5
    {"output_minus_0_4_is_eps", -0.4f, false}, // -0.9: just above the threshold
    {"output_plus_2_is_eps", 2.0f, false},
};
INSTANTIATE_TEST_SUITE_P(Outputs, Sd2Probe, testing::ValuesIn(probe_cases), test_names::param_name);

// The probe's compute buffer is the last backend buffer a load asks for: when the host refuses
// it the prediction type is unknown, and the load fails instead of taking noise prediction.
TEST(Sd2Context, AProbeThatCannotRunFailsTheLoad) {
    if (!failing_memalign::is_installed()) {
        GTEST_SKIP() << "needs a posix_memalign of its own, which the sanitizers keep";
    }
    const tiny_model model = tiny_sd2_with_output(-2.0f); // a v model
    const long before = failing_memalign::n_requests;
    {
        log_capture quiet;
        ASSERT_NE(load_tiny(model), nullptr) << quiet.text();
    }
    const long n_buffers = failing_memalign::n_requests - before;
    ASSERT_GT(n_buffers, 0);

    log_capture log;
    failing_memalign::nth_request = n_buffers;
    ctx_ptr ctx = load_tiny(model);
    const long left = failing_memalign::nth_request.exchange(0);
    const std::string text = log.text();
    EXPECT_EQ(left, 0) << "the load asked for fewer buffers";
    EXPECT_NE(text.find("failed to allocate the compute buffer"), std::string::npos) << text;
    EXPECT_EQ(text.find("check is_using_v_parameterization_for_sd2, taking "), std::string::npos) << text;
    EXPECT_NE(text.find("the prediction type of the model cannot be told"), std::string::npos) << text;
    EXPECT_EQ(text.find("running in eps-prediction mode"), std::string::npos) << text;
    EXPECT_EQ(ctx, nullptr);
    EXPECT_NE(load_tiny(model), nullptr) << "loads again";
}

TEST(XlConditioning, VectorHoldsThePooledEmbeddingAndTheSizes) {
    ctx_ptr ctx = load_tiny(tiny_xl());
    ASSERT_NE(ctx, nullptr);
    StableDiffusionGGML * sd = ctx->sd;
    EXPECT_FLOAT_EQ(sd->latent_scale, 0.13025f);
    ggml_context * work = ggml_init({64 << 20, nullptr, false});
    auto           cond = sd->get_learned_condition(work, "a red house", -1, 1024, 768);
    ASSERT_NE(cond.first, nullptr);
    ASSERT_NE(cond.second, nullptr);
    EXPECT_EQ(cond.first->ne[0], 48);
    EXPECT_EQ(cond.first->ne[1], 77);
    ASSERT_EQ(ggml_nelements(cond.second), 32 + 6 * 256);
    const float * v = (const float *) cond.second->data;
    const float   values[6] = {768, 1024, 0, 0, 768, 1024};
    for (int i = 0; i < 6; ++i) {
        const std::vector<float> e = embedding(values[i]);
        for (int j = 0; j < 256; ++j) ASSERT_NEAR(v[32 + i * 256 + j], e[j], 1e-5f) << i << " " << j;
    }
    auto zero = sd->get_learned_condition(work, "a red house", -1, 1024, 768, true);
    ASSERT_NE(zero.first, nullptr);
    for (int64_t k = 0; k < ggml_nelements(zero.first); ++k) ASSERT_EQ(((float *) zero.first->data)[k], 0.0f);
    EXPECT_EQ(memcmp(zero.second->data, cond.second->data, ggml_nbytes(cond.second)), 0);
    ggml_free(work);

    sd_image_t * images = txt2img(ctx.get(), "a red house", "", -1, 3.0f, 64, 64, DPMPP2M, 2, 5, 1, nullptr, 0);
    ASSERT_NE(images, nullptr);
    EXPECT_EQ(images[0].width, 64u);
    free_images(images, 1);
}

// A request's clip skip reaches both XL text encoders: with 1 instead of the constructed 2 each
// encoder runs its last layer too, so both encoders' columns of the hidden states change (before
// the token weights, whose mean restoring mixes the columns); 0 or less keeps the last value.
TEST(XlConditioning, ClipSkipReachesBothEncoders) {
    ctx_ptr ctx = load_tiny(tiny_xl());
    ASSERT_NE(ctx, nullptr);
    FrozenCLIPEmbedderWithCustomWords & text = *ctx->sd->text_conditioner;
    ggml_context *                      work = ggml_init({64 << 20, nullptr, false});
    const std::vector<int>              ids  = text.tokenize("a red house", 77, true).first;
    auto encode = [&](int clip_skip) {
        text.set_clip_skip(clip_skip);
        ggml_tensor * in = ggml_new_tensor_1d(work, GGML_TYPE_I32, (int64_t) ids.size());
        memcpy(in->data, ids.data(), ids.size() * sizeof(int32_t));
        ggml_tensor * out = nullptr;
        EXPECT_TRUE(text.compute(2, in, in, 4, false, &out, work));
        return out;
    };
    auto columns_differ = [](const ggml_tensor * a, const ggml_tensor * b, int64_t from, int64_t to) {
        for (int64_t row = 0; row < a->ne[1]; ++row) {
            for (int64_t col = from; col < to; ++col) {
                const int64_t k = row * a->ne[0] + col;
                if (((const float *) a->data)[k] != ((const float *) b->data)[k]) return true;
            }
        }
        return false;
    };
    const ggml_tensor * constructed = encode(-1);
    const ggml_tensor * all_layers  = encode(1);
    const ggml_tensor * kept        = encode(0);
    ASSERT_TRUE(constructed && all_layers && kept);
    ASSERT_EQ(constructed->ne[0], 48); // two encoders of 24
    EXPECT_TRUE(columns_differ(constructed, all_layers, 0, 24)) << "the first encoder";
    EXPECT_TRUE(columns_differ(constructed, all_layers, 24, 48)) << "the second encoder";
    EXPECT_FALSE(columns_differ(all_layers, kept, 0, 48));
    ggml_free(work);
}

TEST(Img2vid, GivesOneRecordPerFrame) {
    ctx_ptr ctx = load_tiny(tiny_svd());
    ASSERT_NE(ctx, nullptr);
    EXPECT_NE(dynamic_cast<CompVisVDenoiser *>(ctx->sd->denoiser.get()), nullptr);
    std::vector<uint8_t> pixels(96 * 80 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = (uint8_t) (i % 253);
    const sd_image_t source{96, 80, 3, pixels.data()};
    sd_image_t * frames = img2vid(ctx.get(), source, 64, 64, 3, 127, 6, 0.02f, 1.0f, 2.5f, EULER, 2, 11);
    ASSERT_NE(frames, nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[i].width, 64u);
        EXPECT_EQ(frames[i].height, 64u);
        EXPECT_EQ(frames[i].channel, 3u);
        EXPECT_NE(frames[i].data, nullptr);
    }
    EXPECT_NE(memcmp(frames[0].data, frames[2].data, 64 * 64 * 3), 0);
    free_images(frames, 3);
    // Text entries need a text encoder.
    EXPECT_EQ(txt2img(ctx.get(), "x", "", -1, 1, 64, 64, EULER, 1, 1, 1, nullptr, 0), nullptr);
}

// With VAE tiling on, the frames of a video latent are still all decoded: each equals the frame of
// the decode without tiling.
TEST(Img2vid, TiledVaeDecodesEveryFrame) {
    sd_ctx_params params;
    params.model_path = tiny_svd().path;
    params.n_threads  = 2;
    ctx_ptr whole(new_sd_ctx_with(params, &tiny_svd().layout));
    params.vae_tiling = true;
    ctx_ptr tiled(new_sd_ctx_with(params, &tiny_svd().layout));
    ASSERT_TRUE(whole && tiled);
    ggml_context * work   = ggml_init({256 << 20, nullptr, false});
    auto           latent = [&] { // one VAE tile wide and high, two frames
        ggml_tensor * z = ggml_new_tensor_4d(work, GGML_TYPE_F32, 32, 32, 4, 2);
        for (int64_t k = 0; k < ggml_nelements(z); ++k) ((float *) z->data)[k] = 0.2f * std::sin(0.37f * (float) k);
        return z;
    };
    ggml_tensor * a = whole->sd->compute_first_stage(work, latent(), true);
    ggml_tensor * b = tiled->sd->compute_first_stage(work, latent(), true);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->ne[3], 2);
    const size_t frame = a->nb[3];
    for (int f = 0; f < 2; ++f) {
        EXPECT_EQ(memcmp((const char *) a->data + f * frame, (const char *) b->data + f * frame, frame), 0)
            << "frame " << f;
    }
    ggml_free(work);
}

// The source at the request's size and its augmentation noise live in the request's work memory
// beside the frames: at 768 x 640 they no longer fit the room of one frame and the fixed part, and
// the request still completes (no larger: the tiny VAE at full size is most of the test's time).
TEST(Img2vid, ALargeAugmentedSourceFitsItsWorkMemory) {
    ctx_ptr ctx = load_tiny(tiny_svd(), 6);
    ASSERT_NE(ctx, nullptr);
    // The UNet's step is beside the point: a stand-in predicts nothing.
    ctx->sd->network_stand_in = predicts_nothing;
    const int            width = 768, height = 640;
    std::vector<uint8_t> pixels((size_t) width * height * 3, 90);
    const sd_image_t     source{width, height, 3, pixels.data()};
    sd_image_t * frames = img2vid(ctx.get(), source, width, height, 1, 127, 6, 0.02f, 1.0f, 1.0f, EULER, 1, 5);
    ASSERT_NE(frames, nullptr);
    EXPECT_EQ(frames[0].width, (uint32_t) width);
    EXPECT_NE(frames[0].data, nullptr);
    free_images(frames, 1);
}

// A work context that holds the condition up to the source's moments but not the latent drawn from
// them: the condition fails as a whole instead of going on with a missing latent.
TEST(Img2vid, AConditionWithoutRoomForItsLatentFails) {
    ctx_ptr ctx = load_tiny(tiny_svd(), 2);
    ASSERT_NE(ctx, nullptr);
    StableDiffusionGGML * sd = ctx->sd;
    std::vector<uint8_t>  pixels(64 * 64 * 3, 120);
    const sd_image_t      source{64, 64, 3, pixels.data()};
    auto room = [](size_t bytes) { return ggml_tensor_overhead() + GGML_PAD(bytes, GGML_MEM_ALIGN); };

    // The whole condition's memory; its last tensors are the latent, the latent's noise and the vector.
    ggml_context * work = ggml_init({64 << 20, nullptr, false});
    ggml_tensor *  y = nullptr, *concat = nullptr, *context = nullptr;
    std::tie(y, concat, context) = sd->get_svd_condition(work, source, 64, 64, 6, 127, 0.0f);
    ASSERT_TRUE(y && concat && context);
    const size_t before_latent = ggml_used_mem(work) - room(ggml_nbytes(y)) - 2 * room(ggml_nbytes(concat));
    ggml_free(work);

    work                         = ggml_init({before_latent, nullptr, false});
    std::tie(y, concat, context) = sd->get_svd_condition(work, source, 64, 64, 6, 127, 0.0f);
    EXPECT_EQ(y, nullptr);
    EXPECT_EQ(concat, nullptr);
    EXPECT_EQ(context, nullptr);
    ggml_free(work);
}

// Guidance in img2vid is against the image alone: the unconditioned pass has a zero image
// embedding and latent but the same frame rate, motion and augmentation vector as the conditioned
// one (not zeros, which embed no value at all).
TEST(Img2vid, TheUnconditionedPassKeepsTheVector) {
    ctx_ptr ctx = load_tiny(tiny_svd(), 2);
    ASSERT_NE(ctx, nullptr);
    struct pass {
        bool               zero_image;
        std::vector<float> vector;
    };
    std::vector<pass> passes;
    ctx->sd->network_stand_in = [&](ggml_tensor *, ggml_tensor *, const sample_condition & cond, ggml_tensor * out) {
        const float * concat = (const float *) cond.concat->data;
        bool          zero   = true;
        for (int64_t k = 0; k < ggml_nelements(cond.concat); ++k) zero = zero && concat[k] == 0.0f;
        const float * v = (const float *) cond.vector->data;
        passes.push_back({zero, std::vector<float>(v, v + ggml_nelements(cond.vector))});
        memset(out->data, 0, ggml_nbytes(out));
        return true;
    };
    std::vector<uint8_t> pixels(64 * 64 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = (uint8_t) (40 + i % 151);
    const sd_image_t source{64, 64, 3, pixels.data()};
    sd_image_t * frames = img2vid(ctx.get(), source, 64, 64, 2, 127, 6, 0.02f, 1.0f, 2.5f, EULER, 2, 3);
    ASSERT_NE(frames, nullptr);
    free_images(frames, 2);

    std::vector<float> expected;
    for (float value : {5.0f, 127.0f, 0.02f}) {
        const std::vector<float> e = embedding(value);
        expected.insert(expected.end(), e.begin(), e.end());
    }
    ASSERT_EQ(passes.size(), 4u); // two steps, each conditioned then unconditioned
    for (size_t i = 0; i < passes.size(); ++i) {
        EXPECT_EQ(passes[i].zero_image, i % 2 == 1) << "pass " << i;
        EXPECT_EQ(passes[i].vector, expected) << "pass " << i;
    }
}

// The frame rate enters the condition as fps - 1, which for the lowest int has no int value.
TEST(Img2vid, TheLowestFrameRateIsTakenWithoutOverflow) {
    ctx_ptr ctx = load_tiny(tiny_svd(), 1);
    ASSERT_NE(ctx, nullptr);
    std::vector<uint8_t> pixels(64 * 64 * 3, 120);
    const sd_image_t source{64, 64, 3, pixels.data()};
    sd_image_t * frames = img2vid(ctx.get(), source, 64, 64, 1, 127, INT_MIN, 0.0f, 1.0f, 2.0f, EULER, 1, 5);
    ASSERT_NE(frames, nullptr);
    EXPECT_NE(frames[0].data, nullptr);
    free_images(frames, 1);
}

// The video model decodes with its own VAE: a tiny-VAE path given with it (as the adapter passes
// one whenever the tiny VAE is asked for) changes nothing, where it had the first stage look for a
// tiny VAE that is never made for video.
TEST(Img2vid, ATinyVaePathLeavesTheVideoModelsOwnVae) {
    sd_ctx_params params;
    params.model_path = tiny_svd().path;
    params.n_threads  = 1;
    ctx_ptr plain(new_sd_ctx_with(params, &tiny_svd().layout));
    params.taesd_path = scratch() + "/taesd.embd";
    ctx_ptr with_path(new_sd_ctx_with(params, &tiny_svd().layout));
    ASSERT_TRUE(plain && with_path);
    std::vector<uint8_t> pixels(64 * 64 * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = (uint8_t) (30 + i % 173);
    const sd_image_t source{64, 64, 3, pixels.data()};
    sd_image_t * want = img2vid(plain.get(), source, 64, 64, 1, 127, 6, 0.02f, 1.0f, 1.0f, EULER, 1, 5);
    sd_image_t * got  = img2vid(with_path.get(), source, 64, 64, 1, 127, 6, 0.02f, 1.0f, 1.0f, EULER, 1, 5);
    ASSERT_NE(want, nullptr);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(memcmp(got[0].data, want[0].data, 64 * 64 * 3), 0);
    free_images(want, 1);
    free_images(got, 1);
}

} // namespace
