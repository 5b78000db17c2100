// The rope kernels' per-pair work replayed on the host for every (row, pair) thread of the launch,
// against the CPU backend's ROPE: both pairings, partial rotation, YaRN, frequency factors, F16.
#include "rope.cuh"

#include "cpu-reference.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <string>

using namespace cpu_reference;

namespace {

struct rope_case {
    std::string name;
    int ncols, n_dims, mode;
    float freq_scale, ext_factor;
    bool freq_factors;
    ggml_type type;
};
TEST_ROW_NAME(rope_case, name)

class Rope : public ::testing::TestWithParam<rope_case> {};

// Angles up to about 40 radians: the device's powf and the CPU's running product agree to a few
// units of the last place of the angle.
constexpr float kTol = 1e-4f;

template <typename T>
void run_threads(const ggml_tensor * node, const T * x, T * y, bool is_neox) {
    const rope_params p = rope_params_for(node);
    const int nrows = (int) ggml_nrows(node->src[0]);
    for (int row = 0; row < nrows; row++) {
        for (int col = 0; col < p.ncols; col += 2) {
            if (is_neox) {
                rope_neox_pair(x, y, p, row, col);
            } else {
                rope_normal_pair(x, y, p, row, col);
            }
        }
    }
}

TEST_P(Rope, MatchesCpu) {
    const rope_case & c = GetParam();
    Context ctx;
    const int heads = 3, tokens = 5;
    ggml_tensor * x32 = ctx.uniform({c.ncols, heads, tokens}, 3);
    ggml_tensor * x = x32;
    if (c.type == GGML_TYPE_F16) {
        x = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, c.ncols, heads, tokens);
        for (int64_t i = 0; i < ggml_nelements(x); i++) {
            ((ggml_fp16_t *) x->data)[i] = ggml_fp32_to_fp16(f32(x32)[i]);
        }
    }
    ggml_tensor * pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, tokens);
    for (int i = 0; i < tokens; i++) {
        ((int32_t *) pos->data)[i] = 3 + 9 * i;
    }
    ggml_tensor * ff = nullptr;
    if (c.freq_factors) {
        ff = ctx.uniform({c.n_dims / 2}, 5, 1.0f, 4.0f);
    }
    ggml_tensor * node = ggml_rope_ext(ctx, x, pos, ff, c.n_dims, c.mode, 0, 4096, 10000.0f, c.freq_scale,
                                       c.ext_factor, 0.9f, 32.0f, 1.0f);
    const std::vector<float> want = ctx.compute(node);

    std::vector<float> got(want.size());
    const bool is_neox = (c.mode & 2) != 0;
    if (c.type == GGML_TYPE_F16) {
        std::vector<half> y(want.size());
        run_threads(node, (const half *) x->data, y.data(), is_neox);
        for (size_t i = 0; i < y.size(); i++) {
            got[i] = __half2float(y[i]);
        }
    } else {
        run_threads(node, f32(x), got.data(), is_neox);
    }
    // A half result may differ from the CPU's in the last bit of the rounding.
    const float tol = c.type == GGML_TYPE_F16 ? 2e-3f : kTol;
    for (size_t i = 0; i < want.size(); i++) {
        ASSERT_NEAR(got[i], want[i], tol) << "element " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Rope,
    ::testing::Values(rope_case{"normal_full_row", 64, 64, 0, 1.0f, 0.0f, false, GGML_TYPE_F32},
                      rope_case{"normal_partial_dims_copies_tail", 64, 32, 0, 1.0f, 0.0f, false, GGML_TYPE_F32},
                      rope_case{"neox_partial_dims_copies_tail", 64, 32, 2, 1.0f, 0.0f, false, GGML_TYPE_F32},
                      rope_case{"neox_freq_factors", 32, 32, 2, 1.0f, 0.0f, true, GGML_TYPE_F32},
                      rope_case{"normal_yarn", 64, 64, 0, 0.25f, 1.0f, false, GGML_TYPE_F32},
                      rope_case{"neox_yarn_freq_factors", 128, 96, 2, 0.5f, 0.5f, true, GGML_TYPE_F32},
                      rope_case{"neox_half", 64, 64, 2, 1.0f, 0.0f, false, GGML_TYPE_F16},
                      rope_case{"normal_half_two_blocks", 1030, 1030, 0, 1.0f, 0.0f, false, GGML_TYPE_F16}),
    test_names::param_name);

TEST(RopeYarn, RampAndMagnitude) {
    // Pairs at or below low mix fully (ramp 1), at or above high not at all; a degenerate range
    // divides by 0.001.
    EXPECT_EQ(rope_yarn_ramp(4.0f, 20.0f, 3), 1.0f);
    EXPECT_EQ(rope_yarn_ramp(4.0f, 20.0f, 20), 0.0f);
    EXPECT_FLOAT_EQ(rope_yarn_ramp(4.0f, 20.0f, 12), 0.5f);
    EXPECT_EQ(rope_yarn_ramp(5.0f, 5.0f, 5), 1.0f);
    // freq_scale 1 with YaRN on: the magnitude term is 1 + 0.1 ln 1 = 1.
    const rope_corr_dims corr = {{0.0f, 10.0f, 0.0f, 0.0f}};
    const float2 cs = rope_yarn(0.0f, 1.0f, corr, 2, 1.0f, 0.75f);
    EXPECT_FLOAT_EQ(cs.x, 0.75f);
    EXPECT_FLOAT_EQ(cs.y, 0.0f);
}

TEST(RopeYarn, NoPositionsRotatesByZero) {
    rope_params p = {};
    p.ncols = 8;
    p.n_dims = 4;
    p.ne1 = 1;
    p.ne2 = 1;
    p.freq_scale = 1.0f;
    p.attn_factor = 2.0f;
    p.theta_scale = 0.5f;
    const float x[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    float y[8];
    for (int col = 0; col < 8; col += 2) {
        rope_neox_pair(x, y, p, 0, col);
    }
    // The rotated columns come out times the magnitude, the columns past n_dims unchanged.
    const float want[8] = {2, 4, 6, 8, 5, 6, 7, 8};
    for (int i = 0; i < 8; i++) {
        EXPECT_FLOAT_EQ(y[i], want[i]) << i;
    }
}

} // namespace
