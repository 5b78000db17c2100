// Backward graphs and optimisers computed: gradients against central differences of the forward
// value, and both optimisers driving a small least-squares loss to its minimum.
#include "abs-diff.h"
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

// Positions 0..3 for a rotation over four slices.
ggml_v3_tensor * positions(ggml_v3_context * c) {
    ggml_v3_tensor * p = ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_I32, 4);
    for (int i = 0; i < 4; ++i) ggml_v3_set_i32_1d(p, i, 3 * i);
    return p;
}

// y read back transposed and weighted: its gradient arrives as a strided view of the consumer's.
ggml_v3_tensor * transposed_loss(ggml_v3_context * c, ggml_v3_tensor * y) {
    ggml_v3_tensor * t = ggml_v3_cont(c, ggml_v3_transpose(c, y));
    ggml_v3_tensor * w = ggml_v3_new_tensor(c, GGML_V3_TYPE_F32, GGML_V3_MAX_DIMS, t->ne);
    for (int i = 0; i < ggml_v3_nelements(w); ++i) ggml_v3_set_f32_1d(w, i, 0.5f + 0.125f * (i % 9));
    return ggml_v3_sum(c, ggml_v3_mul(c, t, w));
}

// x transposed there and back: x's first gradient contribution is a strided view.
ggml_v3_tensor * round_trip_transposed(ggml_v3_context * c, ggml_v3_tensor * x) {
    return ggml_v3_cont(c, ggml_v3_transpose(c, ggml_v3_cont(c, ggml_v3_transpose(c, x))));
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
        const float fd = (fp - fm) / (2 * h);
        EXPECT_LE(rel_diff(analytic[i], fd, largest), 5e-2f) << "element " << i << ": " << analytic[i] << " against " << fd;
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
    // the rows are scaled before the exponentials, so the gradient carries the factor
    { "soft_max_of_scaled_rows", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         return ggml_v3_sum(c, ggml_v3_mul(c, ggml_v3_soft_max_ext(c, x, NULL, 2.5f), k));
     } },
    { "soft_max_of_scaled_masked_rows", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         return ggml_v3_sum(c, ggml_v3_mul(c, ggml_v3_soft_max_ext(c, x, k, 0.5f), k));
     } },
    { "transpose_and_view", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * t = ggml_v3_cont(c, ggml_v3_transpose(c, ggml_v3_mul(c, x, k)));
         return ggml_v3_sum(c, ggml_v3_sqr(c, ggml_v3_view_1d(c, t, 12, 8 * sizeof(float))));
     } },
    { "add1_and_div", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * pos = ggml_v3_add1(c, ggml_v3_sqr(c, x), ggml_v3_new_f32(c, 1.0f));
         return ggml_v3_sum(c, ggml_v3_div(c, ggml_v3_mul(c, x, k), pos));
     } },
    // a scalar parameter added to every element: its gradient is the sum of the incoming one
    { "add1_of_a_scalar_parameter_to_a_row", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * s   = ggml_v3_view_1d(c, x, 1, 5 * sizeof(float));
         ggml_v3_tensor * row = ggml_v3_cont(c, ggml_v3_view_1d(c, k, 8, 0));
         return ggml_v3_sum(c, ggml_v3_mul(c, ggml_v3_add1(c, row, s), row));
     } },
    { "add1_of_a_scalar_parameter_to_a_matrix", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * s = ggml_v3_view_1d(c, x, 1, 5 * sizeof(float));
         return ggml_v3_sum(c, ggml_v3_sqr(c, ggml_v3_add1(c, k, s)));
     } },
    // a divisor repeated over the dividend: its gradient gathers every element it divided
    { "div_by_a_broadcast_row", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * row = ggml_v3_view_2d(c, x, 8, 1, x->nb[1], x->nb[1]);
         ggml_v3_tensor * pos = ggml_v3_add1(c, ggml_v3_sqr(c, row), ggml_v3_new_f32(c, 0.5f));
         return ggml_v3_sum(c, ggml_v3_div(c, ggml_v3_mul(c, x, k), pos));
     } },
    { "div_by_row_norms", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * norms = ggml_v3_sqrt(c, ggml_v3_sum_rows(c, ggml_v3_sqr(c, x)));
         return ggml_v3_sum(c, ggml_v3_mul(c, ggml_v3_div(c, x, norms), k));
     } },
    // the loss hands its own gradient on unchanged to s, which then takes a second contribution
    { "loss_reusing_an_operand_it_passes_on", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * s = ggml_v3_sum(c, ggml_v3_mul(c, x, k));
         return ggml_v3_add(c, s, ggml_v3_scale(c, s, 0.5f));
     } },
    { "loss_adding_an_operand_to_itself", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * s = ggml_v3_sum(c, ggml_v3_mul(c, ggml_v3_sqr(c, x), k));
         return ggml_v3_add(c, s, s);
     } },
    { "sqrt_and_log", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * pos = ggml_v3_add1(c, ggml_v3_sqr(c, x), ggml_v3_new_f32(c, 0.5f));
         return ggml_v3_sum(c, ggml_v3_mul(c, ggml_v3_add(c, ggml_v3_sqrt(c, pos), ggml_v3_log(c, pos)), k));
     } },
    { "sum_rows", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         return ggml_v3_sum(c, ggml_v3_sqr(c, ggml_v3_sum_rows(c, ggml_v3_mul(c, x, k))));
     } },
    { "repeat_of_a_view", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * row = ggml_v3_view_2d(c, x, 8, 1, x->nb[1], 2 * x->nb[1]);
         return ggml_v3_sum(c, ggml_v3_mul(c, ggml_v3_sqr(c, ggml_v3_repeat(c, row, k)), k));
     } },
    { "repeat_back", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * shape = ggml_v3_new_tensor_2d(c, GGML_V3_TYPE_F32, 8, 1);
         return ggml_v3_sum(c, ggml_v3_sqr(c, ggml_v3_repeat_back(c, ggml_v3_mul(c, x, k), shape)));
     } },
    { "acc_into_an_offset", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * part = ggml_v3_sqr(c, ggml_v3_view_2d(c, x, 3, 2, x->nb[1], 2 * sizeof(float)));
         ggml_v3_tensor * acc  = ggml_v3_acc(c, x, part, x->nb[1], x->nb[2], x->nb[3], x->nb[1] + sizeof(float));
         return ggml_v3_sum(c, ggml_v3_mul(c, acc, k));
     } },
    { "set_2d_from_itself", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * part = ggml_v3_sqr(c, ggml_v3_cont(c, ggml_v3_view_2d(c, x, 3, 2, x->nb[1], sizeof(float))));
         ggml_v3_tensor * set  = ggml_v3_set_2d(c, x, part, x->nb[1], 2 * x->nb[1] + 4 * sizeof(float));
         return ggml_v3_sum(c, ggml_v3_mul(c, set, k));
     } },
    { "set_1d", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * part = ggml_v3_scale(c, ggml_v3_view_1d(c, x, 5, 0), 3.0f);
         return ggml_v3_sum(c, ggml_v3_mul(c, ggml_v3_set_1d(c, x, part, 9 * sizeof(float)), k));
     } },
    { "cpy_of_a_view", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * view = ggml_v3_view_2d(c, x, 4, 3, x->nb[1], 3 * sizeof(float));
         ggml_v3_tensor * dst  = ggml_v3_new_tensor_2d(c, GGML_V3_TYPE_F32, 4, 3);
         ggml_v3_tensor * kv   = ggml_v3_view_2d(c, k, 4, 3, k->nb[1], 0);
         return ggml_v3_sum(c, ggml_v3_mul(c, ggml_v3_sqr(c, ggml_v3_cpy(c, view, dst)), ggml_v3_cont(c, kv)));
     } },
    // a copy into a destination of another shape with as many elements, from a transposed source
    { "cpy_into_another_shape", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * dst = ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_F32, 32);
         ggml_v3_tensor * y   = ggml_v3_cpy(c, ggml_v3_transpose(c, ggml_v3_sqr(c, x)), dst);
         return ggml_v3_sum(c, ggml_v3_mul(c, y, ggml_v3_reshape_1d(c, k, 32)));
     } },
    // ... whose gradient arrives transposed
    { "cpy_into_another_shape_then_transposed", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * y = ggml_v3_cpy(c, ggml_v3_sqr(c, x), ggml_v3_new_tensor_2d(c, GGML_V3_TYPE_F32, 4, 8));
         return ggml_v3_sum(c, ggml_v3_mul(c, ggml_v3_cont(c, ggml_v3_transpose(c, y)), k));
     } },
    { "permute_and_reshape", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * p = ggml_v3_cont(c, ggml_v3_permute(c, ggml_v3_reshape_3d(c, x, 2, 4, 4), 1, 2, 0, 3));
         return ggml_v3_sum(c, ggml_v3_mul(c, ggml_v3_sqr(c, ggml_v3_reshape_2d(c, p, 8, 4)), k));
     } },
    { "get_rows", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * rows = ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_I32, 4);
         const int32_t    pick[] = { 2, 0, 2, 3 };
         for (int i = 0; i < 4; ++i) ggml_v3_set_i32_1d(rows, i, pick[i]);
         return ggml_v3_sum(c, ggml_v3_mul(c, ggml_v3_sqr(c, ggml_v3_get_rows(c, x, rows)), k));
     } },
    { "diag_mask_soft_max", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * sq = ggml_v3_cont(c, ggml_v3_view_2d(c, x, 4, 4, x->nb[1], 0));
         ggml_v3_tensor * kq = ggml_v3_cont(c, ggml_v3_view_2d(c, k, 4, 4, k->nb[1], 0));
         return ggml_v3_sum(c, ggml_v3_mul(c, ggml_v3_soft_max(c, ggml_v3_diag_mask_inf(c, sq, 1)), kq));
     } },
    { "abs_neg_relu", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * y = ggml_v3_add(c, ggml_v3_abs(c, x), ggml_v3_relu(c, ggml_v3_neg(c, ggml_v3_mul(c, x, k))));
         return ggml_v3_sum(c, ggml_v3_mul(c, y, k));
     } },
    { "rope", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * r = ggml_v3_rope(c, ggml_v3_reshape_3d(c, x, 8, 1, 4), positions(c), 8, 0, 0);
         return ggml_v3_sum(c, ggml_v3_mul(c, ggml_v3_reshape_2d(c, r, 8, 4), k));
     } },
    { "rope_neox", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * r = ggml_v3_rope(c, ggml_v3_reshape_3d(c, x, 8, 1, 4), positions(c), 6, 2, 0);
         return ggml_v3_sum(c, ggml_v3_mul(c, ggml_v3_reshape_2d(c, r, 8, 4), k));
     } },
    { "cross_entropy_loss", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         return ggml_v3_cross_entropy_loss(c, x, ggml_v3_soft_max(c, k));
     } },
    { "mul_mat_broadcast_weight", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * w = ggml_v3_view_2d(c, x, 8, 2, x->nb[1], x->nb[1]);
         return ggml_v3_sum(c, ggml_v3_sqr(c, ggml_v3_mul_mat(c, w, ggml_v3_reshape_3d(c, k, 8, 2, 2))));
     } },
    { "mul_mat_second_operand", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         return ggml_v3_sum(c, ggml_v3_sqr(c, ggml_v3_mul_mat(c, ggml_v3_reshape_3d(c, k, 8, 2, 2), ggml_v3_reshape_3d(c, x, 8, 2, 2))));
     } },
    // a weight of two slices over four: consecutive slices 0-1 and 2-3 share one weight slice
    { "mul_mat_grouped_weight", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         return ggml_v3_sum(c, ggml_v3_sqr(c, ggml_v3_mul_mat(c, ggml_v3_reshape_3d(c, x, 8, 2, 2), ggml_v3_reshape_3d(c, k, 8, 1, 4))));
     } },
    { "mul_mat_second_operand_of_a_broadcast_weight", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * w = ggml_v3_cont(c, ggml_v3_view_2d(c, k, 8, 3, k->nb[1], 0));
         return ggml_v3_sum(c, ggml_v3_sqr(c, ggml_v3_mul_mat(c, w, ggml_v3_reshape_3d(c, x, 8, 2, 2))));
     } },
    { "mul_mat_second_operand_of_a_grouped_weight", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         return ggml_v3_sum(c, ggml_v3_sqr(c, ggml_v3_mul_mat(c, ggml_v3_reshape_3d(c, k, 8, 2, 2), ggml_v3_reshape_4d(c, x, 8, 1, 2, 2))));
     } },
    // the same grouping in dimension 3: a weight of two over four, sharing one weight per pair
    { "mul_mat_weight_grouped_in_dimension_3", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         return ggml_v3_sum(c, ggml_v3_sqr(c, ggml_v3_mul_mat(c, ggml_v3_reshape_4d(c, x, 8, 2, 1, 2), ggml_v3_reshape_4d(c, k, 8, 1, 1, 4))));
     } },
    { "mul_mat_second_operand_of_a_weight_grouped_in_dimension_3", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         return ggml_v3_sum(c, ggml_v3_sqr(c, ggml_v3_mul_mat(c, ggml_v3_reshape_4d(c, k, 8, 2, 1, 2), ggml_v3_reshape_4d(c, x, 8, 1, 1, 4))));
     } },
    // every rule that reads its gradient as packed rows or cuts a window out of it, fed a gradient
    // that arrives strided through TRANSPOSE
    { "transposed_into_acc", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * part = ggml_v3_sqr(c, ggml_v3_view_2d(c, x, 3, 2, x->nb[1], 2 * sizeof(float)));
         return transposed_loss(c, ggml_v3_acc(c, k, part, k->nb[1], k->nb[2], k->nb[3], k->nb[1] + sizeof(float)));
     } },
    { "transposed_into_set", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * part = ggml_v3_sqr(c, ggml_v3_cont(c, ggml_v3_view_2d(c, x, 3, 2, x->nb[1], sizeof(float))));
         return transposed_loss(c, ggml_v3_set_2d(c, ggml_v3_mul(c, x, k), part, x->nb[1], 2 * x->nb[1] + 4 * sizeof(float)));
     } },
    { "transposed_into_view", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor *) {
         return transposed_loss(c, ggml_v3_view_2d(c, x, 5, 3, x->nb[1], 2 * sizeof(float)));
     } },
    { "transposed_into_cont", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         return transposed_loss(c, ggml_v3_cont(c, ggml_v3_mul(c, x, k)));
     } },
    { "transposed_into_div", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         return transposed_loss(c, ggml_v3_div(c, k, ggml_v3_add1(c, ggml_v3_sqr(c, x), ggml_v3_new_f32(c, 0.5f))));
     } },
    { "transposed_into_sqrt_and_log", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor *) {
         ggml_v3_tensor * pos = ggml_v3_add1(c, ggml_v3_sqr(c, x), ggml_v3_new_f32(c, 0.5f));
         return ggml_v3_add(c, transposed_loss(c, ggml_v3_sqrt(c, pos)), transposed_loss(c, ggml_v3_log(c, pos)));
     } },
    { "transposed_into_scale", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor *) {
         return transposed_loss(c, ggml_v3_scale(c, ggml_v3_sqr(c, x), 1.5f));
     } },
    { "transposed_into_rms_norm", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor *) {
         return transposed_loss(c, ggml_v3_rms_norm(c, x, 1e-5f));
     } },
    { "transposed_into_soft_max", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor *) {
         return transposed_loss(c, ggml_v3_soft_max(c, x));
     } },
    { "transposed_into_silu", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor *) {
         return transposed_loss(c, ggml_v3_silu(c, x));
     } },
    { "transposed_into_diag_mask_zero", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor *) {
         return transposed_loss(c, ggml_v3_diag_mask_zero(c, ggml_v3_sqr(c, x), 1));
     } },
    { "transposed_into_get_rows", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor *) {
         ggml_v3_tensor * rows = ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_I32, 4);
         const int32_t    pick[] = { 2, 0, 2, 3 };
         for (int i = 0; i < 4; ++i) ggml_v3_set_i32_1d(rows, i, pick[i]);
         return transposed_loss(c, ggml_v3_get_rows(c, ggml_v3_sqr(c, x), rows));
     } },
    { "transposed_into_repeat_and_sum_rows", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * row = ggml_v3_view_2d(c, x, 8, 1, x->nb[1], x->nb[1]);
         ggml_v3_tensor * col = ggml_v3_sum_rows(c, ggml_v3_sqr(c, x));
         return ggml_v3_add(c, transposed_loss(c, ggml_v3_repeat(c, ggml_v3_sqr(c, row), k)),
                            transposed_loss(c, ggml_v3_repeat(c, col, k)));
     } },
    { "transposed_into_repeat_back", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor *) {
         return transposed_loss(c, ggml_v3_repeat_back(c, ggml_v3_sqr(c, x), ggml_v3_new_tensor_2d(c, GGML_V3_TYPE_F32, 4, 2)));
     } },
    // a second contribution added to a gradient gathered as a strided view
    { "strided_then_added", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         return ggml_v3_sum(c, ggml_v3_mul(c, ggml_v3_add(c, ggml_v3_sqr(c, x), round_trip_transposed(c, x)), k));
     } },
    { "strided_then_subtracted", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         return ggml_v3_sum(c, ggml_v3_mul(c, ggml_v3_add(c, ggml_v3_neg(c, x), ggml_v3_scale(c, round_trip_transposed(c, x), 3.0f)), k));
     } },
    { "strided_then_summed", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * s = ggml_v3_repeat(c, ggml_v3_sum(c, x), k);
         return ggml_v3_sum(c, ggml_v3_mul(c, ggml_v3_add(c, ggml_v3_sqr(c, s), round_trip_transposed(c, x)), k));
     } },
    { "strided_then_viewed", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * row = ggml_v3_repeat(c, ggml_v3_view_2d(c, x, 8, 1, x->nb[1], x->nb[1]), k);
         return ggml_v3_sum(c, ggml_v3_mul(c, ggml_v3_add(c, ggml_v3_sqr(c, row), round_trip_transposed(c, x)), k));
     } },
    { "flash_attn_q", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * v = ggml_v3_cont(c, ggml_v3_transpose(c, k));
         return ggml_v3_sum(c, ggml_v3_mul(c, ggml_v3_flash_attn(c, x, k, v, false), k));
     } },
    { "flash_attn_kv_masked", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * v = ggml_v3_cont(c, ggml_v3_transpose(c, x));
         return ggml_v3_sum(c, ggml_v3_mul(c, ggml_v3_flash_attn(c, k, x, v, true), k));
     } },
    // a four-dimensional permutation: the gradient goes back through the inverse one
    { "permute_of_four_dimensions", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * p = ggml_v3_cont(c, ggml_v3_permute(c, ggml_v3_reshape_4d(c, x, 2, 2, 2, 4), 2, 0, 3, 1));
         return ggml_v3_sum(c, ggml_v3_mul(c, ggml_v3_sqr(c, ggml_v3_reshape_2d(c, p, 8, 4)), k));
     } },
    // windows of three dimensions written over and added into a scaled copy of x
    { "set_of_three_dimensions", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * x3   = ggml_v3_reshape_3d(c, x, 4, 4, 2);
         ggml_v3_tensor * part = ggml_v3_sqr(c, ggml_v3_cont(c, ggml_v3_view_3d(c, x3, 2, 2, 2, x3->nb[1], x3->nb[2], sizeof(float))));
         ggml_v3_tensor * st   = ggml_v3_set(c, ggml_v3_scale(c, x3, 1.5f), part, x3->nb[1], x3->nb[2], x3->nb[3], 2 * x3->nb[1]);
         return ggml_v3_sum(c, ggml_v3_mul(c, st, ggml_v3_reshape_3d(c, k, 4, 4, 2)));
     } },
    { "acc_of_three_dimensions", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * x3   = ggml_v3_reshape_3d(c, x, 4, 4, 2);
         ggml_v3_tensor * part = ggml_v3_sqr(c, ggml_v3_cont(c, ggml_v3_view_3d(c, x3, 2, 2, 2, x3->nb[1], x3->nb[2], sizeof(float))));
         ggml_v3_tensor * st   = ggml_v3_acc(c, ggml_v3_scale(c, x3, 1.5f), part, x3->nb[1], x3->nb[2], x3->nb[3], 2 * x3->nb[1]);
         return ggml_v3_sum(c, ggml_v3_mul(c, st, ggml_v3_reshape_3d(c, k, 4, 4, 2)));
     } },
    { "soft_max_of_three_dimensions_masked", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * k3 = ggml_v3_reshape_3d(c, k, 4, 4, 2);
         return ggml_v3_sum(c, ggml_v3_mul(c, ggml_v3_soft_max(c, ggml_v3_diag_mask_inf(c, ggml_v3_reshape_3d(c, x, 4, 4, 2), 1)), k3));
     } },
    // scaled frequencies with the ramp of extended contexts and an attention factor
    { "rope_with_scaled_frequencies", [](ggml_v3_context * c, ggml_v3_tensor * x, ggml_v3_tensor * k) {
         ggml_v3_tensor * r = ggml_v3_rope_custom(c, ggml_v3_reshape_3d(c, x, 8, 1, 4), positions(c), 6, 2, 16, 8, 100.0f,
                                                  0.5f, 1.0f, 1.3f, 32.0f, 1.0f);
         return ggml_v3_sum(c, ggml_v3_mul(c, ggml_v3_reshape_2d(c, r, 8, 4), k));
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

// Two Adam steps on f = sum((x - c)^2) against the update written out in scalar arithmetic:
// clipped gradient, bias-corrected moments, the schedule on rate and decay, decoupled decay.
TEST(V3Adam, StepsMatchTheScalarUpdate) {
    v3_context_ptr   ctx  = v3_make_context(8 << 20);
    const float      x0[3] = { 0.5f, -1.0f, 2.0f };
    const float      c0[3] = { 1.5f, 0.25f, -1.0f };
    ggml_v3_tensor * x    = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 3);
    ggml_v3_tensor * c    = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 3);
    for (int i = 0; i < 3; ++i) {
        ggml_v3_set_f32_1d(x, i, x0[i]);
        ggml_v3_set_f32_1d(c, i, c0[i]);
    }
    ggml_v3_set_param(ctx.get(), x);
    ggml_v3_tensor * f = ggml_v3_sum(ctx.get(), ggml_v3_sqr(ctx.get(), ggml_v3_sub(ctx.get(), x, c)));

    ggml_v3_opt_params p = ggml_v3_opt_default_params(GGML_V3_OPT_TYPE_ADAM);
    p.dump_forward_graph = p.dump_backward_graph = false;
    p.max_stalled_iters   = 0;
    p.adam.n_iter         = 2;
    p.adam.loss_tol       = 0.0f; // no convergence test ends the two steps
    p.adam.alpha          = 0.1f;
    p.adam.sched          = 0.5f;
    p.adam.decay          = 0.2f;
    p.adam.decay_min_dims = 1;
    p.adam.grad_clip      = 1.0f;
    EXPECT_EQ(ggml_v3_opt(ctx.get(), p, f), GGML_V3_OPT_NOT_CONVERGED);

    float xs[3], m[3] = {}, v[3] = {};
    for (int i = 0; i < 3; ++i) xs[i] = x0[i];
    for (int iter = 1; iter <= 2; ++iter) {
        float  g[3];
        double sum = 0.0;
        for (int i = 0; i < 3; ++i) {
            g[i] = 2.0f * (xs[i] - c0[i]);
            sum += (double) (g[i] * g[i]);
        }
        const float gnorm  = std::sqrt(sum) > 1.0 ? (float) (1.0 / std::sqrt(sum)) : 1.0f;
        const float beta1h = 0.1f * 0.5f / (1.0f - std::pow(0.9f, (float) iter));
        const float beta2h = 1.0f / (1.0f - std::pow(0.999f, (float) iter));
        const float keep   = 1.0f - 0.2f * 0.1f * 0.5f;
        for (int i = 0; i < 3; ++i) {
            const float gi = g[i] * gnorm;
            m[i]           = m[i] * 0.9f + gi * (1.0f - 0.9f);
            v[i]           = v[i] * 0.999f + gi * gi * (1.0f - 0.999f);
            xs[i]          = xs[i] * keep - (m[i] * beta1h) / (std::sqrt(v[i] * beta2h) + 1e-8f);
        }
    }
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(ggml_v3_get_f32_1d(x, i), xs[i], 1e-6f) << i;
}

