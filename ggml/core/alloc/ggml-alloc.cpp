// Allocators over backend buffers: the linear allocator (ggml_tallocr), the offset-only best-fit
// planner (ggml_dyn_tallocr), the graph allocator that plans a graph once and replays the plan
// (ggml_gallocr), and the placement of a context's tensors into buffers of one type.
#include "ggml-alloc.h"
#include "backend/ggml-backend-impl.h"
#include "alloc/ggml-dyn-tallocr.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

static bool ggml_is_view(const struct ggml_tensor * t) {
    return t->view_src != NULL;
}

static size_t aligned_offset(const void * buffer, size_t offset, size_t alignment) {
    GGML_ASSERT(alignment && !(alignment & (alignment - 1))); // power of 2
    const size_t align = (alignment - (((uintptr_t) buffer + offset) % alignment)) % alignment;
    return offset + align;
}

// Operations whose result may take the memory of a same-layout source that nobody else reads.
static bool ggml_op_can_inplace(enum ggml_op op) {
    switch (op) {
        case GGML_OP_SCALE:
        case GGML_OP_DIAG_MASK_ZERO:
        case GGML_OP_DIAG_MASK_INF:
        case GGML_OP_ADD:
        case GGML_OP_ADD1:
        case GGML_OP_SUB:
        case GGML_OP_MUL:
        case GGML_OP_DIV:
        case GGML_OP_SQR:
        case GGML_OP_SQRT:
        case GGML_OP_LOG:
        case GGML_OP_UNARY:
        case GGML_OP_ROPE:
        case GGML_OP_RMS_NORM:
        case GGML_OP_SOFT_MAX:
            return true;
        default:
            return false;
    }
}

// ---- linear allocator ----

struct ggml_tallocr ggml_tallocr_new(ggml_backend_buffer_t buffer) {
    void * base = ggml_backend_buffer_get_base(buffer);
    const size_t align = ggml_backend_buffer_get_alignment(buffer);
    GGML_ASSERT(align && !(align & (align - 1))); // power of 2
    return ggml_tallocr{buffer, base, align, aligned_offset(base, 0, align)};
}

void ggml_tallocr_alloc(struct ggml_tallocr * talloc, struct ggml_tensor * tensor) {
    size_t size = ggml_backend_buffer_get_alloc_size(talloc->buffer, tensor);
    size = GGML_PAD(size, talloc->alignment);
    const size_t buffer_size = ggml_backend_buffer_get_size(talloc->buffer);
    if (talloc->offset > buffer_size || size > buffer_size - talloc->offset) {
        fprintf(stderr, "%s: not enough space in the buffer to allocate %s (needed %zu, available %zu)\n",
                "ggml_tallocr_alloc", tensor->name, size, buffer_size - talloc->offset);
        GGML_ASSERT(!"not enough space in the buffer");
    }
    void * addr = (char *) talloc->base + talloc->offset;
    talloc->offset += size;
    ggml_backend_tensor_alloc(talloc->buffer, tensor, addr);
}

// ---- graph allocator ----

namespace {

struct hash_node {
    int    n_children;
    int    n_views;
    int    buffer_id;
    size_t offset;
    bool   allocated;
};

struct tensor_alloc {
    size_t offset;   // SIZE_MAX: not placed by this allocator (a view, or a tensor with data)
    size_t size_max;
};

struct leaf_alloc {
    int          buffer_id;
    tensor_alloc leaf;
};

struct node_alloc {
    int          buffer_id;
    tensor_alloc dst;
    tensor_alloc src[GGML_MAX_SRC];
};

} // namespace

struct ggml_gallocr {
    ggml_backend_buffer_type_t * bufts;
    ggml_backend_buffer_t *      buffers;
    ggml_dyn_tallocr **          buf_tallocs;
    int                          n_buffers;

    struct ggml_hash_set hash_set;
    hash_node *          hash_values;

