// v2 graphs: listing order, leaves and nodes, repeated expansion, capacity, the backward pass
// (checked numerically against finite differences), the printout and the Graphviz dump.
#include "abs-diff.h"
#include "test-names.h"
#include "v2-test-context.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// These tests build small v2 graphs in a context that each test gets afresh and inspect them as
// lists, as text or through their numbers. For the numeric ones, run_backward builds the forward
// and backward graphs, seeds the gradient of the scalar and computes, and expect_gradients_match
// then moves each parameter element and recomputes the forward graph alone. Tensors and gradients
// live in ctx, so a returned graph is usable only while the fixture lives. The table of gradient
// cases at the end feeds the same two helpers, once for each way of accumulating gradients.
struct V2Graph : testing::Test {
    v2_context_ptr ctx = make_v2_context(1 << 22);

    // With ne1 left at 1 this gives a single row. Data is not filled in here, so a test that
    // computes must write the values itself.
    ggml_v2_tensor * f32(int64_t ne0, int64_t ne1 = 1) { return ggml_v2_new_tensor_2d(ctx.get(), GGML_V2_TYPE_F32, ne0, ne1); }

    // The forward graph of the scalar f (on one thread), after its backward graph ran once on
    // n_threads: every parameter holds its gradient. With keep the gradients are accumulated in
    // place, as the optimisers build them.
    ggml_v2_cgraph run_backward(ggml_v2_tensor * f, int n_threads, bool keep = false) {
        // The order matters from here on. Building the backward graph with keep replaces the
        // gradient tensors in gf and in f, so the reset and the seed must come after it to reach
        // the tensors that gb writes.
        ggml_v2_cgraph gf = ggml_v2_build_forward(f);
        ggml_v2_cgraph gb = ggml_v2_build_backward(ctx.get(), &gf, keep);
        gf.n_threads      = 1;
        gb.n_threads      = n_threads;
        // Zeroes every gradient of the graph, f's included, because the rules add to what is
        // there. The seed df/df = 1 therefore has to follow the reset; the other way round all the
        // gradients would come out zero.
        ggml_v2_graph_reset(&gf);
        ggml_v2_set_f32(f->grad, 1.0f);
        // gb holds the forward nodes as well, so this one run computes f and then the gradients.
        ggml_v2_graph_compute(ctx.get(), &gb);
        return gf;
    }

    // The gradients the backward pass left in each parameter against central differences of the
    // scalar f (the forward graph gf recomputed h either side), within rel_tol of 1 + |gradient|.
    void expect_gradients_match(ggml_v2_cgraph & gf, ggml_v2_tensor * f, std::initializer_list<ggml_v2_tensor *> params,
                                float h, double rel_tol) {
        for (ggml_v2_tensor * p : params) {
            // A copy taken before any element moves. The recomputations below run only gf, whose
            // nodes do not include the gradient operations.
            const std::vector<float> analytic = values_of(p->grad);
            // Elements are addressed by a flat index, so a parameter must be a contiguous F32
            // tensor. A view with gaps between its rows would be stepped through wrongly.
            float *                  v        = static_cast<float *>(p->data);
            for (int i = 0; i < static_cast<int>(ggml_v2_nelements(p)); ++i) {
                const float keep = v[i];
                // For f = x * x at x = 1 with h = 0.02, up is 1.0404 and down 0.9604, and their
                // difference over 0.04 gives 2, the exact slope.
                v[i]             = keep + h;
                ggml_v2_graph_compute(ctx.get(), &gf);
                const double up = ggml_v2_get_f32_1d(f, 0);
                v[i]            = keep - h;
                ggml_v2_graph_compute(ctx.get(), &gf);
                const double down = ggml_v2_get_f32_1d(f, 0);
                // Put back before the next element, so that only one element at a time is off its
                // value. The nodes of gf, f among them, keep the results of the last shifted run.
                v[i]              = keep;
                const double fd = (up - down) / (2 * h);
                // The 1 in the scale keeps gradients near zero from needing a vanishing error.
                // With rel_tol 0.03 a gradient of 4 may be off by 0.15 and a gradient of 0 by
                // 0.03.
                EXPECT_LE(rel_diff(analytic[i], fd, 1.0 + std::fabs(analytic[i])), rel_tol)
                    << "element " << i << ": " << analytic[i] << " against " << fd;
            }
        }
    }
};

} // namespace