// The Rosenbrock valley (1 - a)^2 + 100 (b - a^2)^2 over the two elements of the parameter x, from
// the classic start (-1.2, 1); its minimum is at (1, 1).
ggml_v3_tensor * rosenbrock(ggml_v3_context * c, ggml_v3_tensor *& x) {
    x = ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_F32, 2);
    ggml_v3_set_f32_1d(x, 0, -1.2f);
    ggml_v3_set_f32_1d(x, 1, 1.0f);
    ggml_v3_set_param(c, x);
    ggml_v3_tensor * a   = ggml_v3_view_1d(c, x, 1, 0);
    ggml_v3_tensor * b   = ggml_v3_view_1d(c, x, 1, sizeof(float));
    ggml_v3_tensor * one = ggml_v3_new_f32(c, 1.0f);
    return ggml_v3_add(c, ggml_v3_sqr(c, ggml_v3_sub(c, one, a)),
                       ggml_v3_scale(c, ggml_v3_sqr(c, ggml_v3_sub(c, b, ggml_v3_sqr(c, a))), 100.0f));
}

// L-BFGS, under every line-search condition, from the classic start (-1.2, 1) of the Rosenbrock
// valley to its minimum (1, 1). Sufficient decrease alone does not keep y.s positive; a pair
// without curvature is left out of the recursion, where using it gave a direction that does not
// descend and ended the run far from the minimum.
struct linesearch_case {
    const char *    name;
    ggml_v3_ls_kind kind;
};
TEST_ROW_NAME(linesearch_case, name)

