// Graphs of the v3 library: the pointer set, graph objects, expansion order and names, views,
// copies and clearing.
#include "ggml_v3-impl.h"
#include "v3-test-context.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Checks how compute graphs are built and stored, without computing a result. Each V3Graph test
// makes tensors in its own context, joins them with operations and expands a graph from the last
// one, which walks back through the sources and records them as nodes or leafs. The pointer set
// tested first is what lets an expansion skip tensors it has already met. Death tests run the
// failing call in a child process, so the graphs stay usable after them.
TEST(V3HashSet, FindInsertAndFullness) {
    // Sizes are raised to the next prime of a table, so 4099 stays as it is; a request beyond the
    // table is only made odd, as 3000000000 | 1 shows.
    EXPECT_EQ(ggml_v3_hash_size(4096), 4099u);
    EXPECT_EQ(ggml_v3_hash_size(1), 2u);
    EXPECT_EQ(ggml_v3_hash_size(4099), 4099u);
    EXPECT_EQ(ggml_v3_hash_size(3000000000ull), 3000000001ull);

    // The set works directly on this vector, which must outlive it; a null slot is a free one.
    // Only the addresses of t serve as keys, so its elements stay uninitialised.
    std::vector<ggml_v3_tensor *> keys(5, nullptr);
    ggml_v3_hash_set set = { keys.size(), keys.data() };
    ggml_v3_tensor t[6];
    for (int i = 0; i < 5; ++i) {
        EXPECT_NE(ggml_v3_hash_insert(set, &t[i]), GGML_V3_HASHTABLE_ALREADY_EXISTS);
    }
    EXPECT_EQ(ggml_v3_hash_insert(set, &t[2]), GGML_V3_HASHTABLE_ALREADY_EXISTS);
    EXPECT_TRUE(ggml_v3_hash_contains(set, &t[4]));
    EXPECT_FALSE(ggml_v3_hash_contains(set, &t[5]));
    // All five slots are taken, so the search for a sixth pointer meets neither a match nor a free
    // slot: find reports FULL, contains says false and insert aborts.
    EXPECT_EQ(ggml_v3_hash_find(set, &t[5]), GGML_V3_HASHTABLE_FULL);
    EXPECT_DEATH(ggml_v3_hash_insert(set, &t[5]), "i != GGML_V3_HASHTABLE_FULL");
    const size_t slot = ggml_v3_hash_find_or_insert(set, &t[3]);
    EXPECT_EQ(keys[slot], &t[3]);
}

class V3Graph : public testing::Test {
protected:
    v3_context_ptr ctx = v3_make_context(1 << 20);

    ggml_v3_tensor * input(const char * name = "") {
        ggml_v3_tensor * t = ggml_v3_new_tensor_1d(ctx.get(), GGML_V3_TYPE_F32, 4);
        ggml_v3_set_name(t, name);
        return t;
    }
};

TEST_F(V3Graph, OverheadIsOneObjectOfRecordAndArrays) {
    const size_t ptr = sizeof(void *);
    // 2048 nodes and 2048 leafs make 4096 pointers, for which the set takes 4099 slots. Gradients
    // add one pointer per node, the final 1 in the second case.
    EXPECT_EQ(ggml_v3_graph_overhead_custom(2048, false),
              GGML_V3_OBJECT_SIZE + GGML_V3_PAD(sizeof(ggml_v3_cgraph) + ptr * (2 * 2048 + 4099), 16));
    EXPECT_EQ(ggml_v3_graph_overhead_custom(1, true),
              GGML_V3_OBJECT_SIZE + GGML_V3_PAD(sizeof(ggml_v3_cgraph) + ptr * (2 + 2 + 1), 16));
    EXPECT_EQ(ggml_v3_graph_overhead(), ggml_v3_graph_overhead_custom(2048, false));

    const size_t before = ggml_v3_used_mem(ctx.get());
    ggml_v3_cgraph * g = ggml_v3_new_graph_custom(ctx.get(), 16, true);
    EXPECT_EQ(ggml_v3_used_mem(ctx.get()) - before, ggml_v3_graph_overhead_custom(16, true));
    EXPECT_EQ(g->size, 16);
    // 16 nodes and 16 leafs may enter the set, and 32 is raised to 37.
    EXPECT_EQ(g->visited_hash_table.size, 37u);
    EXPECT_NE(g->grads, nullptr);
    EXPECT_EQ(ggml_v3_get_first_tensor(ctx.get()), nullptr) << "a graph is no tensor";
}

TEST_F(V3Graph, SourcesComeBeforeUsersAndGetAutomaticNames) {
    ggml_v3_tensor * x = input();
    ggml_v3_tensor * w = input("w");
    ggml_v3_tensor * y = ggml_v3_mul(ctx.get(), x, w);
    ggml_v3_tensor * z = ggml_v3_add(ctx.get(), y, x);
    ggml_v3_cgraph * g = ggml_v3_new_graph_custom(ctx.get(), 16, false);
    ggml_v3_build_forward_expand(g, z);
    ASSERT_EQ(g->n_leafs, 2);
    ASSERT_EQ(g->n_nodes, 2);
    // x is met first, as the left source of y; its second use in z finds it in the set and adds no
    // further leaf.
    EXPECT_EQ(g->leafs[0], x);
    EXPECT_EQ(g->leafs[1], w);
    EXPECT_EQ(g->nodes[0], y);
    EXPECT_EQ(g->nodes[1], z);
    EXPECT_STREQ(x->name, "leaf_0");
    EXPECT_STREQ(w->name, "w");
    EXPECT_STREQ(y->name, "node_0");

    ggml_v3_build_forward_expand(g, z);
    EXPECT_EQ(g->n_nodes, 2) << "expanding twice records nothing";

    // Clearing has to empty the pointer set along with the counts: if z were still in it, the next
    // expansion would record nothing.
    ggml_v3_graph_clear(g);
    EXPECT_EQ(g->n_nodes, 0);
    ggml_v3_build_forward_expand(g, z);
    EXPECT_EQ(g->n_nodes, 2);
    EXPECT_EQ(g->nodes[0], y);
    EXPECT_STREQ(x->name, "leaf_0");
}