TEST_F(V2Graph, NodesFollowTheirSourcesAndAreListedOnce) {
    ggml_v2_tensor * a   = f32(4);
    ggml_v2_tensor * b   = f32(4);
    // Sources are visited first operand first: t leads to mul, mul to a and then b, which fixes
    // the order of the leaves. The second use of a, directly in t, adds nothing.
    ggml_v2_tensor * mul = ggml_v2_mul(ctx.get(), a, b);
    ggml_v2_tensor * t   = ggml_v2_add(ctx.get(), mul, a);
    ggml_v2_cgraph   gf  = ggml_v2_build_forward(t);
    EXPECT_EQ(gf.n_threads, GGML_V2_DEFAULT_N_THREADS);
    EXPECT_EQ(gf.work, nullptr);
    EXPECT_EQ(gf.work_size, 0u);
    ASSERT_EQ(gf.n_leafs, 2);
    ASSERT_EQ(gf.n_nodes, 2);
    EXPECT_EQ(gf.leafs[0], a);
    EXPECT_EQ(gf.leafs[1], b);
    EXPECT_EQ(gf.nodes[0], mul);
    EXPECT_EQ(gf.nodes[1], t);
    // Tensors already listed are skipped, whether they are the end of the graph or an inner node,
    // so a graph can be expanded repeatedly.
    ggml_v2_build_forward_expand(&gf, t);
    ggml_v2_build_forward_expand(&gf, mul);
    EXPECT_EQ(gf.n_nodes, 2);

    // A graph set to zero is a valid empty one to expand. A tensor with neither an operation nor a
    // gradient counts as a leaf.
    ggml_v2_cgraph leaf_only = {};
    ggml_v2_build_forward_expand(&leaf_only, a);
    EXPECT_EQ(leaf_only.n_leafs, 1);
    EXPECT_EQ(leaf_only.n_nodes, 0);
}

TEST_F(V2Graph, CapacityIsFourThousandNinetySixNodes) {
    ggml_v2_tensor * x = f32(1);
    ggml_v2_cgraph   g = {};
    ggml_v2_tensor * t = x;
    for (int i = 0; i < GGML_V2_MAX_NODES; ++i) {
        t = ggml_v2_neg(ctx.get(), t);
        // Expanding after every step adds exactly one node, since the previous one is already
        // listed, and the walk never has to descend the whole chain. x is a leaf and takes no node
        // slot.
        ggml_v2_build_forward_expand(&g, t);
    }
    EXPECT_EQ(g.n_nodes, GGML_V2_MAX_NODES);
    ggml_v2_tensor * more = ggml_v2_neg(ctx.get(), t);
    // The death test runs the call in a child process, so g stays full and intact in this one.
    EXPECT_DEATH(ggml_v2_build_forward_expand(&g, more), "cgraph->n_nodes < GGML_V2_MAX_NODES");
}

TEST_F(V2Graph, BackwardOfSumOfSquaresEndsWithTheParameterGradient) {
    ggml_v2_tensor * x = f32(3);
    ggml_v2_set_param(ctx.get(), x);
    // The first call gave x its gradient tensor, and a second would replace it, so the library
    // stops. Tests that need a parameter again create a new tensor.
    EXPECT_DEATH(ggml_v2_set_param(ctx.get(), x), "tensor->grad == NULL");
    ggml_v2_tensor * f  = ggml_v2_sum(ctx.get(), ggml_v2_sqr(ctx.get(), x));
    ggml_v2_cgraph   gf = ggml_v2_build_forward(f);
    EXPECT_EQ(gf.nodes[0], x); // a parameter is a node because of its gradient
    ggml_v2_cgraph   gb   = ggml_v2_build_backward(ctx.get(), &gf, false);
    // The gradient nodes are appended behind the forward ones. The rule for the square adds 2 * x
    // * (incoming gradient) to x's gradient, which appears as ADD over SCALE over MUL.
    ggml_v2_tensor * last = gb.nodes[gb.n_nodes - 1];
    EXPECT_EQ(last, x->grad);
    EXPECT_EQ(last->op, GGML_V2_OP_ADD);
    EXPECT_EQ(last->src1->op, GGML_V2_OP_SCALE);
    EXPECT_EQ(last->src1->src0->op, GGML_V2_OP_MUL);

    // Building a graph only records operations, so the input can be written after both graphs
    // exist, as long as it is before the compute.
    float * xs = static_cast<float *>(x->data);
    xs[0]      = 1.0f;
    xs[1]      = -2.0f;
    xs[2]      = 0.5f;
    ggml_v2_graph_reset(&gf);
    ggml_v2_set_f32(f->grad, 1.0f);
    gb.n_threads = 1;
    ggml_v2_graph_compute(ctx.get(), &gb);
    // 1 + 4 + 0.25 = 5.25, and the gradient 2x is 2, -4 and 1.
    EXPECT_FLOAT_EQ(ggml_v2_get_f32_1d(f, 0), 5.25f);
    EXPECT_FLOAT_EQ(ggml_v2_get_f32_1d(x->grad, 0), 2.0f);
    EXPECT_FLOAT_EQ(ggml_v2_get_f32_1d(x->grad, 1), -4.0f);
    EXPECT_FLOAT_EQ(ggml_v2_get_f32_1d(x->grad, 2), 1.0f);
}

