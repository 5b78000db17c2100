// The tiny 1.x model with the tiny autoencoder in place of its VAE: the model file's VAE tensors
// are skipped silently, the first stage runs the tiny network unscaled in both directions (the
// caller's tensor left as it came), and text-to-image and image-to-image complete through it.
#include "../networks/network_helpers.h"
#include "pipeline_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace pipeline_test;

// A tiny-autoencoder file of the network's own sizes, written once per process.
const std::string & taesd_file() {
    static const std::string path = [] {
        const std::string p = scratch() + "/taesd.embd";
        TinyAutoEncoder   shapes(nullptr, GGML_TYPE_F32, false);
        std::map<std::string, ggml_tensor *> params;
        shapes.get_param_tensors(params);
        network_test::write_weights(params, p);
        return p;
    }();
    return path;
}

ctx_ptr load_tiny_sd1_with_taesd() {
    sd_ctx_params params;
    params.model_path = tiny_sd1().path;
    params.taesd_path = taesd_file();
    params.n_threads  = 2;
    return ctx_ptr(new_sd_ctx_with(params, &tiny_sd1().layout));
}

// The same network loaded on its own, the reference of the context's first stage.
struct lone_taesd {
    ggml_backend_t                   backend = ggml_backend_cpu_init();
    std::unique_ptr<TinyAutoEncoder> tae     = std::make_unique<TinyAutoEncoder>(backend, GGML_TYPE_F32, false);
    ~lone_taesd() {
        tae.reset();
        ggml_backend_free(backend);
    }
    std::vector<float> run(ggml_context * ctx, ggml_tensor * in, bool decode) {
        ggml_tensor * out = nullptr;
        return tae->compute(2, in, decode, &out, ctx) ? network_test::values(out) : std::vector<float>();
    }
};

ggml_tensor * filled(ggml_context * ctx, int64_t w, int64_t h, int64_t c, float scale) {
    ggml_tensor * t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, w, h, c, 1);
    for (int64_t k = 0; k < ggml_nelements(t); ++k) {
        ((float *) t->data)[k] = scale * (float) network_test::unit("tiny vae input", k);
    }
    return t;
}

TEST(TinyVae, LoadsInPlaceOfTheVaeAndSkipsItsTensorsSilently) {
    log_capture log;
    ctx_ptr     ctx = load_tiny_sd1_with_taesd();
    const std::string text = log.text();
    ASSERT_NE(ctx, nullptr) << text;
    EXPECT_TRUE(ctx->sd->uses_tiny_vae);
    EXPECT_EQ(ctx->sd->vae, nullptr);
    ASSERT_NE(ctx->sd->tiny_vae, nullptr);
    EXPECT_TRUE(ctx->sd->tiny_vae->has_params_buffer());
    EXPECT_NE(text.find("loading taesd from '" + taesd_file() + "'"), std::string::npos) << text;
    EXPECT_EQ(text.find("unknown tensor"), std::string::npos) << text;
}

// Decoding and encoding are the tiny network's own outputs: no latent scale, no shift to -1..1;
// decoded values are only clamped to 0..1.
TEST(TinyVae, FirstStageRunsTheTinyNetworkUnscaled) {
    ctx_ptr ctx = load_tiny_sd1_with_taesd();
    ASSERT_NE(ctx, nullptr);
    lone_taesd lone;
    ASSERT_TRUE(lone.tae->load_from_file(taesd_file()));
    network_test::host_ctx work(256 << 20);

    ggml_tensor *            z    = filled(work, 8, 8, 4, 2.0f);
    const std::vector<float> z_in = network_test::values(z);
    std::vector<float>       want = lone.run(work, z, true);
    ASSERT_EQ(want.size(), 64u * 64u * 3u);
    for (float & v : want) {
        v = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
    }
    ggml_tensor * image = ctx->sd->compute_first_stage(work, z, true);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->ne[0], 64);
    EXPECT_EQ(image->ne[1], 64);
    EXPECT_EQ(image->ne[2], 3);
    EXPECT_EQ(network_test::values(image), want);
    EXPECT_EQ(network_test::values(z), z_in);

    ggml_tensor *            x    = filled(work, 64, 64, 3, 1.0f);
    const std::vector<float> x_in = network_test::values(x);
    const std::vector<float> lat  = lone.run(work, x, false);
    ggml_tensor *            enc  = ctx->sd->compute_first_stage(work, x, false);
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(enc->ne[0], 8);
    EXPECT_EQ(enc->ne[1], 8);
    EXPECT_EQ(enc->ne[2], 4);
    EXPECT_EQ(network_test::values(enc), lat);
    EXPECT_EQ(network_test::values(x), x_in);
}

TEST(TinyVae, TextAndImageRequestsComplete) {
    ctx_ptr ctx = load_tiny_sd1_with_taesd();
    ASSERT_NE(ctx, nullptr);
    sd_image_t * made = txt2img(ctx.get(), "a tiny cat", "blurry", -1, 7.0f, 64, 128, EULER, 2, 7, 1, nullptr, 0.0f);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made[0].width, 64u);
    EXPECT_EQ(made[0].height, 128u);
    EXPECT_EQ(made[0].channel, 3u);
    ASSERT_NE(made[0].data, nullptr);

    const sd_image_t source{64, 128, 3, made[0].data};
    sd_image_t *     again = img2img(ctx.get(), source, "a tiny dog", "", -1, 7.0f, 64, 128, EULER, 2, 0.5f, 7, 1);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again[0].width, 64u);
    EXPECT_EQ(again[0].height, 128u);
    EXPECT_NE(again[0].data, nullptr);
    free(again[0].data);
    free(again);
    free(made[0].data);
    free(made);
}

// An XL model reads the XL tiny autoencoder beside the path it is given ("taesd.embd" becomes
// "taesd_xl.embd"); a 1.x model keeps the path as given, which here names no file.
TEST(TinyVae, AnXlModelTakesTheXlFileBesideTheGivenPath) {
    const std::string dir = scratch() + "/xl-tae";
    ASSERT_EQ(system(("mkdir -p '" + dir + "' && cp '" + taesd_file() + "' '" + dir + "/taesd_xl.embd'").c_str()), 0);
    struct row {
        const char *       name;
        const tiny_model & model;
        bool               loads;
    } rows[] = {{"xl", tiny_xl(), true}, {"sd1", tiny_sd1(), false}};
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        sd_ctx_params params;
        params.model_path = r.model.path;
        params.taesd_path = dir + "/taesd.embd";
        params.n_threads  = 2;
        log_capture log;
        ctx_ptr     ctx  = ctx_ptr(new_sd_ctx_with(params, &r.model.layout));
        const std::string text = log.text();
        EXPECT_EQ(ctx != nullptr, r.loads) << text;
        const std::string read = dir + (r.loads ? "/taesd_xl.embd" : "/taesd.embd");
        EXPECT_NE(text.find("loading taesd from '" + read + "'"), std::string::npos) << text;
        if (ctx) {
            EXPECT_TRUE(ctx->sd->uses_tiny_vae);
            EXPECT_EQ(ctx->sd->vae, nullptr);
        }
    }
}

} // namespace
