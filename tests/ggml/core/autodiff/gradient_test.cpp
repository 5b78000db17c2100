// Backward pass against finite differences: for each operation of a table, f = SUM(op(x..) * w)
// with a random fixed weight w (so that a transposed or misplaced gradient shows), the gradient that
// the backward graph computes on the CPU must match central differences of f. Also the gradient of
// an output that uses one parameter twice, and the checkpointed graph against the plain one.
#include "ggml-impl.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

// The forward graph of out and, from a copy of it, its backward graph (keep: every node gets a
// fresh gradient, the ones attached at construction stay untouched).
struct graphs {
    // Forward nodes only; computing it again refreshes the output without touching the gradients.
    ggml_cgraph * gf;
    // Starts with the forward nodes of gf, followed by the gradient nodes, so one computation
    // yields both.
    ggml_cgraph * gb;
};

// size is the node capacity of the forward graph, and the copy is made from that graph. A caller
// with a longer expression must pass a larger one, as the finite-difference test does with 1024.
// With keep false the gradients attached at construction are used in place, which lets a test
// compare pointers with them.
graphs with_backward(ggml_context * ctx, ggml_tensor * out, bool keep, size_t size = 64) {
    // The last argument asks for gradient storage, which the backward expansion needs.
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, size, true);
    ggml_build_forward_expand(gf, out);
    // The copy has to be taken after the forward expansion, otherwise the backward graph would
    // lack the values its gradient nodes read.
    ggml_cgraph * gb = ggml_graph_dup(ctx, gf);
    ggml_build_backward_expand(ctx, gf, gb, keep);
    return {gf, gb};
}

using Build = std::function<ggml_tensor *(ggml_context *, std::vector<ggml_tensor *> &)>;

// Wraps the array in a struct because a plain C array cannot be the element type of a std::vector.
struct Shape4 {
    int64_t ne[4];
};

struct GradCase {
    const char *        name;
    std::vector<Shape4> params; // shapes of the parameters x0, x1, ...
    Build               build;  // the expression of the parameters
    // The rows for division, square root and logarithm narrow this to 0.5..2, away from zero,
    // where these functions are undefined or too steep for a finite difference.
    float               lo = -1.0f, hi = 1.0f; // range of the parameter values
    // Relative to max(1, |numeric|). Central differences in f32 agree to 5e-4 on every case; at
    // 2e-2 a gradient that drops a small term (a norm's epsilon) still passed.
    float               tol = 2e-3f;
};

TEST_ROW_NAME(GradCase, name)

class Gradient : public ::testing::TestWithParam<GradCase> {
protected:
    void SetUp() override {
        // The arena allocates tensor data right away (no_alloc is false), because the cases write
        // inputs, masks and indices while they build the expression.
        ctx = ggml_init({64u << 20, nullptr, false});
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { ggml_free(ctx); }

    // f's value by computing gf with a work buffer outside the arena (many runs).
    float forward(ggml_cgraph * gf, ggml_tensor * f) {
        // One thread is enough for tensors this small, and this function is called twice per
        // parameter element.
        ggml_cplan plan = ggml_graph_plan(gf, 1);
        // The extra byte keeps the buffer non-empty when the plan needs no work memory. The vector
        // must live until the computation returns, since the plan holds just a pointer to it.
        std::vector<uint8_t> work(plan.work_size + 1);
        plan.work_data = work.data();
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns a float.
        EXPECT_EQ(ggml_graph_compute(gf, &plan), GGML_STATUS_SUCCESS);
        return ggml_get_f32_1d(f, 0);
    }

    ggml_context * ctx = nullptr;
};

// The backward graph runs once, which leaves the analytic gradients in x->grad. After that, gf
// alone is run again for each shifted element, so those gradients stay as they were while they are
// compared.
TEST_P(Gradient, MatchesCentralDifferences) {
    const GradCase & c = GetParam();
    // A fixed seed gives each run the same inputs and weights, so a failure can be reproduced.
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> value(c.lo, c.hi);

    std::vector<ggml_tensor *> xs;
    for (size_t i = 0; i < c.params.size(); ++i) {
        ggml_tensor * x = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, c.params[i].ne);
        for (int64_t k = 0; k < ggml_nelements(x); ++k) ggml_set_f32_1d(x, k, value(rng));
        ggml_format_name(x, "x%zu", i);
        // Must come before the build call: an operation gets a gradient when it is created from
        // operands that have one.
        ggml_set_param(ctx, x);
        xs.push_back(x);
    }
    ggml_tensor * y = c.build(ctx, xs);
    // w is not a parameter, so it acts as a constant. Without it some checks would be empty: the
    // rows of a soft-max sum to 1, so their plain sum has a zero gradient whatever the rule
    // computes.
    ggml_tensor * w = ggml_dup_tensor(ctx, y);
    // The weights stay well away from zero, so no element of y drops out of the sum.
    std::uniform_real_distribution<float> weight(0.5f, 1.5f);
    for (int64_t k = 0; k < ggml_nelements(w); ++k) ggml_set_f32_1d(w, k, weight(rng));
    // The sum makes f a scalar, so a single seed of 1 on its gradient is enough.
    ggml_tensor * f = ggml_sum(ctx, ggml_mul(ctx, y, w));

    const graphs g = with_backward(ctx, f, true, 1024);

    // The reset clears the gradients, so the seed has to be set after it.
    ggml_graph_reset(g.gf);
    ggml_set_f32(f->grad, 1.0f);
    // The returned value is not needed; this run is for the gradients it leaves in the parameters.
    forward(g.gb, f);

    for (size_t i = 0; i < xs.size(); ++i) {
        ggml_tensor * x = xs[i];
        // Stops before the element loop if the shapes differ, since index k would then name
        // different elements in x and its gradient.
        ASSERT_TRUE(ggml_are_same_shape(x, x->grad));
        for (int64_t k = 0; k < ggml_nelements(x); ++k) {
            const float x0 = ggml_get_f32_1d(x, k);
            // The step grows with the value, so it does not vanish in f32 rounding: 1e-3 for
            // values up to 1 in magnitude, 2e-3 for a value of 2.
            const float h  = 1e-3f * std::max(1.0f, std::fabs(x0));
            ggml_set_f32_1d(x, k, x0 + h);
            const float fp = forward(g.gf, f);
            ggml_set_f32_1d(x, k, x0 - h);
            const float fm = forward(g.gf, f);
            // Restored before the next element, otherwise later differences would be taken at a
            // shifted point.
            ggml_set_f32_1d(x, k, x0);

            // For x squared at 0.5 with h = 0.001: (0.251001 - 0.249001) / 0.002 = 1, which
            // matches 2 * 0.5. In the test this is further multiplied by the element's weight.
            const float numeric  = (fp - fm) / (2.0f * h);
            const float analytic = ggml_get_f32_1d(x->grad, k);
            // The allowed error is absolute for slopes up to 1 and relative above: a numeric slope
            // of 10 at the default tolerance may differ by 0.02.
            EXPECT_NEAR(analytic, numeric, c.tol * std::max(1.0f, std::fabs(numeric)))
                << c.name << ": x" << i << "[" << k << "]";
        }
    }
}