TEST_F(V2Graph, KeepDetachesTheForwardGradients) {
    ggml_v2_tensor * x  = f32(3);
    ggml_v2_set_param(ctx.get(), x);
    ggml_v2_tensor * y  = ggml_v2_relu(ctx.get(), x);
    ggml_v2_tensor * f  = ggml_v2_sum(ctx.get(), y);
    ggml_v2_cgraph   gf = ggml_v2_build_forward(f);
    // Remembered before the backward build, which gives f a new gradient tensor when keep is true.
    // Both graphs share the forward node order, so f sits at gf.n_nodes - 1 in either list of
    // gradients.
    ggml_v2_tensor * g0 = f->grad;
    ggml_v2_cgraph   gb = ggml_v2_build_backward(ctx.get(), &gf, true);
    EXPECT_NE(f->grad, g0);
    EXPECT_EQ(gf.grads[gf.n_nodes - 1], f->grad);
    EXPECT_EQ(gb.grads[gf.n_nodes - 1], g0); // the returned graph keeps the earlier ones
}

TEST_F(V2Graph, OperationsWithoutAGradientRuleStop) {
    ggml_v2_tensor * x = f32(3);
    ggml_v2_set_param(ctx.get(), x);
    // The forward graph with GELU builds normally. The stop comes while the backward graph is
    // being built, before anything is computed.
    ggml_v2_cgraph gf = ggml_v2_build_forward(ggml_v2_sum(ctx.get(), ggml_v2_gelu(ctx.get(), x)));
    EXPECT_DEATH(ggml_v2_build_backward(ctx.get(), &gf, false), "GGML_V2_ASSERT: .*: false");
}

// Gradients of a small scalar function of two parameters against central differences.
TEST_F(V2Graph, GradientsMatchFiniteDifferences) {
    ggml_v2_tensor * a = f32(4, 3);
    ggml_v2_tensor * b = f32(4, 3);
    fill_random(a, 1);
    fill_random(b, 2);
    ggml_v2_set_param(ctx.get(), a);
    ggml_v2_set_param(ctx.get(), b);
    // A mix of rules: MUL, DIV, ADD1, SQR, RMS_NORM, transpose and CONT, SCALE, SUM, SUB, REPEAT.
    ggml_v2_tensor * ab  = ggml_v2_mul(ctx.get(), a, b);
    // The denominator is b * b + 1 and so at least 1, which keeps the quotient and its slope
    // bounded whatever b holds.
    ggml_v2_tensor * den = ggml_v2_add1(ctx.get(), ggml_v2_sqr(ctx.get(), b), ggml_v2_new_f32(ctx.get(), 1.0f));
    ggml_v2_tensor * q   = ggml_v2_div(ctx.get(), a, den);
    ggml_v2_tensor * rn  = ggml_v2_rms_norm(ctx.get(), ggml_v2_add(ctx.get(), a, b));
    // The transpose is only a view with swapped strides; CONT packs it, so the gradient has to
    // pass back through both. The term built on it below is 0.25 * b^4 for each element, with
    // slope b^3.
    ggml_v2_tensor * tr  = ggml_v2_cont(ctx.get(), ggml_v2_transpose(ctx.get(), ggml_v2_sqr(ctx.get(), b)));
    // Summing the rows leaves 1 x 3, which repeats four times across to match b. Each element of a
    // thus reaches f through a whole row of products.
    ggml_v2_tensor * row = ggml_v2_repeat(ctx.get(), ggml_v2_sum_rows(ctx.get(), a), b);
    ggml_v2_tensor * f   = ggml_v2_add(
        ctx.get(),
        ggml_v2_add(ctx.get(), ggml_v2_sum(ctx.get(), ggml_v2_mul(ctx.get(), ab, rn)),
                    ggml_v2_sum(ctx.get(), ggml_v2_sub(ctx.get(), q, ggml_v2_mul(ctx.get(), row, b)))),
        ggml_v2_sum(ctx.get(), ggml_v2_scale(ctx.get(), ggml_v2_mul(ctx.get(), tr, tr), ggml_v2_new_f32(ctx.get(), 0.25f))));
    ggml_v2_cgraph   gf  = run_backward(f, 2);

    // Central differences of a single-precision function with h = 1e-2: agreement to about a per
    // cent of the scale.
    expect_gradients_match(gf, f, { a, b }, 1e-2f, 0.01);
}

