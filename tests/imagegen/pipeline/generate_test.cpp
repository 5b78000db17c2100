// The generation entries on a tiny 1.x model: loading, batches and their seeds, thread counts,
// img2img's sigma range, refusals, and the first stage's tiling and scaling.
#include "../model/model_file_helpers.h"
#include "pipeline_helpers.h"
#include "tensor/tensor-access.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace pipeline_test;

struct images {
    sd_image_t * list  = nullptr;
    int          count = 0;
    images(sd_image_t * list, int count) : list(list), count(count) {}
    ~images() {
        if (list == nullptr) return;
        for (int i = 0; i < count; ++i) free(list[i].data);
        free(list);
    }
    size_t bytes(int i) const { return (size_t) list[i].width * list[i].height * list[i].channel; }
};

sd_image_t * to_images_for_test(const ggml_tensor * t) {
    sd_image_t * a = (sd_image_t *) calloc(1, sizeof(sd_image_t));
    *a             = {(uint32_t) t->ne[0], (uint32_t) t->ne[1], 3, sd_tensor_to_image(t)};
    return a;
}

bool same_pixels(const images & a, int i, const images & b, int j) {
    return a.bytes(i) == b.bytes(j) && memcmp(a.list[i].data, b.list[j].data, a.bytes(i)) == 0;
}

images generate(sd_ctx_t * ctx, int64_t seed, int batch, int width = 64, int height = 128, float cfg = 7.0f) {
    return images(txt2img(ctx, "a tiny cat", "blurry", -1, cfg, width, height, EULER, 2, seed, batch, nullptr, 0.0f),
                  batch);
}

TEST(SdContext, LoadsTheTinyModelOnTheCpu) {
    log_capture log;
    ctx_ptr     ctx = load_tiny_sd1();
    const std::string text = log.text();
    ASSERT_NE(ctx, nullptr) << text;
    EXPECT_NE(text.find("Using CPU backend"), std::string::npos);
    EXPECT_NE(text.find("Stable Diffusion 1.x "), std::string::npos);
    EXPECT_NE(text.find("running in eps-prediction mode"), std::string::npos);
    EXPECT_NE(text.find("total params memory size = "), std::string::npos);
    EXPECT_EQ(ctx->sd->denoiser->schedule->alphas_cumprod[0], 0.99915f);
}

TEST(SdContext, RefusesMissingAndForeignFiles) {
    log_capture log;
    EXPECT_EQ(new_sd_ctx("/nonexistent/model.safetensors", "", "", "", "", "", false, false, false, 1,
                         GGML_TYPE_COUNT, 0, 0, false),
              nullptr);
    // The tiny file alone: its 24-wide text encoder tells no version.
    EXPECT_EQ(new_sd_ctx(tiny_sd1().path.c_str(), "", "", "", "", "", false, false, false, 1, GGML_TYPE_COUNT, 0, 0,
                         false),
              nullptr);
    const std::string text = log.text();
    EXPECT_NE(text.find("init model loader from file failed: '/nonexistent/model.safetensors'"), std::string::npos);
    EXPECT_NE(text.find("get sd version from file failed: '" + tiny_sd1().path + "'"), std::string::npos);
}

TEST(SdContext, RefusesWeightTypesThatNameNoType) {
    for (const int type : {-1, 4, 5, (int) GGML_TYPE_COUNT + 1, 1000}) {
        sd_ctx_params params;
        params.model_path = tiny_sd1().path;
        params.wtype      = (ggml_type) type;
        log_capture log;
        EXPECT_EQ(new_sd_ctx_with(params, &tiny_sd1().layout), nullptr) << type;
        EXPECT_NE(log.text().find("weight type " + std::to_string(type) + " names no tensor type"), std::string::npos)
            << type;
    }
}