ggml_tensor * positions(ggml_context * ctx, int64_t n) {
    ggml_tensor * pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n);
    // Gives 1, 4, 7 for n = 3. No position is 0, where the rotation would be the identity and a
    // wrong rotation would not show.
    for (int64_t i = 0; i < n; ++i) ggml_set_i32_1d(pos, i, (int32_t) (3 * i + 1));
    return pos;
}

// y read back transposed: its gradient arrives as a strided view of the consumer's.
ggml_tensor * read_transposed(ggml_context * ctx, ggml_tensor * y) {
    // cont packs the transposed view, so the result is an ordinary contiguous tensor for whatever
    // reads it.
    return ggml_cont(ctx, ggml_transpose(ctx, y));
}

// x transposed there and back: x's first gradient contribution is a strided view.
ggml_tensor * round_trip_transposed(ggml_context * ctx, ggml_tensor * x) {
    return read_transposed(ctx, read_transposed(ctx, x));
}

// A row gives the name, the parameter shapes and the builder, then optionally lo, hi and tol. The
// name becomes part of the test name, so it must be unique. The builders capture nothing and run
// later, inside the test, with that test's context. Tensors they create themselves are constants,
// because they are not marked as parameters.
std::vector<GradCase> cases() {
    using V = std::vector<ggml_tensor *> &;
    // ne[0] is the row length, so this is 3 rows of 4 elements.
    const Shape4 m43 = {{4, 3, 1, 1}};
    std::vector<GradCase> c = {
        {"add", {m43, m43}, [](ggml_context * ctx, V x) { return ggml_add(ctx, x[0], x[1]); }},
        {"add_broadcast", {m43, {{4, 1, 1, 1}}}, [](ggml_context * ctx, V x) { return ggml_add(ctx, x[0], ggml_repeat(ctx, x[1], x[0])); }},
        {"add1", {m43, {{1, 1, 1, 1}}}, [](ggml_context * ctx, V x) { return ggml_add1(ctx, x[0], x[1]); }},
        {"sub", {m43, m43}, [](ggml_context * ctx, V x) { return ggml_sub(ctx, x[0], x[1]); }},
        {"mul", {m43, m43}, [](ggml_context * ctx, V x) { return ggml_mul(ctx, x[0], x[1]); }},
        {"mul_same_operand", {m43}, [](ggml_context * ctx, V x) { return ggml_mul(ctx, x[0], x[0]); }},
        {"div", {m43, m43}, [](ggml_context * ctx, V x) { return ggml_div(ctx, x[0], x[1]); }, 0.5f, 2.0f},
        // A divisor broadcast over the dividend gathers the terms of every element it divided.
        {"div_broadcast_row", {m43, {{4, 1, 1, 1}}}, [](ggml_context * ctx, V x) { return ggml_div(ctx, x[0], x[1]); }, 0.5f, 2.0f},
        {"div_broadcast_column_3d", {{{4, 3, 2, 1}}, {{1, 3, 1, 1}}}, [](ggml_context * ctx, V x) { return ggml_div(ctx, x[0], x[1]); }, 0.5f, 2.0f},
        {"div_by_row_norm", {{{5, 3, 1, 1}}}, [](ggml_context * ctx, V x) {
             // x reaches the quotient both as dividend and through the norm below it, so both
             // contributions must add up. The 5x3 input gives one norm per row, broadcast over
             // that row's 5 elements.
             return ggml_div(ctx, x[0], ggml_sqrt(ctx, ggml_sum_rows(ctx, ggml_sqr(ctx, x[0])))); }},
        {"sqr", {m43}, [](ggml_context * ctx, V x) { return ggml_sqr(ctx, x[0]); }},
        {"sqrt", {m43}, [](ggml_context * ctx, V x) { return ggml_sqrt(ctx, x[0]); }, 0.5f, 2.0f},
        {"log", {m43}, [](ggml_context * ctx, V x) { return ggml_log(ctx, x[0]); }, 0.5f, 2.0f},
        {"sum", {m43}, [](ggml_context * ctx, V x) { return ggml_sum(ctx, ggml_sqr(ctx, x[0])); }},
        // x's other use is differentiated first, so SUM adds to a gradient that is no longer zero.
        {"sum_after_other_use", {m43}, [](ggml_context * ctx, V x) {
             return ggml_add(ctx, ggml_repeat(ctx, ggml_sum(ctx, x[0]), x[0]), ggml_sqr(ctx, x[0])); }},
        {"dup", {m43}, [](ggml_context * ctx, V x) { return ggml_dup(ctx, x[0]); }},
        {"sum_rows", {m43}, [](ggml_context * ctx, V x) { return ggml_sum_rows(ctx, ggml_sqr(ctx, x[0])); }},
        {"repeat_back", {{{4, 6, 1, 1}}}, [](ggml_context * ctx, V x) {
             // The new tensor supplies just the target shape. Rows 0 and 3 of x add into row 0 of
             // the result, 1 and 4 into row 1, 2 and 5 into row 2.
             return ggml_repeat_back(ctx, x[0], ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3)); }},
        {"scale", {m43}, [](ggml_context * ctx, V x) { return ggml_scale(ctx, x[0], -2.5f); }},
        {"acc", {{{4, 3, 1, 1}}, {{2, 2, 1, 1}}}, [](ggml_context * ctx, V x) {
             // The offset is in bytes: 4 is one float, so the 2x2 block is added at columns 1-2 of
             // rows 0-1, using the strides of x0.
             return ggml_acc(ctx, x[0], x[1], x[0]->nb[1], x[0]->nb[2], x[0]->nb[3], 4); }},
        {"set", {{{4, 3, 1, 1}}, {{2, 2, 1, 1}}}, [](ggml_context * ctx, V x) {
             // Same window as acc, but the block replaces what was there. The four covered
             // elements of x0 therefore have zero gradient, where acc lets the gradient through.
             return ggml_set(ctx, x[0], x[1], x[0]->nb[1], x[0]->nb[2], x[0]->nb[3], 4); }},
        {"cpy", {m43}, [](ggml_context * ctx, V x) { return ggml_cpy(ctx, x[0], ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3)); }},
        {"cont_transpose", {m43}, [](ggml_context * ctx, V x) { return ggml_cont(ctx, ggml_transpose(ctx, x[0])); }},
        {"reshape", {m43}, [](ggml_context * ctx, V x) { return ggml_reshape_2d(ctx, x[0], 6, 2); }},
        {"view", {m43}, [](ggml_context * ctx, V x) { return ggml_view_2d(ctx, x[0], 2, 2, x[0]->nb[1], 4); }},
        {"view_twice", {m43}, [](ggml_context * ctx, V x) {
             // Byte offsets 0 and 16 select rows 0 and 1. Each view adds into its own window of
             // one gradient, and row 2 must stay zero.
             return ggml_add(ctx, ggml_view_1d(ctx, x[0], 4, 0), ggml_view_1d(ctx, x[0], 4, 16)); }},
        {"permute", {{{2, 3, 4, 1}}}, [](ggml_context * ctx, V x) { return ggml_cont(ctx, ggml_permute(ctx, x[0], 1, 2, 0, 3)); }},
        {"get_rows", {{{3, 5, 1, 1}}}, [](ggml_context * ctx, V x) {
             ggml_tensor * idx = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 4);
             // Row 4 is taken twice, so its gradient must collect both uses; rows 1 and 3 are not
             // taken and must get zero.
             const int32_t rows[4] = {4, 0, 4, 2};
             for (int i = 0; i < 4; ++i) ggml_set_i32_1d(idx, i, rows[i]);
             return ggml_get_rows(ctx, x[0], idx); }},
        {"soft_max", {{{5, 3, 1, 1}}}, [](ggml_context * ctx, V x) { return ggml_soft_max(ctx, x[0]); }},
        {"diag_mask_soft_max", {{{4, 4, 1, 1}}}, [](ggml_context * ctx, V x) {
             // Entries right of the diagonal become minus infinity, so their probability is zero
             // and no gradient may reach them.
             return ggml_soft_max(ctx, ggml_diag_mask_inf(ctx, x[0], 0)); }},
        {"rms_norm", {{{6, 2, 1, 1}}}, [](ggml_context * ctx, V x) { return ggml_rms_norm(ctx, x[0], 1e-6f); }},
        {"abs", {m43}, [](ggml_context * ctx, V x) { return ggml_abs(ctx, x[0]); }},
        {"neg", {m43}, [](ggml_context * ctx, V x) { return ggml_neg(ctx, x[0]); }},
        {"relu", {m43}, [](ggml_context * ctx, V x) { return ggml_relu(ctx, x[0]); }},
        {"silu", {m43}, [](ggml_context * ctx, V x) { return ggml_silu(ctx, x[0]); }},
        {"mul_mat", {{{5, 3, 1, 1}}, {{5, 4, 1, 1}}}, [](ggml_context * ctx, V x) { return ggml_mul_mat(ctx, x[0], x[1]); }},
        {"mul_mat_broadcast", {{{5, 3, 1, 1}}, {{5, 2, 3, 1}}}, [](ggml_context * ctx, V x) { return ggml_mul_mat(ctx, x[0], x[1]); }},
        // Grouped slices: b's slices 0-1 use a's slice 0, 2-3 slice 1 (and likewise in dimension 3).
        {"mul_mat_grouped", {{{5, 3, 2, 1}}, {{5, 2, 4, 1}}}, [](ggml_context * ctx, V x) { return ggml_mul_mat(ctx, x[0], x[1]); }},
        {"mul_mat_grouped_4d", {{{4, 3, 2, 1}}, {{4, 2, 4, 2}}}, [](ggml_context * ctx, V x) { return ggml_mul_mat(ctx, x[0], x[1]); }},
        {"rope", {{{8, 2, 3, 1}}}, [](ggml_context * ctx, V x) { return ggml_rope(ctx, x[0], positions(ctx, 3), 8, 0, 0); }},
        {"rope_neox_partial", {{{8, 2, 3, 1}}}, [](ggml_context * ctx, V x) { return ggml_rope(ctx, x[0], positions(ctx, 3), 4, 2, 0); }},
        {"rope_normal_partial", {{{8, 2, 3, 1}}}, [](ggml_context * ctx, V x) { return ggml_rope(ctx, x[0], positions(ctx, 3), 6, 0, 0); }},
        {"rope_yarn", {{{8, 2, 3, 1}}}, [](ggml_context * ctx, V x) {
             return ggml_rope_ext(ctx, x[0], positions(ctx, 3), nullptr, 8, 0, 0, 16, 10000.0f, 0.25f, 1.0f, 1.0f, 32.0f, 1.0f); }},
        {"soft_max_masked", {{{4, 3, 1, 1}}}, [](ggml_context * ctx, V x) {
             ggml_tensor * mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
             // Masks elements 0, 5 and 10, one in each row on the diagonal. Three finite entries
             // remain per row, so the soft-max stays defined; their small bias differs from entry
             // to entry.
             for (int i = 0; i < 12; ++i) ggml_set_f32_1d(mask, i, (i % 5 == 0) ? -INFINITY : 0.1f * i);
             return ggml_soft_max_ext(ctx, x[0], mask, 1.0f, 0.0f); }},
        // The scale multiplies the logits, so it multiplies what flows back to them too.
        {"soft_max_scaled", {{{4, 3, 1, 1}}}, [](ggml_context * ctx, V x) { return ggml_soft_max_ext(ctx, x[0], nullptr, 0.5f, 0.0f); }},
        {"soft_max_scaled_alibi", {{{4, 3, 2, 1}}}, [](ggml_context * ctx, V x) {
             ggml_tensor * mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
             // Minus infinity where the column exceeds the row, otherwise -0.5 times the column.
             // Column 0 is open in each row, so no row is masked completely. The one 4x3 mask
             // serves both slices of x.
             for (int i = 0; i < 12; ++i) ggml_set_f32_1d(mask, i, (i % 4 > i / 4) ? -INFINITY : -0.5f * (i % 4));
             return ggml_soft_max_ext(ctx, x[0], mask, 3.0f, 8.0f); }},
        {"diag_mask_zero", {{{4, 4, 1, 1}}}, [](ggml_context * ctx, V x) { return ggml_sqr(ctx, ggml_diag_mask_zero(ctx, x[0], 1)); }},
        {"repeat", {{{2, 3, 1, 1}}}, [](ggml_context * ctx, V x) {
             // Each element of the 2x3 input appears 2 * 2 * 2 = 8 times in the 4x6x2 result.
             // Squaring makes the incoming gradient depend on the value, and all eight terms must
             // be gathered.
             return ggml_sqr(ctx, ggml_repeat(ctx, x[0], ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4, 6, 2))); }},
        {"view_3d_of_a_permute", {{{2, 3, 4, 1}}}, [](ggml_context * ctx, V x) {
             // Axes 2, 0, 1 turn shape 2x3x4 into 3x4x2, and cont packs it into 8 consecutive rows
             // of 3.
             ggml_tensor * p = ggml_cont(ctx, ggml_permute(ctx, x[0], 2, 0, 1, 3));
             // The view starts at row 1 and its slices are 2 rows apart, not 4 as in p. It covers
             // rows 1-2 and 3-4, so its second slice crosses the boundary between p's slices.
             return ggml_sqr(ctx, ggml_view_3d(ctx, p, 3, 2, 2, p->nb[1], 2 * p->nb[1], p->nb[1])); }},
        {"cpy_of_a_view", {{{4, 3, 1, 1}}}, [](ggml_context * ctx, V x) {
             // Skips one row and one element: columns 1-3 of rows 1-2. The rows keep the 4-float
             // stride, so the source of the copy is not contiguous.
             ggml_tensor * v = ggml_view_2d(ctx, x[0], 3, 2, x[0]->nb[1], x[0]->nb[1] + sizeof(float));
             return ggml_sqr(ctx, ggml_cpy(ctx, v, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2))); }},
        // a copy into a destination of another shape with as many elements, from a transposed source
        {"cpy_into_another_shape", {m43}, [](ggml_context * ctx, V x) {
             return ggml_sqr(ctx, ggml_cpy(ctx, ggml_transpose(ctx, ggml_sqr(ctx, x[0])), ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 12))); }},
        // ... whose gradient arrives transposed
        {"cpy_into_another_shape_then_transposed", {m43}, [](ggml_context * ctx, V x) {
             ggml_tensor * y = ggml_cpy(ctx, ggml_sqr(ctx, x[0]), ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 6));
             return ggml_sqr(ctx, ggml_cont(ctx, ggml_transpose(ctx, y))); }},
        {"get_rows_of_a_product", {{{3, 5, 1, 1}}}, [](ggml_context * ctx, V x) {
             ggml_tensor * rows = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 4);
             // Row 4 again appears twice. Its summed gradient then has to pass on through the
             // product, where x is both operands.
             const int32_t pick[] = {4, 1, 4, 0};
             for (int i = 0; i < 4; ++i) ggml_set_i32_1d(rows, i, pick[i]);
             return ggml_get_rows(ctx, ggml_mul(ctx, x[0], x[0]), rows); }},
        {"add_same_operand", {m43}, [](ggml_context * ctx, V x) { return ggml_add(ctx, x[0], x[0]); }},
        {"set_1d_both", {{{8, 1, 1, 1}}}, [](ggml_context * ctx, V x) {
             // The squares of elements 0-2 overwrite elements 4-6. Element 0 thus counts twice,
             // directly and through its square, while the old values of 4-6 no longer affect the
             // result and get zero gradient.
             return ggml_set_1d(ctx, x[0], ggml_sqr(ctx, ggml_view_1d(ctx, x[0], 3, 0)), 4 * sizeof(float)); }},
        // Every rule that reads its gradient as packed rows or cuts a window out of it, fed a
        // gradient that arrives strided through TRANSPOSE or PERMUTE.
        {"transposed_into_acc", {{{4, 3, 1, 1}}, {{2, 2, 1, 1}}}, [](ggml_context * ctx, V x) {
             return read_transposed(ctx, ggml_acc(ctx, x[0], x[1], x[0]->nb[1], x[0]->nb[2], x[0]->nb[3], 4)); }},
        {"transposed_into_set", {{{4, 3, 1, 1}}, {{2, 2, 1, 1}}}, [](ggml_context * ctx, V x) {
             return read_transposed(ctx, ggml_set(ctx, x[0], x[1], x[0]->nb[1], x[0]->nb[2], x[0]->nb[3], 4)); }},
        {"transposed_into_view", {m43}, [](ggml_context * ctx, V x) {
             // The window is columns 1-3 of rows 0-1, one float in; the third row and column 0
             // must receive nothing.
             return read_transposed(ctx, ggml_view_2d(ctx, x[0], 3, 2, x[0]->nb[1], 4)); }},
        {"transposed_into_cont", {m43}, [](ggml_context * ctx, V x) { return read_transposed(ctx, ggml_cont(ctx, x[0])); }},
        {"transposed_into_div", {m43, m43}, [](ggml_context * ctx, V x) { return read_transposed(ctx, ggml_div(ctx, x[0], x[1])); }, 0.5f, 2.0f},
        {"transposed_into_sqrt", {m43}, [](ggml_context * ctx, V x) { return read_transposed(ctx, ggml_sqrt(ctx, x[0])); }, 0.5f, 2.0f},
        {"transposed_into_log", {m43}, [](ggml_context * ctx, V x) { return read_transposed(ctx, ggml_log(ctx, x[0])); }, 0.5f, 2.0f},
        {"transposed_into_scale", {m43}, [](ggml_context * ctx, V x) { return read_transposed(ctx, ggml_scale(ctx, x[0], 1.5f)); }},
        {"transposed_into_rms_norm", {{{6, 2, 1, 1}}}, [](ggml_context * ctx, V x) { return read_transposed(ctx, ggml_rms_norm(ctx, x[0], 1e-3f)); }},
        {"permuted_into_rms_norm", {{{6, 2, 3, 1}}}, [](ggml_context * ctx, V x) {
             // The result has shape 2x3x6, so the gradient that returns to the norm has
             // neighbouring row elements far apart in memory.
             return ggml_cont(ctx, ggml_permute(ctx, ggml_rms_norm(ctx, x[0], 1e-3f), 2, 0, 1, 3)); }},
        {"permuted_into_sum_rows", {{{3, 2, 2, 1}}}, [](ggml_context * ctx, V x) {
             // Summing gives shape 1x2x2, permuted to 2x1x2. The gradient that comes back must
             // then be spread over the 3 elements of each original row.
             return ggml_cont(ctx, ggml_permute(ctx, ggml_sum_rows(ctx, ggml_sqr(ctx, x[0])), 1, 2, 0, 3)); }},
        {"transposed_into_soft_max", {{{5, 3, 1, 1}}}, [](ggml_context * ctx, V x) {
             return read_transposed(ctx, ggml_soft_max_ext(ctx, x[0], nullptr, 0.5f, 0.0f)); }},
        {"transposed_into_silu", {m43}, [](ggml_context * ctx, V x) { return read_transposed(ctx, ggml_silu(ctx, x[0])); }},
        {"transposed_into_diag_mask_zero", {{{4, 4, 1, 1}}}, [](ggml_context * ctx, V x) {
             return read_transposed(ctx, ggml_diag_mask_zero(ctx, x[0], 1)); }},
        {"transposed_into_get_rows", {{{3, 5, 1, 1}}}, [](ggml_context * ctx, V x) {
             ggml_tensor * idx = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 4);
             // As in get_rows, row 4 must collect two contributions; here they are read from a
             // strided gradient.
             const int32_t rows[4] = {4, 0, 4, 2};
             for (int i = 0; i < 4; ++i) ggml_set_i32_1d(idx, i, rows[i]);
             return read_transposed(ctx, ggml_get_rows(ctx, x[0], idx)); }},
        {"transposed_into_repeat", {{{2, 3, 1, 1}}}, [](ggml_context * ctx, V x) {
             // Each input element gathers four terms, from two copies along each dimension.
             return read_transposed(ctx, ggml_repeat(ctx, x[0], ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 6))); }},
        {"transposed_into_repeat_back", {{{4, 6, 1, 1}}}, [](ggml_context * ctx, V x) {
             // Here the spreading goes the other way: each of the 6 result gradients goes to four
             // elements of x.
             return read_transposed(ctx, ggml_repeat_back(ctx, x[0], ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 3))); }},
        // A second contribution added to a gradient gathered as a strided view.
        {"strided_then_added", {m43}, [](ggml_context * ctx, V x) {
             // The operand order matters. The backward pass walks the nodes from the end, so the
             // round trip, built as the second operand, is differentiated first and leaves its
             // strided view as x's gradient. The squared term is then added to it. The other
             // strided_then rows depend on the same order.
             return ggml_add(ctx, ggml_sqr(ctx, x[0]), round_trip_transposed(ctx, x[0])); }},
        {"strided_then_subtracted", {m43}, [](ggml_context * ctx, V x) {
             return ggml_add(ctx, ggml_neg(ctx, x[0]), round_trip_transposed(ctx, x[0])); }},
        {"strided_then_summed", {m43}, [](ggml_context * ctx, V x) {
             return ggml_add(ctx, ggml_repeat(ctx, ggml_sum(ctx, x[0]), x[0]), round_trip_transposed(ctx, x[0])); }},
        {"strided_then_viewed", {m43}, [](ggml_context * ctx, V x) {
             // Elements 1-4 cross the end of the first row, so the window has to be cut from the
             // gradient in packed order, not row by row.
             return ggml_add(ctx, ggml_repeat(ctx, ggml_view_1d(ctx, x[0], 4, 4), x[0]), round_trip_transposed(ctx, x[0])); }},
        {"strided_then_copied", {m43}, [](ggml_context * ctx, V x) {
             return ggml_add(ctx, ggml_cont(ctx, x[0]), round_trip_transposed(ctx, x[0])); }},
        {"permuted_then_squared", {{{2, 3, 4, 1}}}, [](ggml_context * ctx, V x) {
             // Axes 1, 2, 0 give shape 4x2x3, and 2, 0, 1 undo that, so the result lines up with x
             // again and can be added to its square.
             ggml_tensor * there = ggml_cont(ctx, ggml_permute(ctx, x[0], 1, 2, 0, 3));
             return ggml_add(ctx, ggml_sqr(ctx, x[0]), ggml_cont(ctx, ggml_permute(ctx, there, 2, 0, 1, 3))); }},
        {"cross_entropy_loss", {{{5, 2, 1, 1}}}, [](ggml_context * ctx, V x) {
             ggml_tensor * target = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 5, 2);
             // Each group of five sums to 1, so both rows are valid distributions. One entry is
             // zero, which covers a class that adds nothing to the loss.
             const float p[10] = {0.1f, 0.2f, 0.3f, 0.4f, 0.0f, 0.5f, 0.1f, 0.1f, 0.1f, 0.2f};
             for (int i = 0; i < 10; ++i) ggml_set_f32_1d(target, i, p[i]);
             return ggml_cross_entropy_loss(ctx, x[0], target); }},
    };
    return c;
}

