// The encoder against the double-precision reference, for every projector kind and the optional
// parts of the encoder; what the last block and the batch rules change; the getters.
#include "abs-diff.h"
#include "clip_fixture.h"
#include "clip_reference.h"
#include "fake_backend.h"
#if QLFN_TEST_CUDA_BUILT
#include "cuda-filter-walk.h"
#endif
#include "ggml-cpu.h"
#include "test-names.h"
#include "thread-counts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct EncodeCase {
    const char *        name;
    tiny_projector_kind kind;
    bool                class_embd, pre_ln, post_ln, patch_bias, use_gelu;
    ggml_type           kernel_type;
};

tiny_projector_config config_of(const EncodeCase & c) {
    tiny_projector_config cfg;
    cfg.kind        = c.kind;
    cfg.class_embd  = c.class_embd;
    cfg.pre_ln      = c.pre_ln;
    cfg.post_ln     = c.post_ln;
    cfg.patch_bias  = c.patch_bias;
    cfg.use_gelu    = c.use_gelu;
    cfg.kernel_type = c.kernel_type;
    if (c.kind == tiny_projector_kind::ldp || c.kind == tiny_projector_kind::ldpv2) {
        cfg.image_size = 48; // a 24 x 24 grid of 2 x 2 patches
        cfg.patch_size = 2;
        cfg.n_embd     = 8;
        cfg.n_ff       = 16;
        cfg.n_mid      = 16;
    }
    return cfg;
}

std::vector<float> encode(clip_context * ctx, const clip_image_f32 & img) {
    std::vector<float> out(clip_embd_nbytes(ctx) / sizeof(float), NAN);
    EXPECT_TRUE(clip_image_encode(ctx, 2, &img, out.data()));
    return out;
}

void PrintTo(const EncodeCase & c, std::ostream * os) {
    *os << c.name;
}

class EncodeMatchesReference : public testing::TestWithParam<EncodeCase> {};

// The graph rounds the image to half precision for the patch convolution and looks GELU up in a
// half-precision table (relative error 2^-11 each); two blocks and the projector grow that to
// about 4e-4 of the output's scale, and the bound leaves five times that. Layout faults give differences of the output's own size.
TEST_P(EncodeMatchesReference, WithinHalfPrecisionRounding) {
    tiny_gguf g;
    clip_ptr  ctx = load_projector(g, config_of(GetParam()));
    ASSERT_NE(ctx, nullptr);
    const clip_image_f32 img = clip_test_image(ctx->hparams.image_size);

    const std::vector<float>  got  = encode(ctx.get(), img);
    const std::vector<double> want = clip_reference_encode(*ctx, img);
    ASSERT_EQ(got.size(), want.size());
    double scale = 0, worst = 0;
    for (size_t i = 0; i < want.size(); i++) {
        scale = std::fmax(scale, std::fabs(want[i]));
        worst = std::max(worst, abs_diff(got[i], want[i]));
    }
    EXPECT_LE(worst, 2e-3 * scale);
}

const EncodeCase kEncodeCases[] = {
    {"mlp", tiny_projector_kind::mlp, true, true, false, false, false, GGML_TYPE_F16},
    {"mlp_gelu_post_ln", tiny_projector_kind::mlp, true, true, true, false, true, GGML_TYPE_F16},
    {"mlp_no_class_patch_bias", tiny_projector_kind::mlp, false, true, false, true, false, GGML_TYPE_F32},
    {"mlp_no_pre_ln", tiny_projector_kind::mlp, true, false, true, true, true, GGML_TYPE_F16},
    {"mlp_norm", tiny_projector_kind::mlp_norm, true, true, false, false, false, GGML_TYPE_F16},
    {"mlp_norm_no_class_gelu", tiny_projector_kind::mlp_norm, false, false, true, true, true, GGML_TYPE_F32},
    {"ldp", tiny_projector_kind::ldp, true, true, false, false, false, GGML_TYPE_F16},
    {"ldp_no_class_post_ln", tiny_projector_kind::ldp, false, false, true, true, true, GGML_TYPE_F16},
    {"ldpv2", tiny_projector_kind::ldpv2, true, true, false, false, true, GGML_TYPE_F16},
    {"ldpv2_no_class_patch_bias", tiny_projector_kind::ldpv2, false, true, true, true, false, GGML_TYPE_F32},
};

INSTANTIATE_TEST_SUITE_P(Kinds, EncodeMatchesReference, testing::ValuesIn(kEncodeCases),
                         [](const testing::TestParamInfo<EncodeCase> & info) { return std::string(info.param.name); });