TEST(Txt2img, BatchImageBIsSeedPlusBAndThreadsAgree) {
    ctx_ptr ctx = load_tiny_sd1(1);
    ASSERT_NE(ctx, nullptr);
    images batch = generate(ctx.get(), 100, 3);
    ASSERT_NE(batch.list, nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(batch.list[i].width, 64u);
        EXPECT_EQ(batch.list[i].height, 128u);
        EXPECT_EQ(batch.list[i].channel, 3u);
        ASSERT_NE(batch.list[i].data, nullptr);
    }
    EXPECT_FALSE(same_pixels(batch, 0, batch, 1));
    images third = generate(ctx.get(), 102, 1);
    ASSERT_NE(third.list, nullptr);
    EXPECT_TRUE(same_pixels(batch, 2, third, 0));
    images again = generate(ctx.get(), 102, 1);
    EXPECT_TRUE(same_pixels(again, 0, third, 0));

    ctx_ptr many = load_tiny_sd1(4);
    ASSERT_NE(many, nullptr);
    images threaded = generate(many.get(), 102, 1);
    ASSERT_NE(threaded.list, nullptr);
    EXPECT_TRUE(same_pixels(threaded, 0, third, 0));
}

// The seeds of a batch wrap as unsigned past the largest seed: with the standard generator, which
// keeps the low 32 bits, the image after seed INT64_MAX is the image of seed 0.
TEST(Txt2img, BatchSeedsWrapPastTheLargestSeed) {
    ctx_ptr ctx = load_tiny_sd1(1);
    ASSERT_NE(ctx, nullptr);
    images batch = generate(ctx.get(), INT64_MAX, 2);
    ASSERT_NE(batch.list, nullptr);
    images wrapped = generate(ctx.get(), 0, 1);
    ASSERT_NE(wrapped.list, nullptr);
    EXPECT_TRUE(same_pixels(batch, 1, wrapped, 0));
}

// Every graph runs the context's thread count: 25000 overflowed the executor's task counters.
TEST(Txt2img, ThreadCountsPastTheCapAreLowered) {
    log_capture log;
    ctx_ptr     many = load_tiny_sd1(25000);
    const std::string text = log.text();
    ASSERT_NE(many, nullptr);
    EXPECT_LE(many->sd->thread_count, 1024);
    EXPECT_NE(text.find("threads instead of 25000"), std::string::npos) << text;
    images lowered = generate(many.get(), 102, 1);
    ASSERT_NE(lowered.list, nullptr);
    ctx_ptr one = load_tiny_sd1(1);
    ASSERT_NE(one, nullptr);
    images single = generate(one.get(), 102, 1);
    ASSERT_NE(single.list, nullptr);
    EXPECT_TRUE(same_pixels(lowered, 0, single, 0));
}

TEST(Txt2img, RefusesRequestsItCannotRun) {
    ctx_ptr ctx = load_tiny_sd1();
    ASSERT_NE(ctx, nullptr);
    sd_ctx_t * c = ctx.get();
    EXPECT_EQ(txt2img(c, "x", "", -1, 7, 100, 64, EULER, 2, 1, 1, nullptr, 0), nullptr);           // not 64n
    EXPECT_EQ(txt2img(c, "x", "", -1, 7, 0, 64, EULER, 2, 1, 1, nullptr, 0), nullptr);             // empty
    EXPECT_EQ(txt2img(c, "x", "", -1, 7, 64, 64, (sample_method_t) 8, 2, 1, 1, nullptr, 0), nullptr);
    EXPECT_EQ(txt2img(c, "x", "", -1, 7, 64, 64, EULER, 0, 1, 1, nullptr, 0), nullptr);            // steps
    EXPECT_EQ(txt2img(c, "x", "", -1, 7, 64, 64, EULER, 2, 1, 0, nullptr, 0), nullptr);            // batch
    EXPECT_EQ(txt2img(nullptr, "x", "", -1, 7, 64, 64, EULER, 2, 1, 1, nullptr, 0), nullptr);
    uint8_t    pixels[16 * 16 * 3] = {};
    sd_image_t small{16, 16, 3, pixels};
    EXPECT_EQ(txt2img(c, "x", "", -1, 7, 64, 64, EULER, 2, 1, 1, &small, 0.9f), nullptr); // hint size
    EXPECT_EQ(img2img(c, small, "x", "", -1, 7, 64, 64, EULER, 2, 0.5f, 1, 1), nullptr);  // source size
    std::vector<uint8_t> source(64 * 64 * 3, 128);
    sd_image_t           ok{64, 64, 3, source.data()};
    EXPECT_EQ(img2img(c, ok, "x", "", -1, 7, 64, 64, EULER, 2, 1.5f, 1, 1), nullptr); // strength
    sd_image_t rgba{64, 64, 4, source.data()};
    EXPECT_EQ(img2img(c, rgba, "x", "", -1, 7, 64, 64, EULER, 2, 0.5f, 1, 1), nullptr); // channels
    EXPECT_EQ(img2vid(c, ok, 64, 64, 3, 127, 6, 0, 1, 2, EULER, 2, 1), nullptr); // not a video model
}

