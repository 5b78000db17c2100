// The v1 optimisers on small functions with known minima, their stopping rules and result codes.
#include "ggml_v1.h"
#include "v1-test-context.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// f = sum((x - c)^2) over 6 parameters, with its minimum at c; built in ctx.
struct quadratic {
    ggml_v1_tensor * x;
    ggml_v1_tensor * f;
};

quadratic make_quadratic(ggml_v1_context * ctx, float start, float offset = 0.0f) {
    ggml_v1_tensor * x = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 6);
    ggml_v1_tensor * c = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 6);
    for (int i = 0; i < 6; ++i) {
        ggml_v1_set_f32_1d(x, i, start);
        ggml_v1_set_f32_1d(c, i, 0.5f * static_cast<float>(i) - 1.0f);
    }
    ggml_v1_set_param(ctx, x);
    ggml_v1_tensor * f = ggml_v1_sum(ctx, ggml_v1_sqr(ctx, ggml_v1_sub(ctx, x, c)));
    if (offset != 0.0f) {
        f = ggml_v1_add(ctx, f, ggml_v1_new_f32(ctx, offset));
    }
    return { x, f };
}

// The Rosenbrock valley (1 - a)^2 + 100 (b - a^2)^2 over two parameters from the classic start
// (-1.2, 1); its minimum is at (1, 1).
struct rosenbrock {
    ggml_v1_tensor * a;
    ggml_v1_tensor * b;
    ggml_v1_tensor * f;
};

rosenbrock make_rosenbrock(ggml_v1_context * c) {
    ggml_v1_tensor * a = ggml_v1_new_f32(c, -1.2f);
    ggml_v1_tensor * b = ggml_v1_new_f32(c, 1.0f);
    ggml_v1_set_param(c, a);
    ggml_v1_set_param(c, b);
    ggml_v1_tensor * f = ggml_v1_add(c, ggml_v1_sqr(c, ggml_v1_sub(c, ggml_v1_new_f32(c, 1.0f), a)),
                                     ggml_v1_mul(c, ggml_v1_sqr(c, ggml_v1_sub(c, b, ggml_v1_sqr(c, a))),
                                                 ggml_v1_new_f32(c, 100.0f)));
    return { a, b, f };
}

ggml_v1_opt_params quiet(ggml_v1_opt_type type) {
    ggml_v1_opt_params p  = ggml_v1_opt_default_params(type);
    p.dump_forward_graph  = false;
    p.dump_backward_graph = false;
    return p;
}

TEST(V1Opt, Defaults) {
    const ggml_v1_opt_params adam = ggml_v1_opt_default_params(GGML_V1_OPT_ADAM);
    EXPECT_EQ(adam.max_stall, 100);
    EXPECT_EQ(adam.adam_iterations, 10000);
    EXPECT_EQ(adam.adam_alpha, 0.001f);
    EXPECT_EQ(adam.adam_beta2, 0.999f);
    EXPECT_TRUE(adam.dump_forward_graph);
    const ggml_v1_opt_params lbfgs = ggml_v1_opt_default_params(GGML_V1_OPT_LBFGS);
    EXPECT_EQ(lbfgs.lbfgs_history, 6);
    EXPECT_EQ(lbfgs.lbfgs_iterations, 100);
    EXPECT_EQ(lbfgs.lbfgs_max_step, 1e20f);
    EXPECT_EQ(lbfgs.lbfgs_linesearch, GGML_V1_LINESEARCH_WOLFE);
    EXPECT_EQ(lbfgs.adam_iterations, 0);
}

