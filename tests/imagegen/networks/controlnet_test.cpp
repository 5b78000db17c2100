// ControlNet: each version's narrow network feeding its UNet against the reference, strength 0,
// the hint cache within a run and its release, a change of latent size within a run, refused
// hints, and loading its own file (messages, misshaped and extra tensors, damaged files, no
// parameter buffer).
#include "network_helpers.h"
#include "context-slots.h"
#include "failing-requests.h"
#include "test-names.h"

#include "../model/model_file_helpers.h"
#include "fake_backend.h"
#include "networks/controlnet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <thread>

namespace {

using namespace network_test;

constexpr double kTolerance = 5e-3; // as the UNet's

struct version_case {
    const char * key;
};
TEST_ROW_NAME(version_case, key)

class ControlNetReference : public testing::TestWithParam<version_case> {};

TEST_P(ControlNetReference, FeedsItsUNet) {
    const std::string          key = GetParam().key;
    tiny_denoiser<UNetModel>   unet(key);
    tiny_denoiser<ControlNet>  control(key);
    host_ctx                   ctx;
    const denoiser_inputs      in(ctx, key);
    ASSERT_TRUE(control.module->compute(2, in.control_latent(ctx), in.hint, in.t, in.context, in.y));
    ASSERT_EQ(control.module->controls.size(), (size_t) unet.ref()["control_count"]);
    const float              strength = unet.ref()["control_strength"];
    const std::vector<float> out      = predict(*unet.module, ctx, in, control.module->controls, strength);
    EXPECT_LE(relative_rms(out, unet.ref()["out_controlled"]), kTolerance);
    EXPECT_GE(relative_rms(out, unet.ref()["out"]), 10 * kTolerance); // the controls matter
}

INSTANTIATE_TEST_SUITE_P(Versions, ControlNetReference,
                         testing::Values(version_case{"1x"}, version_case{"2x"}, version_case{"xl"}, version_case{"svd"}),
                         test_names::param_name);

// A fresh hint made of another formula, of the reference hint's shape.
ggml_tensor * other_hint(ggml_context * ctx, const ggml_tensor * like, float salt) {
    ggml_tensor * h = ggml_dup_tensor(ctx, like);
    for (int64_t i = 0; i < ggml_nelements(h); ++i) {
        ((float *) h->data)[i] = 0.5f + 0.5f * std::sin(salt * (float) i);
    }
    return h;
}

TEST(ControlNet, StrengthZeroAndTheHintCache) {
    tiny_denoiser<UNetModel>  unet("1x");
    tiny_denoiser<ControlNet> control("1x");
    ControlNet &              cn = *control.module;
    host_ctx                  ctx;
    const denoiser_inputs     in(ctx, "1x");
    const std::vector<float>  plain = predict(*unet.module, ctx, in);

    captured_log log;
    ASSERT_TRUE(cn.compute(2, in.x, in.hint, in.t, in.context, in.y));
    EXPECT_EQ(predict(*unet.module, ctx, in, cn.controls, 0.0f), plain); // bit for bit

    // Another hint within the run: the first hint's features serve; the residuals are the same.
    ASSERT_TRUE(cn.compute(2, in.x, in.hint, in.t, in.context, in.y));
    std::vector<std::vector<float>> first;
    for (ggml_tensor * c : cn.controls) {
        std::vector<float> v(ggml_nelements(c));
        ggml_backend_tensor_get(c, v.data(), 0, ggml_nbytes(c));
        first.push_back(v);
    }
    ASSERT_TRUE(cn.compute(2, in.x, other_hint(ctx, in.hint, 0.37f), in.t, in.context, in.y));
    for (size_t i = 0; i < cn.controls.size(); ++i) {
        std::vector<float> v(ggml_nelements(cn.controls[i]));
        ggml_backend_tensor_get(cn.controls[i], v.data(), 0, ggml_nbytes(cn.controls[i]));
        ASSERT_EQ(v, first[i]) << i;
    }
    EXPECT_EQ(count_of(log.text(), "control buffer size"), 1u);

    // The end of the run forgets the hint: the next run sees the new one.
    cn.free_control_ctx();
    EXPECT_FALSE(cn.hint_features_cached);
    ASSERT_TRUE(cn.compute(2, in.x, other_hint(ctx, in.hint, 0.37f), in.t, in.context, in.y));
    std::vector<float> v(ggml_nelements(cn.controls[0]));
    ggml_backend_tensor_get(cn.controls[0], v.data(), 0, ggml_nbytes(cn.controls[0]));
    EXPECT_NE(v, first[0]);
}

// A call that runs out of memory part-way frees what it made for itself: each request of a first
// call (the hint's outputs to store) refused in turn on the calling thread leaves the process's
// context slots as the call before it left them, once the stored outputs are forgotten.
TEST(ControlNet, ACallThatRunsOutOfMemoryKeepsNoContext) {
    if (!failing_requests::is_installed()) {
        GTEST_SKIP() << "needs an operator new of its own, which AddressSanitizer keeps";
    }
    tiny_denoiser<ControlNet> control("1x");
    ControlNet &              cn = *control.module;
    host_ctx                  ctx;
    const denoiser_inputs     in(ctx, "1x");
    ASSERT_TRUE(cn.compute(1, in.x, in.hint, in.t, in.context, in.y));
    cn.free_control_ctx();

    const long unreachable = 1L << 40;
    failing_requests::only_thread = std::this_thread::get_id();
    failing_requests::nth_request = unreachable;
    ASSERT_TRUE(cn.compute(1, in.x, in.hint, in.t, in.context, in.y));
    const long n_requests = unreachable - failing_requests::nth_request.exchange(0);
    cn.free_control_ctx();
    ASSERT_GT(n_requests, 0);

    const int slots_before = context_slots::free_count();
    for (long k = 1; k <= n_requests; ++k) {
        failing_requests::nth_request = k;
        try {
            cn.compute(1, in.x, in.hint, in.t, in.context, in.y);
        } catch (const std::bad_alloc &) {
        }
        failing_requests::nth_request = 0;
        cn.free_control_ctx();
        ASSERT_EQ(context_slots::free_count(), slots_before) << "request " << k << " of " << n_requests << " refused";
    }
    failing_requests::only_thread = std::thread::id();
    EXPECT_TRUE(cn.compute(1, in.x, in.hint, in.t, in.context, in.y));
}

// A later call of another latent size remakes the stored outputs from its own hint; a hint that
// is not 8 times the latent is refused before any graph is built.
TEST(ControlNet, LatentSizeChangesAndBadHints) {
    tiny_denoiser<ControlNet> control("1x");
    ControlNet &              cn = *control.module;
    host_ctx                  ctx;
    const denoiser_inputs     in(ctx, "1x");
    ASSERT_TRUE(cn.compute(2, in.x, in.hint, in.t, in.context, in.y));
    ggml_tensor * x16  = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 16, 16, 4, 1);
    ggml_tensor * h128 = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 128, 128, 3, 1);
    ggml_set_f32(x16, 0.25f);
    ggml_set_f32(h128, 0.5f);
    {
        captured_log log;
        EXPECT_FALSE(cn.compute(2, x16, in.hint, in.t, in.context, in.y)); // the cached hint is of 8x8
        EXPECT_NE(log.text().find("8 times the latent"), std::string::npos);
    }
    ASSERT_TRUE(cn.compute(2, x16, h128, in.t, in.context, in.y));
    EXPECT_EQ(cn.controls[0]->ne[0], 16);
    EXPECT_EQ(cn.hint_features->ne[0], 16);
    for (ggml_tensor * bad : {ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 64, 64, 1, 1), ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 64, 60, 3, 1)}) {
        cn.free_control_ctx();
        captured_log log;
        EXPECT_FALSE(cn.compute(2, in.x, bad, in.t, in.context, in.y));
        EXPECT_NE(log.text().find("the hint must be"), std::string::npos);
    }
}

