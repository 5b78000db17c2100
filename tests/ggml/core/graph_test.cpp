// Graphs and the tensor hash set: sizes callers budget with, build order (both evaluation orders),
// naming of leaves and nodes, parameters as nodes, deep chains, views, copies and their checks.
// Nodes are made by hand (op and src set directly), so these tests need no constructor.
#include "ggml-impl.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <vector>

namespace {

class GraphTest : public ::testing::Test {
protected:
    // no_alloc is true: tensors are bare descriptions without data, enough for tests that compare
    // pointers and links. A test that touches values needs a context of its own, as in
    // ResetZeroesGradients.
    void SetUp() override { ctx = ggml_init({16 << 20, nullptr, true}); ASSERT_NE(ctx, nullptr); }
    void TearDown() override { ggml_free(ctx); }

    ggml_tensor * leaf() { return ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4); }
    // Fills src from slot 0 in list order; an empty list leaves the slots null for the caller to
    // set. Nothing checks the count, so a list must not exceed GGML_MAX_SRC.
    ggml_tensor * node(ggml_op op, std::initializer_list<ggml_tensor *> srcs) {
        ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
        t->op = op;
        int i = 0;
        for (ggml_tensor * s : srcs) t->src[i++] = s;
        return t;
    }
    // Copies the pointers into a vector, so that EXPECT_EQ compares tensor identity and order in
    // one go.
    static std::vector<ggml_tensor *> nodes(const ggml_cgraph * g) { return {g->nodes, g->nodes + g->n_nodes}; }
    static std::vector<ggml_tensor *> leafs(const ggml_cgraph * g) { return {g->leafs, g->leafs + g->n_leafs}; }

    ggml_context * ctx = nullptr;
};

struct HashSizeCase {
    size_t n;
    size_t size;
};

// gtest finds this by argument-dependent lookup and shows a case as n4096 instead of dumping its
// raw bytes.
void PrintTo(const HashSizeCase & c, std::ostream * os) { *os << "n" << c.n; }

class HashSize : public ::testing::TestWithParam<HashSizeCase> {};

TEST_P(HashSize, SmallestTabledPrime) {
    EXPECT_EQ(ggml_hash_size(GetParam().n), GetParam().size);
}

// A request that is itself a tabled prime is returned unchanged (5, 4099), others go up to the
// next entry (6 gives 11), and 0 still gives 2 slots. Above 2147483659 the last two cases expect
// an odd size: 3000000000 goes up by one and 3000000001 stays.
INSTANTIATE_TEST_SUITE_P(Cases, HashSize, ::testing::Values(
    HashSizeCase{0, 2}, HashSizeCase{2, 2}, HashSizeCase{4, 5}, HashSizeCase{5, 5}, HashSizeCase{6, 11},
    HashSizeCase{4096, 4099}, HashSizeCase{4099, 4099}, HashSizeCase{2147483659ull, 2147483659ull},
    HashSizeCase{3000000000ull, 3000000001ull}, HashSizeCase{3000000001ull, 3000000001ull}),
    test_names::param_name);

TEST(HashSet, InsertFindAndFull) {
    ggml_hash_set set = ggml_hash_set_new(3); // 3 slots
    ASSERT_EQ(set.size, 3u);
    // The set stores tensor addresses, so zeroed tensors on the stack are enough as keys; three
    // fill it and the fourth stays outside.
    ggml_tensor t[4] = {};
    EXPECT_FALSE(ggml_hash_contains(set, &t[0]));
    const size_t slot = ggml_hash_insert(set, &t[0]);
    EXPECT_NE(slot, GGML_HASHTABLE_FULL);
    // The two insert calls differ on a duplicate: ggml_hash_insert reports that the key exists,
    // while ggml_hash_find_or_insert returns the slot it already has.
    EXPECT_EQ(ggml_hash_insert(set, &t[0]), GGML_HASHTABLE_ALREADY_EXISTS);
    EXPECT_EQ(ggml_hash_find_or_insert(set, &t[0]), slot);
    ggml_hash_insert(set, &t[1]);
    ggml_hash_find_or_insert(set, &t[2]);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(ggml_hash_contains(set, &t[i]));
    }
    // The hard case for probing: the table has no empty slot to stop at, so a search for an absent
    // key must notice that it has come full circle and give up.
    EXPECT_FALSE(ggml_hash_contains(set, &t[3]));
    EXPECT_EQ(ggml_hash_find(set, &t[3]), GGML_HASHTABLE_FULL);
    // The abort happens in a child process, so the set here stays usable and its keys can still be
    // freed.
    EXPECT_DEATH(ggml_hash_insert(set, &t[3]), "i != GGML_HASHTABLE_FULL");
    free(set.keys);
}

