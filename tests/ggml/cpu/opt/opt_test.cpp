// Optimisers on small problems: Adam and L-BFGS fit a least-squares problem whose solution comes
// from the normal equations; the callback, gradient accumulation, weight decay, cancellation, the
// L-BFGS settings checks and line-search failure, and the default drawings in the working directory.
#include "opt/opt-impl.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int K = 3; // unknowns
constexpr int M = 8; // equations

// f = |A x - b|^2 with A {K, M} (row j of A is equation j) and b {M}.
class LeastSquares : public ::testing::Test {
protected:
    void SetUp() override {
        ctx = ggml_init({32u << 20, nullptr, false});
        ASSERT_NE(ctx, nullptr);
        a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, M);
        b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, M, 1);
        for (int j = 0; j < M; ++j) {
            for (int i = 0; i < K; ++i) {
                A[j][i] = std::sin(1.3 * j + 0.7 * i) + (i == j % K ? 1.0 : 0.0);
                ggml_set_f32_1d(a, j * K + i, (float) A[j][i]);
            }
            B[j] = std::cos(0.9 * j);
            ggml_set_f32_1d(b, j, (float) B[j]);
        }
        x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, 1);
        ggml_set_zero(x);
        ggml_set_name(x, "x");
        ggml_set_param(ctx, x);
        f = ggml_sum(ctx, ggml_sqr(ctx, ggml_sub(ctx, ggml_mul_mat(ctx, a, x), b)));
        solve();
    }
    void TearDown() override { ggml_free(ctx); }

    // The normal equations A^T A x = A^T b by Gaussian elimination, in double precision.
    void solve() {
        double n[K][K + 1] = {};
        for (int r = 0; r < K; ++r) {
            for (int c = 0; c < K; ++c) {
                for (int j = 0; j < M; ++j) n[r][c] += A[j][r] * A[j][c];
            }
            for (int j = 0; j < M; ++j) n[r][K] += A[j][r] * B[j];
        }
        for (int p = 0; p < K; ++p) {
            for (int r = p + 1; r < K; ++r) {
                const double q = n[r][p] / n[p][p];
                for (int c = p; c <= K; ++c) n[r][c] -= q * n[p][c];
            }
        }
        for (int r = K - 1; r >= 0; --r) {
            double s = n[r][K];
            for (int c = r + 1; c < K; ++c) s -= n[r][c] * solution[c];
            solution[r] = s / n[r][r];
        }
    }

    void expect_solved(double tol) {
        for (int i = 0; i < K; ++i) EXPECT_NEAR(ggml_get_f32_1d(x, i), solution[i], tol) << i;
    }

    static ggml_opt_params quiet(ggml_opt_type type) {
        ggml_opt_params p = ggml_opt_default_params(type);
        p.print_forward_graph  = false;
        p.print_backward_graph = false;
        return p;
    }

    // The forward and backward graphs, as ggml_opt_resume builds them.
    void build_graphs() {
        gf = ggml_new_graph_custom(ctx, GGML_DEFAULT_GRAPH_SIZE, true);
        ggml_build_forward_expand(gf, f);
        gb = ggml_graph_dup(ctx, gf);
        ggml_build_backward_expand(ctx, gf, gb, true);
    }

    ggml_context * ctx = nullptr;
    ggml_tensor *  a = nullptr;
    ggml_tensor *  b = nullptr;
    ggml_tensor *  x = nullptr;
    ggml_tensor *  f = nullptr;
    ggml_cgraph *  gf = nullptr;
    ggml_cgraph *  gb = nullptr;
    double         A[M][K];
    double         B[M];
    double         solution[K];
};

TEST_F(LeastSquares, AdamFits) {
    ggml_opt_params p = quiet(GGML_OPT_TYPE_ADAM);
    p.adam.alpha  = 0.05f;
    p.adam.n_iter = 2000;
    const ggml_opt_result r = ggml_opt(ctx, p, f);
    EXPECT_TRUE(r == GGML_OPT_RESULT_OK || r == GGML_OPT_RESULT_NOT_CONVERGED) << r;
    expect_solved(2e-2);
}

