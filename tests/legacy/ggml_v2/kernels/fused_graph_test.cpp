// The fused operations as graphs compute them: built with their constructors, planned (task counts and
// work buffer, whose per-thread scratch rows the kernels rely on) and dispatched by graph execution,
// they give the same finite values on 1 and 3 threads; the attention node's mask flag is checked
// before anything else. Their arithmetic is tested kernel by kernel in attention_test.cpp.
#include "../v2-test-context.h"

#include "ggml_v2-impl.h"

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
