// The encoder against the double-precision reference, for every projector kind and the optional
// parts of the encoder; what the last block and the batch rules change; the getters.
#include "clip_fixture.h"
#include "clip_reference.h"

#include <gtest/gtest.h>

#include <cmath>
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
        worst = std::fmax(worst, std::fabs(got[i] - want[i]));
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

}  // namespace
