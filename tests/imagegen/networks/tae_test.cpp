// The tiny autoencoder at full size: decoding an 8x8 latent and encoding a 64x64 image against the
// double-precision reference, tiled decoding, the skip path's log line, and loading its own file
// (decode-only skipping the encoder silently, misshaped tensors, damaged files, no parameter
// buffer).
#include "network_helpers.h"

#include "../model/model_file_helpers.h"
#include "fake_backend.h"
#include "module/tiling.h"
#include "networks/tae.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace network_test;

constexpr double kTolerance = 2e-3; // single-precision sums, F16 kernels, 19 layers

struct loaded_tae {
    ggml_backend_t                   backend = ggml_backend_cpu_init();
    std::unique_ptr<TinyAutoEncoder> tae;
    explicit loaded_tae(bool decode_only) {
        tae = std::make_unique<TinyAutoEncoder>(backend, GGML_TYPE_F32, decode_only);
        std::map<std::string, ggml_tensor *> params;
        tae->get_param_tensors(params);
        load_reference_weights(*tae, params);
    }
    ~loaded_tae() {
        tae.reset();
        ggml_backend_free(backend);
    }
    std::vector<float> run(ggml_context * ctx, ggml_tensor * in, bool decode) {
        ggml_tensor * out = nullptr;
        return tae->compute(2, in, decode, &out, ctx) ? values(out) : std::vector<float>();
    }
};

TEST(TaesdReference, DecodesAndEncodes) {
    const json & ref = reference()["taesd"];
    loaded_tae   tae(false);
    host_ctx     ctx;
    EXPECT_LE(relative_rms(tae.run(ctx, input(ctx, ref["inputs"], "taesd.z"), true), ref["decoded"]), kTolerance);
    EXPECT_LE(relative_rms(tae.run(ctx, input(ctx, ref["inputs"], "taesd.image"), false), ref["latent"]), kTolerance);
}

// A latent three tiles wide (tile 8, overlap half a tile): convolutions only, so a tile differs from
// the whole only within the receptive field of its zero border; the blended bands hold most of
// that (measured 0.19 of the RMS there, 0.07 elsewhere). One tile decodes bit for bit.
TEST(TaesdTiling, StaysNearTheUntiledDecode) {
    loaded_tae    tae(true);
    host_ctx      ctx;
    const int     tile = 8, scale = 8;
    ggml_tensor * z    = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 16, 16, 4, 1);
    for (int64_t i = 0; i < ggml_nelements(z); ++i) {
        ((float *) z->data)[i] = (float) (2.0 * unit("tiled latent", i));
    }
    auto tiled = [&](ggml_tensor * latent) {
        ggml_tensor * out = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, latent->ne[0] * scale, latent->ne[1] * scale, 3, 1);
        EXPECT_TRUE(process_image_in_tiles(latent, out, scale, tile, 0.5f, [&](ggml_tensor * in, ggml_tensor * o, bool init) {
            if (!init) {
                ASSERT_TRUE(tae.tae->compute(2, in, true, &o));
            }
        }));
        return values(out);
    };
    const std::vector<float> whole = tae.run(ctx, z, true);
    const std::vector<float> parts = tiled(z);
    const auto rms = seam_and_core_rms(parts, whole, 128, 128, 3, [](int64_t x, int64_t) { return x >= 32 && x < 96; });
    double norm = 0;
    for (float v : whole) {
        norm += (double) v * v;
    }
    norm = std::sqrt(norm / (double) whole.size());
    EXPECT_LE(rms.first, 0.25 * norm);
    EXPECT_LE(rms.second, 0.1 * norm);

    ggml_tensor * one = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, tile, tile, 4, 1);
    memcpy(one->data, z->data, ggml_nbytes(one));
    EXPECT_EQ(tiled(one), tae.run(ctx, one, true));
}

// Only a block that changes the channel count takes the 1x1 skip path, and names it in the log once
// per graph built; the TAESD trees keep 64 channels throughout and log none.
TEST(TaesdBlock, LogsTheSkipPathOnce) {
    const struct {
        int    in, out;
        size_t skips;
    } rows[] = {{8, 8, 0}, {8, 16, 1}};
    for (const auto & row : rows) {
        host_ctx      ctx;
        TAEBlock      block(row.in, row.out);
        block.init(ctx, GGML_TYPE_F32);
        ggml_tensor * x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 4, 4, row.in, 1);
        captured_log  log;
        ggml_tensor * y = block.forward(ctx, x);
        EXPECT_EQ(count_of(log.text(), "\nskip"), row.skips) << row.in << " -> " << row.out;
        EXPECT_EQ(y->ne[2], row.out);
    }
    host_ctx    ctx(256 << 20);
    TAESD       taesd(false);
    taesd.init(ctx, GGML_TYPE_F32);
    captured_log log;
    taesd.decode(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 2, 2, 4, 1));
    taesd.encode(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 16, 16, 3, 1));
    EXPECT_EQ(count_of(log.text(), "skip"), 0u);
}

TEST(TaesdFile, LoadsAndReports) {
    scratch_dir                          dir;
    std::map<std::string, ggml_tensor *> params;
    TinyAutoEncoder                      shapes(nullptr, GGML_TYPE_F32, false);
    shapes.get_param_tensors(params);
    const std::string good = dir.file("taesd.gguf");
    write_weights(params, good);
    host_ctx ctx(1 << 20);
    params["decoder.layers.6.weight"] = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 3, 3, 64, 32);
    const std::string bad             = dir.file("bad.gguf");
    write_weights(params, bad);
    const std::vector<std::string> damaged = damaged_files(good);

    ggml_backend_t cpu = ggml_backend_cpu_init();
    const struct {
        bool      decode_only;
        load_case c;
    } cases[] = {
        {false, {good, true, {"loading taesd from '" + good + "'", "taesd model loaded"}}},
        {true, {good, true, {"taesd model loaded"}, {"unknown tensor"}}},
        {false, {bad, false, {"tensor 'decoder.layers.6.weight' has wrong shape", "load tae tensors from model loader failed"}}},
        {false, {damaged[0], false, {"init taesd model loader from file failed: '" + damaged[0] + "'"}}},
        {false, {damaged[1], false, {}}},
    };
    for (const auto & row : cases) {
        TinyAutoEncoder tae(cpu, GGML_TYPE_F32, row.decode_only);
        expect_load([&](const std::string & path) { return tae.load_from_file(path); }, row.c);
    }
    ggml_backend_free(cpu);

    fake_backend_options tiny;
    tiny.max_size       = 8;
    ggml_backend_t fake = fake_backend_new(tiny, nullptr);
    {
        TinyAutoEncoder tae(fake, GGML_TYPE_F32, true);
        expect_load([&](const std::string & path) { return tae.load_from_file(path); },
                    {good, false, {"taesd alloc params backend buffer failed"}, {"taesd model loaded"}});
    }
    ggml_backend_free(fake);
}

} // namespace