    node_alloc * node_allocs;
    int          n_nodes;
    leaf_alloc * leaf_allocs;
    int          n_leafs;

    // Topology of the planned graph: a plan is replayed only on a graph of the same shape.
    std::vector<int64_t> topology;
    // Per hash slot, the position of its tensor during a topology walk; kept so that an
    // evaluation allocates nothing.
    std::vector<int64_t> position_scratch;
};

ggml_gallocr_t ggml_gallocr_new_n(ggml_backend_buffer_type_t * bufts, int n_bufs) {
    auto * galloc = new (std::nothrow) ggml_gallocr();
    GGML_ASSERT(galloc != NULL);
    galloc->bufts = static_cast<ggml_backend_buffer_type_t *>(calloc(n_bufs, sizeof(ggml_backend_buffer_type_t)));
    GGML_ASSERT(galloc->bufts != NULL);
    galloc->buffers = static_cast<ggml_backend_buffer_t *>(calloc(n_bufs, sizeof(ggml_backend_buffer_t)));
    GGML_ASSERT(galloc->buffers != NULL);
    galloc->buf_tallocs = static_cast<ggml_dyn_tallocr **>(calloc(n_bufs, sizeof(ggml_dyn_tallocr *)));
    GGML_ASSERT(galloc->buf_tallocs != NULL);
    for (int i = 0; i < n_bufs; i++) {
        galloc->bufts[i] = bufts[i];
        galloc->buffers[i] = NULL;
        galloc->buf_tallocs[i] = ggml_dyn_tallocr_new(ggml_backend_buft_get_alignment(bufts[i]));
    }
    galloc->n_buffers = n_bufs;
    return galloc;
}

ggml_gallocr_t ggml_gallocr_new(ggml_backend_buffer_type_t buft) {
    return ggml_gallocr_new_n(&buft, 1);
}

void ggml_gallocr_free(ggml_gallocr_t galloc) {
    if (galloc == NULL) {
        return;
    }
    for (int i = 0; i < galloc->n_buffers; i++) {
        if (galloc->buffers != NULL) {
            ggml_backend_buffer_free(galloc->buffers[i]);
        }
        if (galloc->buf_tallocs != NULL) {
            free(galloc->buf_tallocs[i]);
        }
    }
    free(galloc->hash_set.keys);
    free(galloc->hash_values);
    free(galloc->bufts);
    free(galloc->buffers);
    free(galloc->buf_tallocs);
    free(galloc->node_allocs);
    free(galloc->leaf_allocs);
    delete galloc;
}

static hash_node * ggml_gallocr_hash_get(ggml_gallocr_t galloc, struct ggml_tensor * t) {
    const size_t i = ggml_hash_find_or_insert(galloc->hash_set, t);
    return &galloc->hash_values[i];
}

static bool ggml_gallocr_is_own(ggml_gallocr_t galloc, struct ggml_tensor * t) {
    return ggml_gallocr_hash_get(galloc, t)->allocated;
}

static bool ggml_gallocr_is_allocated(ggml_gallocr_t galloc, struct ggml_tensor * t) {
    return t->data != NULL || ggml_gallocr_hash_get(galloc, t)->allocated;
}