TEST(Txt2img, ControlImageSteersAndStrengthZeroDoesNot) {
    ctx_ptr ctx = load_tiny_sd1_controlled();
    ASSERT_NE(ctx, nullptr);
    std::vector<uint8_t> hint(64 * 64 * 3);
    for (size_t i = 0; i < hint.size(); ++i) hint[i] = (uint8_t) ((i / 3) % 64 < 32 ? 255 : 0);
    const sd_image_t control{64, 64, 3, hint.data()};
    auto run = [&](const sd_image_t * c, float strength) {
        return images(txt2img(ctx.get(), "x", "", -1, 2.0f, 64, 64, EULER, 2, 3, 1, c, strength), 1);
    };
    images plain = run(nullptr, 0.0f), zero = run(&control, 0.0f), steered = run(&control, 0.9f);
    ASSERT_TRUE(plain.list && zero.list && steered.list);
    EXPECT_TRUE(same_pixels(plain, 0, zero, 0));
    EXPECT_FALSE(same_pixels(plain, 0, steered, 0));
    EXPECT_EQ(ctx->sd->control_net->controls.size(), 0u); // released after the run
}

// The hint of a control image lives in the request's work memory beside the decoded image: at
// 1024 x 768 the two no longer fit the room of the image alone, and the request still completes.
TEST(Txt2img, ControlImageOfALargeRequestFitsItsWorkMemory) {
    ctx_ptr ctx = load_tiny_sd1_controlled(6);
    ASSERT_NE(ctx, nullptr);
    // The UNet's step is beside the point: a stand-in predicts no noise.
    ctx->sd->network_stand_in = predicts_nothing;
    const int            width = 1024, height = 768;
    std::vector<uint8_t> hint((size_t) width * height * 3, 200);
    const sd_image_t     control{width, height, 3, hint.data()};
    images got(txt2img(ctx.get(), "x", "", -1, 1.0f, width, height, EULER, 1, 3, 1, &control, 0.9f), 1);
    ASSERT_NE(got.list, nullptr);
    EXPECT_EQ(got.list[0].width, (uint32_t) width);
    EXPECT_EQ(got.list[0].height, (uint32_t) height);
    EXPECT_NE(got.list[0].data, nullptr);
}

TEST(FirstStage, TiledDecodeStaysNearTheWholeDecode) {
    ctx_ptr whole = load_tiny_sd1(2), tiled = load_tiny_sd1(2, "", true);
    ASSERT_TRUE(whole && tiled);
    ggml_context * work = ggml_init({256 << 20, nullptr, false});
    auto latent = [&](int64_t w, int64_t h) {
        ggml_tensor * z = ggml_new_tensor_4d(work, GGML_TYPE_F32, w, h, 4, 1);
        for (int64_t k = 0; k < ggml_nelements(z); ++k) ((float *) z->data)[k] = 0.2f * std::sin(0.37f * (float) k);
        return z;
    };
    // Three tiles wide (32 cells, step 16), two high.
    ggml_tensor * a = whole->sd->compute_first_stage(work, latent(64, 32), true);
    ggml_tensor * b = tiled->sd->compute_first_stage(work, latent(64, 32), true);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->ne[0], 512);
    ASSERT_EQ(a->ne[1], 256);
    double diff = 0, norm = 0;
    for (int64_t k = 0; k < ggml_nelements(a); ++k) {
        const double x = ((float *) a->data)[k], y = ((float *) b->data)[k];
        ASSERT_TRUE(x >= 0 && x <= 1) << k;
        diff += (x - y) * (x - y);
        norm += x * x;
    }
    EXPECT_LE(std::sqrt(diff / norm), 0.3);
    EXPECT_GT(diff, 0.0); // the tiles really ran
    // Smaller than one tile: decoded whole, bit for bit.
    ggml_tensor * c = whole->sd->compute_first_stage(work, latent(16, 16), true);
    ggml_tensor * d = tiled->sd->compute_first_stage(work, latent(16, 16), true);
    ASSERT_TRUE(c && d);
    EXPECT_EQ(memcmp(c->data, d->data, ggml_nbytes(c)), 0);
    ggml_free(work);
}

