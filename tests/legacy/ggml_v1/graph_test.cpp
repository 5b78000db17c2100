// v1 operation constructors and graph building: result shapes, views and their strides, the
// checks of misuse, graph collection order, and backward graphs computed against the calculus.
#include "abs-diff.h"
#include "ggml_v1.h"
#include "test-names.h"
#include "v1-test-context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace {

// The forward graph of the scalar f, after its backward graph ran once on n_threads threads:
// every parameter holds its gradient.
ggml_v1_cgraph run_backward(ggml_v1_context * ctx, ggml_v1_tensor * f, int n_threads) {
    // Built before the backward graph, which starts from this node list. Both hold pointers to
    // tensors owned by ctx, so returning the graph by value is enough while ctx lives.
    ggml_v1_cgraph gf = ggml_v1_build_forward(f);
    ggml_v1_cgraph gb = ggml_v1_build_backward(ctx, &gf, false);
    // Reset comes before the seed: it zeroes the gradients, so the other order would wipe the 1.0
    // below and leave zero for every parameter.
    ggml_v1_graph_reset(&gb);
    // The seed df/df = 1; the chain rule multiplies it back through each operation to the
    // parameters.
    ggml_v1_set_f32(f->grad, 1.0f);
    gb.n_threads = n_threads;
    ggml_v1_graph_compute(ctx, &gb);
    return gf;
}

// googletest constructs the fixture anew for each test, so every test starts with an empty 16 MiB
// context and its object counts and tensors do not depend on the others.
class V1Graph : public testing::Test {
  protected:
    v1_context_ptr ctx = make_v1_context(16 << 20);

    // ne0 is the row length and ne1 the number of rows. The values are not set here; tests that
    // only look at shapes, strides and pointers leave them so.
    ggml_v1_tensor * f32(int32_t ne0, int32_t ne1 = 1) { return ggml_v1_new_tensor_2d(ctx.get(), GGML_V1_TYPE_F32, ne0, ne1); }

    // f = sum(x^2) of the parameter x = (-1.5, -0.5, 0.5, 1.5, 2.5), whose gradient is 2x.
    ggml_v1_tensor * sum_of_squares(ggml_v1_tensor *& x) {
        // Handed back through the reference because the return value is the loss; callers need x
        // to read its gradient.
        x = f32(5);
        for (int i = 0; i < 5; ++i) {
            ggml_v1_set_f32_1d(x, i, static_cast<float>(i) - 1.5f);
        }
        // Must precede sqr and sum: an operation gets a gradient when its input already has one as
        // the node is built. Marked later, x would have a gradient but the nodes above it none.
        ggml_v1_set_param(ctx.get(), x);
        return ggml_v1_sum(ctx.get(), ggml_v1_sqr(ctx.get(), x));
    }
};

TEST_F(V1Graph, RepeatOfTheSameShapeIsTheSourceUnlessTracked) {
    ggml_v1_tensor * a = f32(4, 3);
    ggml_v1_tensor * b = f32(4, 3);
    // The object count shows whether repeat allocated anything in the context, which comparing the
    // returned pointer alone would not.
    const int n0 = ctx->n_objects;
    EXPECT_EQ(ggml_v1_repeat(ctx.get(), a, b), a);
    EXPECT_EQ(ctx->n_objects, n0);
    // With a tracked, returning it unchanged would drop the operation from the backward pass, so a
    // separate REPEAT node with its own gradient is expected.
    ggml_v1_set_param(ctx.get(), a);
    ggml_v1_tensor * r = ggml_v1_repeat(ctx.get(), a, b);
    EXPECT_NE(r, a);
    EXPECT_EQ(r->op, GGML_V1_OP_REPEAT);
    EXPECT_NE(r->grad, nullptr);
}