static void ggml_gallocr_allocate_node(ggml_gallocr_t galloc, struct ggml_tensor * node, int buffer_id) {
    hash_node * hn = ggml_gallocr_hash_get(galloc, node);
    if (ggml_gallocr_is_allocated(galloc, node) || ggml_is_view(node)) {
        return;
    }
    hn->allocated = true;
    GGML_ASSERT(hn->offset == 0);

    if (ggml_op_can_inplace(node->op)) {
        for (int i = 0; i < GGML_MAX_SRC; i++) {
            struct ggml_tensor * parent = node->src[i];
            if (parent == NULL) {
                continue;
            }
            // Only memory this allocator owns can be reused: not views, not tensors with data.
            if (!ggml_gallocr_is_own(galloc, parent) || (parent->flags & GGML_TENSOR_FLAG_OUTPUT) ||
                !ggml_are_same_layout(node, parent)) {
                continue;
            }
            hash_node * p_hn = ggml_gallocr_hash_get(galloc, parent);
            // The node is placed in its own buffer: memory planned in another one is no use to it.
            if (p_hn->n_children == 1 && p_hn->n_views == 0 && p_hn->buffer_id == buffer_id) {
                hn->buffer_id = p_hn->buffer_id;
                hn->offset = p_hn->offset;
                p_hn->allocated = false; // keep the block: it now belongs to the node
                return;
            }
        }
    }
    const size_t size = ggml_backend_buft_get_alloc_size(galloc->bufts[buffer_id], node);
    hn->buffer_id = buffer_id;
    hn->offset = ggml_dyn_tallocr_alloc(galloc->buf_tallocs[buffer_id], size);
}

// The block goes back to the buffer the tensor was planned in, which need not be the buffer of
// the node that read it last.
static void ggml_gallocr_free_node(ggml_gallocr_t galloc, struct ggml_tensor * node) {
    // Outputs keep their memory for the whole graph.
    if (node->flags & GGML_TENSOR_FLAG_OUTPUT) {
        return;
    }
    hash_node * hn = ggml_gallocr_hash_get(galloc, node);
    const size_t size = ggml_backend_buft_get_alloc_size(galloc->bufts[hn->buffer_id], node);
    ggml_dyn_tallocr_free_tensor(galloc->buf_tallocs[hn->buffer_id], hn->offset, size);
    hn->allocated = false;
}

static int get_node_buffer_id(const int * node_buffer_ids, int i) {
    return node_buffer_ids ? node_buffer_ids[i] : 0;
}

static void ggml_gallocr_alloc_graph_impl(ggml_gallocr_t galloc, struct ggml_cgraph * graph,
                                          const int * node_buffer_ids, const int * leaf_buffer_ids) {
    memset(galloc->hash_set.keys, 0, galloc->hash_set.size * sizeof(struct ggml_tensor *));
    memset(galloc->hash_values, 0, galloc->hash_set.size * sizeof(hash_node));

    for (int i = 0; i < graph->n_leafs; i++) {
        ggml_gallocr_allocate_node(galloc, graph->leafs[i], get_node_buffer_id(leaf_buffer_ids, i));
    }

    // Count readers and views; place inputs first so that no earlier result can take their memory.
    for (int i = 0; i < graph->n_nodes; i++) {
        struct ggml_tensor * node = graph->nodes[i];
        if (ggml_is_view(node) && node->op != GGML_OP_NONE) {
            ggml_gallocr_hash_get(galloc, node->view_src)->n_views += 1;
        }
        if (node->flags & GGML_TENSOR_FLAG_INPUT) {
            ggml_gallocr_allocate_node(galloc, node, get_node_buffer_id(node_buffer_ids, i));
        }
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            struct ggml_tensor * src = node->src[j];
            if (src == NULL) {
                continue;
            }
            ggml_gallocr_hash_get(galloc, src)->n_children += 1;
            if (src->flags & GGML_TENSOR_FLAG_INPUT) {
                ggml_gallocr_allocate_node(galloc, src, get_node_buffer_id(node_buffer_ids, i));
            }
        }
    }

    for (int i = 0; i < graph->n_nodes; i++) {
        struct ggml_tensor * node = graph->nodes[i];
        const int buffer_id = get_node_buffer_id(node_buffer_ids, i);

        for (int j = 0; j < GGML_MAX_SRC; j++) {
            if (node->src[j] != NULL) {
                ggml_gallocr_allocate_node(galloc, node->src[j], buffer_id);
            }
        }
        ggml_gallocr_allocate_node(galloc, node, buffer_id);

        // Return the memory of sources whose last reader this node was.
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            struct ggml_tensor * parent = node->src[j];
            if (parent == NULL) {
                continue;
            }
            hash_node * p_hn = ggml_gallocr_hash_get(galloc, parent);
            p_hn->n_children -= 1;
            if (p_hn->n_children != 0 || p_hn->n_views != 0) {
                continue;
            }
            if (ggml_is_view(parent)) {
                // A view the caller reads after the graph keeps the memory it shows: its base is
                // neither freed nor taken in place.
                if (parent->flags & GGML_TENSOR_FLAG_OUTPUT) {
                    continue;
                }
                struct ggml_tensor * view_src = parent->view_src;
                hash_node * vs_hn = ggml_gallocr_hash_get(galloc, view_src);
                vs_hn->n_views -= 1;
                if (vs_hn->n_views == 0 && vs_hn->n_children == 0 && vs_hn->allocated) {
                    ggml_gallocr_free_node(galloc, view_src);
                }
            } else if (p_hn->allocated) {
                ggml_gallocr_free_node(galloc, parent);
            }
        }
    }
}