TEST_F(LeastSquares, LbfgsFits) {
    EXPECT_EQ(ggml_opt(ctx, quiet(GGML_OPT_TYPE_LBFGS), f), GGML_OPT_RESULT_OK);
    expect_solved(1e-3);
}

TEST_F(LeastSquares, OwnContextWhenNoneIsGiven) {
    EXPECT_EQ(ggml_opt(nullptr, quiet(GGML_OPT_TYPE_LBFGS), f), GGML_OPT_RESULT_OK);
    expect_solved(1e-3);
}

TEST_F(LeastSquares, ResumedAdamContinuesItsIterations) {
    build_graphs();
    ggml_opt_params p = quiet(GGML_OPT_TYPE_ADAM);
    p.adam.alpha  = 0.05f;
    p.adam.n_iter = 10;
    p.adam.eps_f  = 0.0f;
    ggml_opt_context opt;
    ggml_opt_init(ctx, &opt, p, 0);
    EXPECT_EQ(ggml_opt_resume_g(ctx, &opt, f, gf, gb, nullptr, nullptr), GGML_OPT_RESULT_NOT_CONVERGED);
    EXPECT_EQ(opt.iter, 10);
    EXPECT_EQ(opt.nx, K);
    EXPECT_LT(opt.loss_after, opt.loss_before);
    const float after_first = opt.loss_after;
    EXPECT_EQ(ggml_opt_resume_g(ctx, &opt, f, gf, gb, nullptr, nullptr), GGML_OPT_RESULT_NOT_CONVERGED);
    EXPECT_EQ(opt.iter, 20);
    EXPECT_FLOAT_EQ(opt.loss_before, after_first);
}

struct Calls {
    std::vector<int> accum_steps;
    int              cancel_at = -1;
    ggml_tensor *    scale = nullptr; // set to accum_step + 1 before each evaluation
    ggml_tensor *    bump = nullptr;  // grows by 1000 with every evaluation
};

void record(void * data, int accum_step, float * sched, bool * cancel) {
    GGML_UNUSED(sched);
    Calls * c = (Calls *) data;
    c->accum_steps.push_back(accum_step);
    if (c->scale) ggml_set_f32_1d(c->scale, 0, (float) (accum_step + 1));
    if (c->bump) ggml_set_f32_1d(c->bump, 0, ggml_get_f32_1d(c->bump, 0) + 1000.0f);
    if ((int) c->accum_steps.size() - 1 == c->cancel_at) *cancel = true;
}

TEST_F(LeastSquares, AdamWithoutIterationsEvaluatesOnce) {
    build_graphs();
    ggml_opt_params p = quiet(GGML_OPT_TYPE_ADAM);
    p.adam.n_iter = 0;
    ggml_opt_context opt;
    ggml_opt_init(ctx, &opt, p, 0);
    Calls calls;
    EXPECT_EQ(ggml_opt_resume_g(ctx, &opt, f, gf, gb, record, &calls), GGML_OPT_RESULT_NOT_CONVERGED);
    EXPECT_EQ(calls.accum_steps.size(), 1u);
}

TEST_F(LeastSquares, CancelStopsAtOnce) {
    build_graphs();
    for (ggml_opt_type type : {GGML_OPT_TYPE_ADAM, GGML_OPT_TYPE_LBFGS}) {
        ggml_opt_context opt;
        ggml_opt_init(ctx, &opt, quiet(type), 0);
        Calls calls;
        calls.cancel_at = 2;
        EXPECT_EQ(ggml_opt_resume_g(ctx, &opt, f, gf, gb, record, &calls), GGML_OPT_RESULT_CANCEL) << type;
        EXPECT_EQ(calls.accum_steps.size(), 3u) << type;
    }
}