TEST(V1Opt, BothMethodsFindTheMinimum) {
    for (ggml_v1_opt_type type : { GGML_V1_OPT_ADAM, GGML_V1_OPT_LBFGS }) {
        auto      ctx = make_v1_context(8 << 20);
        quadratic q   = make_quadratic(ctx.get(), 3.0f);
        ggml_v1_opt_params p = quiet(type);
        p.n_threads          = 2;
        p.adam_alpha         = 0.05f;
        p.adam_rel_tol       = 1e-9f;
        p.max_stall          = 0;
        p.adam_iterations    = 3000;
        const ggml_v1_opt_result r = ggml_v1_opt(ctx.get(), p, q.f);
        EXPECT_TRUE(r == GGML_V1_OPT_OK || (type == GGML_V1_OPT_ADAM && r == GGML_V1_OPT_NOT_CONVERGED)) << r;
        for (int i = 0; i < 6; ++i) {
            EXPECT_NEAR(ggml_v1_get_f32_1d(q.x, i), 0.5f * static_cast<float>(i) - 1.0f, 2e-3) << type << " " << i;
        }
    }
}

// A parameter of three dimensions (3 x 2 x 2): its gradient repeats onto every plane, so both
// methods move every element to the minimum, not only those of the first plane.
TEST(V1Opt, AThreeDimensionalParameterReachesItsMinimumEverywhere) {
    for (ggml_v1_opt_type type : { GGML_V1_OPT_ADAM, GGML_V1_OPT_LBFGS }) {
        auto             ctx = make_v1_context(8 << 20);
        ggml_v1_tensor * x   = ggml_v1_new_tensor_3d(ctx.get(), GGML_V1_TYPE_F32, 3, 2, 2);
        ggml_v1_tensor * c   = ggml_v1_new_tensor_3d(ctx.get(), GGML_V1_TYPE_F32, 3, 2, 2);
        for (int i = 0; i < 12; ++i) {
            ggml_v1_set_f32_1d(x, i, 2.0f);
            ggml_v1_set_f32_1d(c, i, 0.25f * static_cast<float>(i) - 1.0f);
        }
        ggml_v1_set_param(ctx.get(), x);
        ggml_v1_tensor *   f = ggml_v1_sum(ctx.get(), ggml_v1_sqr(ctx.get(), ggml_v1_sub(ctx.get(), x, c)));
        ggml_v1_opt_params p = quiet(type);
        p.adam_alpha         = 0.05f;
        p.adam_rel_tol       = 1e-9f;
        p.max_stall          = 0;
        p.adam_iterations    = 3000;
        const ggml_v1_opt_result r = ggml_v1_opt(ctx.get(), p, f);
        EXPECT_TRUE(r == GGML_V1_OPT_OK || (type == GGML_V1_OPT_ADAM && r == GGML_V1_OPT_NOT_CONVERGED)) << r;
        for (int i = 0; i < 12; ++i) {
            EXPECT_NEAR(ggml_v1_get_f32_1d(x, i), 0.25f * static_cast<float>(i) - 1.0f, 2e-3) << type << " " << i;
        }
    }
}

TEST(V1Opt, AdamStoppingRules) {
    // A negative value makes the relative-change quotient negative: done after one step, each
    // parameter moved by about alpha against its gradient.
    auto      ctx = make_v1_context(8 << 20);
    quadratic q   = make_quadratic(ctx.get(), 3.0f, -1000.0f);
    EXPECT_EQ(ggml_v1_opt(ctx.get(), quiet(GGML_V1_OPT_ADAM), q.f), GGML_V1_OPT_OK);
    EXPECT_NEAR(ggml_v1_get_f32_1d(q.x, 0), 3.0f - 0.001f, 1e-6);

    quadratic          r = make_quadratic(ctx.get(), 3.0f);
    ggml_v1_opt_params p = quiet(GGML_V1_OPT_ADAM);
    p.adam_iterations    = 0;
    EXPECT_EQ(ggml_v1_opt(ctx.get(), p, r.f), GGML_V1_OPT_NOT_CONVERGED);
    EXPECT_EQ(ggml_v1_get_f32_1d(r.x, 0), 3.0f);

    p.type = static_cast<ggml_v1_opt_type>(2);
    EXPECT_EQ(ggml_v1_opt(nullptr, p, r.f), GGML_V1_OPT_OK);
    EXPECT_EQ(ggml_v1_get_f32_1d(r.x, 0), 3.0f);
}