// cases() is evaluated once to produce the values; each row becomes a separate test with a context
// of its own.
INSTANTIATE_TEST_SUITE_P(Ops, Gradient, ::testing::ValuesIn(cases()), test_names::param_name);

// Fixture for small graphs built by hand. Several of its tests compute nothing and instead check
// which nodes and pointers the backward expansion recorded.
class Backward : public ::testing::Test {
protected:
    void SetUp() override {
        ctx = ggml_init({16u << 20, nullptr, false});
        ASSERT_NE(ctx, nullptr);
    }
    void TearDown() override { ggml_free(ctx); }

    // Two threads, and the work buffer comes from the context's arena, so each call uses up part
    // of the 16 MiB. The ASSERT leaves just this helper, not the calling test.
    void compute(ggml_cgraph * g) { ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, g, 2), GGML_STATUS_SUCCESS); }

    // A one-dimensional parameter filled with v. Marking it as a parameter attaches the
    // placeholder gradient that some tests save before the backward pass replaces it.
    ggml_tensor * param_f32(int64_t n, float v, const char * name) {
        ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
        ggml_set_f32(x, v);
        ggml_set_name(x, name);
        ggml_set_param(ctx, x);
        return x;
    }

    ggml_context * ctx = nullptr;
};

// y = x + x as the output: its seed gradient is handed on to x twice and both must count.
TEST_F(Backward, OutputUsingAParameterTwiceSumsBothContributions) {
    ggml_tensor * x = param_f32(1, 3.0f, "x");
    ggml_tensor * y = ggml_add(ctx, x, x);
    const graphs g = with_backward(ctx, y, true);
    ggml_graph_reset(g.gf);
    // Set after the reset, which would clear it. With y = x + x the expected slope is 1 + 1 = 2,
    // whatever x holds.
    ggml_set_f32(y->grad, 1.0f);
    compute(g.gb);
    EXPECT_FLOAT_EQ(ggml_get_f32_1d(x->grad, 0), 2.0f);
}