// f = s * |x|^2 with s = accum_step + 1: the averaged loss is 2.5 |x|^2, the gradient 5 x.
TEST(Opt, GradientAccumulationAverages) {
    ggml_context * ctx = ggml_init({8u << 20, nullptr, false});
    ASSERT_NE(ctx, nullptr);
    ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
    ggml_set_f32_1d(x, 0, 1.0f);
    ggml_set_f32_1d(x, 1, -2.0f);
    ggml_set_param(ctx, x);
    ggml_tensor * s = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    ggml_tensor * f = ggml_sum(ctx, ggml_scale(ctx, ggml_mul(ctx, ggml_sqr(ctx, x), ggml_repeat(ctx, s, x)), 1.0f));
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 256, true);
    ggml_build_forward_expand(gf, f);
    ggml_cgraph * gb = ggml_graph_dup(ctx, gf);
    ggml_build_backward_expand(ctx, gf, gb, true);

    ggml_opt_params p = ggml_opt_default_params(GGML_OPT_TYPE_ADAM);
    p.print_forward_graph = p.print_backward_graph = false;
    p.n_gradient_accumulation = 4;
    p.adam.n_iter = 0;
    ggml_opt_context opt;
    ggml_opt_init(ctx, &opt, p, 0);
    Calls calls;
    calls.scale = s;
    EXPECT_EQ(ggml_opt_resume_g(ctx, &opt, f, gf, gb, record, &calls), GGML_OPT_RESULT_NOT_CONVERGED);
    EXPECT_EQ(calls.accum_steps, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_FLOAT_EQ(opt.loss_before, 2.5f * 5.0f);
    EXPECT_FLOAT_EQ(ggml_get_f32_1d(opt.adam.g, 0), 5.0f);
    EXPECT_FLOAT_EQ(ggml_get_f32_1d(opt.adam.g, 1), -10.0f);
    ggml_free(ctx);
}

// With a zero gradient only the decay moves a parameter: the matrix shrinks, the vector does not.
TEST(Opt, WeightDecaySkipsOneDimensionalParameters) {
    ggml_context * ctx = ggml_init({8u << 20, nullptr, false});
    ASSERT_NE(ctx, nullptr);
    ggml_tensor * w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 2);
    ggml_tensor * v = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
    ggml_set_f32(w, 2.0f);
    ggml_set_f32(v, 2.0f);
    ggml_set_param(ctx, w);
    ggml_set_param(ctx, v);
    ggml_tensor * zw = ggml_dup_tensor(ctx, w);
    ggml_tensor * zv = ggml_dup_tensor(ctx, v);
    ggml_set_zero(zw);
    ggml_set_zero(zv);
    ggml_tensor * f = ggml_add(ctx, ggml_sum(ctx, ggml_mul(ctx, w, zw)), ggml_sum(ctx, ggml_mul(ctx, v, zv)));

    ggml_opt_params p = ggml_opt_default_params(GGML_OPT_TYPE_ADAM);
    p.print_forward_graph = p.print_backward_graph = false;
    p.adam.n_iter = 1;
    p.adam.alpha  = 0.5f;
    p.adam.decay  = 0.1f;
    EXPECT_EQ(ggml_opt(ctx, p, f), GGML_OPT_RESULT_NOT_CONVERGED);
    EXPECT_FLOAT_EQ(ggml_get_f32_1d(w, 0), 2.0f * (1.0f - 0.1f * 0.5f));
    EXPECT_FLOAT_EQ(ggml_get_f32_1d(v, 0), 2.0f);
    ggml_free(ctx);
}

TEST_F(LeastSquares, InvalidWolfeSettingsAreRefusedBeforeAnyEvaluation) {
    build_graphs();
    ggml_opt_params p = quiet(GGML_OPT_TYPE_LBFGS);
    p.lbfgs.linesearch = GGML_LINESEARCH_WOLFE;
    p.lbfgs.wolfe      = 0.5f;
    p.lbfgs.ftol       = 0.6f;
    ggml_opt_context opt;
    ggml_opt_init(ctx, &opt, p, 0);
    Calls calls;
    EXPECT_EQ(ggml_opt_resume_g(ctx, &opt, f, gf, gb, record, &calls), GGML_OPT_RESULT_INVALID_WOLFE);
    EXPECT_TRUE(calls.accum_steps.empty());

    p.lbfgs.linesearch = GGML_LINESEARCH_ARMIJO; // the curvature coefficient is unused then
    ggml_opt_init(ctx, &opt, p, 0);
    EXPECT_NE(ggml_opt_resume_g(ctx, &opt, f, gf, gb, record, &calls), GGML_OPT_RESULT_INVALID_WOLFE);
    EXPECT_FALSE(calls.accum_steps.empty());
}

