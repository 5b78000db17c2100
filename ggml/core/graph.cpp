// Computation graphs: one arena object holding the record, the node and leaf arrays, the visited
// hash set and (optionally) the gradient array; building by depth-first expansion; views, copies,
// duplicates, reset and clear.
#include "ggml-impl.h"

#include <climits>
#include <vector>

static_assert(sizeof(struct ggml_cgraph) == 80, "graph record is 80 bytes");

// Payload bytes of a graph of the given capacity, in the order record, nodes, leafs, hash keys,
// grads.
static size_t graph_nbytes(size_t size, bool grads) {
    const size_t hash_size = ggml_hash_size(size * 2);
    size_t nbytes = sizeof(struct ggml_cgraph);
    nbytes += size * sizeof(struct ggml_tensor *) * 2;
    nbytes += hash_size * sizeof(struct ggml_tensor *);
    if (grads) {
        nbytes += size * sizeof(struct ggml_tensor *);
    }
    return nbytes;
}

size_t ggml_graph_overhead_custom(size_t size, bool grads) {
    return GGML_OBJECT_SIZE + GGML_PAD(graph_nbytes(size, grads), GGML_MEM_ALIGN);
}

size_t ggml_graph_overhead(void) {
    return ggml_graph_overhead_custom(GGML_DEFAULT_GRAPH_SIZE, false);
}

struct ggml_cgraph * ggml_new_graph_custom(struct ggml_context * ctx, size_t size, bool grads) {
    // The record counts nodes in 32 bits.
    GGML_ASSERT(size <= INT_MAX);
    struct ggml_object * obj = ggml_new_object(ctx, GGML_OBJECT_TYPE_GRAPH, graph_nbytes(size, grads));
    if (obj == nullptr) {
        return nullptr;
    }
    struct ggml_cgraph * cgraph = (struct ggml_cgraph *) ((char *) ctx->mem_buffer + obj->offs);
    struct ggml_tensor ** data = (struct ggml_tensor **) (cgraph + 1);

    const size_t hash_size = ggml_hash_size(size * 2);
    struct ggml_tensor ** nodes_ptr = data;
    struct ggml_tensor ** leafs_ptr = nodes_ptr + size;
    struct ggml_tensor ** hash_keys_ptr = leafs_ptr + size;
    struct ggml_tensor ** grads_ptr = grads ? hash_keys_ptr + hash_size : nullptr;

    memset(hash_keys_ptr, 0, hash_size * sizeof(struct ggml_tensor *));

    *cgraph = ggml_cgraph{};
    cgraph->size    = (int32_t) size;
    cgraph->n_nodes = 0;
    cgraph->n_leafs = 0;
    cgraph->nodes   = nodes_ptr;
    cgraph->grads   = grads_ptr;
    cgraph->leafs   = leafs_ptr;
    cgraph->visited_hash_table = {hash_size, hash_keys_ptr};
    cgraph->order   = GGML_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT;
    return cgraph;
}

struct ggml_cgraph * ggml_new_graph(struct ggml_context * ctx) {
    return ggml_new_graph_custom(ctx, GGML_DEFAULT_GRAPH_SIZE, false);
}

struct ggml_cgraph ggml_graph_view(struct ggml_cgraph * cgraph0, int i0, int i1) {
    struct ggml_cgraph cgraph = {};
    cgraph.size    = 0;
    cgraph.n_nodes = i1 - i0;
    cgraph.n_leafs = 0;
    cgraph.nodes   = cgraph0->nodes + i0;
    cgraph.grads   = cgraph0->grads ? cgraph0->grads + i0 : nullptr;
    cgraph.leafs   = nullptr;
    cgraph.visited_hash_table = {0, nullptr};
    cgraph.order   = cgraph0->order;
    return cgraph;
}

void ggml_graph_cpy(struct ggml_cgraph * src, struct ggml_cgraph * dst) {
    GGML_ASSERT(dst->size >= src->n_leafs);
    GGML_ASSERT(dst->size >= src->n_nodes);
    GGML_ASSERT(dst->visited_hash_table.size >= src->visited_hash_table.size);

    dst->n_leafs = src->n_leafs;
    dst->n_nodes = src->n_nodes;
    dst->order   = src->order;

    for (int i = 0; i < src->n_leafs; ++i) {
        dst->leafs[i] = src->leafs[i];
    }
    for (int i = 0; i < src->n_nodes; ++i) {
        dst->nodes[i] = src->nodes[i];
    }
    if (src->grads) {
        GGML_ASSERT(dst->grads != NULL);
        for (int i = 0; i < src->n_nodes; ++i) {
            dst->grads[i] = src->grads[i];
        }
    }
    for (size_t i = 0; i < src->visited_hash_table.size; ++i) {
        if (src->visited_hash_table.keys[i]) {
            ggml_hash_insert(dst->visited_hash_table, src->visited_hash_table.keys[i]);
        }
    }
}