// Nothing is computed in this test. It reads the metadata the constructors fill in, so most of the
// inputs are left without values.
TEST_F(V1Graph, ResultShapesAndViews) {
    ggml_v1_tensor * w  = f32(64, 32);
    ggml_v1_tensor * x  = f32(64, 8);
    // The operands agree in ne[0] = 64, which is summed away; the result has one column per row of
    // w (32) and one row per row of x (8).
    ggml_v1_tensor * mm = ggml_v1_mul_mat(ctx.get(), w, x);
    EXPECT_EQ(mm->type, GGML_V1_TYPE_F32);
    EXPECT_EQ(mm->ne[0], 32);
    EXPECT_EQ(mm->ne[1], 8);
    EXPECT_EQ(mm->src0, w);
    EXPECT_EQ(mm->src1, x);

    ggml_v1_tensor * a = f32(40, 10);
    // Four elements by three rows, with a row stride of 40 bytes and an offset of 8 bytes. The
    // stride is the caller's, not the 160 bytes of a, and the higher strides follow from it: 40 *
    // 3 = 120.
    ggml_v1_tensor * v = ggml_v1_view_2d(ctx.get(), a, 4, 3, 40, 8);
    EXPECT_EQ(v->nb[0], 4u);
    EXPECT_EQ(v->nb[1], 40u);
    EXPECT_EQ(v->nb[2], 120u);
    EXPECT_EQ(v->nb[3], 120u);
    EXPECT_EQ(v->data, static_cast<char *>(a->data) + 8);
    EXPECT_EQ(v->op, GGML_V1_OP_VIEW);

    ggml_v1_tensor * t = ggml_v1_new_tensor_4d(ctx.get(), GGML_V1_TYPE_F32, 2, 3, 4, 1);
    // Swaps dimensions 1 and 2 without moving data. The strides of t are 4, 8 and 24 bytes, so
    // those of p are 4, 24 and 8.
    ggml_v1_tensor * p = ggml_v1_permute(ctx.get(), t, 0, 2, 1, 3);
    EXPECT_EQ(p->ne[1], 4);
    EXPECT_EQ(p->ne[2], 3);
    EXPECT_EQ(p->nb[1], t->nb[2]);
    EXPECT_EQ(p->nb[2], t->nb[1]);
    EXPECT_EQ(p->data, t->data);

    ggml_v1_tensor * tr = ggml_v1_transpose(ctx.get(), f32(5, 2));
    EXPECT_EQ(tr->ne[0], 2);
    // A row of the source is 5 floats, 20 bytes. After the swap that is the step between
    // neighbouring elements, and 4 bytes the step between rows.
    EXPECT_EQ(tr->nb[0], 20u);
    EXPECT_EQ(tr->nb[1], 4u);

    // In-place style operations are views that share their input's data.
    ggml_v1_tensor * s = ggml_v1_scale(ctx.get(), a, ggml_v1_new_f32(ctx.get(), 2.0f));
    EXPECT_EQ(s->data, a->data);
    // 400 elements match the 40 x 10 of a although the shapes differ. The copy node takes its type
    // and data from the destination.
    ggml_v1_tensor * dst = ggml_v1_new_tensor_1d(ctx.get(), GGML_V1_TYPE_F16, 400);
    ggml_v1_tensor * c   = ggml_v1_cpy(ctx.get(), a, dst);
    EXPECT_EQ(c->data, dst->data);
    EXPECT_EQ(c->type, GGML_V1_TYPE_F16);
    // The integer arguments travel in a small tensor kept as src1, in the order n_past,
    // dimensions, mode. The mask below stores its n_past the same way.
    ggml_v1_tensor * r = ggml_v1_rope(ctx.get(), f32(8, 2), 3, 8, 0);
    EXPECT_EQ(ggml_v1_get_i32_1d(r->src1, 0), 3);
    EXPECT_EQ(ggml_v1_get_i32_1d(r->src1, 1), 8);
    EXPECT_EQ(ggml_v1_get_i32_1d(r->src1, 2), 0);
    EXPECT_EQ(ggml_v1_get_i32_1d(ggml_v1_diag_mask_inf(ctx.get(), f32(4, 4), 5)->src1, 0), 5);
}