TEST_F(LeastSquares, LbfgsAtTheMinimumStaysFresh) {
    for (int i = 0; i < K; ++i) ggml_set_f32_1d(x, i, (float) solution[i]);
    build_graphs();
    ggml_opt_params p = quiet(GGML_OPT_TYPE_LBFGS);
    p.lbfgs.eps = 1e-3f;
    ggml_opt_context opt;
    ggml_opt_init(ctx, &opt, p, 0);
    EXPECT_EQ(ggml_opt_resume_g(ctx, &opt, f, gf, gb, nullptr, nullptr), GGML_OPT_RESULT_OK);
    EXPECT_TRUE(opt.just_initialized);
}

TEST_F(LeastSquares, LbfgsIterationLimit) {
    build_graphs();
    ggml_opt_params p = quiet(GGML_OPT_TYPE_LBFGS);
    p.lbfgs.n_iter = 1;
    p.lbfgs.eps    = 0.0f;
    ggml_opt_context opt;
    ggml_opt_init(ctx, &opt, p, 0);
    Calls calls;
    EXPECT_EQ(ggml_opt_resume_g(ctx, &opt, f, gf, gb, record, &calls), GGML_OPT_RESULT_NOT_CONVERGED);
    EXPECT_GE(calls.accum_steps.size(), 3u); // the first evaluation and two line searches
    EXPECT_EQ(opt.lbfgs.k, 2);               // one stored pair
}

// The callback raises the loss by 1000 before every evaluation, so no step gives a sufficient
// decrease: the search halves the step until its 20 evaluations are spent.
TEST_F(LeastSquares, LineSearchRunsOutOfEvaluations) {
    ggml_tensor * bump = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    ggml_set_zero(bump);
    f = ggml_add(ctx, f, bump);
    build_graphs();
    ggml_opt_context opt;
    ggml_opt_init(ctx, &opt, quiet(GGML_OPT_TYPE_LBFGS), 0);
    Calls calls;
    calls.bump = bump;
    EXPECT_EQ(ggml_opt_resume_g(ctx, &opt, f, gf, gb, record, &calls), GGML_LINESEARCH_MAXIMUM_ITERATIONS);
    EXPECT_EQ(calls.accum_steps.size(), 21u);
    for (int i = 0; i < K; ++i) EXPECT_EQ(ggml_get_f32_1d(opt.lbfgs.x, i), 0.0f) << "restored to the start";
}

TEST_F(LeastSquares, NoRoomForTheWorkBufferFailsCleanly) {
    build_graphs();
    ggml_context * tiny = ggml_init({16, nullptr, true});
    ASSERT_NE(tiny, nullptr);
    ggml_opt_context opt;
    ggml_opt_init(ctx, &opt, quiet(GGML_OPT_TYPE_ADAM), K);
    Calls calls;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ggml_opt_resume_g(tiny, &opt, f, gf, gb, record, &calls), GGML_OPT_RESULT_NO_CONTEXT);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("not enough space"), std::string::npos) << err;
    EXPECT_TRUE(calls.accum_steps.empty());
    ggml_free(tiny);
}

// A context without room for the state tensors is refused like one without room for the work
// buffer: Adam's state is made in the context given to ggml_opt_init, L-BFGS's in the run's.
TEST_F(LeastSquares, NoRoomForTheStateFailsCleanly) {
    build_graphs();
    ggml_context * tiny = ggml_init({16, nullptr, true});
    ASSERT_NE(tiny, nullptr);
    for (ggml_opt_type type : {GGML_OPT_TYPE_ADAM, GGML_OPT_TYPE_LBFGS}) {
        ggml_opt_context opt;
        Calls            calls;
        ::testing::internal::CaptureStderr();
        ggml_opt_result r;
        if (type == GGML_OPT_TYPE_ADAM) {
            ggml_opt_init(tiny, &opt, quiet(type), K);
            EXPECT_EQ(opt.adam.g, nullptr);
            r = ggml_opt_resume_g(ctx, &opt, f, gf, gb, record, &calls);
        } else {
            ggml_opt_init(ctx, &opt, quiet(type), 0);
            r = ggml_opt_resume_g(tiny, &opt, f, gf, gb, record, &calls);
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, GGML_OPT_RESULT_NO_CONTEXT) << type;
        EXPECT_NE(err.find("not enough space"), std::string::npos) << err;
        EXPECT_TRUE(calls.accum_steps.empty()) << type;
    }
    ggml_free(tiny);
}