// A work context with room for the stage's input but not its output: each step of the first stage
// fails as a result and leaves the input as it came, instead of writing through a missing tensor.
TEST(FirstStage, AFullWorkContextFailsEachStep) {
    ctx_ptr ctx = load_tiny_sd1();
    ASSERT_NE(ctx, nullptr);
    StableDiffusionGGML * sd = ctx->sd;
    struct step_case {
        const char * name;
        int64_t      w, h, c;
        bool         decode;
    } steps[] = {{"decode", 8, 8, 4, true}, {"encode", 64, 64, 3, false}};
    for (const step_case & s : steps) {
        SCOPED_TRACE(s.name);
        const size_t   input_bytes = (size_t) s.w * s.h * s.c * sizeof(float);
        ggml_context * work        = ggml_init({ggml_tensor_overhead() + input_bytes, nullptr, false});
        ggml_tensor *  x           = ggml_new_tensor_4d(work, GGML_TYPE_F32, s.w, s.h, s.c, 1);
        ASSERT_NE(x, nullptr);
        ggml_set_f32(x, 0.25f);
        log_capture log;
        EXPECT_EQ(sd->compute_first_stage(work, x, s.decode), nullptr);
        EXPECT_NE(log.text().find("no room for its output"), std::string::npos);
        for (int64_t k = 0; k < ggml_nelements(x); ++k) ASSERT_EQ(((float *) x->data)[k], 0.25f) << k;
        ggml_free(work);
    }
    // Moments that fit, with no room left for the latent drawn from them.
    ggml_context * work    = ggml_init({ggml_tensor_overhead() + 8 * 8 * 8 * sizeof(float), nullptr, false});
    ggml_tensor *  moments = ggml_new_tensor_4d(work, GGML_TYPE_F32, 8, 8, 8, 1);
    ASSERT_NE(moments, nullptr);
    ggml_set_f32(moments, 0.0f);
    EXPECT_EQ(sd->get_first_stage_encoding(work, moments), nullptr);
    ggml_free(work);
}

TEST(Txt2img, ReleasedWeightsRefuseTheNextRequest) {
    sd_ctx_params params;
    params.model_path              = tiny_sd1().path;
    params.n_threads               = 2;
    params.free_params_immediately = true;
    ctx_ptr ctx(new_sd_ctx_with(params, &tiny_sd1().layout));
    ASSERT_NE(ctx, nullptr);
    images first = generate(ctx.get(), 1, 1, 64, 64);
    ASSERT_NE(first.list, nullptr);
    EXPECT_FALSE(ctx->sd->unet->has_params_buffer());
    EXPECT_FALSE(ctx->sd->vae->has_params_buffer());
    log_capture log;
    images second(txt2img(ctx.get(), "x", "", -1, 7, 64, 64, EULER, 2, 1, 1, nullptr, 0), 1);
    EXPECT_EQ(second.list, nullptr);
    EXPECT_NE(log.text().find("the model's weights were released after use"), std::string::npos);
}