TEST_F(Backward, SumOfSquareRecordsTheDocumentedNodes) {
    ggml_tensor * x = param_f32(3, 1.0f, "x");
    ggml_tensor * sq = ggml_sqr(ctx, x);
    ggml_tensor * f = ggml_sum(ctx, sq);
    // Saved now because the expansion replaces x->grad with a new node.
    ggml_tensor * x_grad0 = x->grad;
    // With keep false, f->grad is still the tensor attached at construction, so the pointers below
    // can be compared directly.
    const graphs g = with_backward(ctx, f, false);

    // SQR's gradient was still zero: REPEAT of f's gradient. x's: SCALE(MUL(x, that), 2).
    ASSERT_EQ(sq->grad->op, GGML_OP_REPEAT);
    EXPECT_EQ(sq->grad->src[0], f->grad);
    EXPECT_EQ(x->grad->op, GGML_OP_SCALE);
    EXPECT_EQ(x->grad->src[0]->op, GGML_OP_MUL);
    EXPECT_EQ(x->grad->src[0]->src[0], x);
    EXPECT_EQ(x->grad->src[0]->src[1], sq->grad);
    EXPECT_NE(x->grad, x_grad0);
    // x's gradient depends on all the other gradient nodes, so it has to be the last one computed.
    EXPECT_EQ(g.gb->nodes[g.gb->n_nodes - 1], x->grad);
}

