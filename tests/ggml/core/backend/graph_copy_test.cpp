// Copying a graph onto another backend and comparing two backends node by node.
#include "failing-requests.h"
#include "fake_backend.h"
#include "test-sanitizers.h"

#include "ggml-backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

struct Graph {
    ggml_context * ctx;
    ggml_backend_buffer_t buf = nullptr;
    ggml_cgraph * g;
    ggml_tensor *a, *shared, *p;

    // shared is read by three nodes; node 2 is a permutation.
    Graph() {
        ctx = ggml_init({64 * ggml_tensor_overhead() + ggml_graph_overhead(), NULL, true});
        a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
        shared = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
        ggml_tensor * n0 = ggml_add(ctx, a, shared);
        ggml_tensor * n1 = ggml_mul(ctx, n0, shared);
        p = ggml_permute(ctx, n1, 1, 0, 2, 3);
        ggml_tensor * n3 = ggml_cont(ctx, p);
        ggml_tensor * n4 = ggml_sub(ctx, ggml_cont(ctx, ggml_transpose(ctx, n3)), shared);
        g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, n4);
        ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
        // Keep every result: the comparison reads each node after computing it.
        for (int i = 0; i < g->n_nodes; i++) ggml_set_output(g->nodes[i]);
        buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_cpu_buffer_type());
        EXPECT_TRUE(ggml_gallocr_alloc_graph(ga, g));
        galloc = ga;
        std::vector<float> v(12);
        for (int i = 0; i < 12; i++) v[i] = (float) i;
        ggml_backend_tensor_set(a, v.data(), 0, ggml_nbytes(a));
        for (int i = 0; i < 12; i++) v[i] = 0.5f * (float) i - 1;
        ggml_backend_tensor_set(shared, v.data(), 0, ggml_nbytes(shared));
    }
    ~Graph() {
        ggml_gallocr_free(galloc);
        ggml_backend_buffer_free(buf);
        ggml_free(ctx);
    }
    ggml_gallocr_t galloc;
};

TEST(GraphCopy, SharedTensorsAreDuplicatedOnce) {
    Graph gr;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    struct ggml_backend_graph_copy copy = ggml_backend_graph_copy(cpu, gr.g);
    ASSERT_NE(copy.buffer, nullptr);
    ASSERT_EQ(copy.graph->n_nodes, gr.g->n_nodes);
    ggml_tensor * c0 = copy.graph->nodes[0];
    ggml_tensor * c1 = copy.graph->nodes[1];
    EXPECT_EQ(c0->src[1], c1->src[1]);
    EXPECT_NE(c0->src[1], gr.shared);
    EXPECT_STREQ(c0->src[1]->name, gr.shared->name);
    EXPECT_EQ(0, memcmp(c0->src[1]->data, gr.shared->data, ggml_nbytes(gr.shared)));
    ggml_backend_graph_copy_free(copy);
    ggml_backend_free(cpu);
}

// The twin table is taken from the free store: refused, the copy is the record of four nulls that
// a failed context gives, instead of std::bad_alloc leaving the C function, and the next copy works.
TEST(GraphCopy, ARefusedTwinTableGivesTheFailedRecord) {
    SKIP_UNDER_ADDRESS_SANITIZER("an operator new that throws when no memory is left");
    Graph gr;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    struct ggml_backend_graph_copy copy = {};
    const failing_requests::refusal r = failing_requests::refuse_next_on_this_thread(
        gr.g->visited_hash_table.size * sizeof(ggml_tensor *), [&] { copy = ggml_backend_graph_copy(cpu, gr.g); });
    EXPECT_TRUE(r.was_refused);
    EXPECT_FALSE(r.has_thrown) << "std::bad_alloc left ggml_backend_graph_copy";
    EXPECT_EQ(copy.buffer, nullptr);
    EXPECT_EQ(copy.ctx_allocated, nullptr);
    EXPECT_EQ(copy.ctx_unallocated, nullptr);
    EXPECT_EQ(copy.graph, nullptr);

    copy = ggml_backend_graph_copy(cpu, gr.g);
    ASSERT_NE(copy.buffer, nullptr);
    EXPECT_EQ(copy.graph->n_nodes, gr.g->n_nodes);
    ggml_backend_graph_copy_free(copy);
    ggml_backend_free(cpu);
}

// A view has no tensor set to index the twins by, nor room for its nodes: refused, and so is a
// comparison over it, instead of a division by the set's zero slots.
TEST(GraphCopy, AViewOfAGraphIsRefused) {
    Graph gr;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_cgraph view = ggml_graph_view(gr.g, 1, 3);
    struct ggml_backend_graph_copy copy = ggml_backend_graph_copy(cpu, &view);
    EXPECT_EQ(copy.buffer, nullptr);
    EXPECT_EQ(copy.ctx_allocated, nullptr);
    EXPECT_EQ(copy.ctx_unallocated, nullptr);
    EXPECT_EQ(copy.graph, nullptr);
    const ggml_backend_eval_callback agree = [](int, ggml_tensor *, ggml_tensor *, void *) { return true; };
    EXPECT_FALSE(ggml_backend_compare_graph_backend(cpu, cpu, &view, agree, nullptr));
    ggml_backend_free(cpu);
}

