// The v2 optimisers: defaults, parameter checks, the worked L-BFGS example, Adam's stopping rules
// and convergence on small problems.
#include "v2-test-context.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct V2Opt : testing::Test {
    v2_context_ptr ctx = make_v2_context(1 << 22);

    static ggml_v2_opt_params quiet(enum ggml_v2_opt_type type) {
        ggml_v2_opt_params p   = ggml_v2_opt_default_params(type);
        p.print_forward_graph  = false;
        p.print_backward_graph = false;
        return p;
    }

    // f = sum((x - c)^2) over one F32 parameter of n elements starting at x0.
    ggml_v2_tensor * squared_distance(ggml_v2_tensor ** x, int n, float x0, float c) {
        *x = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F32, n);
        ggml_v2_set_f32(*x, x0);
        ggml_v2_set_param(ctx.get(), *x);
        ggml_v2_tensor * target = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F32, n);
        ggml_v2_set_f32(target, c);
        return ggml_v2_sum(ctx.get(), ggml_v2_sqr(ctx.get(), ggml_v2_sub(ctx.get(), *x, target)));
    }
};

} // namespace

TEST_F(V2Opt, DefaultsOfBothOptimisers) {
    const ggml_v2_opt_params l = ggml_v2_opt_default_params(GGML_V2_OPT_LBFGS);
    EXPECT_EQ(l.lbfgs.m, 6);
    EXPECT_EQ(l.lbfgs.n_iter, 100);
    EXPECT_EQ(l.lbfgs.max_linesearch, 20);
    EXPECT_EQ(l.lbfgs.eps, 1e-5f);
    EXPECT_EQ(l.lbfgs.ftol, 1e-4f);
    EXPECT_EQ(l.lbfgs.wolfe, 0.9f);
    EXPECT_EQ(l.lbfgs.min_step, 1e-20f);
    EXPECT_EQ(l.lbfgs.max_step, 1e20f);
    EXPECT_EQ(l.lbfgs.linesearch, GGML_V2_LINESEARCH_BACKTRACKING_WOLFE);
    EXPECT_EQ(l.adam.n_iter, 0);
    EXPECT_EQ(l.adam.alpha, 0.0f);
    EXPECT_EQ(l.max_no_improvement, 0);
    const ggml_v2_opt_params a = ggml_v2_opt_default_params(GGML_V2_OPT_ADAM);
    EXPECT_EQ(a.adam.n_iter, 10000);
    EXPECT_EQ(a.adam.alpha, 0.001f);
    EXPECT_EQ(a.adam.beta2, 0.999f);
    EXPECT_EQ(a.adam.eps_g, 1e-3f);
    EXPECT_EQ(a.max_no_improvement, 100);
    EXPECT_EQ(a.lbfgs.m, 0);
    EXPECT_TRUE(a.print_forward_graph);
    EXPECT_EQ(a.n_threads, 1);
}

// (x - 3)^2 from 0: the first search accepts x = 1 (step 1/6), the recursion gives d = 2 and the
// second search lands on 3.
TEST_F(V2Opt, LbfgsWorkedExample) {
    ggml_v2_tensor * x = nullptr;
    ggml_v2_tensor * f = squared_distance(&x, 1, 0.0f, 3.0f);
    EXPECT_EQ(ggml_v2_opt(ctx.get(), quiet(GGML_V2_OPT_LBFGS), f), GGML_V2_OPT_OK);
    EXPECT_EQ(ggml_v2_get_f32_1d(x, 0), 3.0f);
}

TEST_F(V2Opt, LbfgsChecksTheWolfeCoefficient) {
    ggml_v2_tensor *   x = nullptr;
    ggml_v2_tensor *   f = squared_distance(&x, 2, 0.0f, 1.0f);
    ggml_v2_opt_params p = quiet(GGML_V2_OPT_LBFGS);
    p.lbfgs.ftol         = 0.95f;
    EXPECT_EQ(ggml_v2_opt(ctx.get(), p, f), GGML_V2_OPT_INVALID_WOLFE);
    EXPECT_EQ(ggml_v2_get_f32_1d(x, 0), 0.0f);
    p.lbfgs.linesearch = GGML_V2_LINESEARCH_BACKTRACKING_ARMIJO;
    EXPECT_NE(ggml_v2_opt(ctx.get(), p, f), GGML_V2_OPT_INVALID_WOLFE);
}