TEST_F(Backward, SquareAsProductAddsBothClauses) {
    ggml_tensor * x = param_f32(2, 1.0f, "x");
    ggml_tensor * t = ggml_mul(ctx, x, x);
    with_backward(ctx, t, false);
    // For a product each operand gets the gradient times the other operand. Both operands are x
    // here, so both clauses give MUL(x, t->grad), and ADD joins them. The assertion also protects
    // the reads of src below.
    ASSERT_EQ(x->grad->op, GGML_OP_ADD);
    for (ggml_tensor * part : {x->grad->src[0], x->grad->src[1]}) {
        ASSERT_EQ(part->op, GGML_OP_MUL);
        EXPECT_EQ(part->src[0], x);
        EXPECT_EQ(part->src[1], t->grad);
    }
}

TEST_F(Backward, CheckpointingEveryForwardNodeClonesNothing) {
    ggml_tensor * x = param_f32(4, 0.5f, "x");
    ggml_tensor * f = ggml_sum(ctx, ggml_sqr(ctx, ggml_mul(ctx, x, x)));
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 256, true);
    ggml_build_forward_expand(gf, f);
    ggml_cgraph * gb = ggml_new_graph_custom(ctx, 256, true);
    ggml_cgraph * gb_tmp = ggml_new_graph_custom(ctx, 256, true);
    // Copies the node pointers, so each forward value counts as kept and no backward node needs a
    // recomputed one.
    std::vector<ggml_tensor *> checkpoints(gf->nodes, gf->nodes + gf->n_nodes);
    ggml_build_backward_gradient_checkpointing(ctx, gf, gb, gb_tmp, checkpoints.data(), (int) checkpoints.size());
    // gb_tmp receives the plain expansion. Equal counts mean that gb gained no recomputing nodes.
    EXPECT_EQ(gb->n_nodes, gb_tmp->n_nodes);
    for (int i = 0; i < gb->n_nodes; ++i) {
        EXPECT_EQ(std::string(gb->nodes[i]->name).find("(clone)"), std::string::npos) << gb->nodes[i]->name;
    }
}

