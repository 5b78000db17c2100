// Copying an allocated graph onto another backend (every tensor gets a twin of the same layout,
// operation, parameters and name; data is copied once), and running a graph node by node on two
// backends side by side to compare their results.
#include "ggml-backend-impl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Twins are made in two walks over the graph, with the backend buffer allocated between them: the
// first creates the tensor records and their links, the second fills in data and places the views.
// Both walks share this state, where a source tensor's slot in hash_set also indexes node_copies
// and node_init. Twins that own data live in ctx_allocated and views in ctx_unallocated, so
// allocating by context gives memory to the owners alone. The comparison builds such a copy,
// computes both graphs in step, and frees the copy on leaving its loop.
struct copy_state {
    struct ggml_hash_set          hash_set;
    std::vector<ggml_tensor *>    node_copies;
    std::vector<bool>             node_init;
    struct ggml_context *         ctx_allocated;
    struct ggml_context *         ctx_unallocated;
};

// Returns the twin of src, creating it and, by recursion, the twins of its view base and sources.
// The slot in node_copies is filled only after that recursion, so the links must not form a cycle.
struct ggml_tensor * graph_copy_dup_tensor(copy_state & st, struct ggml_tensor * src) {
    GGML_ASSERT(src != NULL);
    GGML_ASSERT(src->data && "graph must be allocated");

    // A tensor read by two nodes is inserted once; on the second visit the insert returns a marker
    // instead of a slot, hence the separate lookup.
    const size_t id = ggml_hash_insert(st.hash_set, src);
    if (id == GGML_HASHTABLE_ALREADY_EXISTS) {
        return st.node_copies[ggml_hash_find(st.hash_set, src)];
    }

    struct ggml_tensor * dst = ggml_dup_tensor(src->view_src ? st.ctx_unallocated : st.ctx_allocated, src);
    GGML_ASSERT(dst != NULL);
    if (src->view_src != NULL) {
        dst->view_src = graph_copy_dup_tensor(st, src->view_src);
        dst->view_offs = src->view_offs;
    }
    dst->op = src->op;
    memcpy(dst->op_params, src->op_params, sizeof(dst->op_params));
    ggml_set_name(dst, src->name);
    // The new record starts with contiguous strides, which are wrong for a permuted tensor: a
    // transposed 2x3 float tensor has ne {3, 2} and nb {8, 4}, not {4, 12}.
    for (int d = 0; d < GGML_MAX_DIMS; d++) {
        dst->nb[d] = src->nb[d];
    }
    for (int i = 0; i < GGML_MAX_SRC; i++) {
        if (src->src[i] != NULL) {
            dst->src[i] = graph_copy_dup_tensor(st, src->src[i]);
        }
    }
    st.node_copies[id] = dst;
    return dst;
}

// Needs the twins of the first walk and their allocated buffer. The flag is set before recursing,
// so shared tensors are transferred once.
void graph_copy_init_tensor(copy_state & st, struct ggml_tensor * src) {
    const size_t id = ggml_hash_find(st.hash_set, src);
    if (st.node_init[id]) {
        return;
    }
    st.node_init[id] = true;

    struct ggml_tensor * dst = st.node_copies[id];
    if (dst->view_src != NULL) {
        // The base goes first, because the view takes its buffer from it. No bytes are copied for
        // the view itself; they arrive with the base.
        graph_copy_init_tensor(st, src->view_src);
        ggml_backend_view_init(dst->view_src->buffer, dst);
    } else {
        ggml_backend_tensor_copy(src, dst);
    }
    // Leaves are not in the node list, so their data is reached through the sources.
    for (int i = 0; i < GGML_MAX_SRC; i++) {
        if (src->src[i] != NULL) {
            graph_copy_init_tensor(st, src->src[i]);
        }
    }
}

} // namespace

// On a reported failure all four fields are NULL, so testing buffer is enough. On success the
// caller owns the result and releases it with ggml_backend_graph_copy_free.
struct ggml_backend_graph_copy ggml_backend_graph_copy(ggml_backend_t backend, struct ggml_cgraph * graph) {
    // A view of a graph has no tensor set and no room of its own: its twins could be neither
    // indexed nor listed (the set's slot count divides every lookup).
    if (graph->visited_hash_table.size == 0 || graph->size < graph->n_nodes) {
        fprintf(stderr, "%s: cannot copy a graph without a tensor set of its own, such as a graph view\n",
                "ggml_backend_graph_copy");
        return {NULL, NULL, NULL, NULL};
    }
    copy_state st;
    const size_t hash_size = graph->visited_hash_table.size;
    st.hash_set.size = hash_size;
    st.hash_set.keys = static_cast<struct ggml_tensor **>(calloc(hash_size, sizeof(struct ggml_tensor *)));
    GGML_ASSERT(st.hash_set.keys != NULL);
    try {
        st.node_copies.assign(hash_size, nullptr);
        st.node_init.assign(hash_size, false);
    } catch (const std::bad_alloc &) {
        // No copy is made: the caller gets the record a failed context gives.
        fprintf(stderr, "failed to allocate the tensor table for graph copy\n");
        free(st.hash_set.keys);
        return {NULL, NULL, NULL, NULL};
    }