TEST_F(V2Graph, PrintoutCountsNodesPerOperation) {
    ggml_v2_tensor * a  = f32(4, 2);
    // a is used three times but is listed as one leaf, and the two additions are the two nodes
    // expected below.
    ggml_v2_tensor * t  = ggml_v2_add(ctx.get(), ggml_v2_add(ctx.get(), a, a), a);
    ggml_v2_cgraph   gf = ggml_v2_build_forward(t);
    testing::internal::CaptureStdout();
    ggml_v2_graph_print(&gf);
    const std::string out = testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 can match only there, so this checks that the output
    // starts with the text.
    EXPECT_EQ(out.rfind("=== GRAPH ===\nn_nodes = 2\n", 0), 0u);
    // Never run: zero times, and averages over zero runs (not a number).
    EXPECT_TRUE(testing::internal::RE::PartialMatch(
        out, testing::internal::RE(" -   0: \\[     4,     2,     1\\]              ADD   \\(  0\\) cpu =   0\\.000 / +-?nan ms, wall =   0\\.000 / +-?nan ms\n")))
        << out;
    EXPECT_NE(out.find("n_leafs = 1\n -   0: [     4,     2]     NONE\n"), std::string::npos);
    // The per-operation total counts at least one microsecond for a node, even one that never ran:
    // two ADD nodes make 2 us, printed as 0.002 ms.
    EXPECT_NE(out.find("perf_total_per_op_us[             ADD] =   0.002 ms\n"), std::string::npos);
}

TEST_F(V2Graph, DotDumpColoursAndLabels) {
    ggml_v2_tensor * x = f32(2);
    ggml_v2_set_param(ctx.get(), x);
    ggml_v2_tensor * half = ggml_v2_new_f32(ctx.get(), 0.5f);
    ggml_v2_tensor * seven = ggml_v2_new_i32(ctx.get(), 7);
    ggml_v2_tensor * y     = ggml_v2_scale(ctx.get(), ggml_v2_mul(ctx.get(), x, x), half);
    // The rotation takes a three-dimensional input here, hence the reshape. Nothing in this test
    // is computed; the graph is only built and drawn.
    ggml_v2_tensor * z     = ggml_v2_rope(ctx.get(), ggml_v2_reshape_3d(ctx.get(), y, 2, 1, 1), 0, 2, 0);
    ggml_v2_cgraph   gf    = ggml_v2_build_forward(z);
    // One-element leaves are drawn with their value: the copy's target gets one.
    ggml_v2_tensor * target = ggml_v2_set_f32(ggml_v2_new_tensor_1d(ctx.get(), GGML_V2_TYPE_F32, 1), 0.0f);
    // A second output on the same graph. It shares y, so only the copy, its two leaves and the new
    // addition are appended.
    ggml_v2_build_forward_expand(&gf, ggml_v2_add1(ctx.get(), y, ggml_v2_cpy(ctx.get(), seven, target)));
    // A writable array, because mkstemp replaces the X characters in place. The descriptor is
    // closed at once since the dump opens the file by its path.
    char path[] = "/tmp/v2-dot-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    testing::internal::CaptureStdout();
    ggml_v2_graph_dump_dot(&gf, nullptr, path);
    const std::string hint = testing::internal::GetCapturedStdout();
    std::ifstream     in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string dot = text.str();
    // Removed before the checks, so the temporary file does not stay behind when one of them
    // fails.
    std::remove(path);
    EXPECT_EQ(dot.rfind("digraph G {\n  newrank = true;\n  rankdir = LR;\n", 0), 0u);
    EXPECT_NE(dot.find("fillcolor = yellow"), std::string::npos);
    EXPECT_NE(dot.find("fillcolor = green"), std::string::npos);
    EXPECT_NE(dot.find("label=\"<x>5.0e-01\"; ]"), std::string::npos) << dot;
    EXPECT_NE(dot.find("label=\"<x>7\"; ]"), std::string::npos);
    EXPECT_NE(dot.find("label = \"x\"; ]"), std::string::npos);
    EXPECT_EQ(dot.substr(dot.size() - 2), "}\n");
    // The hint goes to standard output, not into the file, and repeats the path that mkstemp
    // produced.
    EXPECT_EQ(hint, std::string("ggml_v2_graph_dump_dot: dot -Tpng ") + path + " -o " + path + ".png && open " + path + ".png\n");
}