// A fingerprint of the graph's topology: per node its operation, flags and where each source and
// view source comes from (node or leaf index). Tensors are rebuilt every evaluation, so addresses
// cannot be compared; positions can. Each entry goes to emit, which returns false to stop the walk
// (a replayed graph is compared entry by entry, without writing a second fingerprint); after each
// node's entries, check_node (node index, node, positions of its sources) may stop it too.
template <typename Emit, typename CheckNode>
static bool graph_topology_walk(ggml_gallocr_t galloc, struct ggml_cgraph * graph, Emit && emit,
                                CheckNode && check_node) {
    memset(galloc->hash_set.keys, 0, galloc->hash_set.size * sizeof(struct ggml_tensor *));
    std::vector<int64_t> & position = galloc->position_scratch; // sized by record_topology
    // only slots holding a key have a position: the graph's own tensors
    for (int i = 0; i < graph->n_leafs; i++) {
        position[ggml_hash_find_or_insert(galloc->hash_set, graph->leafs[i])] = -1 - (int64_t) i;
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        position[ggml_hash_find_or_insert(galloc->hash_set, graph->nodes[i])] = i;
    }
    auto where = [&](struct ggml_tensor * t) -> int64_t {
        if (t == NULL) {
            return INT64_MAX;
        }
        const size_t slot = ggml_hash_find(galloc->hash_set, t);
        return slot != GGML_HASHTABLE_FULL && galloc->hash_set.keys[slot] == t ? position[slot] : INT64_MIN;
    };
    for (int i = 0; i < graph->n_leafs; i++) {
        if (!emit(graph->leafs[i]->flags)) {
            return false;
        }
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        struct ggml_tensor * node = graph->nodes[i];
        if (!emit(node->op) || !emit(node->flags) || !emit(where(node->view_src))) {
            return false;
        }
        int64_t src_position[GGML_MAX_SRC];
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            src_position[j] = where(node->src[j]);
            if (!emit(src_position[j])) {
                return false;
            }
        }
        if (!check_node(i, node, src_position)) {
            return false;
        }
    }
    return true;
}

static size_t graph_topology_size(const struct ggml_cgraph * graph) {
    return (size_t) graph->n_nodes * (GGML_MAX_SRC + 3) + graph->n_leafs;
}

// False when the record could not be had; it is then left empty, which no graph fits.
static bool record_topology(ggml_gallocr_t galloc, struct ggml_cgraph * graph) {
    std::vector<int64_t> & topology = galloc->topology;
    topology.clear();
    try {
        // All room is taken here, so that comparing a graph with the record takes none.
        if (galloc->position_scratch.size() < galloc->hash_set.size) {
            galloc->position_scratch.resize(galloc->hash_set.size);
        }
        topology.reserve(graph_topology_size(graph));
        graph_topology_walk(
            galloc, graph,
            [&](int64_t v) {
                topology.push_back(v);
                return true;
            },
            [](int, struct ggml_tensor *, const int64_t *) { return true; });
    } catch (const std::bad_alloc &) {
        topology.clear();
        return false;
    }
    return true;
}

