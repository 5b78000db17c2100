// The UNet: narrow networks of each version's structure against the double-precision reference
// (a tolerance that a swapped GEGLU half or a reversed skip join fails), batch tiling of the
// conditioning, thread counts, controls that do not fit, refused inputs, and the blocks'
// assertions.
#include "network_helpers.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace network_test;

// Single-precision sums over the networks' depth, F16 kernels and the GELU table: far below the
// distance of a swapped gate half or skip join (checked below).
constexpr double kTolerance = 5e-3;

// The key picks the reference entry ("unet_" + key) with its layout and outputs, the SDVersion and
// the inputs.
struct version_case {
    const char * key;
};
TEST_ROW_NAME(version_case, key)

class UNetReference : public testing::TestWithParam<version_case> {};

// Two bounds work together: the output must lie within 5e-3 of the reference and, where the
// reference holds faulty outputs, at least 5e-2 away from each of them. The second shows that the
// tolerance is tight enough to notice those faults.
TEST_P(UNetReference, MatchesTheDoublePrecisionForward) {
    tiny_denoiser<UNetModel> unet(GetParam().key);
    host_ctx                 ctx;
    const denoiser_inputs    in(ctx, GetParam().key);
    const std::vector<float> out = predict(*unet.module, ctx, in);
    const double             err = relative_rms(out, unet.ref()["out"]);
    EXPECT_LE(err, kTolerance);
    if (unet.ref().contains("out_fault_geglu")) {
        for (const char * fault : {"out_fault_geglu", "out_fault_concat"}) {
            EXPECT_GE(relative_rms(out, unet.ref()[fault]), 10 * kTolerance) << fault;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, UNetReference,
                         testing::Values(version_case{"1x"}, version_case{"2x"}, version_case{"xl"}, version_case{"svd"}),
                         test_names::param_name);

// Two latents against a context of batch 1 equal two single runs; 1 and all threads agree bit
// for bit.
TEST(UNet, BatchTilesTheContextAndThreadsAgree) {
    // Runs each latent alone, then both in one batch, and compares each half of the batched output
    // with its single run.
    tiny_denoiser<UNetModel> unet("1x");
    host_ctx                 ctx;
    denoiser_inputs          in(ctx, "1x");
    const int64_t            W = in.x->ne[0], H = in.x->ne[1], C = in.x->ne[2];
    ggml_tensor *            second = ggml_dup_tensor(ctx, in.x);
    // Reads the first latent at a stride of 7, wrapped at its end and scaled by -0.5, so the two
    // batch items differ and a mix-up between them shows.
    for (int64_t i = 0; i < ggml_nelements(second); ++i) {
        ((float *) second->data)[i] = -0.5f * ((float *) in.x->data)[(i * 7) % ggml_nelements(in.x)];
    }
    // Different time steps, so that one step applied to both items would fail as well.
    const float steps[2] = {999.0f, 321.0f};

    std::vector<std::vector<float>> singles;
    for (int b = 0; b < 2; ++b) {
        // A shallow copy: the tensors are shared with in, so x and t are replaced by pointer and t
        // gets a new tensor before it is written.
        denoiser_inputs one = in;
        one.x               = b == 0 ? in.x : second;
        one.t               = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
        ((float *) one.t->data)[0] = steps[b];
        singles.push_back(predict(*unet.module, ctx, one));
    }
    // Only x and t grow to two items; the context is still the tensor of the single runs.
    denoiser_inputs both = in;
    both.x               = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, W, H, C, 2);
    memcpy(both.x->data, in.x->data, ggml_nbytes(in.x));
    // The batch is the slowest dimension, so the second latent starts right after the bytes of the
    // first.
    memcpy((char *) both.x->data + ggml_nbytes(in.x), second->data, ggml_nbytes(second));
    both.t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
    memcpy(both.t->data, steps, sizeof(steps));
    const std::vector<float> batched = predict(*unet.module, ctx, both);
    ASSERT_EQ(batched.size(), 2 * singles[0].size());
    for (int b = 0; b < 2; ++b) {
        // With n values per single run, item 0 is [0, n) and item 1 is [n, 2n).
        const std::vector<float> part(batched.begin() + b * singles[0].size(), batched.begin() + (b + 1) * singles[0].size());
        EXPECT_LE(relative_rms(part, singles[b]), 1e-6) << b;
    }
    // hardware_concurrency may return 0 when the count is unknown; the lower bound of 2 keeps this
    // a comparison with a multi-threaded run.
    const int all = (int) std::max(2u, std::thread::hardware_concurrency());
    EXPECT_EQ(predict(*unet.module, ctx, both, {}, 0, 1), predict(*unet.module, ctx, both, {}, 0, all));
}

// A control list of the wrong length or shape is left out (logged), not read out of bounds.
TEST(UNet, ControlsThatDoNotFitAreLeftOut) {
    // Compares runs with unusable control lists against a run without controls, then shows that
    // the full list does change the output.
    tiny_denoiser<UNetModel> unet("1x");
    host_ctx                 ctx;
    const denoiser_inputs    in(ctx, "1x");
    const std::vector<float> plain = predict(*unet.module, ctx, in);
    const auto               shapes = skip_shapes(unet.layout, in.x->ne[0], in.x->ne[1]);
    std::vector<ggml_tensor *> controls;
    // One control per skip connection, in the order of skip_shapes, which depends on the latent's
    // width and height.
    for (const auto & s : shapes) {
        ggml_tensor * c = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, s[0], s[1], s[2], 1);
        ggml_set_f32(c, 1.0f);
        controls.push_back(c);
    }
    // Dropping the first control makes the list one too short and also moves each remaining
    // control to the wrong position.
    std::vector<ggml_tensor *> short_list(controls.begin() + 1, controls.end());
    std::vector<ggml_tensor *> misshaped = controls;
    // The length stays right and only entry 3 is wrong; this relies on entries 3 and 7 having
    // different shapes.
    misshaped[3]                         = controls[7];
    for (const auto * list : {&short_list, &misshaped}) {
        captured_log log;
        // Exact equality, so a list that was partly applied before being rejected would fail too.
        EXPECT_EQ(predict(*unet.module, ctx, in, *list, 1.0f), plain);
        EXPECT_NE(log.text().find("running without"), std::string::npos);
    }
    // Without this check the loop above would also pass if controls were ignored altogether.
    EXPECT_NE(predict(*unet.module, ctx, in, controls, 1.0f), plain); // a fitting list is used
}