// The order matters because a graph is computed from the front of its node list: a node placed
// before its source would read values not yet written.
TEST_F(V1Graph, ExpandCollectsSourcesFirstAndOnce) {
    ggml_v1_tensor * a = f32(4);
    ggml_v1_tensor * b = f32(4);
    ggml_v1_tensor * c = ggml_v1_add(ctx.get(), a, b);
    ggml_v1_cgraph   g = ggml_v1_build_forward(c);
    // a and b have neither an operation nor a gradient, so they count as leaves; c is the single
    // node. With no parameter below it, its gradient slot is null.
    EXPECT_EQ(g.n_leafs, 2);
    EXPECT_EQ(g.leafs[0], a);
    EXPECT_EQ(g.leafs[1], b);
    EXPECT_EQ(g.n_nodes, 1);
    EXPECT_EQ(g.nodes[0], c);
    EXPECT_EQ(g.grads[0], nullptr);
    // Expanding by an output already in the graph must add nothing, or c would be computed twice.
    ggml_v1_build_forward_expand(&g, c);
    EXPECT_EQ(g.n_nodes, 1);
    EXPECT_EQ(g.n_leafs, 2);
    // A second output shares the sources already collected.
    ggml_v1_tensor * d = ggml_v1_mul(ctx.get(), c, a);
    // d uses c and a, both present, so one node is appended, after its source c, and the leaf
    // count stays at 2.
    ggml_v1_build_forward_expand(&g, d);
    EXPECT_EQ(g.n_nodes, 2);
    EXPECT_EQ(g.nodes[1], d);
    EXPECT_EQ(g.n_leafs, 2);
}

using V1GraphDeathTest = V1Graph;

// EXPECT_DEATH runs its statement in a child process, so an abort there leaves this process and
// its context usable for the checks that follow.
TEST_F(V1GraphDeathTest, MisuseAsserts) {
    EXPECT_DEATH(ggml_v1_mul_mat(ctx.get(), f32(64, 32), f32(63, 8)), "GGML_V1_ASSERT: .*: ggml_v1_can_mul_mat\\(a, b\\)");
    EXPECT_DEATH(ggml_v1_add(ctx.get(), f32(4), f32(5)), "ggml_v1_are_same_shape\\(a, b\\)");
    ggml_v1_tensor * t = ggml_v1_new_tensor_4d(ctx.get(), GGML_V1_TYPE_F32, 2, 3, 4, 1);
    // Axis 0 is named twice and axis 3 not at all, so this is not a permutation.
    EXPECT_DEATH(ggml_v1_permute(ctx.get(), t, 0, 0, 1, 2), "axis0 != axis1");
    ggml_v1_tensor * x = f32(4);
    ggml_v1_set_param(ctx.get(), x);
    // The in-place form accepts a tracked tensor, while the plain form on the next line stops on
    // the same input.
    EXPECT_NE(ggml_v1_norm_inplace(ctx.get(), x), nullptr);
    EXPECT_DEATH(ggml_v1_norm(ctx.get(), x), "GGML_V1_ASSERT: .*: false");
    // x got its gradient from the first call above; a second call would replace it.
    EXPECT_DEATH(ggml_v1_set_param(ctx.get(), x), "tensor->grad == NULL");
    EXPECT_DEATH(ggml_v1_rope(ctx.get(), f32(4), -1, 4, 0), "n_past >= 0");
    ggml_v1_cgraph empty = {};
    EXPECT_DEATH(ggml_v1_build_backward(ctx.get(), &empty, false), "gf->n_nodes > 0");
}

TEST_F(V1GraphDeathTest, NodeLimitAsserts) {
    // The loop runs one pass more than the limit and each pass adds one node. When i reaches
    // GGML_V1_MAX_NODES the graph is already full, and the check fails before anything is stored
    // past the array.
    EXPECT_DEATH(
        {
            ggml_v1_tensor * t = f32(1);
            ggml_v1_cgraph * g = new ggml_v1_cgraph{};
            for (int i = 0; i <= GGML_V1_MAX_NODES; ++i) {
                t = ggml_v1_neg(ctx.get(), t);
                // Expanding after every neg leaves one new node to visit per call, so the chain is
                // not walked from its far end in one go.
                ggml_v1_build_forward_expand(g, t);
            }
        },
        "cgraph->n_nodes < GGML_V1_MAX_NODES");
}