TEST_F(Backward, KeepLeavesTheConstructionGradientsUntouched) {
    ggml_tensor * x = param_f32(2, 1.0f, "x");
    ggml_tensor * x_grad0 = x->grad;
    ggml_tensor * f = ggml_sum(ctx, ggml_sqr(ctx, x));
    ggml_tensor * f_grad0 = f->grad;
    const graphs g = with_backward(ctx, f, true);

    // keep gave f a new gradient tensor. The saved placeholders still have no operation, so they
    // were not turned into nodes of the backward graph.
    EXPECT_NE(f->grad, f_grad0);
    EXPECT_EQ(f_grad0->op, GGML_OP_NONE);
    EXPECT_EQ(x_grad0->op, GGML_OP_NONE);
    EXPECT_EQ(g.gf->grads[g.gf->n_nodes - 1], f->grad); // the fresh placeholder is the one recorded
}

TEST_F(Backward, PermuteUsesTheInverseAxes) {
    ggml_tensor * x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 2, 3, 4);
    ggml_set_param(ctx, x);
    // Source axis 0 moves to 1, 1 to 2 and 2 to 0. Going back therefore sends 0 to 2, 1 to 0 and 2
    // to 1, which is the 2, 0, 1, 3 checked below.
    ggml_tensor * f = ggml_sum(ctx, ggml_permute(ctx, x, 1, 2, 0, 3));
    with_backward(ctx, f, false);
    ASSERT_EQ(x->grad->op, GGML_OP_PERMUTE);
    EXPECT_EQ(ggml_get_op_params_i32(x->grad, 0), 2);
    EXPECT_EQ(ggml_get_op_params_i32(x->grad, 1), 0);
    EXPECT_EQ(ggml_get_op_params_i32(x->grad, 2), 1);
    EXPECT_EQ(ggml_get_op_params_i32(x->grad, 3), 3);
}

TEST_F(Backward, ViewOfF16WithF32GradientRescalesTheOffset) {
    ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 8);
    // The gradient and the parameter flag are set by hand so that the gradient can be f32 while
    // the data is f16.
    x->grad = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    x->flags |= GGML_TENSOR_FLAG_PARAM;
    // Two elements starting at byte 6, which is element 3 of the 2-byte data.
    ggml_tensor * v = ggml_view_1d(ctx, x, 2, 6);
    v->grad = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2); // the accumulation needs f32 operands
    with_backward(ctx, v, false);
    ASSERT_EQ(x->grad->op, GGML_OP_ACC);
    // Element 3 of the f32 gradient starts at byte 3 * 4 = 12, so the recorded offset must be 12
    // and not 6.
    EXPECT_EQ(ggml_get_op_params_i32(x->grad, 3), 12);
}

TEST_F(Backward, UnsignedStepsContributeNothing) {
    ggml_tensor * x = param_f32(3, 1.0f, "x");
    ggml_tensor * x_grad0 = x->grad;
    ggml_tensor * f = ggml_sum(ctx, ggml_add(ctx, ggml_sgn(ctx, x), ggml_step(ctx, x)));
    with_backward(ctx, f, false);
    // Both functions are flat except at zero, so no node is built and x keeps the same
    // placeholder, not merely an equal value.
    EXPECT_EQ(x->grad, x_grad0);
}