class V3Rosenbrock : public testing::TestWithParam<linesearch_case> {};

TEST_P(V3Rosenbrock, LbfgsReachesTheMinimum) {
    v3_context_ptr    ctx = v3_make_context(32 << 20);
    ggml_v3_context * c   = ctx.get();
    ggml_v3_tensor *  x   = nullptr;
    ggml_v3_tensor *  f   = rosenbrock(c, x);
    ggml_v3_opt_params p = ggml_v3_opt_default_params(GGML_V3_OPT_TYPE_LBFGS);
    p.dump_forward_graph = p.dump_backward_graph = false;
    p.lbfgs.linesearch   = GetParam().kind;
    p.lbfgs.n_iter       = 500;
    EXPECT_EQ(ggml_v3_opt(c, p, f), GGML_V3_OPT_OK);
    EXPECT_NEAR(ggml_v3_get_f32_1d(x, 0), 1.0f, 1e-3f);
    EXPECT_NEAR(ggml_v3_get_f32_1d(x, 1), 1.0f, 2e-3f);
}

const linesearch_case k_linesearches[] = { { "armijo", GGML_V3_LS_ARMIJO }, { "wolfe", GGML_V3_LS_WOLFE }, { "strong_wolfe", GGML_V3_LS_STRONG_WOLFE } };
INSTANTIATE_TEST_SUITE_P(LineSearches, V3Rosenbrock, testing::ValuesIn(k_linesearches), test_names::param_name);

