// The fused operations as graphs compute them: built with their constructors, planned (task counts and
// work buffer, whose per-thread scratch rows the kernels rely on) and dispatched by graph execution,
// they give the same finite values on 1 and 3 threads; the attention node's mask flag is checked
// before anything else. Their arithmetic is tested kernel by kernel in attention_test.cpp.
#include "../v2-test-context.h"

#include "ggml_v2-impl.h"
#include "test-names.h"

#include <algorithm>
#include <cmath>

namespace {

std::vector<float> compute_values(ggml_v2_context * ctx, ggml_v2_tensor * t, int n_threads) {
    compute(ctx, t, n_threads);
    return values_of(t);
}

void fill_halves(ggml_v2_tensor * t, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 0.5f);
    auto * h = static_cast<ggml_v2_fp16_t *>(t->data);
    for (int64_t i = 0; i < ggml_v2_nelements(t); ++i) {
        h[i] = ggml_v2_fp32_to_fp16(dist(rng));
    }
}

// Each node computed on 1 and 3 threads: the same values, and finite ones.
void expect_thread_independent(ggml_v2_context * ctx, ggml_v2_tensor * node) {
    const std::vector<float> one = compute_values(ctx, node, 1);
    const std::vector<float> three = compute_values(ctx, node, 3);
    EXPECT_EQ(one, three);
    for (float v : one) {
        ASSERT_TRUE(std::isfinite(v));
    }
}

TEST(FusedGraphs, AttentionFeedForwardAndConvolutionsPlanAndDispatch) {
    v2_context_ptr ctx = make_v2_context(16 << 20);
    ggml_v2_context * g = ctx.get();
    for (ggml_v2_type t : {GGML_V2_TYPE_F32, GGML_V2_TYPE_F16}) {
        ggml_v2_tensor * q = ggml_v2_new_tensor_3d(g, t, 32, 5, 2);
        ggml_v2_tensor * k = ggml_v2_new_tensor_3d(g, t, 32, 9, 2);
        ggml_v2_tensor * v = ggml_v2_new_tensor_3d(g, t, 9, 32, 2);
        for (ggml_v2_tensor * x : {q, k, v}) {
            if (t == GGML_V2_TYPE_F16) {
                fill_halves(x, uint32_t(x->ne[1]));
            } else {
                fill_random(x, uint32_t(x->ne[1]));
            }
        }
        for (bool masked : {false, true}) {
            expect_thread_independent(g, ggml_v2_flash_attn(g, q, k, v, masked));
        }
        ggml_v2_tensor * kernel = ggml_v2_new_tensor_3d(g, t, 3, 6, 4);
        ggml_v2_tensor * signal = ggml_v2_new_tensor_2d(g, GGML_V2_TYPE_F32, 19, 6);
        t == GGML_V2_TYPE_F16 ? fill_halves(kernel, 1) : fill_random(kernel, 1);
        fill_random(signal, 2);
        expect_thread_independent(g, ggml_v2_conv_1d_1s(g, kernel, signal));
        expect_thread_independent(g, ggml_v2_conv_1d_2s(g, kernel, signal));
    }
    ggml_v2_tensor * a  = ggml_v2_new_tensor_2d(g, GGML_V2_TYPE_F16, 32, 7);
    ggml_v2_tensor * b0 = ggml_v2_new_tensor_2d(g, GGML_V2_TYPE_F16, 32, 40);
    ggml_v2_tensor * b1 = ggml_v2_new_tensor_1d(g, GGML_V2_TYPE_F32, 40);
    ggml_v2_tensor * c0 = ggml_v2_new_tensor_2d(g, GGML_V2_TYPE_F16, 40, 32);
    ggml_v2_tensor * c1 = ggml_v2_new_tensor_1d(g, GGML_V2_TYPE_F32, 32);
    fill_halves(a, 3);
    fill_halves(b0, 4);
    fill_halves(c0, 5);
    fill_random(b1, 6);
    fill_random(c1, 7);
    expect_thread_independent(g, ggml_v2_flash_ff(g, a, b0, b1, c0, c1));
}