TEST_F(V2Opt, LbfgsStopsAtAMinimumAndMinimisesAQuadratic) {
    ggml_v2_tensor * x = nullptr;
    ggml_v2_tensor * f = squared_distance(&x, 4, 2.0f, 2.0f);
    EXPECT_EQ(ggml_v2_opt(ctx.get(), quiet(GGML_V2_OPT_LBFGS), f), GGML_V2_OPT_OK);
    EXPECT_EQ(ggml_v2_get_f32_1d(x, 0), 2.0f);

    // A coupled quadratic: f = sum((a*x - b)^2) with a fixed diagonal a, solved to the tolerance.
    ggml_v2_tensor * y = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F32, 8);
    ggml_v2_set_f32(y, 0.0f);
    ggml_v2_set_param(ctx.get(), y);
    ggml_v2_tensor * a = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F32, 8);
    ggml_v2_tensor * b = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F32, 8);
    for (int i = 0; i < 8; ++i) {
        ggml_v2_set_f32_1d(a, i, 1.0f + 0.5f * static_cast<float>(i));
        ggml_v2_set_f32_1d(b, i, static_cast<float>(i) - 3.0f);
    }
    ggml_v2_tensor * g = ggml_v2_sum(ctx.get(), ggml_v2_sqr(ctx.get(), ggml_v2_sub(ctx.get(), ggml_v2_mul(ctx.get(), a, y), b)));
    ggml_v2_opt_params p = quiet(GGML_V2_OPT_LBFGS);
    p.n_threads          = 2;
    EXPECT_EQ(ggml_v2_opt(ctx.get(), p, g), GGML_V2_OPT_OK);
    for (int i = 0; i < 8; ++i) {
        EXPECT_NEAR(ggml_v2_get_f32_1d(y, i), (static_cast<float>(i) - 3.0f) / (1.0f + 0.5f * static_cast<float>(i)), 1e-3);
    }
}

// |x0| + |x1| from (5, -3) with the sufficient-decrease search alone: every accepted step stays on
// one linear piece, so y = 0 and no pair has curvature (y.s = 0). Such pairs define no update:
// the direction stays -g = (-1, 1) at step 1, where using them divided 0 by 0 and left every
// parameter NaN. The first search takes the step 1/|d| = 1/sqrt(2), the next one a step of 1.
TEST_F(V2Opt, LbfgsLeavesOutPairsWithoutCurvature) {
    ggml_v2_tensor * x = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F32, 2);
    ggml_v2_set_f32_1d(x, 0, 5.0f);
    ggml_v2_set_f32_1d(x, 1, -3.0f);
    ggml_v2_set_param(ctx.get(), x);
    ggml_v2_tensor * f = ggml_v2_sum(ctx.get(), ggml_v2_abs(ctx.get(), x));

    ggml_v2_opt_params p = quiet(GGML_V2_OPT_LBFGS);
    p.lbfgs.linesearch   = GGML_V2_LINESEARCH_BACKTRACKING_ARMIJO;
    p.lbfgs.n_iter       = 2;
    EXPECT_EQ(ggml_v2_opt(ctx.get(), p, f), GGML_V2_OPT_DID_NOT_CONVERGE);
    const float r = 1.0f / std::sqrt(2.0f);
    EXPECT_NEAR(ggml_v2_get_f32_1d(x, 0), 4.0f - r, 1e-5f);
    EXPECT_NEAR(ggml_v2_get_f32_1d(x, 1), -2.0f + r, 1e-5f);

    // Run on to the kink: the loss comes down to near 0 and stays a number.
    ggml_v2_set_f32_1d(x, 0, 5.0f);
    ggml_v2_set_f32_1d(x, 1, -3.0f);
    p.lbfgs.n_iter = 100;
    ggml_v2_opt(ctx.get(), p, f);
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(ggml_v2_get_f32_1d(x, i), 0.0f, 1e-3f) << i;
}