// The control strength scales the graph's copy: the caller's controls stay as given, so the same
// controls give the same prediction on every call.
TEST(UNet, ControlsAreReadNotRescaled) {
    // Uses a strength other than 1, since scaling by 1 would leave the controls unchanged even if
    // it were done in place.
    tiny_denoiser<UNetModel> unet("1x");
    host_ctx                 ctx;
    const denoiser_inputs    in(ctx, "1x");
    std::vector<ggml_tensor *> controls;
    for (const auto & s : skip_shapes(unet.layout, in.x->ne[0], in.x->ne[1])) {
        ggml_tensor * c = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, s[0], s[1], s[2], 1);
        ggml_set_f32(c, 1.0f);
        controls.push_back(c);
    }
    const std::vector<float> first = predict(*unet.module, ctx, in, controls, 0.5f);
    for (size_t i = 0; i < controls.size(); ++i) {
        // All elements were set to 1, so one is enough to tell: scaling in place at strength 0.5
        // would leave 0.5 here.
        EXPECT_EQ(ggml_get_f32_1d(controls[i], 0), 1.0f) << "control " << i;
    }
    // Controls rescaled by the first call would enter this one at 0.25 instead of 0.5.
    EXPECT_EQ(predict(*unet.module, ctx, in, controls, 0.5f), first);
}

// spoil changes valid inputs of the version key so that they no longer fit, and message is a part
// of the log line expected in return. The plain function pointer accepts only lambdas without
// captures, so a row makes its tensors in the ctx it is handed.
struct refusal_case {
    const char * name;
    const char * key;
    void (*spoil)(ggml_context * ctx, denoiser_inputs & in);
    const char * message;
};
TEST_ROW_NAME(refusal_case, name)

