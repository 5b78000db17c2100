// Backward graphs of the v3 library: the gradient rules' node structure, accumulation through the
// zero table, keep, refusals, and gradient checkpointing with its clones.
#include "ggml_v3-impl.h"
#include "v3-test-context.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds small losses, expands their backward graphs and checks the nodes that come out, without
// computing a value. param makes an input that wants a gradient, and forward collects a loss into
// a graph with room for gradients. A test then copies that graph and lets the backward pass append
// to the copy, or has checkpointing fill empty graphs. The pass replaces the grad pointers of the
// tensors, so a test that needs an old placeholder must save it before the pass.
class V3Autodiff : public testing::Test {
protected:
    v3_context_ptr ctx = v3_make_context(16 << 20);

    // The name must be set before set_param, which names the gradient after it: "x" gives "x
    // (grad)".
    ggml_v3_tensor * param(const char * name, int64_t n = 4) {
        ggml_v3_tensor * x = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, n);
        ggml_v3_set_name(x, name);
        ggml_v3_set_param(ctx.get(), x);
        return x;
    }
    // The last argument asks for gradient slots, which the backward pass needs. 256 is the node
    // capacity, far above what these graphs use.
    ggml_v3_cgraph * forward(ggml_v3_tensor * loss) {
        ggml_v3_cgraph * gf = ggml_v3_new_graph_custom(ctx.get(), 256, true);
        ggml_v3_build_forward_expand(gf, loss);
        return gf;
    }
};

TEST_F(V3Autodiff, SumOfSquaresGivesScaledProductWithTheRepeatedSeed) {
    ggml_v3_tensor * x   = param("x");
    ggml_v3_tensor * sq  = ggml_v3_sqr(ctx.get(), x);
    ggml_v3_tensor * sum = ggml_v3_sum(ctx.get(), sq);
    // Saved now because the pass gives sq a new gradient. The seed is the gradient of the loss,
    // from which the chain rule starts.
    ggml_v3_tensor * seed = sum->grad;
    ggml_v3_tensor * sq_placeholder = sq->grad;
    ggml_v3_cgraph * gf = forward(sum);
    ggml_v3_cgraph * gb = ggml_v3_graph_dup(ctx.get(), gf);
    ggml_v3_build_backward_expand(ctx.get(), gf, gb, false);

    ggml_v3_tensor * gx = x->grad;
    // For the sum of x * x the gradient is 2 * (x * seed), read here from the outside in: SCALE by
    // 2, MUL, then REPEAT, which spreads the one-element seed over the shape of sq.
    ASSERT_EQ(gx->op, GGML_V3_OP_SCALE);
    EXPECT_EQ(ggml_v3_get_op_params_f32(gx, 0), 2.0f);
    ggml_v3_tensor * mul = gx->src[0];
    ASSERT_EQ(mul->op, GGML_V3_OP_MUL);
    EXPECT_EQ(mul->src[0], x);
    ggml_v3_tensor * rep = mul->src[1];
    ASSERT_EQ(rep->op, GGML_V3_OP_REPEAT);
    EXPECT_EQ(rep->src[0], seed);
    EXPECT_TRUE(ggml_v3_are_same_shape(rep, sq_placeholder));
    EXPECT_EQ(sq->grad, rep);
    // The three new nodes are REPEAT, MUL and SCALE, appended in the order they must be computed.
    ASSERT_EQ(gb->n_nodes, gf->n_nodes + 3);
    EXPECT_EQ(gb->nodes[gb->n_nodes - 3], rep);
    EXPECT_EQ(gb->nodes[gb->n_nodes - 1], gx);
}

TEST_F(V3Autodiff, SecondContributionIsAddedToTheFirst) {
    ggml_v3_tensor * x   = param("x");
    // y = x * x + x uses x twice, so its gradient has two parts, 2x and 1, each times y's
    // gradient.
    ggml_v3_tensor * y   = ggml_v3_add(ctx.get(), ggml_v3_sqr(ctx.get(), x), x);
    ggml_v3_tensor * dy  = y->grad;
    ggml_v3_tensor * sum = ggml_v3_sum(ctx.get(), y);
    ggml_v3_cgraph * gf  = forward(sum);
    ggml_v3_cgraph * gb  = ggml_v3_graph_dup(ctx.get(), gf);
    ggml_v3_build_backward_expand(ctx.get(), gf, gb, false);
    ASSERT_EQ(x->grad->op, GGML_V3_OP_ADD);
    // The pass goes from the last node to the first, so ADD reaches x before SQR does. The first
    // part replaces the zero placeholder, and the second is added to it.
    EXPECT_EQ(x->grad->src[0], y->grad) << "the ADD's contribution replaced the placeholder";
    EXPECT_NE(y->grad, dy) << "y's gradient is SUM's repeat, not its placeholder";
    EXPECT_EQ(x->grad->src[1]->op, GGML_V3_OP_SCALE);
}