static bool ggml_gallocr_node_needs_realloc(ggml_gallocr_t galloc, struct ggml_tensor * node, int buffer_id,
                                            const tensor_alloc * talloc) {
    if (node->data != NULL || node->view_src != NULL) {
        return false;
    }
    return ggml_backend_buft_get_alloc_size(galloc->bufts[buffer_id], node) > talloc->size_max;
}

// Whether the last plan fits the graph: the recorded topology, and no tensor the plan places
// needing more bytes than planned (the node and each of its sources), in one walk. With one buffer
// a source that is a node of the graph gets the very check of its own position (same tensor, same
// buffer type, same planned size), so only leaves and tensors from outside are checked as sources.
static bool plan_fits(ggml_gallocr_t galloc, struct ggml_cgraph * graph) {
    const std::vector<int64_t> & topology = galloc->topology;
    if (topology.size() != graph_topology_size(graph) || galloc->position_scratch.size() < galloc->hash_set.size) {
        return false;
    }
    const bool is_one_buffer = galloc->n_buffers == 1;
    size_t k = 0;
    return graph_topology_walk(
        galloc, graph, [&](int64_t v) { return topology[k++] == v; },
        [&](int i, struct ggml_tensor * node, const int64_t * src_position) {
            const node_alloc * na = &galloc->node_allocs[i];
            if (ggml_gallocr_node_needs_realloc(galloc, node, na->buffer_id, &na->dst)) {
                return false;
            }
            for (int j = 0; j < GGML_MAX_SRC; j++) {
                struct ggml_tensor * src = node->src[j];
                if (src == NULL || (is_one_buffer && src_position[j] >= 0)) {
                    continue;
                }
                if (ggml_gallocr_node_needs_realloc(galloc, src, na->buffer_id, &na->src[j])) {
                    return false;
                }
            }
            return true;
        });
}

static void ggml_gallocr_init_hash(ggml_gallocr_t galloc, struct ggml_cgraph * graph) {
    const size_t hash_size = graph->visited_hash_table.size;
    if (galloc->hash_set.size < hash_size) {
        free(galloc->hash_set.keys);
        free(galloc->hash_values);
        galloc->hash_set.size = hash_size;
        galloc->hash_set.keys = static_cast<struct ggml_tensor **>(calloc(hash_size, sizeof(struct ggml_tensor *)));
        GGML_ASSERT(galloc->hash_set.keys != NULL);
        galloc->hash_values = static_cast<hash_node *>(calloc(hash_size, sizeof(hash_node)));
        GGML_ASSERT(galloc->hash_values != NULL);
    }
}

static tensor_alloc planned_alloc(ggml_gallocr_t galloc, struct ggml_tensor * t) {
    if (t == NULL || t->view_src != NULL || t->data != NULL) {
        return tensor_alloc{SIZE_MAX, 0};
    }
    const hash_node * hn = ggml_gallocr_hash_get(galloc, t);
    return tensor_alloc{hn->offset, ggml_backend_buft_get_alloc_size(galloc->bufts[hn->buffer_id], t)};
}