// A device that refuses one of the graph's nodes fails the encoding before it computes.
TEST(Encode, RefusedNodeFailsBeforeTheDeviceComputes) {
    tiny_gguf g;
    clip_ptr  ctx = load_projector(g, config_of(kEncodeCases[0]));
    ASSERT_NE(ctx, nullptr);
    const clip_image_f32 img = clip_test_image(ctx->hparams.image_size);
    fake_backend_options opts;
    fake_stats           stats;
    opts.supports           = [](const ggml_tensor * op) { return op->op != GGML_OP_MUL_MAT; };
    ggml_backend_t cpu      = ctx->backend.release();
    ctx->backend.reset(fake_backend_new(opts, &stats));
    std::vector<float> out(clip_embd_nbytes(ctx.get()) / sizeof(float));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(clip_image_encode(ctx.get(), 2, &img, out.data()));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stats.graphs_computed, 0);
    EXPECT_NE(log.find("the FAKE backend cannot compute node"), std::string::npos) << log;
    ctx->backend.reset(cpu);
}

#if QLFN_TEST_CUDA_BUILT
// The encoding computes its whole graph on one backend: on a GPU, a node the CUDA filter refuses
// would fail it. Each kind's graph is walked through that filter on the host.
class EncodeOnTheGpu : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeOnTheGpu, EveryNodeIsAdmitted) {
    for (int cc : {610, 860}) {
        tiny_gguf g;
        clip_ptr  ctx = load_projector(g, config_of(GetParam()));
        ASSERT_NE(ctx, nullptr);
        const clip_image_f32 img = clip_test_image(ctx->hparams.image_size);
        cuda_filter_walk     device(cc);
        // The weights stay in host memory, which the walking device computes on.
        ggml_backend_t cpu = ctx->backend.release();
        ctx->backend.reset(device.backend);
        const std::vector<float> got = encode(ctx.get(), img);
        ctx->backend.release();
        ctx->backend.reset(cpu);
        EXPECT_TRUE(std::none_of(got.begin(), got.end(), [](float v) { return std::isnan(v); }));
        EXPECT_EQ(device.refused, std::vector<std::string>()) << "capability " << cc;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EncodeOnTheGpu, testing::ValuesIn(kEncodeCases),
                         [](const testing::TestParamInfo<EncodeCase> & info) { return std::string(info.param.name); });
#endif

// The convolutional projectors split their pooling, depthwise and pointwise work across the
// threads by rows: every thread count gives the same bits.
TEST(ClipEncode, ConvolutionalProjectorsGiveTheSameBitsForEveryThreadCount) {
    for (const EncodeCase & c : kEncodeCases) {
        if (c.kind != tiny_projector_kind::ldp && c.kind != tiny_projector_kind::ldpv2) {
            continue;
        }
        tiny_gguf g;
        clip_ptr  ctx = load_projector(g, config_of(c));
        ASSERT_NE(ctx, nullptr) << c.name;
        const clip_image_f32 img = clip_test_image(ctx->hparams.image_size);
        std::vector<float>   first;
        for (const int n_threads : {1, 2, 3, 8}) {
            std::vector<float> out(clip_embd_nbytes(ctx.get()) / sizeof(float), NAN);
            ASSERT_TRUE(clip_image_encode(ctx.get(), n_threads, &img, out.data())) << c.name;
            if (first.empty()) {
                first = out;
            } else {
                EXPECT_EQ(memcmp(out.data(), first.data(), out.size() * sizeof(float)), 0) << c.name << ", " << n_threads << " threads";
            }
        }
    }
}

// Only the file's blocks but the last run: other values for the last block's tensors leave every
// output bit as it was, while other values for the block before it do not.
TEST(ClipEncode, TheLastBlockNeverChangesTheOutput) {
    const auto encode_with_seed = [](const char * prefix, uint32_t seed) {
        tiny_gguf g;
        tiny_projector(g, tiny_projector_config{});
        for (tiny_tensor & t : g.tensors) {
            if (t.name.rfind(prefix, 0) == 0) {
                t.seed = seed;
            }
        }
        clip_ptr ctx = load_clip(g.write());
        EXPECT_NE(ctx, nullptr);
        return ctx ? encode(ctx.get(), clip_test_image(28)) : std::vector<float>();
    };
    const std::vector<float> base = encode_with_seed("v.blk.2.", 0);
    ASSERT_FALSE(base.empty());
    EXPECT_EQ(encode_with_seed("v.blk.2.", 7), base);
    EXPECT_NE(encode_with_seed("v.blk.1.", 7), base);
}

TEST(ClipEncode, GraphInputsAndOutputFollowTheGrid) {
    for (const bool class_embd : {true, false}) {
        tiny_projector_config cfg;
        cfg.class_embd = class_embd;
        tiny_gguf g;
        clip_ptr  ctx = load_projector(g, cfg);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(clip_n_patches(ctx.get()), 4);
        EXPECT_EQ(clip_n_mmproj_embd(ctx.get()), 32);
        EXPECT_EQ(clip_embd_nbytes(ctx.get()), 4u * 32u * sizeof(float));
        EXPECT_EQ(clip_image_size(ctx.get()), 28);
        EXPECT_EQ(clip_patch_size(ctx.get()), 14);
        EXPECT_EQ(clip_hidden_size(ctx.get()), 16);

        clip_image_f32       img = clip_test_image(28);
        clip_image_f32_batch one{&img, 1};
        ggml_cgraph *        gf = clip_build_vision_graph(ctx.get(), &one);
        ASSERT_NE(gf, nullptr);
        EXPECT_EQ(ggml_graph_get_tensor(gf, "positions")->ne[0], class_embd ? 5 : 4);
        EXPECT_EQ(ggml_graph_get_tensor(gf, "patches")->ne[0], 4);
        EXPECT_EQ(ggml_graph_get_tensor(gf, "embeddings") != nullptr, class_embd);
        EXPECT_NE(ggml_graph_get_tensor(gf, "pre_ln"), nullptr);
        EXPECT_EQ(ggml_graph_get_tensor(gf, "post_ln"), nullptr);
        const ggml_tensor * out = gf->nodes[gf->n_nodes - 1];
        EXPECT_EQ(out->ne[0], 32);
        EXPECT_EQ(out->ne[1], 4);
        EXPECT_EQ(out->ne[2], 1);
    }
}

// Images come from callers: a size other than the model's, a record whose values do not fill
// it, or a batch of other than one image is refused and the output left alone.
TEST(ClipEncode, RefusesImagesItCannotRead) {
    tiny_gguf g;
    clip_ptr  ctx = load_projector(g, tiny_projector_config{});
    ASSERT_NE(ctx, nullptr);
    std::vector<float> out(clip_embd_nbytes(ctx.get()) / sizeof(float) * 2, 7.0f);
    const auto untouched = [&] { return std::all_of(out.begin(), out.end(), [](float v) { return v == 7.0f; }); };

    clip_image_f32 small = clip_test_image(27);
    clip_image_f32 short_values = clip_test_image(28);
    short_values.values.resize(100);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(clip_image_encode(ctx.get(), 1, &small, out.data()));
    EXPECT_FALSE(clip_image_encode(ctx.get(), 1, &short_values, out.data()));
    EXPECT_FALSE(clip_image_encode(ctx.get(), 1, nullptr, out.data()));

    clip_image_f32       two[2] = {clip_test_image(28), clip_test_image(28, 1)};
    clip_image_f32_batch pair{two, 2};
    clip_image_f32_batch none{two, 0};
    EXPECT_FALSE(clip_image_batch_encode(ctx.get(), 1, &pair, out.data()));
    EXPECT_FALSE(clip_image_batch_encode(ctx.get(), 1, &none, out.data()));
    EXPECT_EQ(clip_build_vision_graph(ctx.get(), &pair), nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(untouched());
    EXPECT_NE(log.find("every image must be image_size x image_size"), std::string::npos) << log;
    EXPECT_NE(log.find("a model with a projector encodes one image at a time"), std::string::npos) << log;

    // The model still encodes after the refusals, and the same way each time.
    const clip_image_f32 img = clip_test_image(28);
    EXPECT_EQ(encode(ctx.get(), img), encode(ctx.get(), img));
}

// Thread counts the CPU executor cannot run with (it stops the process past GGML_CPU_MAX_N_THREADS)
// are refused by both forms with a line naming the count, and the output is left alone.
class ClipEncodeThreads : public testing::TestWithParam<thread_count_case> {};

TEST_P(ClipEncodeThreads, CountsOutsideTheExecutorsRangeAreRefused) {
    const int n_threads = GetParam().n_threads;
    tiny_gguf g;
    clip_ptr  ctx = load_projector(g, tiny_projector_config{});
    ASSERT_NE(ctx, nullptr);
    std::vector<float> out(clip_embd_nbytes(ctx.get()) / sizeof(float), 7.0f);
    clip_image_f32       img = clip_test_image(28);
    clip_image_f32_batch one{&img, 1};
    const std::string    line =
        "n_threads " + std::to_string(n_threads) + " is outside 1 to " + std::to_string(GGML_CPU_MAX_N_THREADS) + "\n";

    testing::internal::CaptureStderr();
    EXPECT_FALSE(clip_image_encode(ctx.get(), n_threads, &img, out.data()));
    EXPECT_FALSE(clip_image_batch_encode(ctx.get(), n_threads, &one, out.data()));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 7.0f; }));
    EXPECT_NE(log.find("clip_image_batch_encode: failed to encode: " + line), std::string::npos) << log;
    EXPECT_EQ(encode(ctx.get(), img), encode(ctx.get(), img)); // still encodes with a valid count
}

INSTANTIATE_TEST_SUITE_P(Counts, ClipEncodeThreads,
                         testing::ValuesIn(k_invalid_thread_counts), test_names::param_name);

}  // namespace