TEST(GraphSizes, OverheadsCallersBudgetWith) {
    EXPECT_EQ(sizeof(ggml_cgraph), 80u);
    // 80 bytes of struct, two arrays of 2048 pointers (32768) and 4099 hash slots (32792) make
    // 65640; the other 40 are alignment and the object header. The default graph thus has 2048
    // entries and no gradients, as the next line confirms.
    EXPECT_EQ(ggml_graph_overhead(), 65680u);
    EXPECT_EQ(ggml_graph_overhead_custom(2048, false), 65680u);
    // Gradients add one more array of 2048 pointers: 65680 + 16384 = 82064.
    EXPECT_EQ(ggml_graph_overhead_custom(2048, true), 82064u);
}

TEST_F(GraphTest, GraphCostsExactlyItsOverhead) {
    const size_t before = ggml_used_mem(ctx);
    ggml_cgraph * g = ggml_new_graph_custom(ctx, 100, true);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(ggml_used_mem(ctx) - before, ggml_graph_overhead_custom(100, true));
    EXPECT_EQ(g->size, 100);
    // The hash set must hold nodes and leaves together, hence twice the capacity: 2 * 100 = 200,
    // rounded up to the prime 257.
    EXPECT_EQ(g->visited_hash_table.size, 257u); // ggml_hash_size(200)
    EXPECT_NE(g->grads, nullptr);
    EXPECT_EQ(ggml_new_graph(ctx)->grads, nullptr);
}