// The delta-based test over a window of `past` losses: a tolerance every change passes stops the
// run at the first iteration whose loss has a partner `past` steps back; a zero tolerance never
// stops it. Adam's window counts iterations from the run's first (iter0 + t), L-BFGS's from k = 1.
TEST_F(LeastSquares, PastWindowStopsWhenTheChangeIsBelowDelta) {
    build_graphs();
    for (ggml_opt_type type : {GGML_OPT_TYPE_ADAM, GGML_OPT_TYPE_LBFGS}) {
        for (float delta : {1e30f, 0.0f}) {
            ggml_opt_params p = quiet(type);
            p.past               = 2;
            p.delta              = delta;
            p.max_no_improvement = 0;
            p.adam.alpha         = 0.05f;
            p.adam.n_iter        = 10;
            p.adam.eps_f         = 0.0f;
            p.lbfgs.n_iter       = 1;
            ggml_set_zero(x);
            ggml_opt_context opt;
            ggml_opt_init(ctx, &opt, p, 0);
            const ggml_opt_result r = ggml_opt_resume_g(ctx, &opt, f, gf, gb, nullptr, nullptr);
            if (delta > 0.0f) {
                EXPECT_EQ(r, GGML_OPT_RESULT_OK) << type;
                if (type == GGML_OPT_TYPE_ADAM) {
                    EXPECT_EQ(opt.iter, 3); // iterations 0 and 1 fill the window, 2 compares
                } else {
                    EXPECT_EQ(opt.lbfgs.k, 2); // k = 1 fills the window, k = 2 compares
                }
            } else {
                EXPECT_EQ(r, GGML_OPT_RESULT_NOT_CONVERGED) << type;
                if (type == GGML_OPT_TYPE_ADAM) {
                    EXPECT_EQ(opt.iter, 10);
                }
            }
            EXPECT_LT(opt.loss_after, opt.loss_before) << type;
        }
    }
}

// Without a context the state gets one of its own, large enough for every state tensor.
TEST_F(LeastSquares, InitWithoutAContextSizesItsOwn) {
    build_graphs();
    for (ggml_opt_type type : {GGML_OPT_TYPE_ADAM, GGML_OPT_TYPE_LBFGS}) {
        for (int past : {0, 5}) {
            ggml_opt_params p = quiet(type);
            p.past        = past;
            p.adam.n_iter = 3;
            ggml_set_zero(x);
            ggml_opt_context opt;
            ggml_opt_init(nullptr, &opt, p, K);
            ASSERT_NE(opt.ctx, nullptr) << type << " past " << past;
            const ggml_opt_result r = ggml_opt_resume_g(ctx, &opt, f, gf, gb, nullptr, nullptr);
            EXPECT_TRUE(r == GGML_OPT_RESULT_OK || r == GGML_OPT_RESULT_NOT_CONVERGED) << r;
            EXPECT_LT(opt.loss_after, opt.loss_before) << type << " past " << past;
            ggml_free(opt.ctx);
        }
    }
}

TEST(OptDeath, LossWithoutParametersStops) {
    EXPECT_DEATH({
        ggml_context * ctx = ggml_init({8u << 20, nullptr, false});
        ggml_tensor * c = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
        ggml_set_zero(c);
        ggml_opt_params p = ggml_opt_default_params(GGML_OPT_TYPE_ADAM);
        p.print_forward_graph = p.print_backward_graph = false;
        ggml_tensor * f = ggml_sum(ctx, c);
        ggml_cgraph * gf = ggml_new_graph_custom(ctx, 64, true);
        ggml_build_forward_expand(gf, f);
        ggml_opt_context opt;
        ggml_opt_init(ctx, &opt, p, 0);
        ggml_opt_resume_g(ctx, &opt, f, gf, ggml_graph_dup(ctx, gf), nullptr, nullptr);
    }, "the loss has no gradient");
}