// A parameter seen through views: the rule of a view accumulates into its source's placeholder
// gradient scaled by 0. The arena here starts as all-ones bytes (each float a NaN), as memory left
// by earlier work may; the placeholders must count as zero all the same, for either method.
struct method_case {
    const char *     name;
    ggml_v3_opt_type type;
};
TEST_ROW_NAME(method_case, name)

class V3ViewedParameter : public testing::TestWithParam<method_case> {};

TEST_P(V3ViewedParameter, ReachesTheMinimumWhateverTheArenaHeld) {
    std::vector<uint8_t> arena(8 << 20, 0xff);
    v3_context_ptr       ctx = v3_make_context(arena.size(), arena.data());
    ggml_v3_context *    c   = ctx.get();
    ggml_v3_tensor *     x   = ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_F32, 2);
    ggml_v3_set_f32_1d(x, 0, 3.0f);
    ggml_v3_set_f32_1d(x, 1, -2.0f);
    ggml_v3_set_param(c, x);
    ggml_v3_tensor * a  = ggml_v3_view_1d(c, x, 1, 0);
    ggml_v3_tensor * b  = ggml_v3_view_1d(c, x, 1, sizeof(float));
    ggml_v3_tensor * f  = ggml_v3_add(c, ggml_v3_sqr(c, a), ggml_v3_sqr(c, b));
    ggml_v3_opt_params p = ggml_v3_opt_default_params(GetParam().type);
    p.dump_forward_graph = p.dump_backward_graph = false;
    p.adam.alpha         = 0.05f;
    ggml_v3_opt(c, p, f);
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(ggml_v3_get_f32_1d(x, i), 0.0f, 1e-2f) << i;
}