// Writes the narrow 1.x ControlNet's tensors (and extra ones) to a file.
std::string control_file(const scratch_dir & dir, const std::map<std::string, ggml_tensor *> & params, bool misshape,
                         bool extra) {
    std::map<std::string, ggml_tensor *> out = params;
    host_ctx                             ctx(1 << 20);
    if (misshape) {
        out["input_blocks.0.0.weight"] = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 3, 3, 5, 32);
    }
    if (extra) {
        out["output_blocks.0.0.in_layers.0.weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    }
    const std::string path = dir.file(std::string("cn") + (misshape ? "_bad" : "") + (extra ? "_extra" : "") + ".gguf");
    write_weights(out, path);
    return path;
}

TEST(ControlNetFile, LoadsAndReports) {
    const unet_layout layout = unet_layout_from(reference()["unet_1x"]["layout"]);
    ggml_backend_t    cpu    = ggml_backend_cpu_init();
    scratch_dir       dir;
    std::map<std::string, ggml_tensor *> params;
    ControlNet        shapes(nullptr, GGML_TYPE_F32, SD_VERSION_1X, &layout);
    shapes.get_param_tensors(params);
    const std::string good  = control_file(dir, params, false, false);
    const std::string bad   = control_file(dir, params, true, false);
    const std::string extra = control_file(dir, params, false, true);
    write_bytes(dir.file("notes.txt"), "not a model file\n");
    const std::string whole = read_bytes(good);
    write_bytes(dir.file("cut.gguf"), whole.substr(0, whole.size() / 2));

    struct load_case {
        std::string              path;
        bool                     ok;
        std::vector<std::string> lines;
    } cases[] = {
        {good, true, {"loading control net from '" + good + "'", "control net model loaded"}},
        {extra, true, {"unknown tensor 'output_blocks.0.0.in_layers.0.weight", "control net model loaded"}},
        {bad, false, {"tensor 'input_blocks.0.0.weight' has wrong shape in model file", "load control net tensors from model loader failed"}},
        {dir.file("notes.txt"), false, {"init control net model loader from file failed: '" + dir.file("notes.txt") + "'"}},
        {dir.file("cut.gguf"), false, {}},
    };
    for (const auto & c : cases) {
        ControlNet   cn(cpu, GGML_TYPE_F32, SD_VERSION_1X, &layout);
        captured_log log;
        EXPECT_EQ(cn.load_from_file(c.path), c.ok) << c.path;
        const std::string text = log.text();
        for (const auto & line : c.lines) {
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        }
    }
    ggml_backend_free(cpu);

    // No room for the parameters: the load fails before anything is read.
    fake_backend_options tiny;
    tiny.max_size           = 8;
    ggml_backend_t fake     = fake_backend_new(tiny, nullptr);
    {
        ControlNet   cn(fake, GGML_TYPE_F32, SD_VERSION_1X, &layout);
        captured_log log;
        EXPECT_FALSE(cn.load_from_file(good));
        EXPECT_NE(log.text().find("control_net alloc params backend buffer failed"), std::string::npos);
    }
    ggml_backend_free(fake);
}

} // namespace
