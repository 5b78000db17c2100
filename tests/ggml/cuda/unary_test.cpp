// The element formulas of the unary, scale and clamp kernels on the host against the CPU backend's
// nodes, over a range that covers saturation, plus the edge values the formulas must keep.
#include "unary.cuh"

#include "cpu-reference.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace cpu_reference;

namespace {

struct unary_case {
    std::string name;
    std::function<ggml_tensor *(ggml_context *, ggml_tensor *)> node;
    std::function<float(float)> device;
    float tol = 2e-6f;  // relative to 1 + |result|
};
TEST_ROW_NAME(unary_case, name)

class Unary : public ::testing::TestWithParam<unary_case> {};

// Different exp and tanh implementations; the CPU's GELU forms read a table of half values indexed
// by the half value of x, which are 1e-3 apart relative to the result.
constexpr float kHalfTable = 1e-3f;

TEST_P(Unary, MatchesCpu) {
    Context ctx;
    ggml_tensor * x = ctx.uniform({257, 3}, 9, -12.0f, 12.0f);
    const std::vector<float> want = ctx.compute(GetParam().node(ctx, x));
    for (size_t i = 0; i < want.size(); i++) {
        const float got = GetParam().device(f32(x)[i]);
        ASSERT_NEAR(got, want[i], GetParam().tol * (1 + std::fabs(want[i]))) << "x = " << f32(x)[i];
    }
}

template <typename F>
std::function<float(float)> dev(F f) {
    return [f](float x) { return f(x); };
}

INSTANTIATE_TEST_SUITE_P(
    Functions, Unary,
    ::testing::Values(
        unary_case{"gelu", [](ggml_context * c, ggml_tensor * x) { return ggml_gelu(c, x); }, dev(gelu_f32{}), kHalfTable},
        unary_case{"silu", [](ggml_context * c, ggml_tensor * x) { return ggml_silu(c, x); }, dev(silu_f32{})},
        unary_case{"gelu_quick", [](ggml_context * c, ggml_tensor * x) { return ggml_gelu_quick(c, x); },
                   dev(gelu_quick_f32{}), kHalfTable},
        unary_case{"tanh", [](ggml_context * c, ggml_tensor * x) { return ggml_tanh(c, x); }, dev(tanh_f32{})},
        unary_case{"relu", [](ggml_context * c, ggml_tensor * x) { return ggml_relu(c, x); }, dev(relu_f32{})},
        unary_case{"sigmoid", [](ggml_context * c, ggml_tensor * x) { return ggml_sigmoid(c, x); },
                   dev(sigmoid_f32{})},
        unary_case{"hardsigmoid", [](ggml_context * c, ggml_tensor * x) { return ggml_hardsigmoid(c, x); },
                   dev(hardsigmoid_f32{})},
        unary_case{"hardswish", [](ggml_context * c, ggml_tensor * x) { return ggml_hardswish(c, x); },
                   dev(hardswish_f32{})},
        unary_case{"sqr", [](ggml_context * c, ggml_tensor * x) { return ggml_sqr(c, x); }, dev(sqr_f32{})},
        unary_case{"leaky_relu_0p1",
                   [](ggml_context * c, ggml_tensor * x) { return ggml_leaky_relu(c, x, 0.1f, false); },
                   dev(leaky_relu_f32{0.1f})},
        unary_case{"scale", [](ggml_context * c, ggml_tensor * x) { return ggml_scale(c, x, -0.375f); },
                   dev(scale_f32{-0.375f})},
        unary_case{"clamp", [](ggml_context * c, ggml_tensor * x) { return ggml_clamp(c, x, -2.0f, 3.5f); },
                   dev(clamp_f32{-2.0f, 3.5f})}),
    test_names::param_name);

// At the infinities each function takes its limit, where the formulas meet -inf * 0 or -inf / inf.
struct infinity_case {
    std::string name;
    std::function<float(float)> device;
    float x;
    float want; // the sign of zero counts
};
TEST_ROW_NAME(infinity_case, name)

class UnaryInfinity : public ::testing::TestWithParam<infinity_case> {};

TEST_P(UnaryInfinity, TakesTheLimit) {
    const float got = GetParam().device(GetParam().x);
    EXPECT_EQ(got, GetParam().want);
    EXPECT_EQ(std::signbit(got), std::signbit(GetParam().want)) << got;
}

INSTANTIATE_TEST_SUITE_P(
    Functions, UnaryInfinity,
    ::testing::Values(infinity_case{"gelu_minus_inf", dev(gelu_f32{}), -INFINITY, -0.0f},
                      infinity_case{"gelu_plus_inf", dev(gelu_f32{}), INFINITY, INFINITY},
                      infinity_case{"silu_minus_inf", dev(silu_f32{}), -INFINITY, -0.0f},
                      infinity_case{"silu_plus_inf", dev(silu_f32{}), INFINITY, INFINITY},
                      infinity_case{"hardswish_minus_inf", dev(hardswish_f32{}), -INFINITY, -0.0f},
                      infinity_case{"hardswish_plus_inf", dev(hardswish_f32{}), INFINITY, INFINITY},
                      infinity_case{"sigmoid_minus_inf", dev(sigmoid_f32{}), -INFINITY, 0.0f},
                      infinity_case{"sigmoid_plus_inf", dev(sigmoid_f32{}), INFINITY, 1.0f},
                      infinity_case{"hardsigmoid_minus_inf", dev(hardsigmoid_f32{}), -INFINITY, 0.0f},
                      infinity_case{"tanh_minus_inf", dev(tanh_f32{}), -INFINITY, -1.0f},
                      infinity_case{"leaky_relu_no_slope_minus_inf", dev(leaky_relu_f32{0.0f}), -INFINITY, 0.0f},
                      infinity_case{"leaky_relu_minus_zero_slope_minus_inf", dev(leaky_relu_f32{-0.0f}), -INFINITY,
                                    0.0f}),
    test_names::param_name);

TEST(UnaryEdges, SaturationNanAndInvertedClamp) {
    EXPECT_EQ(gelu_f32{}(0.0f), 0.0f);
    EXPECT_FLOAT_EQ(gelu_f32{}(20.0f), 20.0f);
    EXPECT_EQ(gelu_f32{}(-20.0f), -0.0f);
    // Quick GELU tends to -0 at -inf and to x at +inf, as on the CPU; -inf * 0 must not give NaN.
    EXPECT_EQ(gelu_quick_f32{}(-INFINITY), 0.0f);
    EXPECT_TRUE(std::signbit(gelu_quick_f32{}(-INFINITY)));
    EXPECT_EQ(gelu_quick_f32{}(INFINITY), INFINITY);
    EXPECT_EQ(gelu_quick_f32{}(-200.0f), 0.0f);
    EXPECT_EQ(hardsigmoid_f32{}(-3.0f), 0.0f);
    EXPECT_EQ(hardsigmoid_f32{}(3.0f), 1.0f);
    EXPECT_EQ(hardsigmoid_f32{}(0.0f), 0.5f);
    EXPECT_EQ(hardswish_f32{}(4.0f), 4.0f);
    EXPECT_FLOAT_EQ(leaky_relu_f32{0.1f}(-2.0f), -0.2f);
    // fmaxf/fminf give the other operand for NaN: ReLU and leaky ReLU map NaN to 0.
    EXPECT_EQ(relu_f32{}(NAN), 0.0f);
    EXPECT_EQ(leaky_relu_f32{0.1f}(NAN), 0.0f);
    EXPECT_TRUE(std::isnan(clamp_f32{-1.0f, 1.0f}(NAN)));
    // min > max: below min gives min, everything else max.
    const clamp_f32 inverted{2.0f, -2.0f};
    EXPECT_EQ(inverted(1.0f), 2.0f);
    EXPECT_EQ(inverted(-5.0f), 2.0f);
    EXPECT_EQ(inverted(5.0f), -2.0f);
}

// The attention weights of a 1024 x 1024 image (16384 x 16384 keys and queries, 8 heads) are 2^31
// values: the launch covers every one, and the last thread finds the last value.
TEST(UnaryLaunch, CoversTwoToTheThirtyOneElements) {
    const int64_t k = (int64_t) 16384 * 16384 * 8;
    const int64_t blocks = unary_block_count(k);
    EXPECT_EQ(blocks, k / CUDA_UNARY_BLOCK_SIZE);
    EXPECT_EQ(unary_block_count(k + 1), blocks + 1);
    EXPECT_EQ(unary_element_index((uint32_t) blocks - 1, CUDA_UNARY_BLOCK_SIZE, CUDA_UNARY_BLOCK_SIZE - 1), k - 1);
    EXPECT_EQ(unary_element_index((uint32_t) blocks, CUDA_UNARY_BLOCK_SIZE, 0), k);
}

} // namespace