// A stand-in that reports the noise level of each evaluation and predicts the noise that leads to
// a fixed latent.
struct towards_latent {
    std::vector<float> target;
    Denoiser *         denoiser;
    int                calls = 0;
    bool operator()(ggml_tensor * in, ggml_tensor * t, const sample_condition &, ggml_tensor * out) {
        ++calls;
        const float sigma = denoiser->schedule->timestep_to_sigma(((float *) t->data)[0]);
        const float c_in  = denoiser->get_scalings(sigma)[1];
        for (int64_t k = 0; k < ggml_nelements(in); ++k) {
            const float x          = ((float *) in->data)[k] / c_in;
            ((float *) out->data)[k] = (x - target[k]) / sigma;
        }
        return true;
    }
};

TEST(Img2img, StrengthPicksTheStartingSigmaAndZeroIsTheRoundTrip) {
    ctx_ptr ctx = load_tiny_sd1();
    ASSERT_NE(ctx, nullptr);
    StableDiffusionGGML * sd = ctx->sd;
    std::vector<uint8_t>  source(64 * 64 * 3);
    for (size_t i = 0; i < source.size(); ++i) source[i] = (uint8_t) (i * 7 % 251);
    const sd_image_t image{64, 64, 3, source.data()};

    // The source's own latent (the request's seed draws the encoding noise).
    ggml_context * work = ggml_init({64 << 20, nullptr, false});
    ggml_tensor *  pix  = ggml_new_tensor_4d(work, GGML_TYPE_F32, 64, 64, 3, 1);
    sd_image_to_tensor(source.data(), pix);
    sd->rng->manual_seed(42);
    ggml_tensor * latent = sd->get_first_stage_encoding(work, sd->compute_first_stage(work, pix, false));
    towards_latent net{std::vector<float>((float *) latent->data, (float *) latent->data + ggml_nelements(latent)),
                       sd->denoiser.get()};
    ggml_tensor * copy = ggml_dup_tensor(work, latent);
    memcpy(copy->data, latent->data, ggml_nbytes(latent));
    images want(to_images_for_test(sd->compute_first_stage(work, copy, true)), 1);
    ggml_free(work);

    sd->network_stand_in = std::ref(net);
    log_capture log;
    images      got(img2img(ctx.get(), image, "x", "", -1, 1.0f, 64, 64, EULER, 20, 0.75f, 42, 1), 1);
    const std::string text = log.text();
    ASSERT_NE(got.list, nullptr);
    EXPECT_NE(text.find("target t_enc is 15 steps"), std::string::npos);
    EXPECT_EQ(net.calls, 16);

    net.calls = 0;
    images zero(img2img(ctx.get(), image, "x", "", -1, 1.0f, 64, 64, EULER, 20, 0.0f, 42, 1), 1);
    ASSERT_NE(zero.list, nullptr);
    EXPECT_EQ(net.calls, 1);
    int worst = 0;
    for (size_t i = 0; i < zero.bytes(0); ++i) worst = std::max(worst, std::abs(zero.list[0].data[i] - want.list[0].data[i]));
    EXPECT_LE(worst, 1);

    net.calls = 0;
    images full(img2img(ctx.get(), image, "x", "", -1, 1.0f, 64, 64, EULER, 20, 1.0f, 42, 1), 1);
    ASSERT_NE(full.list, nullptr);
    EXPECT_EQ(net.calls, 20);
}

// The work memory of img2img holds both images and every latent the request makes: the encoder's
// moments (two latents), the latent drawn from them and its noise, the noise of the sampler's
// start and the sampler's nine, beside the 10 MiB of the conditioning and the rest. Room for the
// images alone ran a 2048 x 2048 request out at its decode, after the whole sampling. (The request
// itself at that size needs far more memory for the autoencoder than a test may take.)
TEST(Img2img, WorkMemoryHoldsTheImagesAndEveryLatent) {
    const struct {
        int width, height;
    } sizes[] = {{64, 64}, {512, 768}, {2048, 2048}, {4096, 4096}};
    for (const auto & size : sizes) {
        const size_t pixels  = (size_t) size.width * size.height;
        const size_t image   = pixels * 3 * sizeof(float);
        const size_t latent  = (size_t) (size.width / 8) * (size.height / 8) * 4 * sizeof(float);
        const size_t latents = 2 + 1 + 1 + 1 + 9;
        EXPECT_GE(img2img_work_size(size.width, size.height), 2 * image + latents * latent + 10485760)
            << size.width << "x" << size.height;
    }
}