// The past-value test ends a run whose value hardly changed over past_window iterations: Adam
// makes it first at t = 3 (after four updates), L-BFGS at k = 3 (after three line searches), so
// with a bound nothing misses the run stops exactly where an iteration limit of that size does.
// A bound nothing meets leaves the run to its limit.
TEST(V1Opt, PastValueTestStopsAtItsFirstChance) {
    struct method {
        ggml_v1_opt_type type;
        int              iterations_to_first_test;
    };
    for (const method m : { method{ GGML_V1_OPT_ADAM, 4 }, method{ GGML_V1_OPT_LBFGS, 3 } }) {
        SCOPED_TRACE(m.type == GGML_V1_OPT_ADAM ? "adam" : "lbfgs");
        // neither method is near the valley's minimum after ten iterations
        auto run = [&](int window, float delta, int iterations, float * a_out, float * b_out) {
            auto             ctx = make_v1_context(8 << 20);
            const rosenbrock r   = make_rosenbrock(ctx.get());
            ggml_v1_opt_params p = quiet(m.type);
            p.past_window        = window;
            p.past_delta         = delta;
            p.max_stall          = 0;
            p.adam_rel_tol       = 0.0f;
            p.adam_iterations    = iterations;
            p.lbfgs_iterations   = iterations;
            p.lbfgs_linesearch   = GGML_V1_LINESEARCH_ARMIJO;
            const ggml_v1_opt_result result = ggml_v1_opt(ctx.get(), p, r.f);
            *a_out = ggml_v1_get_f32_1d(r.a, 0);
            *b_out = ggml_v1_get_f32_1d(r.b, 0);
            return result;
        };
        float a_test, b_test, a_limit, b_limit, a_tight, b_tight, a_full, b_full;
        EXPECT_EQ(run(3, 1e9f, 10, &a_test, &b_test), GGML_V1_OPT_OK);
        EXPECT_EQ(run(0, 1e9f, m.iterations_to_first_test, &a_limit, &b_limit), GGML_V1_OPT_NOT_CONVERGED);
        EXPECT_EQ(a_test, a_limit);
        EXPECT_EQ(b_test, b_limit);
        EXPECT_EQ(run(3, 1e-30f, 10, &a_tight, &b_tight), GGML_V1_OPT_NOT_CONVERGED);
        EXPECT_EQ(run(0, 1e9f, 10, &a_full, &b_full), GGML_V1_OPT_NOT_CONVERGED);
        EXPECT_EQ(a_tight, a_full);
        EXPECT_EQ(b_tight, b_full);
        EXPECT_NE(a_test, a_full) << "the run stopped early";
    }
}

TEST(V1Opt, LbfgsResultCodes) {
    auto               ctx = make_v1_context(8 << 20);
    quadratic          q   = make_quadratic(ctx.get(), 1.0f);
    ggml_v1_opt_params p   = quiet(GGML_V1_OPT_LBFGS);
    p.lbfgs_curvature      = p.lbfgs_decrease;
    EXPECT_EQ(ggml_v1_opt(ctx.get(), p, q.f), GGML_V1_OPT_BAD_CURVATURE);
    p.lbfgs_linesearch = GGML_V1_LINESEARCH_ARMIJO; // the constants are then not compared
    // A function of its own: a second backward graph of q.f would add onto the gradient nodes of
    // the first.
    quadratic armijo = make_quadratic(ctx.get(), 1.0f);
    EXPECT_EQ(ggml_v1_opt(ctx.get(), p, armijo.f), GGML_V1_OPT_OK);

    // Started at the minimum: the gradient is zero, no line search.
    quadratic at_min = make_quadratic(ctx.get(), 0.0f);
    for (int i = 0; i < 6; ++i) {
        ggml_v1_set_f32_1d(at_min.x, i, 0.5f * static_cast<float>(i) - 1.0f);
    }
    EXPECT_EQ(ggml_v1_opt(ctx.get(), quiet(GGML_V1_OPT_LBFGS), at_min.f), GGML_V1_OPT_OK);

    // A line search that may only try once and never decreases enough.
    quadratic far = make_quadratic(ctx.get(), 50.0f);
    p             = quiet(GGML_V1_OPT_LBFGS);
    p.lbfgs_max_trials = 1;
    p.lbfgs_decrease   = 0.75f;
    p.lbfgs_curvature  = 0.9f;
    const ggml_v1_opt_result r = ggml_v1_opt(ctx.get(), p, far.f);
    EXPECT_TRUE(r == GGML_V1_OPT_OK || r == GGML_V1_LINESEARCH_TOO_MANY_TRIALS) << r;
}