struct Seen {
    std::vector<int> nodes;
    int stop_at = -1;
    const ggml_cgraph * want = nullptr; // when set, the same graph computed beforehand
};

bool compare_cb(int i, ggml_tensor * t1, ggml_tensor * t2, void * ud) {
    auto * seen = static_cast<Seen *>(ud);
    seen->nodes.push_back(i);
    EXPECT_EQ(0, memcmp(t1->data, t2->data, ggml_nbytes(t1))) << "node " << i;
    // Two equal copies of a node never computed would agree too: both must hold its result.
    if (seen->want != nullptr) {
        EXPECT_EQ(0, memcmp(t1->data, seen->want->nodes[i]->data, ggml_nbytes(t1))) << "node " << i;
    }
    return i != seen->stop_at;
}

// A graph built in a context that holds its tensors' data (no backend buffers) is allocated too:
// its copy carries the same data and computes the same results.
TEST(GraphCopy, AGraphWhoseDataLiesInItsArenaIsCopied) {
    const size_t mem = 16 * ggml_tensor_overhead() + ggml_graph_overhead() + 1024;
    ggml_context * ctx = ggml_init({mem, NULL, false});
    ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
    ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
    for (int i = 0; i < 12; i++) {
        ggml_set_f32_1d(a, i, (float) i);
        ggml_set_f32_1d(b, i, 0.25f * (float) i - 1);
    }
    ggml_tensor * sum = ggml_add(ctx, a, ggml_view_2d(ctx, b, 4, 3, b->nb[1], 0));
    ggml_tensor * out = ggml_mul(ctx, sum, b);
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, out);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);

    struct ggml_backend_graph_copy copy = ggml_backend_graph_copy(cpu, g);
    ASSERT_NE(copy.buffer, nullptr);
    ggml_tensor * twin = copy.graph->nodes[copy.graph->n_nodes - 1];
    EXPECT_EQ(0, memcmp(twin->data, out->data, ggml_nbytes(out)));
    memset(twin->data, 0, ggml_nbytes(twin));
    ASSERT_EQ(ggml_backend_graph_compute(cpu, copy.graph), GGML_STATUS_SUCCESS);
    EXPECT_EQ(0, memcmp(twin->data, out->data, ggml_nbytes(out)));
    ggml_backend_graph_copy_free(copy);
    ggml_backend_free(cpu);
    ggml_free(ctx);
}

TEST(GraphCompare, TwoCpuBackendsAgreeAndViewsAreSkipped) {
    Graph gr;
    ggml_backend_t b1 = ggml_backend_cpu_init();
    ggml_backend_t b2 = ggml_backend_cpu_init();
    Graph computed;
    ASSERT_EQ(ggml_backend_graph_compute(b1, computed.g), GGML_STATUS_SUCCESS);
    Seen seen;
    seen.want = computed.g;
    EXPECT_TRUE(ggml_backend_compare_graph_backend(b1, b2, gr.g, compare_cb, &seen));
    int n_views = 0;
    for (int i = 0; i < gr.g->n_nodes; i++) {
        const ggml_op op = gr.g->nodes[i]->op;
        const bool is_view = op == GGML_OP_PERMUTE || op == GGML_OP_TRANSPOSE || op == GGML_OP_VIEW || op == GGML_OP_RESHAPE;
        n_views += is_view;
        if (is_view) {
            EXPECT_EQ(std::count(seen.nodes.begin(), seen.nodes.end(), i), 0);
        }
    }
    EXPECT_EQ((int) seen.nodes.size(), gr.g->n_nodes - n_views);

    Seen once;
    once.stop_at = 0;
    EXPECT_TRUE(ggml_backend_compare_graph_backend(b1, b2, gr.g, compare_cb, &once));
    EXPECT_EQ(once.nodes.size(), 1u);
    ggml_backend_free(b1);
    ggml_backend_free(b2);
}

TEST(GraphCompare, AFailedComputationIsReported) {
    Graph gr;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    fake_backend_options opts;
    opts.fail_compute = true;
    ggml_backend_t broken = fake_backend_new(opts, nullptr);
    Seen seen;
    EXPECT_FALSE(ggml_backend_compare_graph_backend(cpu, broken, gr.g, compare_cb, &seen));
    EXPECT_TRUE(seen.nodes.empty());
    ggml_backend_free(broken);
    ggml_backend_free(cpu);
}

} // namespace