struct ggml_cgraph * ggml_graph_dup(struct ggml_context * ctx, struct ggml_cgraph * cgraph) {
    struct ggml_cgraph * result = ggml_new_graph_custom(ctx, cgraph->size, cgraph->grads != NULL);
    if (result == nullptr) {
        return nullptr;
    }
    ggml_graph_cpy(cgraph, result);
    return result;
}

void ggml_graph_reset(struct ggml_cgraph * cgraph) {
    GGML_ASSERT(cgraph->grads != NULL);
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        if (cgraph->grads[i]) {
            ggml_set_zero(cgraph->grads[i]);
        }
    }
}

void ggml_graph_clear(struct ggml_cgraph * cgraph) {
    cgraph->n_leafs = 0;
    cgraph->n_nodes = 0;
    memset(cgraph->visited_hash_table.keys, 0, cgraph->visited_hash_table.size * sizeof(struct ggml_tensor *));
}

// Appends a tensor whose sources are all listed: a leaf when it has no operation and no gradient,
// else a node (an operation result, or a parameter that has a gradient).
static void graph_append(struct ggml_cgraph * cgraph, struct ggml_tensor * node) {
    if (node->op == GGML_OP_NONE && node->grad == NULL) {
        GGML_ASSERT(cgraph->n_leafs < cgraph->size);
        if (node->name[0] == '\0') {
            ggml_name_indexed(node, "leaf_", cgraph->n_leafs);
        }
        cgraph->leafs[cgraph->n_leafs++] = node;
    } else {
        GGML_ASSERT(cgraph->n_nodes < cgraph->size);
        if (node->name[0] == '\0') {
            ggml_name_indexed(node, "node_", cgraph->n_nodes);
        }
        cgraph->nodes[cgraph->n_nodes] = node;
        if (cgraph->grads) {
            cgraph->grads[cgraph->n_nodes] = node->grad;
        }
        cgraph->n_nodes++;
    }
}

namespace {

// One tensor on the depth-first path and the next source slot to look at.
struct visit_frame {
    struct ggml_tensor * tensor;
    int                  next_src;
};

// A stack that lives on the machine stack for ordinary depths and moves to the heap for deep
// graphs (a chain of a hundred thousand nodes must not overflow anything).
class visit_stack {
public:
    bool empty() const { return n_ == 0; }
    visit_frame & top() { return heap_.empty() ? local_[n_ - 1] : heap_.back(); }
    void push(visit_frame f) {
        if (n_ < kLocal) {
            local_[n_] = f;
        } else {
            heap_.push_back(f);
        }
        ++n_;
    }
    void pop() {
        if (n_ > kLocal) {
            heap_.pop_back();
        }
        --n_;
    }

private:
    static constexpr size_t kLocal = 128;
    visit_frame local_[kLocal];
    std::vector<visit_frame> heap_;
    size_t n_ = 0;
};

} // namespace

// Post-order depth-first walk, exactly the order of the plain recursion "visit every source, then
// append yourself", but with an explicit stack. A tensor enters the visited set when it is first
// reached, as the recursion would insert it on entry.
static void graph_visit(struct ggml_cgraph * cgraph, struct ggml_tensor * root) {
    if (ggml_hash_insert(cgraph->visited_hash_table, root) == GGML_HASHTABLE_ALREADY_EXISTS) {
        return;
    }
    const bool is_right_to_left = cgraph->order == GGML_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT;
    visit_stack stack;
    stack.push({root, 0});
    while (!stack.empty()) {
        visit_frame & f = stack.top();
        // the frame's next source not visited yet (most slots are empty or seen)
        struct ggml_tensor * next = NULL;
        while (f.next_src < GGML_MAX_SRC) {
            const int k = is_right_to_left ? GGML_MAX_SRC - 1 - f.next_src : f.next_src;
            f.next_src++;
            struct ggml_tensor * src = f.tensor->src[k];
            if (src != NULL && ggml_hash_insert(cgraph->visited_hash_table, src) != GGML_HASHTABLE_ALREADY_EXISTS) {
                next = src;
                break;
            }
        }
        if (next != NULL) {
            stack.push({next, 0});
            continue;
        }
        struct ggml_tensor * done = f.tensor;
        stack.pop();
        graph_append(cgraph, done);
    }
}

void ggml_build_forward_expand(struct ggml_cgraph * cgraph, struct ggml_tensor * tensor) {
    const int n0 = cgraph->n_nodes;
    graph_visit(cgraph, tensor);
    const int n_new = cgraph->n_nodes - n0;
    if (n_new > 0) {
        // The last node added must be the requested result.
        GGML_ASSERT(cgraph->nodes[cgraph->n_nodes - 1] == tensor);
    }
}