// |x0| + |x1| from (5, -3) with the sufficient-decrease search alone: every accepted step stays on
// one linear piece, so y = 0 and no pair has curvature (y.s = 0). Such pairs define no update:
// the direction stays -g = (-1, 1) at step 1, where using them divided 0 by 0 and left every
// parameter NaN. The first search takes the step 1/|d| = 1/sqrt(2), the next one a step of 1.
TEST(V1Opt, LbfgsLeavesOutPairsWithoutCurvature) {
    auto             ctx = make_v1_context(8 << 20);
    ggml_v1_tensor * x   = ggml_v1_new_tensor_1d(ctx.get(), GGML_V1_TYPE_F32, 2);
    ggml_v1_set_f32_1d(x, 0, 5.0f);
    ggml_v1_set_f32_1d(x, 1, -3.0f);
    ggml_v1_set_param(ctx.get(), x);
    ggml_v1_tensor * f = ggml_v1_sum(ctx.get(), ggml_v1_abs(ctx.get(), x));

    ggml_v1_opt_params p = quiet(GGML_V1_OPT_LBFGS);
    p.lbfgs_linesearch   = GGML_V1_LINESEARCH_ARMIJO;
    p.lbfgs_iterations   = 2;
    EXPECT_EQ(ggml_v1_opt(ctx.get(), p, f), GGML_V1_OPT_NOT_CONVERGED);
    const float r = 1.0f / std::sqrt(2.0f);
    EXPECT_NEAR(ggml_v1_get_f32_1d(x, 0), 4.0f - r, 1e-5f);
    EXPECT_NEAR(ggml_v1_get_f32_1d(x, 1), -2.0f + r, 1e-5f);

    // Run on to the kink: the loss comes down to near 0 and stays a number.
    ggml_v1_set_f32_1d(x, 0, 5.0f);
    ggml_v1_set_f32_1d(x, 1, -3.0f);
    p.lbfgs_iterations = 100;
    ggml_v1_opt(ctx.get(), p, f);
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(ggml_v1_get_f32_1d(x, i), 0.0f, 1e-3f) << i;
}

// L-BFGS with the sufficient-decrease search alone, from the classic start (-1.2, 1) of the
// Rosenbrock valley to its minimum (1, 1). Such a search does not keep y.s positive; a pair without
// curvature is left out of the recursion, where using it gave a direction that does not descend.
TEST(V1Opt, LbfgsArmijoFindsTheRosenbrockMinimum) {
    auto                 ctx = make_v1_context(8 << 20);
    const rosenbrock     r   = make_rosenbrock(ctx.get());
    ggml_v1_opt_params   p   = quiet(GGML_V1_OPT_LBFGS);
    p.lbfgs_linesearch       = GGML_V1_LINESEARCH_ARMIJO;
    EXPECT_EQ(ggml_v1_opt(ctx.get(), p, r.f), GGML_V1_OPT_OK);
    EXPECT_NEAR(ggml_v1_get_f32_1d(r.a, 0), 1.0f, 1e-3f);
    EXPECT_NEAR(ggml_v1_get_f32_1d(r.b, 0), 1.0f, 2e-3f);
}