TEST_F(V3Autodiff, KeepReplacesTheGradientsBeforeThePass) {
    ggml_v3_tensor * x = param("x");
    EXPECT_STREQ(x->grad->name, "x (grad)");
    ggml_v3_tensor * old = x->grad;
    ggml_v3_tensor * sum = ggml_v3_sum(ctx.get(), ggml_v3_sqr(ctx.get(), x));
    ggml_v3_cgraph * gf  = forward(sum);
    ggml_v3_cgraph * gb  = ggml_v3_graph_dup(ctx.get(), gf);
    ggml_v3_build_backward_expand(ctx.get(), gf, gb, true);
    // x is node 0 although no operation makes it, because a tensor with a gradient is listed among
    // the nodes. With keep set, the graph holds a fresh, unnamed gradient in place of the old one.
    EXPECT_NE(gf->grads[0], old);
    EXPECT_STREQ(gf->grads[0]->name, "");
    EXPECT_TRUE(ggml_v3_are_same_shape(gf->grads[0], x));
}

TEST_F(V3Autodiff, OperationsWithoutRuleRefuse) {
    ggml_v3_tensor * x  = param("x");
    // Building the forward graph with GELU works; the refusal comes only when the pass reaches it.
    ggml_v3_cgraph * gf = forward(ggml_v3_sum(ctx.get(), ggml_v3_gelu(ctx.get(), x)));
    ggml_v3_cgraph * gb = ggml_v3_graph_dup(ctx.get(), gf);
    EXPECT_DEATH(ggml_v3_build_backward_expand(ctx.get(), gf, gb, false), "GGML_V3_ASSERT: .*: false");
    // A graph with no nodes has no loss to start from and is refused as well.
    ggml_v3_cgraph * empty = ggml_v3_new_graph_custom(ctx.get(), 4, true);
    EXPECT_DEATH(ggml_v3_build_backward_expand(ctx.get(), empty, gb, false), "gf->n_nodes > 0");
}

TEST_F(V3Autodiff, ViewsSetsAndMatrixProductsRouteTheirGradients) {
    ggml_v3_tensor * w = ggml_v3_new_tensor_2d(ctx.get(), GGML_V3_TYPE_F32, 4, 3);
    ggml_v3_set_param(ctx.get(), w);
    ggml_v3_tensor * a = ggml_v3_new_tensor_2d(ctx.get(), GGML_V3_TYPE_F32, 4, 2);
    ggml_v3_set_param(ctx.get(), a);
    ggml_v3_tensor * m    = ggml_v3_mul_mat(ctx.get(), w, a);                   // (3, 2)
    // Skips the 3 floats of the first column, 12 bytes. The ACC node must carry the same offset to
    // put the gradient back in the right column.
    ggml_v3_tensor * v    = ggml_v3_view_1d(ctx.get(), m, 3, 3 * sizeof(float)); // second column
    ggml_v3_tensor * loss = ggml_v3_sum(ctx.get(), ggml_v3_sqr(ctx.get(), v));
    ggml_v3_cgraph * gf   = forward(loss);
    ggml_v3_cgraph * gb   = ggml_v3_graph_dup(ctx.get(), gf);
    ggml_v3_build_backward_expand(ctx.get(), gf, gb, false);

    ASSERT_EQ(m->grad->op, GGML_V3_OP_ACC) << "the view's gradient lands in its region of m's";
    EXPECT_EQ(m->grad->op_params[3], 12);
    EXPECT_EQ(m->grad->src[0]->op, GGML_V3_OP_SCALE) << "a zero placeholder is scaled by 0 first";
    EXPECT_EQ(w->grad->op, GGML_V3_OP_OUT_PROD);
    EXPECT_EQ(a->grad->op, GGML_V3_OP_OUT_PROD);
    // m has w's rows along its first axis and a's along its second, so m's gradient is transposed
    // before the outer product that has a's shape.
    EXPECT_EQ(a->grad->src[1]->op, GGML_V3_OP_TRANSPOSE);

    ggml_v3_tensor * dst = param("dst", 8);
    ggml_v3_tensor * b   = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 3);
    // Writes b over elements 2 to 4 of dst, starting at byte 8.
    ggml_v3_tensor * set = ggml_v3_set_1d(ctx.get(), dst, b, 8);
    ggml_v3_cgraph * gs  = forward(ggml_v3_sum(ctx.get(), set));
    ggml_v3_build_backward_expand(ctx.get(), gs, ggml_v3_graph_dup(ctx.get(), gs), false);
    ASSERT_EQ(dst->grad->op, GGML_V3_OP_ACC);
    // The overwritten elements of dst have no effect on the loss. Adding the negated view of that
    // region to the gradient cancels it there and leaves the rest.
    ggml_v3_tensor * neg = dst->grad->src[1];
    ASSERT_EQ(neg->op, GGML_V3_OP_UNARY);
    EXPECT_EQ(neg->src[0]->op, GGML_V3_OP_VIEW);
    EXPECT_EQ(neg->src[0]->ne[0], 3) << "a view shaped like the second source";
}