    // Each context has room for a full table, since the split between owners and views is not
    // known yet.
    struct ggml_init_params params = {
        /* .mem_size   = */ ggml_tensor_overhead() * hash_size + ggml_graph_overhead_custom(graph->size, false),
        /* .mem_buffer = */ NULL,
        /* .no_alloc   = */ true,
    };
    st.ctx_allocated = ggml_init(params);
    st.ctx_unallocated = ggml_init(params);
    if (st.ctx_allocated == NULL || st.ctx_unallocated == NULL) {
        fprintf(stderr, "failed to allocate context for graph copy\n");
        free(st.hash_set.keys);
        ggml_free(st.ctx_allocated);
        ggml_free(st.ctx_unallocated);
        return {NULL, NULL, NULL, NULL};
    }

    for (int i = 0; i < graph->n_nodes; i++) {
        graph_copy_dup_tensor(st, graph->nodes[i]);
    }

    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(st.ctx_allocated, backend);
    if (buffer == NULL) {
        fprintf(stderr, "failed to allocate buffer for graph copy\n");
        free(st.hash_set.keys);
        ggml_free(st.ctx_allocated);
        ggml_free(st.ctx_unallocated);
        return {NULL, NULL, NULL, NULL};
    }

    for (int i = 0; i < graph->n_nodes; i++) {
        graph_copy_init_tensor(st, graph->nodes[i]);
    }

    struct ggml_cgraph * graph_copy = ggml_new_graph_custom(st.ctx_allocated, graph->size, false);
    GGML_ASSERT(graph_copy != NULL);
    // Order is kept, so node i of the copy is the twin of node i; the comparison relies on this.
    for (int i = 0; i < graph->n_nodes; i++) {
        graph_copy->nodes[i] = st.node_copies[ggml_hash_find(st.hash_set, graph->nodes[i])];
    }
    graph_copy->n_nodes = graph->n_nodes;

    free(st.hash_set.keys);
    return {buffer, st.ctx_allocated, st.ctx_unallocated, graph_copy};
}

// The graph record lies in ctx_allocated and goes with it.
void ggml_backend_graph_copy_free(struct ggml_backend_graph_copy copy) {
    ggml_backend_buffer_free(copy.buffer);
    ggml_free(copy.ctx_allocated);
    ggml_free(copy.ctx_unallocated);
}

// The result tells whether the run worked, not whether the values agree: a callback that stops
// early still yields true, so it must record differences through user_data.
bool ggml_backend_compare_graph_backend(ggml_backend_t backend1, ggml_backend_t backend2, struct ggml_cgraph * graph,
                                        ggml_backend_eval_callback callback, void * user_data) {
    struct ggml_backend_graph_copy copy = ggml_backend_graph_copy(backend2, graph);
    if (copy.buffer == NULL) {
        return false;
    }
    struct ggml_cgraph * g1 = graph;
    struct ggml_cgraph * g2 = copy.graph;
    GGML_ASSERT(g1->n_nodes == g2->n_nodes);

    // A failed computation makes the comparison meaningless: report it instead of success.
    bool ok = true;
    for (int i = 0; i < g1->n_nodes; i++) {
        struct ggml_tensor * t1 = g1->nodes[i];
        struct ggml_tensor * t2 = g2->nodes[i];
        GGML_ASSERT(t1->op == t2->op && ggml_are_same_layout(t1, t2));

        // Each view holds one node. Each backend reads its own earlier results, so a deviation at
        // node 3 can carry into later nodes.
        struct ggml_cgraph g1v = ggml_graph_view(g1, i, i + 1);
        struct ggml_cgraph g2v = ggml_graph_view(g2, i, i + 1);
        const enum ggml_status s1 = ggml_backend_graph_compute(backend1, &g1v);
        const enum ggml_status s2 = ggml_backend_graph_compute(backend2, &g2v);
        if (s1 != GGML_STATUS_SUCCESS || s2 != GGML_STATUS_SUCCESS) {
            fprintf(stderr, "%s: node %d (%s) failed to compute: %s / %s\n", "ggml_backend_compare_graph_backend",
                    i, t1->name, ggml_status_to_string(s1), ggml_status_to_string(s2));
            ok = false;
            break;
        }
        // These operations only describe existing memory differently, so there is no new result to
        // show the callback.
        if (t1->op == GGML_OP_RESHAPE || t1->op == GGML_OP_VIEW || t1->op == GGML_OP_PERMUTE || t1->op == GGML_OP_TRANSPOSE) {
            continue;
        }
        if (!callback(i, t1, t2, user_data)) {
            break;
        }
    }
    ggml_backend_graph_copy_free(copy);
    return ok;
}