TEST_F(GraphTest, FullArenaGivesNullGraph) {
    // 1024 bytes can't hold a default graph, which needs 65680. The caller gets a null pointer and
    // a message rather than an abort.
    ggml_context * small = ggml_init({1024, nullptr, true});
    testing::internal::CaptureStderr();
    EXPECT_EQ(ggml_new_graph(small), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ggml_new_object: not enough space"), std::string::npos);
    ggml_free(small);
}

TEST_F(GraphTest, PostOrderSharedLeafOnceAndNaming) {
    ggml_tensor * x = leaf();
    ggml_tensor * w = ggml_set_name(leaf(), "w");
    ggml_tensor * a = node(GGML_OP_MUL, {x, w});
    ggml_tensor * b = node(GGML_OP_ADD, {x, a});
    ggml_cgraph * g = ggml_new_graph(ctx);
    // From b, x is visited first and becomes leaf 0; then a is entered, where x is already known
    // and w becomes leaf 1; a follows its sources and b comes last. Unnamed tensors get their
    // position in the list as a name, while w keeps the one it had.
    ggml_build_forward_expand(g, b);
    EXPECT_EQ(leafs(g), (std::vector<ggml_tensor *>{x, w}));
    EXPECT_EQ(nodes(g), (std::vector<ggml_tensor *>{a, b}));
    EXPECT_STREQ(x->name, "leaf_0");
    EXPECT_STREQ(w->name, "w");
    EXPECT_STREQ(a->name, "node_0");
    EXPECT_STREQ(b->name, "node_1");

    // Expanding again adds nothing and does not trip the last-node check.
    ggml_build_forward_expand(g, b);
    EXPECT_EQ(g->n_nodes, 2);
    EXPECT_EQ(g->n_leafs, 2);
    // Expanding an earlier node adds nothing either.
    ggml_build_forward_expand(g, a);
    EXPECT_EQ(g->n_nodes, 2);
}

TEST_F(GraphTest, RightToLeftVisitsSourcesFromSlot9Down) {
    ggml_tensor * x = leaf();
    ggml_tensor * y = leaf();
    ggml_tensor * l = node(GGML_OP_SQR, {x});
    ggml_tensor * r = node(GGML_OP_SQR, {y});
    ggml_tensor * top = node(GGML_OP_ADD, {l, r});
    // Left to right this link changes nothing, as x has been reached through l by then. Right to
    // left it puts x ahead of y: without it r would be visited first and the leaves would come out
    // as y, x.
    top->src[9] = x; // visited first right to left

    ggml_cgraph * ltr = ggml_new_graph(ctx);
    ggml_build_forward_expand(ltr, top);
    EXPECT_EQ(nodes(ltr), (std::vector<ggml_tensor *>{l, r, top}));
    EXPECT_EQ(leafs(ltr), (std::vector<ggml_tensor *>{x, y}));

    ggml_cgraph * rtl = ggml_new_graph(ctx);
    // Has to be set before expanding, since the order is used while the sources are being visited.
    rtl->order = GGML_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT;
    ggml_build_forward_expand(rtl, top);
    EXPECT_EQ(nodes(rtl), (std::vector<ggml_tensor *>{r, l, top}));
    EXPECT_EQ(leafs(rtl), (std::vector<ggml_tensor *>{x, y}));
}

// The same order as the plain recursion, on a diamond-rich random DAG.
static void recursive_order(ggml_tensor * t, std::vector<ggml_tensor *> & seen, std::vector<ggml_tensor *> & out) {
    // A tensor is marked as seen before its sources are visited and added to out after them, so a
    // shared source appears once, ahead of every user. The linear search is good enough for the
    // 208 tensors of this test.
    for (ggml_tensor * s : seen) if (s == t) return;
    seen.push_back(t);
    for (ggml_tensor * s : t->src) if (s) recursive_order(s, seen, out);
    out.push_back(t);
}

TEST_F(GraphTest, MatchesTheRecursiveOrderOnARandomDag) {
    std::vector<ggml_tensor *> all;
    for (int i = 0; i < 8; ++i) all.push_back(leaf());
    uint32_t seed = 12345;
    // A fixed seed gives the same DAG on every run. The low 8 bits are dropped because in a
    // generator modulo a power of two they repeat after short periods, which would show in the
    // small remainders taken below.
    auto rnd = [&] { seed = seed * 1103515245u + 12345u; return seed >> 8; };
    for (int i = 0; i < 200; ++i) {
        ggml_tensor * t = node(GGML_OP_ADD, {});
        const int n_src = 1 + rnd() % 4;
        // Sources come from tensors made earlier, so no cycle can arise. Slots are random as well:
        // gaps stay null, and two draws of the same slot leave one source, so a node ends up with
        // 1 to 4.
        for (int k = 0; k < n_src; ++k) t->src[rnd() % GGML_MAX_SRC] = all[rnd() % all.size()];
        all.push_back(t);
    }
    std::vector<ggml_tensor *> seen, expected;
    // Starts at the last node, so tensors it doesn't reach are missing from both results.
    recursive_order(all.back(), seen, expected);

    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, all.back());
    std::vector<ggml_tensor *> got = leafs(g);
    std::vector<ggml_tensor *> got_nodes = nodes(g);
    std::vector<ggml_tensor *> exp_leafs, exp_nodes;
    // No tensor here has a gradient, so the op alone separates leaves from nodes. Each list keeps
    // the relative order of the recursion.
    for (ggml_tensor * t : expected) (t->op == GGML_OP_NONE ? exp_leafs : exp_nodes).push_back(t);
    EXPECT_EQ(got, exp_leafs);
    EXPECT_EQ(got_nodes, exp_nodes);
}