TEST_F(V3Autodiff, CheckpointingClonesForwardValuesOnce) {
    ggml_v3_tensor * x  = param("x");
    ggml_v3_tensor * h1 = ggml_v3_sqr(ctx.get(), x);
    ggml_v3_set_name(h1, "h1");
    ggml_v3_tensor * h2 = ggml_v3_sqr(ctx.get(), h1);
    ggml_v3_set_name(h2, "h2");
    ggml_v3_tensor * h3 = ggml_v3_mul(ctx.get(), h2, h2);
    ggml_v3_tensor * loss = ggml_v3_sum(ctx.get(), h3);
    ggml_v3_cgraph * gf   = forward(loss);
    ggml_v3_cgraph * gb   = ggml_v3_new_graph_custom(ctx.get(), 256, true);
    ggml_v3_cgraph * tmp  = ggml_v3_new_graph_custom(ctx.get(), 256, true);

    // h1 is kept, so h2 can be recomputed from it when the backward part needs it. The rule for h3
    // = h2 * h2 reads h2.
    ggml_v3_tensor * checkpoints[] = { h1 };
    ggml_v3_build_backward_gradient_checkpointing(ctx.get(), gf, gb, tmp, checkpoints, 1);
    int clones_of_h2 = 0;
    for (int i = 0; i < gb->n_nodes; ++i) {
        const ggml_v3_tensor * n = gb->nodes[i];
        EXPECT_NE(std::string(n->name), "h1 (clone)") << "a checkpoint is held, not recomputed";
        if (std::string(n->name) == "h2 (clone)") {
            ++clones_of_h2;
            EXPECT_EQ(n->op, GGML_V3_OP_SQR);
            EXPECT_EQ(n->src[0], h1);
        }
        // Only nodes after the forward ones are checked, since h3 in the forward part rightly
        // reads h2 itself.
        for (int s = 0; i >= gf->n_nodes && s < GGML_V3_MAX_SRC; ++s) {
            EXPECT_NE(n->src[s], h2) << "backward nodes read the clone";
        }
    }
    // h2 is needed for both operands of the product, but the two uses share one clone.
    EXPECT_EQ(clones_of_h2, 1);

    // Checkpoints are keys of a set whose slot must be empty on insertion, so listing h1 twice is
    // refused.
    ggml_v3_tensor * twice[] = { h1, h1 };
    EXPECT_DEATH(ggml_v3_build_backward_gradient_checkpointing(ctx.get(), gf, ggml_v3_new_graph_custom(ctx.get(), 256, true),
                                                               ggml_v3_new_graph_custom(ctx.get(), 256, true), twice, 2),
                 "replacements->set.keys\\[k\\] == NULL");
}

TEST_F(V3Autodiff, NoCheckpointsGiveThePlainBackwardGraph) {
    ggml_v3_tensor * x    = param("x");
    ggml_v3_tensor * loss = ggml_v3_sum(ctx.get(), ggml_v3_sqr(ctx.get(), x));
    ggml_v3_cgraph * gf   = forward(loss);
    ggml_v3_cgraph * gb   = ggml_v3_new_graph_custom(ctx.get(), 256, true);
    ggml_v3_cgraph * tmp  = ggml_v3_new_graph_custom(ctx.get(), 256, true);
    ggml_v3_build_backward_gradient_checkpointing(ctx.get(), gf, gb, tmp, nullptr, 0);
    ASSERT_EQ(gb->n_nodes, tmp->n_nodes);
    for (int i = 0; i < gb->n_nodes; ++i) {
        // Compares pointers and not shapes: with no checkpoints nothing is cloned, and gb holds
        // the very nodes of tmp.
        EXPECT_EQ(gb->nodes[i], tmp->nodes[i]);
    }
    EXPECT_EQ(gb->nodes[gb->n_nodes - 1], x->grad);
}

} // namespace