// f = sum(x^2) has the gradient 2x.
TEST_F(V1Graph, BackwardOfSumOfSquaresIsTwiceTheInput) {
    ggml_v1_tensor * x  = nullptr;
    ggml_v1_tensor * f  = sum_of_squares(x);
    ggml_v1_cgraph   gf = ggml_v1_build_forward(f);
    ggml_v1_cgraph   gb = ggml_v1_build_backward(ctx.get(), &gf, false);
    // The parameter's gradient depends on the rest of the backward pass, so it is expected as the
    // last node.
    EXPECT_EQ(gb.nodes[gb.n_nodes - 1], x->grad);
    for (int n_threads : { 1, 3 }) {
        // Clears what the previous thread count left behind; it has to come before the seed, which
        // is itself a gradient.
        ggml_v1_graph_reset(&gf);
        ggml_v1_graph_reset(&gb);
        ggml_v1_set_f32(f->grad, 1.0f);
        gb.n_threads = n_threads;
        ggml_v1_graph_compute(ctx.get(), &gb);
        // The sum is 11.25. It is read after computing gb alone, which shows that the backward
        // graph evaluates the forward nodes too.
        EXPECT_FLOAT_EQ(ggml_v1_get_f32_1d(f, 0), 2.25f + 0.25f + 0.25f + 2.25f + 6.25f);
        for (int i = 0; i < 5; ++i) {
            // From -3 at i = 0 to 5 at i = 4.
            EXPECT_FLOAT_EQ(ggml_v1_get_f32_1d(x->grad, i), 2.0f * (static_cast<float>(i) - 1.5f)) << i;
        }
    }
}

// Kept gradients: the backward graph gives every node that has a gradient a fresh one, recorded in
// the forward graph (the backward graph's copy keeps the earlier ones), and accumulates into it in
// place; after resetting the forward graph the result is the gradient 2x all the same.
TEST_F(V1Graph, KeptGradientsAccumulateInFreshTensors) {
    ggml_v1_tensor * x  = nullptr;
    ggml_v1_tensor * f  = sum_of_squares(x);
    ggml_v1_cgraph   gf = ggml_v1_build_forward(f);
    // Copied before building the backward graph, since that call overwrites the entries of
    // gf.grads.
    const std::vector<ggml_v1_tensor *> before(gf.grads, gf.grads + gf.n_nodes);
    ggml_v1_cgraph gb = ggml_v1_build_backward(ctx.get(), &gf, true);
    // The nodes are x, its square and the sum: a parameter has a gradient and is therefore listed
    // as a node, not a leaf.
    ASSERT_EQ(gf.n_nodes, 3);
    for (int i = 0; i < gf.n_nodes; ++i) {
        ASSERT_NE(before[i], nullptr) << i;
        EXPECT_NE(gf.grads[i], before[i]) << i;
        EXPECT_EQ(gb.grads[i], before[i]) << i;
        EXPECT_TRUE(ggml_v1_are_same_shape(gf.grads[i], gf.nodes[i])) << i;
    }
    // The fresh gradients are listed in gf, not in gb, so gf is the graph to reset. As the
    // backward pass adds into them, old contents would end up in the result.
    ggml_v1_graph_reset(&gf);
    ggml_v1_set_f32(f->grad, 1.0f);
    ggml_v1_graph_compute(ctx.get(), &gb);
    for (int i = 0; i < 5; ++i) {
        EXPECT_FLOAT_EQ(ggml_v1_get_f32_1d(x->grad, i), 2.0f * (static_cast<float>(i) - 1.5f)) << i;
    }
}