bool ggml_gallocr_reserve_n(ggml_gallocr_t galloc, struct ggml_cgraph * graph,
                            const int * node_buffer_ids, const int * leaf_buffer_ids) {
    ggml_gallocr_init_hash(galloc, graph);
    for (int i = 0; i < galloc->n_buffers; i++) {
        ggml_dyn_tallocr_reset(galloc->buf_tallocs[i]);
    }

    ggml_gallocr_alloc_graph_impl(galloc, graph, node_buffer_ids, leaf_buffer_ids);

    if (galloc->n_nodes < graph->n_nodes) {
        free(galloc->node_allocs);
        galloc->node_allocs = static_cast<node_alloc *>(calloc(graph->n_nodes, sizeof(node_alloc)));
        GGML_ASSERT(galloc->node_allocs != NULL);
    }
    galloc->n_nodes = graph->n_nodes;
    for (int i = 0; i < graph->n_nodes; i++) {
        struct ggml_tensor * node = graph->nodes[i];
        node_alloc * na = &galloc->node_allocs[i];
        na->buffer_id = get_node_buffer_id(node_buffer_ids, i);
        na->dst = planned_alloc(galloc, node);
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            na->src[j] = planned_alloc(galloc, node->src[j]);
        }
    }
    if (galloc->n_leafs < graph->n_leafs) {
        free(galloc->leaf_allocs);
        galloc->leaf_allocs = static_cast<leaf_alloc *>(calloc(graph->n_leafs, sizeof(leaf_alloc)));
        GGML_ASSERT(galloc->leaf_allocs != NULL);
    }
    galloc->n_leafs = graph->n_leafs;
    for (int i = 0; i < graph->n_leafs; i++) {
        struct ggml_tensor * leaf = graph->leafs[i];
        leaf_alloc * la = &galloc->leaf_allocs[i];
        la->leaf = planned_alloc(galloc, leaf);
        // A leaf the planner did not place (a view, or a tensor with data) has no planned buffer:
        // a view of it is placed in the buffer the caller chose for the leaf.
        la->buffer_id = la->leaf.offset != SIZE_MAX ? ggml_gallocr_hash_get(galloc, leaf)->buffer_id
                                                    : get_node_buffer_id(leaf_buffer_ids, i);
    }

    if (!record_topology(galloc, graph)) {
        fprintf(stderr, "%s: failed to allocate the record of the graph's wiring\n", "ggml_gallocr_reserve_n");
        return false;
    }

    for (int i = 0; i < galloc->n_buffers; i++) {
        const size_t cur_size = galloc->buffers[i] ? ggml_backend_buffer_get_size(galloc->buffers[i]) : 0;
        const size_t new_size = galloc->buf_tallocs[i]->max_size;
        // Buffers only grow; an empty one is still made so that views can be placed in it.
        if (galloc->buffers[i] == NULL || new_size > cur_size) {
            ggml_backend_buffer_free(galloc->buffers[i]);
            galloc->buffers[i] = ggml_backend_buft_alloc_buffer(galloc->bufts[i], new_size);
            if (galloc->buffers[i] == NULL) {
                fprintf(stderr, "%s: failed to allocate %s buffer of size %zu\n", "ggml_gallocr_reserve_n",
                        ggml_backend_buft_name(galloc->bufts[i]), new_size);
                return false;
            }
        }
    }
    return true;
}

bool ggml_gallocr_reserve(ggml_gallocr_t galloc, struct ggml_cgraph * graph) {
    return ggml_gallocr_reserve_n(galloc, graph, NULL, NULL);
}

static void ggml_gallocr_init_tensor(ggml_gallocr_t galloc, struct ggml_tensor * tensor, int buffer_id,
                                     const tensor_alloc * talloc) {
    GGML_ASSERT(buffer_id >= 0 && buffer_id < galloc->n_buffers);
    ggml_backend_buffer_t buffer = galloc->buffers[buffer_id];
    if (tensor->view_src != NULL) {
        // A view of a tensor outside every backend buffer is left as it is.
        if (tensor->buffer == NULL && tensor->view_src->buffer != NULL) {
            ggml_backend_view_init(buffer, tensor);
        }
    } else if (tensor->data == NULL) {
        GGML_ASSERT(talloc->offset != SIZE_MAX);
        GGML_ASSERT(talloc->offset + ggml_backend_buffer_get_alloc_size(buffer, tensor) <= ggml_backend_buffer_get_size(buffer));
        void * addr = (char *) ggml_backend_buffer_get_base(buffer) + talloc->offset;
        ggml_backend_tensor_alloc(buffer, tensor, addr);
    }
}

