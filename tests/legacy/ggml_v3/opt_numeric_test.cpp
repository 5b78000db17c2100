// Backward graphs and optimisers computed: gradients against central differences of the forward
// value, and both optimisers driving a small least-squares loss to its minimum.
#include "ggml_v3-impl.h"
#include "test-names.h"
#include "v3-test-context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace {

float loss_value(ggml_v3_cgraph * gf, ggml_v3_tensor * f) {
    ggml_v3_cplan        plan = ggml_v3_graph_plan(gf, 2);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    EXPECT_EQ(ggml_v3_graph_compute(gf, &plan), GGML_V3_EXIT_SUCCESS);
    return ggml_v3_get_f32_1d(f, 0);
}

struct gradient_case {
    const char * name;
    // builds the scalar loss from the parameter x (8 x 4) and a constant c of the same shape
    std::function<ggml_v3_tensor *(ggml_v3_context *, ggml_v3_tensor *, ggml_v3_tensor *)> loss;
};

TEST_ROW_NAME(gradient_case, name)

class V3Gradients : public testing::TestWithParam<gradient_case> {};

// Tolerance: SILU and soft-max evaluate through half-precision tables, so the forward loss carries
// noise of about 1e-3 relative; central differences over h = 0.05 (truncation error of order h^2)
// keep both effects below 5e-2 of the largest gradient component.
TEST_P(V3Gradients, MatchCentralDifferences) {
    v3_context_ptr   ctx = v3_make_context(32 << 20);
    ggml_v3_tensor * x   = ggml_v3_new_tensor_2d(ctx.get(), GGML_V3_TYPE_F32, 8, 4);
    ggml_v3_tensor * c   = ggml_v3_new_tensor_2d(ctx.get(), GGML_V3_TYPE_F32, 8, 4);
    std::mt19937                          rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int i = 0; i < 32; ++i) {
        ggml_v3_set_f32_1d(x, i, dist(rng));
        ggml_v3_set_f32_1d(c, i, dist(rng));
    }
    ggml_v3_set_param(ctx.get(), x);
    ggml_v3_tensor * f  = GetParam().loss(ctx.get(), x, c);
    ggml_v3_cgraph * gf = ggml_v3_new_graph_custom(ctx.get(), 512, true);
    ggml_v3_build_forward_expand(gf, f);
    ggml_v3_cgraph * gb = ggml_v3_graph_dup(ctx.get(), gf);
    ggml_v3_build_backward_expand(ctx.get(), gf, gb, false);

    ggml_v3_graph_reset(gf);
    ggml_v3_set_f32(f->grad, 1.0f);
    loss_value(gb, f);
    std::vector<float> analytic(32);
    float              largest = 0;
    for (int i = 0; i < 32; ++i) {
        analytic[i] = ggml_v3_get_f32_1d(x->grad, i);
        largest     = std::max(largest, std::fabs(analytic[i]));
    }
    ASSERT_GT(largest, 1e-3f);
    const float h = 5e-2f;
    for (int i = 0; i < 32; ++i) {
        const float x0 = ggml_v3_get_f32_1d(x, i);
        ggml_v3_set_f32_1d(x, i, x0 + h);
        const float fp = loss_value(gf, f);
        ggml_v3_set_f32_1d(x, i, x0 - h);
        const float fm = loss_value(gf, f);
        ggml_v3_set_f32_1d(x, i, x0);
        EXPECT_NEAR(analytic[i], (fp - fm) / (2 * h), 5e-2f * largest) << "element " << i;
    }
}

const gradient_case k_gradient_cases[] = {
    { "squared_distance", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         return ggml_v3_sum(c, ggml_v3_sqr(c, ggml_v3_sub(c, x, k)));
     } },
    { "product_and_scale", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         return ggml_v3_sum(c, ggml_v3_scale(c, ggml_v3_mul(c, ggml_v3_mul(c, x, k), x), 0.5f));
     } },
    { "matrix_product", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         return ggml_v3_sum(c, ggml_v3_sqr(c, ggml_v3_mul_mat(c, k, x)));
     } },
    { "rms_norm_silu", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         return ggml_v3_sum(c, ggml_v3_mul(c, ggml_v3_silu(c, ggml_v3_rms_norm(c, x, 1e-5f)), k));
     } },
    { "soft_max_rows", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         return ggml_v3_sum(c, ggml_v3_mul(c, ggml_v3_soft_max(c, x), k));
     } },
    { "transpose_and_view", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * t = ggml_v3_cont(c, ggml_v3_transpose(c, ggml_v3_mul(c, x, k)));
         return ggml_v3_sum(c, ggml_v3_sqr(c, ggml_v3_view_1d(c, t, 12, 8 * sizeof(float))));
     } },
};

INSTANTIATE_TEST_SUITE_P(Rules, V3Gradients, testing::ValuesIn(k_gradient_cases), test_names::param_name);

struct optimiser_case {
    const char *     name;
    ggml_v3_opt_type type;
};
TEST_ROW_NAME(optimiser_case, name)

class V3Minimise : public testing::TestWithParam<optimiser_case> {};

TEST_P(V3Minimise, LeastSquaresReachesItsMinimum) {
    v3_context_ptr   ctx = v3_make_context(64 << 20);
    ggml_v3_tensor * x   = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 6);
    ggml_v3_tensor * c   = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 6);
    for (int i = 0; i < 6; ++i) {
        ggml_v3_set_f32_1d(x, i, 0.0f);
        ggml_v3_set_f32_1d(c, i, 0.5f * i - 1.0f);
    }
    ggml_v3_set_param(ctx.get(), x);
    ggml_v3_tensor *   f = ggml_v3_sum(ctx.get(), ggml_v3_sqr(ctx.get(), ggml_v3_sub(ctx.get(), x, c)));
    ggml_v3_opt_params p = ggml_v3_opt_default_params(GetParam().type);
    p.dump_forward_graph = p.dump_backward_graph = false;
    p.adam.alpha         = 0.05f;
    p.adam.n_iter        = 2000;
    const ggml_v3_opt_result r = ggml_v3_opt(ctx.get(), p, f);
    EXPECT_TRUE(r == GGML_V3_OPT_OK || r == GGML_V3_OPT_NOT_CONVERGED) << r;
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(ggml_v3_get_f32_1d(x, i), 0.5f * i - 1.0f, 2e-2f) << i;
    }
}

const optimiser_case k_optimisers[] = { { "adam", GGML_V3_OPT_TYPE_ADAM }, { "lbfgs", GGML_V3_OPT_TYPE_LBFGS } };
INSTANTIATE_TEST_SUITE_P(Optimisers, V3Minimise, testing::ValuesIn(k_optimisers), test_names::param_name);

} // namespace