// The product and soft-max rules (their gradients are built from products themselves).
TEST_F(V2Graph, ProductAndSoftMaxGradientsMatchFiniteDifferences) {
    ggml_v2_tensor * a = f32(6, 4);
    ggml_v2_tensor * b = f32(6, 3);
    ggml_v2_tensor * c = f32(4, 3);
    fill_random(a, 3, 0.5f);
    fill_random(b, 4, 0.5f);
    fill_random(c, 5);
    ggml_v2_set_param(ctx.get(), a);
    ggml_v2_set_param(ctx.get(), b);
    // The product is 4 x 3, the shape of c. The weights c are needed: each soft-max row sums to 1,
    // so an unweighted sum would be 3 for any a and b and its gradient zero.
    ggml_v2_tensor * f  = ggml_v2_sum(ctx.get(), ggml_v2_mul(ctx.get(), ggml_v2_soft_max(ctx.get(), ggml_v2_mul_mat(ctx.get(), a, b)), c));
    ggml_v2_cgraph   gf = run_backward(f, 3);
    // The soft-max's exponentials are half-precision table entries: differences of f carry their
    // rounding (about 1e-3 of the values), hence the wider bound.
    expect_gradients_match(gf, f, { a, b }, 2e-2f, 0.03);
}

namespace {

// A row of the table. The function only builds the graph and must return a one-element tensor that
// depends on x, since run_backward seeds its gradient with a single 1.
struct v2_gradient_case {
    const char * name;
    // The scalar loss of the parameter x (8 x 4) and a constant c of the same shape.
    std::function<ggml_v2_tensor *(ggml_v2_context *, ggml_v2_tensor *, ggml_v2_tensor *)> loss;
};
TEST_ROW_NAME(v2_gradient_case, name)

struct V2Gradients : V2Graph, testing::WithParamInterface<v2_gradient_case> {};

// One rule (or a pair of them) per row, the parameter reaching the loss through it, with the
// gradients built as new tensors and accumulated in place.
TEST_P(V2Gradients, MatchCentralDifferences) {
    for (const bool keep : { false, true }) {
        SCOPED_TRACE(keep ? "accumulated in place" : "accumulated into new tensors");
        // Both passes share ctx, so x must be a new tensor: marking the same one as a parameter
        // twice stops the program. The fixed seeds give both passes the same values.
        ggml_v2_tensor * x = f32(8, 4);
        ggml_v2_tensor * c = f32(8, 4);
        fill_random(x, 11, 0.5f);
        fill_random(c, 12);
        ggml_v2_set_param(ctx.get(), x);
        ggml_v2_tensor * f  = GetParam().loss(ctx.get(), x, c);
        ggml_v2_cgraph   gf = run_backward(f, 2, keep);
        // Half-precision tables (SILU, soft-max) put about 1e-3 of noise into f, hence h and the bound.
        expect_gradients_match(gf, f, { x }, 2e-2f, 0.03);
    }
}

using v2_ctx = ggml_v2_context;
using v2_t   = ggml_v2_tensor;

const v2_gradient_case k_v2_gradients[] = {
    // a scalar parameter added to every element: its gradient is the sum of the incoming one
    { "add1_of_a_scalar_parameter_to_a_row", [](v2_ctx * c, v2_t * x, v2_t * k) {
         // A view of element 5 of x. The loss is the sum of (row + s) * row, so x[5] gets the sum
         // of the row, and the other 31 elements must come out with gradient zero.
         v2_t * s   = ggml_v2_view_1d(c, x, 1, 5 * sizeof(float));
         v2_t * row = ggml_v2_cont(c, ggml_v2_view_1d(c, k, 8, 0));
         return ggml_v2_sum(c, ggml_v2_mul(c, ggml_v2_add1(c, row, s), row));
     } },
    { "add1_of_a_scalar_parameter_to_a_matrix", [](v2_ctx * c, v2_t * x, v2_t * k) {
         v2_t * s = ggml_v2_view_1d(c, x, 1, 5 * sizeof(float));
         return ggml_v2_sum(c, ggml_v2_sqr(c, ggml_v2_add1(c, k, s)));
     } },
    { "sqrt_and_log", [](v2_ctx * c, v2_t * x, v2_t * k) {
         // x * x + 0.5 stays at or above 0.5, inside the domain of the root and the logarithm and
         // away from their steep part.
         v2_t * pos = ggml_v2_add1(c, ggml_v2_sqr(c, x), ggml_v2_new_f32(c, 0.5f));
         return ggml_v2_sum(c, ggml_v2_mul(c, ggml_v2_add(c, ggml_v2_sqrt(c, pos), ggml_v2_log(c, pos)), k));
     } },
    { "abs_neg_relu", [](v2_ctx * c, v2_t * x, v2_t * k) {
         // Both ABS and RELU have a kink at zero, and a difference taken across it mixes the two
         // slopes: |x| at 0.01 with h = 0.02 gives 0.5, not 1. Other fill values must keep x
         // further than h from zero.
         v2_t * y = ggml_v2_add(c, ggml_v2_abs(c, x), ggml_v2_relu(c, ggml_v2_neg(c, ggml_v2_mul(c, x, k))));
         return ggml_v2_sum(c, ggml_v2_mul(c, y, k));
     } },
    { "silu", [](v2_ctx * c, v2_t * x, v2_t * k) { return ggml_v2_sum(c, ggml_v2_mul(c, ggml_v2_silu(c, x), k)); } },
    { "scale_by_a_parameter_sum", [](v2_ctx * c, v2_t * x, v2_t * k) {
         // The factor depends on x too, so both operands of SCALE pass a gradient: element i gets
         // s * k[i] + 2 * x[i] * sum(x * k).
         v2_t * s = ggml_v2_sum(c, ggml_v2_mul(c, x, x));
         return ggml_v2_sum(c, ggml_v2_mul(c, ggml_v2_scale(c, x, s), k));
     } },
    { "repeat_of_a_row", [](v2_ctx * c, v2_t * x, v2_t * k) {
         // The second row of x, repeated over the four rows of k. Its gradient sums over the four
         // copies, and the other rows get zero.
         v2_t * row = ggml_v2_cont(c, ggml_v2_view_1d(c, x, 8, 8 * sizeof(float)));
         return ggml_v2_sum(c, ggml_v2_mul(c, ggml_v2_sqr(c, ggml_v2_repeat(c, row, k)), k));
     } },
    // a 2-D tile repeated into a 3-D result: its gradient sums over the tiles of every matrix
    { "repeat_of_a_tile_into_three_dimensions", [](v2_ctx * c, v2_t * x, v2_t * k) {
         // Columns 0 to 3 of the first two rows. In 8 x 2 x 2 the tile fits twice across and once
         // in each of two planes, so each of its elements collects four contributions.
         v2_t * tile = ggml_v2_cont(c, ggml_v2_view_2d(c, x, 4, 2, x->nb[1], 0));
         v2_t * k3   = ggml_v2_reshape_3d(c, k, 8, 2, 2);
         return ggml_v2_sum(c, ggml_v2_mul(c, ggml_v2_sqr(c, ggml_v2_repeat(c, tile, k3)), k3));
     } },
    { "acc_into_an_offset", [](v2_ctx * c, v2_t * x, v2_t * k) {
         v2_t * part = ggml_v2_sqr(c, ggml_v2_cont(c, ggml_v2_view_2d(c, x, 3, 2, x->nb[1], 2 * sizeof(float))));
         // Offsets are in bytes: one row plus one float puts the 3 x 2 window at row 1, column 1.
         // ACC adds, so the elements under the window keep their own gradient.
         v2_t * acc  = ggml_v2_acc(c, x, part, x->nb[1], x->nb[2], x->nb[3], x->nb[1] + sizeof(float));
         return ggml_v2_sum(c, ggml_v2_mul(c, acc, k));
     } },
    { "set_2d_from_itself", [](v2_ctx * c, v2_t * x, v2_t * k) {
         v2_t * part = ggml_v2_sqr(c, ggml_v2_cont(c, ggml_v2_view_2d(c, x, 3, 2, x->nb[1], sizeof(float))));
         // The window lands on rows 2 and 3, columns 4 to 6. SET overwrites, so those six elements
         // of x must get gradient zero, while the six that were squared get a share from each
         // path.
         return ggml_v2_sum(c, ggml_v2_mul(c, ggml_v2_set_2d(c, x, part, x->nb[1], 2 * x->nb[1] + 4 * sizeof(float)), k));
     } },
    { "set_1d", [](v2_ctx * c, v2_t * x, v2_t * k) {
         v2_t * part = ggml_v2_scale(c, ggml_v2_cont(c, ggml_v2_view_1d(c, x, 5, 0)), ggml_v2_new_f32(c, 3.0f));
         // Elements 9 to 13 are replaced by three times elements 0 to 4. Element 0 therefore gets
         // k[0] + 3 * k[9], and element 9 gets zero.
         return ggml_v2_sum(c, ggml_v2_mul(c, ggml_v2_set_1d(c, x, part, 9 * sizeof(float)), k));
     } },
    { "cpy_of_a_view", [](v2_ctx * c, v2_t * x, v2_t * k) {
         // The strided view goes into the copy without being packed first. Twelve of x's 32
         // elements are covered, and the rest must have gradient zero.
         v2_t * view = ggml_v2_view_2d(c, x, 4, 3, x->nb[1], 3 * sizeof(float));
         v2_t * dst  = ggml_v2_new_tensor_2d(c, GGML_V2_TYPE_F32, 4, 3);
         v2_t * kv   = ggml_v2_cont(c, ggml_v2_view_2d(c, k, 4, 3, k->nb[1], 0));
         return ggml_v2_sum(c, ggml_v2_mul(c, ggml_v2_sqr(c, ggml_v2_cpy(c, view, dst)), kv));
     } },
    // a copy into a destination of another shape with as many elements, from a transposed source
    { "cpy_into_another_shape", [](v2_ctx * c, v2_t * x, v2_t * k) {
         v2_t * dst = ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_F32, 32);
         // The destination is filled in the order of the transposed source, 4 x 8: y[1] is the
         // square of row 1, column 0, which is element 8 of x.
         v2_t * y   = ggml_v2_cpy(c, ggml_v2_transpose(c, ggml_v2_sqr(c, x)), dst);
         return ggml_v2_sum(c, ggml_v2_mul(c, y, ggml_v2_reshape_1d(c, k, 32)));
     } },
    { "permute_and_reshape", [](v2_ctx * c, v2_t * x, v2_t * k) {
         // The axes move in a cycle of three, giving 4 x 2 x 4. Such a permutation is not its own
         // inverse, so a gradient sent through the same permutation again would land on the wrong
         // elements.
         v2_t * p = ggml_v2_cont(c, ggml_v2_permute(c, ggml_v2_reshape_3d(c, x, 2, 4, 4), 1, 2, 0, 3));
         return ggml_v2_sum(c, ggml_v2_mul(c, ggml_v2_sqr(c, ggml_v2_reshape_2d(c, p, 8, 4)), k));
     } },
    { "get_rows", [](v2_ctx * c, v2_t * x, v2_t * k) {
         v2_t *        rows   = ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_I32, 4);
         // Row 2 is picked twice and must sum both contributions; row 1 is never picked and gets
         // zero.
         const int32_t pick[] = { 2, 0, 2, 3 };
         for (int i = 0; i < 4; ++i) ggml_v2_set_i32_1d(rows, i, pick[i]);
         return ggml_v2_sum(c, ggml_v2_mul(c, ggml_v2_sqr(c, ggml_v2_get_rows(c, x, rows)), k));
     } },
    // the rows' gradient lands on one that an earlier rule already gave x
    { "get_rows_after_another_use", [](v2_ctx * c, v2_t * x, v2_t * k) {
         v2_t *        rows   = ggml_v2_new_tensor_1d(c, GGML_V2_TYPE_I32, 3);
         const int32_t pick[] = { 1, 1, 3 };
         for (int i = 0; i < 3; ++i) ggml_v2_set_i32_1d(rows, i, pick[i]);
         v2_t * kk       = ggml_v2_cont(c, ggml_v2_view_2d(c, k, 8, 3, k->nb[1], 0));
         v2_t * gathered = ggml_v2_sum(c, ggml_v2_mul(c, ggml_v2_sqr(c, ggml_v2_get_rows(c, x, rows)), kk));
         // The plain product is the second operand, so it is listed later, and the backward pass,
         // walking from the end, reaches it first. Rows 0 and 2 of x get only this part.
         return ggml_v2_add(c, gathered, ggml_v2_sum(c, ggml_v2_mul(c, x, k)));
     } },
    { "diag_mask_soft_max", [](v2_ctx * c, v2_t * x, v2_t * k) {
         v2_t * sq = ggml_v2_cont(c, ggml_v2_view_2d(c, x, 4, 4, x->nb[1], 0));
         v2_t * kq = ggml_v2_cont(c, ggml_v2_view_2d(c, k, 4, 4, k->nb[1], 0));
         // With one past column, row 0 sees columns 0 and 1, row 1 sees three and the others all
         // four. A hidden element has probability zero and must pass no gradient.
         return ggml_v2_sum(c, ggml_v2_mul(c, ggml_v2_soft_max(c, ggml_v2_diag_mask_inf(c, sq, 1)), kq));
     } },
    { "rope", [](v2_ctx * c, v2_t * x, v2_t * k) {
         // The past count of 1 makes the two positions 1 and 2. Position 0 would be a rotation by
         // zero and show nothing of the rule.
         v2_t * r = ggml_v2_rope(c, ggml_v2_reshape_3d(c, x, 8, 2, 2), 1, 8, 0);
         return ggml_v2_sum(c, ggml_v2_mul(c, ggml_v2_reshape_2d(c, r, 8, 4), k));
     } },
    { "rope_neox", [](v2_ctx * c, v2_t * x, v2_t * k) {
         v2_t * r = ggml_v2_rope(c, ggml_v2_reshape_3d(c, x, 8, 2, 2), 2, 4, 2);
         return ggml_v2_sum(c, ggml_v2_mul(c, ggml_v2_reshape_2d(c, r, 8, 4), k));
     } },
    { "mul_mat_both_operands", [](v2_ctx * c, v2_t * x, v2_t * k) {
         // x is both operands of the first product and the second operand of the other, so three
         // contributions have to add up in its gradient.
         return ggml_v2_sum(c, ggml_v2_mul(c, ggml_v2_mul_mat(c, x, x), ggml_v2_mul_mat(c, k, x)));
     } },
    // a four-dimensional permutation: the gradient goes back through the inverse one
    { "permute_of_four_dimensions", [](v2_ctx * c, v2_t * x, v2_t * k) {
         // The result is 2 x 4 x 2 x 2. The inverse of (2, 0, 3, 1) is (1, 3, 0, 2), so the two
         // directions cannot be confused unnoticed.
         v2_t * p = ggml_v2_cont(c, ggml_v2_permute(c, ggml_v2_reshape_4d(c, x, 2, 2, 2, 4), 2, 0, 3, 1));
         return ggml_v2_sum(c, ggml_v2_mul(c, ggml_v2_sqr(c, ggml_v2_reshape_2d(c, p, 8, 4)), k));
     } },
    // windows of three dimensions written over and added into a scaled copy of x
    { "set_of_three_dimensions", [](v2_ctx * c, v2_t * x, v2_t * k) {
         v2_t * x3   = ggml_v2_reshape_3d(c, x, 4, 4, 2);
         v2_t * part = ggml_v2_sqr(c, ggml_v2_cont(c, ggml_v2_view_3d(c, x3, 2, 2, 2, x3->nb[1], x3->nb[2], sizeof(float))));
         // The window covers rows 2 and 3, columns 0 and 1, in both planes, and was read from rows
         // 0 and 1. The eight overwritten elements get gradient zero, and the others at least the
         // 1.5 * k of the base.
         v2_t * st   = ggml_v2_set(c, ggml_v2_scale(c, x3, ggml_v2_new_f32(c, 1.5f)), part, x3->nb[1], x3->nb[2], x3->nb[3], 2 * x3->nb[1]);
         return ggml_v2_sum(c, ggml_v2_mul(c, st, ggml_v2_reshape_3d(c, k, 4, 4, 2)));
     } },
    { "acc_of_three_dimensions", [](v2_ctx * c, v2_t * x, v2_t * k) {
         v2_t * x3   = ggml_v2_reshape_3d(c, x, 4, 4, 2);
         v2_t * part = ggml_v2_sqr(c, ggml_v2_cont(c, ggml_v2_view_3d(c, x3, 2, 2, 2, x3->nb[1], x3->nb[2], sizeof(float))));
         v2_t * st   = ggml_v2_acc(c, ggml_v2_scale(c, x3, ggml_v2_new_f32(c, 1.5f)), part, x3->nb[1], x3->nb[2], x3->nb[3], 2 * x3->nb[1]);
         return ggml_v2_sum(c, ggml_v2_mul(c, st, ggml_v2_reshape_3d(c, k, 4, 4, 2)));
     } },
    { "soft_max_of_three_dimensions_masked", [](v2_ctx * c, v2_t * x, v2_t * k) {
         v2_t * k3 = ggml_v2_reshape_3d(c, k, 4, 4, 2);
         return ggml_v2_sum(c, ggml_v2_mul(c, ggml_v2_soft_max(c, ggml_v2_diag_mask_inf(c, ggml_v2_reshape_3d(c, x, 4, 4, 2), 1)), k3));
     } },
    { "mul_mat_of_three_dimensions", [](v2_ctx * c, v2_t * x, v2_t * k) {
         v2_t * x3 = ggml_v2_reshape_3d(c, x, 4, 4, 2);
         v2_t * k3 = ggml_v2_reshape_3d(c, k, 4, 4, 2);
         // The product runs plane by plane, 4 x 4 by 4 x 4, so a gradient that mixed up the planes
         // would fail here although the flat case passes.
         return ggml_v2_sum(c, ggml_v2_mul(c, ggml_v2_mul_mat(c, x3, x3), ggml_v2_mul_mat(c, k3, x3)));
     } },
};

INSTANTIATE_TEST_SUITE_P(Rules, V2Gradients, testing::ValuesIn(k_v2_gradients), test_names::param_name);

} // namespace