static bool ggml_gallocr_needs_realloc(ggml_gallocr_t galloc, struct ggml_cgraph * graph) {
    if (galloc->n_nodes != graph->n_nodes || galloc->n_leafs != graph->n_leafs) {
        return true;
    }
    // A reservation that failed to allocate left a buffer missing or smaller than its plan.
    for (int i = 0; i < galloc->n_buffers; i++) {
        if (galloc->buffers[i] == NULL ||
            ggml_backend_buffer_get_size(galloc->buffers[i]) < galloc->buf_tallocs[i]->max_size) {
            return true;
        }
    }
    // Equal counts and sizes do not make the same graph: a plan made for another topology would
    // let live tensors overlap.
    if (graph->visited_hash_table.size > galloc->hash_set.size) {
        return true;
    }
    // Leaves that no node reads (a graph of leaves alone) are not checked as sources.
    for (int i = 0; i < graph->n_leafs; i++) {
        const leaf_alloc * la = &galloc->leaf_allocs[i];
        if (ggml_gallocr_node_needs_realloc(galloc, graph->leafs[i], la->buffer_id, &la->leaf)) {
            return true;
        }
    }
    return !plan_fits(galloc, graph);
}

bool ggml_gallocr_alloc_graph(ggml_gallocr_t galloc, struct ggml_cgraph * graph) {
    if (ggml_gallocr_needs_realloc(galloc, graph)) {
        if (galloc->n_buffers != 1) {
            return false; // the scheduler reserves again with its own buffer ids
        }
        if (!ggml_gallocr_reserve(galloc, graph)) {
            return false;
        }
    }

    for (int i = 0; i < galloc->n_buffers; i++) {
        if (galloc->buffers[i] != NULL) {
            ggml_backend_buffer_reset(galloc->buffers[i]);
        }
    }

    for (int i = 0; i < graph->n_leafs; i++) {
        const leaf_alloc * la = &galloc->leaf_allocs[i];
        ggml_gallocr_init_tensor(galloc, graph->leafs[i], la->buffer_id, &la->leaf);
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        struct ggml_tensor * node = graph->nodes[i];
        const node_alloc * na = &galloc->node_allocs[i];
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            if (node->src[j] != NULL) {
                ggml_gallocr_init_tensor(galloc, node->src[j], na->buffer_id, &na->src[j]);
            }
        }
        ggml_gallocr_init_tensor(galloc, node, na->buffer_id, &na->dst);
    }
    return true;
}

size_t ggml_gallocr_get_buffer_size(ggml_gallocr_t galloc, int buffer_id) {
    GGML_ASSERT(buffer_id >= 0 && buffer_id < galloc->n_buffers);
    return galloc->buffers[buffer_id] ? ggml_backend_buffer_get_size(galloc->buffers[buffer_id]) : 0;
}

// ---- a context's tensors into buffers of one type ----

// A failed placement leaves the context as it found it: the tensors placed in the buffers made so
// far would otherwise keep pointing into freed memory, and a later placement would skip them as
// already placed.
static void free_placed_buffers(struct ggml_context * ctx, std::vector<ggml_backend_buffer_t> & buffers) {
    auto is_made_here = [&](ggml_backend_buffer_t b) {
        return b != NULL && std::find(buffers.begin(), buffers.end(), b) != buffers.end();
    };
    for (struct ggml_tensor * t = ggml_get_first_tensor(ctx); t != NULL; t = ggml_get_next_tensor(ctx, t)) {
        if (t->view_src == NULL && is_made_here(t->buffer)) {
            t->buffer = NULL;
            t->data   = NULL;
        }
    }
    // Views after their sources are unplaced: a view of a tensor placed elsewhere keeps its data.
    for (struct ggml_tensor * t = ggml_get_first_tensor(ctx); t != NULL; t = ggml_get_next_tensor(ctx, t)) {
        if (t->view_src != NULL && is_made_here(t->buffer)) {
            t->buffer = NULL;
            if (t->view_src->data == NULL) {
                t->data = NULL;
            }
        }
    }
    for (ggml_backend_buffer_t b : buffers) {
        ggml_backend_buffer_free(b);
    }
    buffers.clear();
}