TEST(GraphDeep, ChainBuildsOnASmallThreadStack) {
    // 50,000 nodes deep, built on a thread with 256 KiB of stack: one machine-stack frame per
    // node would overflow it.
    const int depth = 50000;
    // The arena is budgeted from the public overheads: depth nodes, one leaf and the graph. If
    // either overhead were too low, an allocation would fail here.
    ggml_context * ctx = ggml_init({(depth + 1) * ggml_tensor_overhead() + ggml_graph_overhead_custom(depth, false), nullptr, true});
    ASSERT_NE(ctx, nullptr);
    ggml_tensor * first = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_tensor * cur = first;
    for (int i = 0; i < depth; ++i) {
        ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
        t->op = GGML_OP_SQR;
        t->src[0] = cur;
        cur = t;
    }
    struct job {
        ggml_cgraph * g;
        ggml_tensor * root;
    } j = {ggml_new_graph_custom(ctx, depth, false), cur};
    ASSERT_NE(j.g, nullptr);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 262144 bytes over 50000 levels leave about 5 bytes per level, less than a single return
    // address on a 64-bit machine.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t th;
    ASSERT_EQ(pthread_create(&th, &attr, [](void * p) -> void * {
        auto * jp = (job *) p;
        ggml_build_forward_expand(jp->g, jp->root);
        return nullptr;
    }, &j), 0);
    // The graph is read below and j lives on this stack, so the thread must have finished first.
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);

    EXPECT_EQ(j.g->n_nodes, depth);
    EXPECT_EQ(j.g->n_leafs, 1);
    EXPECT_EQ(j.g->leafs[0], first);
    EXPECT_EQ(j.g->nodes[0]->src[0], first);
    EXPECT_EQ(j.g->nodes[depth - 1], cur);
    ggml_free(ctx);
}

TEST_F(GraphTest, ParameterWithGradientIsANode) {
    ggml_tensor * p = leaf();
    // The gradient makes the difference: p has no op and no sources, but with grad set it is
    // listed among the nodes. grads runs parallel to nodes, so p's gradient sits in slot 0 and y's
    // in slot 1.
    p->grad = leaf();
    ggml_tensor * y = node(GGML_OP_SQR, {p});
    y->grad = leaf();
    ggml_cgraph * g = ggml_new_graph_custom(ctx, 16, true);
    ggml_build_forward_expand(g, y);
    EXPECT_EQ(g->n_leafs, 0);
    EXPECT_EQ(nodes(g), (std::vector<ggml_tensor *>{p, y}));
    EXPECT_EQ(g->grads[0], p->grad);
    EXPECT_EQ(g->grads[1], y->grad);
}

TEST_F(GraphTest, CapacityChecks) {
    // Capacity 2 (hash size 5, room for every tensor below): three nodes, or three leaves.
    ggml_cgraph * g = ggml_new_graph_custom(ctx, 2, false);
    // The innermost two SQR nodes fill the capacity and the outer one trips the check. With the
    // leaf that is 4 tensors for 5 hash slots, so the hash set isn't what fails.
    ggml_tensor * y = node(GGML_OP_SQR, {node(GGML_OP_SQR, {node(GGML_OP_SQR, {leaf()})})});
    EXPECT_DEATH(ggml_build_forward_expand(g, y), "cgraph->n_nodes < cgraph->size");
    ggml_cgraph * h = ggml_new_graph_custom(ctx, 2, false);
    // Leaves are stored before the node that uses them, so the third one hits the leaf limit
    // before ADD is added.
    EXPECT_DEATH(ggml_build_forward_expand(h, node(GGML_OP_ADD, {leaf(), leaf(), leaf()})), "cgraph->n_leafs < cgraph->size");
}

TEST_F(GraphTest, ViewSharesASliceOfNodes) {
    ggml_tensor * cur = leaf();
    for (int i = 0; i < 6; ++i) cur = node(GGML_OP_SQR, {cur});
    ggml_cgraph * g = ggml_new_graph_custom(ctx, 16, true);
    g->order = GGML_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT; // not the default, so that the view must copy it
    ggml_build_forward_expand(g, cur);
    // The range is half open: nodes 2, 3 and 4, so 3 in all. The view points into g's arrays and
    // has no leaves, hash set or capacity of its own, so g must outlive it and nothing can be
    // added to it.
    const ggml_cgraph v = ggml_graph_view(g, 2, 5);
    EXPECT_EQ(v.n_nodes, 3);
    EXPECT_EQ(v.nodes[0], g->nodes[2]);
    EXPECT_EQ(v.grads, g->grads + 2);
    EXPECT_EQ(v.order, GGML_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT);
    EXPECT_EQ(v.size, 0);
    EXPECT_EQ(v.n_leafs, 0);
    EXPECT_EQ(v.leafs, nullptr);
    EXPECT_EQ(v.visited_hash_table.keys, nullptr);
}