const method_case k_methods[] = { { "adam", GGML_V3_OPT_TYPE_ADAM }, { "lbfgs", GGML_V3_OPT_TYPE_LBFGS } };
INSTANTIATE_TEST_SUITE_P(Methods, V3ViewedParameter, testing::ValuesIn(k_methods), test_names::param_name);

// |x0| + |x1| from (5, -3) with the sufficient-decrease search alone: every accepted step stays on
// one linear piece, so y = 0 and no pair has curvature (y.s = 0). Such pairs define no update:
// the direction stays -g = (-1, 1) at step 1, where using them divided 0 by 0 and left every
// parameter NaN. The first search takes the step 1/|d| = 1/sqrt(2), the next two a step of 1.
TEST(V3Lbfgs, LeavesOutPairsWithoutCurvature) {
    v3_context_ptr    ctx = v3_make_context(8 << 20);
    ggml_v3_context * c   = ctx.get();
    ggml_v3_tensor *  x   = ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_F32, 2);
    ggml_v3_set_f32_1d(x, 0, 5.0f);
    ggml_v3_set_f32_1d(x, 1, -3.0f);
    ggml_v3_set_param(c, x);
    ggml_v3_tensor * f = ggml_v3_sum(c, ggml_v3_abs(c, x));

    ggml_v3_opt_params p = ggml_v3_opt_default_params(GGML_V3_OPT_TYPE_LBFGS);
    p.dump_forward_graph = p.dump_backward_graph = false;
    p.lbfgs.linesearch   = GGML_V3_LS_ARMIJO;
    p.lbfgs.n_iter       = 2;
    EXPECT_EQ(ggml_v3_opt(c, p, f), GGML_V3_OPT_NOT_CONVERGED);
    const float r = 1.0f / std::sqrt(2.0f);
    EXPECT_NEAR(ggml_v3_get_f32_1d(x, 0), 3.0f - r, 1e-5f);
    EXPECT_NEAR(ggml_v3_get_f32_1d(x, 1), -1.0f + r, 1e-5f);

    // Run on to the kink: the loss comes down to near 0 and stays a number.
    ggml_v3_set_f32_1d(x, 0, 5.0f);
    ggml_v3_set_f32_1d(x, 1, -3.0f);
    p.lbfgs.n_iter = 100;
    ggml_v3_opt(c, p, f);
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(ggml_v3_get_f32_1d(x, i), 0.0f, 1e-3f) << i;
}