// L-BFGS with the sufficient-decrease search alone, from the classic start (-1.2, 1) of the
// Rosenbrock valley to its minimum (1, 1). Such a search does not keep y.s positive; a pair without
// curvature is left out of the recursion, where using it gave a direction that does not descend.
TEST_F(V2Opt, LbfgsArmijoFindsTheRosenbrockMinimum) {
    ggml_v2_context * c = ctx.get();
    ggml_v2_tensor *  x = ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_F32, 2);
    ggml_v2_set_f32_1d(x, 0, -1.2f);
    ggml_v2_set_f32_1d(x, 1, 1.0f);
    ggml_v2_set_param(c, x);
    ggml_v2_tensor * a   = ggml_v2_view_1d(c, x, 1, 0);
    ggml_v2_tensor * b   = ggml_v2_view_1d(c, x, 1, sizeof(float));
    ggml_v2_tensor * one = ggml_v2_new_f32(c, 1.0f);
    ggml_v2_tensor * f   = ggml_v2_add(c, ggml_v2_sqr(c, ggml_v2_sub(c, one, a)),
                                       ggml_v2_scale(c, ggml_v2_sqr(c, ggml_v2_sub(c, b, ggml_v2_sqr(c, a))),
                                                     ggml_v2_new_f32(c, 100.0f)));
    ggml_v2_opt_params p = quiet(GGML_V2_OPT_LBFGS);
    p.lbfgs.linesearch   = GGML_V2_LINESEARCH_BACKTRACKING_ARMIJO;
    EXPECT_EQ(ggml_v2_opt(c, p, f), GGML_V2_OPT_OK);
    EXPECT_NEAR(ggml_v2_get_f32_1d(x, 0), 1.0f, 1e-3f);
    EXPECT_NEAR(ggml_v2_get_f32_1d(x, 1), 1.0f, 2e-3f);
}

// x - log(x) from x = 5, minimum at 1, under every line-search kind: the second direction
// overshoots into x < 0, where the loss is not a number. That is no sufficient decrease, so the
// step shrinks back into the domain; taking it as one ran off to x ~ -1e7.
TEST_F(V2Opt, LbfgsLineSearchRejectsALossThatIsNotANumber) {
    for (ggml_v2_linesearch kind : { GGML_V2_LINESEARCH_BACKTRACKING_ARMIJO, GGML_V2_LINESEARCH_BACKTRACKING_WOLFE,
                                     GGML_V2_LINESEARCH_BACKTRACKING_STRONG_WOLFE }) {
        ggml_v2_tensor * x = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F32, 1);
        ggml_v2_set_f32_1d(x, 0, 5.0f);
        ggml_v2_set_param(ctx.get(), x);
        ggml_v2_tensor * f = ggml_v2_sum(ctx.get(), ggml_v2_sub(ctx.get(), x, ggml_v2_log(ctx.get(), x)));

        ggml_v2_opt_params p = quiet(GGML_V2_OPT_LBFGS);
        p.lbfgs.linesearch   = kind;
        EXPECT_EQ(ggml_v2_opt(ctx.get(), p, f), GGML_V2_OPT_OK) << kind;
        EXPECT_NEAR(ggml_v2_get_f32_1d(x, 0), 1.0f, 1e-3f) << kind;
    }
}

TEST_F(V2Opt, AdamStoppingRules) {
    ggml_v2_tensor *   x = nullptr;
    ggml_v2_tensor *   f = squared_distance(&x, 2, 0.0f, 1.0f);
    ggml_v2_opt_params p = quiet(GGML_V2_OPT_ADAM);
    p.adam.n_iter        = 0;
    EXPECT_EQ(ggml_v2_opt(ctx.get(), p, f), GGML_V2_OPT_DID_NOT_CONVERGE);
    EXPECT_EQ(ggml_v2_get_f32_1d(x, 0), 0.0f);

    // A negative value: the relative change is divided by fx itself, so the first step stops.
    ggml_v2_tensor * z = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F32, 1);
    ggml_v2_set_f32(z, 1.0f);
    ggml_v2_set_param(ctx.get(), z);
    ggml_v2_tensor * neg = ggml_v2_neg(ctx.get(), ggml_v2_sum(ctx.get(), ggml_v2_sqr(ctx.get(), z)));
    p.adam.n_iter        = 5;
    EXPECT_EQ(ggml_v2_opt(ctx.get(), p, neg), GGML_V2_OPT_OK);

    ggml_v2_tensor * two = ggml_v2_sqr(ctx.get(), x);
    EXPECT_DEATH(ggml_v2_opt(ctx.get(), p, two), "ggml_v2_is_scalar\\(f\\)");
}