TEST_F(GraphTest, DupCopiesAndKeepsMembership) {
    ggml_tensor * x = leaf();
    ggml_tensor * y = node(GGML_OP_SQR, {x});
    ggml_tensor * z = node(GGML_OP_SQR, {y});
    y->grad = leaf(); // two nodes with gradients of their own: each must land in its own slot
    z->grad = leaf();
    ggml_cgraph * g = ggml_new_graph_custom(ctx, 8, true);
    g->order = GGML_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT;
    ggml_build_forward_expand(g, z);
    ggml_cgraph * d = ggml_graph_dup(ctx, g);
    EXPECT_EQ(d->size, 8);
    // Equal pointers: the copy has its own lists but refers to the same tensors as g.
    EXPECT_EQ(nodes(d), nodes(g));
    EXPECT_EQ(leafs(d), leafs(g));
    EXPECT_EQ(d->order, g->order);
    ASSERT_NE(d->grads, nullptr);
    EXPECT_EQ(std::vector<ggml_tensor *>(d->grads, d->grads + d->n_nodes), (std::vector<ggml_tensor *>{y->grad, z->grad}));
    EXPECT_TRUE(ggml_hash_contains(d->visited_hash_table, x));
    // The copy knows what it has visited: expanding again adds nothing.
    ggml_build_forward_expand(d, z);
    EXPECT_EQ(d->n_nodes, 2);

    ggml_graph_clear(d);
    EXPECT_EQ(d->n_nodes, 0);
    EXPECT_EQ(d->n_leafs, 0);
    // Clearing must empty the hash set along with the counts; otherwise a later expansion would
    // take x for visited and leave it out.
    EXPECT_FALSE(ggml_hash_contains(d->visited_hash_table, x));
}

TEST_F(GraphTest, CopyChecksRunInOrder) {
    ggml_tensor * cur = leaf();
    for (int i = 0; i < 4; ++i) cur = node(GGML_OP_SQR, {cur});
    ggml_cgraph * g = ggml_new_graph_custom(ctx, 8, true);
    ggml_build_forward_expand(g, cur);
    // Size 2 >= 1 leaf, < 4 nodes; its hash set is large enough.
    ggml_cgraph * small = ggml_new_graph_custom(ctx, 2, true);
    // Borrows g's set because the one made for capacity 2 is smaller, and its size check could
    // then be the one to fire instead of the node count.
    small->visited_hash_table = g->visited_hash_table;
    EXPECT_DEATH(ggml_graph_cpy(g, small), "dst->size >= src->n_nodes");
    ggml_cgraph * no_grads = ggml_new_graph_custom(ctx, 8, false);
    EXPECT_DEATH(ggml_graph_cpy(g, no_grads), "dst->grads != NULL");
    ggml_cgraph * tiny_hash = ggml_new_graph_custom(ctx, 8, true);
    // Only the recorded size is lowered; capacity and gradients match g, so the hash check is the
    // one left to fail.
    tiny_hash->visited_hash_table.size = 5;
    EXPECT_DEATH(ggml_graph_cpy(g, tiny_hash), "dst->visited_hash_table.size >= src->visited_hash_table.size");
}

TEST_F(GraphTest, ResetZeroesGradients) {
    // Gradients need real memory here, so no_alloc is false. The 65536 bytes are fewer than the
    // 65680 of a default graph, which is why the graphs below are made with capacity 4.
    ggml_context * actx = ggml_init({1 << 16, nullptr, false});
    ggml_tensor * p = ggml_new_tensor_1d(actx, GGML_TYPE_F32, 4);
    p->grad = ggml_new_tensor_1d(actx, GGML_TYPE_F32, 4);
    ggml_set_f32(p->grad, 3.0f);
    ggml_cgraph * g = ggml_new_graph_custom(actx, 4, true);
    // p enters the graph as a node because it has a gradient, which is how the reset finds it. The
    // 3.0f set before makes the zero below a result of the reset and not of fresh memory.
    ggml_build_forward_expand(g, p);
    ggml_graph_reset(g);
    EXPECT_EQ(ggml_get_f32_1d(p->grad, 3), 0.0f);
    ggml_cgraph * plain = ggml_new_graph_custom(actx, 4, false);
    EXPECT_DEATH(ggml_graph_reset(plain), "cgraph->grads != NULL");
    ggml_free(actx);
}

} // namespace