// Gradients of a small composite against central differences of the forward graph.
TEST_F(V1Graph, BackwardMatchesFiniteDifferences) {
    ggml_v1_tensor * x = f32(6);
    ggml_v1_tensor * y = f32(6);
    for (int i = 0; i < 6; ++i) {
        // x runs from -0.7 to 0.8 in steps of 0.3. Its smallest magnitude is 0.1, ten times the
        // step h below, so no difference straddles the kink of relu and abs at 0.
        ggml_v1_set_f32_1d(x, i, 0.3f * static_cast<float>(i) - 0.7f);
        // y runs from 1.1 to 2.1, clear of zero for the division and positive for the square root.
        ggml_v1_set_f32_1d(y, i, 1.1f + 0.2f * static_cast<float>(i));
    }
    ggml_v1_set_param(ctx.get(), x);
    ggml_v1_set_param(ctx.get(), y);
    // f = sum(relu(x) * y + abs(x) / y - sqrt(y) + neg(x))
    ggml_v1_tensor * t = ggml_v1_mul(ctx.get(), ggml_v1_relu(ctx.get(), x), y);
    t = ggml_v1_add(ctx.get(), t, ggml_v1_div(ctx.get(), ggml_v1_abs(ctx.get(), x), y));
    t = ggml_v1_sub(ctx.get(), t, ggml_v1_sqrt(ctx.get(), y));
    t = ggml_v1_add(ctx.get(), t, ggml_v1_neg(ctx.get(), x));
    ggml_v1_tensor * f  = ggml_v1_sum(ctx.get(), t);
    ggml_v1_cgraph   gf = run_backward(ctx.get(), f, 2);

    // Recomputes f from the current x and y. gf holds no gradient nodes, so the gradients from the
    // backward run survive these evaluations.
    const auto value = [&] {
        gf.n_threads = 1;
        ggml_v1_graph_compute(ctx.get(), &gf);
        return static_cast<double>(ggml_v1_get_f32_1d(f, 0));
    };
    for (ggml_v1_tensor * p : { x, y }) {
        for (int i = 0; i < 6; ++i) {
            const float  v0 = ggml_v1_get_f32_1d(p, i);
            const float  h  = 1e-2f;
            ggml_v1_set_f32_1d(p, i, v0 + h);
            const double fp = value();
            ggml_v1_set_f32_1d(p, i, v0 - h);
            const double fm = value();
            // Put back before the next element, so that each difference moves a single input.
            ggml_v1_set_f32_1d(p, i, v0);
            // By hand for element 0, x = -0.7 and y = 1.1: relu contributes 0, abs(x) / y gives -1
            // / 1.1 and neg gives -1, so df/dx is about -1.909.
            EXPECT_NEAR(ggml_v1_get_f32_1d(p->grad, i), (fp - fm) / (2 * h), 2e-3) << (p == x ? "x" : "y") << i;
        }
    }
}

// The gradient of a matrix product by its right operand: the left's transpose times the output's gradient.
TEST_F(V1Graph, BackwardOfMatrixProduct) {
    ggml_v1_tensor * a = f32(3, 2); // two rows of three
    ggml_v1_tensor * b = f32(3, 4);
    for (int i = 0; i < 6; ++i) {
        ggml_v1_set_f32_1d(a, i, static_cast<float>(i + 1));
    }
    for (int i = 0; i < 12; ++i) {
        // f is linear in b, so these values do not enter the expected gradient.
        ggml_v1_set_f32_1d(b, i, 0.5f * static_cast<float>(i));
    }
    ggml_v1_set_param(ctx.get(), b);
    // The product is 2 x 4 and the sum passes a gradient of 1 to each of its elements.
    ggml_v1_tensor * f = ggml_v1_sum(ctx.get(), ggml_v1_mul_mat(ctx.get(), a, b));
    run_backward(ctx.get(), f, 3);
    // d f / d b[j][k] = sum over rows i of a[i][k].
    for (int j = 0; j < 4; ++j) {
        for (int k = 0; k < 3; ++k) {
            // The rows of a are (1, 2, 3) and (4, 5, 6), so each row of the gradient is (5, 7, 9).
            EXPECT_FLOAT_EQ(ggml_v1_get_f32_1d(b->grad, j * 3 + k), static_cast<float>((k + 1) + (k + 4))) << j << k;
        }
    }
}

// Rows of both parameterised suites below. The suite fixes the shape of x and c, and the loss
// builds its nodes in the context it is given, so a row holds no tensors between tests.
struct v1_gradient_case {
    const char * name;
    // The scalar loss of the parameter x (6 x 4) and a constant c of the same shape.
    std::function<ggml_v1_tensor *(ggml_v1_context *, ggml_v1_tensor *, ggml_v1_tensor *)> loss;
};
TEST_ROW_NAME(v1_gradient_case, name)

class V1Gradients : public testing::TestWithParam<v1_gradient_case> {};