// With keep, a fresh gradient that receives nothing reads as zero, whatever the arena held.
TEST(BackwardArena, UntouchedFreshGradientIsZero) {
    // Filled with 0x7f bytes, so a gradient that was not cleared would read as a huge number
    // instead of zero. The vector must outlive the context, which works inside it.
    std::vector<uint8_t> arena(1u << 20, 0x7f);
    ggml_context * ctx = ggml_init({arena.size(), arena.data(), false});
    ASSERT_NE(ctx, nullptr);
    ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
    ggml_set_f32(x, 0.5f);
    ggml_set_param(ctx, x);
    ggml_tensor * f = ggml_sum(ctx, ggml_sgn(ctx, x));
    const graphs g = with_backward(ctx, f, true);
    // No graph reset before this: a reset would clear x's gradient itself and hide whether the
    // expansion had done it.
    ggml_set_f32(f->grad, 1.0f);
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, g.gb, 1), GGML_STATUS_SUCCESS);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ggml_get_f32_1d(x->grad, i), 0.0f) << i;
    ggml_free(ctx);
}

// Nodes without gradients are skipped, so an unsupported op off the parameters' paths is fine.
TEST_F(Backward, UnsupportedOpOffThePathPasses) {
    ggml_tensor * x = param_f32(4, 1.0f, "x");
    ggml_tensor * x_grad0 = x->grad; // the placeholder ggml_set_param made
    // Both inputs are constants without gradients, so the concatenation gets none either and the
    // backward pass has nothing to do for it.
    ggml_tensor * c = ggml_concat(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2), ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2), 0);
    ggml_tensor * add = ggml_add(ctx, x, c);
    ggml_tensor * f = ggml_sum(ctx, add);
    with_backward(ctx, f, false);
    // x's gradient is still built, from the sum's through the addition.
    EXPECT_NE(x->grad, x_grad0);
    // Addition passes its gradient on unchanged, and as x had none yet, the same tensor is
    // attached instead of a new node.
    EXPECT_EQ(x->grad, add->grad);
}

using BackwardDeath = Backward;

TEST_F(BackwardDeath, UnsupportedOpsStop) {
    // The statement runs in a child process, so what it builds does not appear in this test's
    // context. Here tanh lies between x and f, so the backward pass has to handle it and stops.
    EXPECT_DEATH({
        ggml_tensor * x = param_f32(3, 1.0f, "x");
        ggml_tensor * f = ggml_sum(ctx, ggml_tanh(ctx, x));
        ggml_cgraph * gf = ggml_new_graph_custom(ctx, 64, true);
        ggml_build_forward_expand(gf, f);
        ggml_build_backward_expand(ctx, gf, ggml_graph_dup(ctx, gf), false);
    }, "GGML_ASSERT: .*: false");
    // An empty graph has no output from which the backward pass could start.
    EXPECT_DEATH({
        ggml_cgraph * gf = ggml_new_graph_custom(ctx, 64, true);
        ggml_build_backward_expand(ctx, gf, ggml_graph_dup(ctx, gf), false);
    }, "gf->n_nodes > 0");
}

TEST_F(BackwardDeath, MisalignedViewOfAConvertedGradientStops) {
    // Byte 3 falls inside a 2-byte f16 element (3 % 2 = 1), so it has no matching position in the
    // f32 gradient. Offset 6 in the earlier test divides evenly and is accepted.
    EXPECT_DEATH({
        ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 8);
        x->grad = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
        ggml_tensor * v = ggml_view_1d(ctx, x, 2, 3);
        v->grad = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
        ggml_cgraph * gf = ggml_new_graph_custom(ctx, 64, true);
        ggml_build_forward_expand(gf, v);
        ggml_build_backward_expand(ctx, gf, ggml_graph_dup(ctx, gf), false);
    }, "offset % n0 == 0");
}

// A chain x -> a -> b -> c -> f: the checkpointed gradient equals the plain one, backward nodes read
// clones of the non-checkpointed forward values, and checkpoints are read as they are.
TEST_F(Backward, CheckpointingRecomputesFromCheckpoints) {
    ggml_tensor * x = param_f32(4, 0.0f, "x");
    for (int i = 0; i < 4; ++i) ggml_set_f32_1d(x, i, 0.25f * (float) (i + 1));
    // The names are what identifies clones later: a copy of b is called "b (clone)". In terms of
    // x, a is x^2, b is x^3 and c is x^6.
    ggml_tensor * a = ggml_set_name(ggml_sqr(ctx, x), "a");
    ggml_tensor * b = ggml_set_name(ggml_mul(ctx, a, x), "b");
    ggml_tensor * c = ggml_set_name(ggml_sqr(ctx, b), "c");
    ggml_tensor * f = ggml_sum(ctx, c);

    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 256, true);
    ggml_build_forward_expand(gf, f);
    ggml_cgraph * gb = ggml_new_graph_custom(ctx, 256, true);
    ggml_cgraph * gb_tmp = ggml_new_graph_custom(ctx, 256, true);
    ggml_tensor * checkpoints[] = {a};
    ggml_build_backward_gradient_checkpointing(ctx, gf, gb, gb_tmp, checkpoints, 1);

    bool reads_a = false, reads_clone_of_b = false, reads_b = false;
    // Starts after the forward nodes, which gb also contains. They read b directly, so including
    // them would make reads_b true.
    for (int i = gf->n_nodes; i < gb->n_nodes; ++i) {
        for (ggml_tensor * s : gb->nodes[i]->src) {
            // Operand slots that an operation does not use are null.
            if (s == nullptr) continue;
            reads_a |= s == a;
            reads_b |= s == b;
            reads_clone_of_b |= std::string(s->name) == "b (clone)";
        }
    }
    EXPECT_TRUE(reads_a);
    EXPECT_TRUE(reads_clone_of_b);
    // The gradient of c = b^2 needs b. As b is not a checkpoint, it must be read through the
    // clone; a read of the original would mean b had to be kept in memory.
    EXPECT_FALSE(reads_b);

    ggml_graph_reset(gf);
    ggml_set_f32(f->grad, 1.0f);
    compute(gb);
    for (int i = 0; i < 4; ++i) {
        const double xv = 0.25 * (i + 1);
        // f is the sum of x^6, so the slope is 6x^5: 6 for x = 1 and about 0.00586 for x = 0.25.
        EXPECT_NEAR(ggml_get_f32_1d(x->grad, i), 6.0 * std::pow(xv, 5), 1e-4) << i; // d/dx x^6
    }
}