TEST_F(V2Opt, AdamConverges) {
    ggml_v2_tensor *   x = nullptr;
    ggml_v2_tensor *   f = squared_distance(&x, 3, 0.0f, 0.5f);
    ggml_v2_opt_params p = quiet(GGML_V2_OPT_ADAM);
    p.adam.alpha         = 0.05f;
    p.adam.eps_f         = 0.0f; // run on the iteration limit and the improvement counter
    p.adam.n_iter        = 2000;
    p.max_no_improvement = 20;
    ggml_v2_opt(ctx.get(), p, f);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(ggml_v2_get_f32_1d(x, i), 0.5f, 2e-2);
    }
}

TEST_F(V2Opt, TooManyParametersStop) {
    ggml_v2_tensor * sum = nullptr;
    for (int i = 0; i <= GGML_V2_MAX_PARAMS; ++i) {
        ggml_v2_tensor * p = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F32, 1);
        ggml_v2_set_f32(p, 1.0f);
        ggml_v2_set_param(ctx.get(), p);
        sum = sum == nullptr ? p : ggml_v2_add(ctx.get(), sum, p);
    }
    EXPECT_DEATH(ggml_v2_opt(ctx.get(), quiet(GGML_V2_OPT_LBFGS), ggml_v2_sum(ctx.get(), sum)), "np < GGML_V2_MAX_PARAMS");
}

// Refused settings stop before any evaluation, and the drawings still follow. The arena starts as
// all-ones bytes (each float a NaN), as memory left by earlier work may: the loss's one-element
// gradient, drawn with its value, must read as zero all the same.
TEST(V2OptDrawing, ARefusedRunShowsZeroGradients) {
    char dir[] = "/tmp/v2-opt-refused-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
    ASSERT_EQ(chdir(dir), 0);
    std::vector<uint8_t> arena(1 << 22, 0xff);
    v2_context_ptr       ctx = make_v2_context(arena.size(), arena.data());
    ggml_v2_tensor *     x   = ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F32, 2);
    ggml_v2_set_f32(x, 0.0f);
    ggml_v2_set_param(ctx.get(), x);
    ggml_v2_tensor *   f = ggml_v2_sum(ctx.get(), ggml_v2_sqr(ctx.get(), x));
    ggml_v2_opt_params p = ggml_v2_opt_default_params(GGML_V2_OPT_LBFGS);
    p.lbfgs.ftol         = 0.95f;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_v2_opt(ctx.get(), p, f), GGML_V2_OPT_INVALID_WOLFE);
    testing::internal::GetCapturedStdout();
    FILE * in = fopen("opt-backward.dot", "r");
    std::string dot;
    if (in != nullptr) {
        for (int c; (c = fgetc(in)) != EOF;) dot += char(c);
        fclose(in);
    }
    std::remove("opt-forward.dot");
    std::remove("opt-backward.dot");
    ASSERT_EQ(chdir(old), 0);
    rmdir(dir);
    EXPECT_NE(dot.find("label=\"<x>0.0e+00\"; ]"), std::string::npos) << dot;
    EXPECT_EQ(dot.find("nan"), std::string::npos);
}

TEST_F(V2Opt, PrintsAndWritesTheGraphsWhenAsked) {
    char dir[] = "/tmp/v2-opt-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
    ASSERT_EQ(chdir(dir), 0);
    ggml_v2_tensor * x = nullptr;
    ggml_v2_tensor * f = squared_distance(&x, 1, 0.0f, 3.0f);
    testing::internal::CaptureStdout();
    ggml_v2_opt(ctx.get(), quiet(GGML_V2_OPT_LBFGS), f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(access("opt-forward.dot", F_OK), 0);
    ggml_v2_opt_params p = ggml_v2_opt_default_params(GGML_V2_OPT_LBFGS);
    testing::internal::CaptureStdout();
    ggml_v2_opt(nullptr, p, f);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("=== GRAPH ==="), std::string::npos);
    EXPECT_EQ(access("opt-forward.dot", F_OK), 0);
    EXPECT_EQ(access("opt-backward.dot", F_OK), 0);
    std::remove("opt-forward.dot");
    std::remove("opt-backward.dot");
    ASSERT_EQ(chdir(old), 0);
    rmdir(dir);
}