// Through the tiny UNet, strength 0 is one Euler step at the last sigma from the noised round-trip
// latent: x = z + s n, then x - s eps(c_in x, t(s)), decoded. The reference takes those steps by hand
// with the request's seed drawing both the encoding and the added noise.
TEST(Img2img, StrengthZeroThroughTheUnetIsOneStepFromTheRoundTrip) {
    ctx_ptr ctx = load_tiny_sd1();
    ASSERT_NE(ctx, nullptr);
    StableDiffusionGGML * sd = ctx->sd;
    std::vector<uint8_t>  source(64 * 64 * 3);
    for (size_t i = 0; i < source.size(); ++i) source[i] = (uint8_t) ((i * 13) % 241);
    const sd_image_t image{64, 64, 3, source.data()};
    const int64_t    seed = 7;

    ggml_context * work = ggml_init({96 << 20, nullptr, false});
    ggml_tensor *  pix  = ggml_new_tensor_4d(work, GGML_TYPE_F32, 64, 64, 3, 1);
    sd_image_to_tensor(source.data(), pix);
    sd->rng->manual_seed(seed);
    ggml_tensor * z = sd->get_first_stage_encoding(work, sd->compute_first_stage(work, pix, false));
    ggml_tensor * c = sd->get_learned_condition(work, "a tiny cat", -1, 64, 64).first;
    ASSERT_TRUE(z && c);
    sd->rng->manual_seed(seed);
    ggml_tensor * noise = ggml_dup_tensor(work, z);
    fill_tensor_randn(noise, *sd->rng);
    const float   sigma = sd->denoiser->schedule->get_sigmas(20)[19];
    const float   c_in  = sd->denoiser->get_scalings(sigma)[1];
    ggml_tensor * x     = ggml_dup_tensor(work, z);
    ggml_tensor * x_in  = ggml_dup_tensor(work, z);
    float *       xs = (float *) x->data, *ins = (float *) x_in->data;
    for (int64_t k = 0; k < ggml_nelements(z); ++k) {
        xs[k]  = ((float *) z->data)[k] + sigma * ((float *) noise->data)[k];
        ins[k] = xs[k] * c_in;
    }
    ggml_tensor * t = ggml_new_tensor_1d(work, GGML_TYPE_F32, 1);
    ggml_set_f32(t, sd->denoiser->schedule->sigma_to_timestep(sigma));
    ggml_tensor * eps = ggml_dup_tensor(work, z);
    ASSERT_TRUE(sd->unet->compute(2, x_in, t, c, nullptr, nullptr, -1, {}, 0.0f, &eps));
    double moved = 0;
    for (int64_t k = 0; k < ggml_nelements(z); ++k) {
        const float step = sigma * ((float *) eps->data)[k];
        xs[k] -= step;
        moved += (double) step * step;
    }
    ASSERT_GT(moved, 0.0); // the network's step is really there
    images want(to_images_for_test(sd->compute_first_stage(work, x, true)), 1);
    images round_trip(to_images_for_test(sd->compute_first_stage(work, z, true)), 1);
    ggml_free(work);

    images zero(img2img(ctx.get(), image, "a tiny cat", "", -1, 1.0f, 64, 64, EULER, 20, 0.0f, seed, 1), 1);
    images full(img2img(ctx.get(), image, "a tiny cat", "", -1, 1.0f, 64, 64, EULER, 4, 1.0f, seed, 1), 1);
    ASSERT_TRUE(zero.list && full.list);
    int    worst = 0;
    double near = 0, far = 0;
    for (size_t i = 0; i < zero.bytes(0); ++i) {
        worst = std::max(worst, std::abs(zero.list[0].data[i] - want.list[0].data[i]));
        near += std::abs(zero.list[0].data[i] - round_trip.list[0].data[i]);
        far += std::abs(full.list[0].data[i] - round_trip.list[0].data[i]);
    }
    EXPECT_LE(worst, 1);
    // One small step stays nearer the source's round trip than a full denoise.
    EXPECT_LT(near, far) << near / zero.bytes(0) << " " << far / zero.bytes(0);
}