// Through a view, a soft-max and a product used twice, the recomputing graph must give the plain
// graph's gradient exactly (same kernels on the same values).
TEST(BackwardCheckpoints, GradientsEqualThoseOfThePlainGraph) {
    std::vector<float> grads[2];
    // The loop variable is also the number of checkpoints passed below: 0 gives the plain graph, 1
    // keeps h2. All else is built identically in a new context.
    for (int checkpointed = 0; checkpointed < 2; ++checkpointed) {
        ggml_context * ctx = ggml_init({16u << 20, nullptr, false});
        ASSERT_NE(ctx, nullptr);
        ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 6, 4);
        ggml_tensor * k = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 6, 4);
        // x repeats five values from -0.2 to 0.2, and k falls from 0.3 to -0.85, so both signs
        // occur in each.
        for (int i = 0; i < 24; ++i) {
            ggml_set_f32_1d(x, i, 0.1f * (float) (i % 5) - 0.2f);
            ggml_set_f32_1d(k, i, 0.3f - 0.05f * (float) i);
        }
        ggml_set_param(ctx, x);
        ggml_tensor * h1 = ggml_mul(ctx, x, k);
        ggml_tensor * h2 = ggml_soft_max(ctx, ggml_add(ctx, h1, ggml_sqr(ctx, x)));
        // h2 is used as both operands, so two contributions meet at the checkpoint.
        ggml_tensor * h3 = ggml_mul(ctx, h2, h2);
        // Columns 1-4 of rows 0-2 from a 6x4 tensor, so part of h3 gets no gradient.
        ggml_tensor * h4 = ggml_view_2d(ctx, h3, 4, 3, h3->nb[1], sizeof(float));
        ggml_tensor * f  = ggml_sum(ctx, ggml_sqr(ctx, ggml_cont(ctx, h4)));
        ggml_cgraph * gf = ggml_new_graph_custom(ctx, 512, true);
        ggml_build_forward_expand(gf, f);
        ggml_cgraph * gb     = ggml_new_graph_custom(ctx, 512, true);
        ggml_cgraph * gb_tmp = ggml_new_graph_custom(ctx, 512, true);
        ggml_tensor * checkpoints[] = {h2};
        ggml_build_backward_gradient_checkpointing(ctx, gf, gb, gb_tmp, checkpoints, checkpointed);
        ggml_graph_reset(gf);
        ggml_set_f32(f->grad, 1.0f);
        ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, gb, 2), GGML_STATUS_SUCCESS);
        // Copied out because the tensors live in the arena that is freed next.
        for (int i = 0; i < 24; ++i) grads[checkpointed].push_back(ggml_get_f32_1d(x->grad, i));
        ggml_free(ctx);
    }
    float largest = 0.0f;
    for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(grads[1][i], grads[0][i]) << i;
        largest = std::max(largest, std::fabs(grads[0][i]));
    }
    // Two gradients that are all zero would also be equal; this makes sure that there was
    // something to compare.
    EXPECT_GT(largest, 1e-3f);
}

TEST_F(Backward, CheckpointingWithoutCheckpointsIsThePlainExpansion) {
    ggml_tensor * x = param_f32(4, 0.5f, "x");
    ggml_tensor * f = ggml_sum(ctx, ggml_sqr(ctx, ggml_sqr(ctx, x)));
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 256, true);
    ggml_build_forward_expand(gf, f);
    ggml_cgraph * gb = ggml_new_graph_custom(ctx, 256, true);
    ggml_cgraph * gb_tmp = ggml_new_graph_custom(ctx, 256, true);
    ggml_build_backward_gradient_checkpointing(ctx, gf, gb, gb_tmp, nullptr, 0);
    ASSERT_EQ(gb->n_nodes, gb_tmp->n_nodes);
    for (int i = 0; i < gb->n_nodes; ++i) {
        // Compares pointers: gb must hold the very same tensors as the plain expansion, in the
        // same order, not equivalent copies.
        EXPECT_EQ(gb->nodes[i], gb_tmp->nodes[i]);
        EXPECT_EQ(std::string(gb->nodes[i]->name).find("(clone)"), std::string::npos);
    }
}

// A chain of 20,000 squares with no checkpoint inside: every backward node's clone reaches down to
// the parameter. Built on a 256 KiB thread stack, so cloning must not recurse per node.
TEST(BackwardDeep, CheckpointingALongChainOnASmallStack) {
    struct Job {
        int n_clones = 0;
        // pthread_create takes a plain function pointer, so this is a static member and receives
        // the job through its argument.
        static void * run(void * arg) {
            Job * job = (Job *) arg;
            // no_alloc is true because the graph is built but not computed, so the tensors need no
            // data.
            ggml_context * ctx = ggml_init({256u << 20, nullptr, true});
            // Leaves n_clones at 0, which makes the final check fail instead of passing unnoticed.
            if (ctx == nullptr) return nullptr;
            ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
            ggml_set_param(ctx, x);
            ggml_tensor * t = x;
            for (int i = 0; i < 20000; ++i) t = ggml_sqr(ctx, t);
            ggml_tensor * f = ggml_sum(ctx, t);
            // 32768 slots hold the 20,000 squares, the parameter and the sum. The backward graphs
            // get 131072 because they hold the forward nodes, the gradient nodes and, in gb, the
            // clones.
            ggml_cgraph * gf = ggml_new_graph_custom(ctx, 1 << 15, true);
            ggml_build_forward_expand(gf, f);
            ggml_cgraph * gb = ggml_new_graph_custom(ctx, 1 << 17, true);
            ggml_cgraph * gb_tmp = ggml_new_graph_custom(ctx, 1 << 17, true);
            // The only checkpoint is the end of the chain, so nothing between x and f stops the
            // search for values to recompute.
            ggml_tensor * checkpoints[] = {f};
            ggml_build_backward_gradient_checkpointing(ctx, gf, gb, gb_tmp, checkpoints, 1);
            for (int i = 0; i < gb->n_nodes; ++i) {
                // The comparison yields 0 or 1, so this counts the cloned nodes.
                job->n_clones += std::string(gb->nodes[i]->name).find("(clone)") != std::string::npos;
            }
            ggml_free(ctx);
            return nullptr;
        }
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The size has to be set before the thread is created. Recursing once per node would need
    // 20,000 frames, leaving about 13 bytes for each.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, Job::run, &job), 0);
    // job lives on this function's stack, so the thread must have finished before job is read or
    // goes out of scope.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    // The gradient of a square reads its input, so squares 1 to 19,999 are needed again, while the
    // last one feeds the sum, whose gradient does not read it.
    EXPECT_EQ(job.n_clones, 19999); // every square but the last is recomputed once
}

} // namespace