// The rules not covered above, each against central differences of the forward graph.
TEST_P(V1Gradients, MatchCentralDifferences) {
    v1_context_ptr   ctx = make_v1_context(16 << 20);
    ggml_v1_tensor * x   = ggml_v1_new_tensor_2d(ctx.get(), GGML_V1_TYPE_F32, 6, 4);
    ggml_v1_tensor * c   = ggml_v1_new_tensor_2d(ctx.get(), GGML_V1_TYPE_F32, 6, 4);
    for (int i = 0; i < 24; ++i) {
        ggml_v1_set_f32_1d(x, i, 0.1f * static_cast<float>(i % 7) - 0.3f);
        ggml_v1_set_f32_1d(c, i, 0.5f - 0.07f * static_cast<float>(i));
    }
    // Marked before the loss is built, for the nodes to be tracked; c stays a constant.
    ggml_v1_set_param(ctx.get(), x);
    ggml_v1_tensor * f  = GetParam().loss(ctx.get(), x, c);
    ggml_v1_cgraph   gf = run_backward(ctx.get(), f, 2);
    // Read out before x is perturbed, while the values belong to the unperturbed input.
    std::vector<float> analytic(24);
    for (int i = 0; i < 24; ++i) {
        analytic[i] = ggml_v1_get_f32_1d(x->grad, i);
    }
    gf.n_threads = 1;
    for (int i = 0; i < 24; ++i) {
        const float v0 = ggml_v1_get_f32_1d(x, i);
        const float h  = 1e-2f;
        ggml_v1_set_f32_1d(x, i, v0 + h);
        ggml_v1_graph_compute(ctx.get(), &gf);
        const double fp = ggml_v1_get_f32_1d(f, 0);
        ggml_v1_set_f32_1d(x, i, v0 - h);
        ggml_v1_graph_compute(ctx.get(), &gf);
        const double fm = ggml_v1_get_f32_1d(f, 0);
        ggml_v1_set_f32_1d(x, i, v0);
        const double fd = (fp - fm) / (2 * h);
        EXPECT_LE(rel_diff(analytic[i], fd, 1.0 + std::fabs(analytic[i])), 5e-3)
            << "element " << i << ": " << analytic[i] << " against " << fd;
    }
}

const v1_gradient_case k_v1_gradients[] = {
    { "sqr_and_the_operand_again", [](ggml_v1_context * c, ggml_v1_tensor * x, ggml_v1_tensor * k) {
         // f = sum(k * x^3) with gradient 3 * k * x^2. x enters through sqr and directly, and the
         // two shares, 2x * x and x^2, have to add up. The third derivative leaves a difference
         // error of h^2 * k, about 1e-4 at most here.
         return ggml_v1_sum(c, ggml_v1_mul(c, ggml_v1_mul(c, ggml_v1_sqr(c, x), x), k));
     } },
    { "repeat_of_a_sum", [](ggml_v1_context * c, ggml_v1_tensor * x, ggml_v1_tensor * k) {
         // s is one element spread over the shape of k, so f = s^2 * sum(k). The backward of
         // repeat must add all 24 elements back into one; the gradient is 2 * s * sum(k) * k[i].
         ggml_v1_tensor * s = ggml_v1_sum(c, ggml_v1_mul(c, x, k));
         return ggml_v1_sum(c, ggml_v1_mul(c, ggml_v1_sqr(c, ggml_v1_repeat(c, s, k)), k));
     } },
    { "dup", [](ggml_v1_context * c, ggml_v1_tensor * x, ggml_v1_tensor * k) {
         return ggml_v1_sum(c, ggml_v1_mul(c, ggml_v1_sqr(c, ggml_v1_dup(c, x)), k));
     } },
    { "mul_mat_right_operand", [](ggml_v1_context * c, ggml_v1_tensor * x, ggml_v1_tensor * k) {
         // w is 6 x 3 against the 6 x 4 square of x, giving a 3 x 4 product. The weights r differ
         // per element, so a transposed or misplaced gradient would not cancel out.
         ggml_v1_tensor * w = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 6, 3);
         ggml_v1_tensor * r = ggml_v1_new_tensor_2d(c, GGML_V1_TYPE_F32, 3, 4);
         for (int i = 0; i < 18; ++i) ggml_v1_set_f32_1d(w, i, ggml_v1_get_f32_1d(k, i));
         for (int i = 0; i < 12; ++i) ggml_v1_set_f32_1d(r, i, 0.2f * static_cast<float>(i) - 1.0f);
         return ggml_v1_sum(c, ggml_v1_mul(c, ggml_v1_mul_mat(c, w, ggml_v1_sqr(c, x)), r));
     } },
};

INSTANTIATE_TEST_SUITE_P(Rules, V1Gradients, testing::ValuesIn(k_v1_gradients), test_names::param_name);

// A type of its own keeps the two tables apart: the matrix shapes inside the rows fit just one
// shape of x.
class V1Gradients3d : public testing::TestWithParam<v1_gradient_case> {};