TEST(Opt, Defaults) {
    const ggml_opt_params adam = ggml_opt_default_params(GGML_OPT_TYPE_ADAM);
    const ggml_opt_params lbfgs = ggml_opt_default_params(GGML_OPT_TYPE_LBFGS);
    EXPECT_EQ(adam.max_no_improvement, 100);
    EXPECT_EQ(lbfgs.max_no_improvement, 0);
    EXPECT_TRUE(adam.print_forward_graph && adam.print_backward_graph);
    EXPECT_TRUE(lbfgs.print_forward_graph && lbfgs.print_backward_graph);
    EXPECT_EQ(adam.adam.n_iter, 10000);
    EXPECT_FLOAT_EQ(adam.adam.alpha, 0.001f);
    EXPECT_EQ(adam.lbfgs.m, 0);
    EXPECT_EQ(lbfgs.lbfgs.m, 6);
    EXPECT_EQ(lbfgs.lbfgs.linesearch, GGML_LINESEARCH_WOLFE);
    EXPECT_EQ(lbfgs.adam.n_iter, 0);
}

// A default run draws both graphs into the working directory (here a fresh temporary one).
TEST_F(LeastSquares, DefaultRunDrawsIntoTheWorkingDirectory) {
    char old_dir[4096];
    ASSERT_NE(getcwd(old_dir, sizeof(old_dir)), nullptr);
    std::string dir = ::testing::TempDir() + "qlfn_opt_XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);

    ggml_opt_params p = ggml_opt_default_params(GGML_OPT_TYPE_ADAM);
    p.adam.n_iter = 1;
    ::testing::internal::CaptureStdout();
    ggml_opt(ctx, p, f);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("=== GRAPH ==="), std::string::npos);

    for (const char * name : {"opt-forward.dot", "opt-backward.dot"}) {
        FILE * fp = fopen(name, "r");
        EXPECT_NE(fp, nullptr) << name;
        if (fp) fclose(fp);
        std::remove(name);
    }
    ASSERT_EQ(chdir(old_dir), 0);
    rmdir(dir.c_str());
}

} // namespace