// A textual-inversion file in the context's folder: a prompt naming it gets its rows. The file
// holds the token rows of "cat" and "dog", so the condition equals that of the prompt with those
// words, and differs from the same prompt read as plain words without the folder.
TEST(SdContext, EmbeddingsFolderRowsEnterTheCondition) {
    ctx_ptr plain = load_tiny_sd1();
    ASSERT_NE(plain, nullptr);
    FrozenCLIPEmbedderWithCustomWords & clip = *plain->sd->text_conditioner;
    std::map<std::string, ggml_tensor *> params;
    clip.get_param_tensors(params, "cond_stage_model.");
    const ggml_tensor * table = params.at("cond_stage_model.transformer.text_model.embeddings.token_embedding.weight");
    const int64_t       hidden = table->ne[0];
    std::string         rows;
    for (const char * word : {"cat", "dog"}) {
        const std::vector<int> ids = clip.tokenize(word, 0, false).first; // start token, the word
        ASSERT_EQ(ids.size(), 2u) << word;
        std::vector<float> row((size_t) hidden);
        ggml_backend_tensor_get(table, row.data(), (size_t) ids[1] * hidden * sizeof(float), row.size() * sizeof(float));
        rows.append((const char *) row.data(), row.size() * sizeof(float));
    }
    scratch_dir dir;
    write_bytes(dir.file("pets.safetensors"), safetensors_of({{"emb_params", "F32", {2, hidden}, rows}}));

    sd_ctx_params with_dir;
    with_dir.model_path     = tiny_sd1().path;
    with_dir.n_threads      = 2;
    with_dir.embeddings_dir = dir.path;
    ctx_ptr ctx(new_sd_ctx_with(with_dir, &tiny_sd1().layout));
    ASSERT_NE(ctx, nullptr);

    ggml_context * work = ggml_init({32 << 20, nullptr, false});
    auto condition = [&](sd_ctx_t * c, const char * prompt) {
        ggml_tensor * t = c->sd->get_learned_condition(work, prompt, -1, 64, 64).first;
        EXPECT_NE(t, nullptr) << prompt;
        return t ? std::vector<float>((float *) t->data, (float *) t->data + ggml_nelements(t)) : std::vector<float>();
    };
    log_capture       log;
    const auto        named = condition(ctx.get(), "a photo, pets");
    const std::string text  = log.text();
    EXPECT_NE(text.find("embedding 'pets' applied, custom embeddings: 2"), std::string::npos) << text;
    EXPECT_EQ(ctx->sd->text_conditioner->custom_embedding_count(), 2);
    EXPECT_EQ(named, condition(plain.get(), "a photo, cat dog"));
    EXPECT_NE(named, condition(plain.get(), "a photo, pets"));
    ggml_free(work);
}

// A text encoder that outputs zeros leaves no mean to restore after the token weights: the
// condition stays zero, plain or weighted, instead of becoming NaN.
TEST(SdContext, ZeroTextOutputGivesAZeroConditionForEveryWeight) {
    ctx_ptr ctx = load_tiny(tiny_sd1_with_silent_text());
    ASSERT_NE(ctx, nullptr);
    ggml_context * work = ggml_init({32 << 20, nullptr, false});
    for (const char * prompt : {"a tiny cat", "a (tiny:0) cat", "(a tiny cat:1.5)"}) {
        const ggml_tensor * c = ctx->sd->get_learned_condition(work, prompt, -1, 64, 64).first;
        ASSERT_NE(c, nullptr) << prompt;
        int64_t other = 0;
        for (int64_t k = 0; k < ggml_nelements(c); ++k) {
            other += ((const float *) c->data)[k] != 0.0f; // a NaN counts too
        }
        EXPECT_EQ(other, 0) << prompt;
    }
    ggml_free(work);
}

} // namespace