// x - 2 sqrt(x) from x = 5, minimum at 1, under both line-search kinds: the second direction
// overshoots into x < 0, where the loss is not a number. That is no sufficient decrease, so the
// step shrinks back into the domain; taking it as one ended on a parameter that is not a number.
TEST(V1Opt, LbfgsLineSearchRejectsALossThatIsNotANumber) {
    for (ggml_v1_linesearch kind : { GGML_V1_LINESEARCH_ARMIJO, GGML_V1_LINESEARCH_WOLFE }) {
        auto              ctx = make_v1_context(8 << 20);
        ggml_v1_context * c   = ctx.get();
        ggml_v1_tensor *  x   = ggml_v1_new_f32(c, 5.0f);
        ggml_v1_set_param(c, x);
        ggml_v1_tensor * f = ggml_v1_sub(c, ggml_v1_sub(c, x, ggml_v1_sqrt(c, x)), ggml_v1_sqrt(c, x));

        ggml_v1_opt_params p = quiet(GGML_V1_OPT_LBFGS);
        p.lbfgs_linesearch   = kind;
        EXPECT_EQ(ggml_v1_opt(c, p, f), GGML_V1_OPT_OK) << kind;
        EXPECT_NEAR(ggml_v1_get_f32_1d(x, 0), 1.0f, 1e-3f) << kind;
    }
}

TEST(V1Opt, DumpsTheGraphsIntoTheWorkingFolder) {
    const auto before = std::filesystem::current_path();
    const auto dir    = std::filesystem::path(testing::TempDir()) / ("v1-opt-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    auto               ctx = make_v1_context(8 << 20);
    quadratic          q   = make_quadratic(ctx.get(), 1.0f);
    ggml_v1_opt_params p   = ggml_v1_opt_default_params(GGML_V1_OPT_LBFGS);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_v1_opt(ctx.get(), p, q.f), GGML_V1_OPT_OK);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::filesystem::exists(dir / "opt-forward.dot"));
    EXPECT_TRUE(std::filesystem::exists(dir / "opt-backward.dot"));
    EXPECT_NE(out.find("=== GRAPH ==="), std::string::npos);
    std::filesystem::current_path(before);
    std::filesystem::remove_all(dir);
}

// Refused settings stop before any evaluation, and the drawings still follow. The arena starts as
// all-ones bytes (each float a NaN), as memory left by earlier work may: the loss's one-element
// gradient, drawn with its value, must read as zero all the same.
TEST(V1Opt, DrawingsOfARefusedRunShowZeroGradients) {
    const auto before = std::filesystem::current_path();
    const auto dir    = std::filesystem::path(testing::TempDir()) / ("v1-opt-refused-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    std::vector<uint8_t> arena(8 << 20, 0xff);
    auto                 ctx = make_v1_context(arena.size(), arena.data());
    quadratic            q   = make_quadratic(ctx.get(), 1.0f);
    ggml_v1_opt_params   p   = ggml_v1_opt_default_params(GGML_V1_OPT_LBFGS);
    p.lbfgs_curvature        = p.lbfgs_decrease;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ggml_v1_opt(ctx.get(), p, q.f), GGML_V1_OPT_BAD_CURVATURE);
    testing::internal::GetCapturedStdout();
    std::ifstream     in(dir / "opt-backward.dot");
    std::stringstream dot;
    dot << in.rdbuf();
    std::filesystem::current_path(before);
    std::filesystem::remove_all(dir);
    EXPECT_NE(dot.str().find("label=\"<x>0.0e+00\"; ]"), std::string::npos);
    EXPECT_EQ(dot.str().find("nan"), std::string::npos);
}

using V1OptDeathTest = testing::Test;

TEST_F(V1OptDeathTest, SeventeenParametersStop) {
    auto             ctx = make_v1_context(8 << 20);
    ggml_v1_tensor * f   = nullptr;
    for (int i = 0; i < 17; ++i) {
        ggml_v1_tensor * x = ggml_v1_new_tensor_1d(ctx.get(), GGML_V1_TYPE_F32, 1);
        ggml_v1_set_param(ctx.get(), x);
        f = f == nullptr ? ggml_v1_sqr(ctx.get(), x) : ggml_v1_add(ctx.get(), f, ggml_v1_sqr(ctx.get(), x));
    }
    EXPECT_DEATH(ggml_v1_opt(ctx.get(), quiet(GGML_V1_OPT_ADAM), f), "np < GGML_V1_MAX_PARAMS");
}

} // namespace