// x - log(x) from x = 5, minimum at 1, under every line-search condition: the second direction
// overshoots into x < 0, where the loss is not a number. That is no sufficient decrease, so the
// step shrinks back into the domain; taking it as one ran off to x ~ -1e7.
class V3LossDomain : public testing::TestWithParam<linesearch_case> {};

TEST_P(V3LossDomain, LineSearchRejectsALossThatIsNotANumber) {
    v3_context_ptr    ctx = v3_make_context(8 << 20);
    ggml_v3_context * c   = ctx.get();
    ggml_v3_tensor *  x   = ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_F32, 1);
    ggml_v3_set_f32_1d(x, 0, 5.0f);
    ggml_v3_set_param(c, x);
    ggml_v3_tensor * f = ggml_v3_sum(c, ggml_v3_sub(c, x, ggml_v3_log(c, x)));

    ggml_v3_opt_params p = ggml_v3_opt_default_params(GGML_V3_OPT_TYPE_LBFGS);
    p.dump_forward_graph = p.dump_backward_graph = false;
    p.lbfgs.linesearch   = GetParam().kind;
    EXPECT_EQ(ggml_v3_opt(c, p, f), GGML_V3_OPT_OK);
    EXPECT_NEAR(ggml_v3_get_f32_1d(x, 0), 1.0f, 1e-3f);
}