// The convolutions lay the signal out with its channels padded to a multiple of 32: with fewer
// channels than that the planned work buffer must still hold every padded row, and nothing past it
// in the context is written.
struct conv_plan_case {
    const char * name;
    ggml_v2_type type;
    bool         stride2;
    int          nk, channels, positions, outputs;
};
TEST_ROW_NAME(conv_plan_case, name)

class ConvolutionPlan : public testing::TestWithParam<conv_plan_case> {};

TEST_P(ConvolutionPlan, WorkBufferHoldsThePaddedSignal) {
    const conv_plan_case & c = GetParam();
    const size_t mem = 1 << 20;
    std::vector<uint8_t> arena(mem);
    v2_context_ptr ctx = make_v2_context(mem, arena.data());
    ggml_v2_context * g = ctx.get();
    ggml_v2_tensor * kernel = ggml_v2_new_tensor_3d(g, c.type, c.nk, c.channels, c.outputs);
    ggml_v2_tensor * signal = ggml_v2_new_tensor_2d(g, GGML_V2_TYPE_F32, c.positions, c.channels);
    c.type == GGML_V2_TYPE_F16 ? fill_halves(kernel, 1) : fill_random(kernel, 1);
    fill_random(signal, 2);
    ggml_v2_tensor * node = c.stride2 ? ggml_v2_conv_1d_2s(g, kernel, signal) : ggml_v2_conv_1d_1s(g, kernel, signal);
    const size_t used = ggml_v2_used_mem(g);
    std::fill(arena.begin() + std::ptrdiff_t(used), arena.end(), uint8_t(0xA5));

    ggml_v2_cgraph gf = ggml_v2_build_forward(node);
    gf.n_threads = 3;
    ggml_v2_graph_compute(g, &gf);

    const size_t ew0 = (size_t(c.channels) + 31) / 32 * 32, nh = size_t(c.nk / 2);
    const size_t elems = size_t(c.outputs) * size_t(c.nk) * ew0 + (size_t(c.positions) + 2 * nh) * ew0;
    ASSERT_NE(gf.work, nullptr);
    EXPECT_GE(gf.work_size, elems * (c.type == GGML_V2_TYPE_F16 ? 2 : 4));
    const auto * end = static_cast<const uint8_t *>(gf.work->data) + ggml_v2_nbytes(gf.work);
    const size_t past = size_t(arena.data() + mem - end);
    EXPECT_EQ(size_t(std::count(end, end + past, uint8_t(0xA5))), past);
}

const conv_plan_case k_conv_plans[] = {
    {"f32_four_channels", GGML_V2_TYPE_F32, false, 3, 4, 40, 2},
    {"f16_one_channel", GGML_V2_TYPE_F16, false, 5, 1, 64, 1},
    {"f16_stride2_six_channels", GGML_V2_TYPE_F16, true, 3, 6, 19, 4},
    {"f32_stride2_forty_channels", GGML_V2_TYPE_F32, true, 1, 40, 25, 3},
};
INSTANTIATE_TEST_SUITE_P(Shapes, ConvolutionPlan, testing::ValuesIn(k_conv_plans), test_names::param_name);

TEST(FusedGraphs, AMaskFlagOtherThanZeroOrOneStops) {
    v2_context_ptr ctx = make_v2_context(1 << 20);
    ggml_v2_context * g = ctx.get();
    ggml_v2_tensor * q = ggml_v2_new_tensor_2d(g, GGML_V2_TYPE_F32, 8, 2);
    ggml_v2_tensor * k = ggml_v2_new_tensor_2d(g, GGML_V2_TYPE_F32, 8, 2);
    ggml_v2_tensor * v = ggml_v2_new_tensor_2d(g, GGML_V2_TYPE_F32, 2, 8);
    ggml_v2_tensor * node = ggml_v2_flash_attn(g, q, k, v, true);
    ggml_v2_set_i32_1d(node->opt[1], 0, 2);
    ggml_v2_compute_params p = {GGML_V2_TASK_INIT, 0, 1, 0, nullptr};
    EXPECT_DEATH(ggml_v2_compute_forward(&p, node), "t == 0 \\|\\| t == 1");
}

} // namespace