namespace {

// Two Adam steps on f = sum((x - c)^2) against the update written out in scalar arithmetic:
// clipped gradient, bias-corrected moments, the schedule on rate and decay, decoupled decay.
TEST(Opt, AdamStepsMatchTheScalarUpdate) {
    ggml_context * ctx = ggml_init({8u << 20, nullptr, false});
    ASSERT_NE(ctx, nullptr);
    const float x0[3] = {0.5f, -1.0f, 2.0f};
    const float c0[3] = {1.5f, 0.25f, -1.0f};
    ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
    ggml_tensor * c = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
    for (int i = 0; i < 3; ++i) {
        ggml_set_f32_1d(x, i, x0[i]);
        ggml_set_f32_1d(c, i, c0[i]);
    }
    ggml_set_param(ctx, x);
    ggml_tensor * f = ggml_sum(ctx, ggml_sqr(ctx, ggml_sub(ctx, x, c)));

    ggml_opt_params p = ggml_opt_default_params(GGML_OPT_TYPE_ADAM);
    p.print_forward_graph = p.print_backward_graph = false;
    p.max_no_improvement  = 0;
    p.adam.n_iter         = 2;
    p.adam.eps_f          = 0.0f; // no convergence test ends the two steps
    p.adam.alpha          = 0.1f;
    p.adam.sched          = 0.5f;
    p.adam.decay          = 0.2f;
    p.adam.decay_min_ndim = 1;
    p.adam.gclip          = 1.0f;
    EXPECT_EQ(ggml_opt(ctx, p, f), GGML_OPT_RESULT_NOT_CONVERGED);

    float xs[3], m[3] = {}, v[3] = {};
    for (int i = 0; i < 3; ++i) xs[i] = x0[i];
    for (int iter = 1; iter <= 2; ++iter) {
        float g[3];
        double sum = 0.0;
        for (int i = 0; i < 3; ++i) {
            g[i] = 2.0f * (xs[i] - c0[i]);
            sum += (double) g[i] * g[i];
        }
        const float gnorm  = std::sqrt(sum) > 1.0 ? (float) (1.0 / std::sqrt(sum)) : 1.0f;
        const float beta1h = 0.1f * 0.5f / (1.0f - std::pow(0.9f, (float) iter));
        const float beta2h = 1.0f / (1.0f - std::pow(0.999f, (float) iter));
        const float keep   = 1.0f - 0.2f * 0.1f * 0.5f;
        for (int i = 0; i < 3; ++i) {
            const float gi = g[i] * gnorm;
            m[i]  = m[i] * 0.9f + gi * (1.0f - 0.9f);
            v[i]  = v[i] * 0.999f + gi * gi * (1.0f - 0.999f);
            xs[i] = xs[i] * keep - (m[i] * beta1h) / (std::sqrt(v[i] * beta2h) + 1e-8f);
        }
    }
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(ggml_get_f32_1d(x, i), xs[i], 1e-6f) << i;
    ggml_free(ctx);
}

// L-BFGS, under every line-search condition, from the classic start (-1.2, 1) of the Rosenbrock
// valley reaches its minimum (1, 1). Sufficient decrease alone does not keep y.s positive; a pair
// without curvature is left out of the recursion, where using it gave a direction that does not
// descend and ended the run far from the minimum.
TEST(Opt, LbfgsFindsTheRosenbrockMinimum) {
    for (ggml_linesearch kind : {GGML_LINESEARCH_ARMIJO, GGML_LINESEARCH_WOLFE, GGML_LINESEARCH_STRONG_WOLFE}) {
        ggml_context * ctx = ggml_init({32u << 20, nullptr, false});
        ASSERT_NE(ctx, nullptr);
        ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
        ggml_set_f32_1d(x, 0, -1.2f);
        ggml_set_f32_1d(x, 1, 1.0f);
        ggml_set_param(ctx, x);
        ggml_tensor * a   = ggml_view_1d(ctx, x, 1, 0);
        ggml_tensor * b   = ggml_view_1d(ctx, x, 1, sizeof(float));
        ggml_tensor * one = ggml_new_f32(ctx, 1.0f);
        ggml_tensor * f   = ggml_add(ctx, ggml_sqr(ctx, ggml_sub(ctx, one, a)),
                                     ggml_scale(ctx, ggml_sqr(ctx, ggml_sub(ctx, b, ggml_sqr(ctx, a))), 100.0f));

        ggml_opt_params p = ggml_opt_default_params(GGML_OPT_TYPE_LBFGS);
        p.print_forward_graph = p.print_backward_graph = false;
        p.lbfgs.linesearch = kind;
        const ggml_opt_result r = ggml_opt(ctx, p, f);
        EXPECT_EQ(r, GGML_OPT_RESULT_OK) << kind;
        EXPECT_NEAR(ggml_get_f32_1d(x, 0), 1.0f, 1e-3f) << kind;
        EXPECT_NEAR(ggml_get_f32_1d(x, 1), 1.0f, 2e-3f) << kind;
        ggml_free(ctx);
    }
}

// x - log(x) from x = 5, minimum at 1, under every line-search condition: the second direction
// overshoots into x < 0, where the loss is not a number. That is no sufficient decrease, so the
// step shrinks back into the domain; taking it as one ran off to x ~ -1e7 (and, with the
// sufficient-decrease search alone, even reported convergence there).
TEST(Opt, LbfgsLineSearchRejectsALossThatIsNotANumber) {
    for (ggml_linesearch kind : {GGML_LINESEARCH_ARMIJO, GGML_LINESEARCH_WOLFE, GGML_LINESEARCH_STRONG_WOLFE}) {
        ggml_context * ctx = ggml_init({8u << 20, nullptr, false});
        ASSERT_NE(ctx, nullptr);
        ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
        ggml_set_f32_1d(x, 0, 5.0f);
        ggml_set_param(ctx, x);
        ggml_tensor * f = ggml_sum(ctx, ggml_sub(ctx, x, ggml_log(ctx, x)));

        ggml_opt_params p = ggml_opt_default_params(GGML_OPT_TYPE_LBFGS);
        p.print_forward_graph = p.print_backward_graph = false;
        p.lbfgs.linesearch = kind;
        EXPECT_EQ(ggml_opt(ctx, p, f), GGML_OPT_RESULT_OK) << kind;
        EXPECT_NEAR(ggml_get_f32_1d(x, 0), 1.0f, 1e-3f) << kind;
        ggml_free(ctx);
    }
}

// (x - 3)^2 from x = 0, worked by hand: the first search accepts x = 1 at the step 1/|d| = 1/6
// (Wolfe holds: slope -24 against 0.9 * -36), the pair s = 1, y = 2 turns d = 4 into d = 2, and the
// second search lands on x = 3 at step 1 with a zero gradient. Three evaluations in all.
TEST(Opt, LbfgsWorkedExampleOnAParabola) {
    ggml_context * ctx = ggml_init({8u << 20, nullptr, false});
    ASSERT_NE(ctx, nullptr);
    ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    ggml_set_f32(x, 0.0f);
    ggml_set_param(ctx, x);
    ggml_tensor * f = ggml_sum(ctx, ggml_sqr(ctx, ggml_sub(ctx, x, ggml_new_f32(ctx, 3.0f))));
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 64, true);
    ggml_build_forward_expand(gf, f);
    ggml_cgraph * gb = ggml_graph_dup(ctx, gf);
    ggml_build_backward_expand(ctx, gf, gb, true);