INSTANTIATE_TEST_SUITE_P(LineSearches, V3LossDomain, testing::ValuesIn(k_linesearches), test_names::param_name);

// The past-loss test: with n_past_losses P the loss is compared with the one P iterations back
// (Adam counts iterations from the state's start, L-BFGS from k = 1) and a change below past_delta
// ends the run. The state here has its own context, sized by the initialiser for the method.
struct past_loss_case {
    const char *       name;
    ggml_v3_opt_type   type;
    int                n_past_losses;
    float              past_delta;
    ggml_v3_opt_result result;
    int                counter; // Adam: iterations done; L-BFGS: k at the end
};
TEST_ROW_NAME(past_loss_case, name)

class V3PastLosses : public testing::TestWithParam<past_loss_case> {};

TEST_P(V3PastLosses, StopWhenTheLossHardlyChanged) {
    const past_loss_case & row = GetParam();
    v3_context_ptr    ctx = v3_make_context(16 << 20);
    ggml_v3_context * c   = ctx.get();
    ggml_v3_tensor *  x   = nullptr;
    ggml_v3_tensor *  f   = rosenbrock(c, x); // neither method is near its minimum after ten iterations

    ggml_v3_opt_params p = ggml_v3_opt_default_params(row.type);
    p.dump_forward_graph = p.dump_backward_graph = false;
    p.max_stalled_iters  = 0;
    p.n_past_losses      = row.n_past_losses;
    p.past_delta         = row.past_delta;
    p.adam.n_iter        = 10;
    p.adam.loss_tol      = 0.0f;
    p.adam.alpha         = 1e-3f;
    p.lbfgs.n_iter       = 10;

    ggml_v3_opt_state opt = {};
    ggml_v3_opt_init(nullptr, &opt, p, 2);
    ASSERT_NE(opt.ctx, nullptr);
    v3_context_ptr state_ctx(opt.ctx);
    EXPECT_EQ(ggml_v3_opt_resume(c, &opt, f), row.result);
    EXPECT_EQ(opt.ctx, state_ctx.get()) << "the state was not set up again";
    EXPECT_EQ(row.type == GGML_V3_OPT_TYPE_ADAM ? opt.iter : opt.lbfgs.k, row.counter);
}

const past_loss_case k_past_losses[] = {
    // Adam: the test first applies in the fourth iteration (s = 3 against the loss stored at s = 0)
    { "adam_off", GGML_V3_OPT_TYPE_ADAM, 0, 1e9f, GGML_V3_OPT_NOT_CONVERGED, 10 },
    { "adam_three", GGML_V3_OPT_TYPE_ADAM, 3, 1e9f, GGML_V3_OPT_OK, 4 },
    { "adam_three_tight", GGML_V3_OPT_TYPE_ADAM, 3, 1e-30f, GGML_V3_OPT_NOT_CONVERGED, 10 },
    // L-BFGS: the test first applies once k reaches P, against the starting loss
    { "lbfgs_off", GGML_V3_OPT_TYPE_LBFGS, 0, 1e9f, GGML_V3_OPT_NOT_CONVERGED, 11 },
    { "lbfgs_two", GGML_V3_OPT_TYPE_LBFGS, 2, 1e9f, GGML_V3_OPT_OK, 2 },
    { "lbfgs_two_tight", GGML_V3_OPT_TYPE_LBFGS, 2, 1e-30f, GGML_V3_OPT_NOT_CONVERGED, 11 },
};
INSTANTIATE_TEST_SUITE_P(Methods, V3PastLosses, testing::ValuesIn(k_past_losses), test_names::param_name);