static bool alloc_tensor_range(struct ggml_context * ctx, struct ggml_tensor * first, struct ggml_tensor * last,
                               ggml_backend_buffer_type_t buft, size_t size,
                               std::vector<ggml_backend_buffer_t> & buffers) {
    // The list's room comes first, so that the buffer is never made only to be lost when the
    // list cannot grow (which would throw through the C entry).
    bool has_room = true;
    try {
        buffers.reserve(buffers.size() + 1);
    } catch (const std::bad_alloc &) {
        has_room = false;
    }
    ggml_backend_buffer_t buffer = has_room ? ggml_backend_buft_alloc_buffer(buft, size) : NULL;
    if (buffer == NULL) {
        free_placed_buffers(ctx, buffers);
        return false;
    }
    struct ggml_tallocr tallocr = ggml_tallocr_new(buffer);
    for (struct ggml_tensor * t = first; t != last; t = ggml_get_next_tensor(ctx, t)) {
        if (t->view_src == NULL) {
            if (t->data == NULL) {
                ggml_tallocr_alloc(&tallocr, t);
            }
        } else if (t->buffer == NULL && (t->data == NULL || t->view_src->buffer != NULL)) {
            // also a view made of a tensor placed before: it has its data but no buffer yet
            ggml_backend_view_init(buffer, t);
        }
    }
    buffers.push_back(buffer);
    return true;
}

ggml_backend_buffer_t ggml_backend_alloc_ctx_tensors_from_buft(struct ggml_context * ctx, ggml_backend_buffer_type_t buft) {
    GGML_ASSERT(ggml_get_no_alloc(ctx) == true);

    const size_t alignment = ggml_backend_buft_get_alignment(buft);
    const size_t max_size = ggml_backend_buft_get_max_size(buft);

    std::vector<ggml_backend_buffer_t> buffers;
    size_t cur_buf_size = 0;
    struct ggml_tensor * first = ggml_get_first_tensor(ctx);
    for (struct ggml_tensor * t = first; t != NULL; t = ggml_get_next_tensor(ctx, t)) {
        size_t this_size = 0;
        if (t->data == NULL && t->view_src == NULL) {
            this_size = GGML_PAD(ggml_backend_buft_get_alloc_size(buft, t), alignment);
        }
        if (this_size > max_size) {
            fprintf(stderr, "%s: tensor %s is too large to fit in a %s buffer (tensor size: %zu, max buffer size: %zu)\n",
                    "ggml_backend_alloc_ctx_tensors_from_buft", t->name, ggml_backend_buft_name(buft), this_size, max_size);
            free_placed_buffers(ctx, buffers);
            return NULL;
        }
        if (cur_buf_size > max_size - this_size) {
            if (!alloc_tensor_range(ctx, first, t, buft, cur_buf_size, buffers)) {
                return NULL;
            }
            first = t;
            cur_buf_size = this_size;
        } else {
            cur_buf_size += this_size;
        }
    }
    if (cur_buf_size > 0) {
        if (!alloc_tensor_range(ctx, first, NULL, buft, cur_buf_size, buffers)) {
            return NULL;
        }
    }
    if (buffers.empty()) {
        return NULL;
    }
    if (buffers.size() == 1) {
        return buffers[0];
    }
    return ggml_backend_multi_buffer_alloc_buffer(buffers.data(), buffers.size());
}

ggml_backend_buffer_t ggml_backend_alloc_ctx_tensors(struct ggml_context * ctx, ggml_backend_t backend) {
    return ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_get_default_buffer_type(backend));
}