    ggml_opt_params p = ggml_opt_default_params(GGML_OPT_TYPE_LBFGS);
    p.print_forward_graph = p.print_backward_graph = false;
    ggml_opt_context opt;
    ggml_opt_init(ctx, &opt, p, 0);
    Calls calls;
    EXPECT_EQ(ggml_opt_resume_g(ctx, &opt, f, gf, gb, record, &calls), GGML_OPT_RESULT_OK);
    EXPECT_EQ(calls.accum_steps.size(), 3u);
    EXPECT_FLOAT_EQ(ggml_get_f32_1d(x, 0), 3.0f);
    EXPECT_FLOAT_EQ(opt.loss_before, 9.0f);
    EXPECT_FLOAT_EQ(opt.loss_after, 0.0f);
    EXPECT_EQ(opt.lbfgs.k, 2);
    EXPECT_FLOAT_EQ(opt.lbfgs.step, 1.0f);
    ggml_free(ctx);
}

} // namespace

namespace {

// |x0| + |x1| from (5, -3) with the sufficient-decrease search alone: every accepted step stays on
// one linear piece, so y = 0 and no pair has curvature (y.s = 0). Such pairs define no update:
// the direction stays -g = (-1, 1) at step 1, where using them divided 0 by 0 and left every
// parameter NaN. The first search takes the step 1/|d| = 1/sqrt(2), the next two a step of 1.
TEST(Opt, LbfgsLeavesOutPairsWithoutCurvature) {
    ggml_context * ctx = ggml_init({8u << 20, nullptr, false});
    ASSERT_NE(ctx, nullptr);
    ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
    ggml_set_f32_1d(x, 0, 5.0f);
    ggml_set_f32_1d(x, 1, -3.0f);
    ggml_set_param(ctx, x);
    ggml_tensor * f = ggml_sum(ctx, ggml_abs(ctx, x));

    ggml_opt_params p = ggml_opt_default_params(GGML_OPT_TYPE_LBFGS);
    p.print_forward_graph = p.print_backward_graph = false;
    p.lbfgs.linesearch = GGML_LINESEARCH_ARMIJO;
    p.lbfgs.n_iter     = 2;
    EXPECT_EQ(ggml_opt(ctx, p, f), GGML_OPT_RESULT_NOT_CONVERGED);
    const float r = 1.0f / std::sqrt(2.0f);
    EXPECT_NEAR(ggml_get_f32_1d(x, 0), 3.0f - r, 1e-5f);
    EXPECT_NEAR(ggml_get_f32_1d(x, 1), -1.0f + r, 1e-5f);

    // Run on to the kink: the loss comes down to near 0 and stays a number.
    ggml_set_f32_1d(x, 0, 5.0f);
    ggml_set_f32_1d(x, 1, -3.0f);
    p.lbfgs.n_iter = 100;
    ggml_opt(ctx, p, f);
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(ggml_get_f32_1d(x, i), 0.0f, 1e-3f) << i;
    ggml_free(ctx);
}

} // namespace