// A line search that gives up: f = 100 x^2 from x = 0.01, whose first trial (step 1/|d| = 0.5)
// lands at x = -0.99 and raises the loss. The call returns the search's code; the optimiser's
// copy of x is back at the last accepted point, the parameter keeps the refused trial.
struct failed_search_case {
    const char *       name;
    int                max_linesearch;
    float              min_step;
    ggml_v3_opt_result result;
};
TEST_ROW_NAME(failed_search_case, name)

class V3FailedLineSearch : public testing::TestWithParam<failed_search_case> {};

TEST_P(V3FailedLineSearch, RestoresTheLastAcceptedPoint) {
    const failed_search_case & row = GetParam();
    v3_context_ptr    ctx = v3_make_context(16 << 20);
    ggml_v3_context * c   = ctx.get();
    ggml_v3_tensor *  x   = ggml_v3_new_tensor_1d(c, GGML_V3_TYPE_F32, 1);
    ggml_v3_set_f32_1d(x, 0, 0.01f);
    ggml_v3_set_param(c, x);
    ggml_v3_tensor * f = ggml_v3_scale(c, ggml_v3_sum(c, ggml_v3_sqr(c, x)), 100.0f);

    ggml_v3_opt_params p   = ggml_v3_opt_default_params(GGML_V3_OPT_TYPE_LBFGS);
    p.dump_forward_graph   = p.dump_backward_graph = false;
    p.lbfgs.linesearch     = GGML_V3_LS_ARMIJO;
    p.lbfgs.max_linesearch = row.max_linesearch;
    p.lbfgs.min_step       = row.min_step;
    ggml_v3_opt_state opt  = {};
    ggml_v3_opt_init(c, &opt, p, 1);
    EXPECT_EQ(ggml_v3_opt_resume(c, &opt, f), row.result);
    EXPECT_FLOAT_EQ(ggml_v3_get_f32_1d(opt.lbfgs.x, 0), 0.01f);
    EXPECT_FLOAT_EQ(ggml_v3_get_f32_1d(x, 0), 0.01f - 1.0f);
}

const failed_search_case k_failed_searches[] = {
    { "max_trials", 1, 1e-20f, GGML_V3_LS_MAX_TRIALS },
    { "min_step", 20, 1.0f, GGML_V3_LS_MIN_STEP },
};
INSTANTIATE_TEST_SUITE_P(Limits, V3FailedLineSearch, testing::ValuesIn(k_failed_searches), test_names::param_name);

// A checkpointed backward graph recomputes the forward values it needs from the checkpoints and
// must give the gradient of the plain one, here through a view, a product used twice and a soft-max.
TEST(V3Checkpointing, GradientsEqualThoseOfThePlainGraph) {
    std::vector<float> grads[2];
    for (int checkpointed = 0; checkpointed < 2; ++checkpointed) {
        v3_context_ptr   ctx = v3_make_context(16 << 20);
        ggml_v3_context * c  = ctx.get();
        ggml_v3_tensor *  x  = ggml_v3_new_tensor_2d(c, GGML_V3_TYPE_F32, 6, 4);
        ggml_v3_tensor *  k  = ggml_v3_new_tensor_2d(c, GGML_V3_TYPE_F32, 6, 4);
        for (int i = 0; i < 24; ++i) {
            ggml_v3_set_f32_1d(x, i, 0.1f * (i % 5) - 0.2f);
            ggml_v3_set_f32_1d(k, i, 0.3f - 0.05f * i);
        }
        ggml_v3_set_param(c, x);
        ggml_v3_tensor * h1   = ggml_v3_mul(c, x, k);
        ggml_v3_tensor * h2   = ggml_v3_soft_max(c, ggml_v3_add(c, h1, ggml_v3_sqr(c, x)));
        ggml_v3_tensor * h3   = ggml_v3_mul(c, h2, h2);
        ggml_v3_tensor * h4   = ggml_v3_view_2d(c, h3, 4, 3, h3->nb[1], sizeof(float));
        ggml_v3_tensor * loss = ggml_v3_sum(c, ggml_v3_sqr(c, h4));
        ggml_v3_cgraph * gf   = ggml_v3_new_graph_custom(c, 512, true);
        ggml_v3_build_forward_expand(gf, loss);
        ggml_v3_cgraph * gb   = ggml_v3_new_graph_custom(c, 512, true);
        ggml_v3_cgraph * tmp  = ggml_v3_new_graph_custom(c, 512, true);
        ggml_v3_tensor * checkpoints[] = { h2 };
        ggml_v3_build_backward_gradient_checkpointing(c, gf, gb, tmp, checkpoints, checkpointed ? 1 : 0);
        ggml_v3_graph_reset(gf);
        ggml_v3_set_f32(loss->grad, 1.0f);
        loss_value(gb, loss);
        for (int i = 0; i < 24; ++i) grads[checkpointed].push_back(ggml_v3_get_f32_1d(x->grad, i));
    }
    for (int i = 0; i < 24; ++i) EXPECT_FLOAT_EQ(grads[1][i], grads[0][i]) << i;
    float largest = 0;
    for (float g : grads[0]) largest = std::max(largest, std::fabs(g));
    EXPECT_GT(largest, 1e-3f);
}

} // namespace
