// The v3 optimisers: defaults, the checks that end a call before any evaluation, cancellation, and
// the graph dumps of every call.
#include "ggml_v3-impl.h"
#include "v3-test-context.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Each optimiser type fills only its own section: the L-BFGS defaults leave adam.n_iter at 0, and
// the Adam defaults leave lbfgs.m at 0.
TEST(V3Opt, DefaultParameters) {
    const ggml_v3_opt_params l = ggml_v3_opt_default_params(GGML_V3_OPT_TYPE_LBFGS);
    EXPECT_EQ(l.lbfgs.m, 6);
    EXPECT_EQ(l.lbfgs.n_iter, 100);
    EXPECT_EQ(l.lbfgs.max_linesearch, 20);
    EXPECT_EQ(l.lbfgs.eps, 1e-5f);
    EXPECT_EQ(l.lbfgs.ftol, 1e-4f);
    EXPECT_EQ(l.lbfgs.wolfe, 0.9f);
    EXPECT_EQ(l.lbfgs.min_step, 1e-20f);
    EXPECT_EQ(l.lbfgs.max_step, 1e20f);
    EXPECT_EQ(l.lbfgs.linesearch, GGML_V3_LS_WOLFE);
    EXPECT_EQ(l.adam.n_iter, 0);
    EXPECT_EQ(l.adam.alpha, 0.0f);
    EXPECT_EQ(l.max_stalled_iters, 0);
    const ggml_v3_opt_params a = ggml_v3_opt_default_params(GGML_V3_OPT_TYPE_ADAM);
    EXPECT_EQ(a.max_stalled_iters, 100);
    EXPECT_EQ(a.adam.n_iter, 10000);
    EXPECT_EQ(a.adam.decay_min_dims, 2);
    EXPECT_EQ(a.adam.beta2, 0.999f);
    EXPECT_EQ(a.adam.eps, 1e-8f);
    EXPECT_EQ(a.lbfgs.m, 0);
    EXPECT_EQ(a.graph_size, 2048u);
    EXPECT_TRUE(a.dump_forward_graph && a.dump_backward_graph);
    EXPECT_EQ(a.n_accum_steps, 1);
}

// Minimises f = sum(x²) over three values of 2, so f is 12 and each gradient is 4. Any step taken
// would move x, which is why the tests read 2.0 back as proof that nothing was optimised.
class V3OptRun : public testing::Test {
protected:
    v3_context_ptr   ctx = v3_make_context(8 << 20);
    // Both tensors live in the memory of ctx and are valid only as long as it is.
    ggml_v3_tensor * x   = nullptr;
    ggml_v3_tensor * f   = nullptr;

    void SetUp() override {
        x = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 3);
        ggml_v3_set_f32(x, 2.0f);
        // Must precede the building of f: an operation gets a gradient only if one of its inputs
        // already has one.
        ggml_v3_set_param(ctx.get(), x);
        f = ggml_v3_sum(ctx.get(), ggml_v3_sqr(ctx.get(), x));
    }
    // Dumps are on by default, so without this each run would print its graphs and leave dot files
    // in the working directory.
    static ggml_v3_opt_params quiet(ggml_v3_opt_type type) {
        ggml_v3_opt_params p  = ggml_v3_opt_default_params(type);
        p.dump_forward_graph  = false;
        p.dump_backward_graph = false;
        return p;
    }
};

TEST_F(V3OptRun, WolfeCoefficientsAreCheckedBeforeAnything) {
    ggml_v3_opt_params p = quiet(GGML_V3_OPT_TYPE_LBFGS);
    // Equality is the boundary case: with both at 1e-4, wolfe is no longer above ftol and the call
    // is refused.
    p.lbfgs.wolfe        = p.lbfgs.ftol;
    const size_t before  = ggml_v3_used_mem(ctx.get());
    ggml_v3_opt_state opt = {};
    ggml_v3_opt_init(ctx.get(), &opt, p, 0);
    ggml_v3_cgraph * gf = ggml_v3_new_graph_custom(ctx.get(), 64, true);
    ggml_v3_build_forward_expand(gf, f);
    // The backward graph starts as a copy of the forward one, so it computes the values first and
    // then the gradient nodes appended to it.
    ggml_v3_cgraph * gb = ggml_v3_graph_dup(ctx.get(), gf);
    ggml_v3_build_backward_expand(ctx.get(), gf, gb, true);
    // Taken after the state and both graphs are allocated, so any later growth could only come
    // from the resume call.
    const size_t built = ggml_v3_used_mem(ctx.get());
    EXPECT_GT(built, before);
    EXPECT_EQ(ggml_v3_opt_resume_g(ctx.get(), &opt, f, gf, gb, nullptr, nullptr), GGML_V3_OPT_BAD_WOLFE);
    EXPECT_EQ(ggml_v3_used_mem(ctx.get()), built) << "no work buffer was planned";
    EXPECT_EQ(ggml_v3_get_f32_1d(x, 0), 2.0f);
}

