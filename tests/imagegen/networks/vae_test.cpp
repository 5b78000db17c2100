// The VAE: a narrow encoder and decoder (plain and video) against the double-precision reference,
// encoding refused by a decode-only model, and tiled decoding against the untiled decode.
#include "network_helpers.h"

#include "module/tiling.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace network_test;

// Single-precision sums and F16 kernels through some thirty convolutions.
constexpr double kTolerance = 2e-3;

struct tiny_vae {
    ggml_backend_t                       backend = ggml_backend_cpu_init();
    std::unique_ptr<AutoEncoderKL>       vae;
    std::map<std::string, ggml_tensor *> params;
    explicit tiny_vae(bool video, bool decode_only = false) {
        vae = std::make_unique<AutoEncoderKL>(backend, GGML_TYPE_F32, decode_only, video,
                                              vae_layout_from(reference()["vae"]["layout"]));
        vae->get_param_tensors(params);
        load_reference_weights(*vae, params);
    }
    ~tiny_vae() {
        vae.reset();
        ggml_backend_free(backend);
    }
    std::vector<float> run(ggml_context * ctx, ggml_tensor * in, bool decode) {
        ggml_tensor * out = nullptr;
        return vae->compute(2, in, decode, &out, ctx) ? values(out) : std::vector<float>();
    }
};

TEST(VaeReference, EncodesAndDecodes) {
    const json & ref = reference()["vae"];
    host_ctx     ctx;
    for (bool video : {false, true}) {
        tiny_vae      vae(video);
        ggml_tensor * image = input(ctx, ref["inputs"], "vae.image");
        ggml_tensor * z     = input(ctx, ref["inputs"], video ? "vae.video_z" : "vae.z");
        EXPECT_LE(relative_rms(vae.run(ctx, image, false), ref[video ? "video_moments" : "moments"]), kTolerance) << video;
        EXPECT_LE(relative_rms(vae.run(ctx, z, true), ref[video ? "video_decoded" : "decoded"]), kTolerance) << video;
    }
    tiny_vae     decoder(false, true);
    captured_log log;
    EXPECT_TRUE(decoder.run(ctx, input(ctx, ref["inputs"], "vae.image"), false).empty());
    EXPECT_NE(log.text().find("decode only"), std::string::npos);
}

// A latent three tiles wide (tile 16, overlap half a tile) stays near the untiled decode, in the
// blended bands as in the rest; it cannot be exact (each tile sees its own normalisation statistics,
// attention and zero border, and with random weights the effects reach far: measured 0.29 and 0.20
// of the RMS). One tile decodes bit for bit.
TEST(VaeTiling, StaysNearTheUntiledDecode) {
    tiny_vae      vae(false);
    host_ctx      ctx;
    const int     tile = 16, scale = 8;
    ggml_tensor * z    = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 32, 32, 4, 1);
    for (int64_t i = 0; i < ggml_nelements(z); ++i) {
        ((float *) z->data)[i] = (float) (1.5 * unit("tiled latent", i));
    }
    auto tiled = [&](ggml_tensor * latent) {
        ggml_tensor * out = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, latent->ne[0] * scale, latent->ne[1] * scale, 3, 1);
        EXPECT_TRUE(process_image_in_tiles(latent, out, scale, tile, 0.5f, [&](ggml_tensor * in, ggml_tensor * o, bool init) {
            if (!init) {
                ASSERT_TRUE(vae.vae->compute(2, in, true, &o));
            }
        }));
        return values(out);
    };
    const std::vector<float> whole = vae.run(ctx, z, true);
    const std::vector<float> parts = tiled(z);
    // Output columns 64..191 are blended bands (tiles start at latent 8 and 16).
    const auto rms = seam_and_core_rms(parts, whole, 256, 256, 3, [](int64_t x, int64_t) { return x >= 64 && x < 192; });
    double norm = 0;
    for (float v : whole) {
        norm += (double) v * v;
    }
    norm = std::sqrt(norm / (double) whole.size());
    EXPECT_LE(rms.first, 0.4 * norm);
    EXPECT_LE(rms.second, 0.3 * norm);

    ggml_tensor * one = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, tile, tile, 4, 1);
    memcpy(one->data, z->data, ggml_nbytes(one)); // any 4x4 latent
    EXPECT_EQ(tiled(one), vae.run(ctx, one, true));
}

} // namespace