TEST_F(V3Graph, RightToLeftVisitsTheSecondOperandFirst) {
    ggml_v3_tensor * a = input("a");
    ggml_v3_tensor * b = input("b");
    // C++ leaves open which argument is built first, so the expected order rests on the graph's
    // walk and not on the order of creation.
    ggml_v3_tensor * s = ggml_v3_add(ctx.get(), ggml_v3_sqr(ctx.get(), a), ggml_v3_sqrt(ctx.get(), b));
    ggml_v3_cgraph * g = ggml_v3_new_graph_custom(ctx.get(), 16, false);
    g->order           = GGML_V3_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT;
    ggml_v3_build_forward_expand(g, s);
    EXPECT_EQ(g->leafs[0], b);
    EXPECT_EQ(g->nodes[0]->op, GGML_V3_OP_SQRT);
    EXPECT_EQ(g->nodes[1]->op, GGML_V3_OP_SQR);
    EXPECT_EQ(g->nodes[2], s);
}

TEST_F(V3Graph, ParameterWithGradientIsANodeAndItsGradientRecorded) {
    ggml_v3_tensor * w = input("w");
    // Has to come before sqr, whose result gets a gradient tensor only if its source already has
    // one.
    ggml_v3_set_param(ctx.get(), w);
    ggml_v3_tensor * y = ggml_v3_sqr(ctx.get(), w);
    ggml_v3_cgraph * g = ggml_v3_new_graph_custom(ctx.get(), 16, true);
    ggml_v3_build_forward_expand(g, y);
    EXPECT_EQ(g->n_leafs, 0);
    ASSERT_EQ(g->n_nodes, 2);
    EXPECT_EQ(g->nodes[0], w);
    EXPECT_EQ(g->grads[0], w->grad);
    EXPECT_EQ(g->grads[1], y->grad);
    EXPECT_NE(y->grad, nullptr);

    // A nonzero value first, so that the zero read below can only come from the reset.
    ggml_v3_set_f32(w->grad, 3.0f);
    ggml_v3_graph_reset(g);
    EXPECT_EQ(ggml_v3_get_f32_1d(w->grad, 2), 0.0f);
    ggml_v3_cgraph * plain = ggml_v3_new_graph_custom(ctx.get(), 16, false);
    EXPECT_DEATH(ggml_v3_graph_reset(plain), "cgraph->grads != NULL");
}

TEST_F(V3Graph, CapacityIsAnAssertion) {
    ggml_v3_cgraph * g = ggml_v3_new_graph_custom(ctx.get(), 2, false);
    ggml_v3_tensor * x = input("x");
    // Three nodes for two places: the third fails the check 2 < 2. x takes no place among them,
    // being a leaf.
    ggml_v3_tensor * y = ggml_v3_sqr(ctx.get(), ggml_v3_sqr(ctx.get(), ggml_v3_sqr(ctx.get(), x)));
    EXPECT_DEATH(ggml_v3_build_forward_expand(g, y), "cgraph->n_nodes < cgraph->size");
}

TEST_F(V3Graph, ViewCopyAndDuplicate) {
    ggml_v3_tensor * x = input("x");
    ggml_v3_tensor * t = x;
    for (int i = 0; i < 6; ++i) {
        t = ggml_v3_sqr(ctx.get(), t);
    }
    ggml_v3_cgraph * g = ggml_v3_new_graph_custom(ctx.get(), 16, false);
    ggml_v3_build_forward_expand(g, t);

    // The range is half open, so the view holds nodes 2, 3 and 4. It has no capacity and no
    // pointer set, which makes it fit for reading a part of g but not for expansion.
    ggml_v3_cgraph v = ggml_v3_graph_view(g, 2, 5);
    EXPECT_EQ(v.n_nodes, 3);
    EXPECT_EQ(v.n_leafs, 0);
    EXPECT_EQ(v.nodes[0], g->nodes[2]);
    EXPECT_EQ(v.size, 0);
    EXPECT_EQ(v.visited_hash_table.size, 0u);

    ggml_v3_cgraph * d = ggml_v3_graph_dup(ctx.get(), g);
    EXPECT_EQ(d->n_nodes, 6);
    EXPECT_EQ(d->nodes[5], t);
    EXPECT_EQ(d->grads, nullptr);
    EXPECT_TRUE(ggml_v3_hash_contains(d->visited_hash_table, x));
    ggml_v3_build_forward_expand(d, t);
    EXPECT_EQ(d->n_nodes, 6) << "the copy knows what it holds";

    ggml_v3_cgraph * small = ggml_v3_new_graph_custom(ctx.get(), 4, false);
    EXPECT_DEATH(ggml_v3_graph_cpy(g, small), "dst->size >= src->n_nodes");
    // This graph is empty, so its 0 nodes pass the size check and the gradient array that g lacks
    // is what stops the copy.
    ggml_v3_cgraph * with_grads = ggml_v3_new_graph_custom(ctx.get(), 16, true);
    EXPECT_DEATH(ggml_v3_graph_cpy(with_grads, g), "dst->grads != NULL");
}

} // namespace