// The callback runs before every evaluation: cancelling on its first call changes nothing.
TEST_F(V3OptRun, CancelBeforeTheFirstEvaluationLeavesTheParameters) {
    // Both types share x and f, which works because a cancelled run leaves x at 2; the state and
    // graphs are new each time.
    for (ggml_v3_opt_type type : { GGML_V3_OPT_TYPE_ADAM, GGML_V3_OPT_TYPE_LBFGS }) {
        ggml_v3_opt_state opt = {};
        ggml_v3_opt_init(ctx.get(), &opt, quiet(type), 0);
        ggml_v3_cgraph * gf = ggml_v3_new_graph_custom(ctx.get(), 64, true);
        ggml_v3_build_forward_expand(gf, f);
        ggml_v3_cgraph * gb = ggml_v3_graph_dup(ctx.get(), gf);
        ggml_v3_build_backward_expand(ctx.get(), gf, gb, true);
        int calls = 0;
        // The lambda captures nothing so that it converts to a plain function pointer; the counter
        // travels through the data pointer instead.
        auto cb   = [](void * data, int accum_step, float *, bool * cancel) {
            EXPECT_EQ(accum_step, 0);
            ++*(int *) data;
            *cancel = true;
        };
        EXPECT_EQ(ggml_v3_opt_resume_g(ctx.get(), &opt, f, gf, gb, cb, &calls), GGML_V3_OPT_CANCELLED) << type;
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(ggml_v3_get_f32_1d(x, 1), 2.0f);
        // Init was given 0 parameters, so the 3 can only come from the resume call counting the
        // elements of x.
        EXPECT_EQ(opt.nx, 3) << "the state was set up for the graph's parameters";
    }
}

TEST_F(V3OptRun, NoFreeContextSlot) {
    std::vector<v3_context_ptr> hold;
    // Takes tiny contexts until init returns null. The vector keeps them alive through the call
    // below and frees them at the end, so later tests find free slots again.
    for (ggml_v3_context * c; (c = ggml_v3_init({ 16, nullptr, false })) != nullptr;) {
        hold.emplace_back(c);
    }
    // With a null context the optimiser has to create its own, which fails here.
    EXPECT_EQ(ggml_v3_opt(nullptr, quiet(GGML_V3_OPT_TYPE_ADAM), f), GGML_V3_OPT_NO_CONTEXT);
}

TEST_F(V3OptRun, UnknownTypeOnlyPrintsAndDumps) {
    const std::string dir = testing::TempDir() + "v3-opt-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The dump names are relative, so they land in the current directory; the old one is restored
    // before the temporary one is removed.
    ASSERT_EQ(chdir(dir.c_str()), 0);

    ggml_v3_opt_params p = ggml_v3_opt_default_params(GGML_V3_OPT_TYPE_ADAM);
    ggml_v3_opt_state  opt = {};
    ggml_v3_opt_init(ctx.get(), &opt, p, 0);
    // Changed only after init, so the state is set up for a known type and just the resume call
    // meets the value 7.
    opt.params.type = ggml_v3_opt_type(7);
    testing::internal::CaptureStdout();
    const ggml_v3_opt_result r = ggml_v3_opt_resume(ctx.get(), &opt, f);
    const std::string out = testing::internal::GetCapturedStdout();
    const bool has_forward  = access("opt-forward.dot", F_OK) == 0;
    const bool has_backward = access("opt-backward.dot", F_OK) == 0;
    // rmdir removes only empty directories, so the dumps are probed and deleted first.
    std::remove("opt-forward.dot");
    std::remove("opt-backward.dot");
    ASSERT_EQ(chdir(cwd), 0);
    rmdir(dir.c_str());

    EXPECT_EQ(r, GGML_V3_OPT_OK);
    EXPECT_TRUE(has_forward);
    EXPECT_TRUE(has_backward);
    EXPECT_NE(out.find("=== GRAPH ==="), std::string::npos);
    EXPECT_NE(out.find("dot -Tpng opt-backward.dot"), std::string::npos);
    EXPECT_EQ(ggml_v3_get_f32_1d(x, 0), 2.0f);
}

TEST_F(V3OptRun, LossWithoutGradientIsRefused) {
    ggml_v3_tensor * c = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 3);
    // c was never marked as a parameter, so its sum carries no gradient. The death test runs the
    // call in a child process, and the abort does not end the test program.
    ggml_v3_tensor * g = ggml_v3_sum(ctx.get(), c);
    EXPECT_DEATH(ggml_v3_opt(ctx.get(), quiet(GGML_V3_OPT_TYPE_ADAM), g), "f->grad != NULL");
}

} // namespace