// The same rules on a parameter of three dimensions (4 x 3 x 2): the gradients that repeat a
// scalar onto the parameter's shape (SUM, SQR) must reach every plane. The analytic gradient is
// checked against central differences of the forward graph, taken in double.
TEST_P(V1Gradients3d, MatchCentralDifferences) {
    v1_context_ptr   ctx = make_v1_context(16 << 20);
    ggml_v1_tensor * x   = ggml_v1_new_tensor_3d(ctx.get(), GGML_V1_TYPE_F32, 4, 3, 2);
    ggml_v1_tensor * c   = ggml_v1_new_tensor_3d(ctx.get(), GGML_V1_TYPE_F32, 4, 3, 2);
    std::mt19937     rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int i = 0; i < 24; ++i) {
        ggml_v1_set_f32_1d(x, i, u(rng));
        ggml_v1_set_f32_1d(c, i, u(rng));
    }
    ggml_v1_set_param(ctx.get(), x);
    ggml_v1_tensor * f  = GetParam().loss(ctx.get(), x, c);
    ggml_v1_cgraph   gf = run_backward(ctx.get(), f, 3);
    std::vector<float> analytic(24);
    for (int i = 0; i < 24; ++i) {
        analytic[i] = ggml_v1_get_f32_1d(x->grad, i);
    }
    gf.n_threads = 1;
    // Leaves element i at v, so the caller has to restore it.
    const auto value = [&](int i, double v) {
        ggml_v1_set_f32_1d(x, i, static_cast<float>(v));
        ggml_v1_graph_compute(ctx.get(), &gf);
        return static_cast<double>(ggml_v1_get_f32_1d(f, 0));
    };
    for (int i = 0; i < 24; ++i) {
        const double v0 = ggml_v1_get_f32_1d(x, i);
        const double h  = 1.0 / 64; // exact in float, so x +- h are the points taken
        // C++ does not fix which call runs first. Either order works, as each sets element i
        // itself before computing.
        const double fd = (value(i, v0 + h) - value(i, v0 - h)) / (2 * h);
        // Restores the element; without it later differences would be taken around a shifted
        // point.
        value(i, v0);
        // Float forward values limit the difference quotient to about 1e-4.
        EXPECT_NEAR(analytic[i], fd, 2e-3 * (1.0 + std::fabs(fd))) << "element " << i;
    }
}

// Each loss is at most quadratic in x, so a central difference has no truncation error and what
// remains is float rounding.
const v1_gradient_case k_v1_gradients_3d[] = {
    { "sum_of_weighted_squares", [](ggml_v1_context * c, ggml_v1_tensor * x, ggml_v1_tensor * k) {
         return ggml_v1_sum(c, ggml_v1_mul(c, ggml_v1_sqr(c, x), k));
     } },
    { "square_of_a_sum", [](ggml_v1_context * c, ggml_v1_tensor * x, ggml_v1_tensor * k) {
         // f = s^2 with s = sum(x * k), gradient 2 * s * k[i]: a single number has to reach all 24
         // elements in both planes.
         return ggml_v1_sqr(c, ggml_v1_sum(c, ggml_v1_mul(c, x, k)));
     } },
    { "batched_mul_mat_right_operand", [](ggml_v1_context * c, ggml_v1_tensor * x, ggml_v1_tensor * k) {
         // Plane by plane, 4 x 5 weights times 4 x 3 activations give 5 x 3, and the two planes of
         // w hold different values, so using the wrong plane changes the gradient.
         ggml_v1_tensor * w = ggml_v1_new_tensor_3d(c, GGML_V1_TYPE_F32, 4, 5, 2);
         ggml_v1_tensor * r = ggml_v1_new_tensor_3d(c, GGML_V1_TYPE_F32, 5, 3, 2);
         for (int i = 0; i < 40; ++i) ggml_v1_set_f32_1d(w, i, 0.05f * static_cast<float>(i) - 1.0f);
         for (int i = 0; i < 30; ++i) ggml_v1_set_f32_1d(r, i, 0.3f * static_cast<float>(i % 7) - 1.0f);
         return ggml_v1_sum(c, ggml_v1_mul(c, ggml_v1_mul_mat(c, w, ggml_v1_mul(c, x, k)), r));
     } },
};

INSTANTIATE_TEST_SUITE_P(Rules, V1Gradients3d, testing::ValuesIn(k_v1_gradients_3d), test_names::param_name);


} // namespace