const refusal_case refusal_cases[] = {
    {"latent_not_halving", "1x", [](ggml_context * c, denoiser_inputs & in) { in.x = ggml_new_tensor_4d(c, GGML_TYPE_F32, 12, 8, 4, 1); },
     "is not a multiple of 8"},
    {"channels", "1x", [](ggml_context * c, denoiser_inputs & in) { in.x = ggml_new_tensor_4d(c, GGML_TYPE_F32, 8, 8, 3, 1); },
     "input channels"},
    {"context_width", "1x", [](ggml_context * c, denoiser_inputs & in) { in.context = ggml_new_tensor_3d(c, GGML_TYPE_F32, 7, 5, 1); },
     "the context must be"},
    {"no_context", "1x", [](ggml_context *, denoiser_inputs & in) { in.context = nullptr; }, "the context must be"},
    {"timesteps", "1x", [](ggml_context * c, denoiser_inputs & in) { in.t = ggml_new_tensor_1d(c, GGML_TYPE_F32, 2); },
     "time step"},
    {"vector_on_1x", "1x", [](ggml_context * c, denoiser_inputs & in) { in.y = ggml_new_tensor_2d(c, GGML_TYPE_F32, 40, 1); },
     "vector conditioning"},
    {"frames_against_batch", "svd", [](ggml_context *, denoiser_inputs & in) { in.frames = 2; }, "one video per call"},
};

class UNetRefuses : public testing::TestWithParam<refusal_case> {};

// Starts from the complete reference inputs and spoils one thing, so the refusal can be tied to
// that change. Both signs are needed: the empty result shows that compute failed, the message
// shows that it failed for the expected reason.
TEST_P(UNetRefuses, InputsThatDoNotFit) {
    tiny_denoiser<UNetModel> unet(GetParam().key);
    host_ctx                 ctx;
    denoiser_inputs          in(ctx, GetParam().key);
    GetParam().spoil(ctx, in);
    // The capture begins after the network is loaded, so the message has to come from the
    // prediction.
    captured_log log;
    EXPECT_TRUE(predict(*unet.module, ctx, in).empty());
    EXPECT_NE(log.text().find(GetParam().message), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Inputs, UNetRefuses, testing::ValuesIn(refusal_cases), test_names::param_name);

// The blocks' programming errors abort with their conditions.
TEST(UNetBlocksDeathTest, AssertionsName) {
    // EXPECT_DEATH runs its statement in a child process, so an abort there does not end the test
    // program.
    host_ctx ctx(16 << 20);
    // Two heads of 16 match the 32 channels, which leaves the depth of 2 as the only mismatch.
    EXPECT_DEATH(SpatialVideoTransformer(32, 2, 16, 2, 16), "depth == time_depth");
    // Here the depth is 1, but two heads of 8 give an inner width of 16 against 32 channels.
    EXPECT_DEATH(SpatialVideoTransformer(32, 2, 8, 1, 16), "in_channels == inner_dim");
    // The pattern is a regular expression, so each bar of the condition is escaped; unescaped,
    // they would mean alternatives.
    EXPECT_DEATH(ResBlock(32, 16, 32, {3, 3}, 4), "dims == 2 \\|\\| dims == 3");
    // A block built with its default options needs a time embedding; forward gets a null one.
    EXPECT_DEATH(
        {
            ResBlock block(32, 16, 32);
            block.init(ctx, GGML_TYPE_F32);
            block.forward(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 4, 4, 32, 1), nullptr);
        },
        "skip_t_emb");
    // Six images in the batch dimension against a timesteps argument of 3. The context also has a
    // batch of 6, so it is not what fails.
    EXPECT_DEATH(
        {
            SpatialVideoTransformer block(32, 2, 16, 1, 16);
            block.init(ctx, GGML_TYPE_F32);
            block.forward(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 4, 4, 32, 6),
                          ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 16, 3, 6), 3);
        },
        "n == timesteps");
}

} // namespace
