// Computation graphs: the open-addressing pointer set that records what a graph holds, graph objects
// in the arena, depth-first expansion (sources before users), views, copies and clearing.
#include "ggml_v3-impl.h"

#include <algorithm>

// Must stay in ascending order, because ggml_v3_hash_size runs a binary search over it.
static const size_t hash_primes[] = {
    2, 3, 5, 11, 17, 37, 67, 131, 257, 521, 1031, 2053, 4099, 8209, 16411, 32771, 65537, 131101, 262147, 524309,
    1048583, 2097169, 4194319, 8388617, 16777259, 33554467, 67108879, 134217757, 268435459, 536870923, 1073741827,
    2147483659ull,
};

// A prime slot count spreads addresses that are all multiples of the alignment.
size_t ggml_v3_hash_size(size_t min_sz) {
    // A request takes the first prime that is not smaller: 4096 gives 4099, and 4099 gives 4099
    // itself. Beyond the last entry the request is just made odd, which keeps the count from
    // sharing a factor of two with aligned addresses.
    const size_t n_primes = sizeof(hash_primes) / sizeof(hash_primes[0]);
    const size_t * p = std::lower_bound(hash_primes, hash_primes + n_primes, min_sz);
    return p < hash_primes + n_primes ? *p : (min_sz | 1);
}

// Linear probing from the slot given by the address. The result is the key's slot if it is
// present, otherwise the empty slot where it belongs, so the caller has to look at the slot to
// tell which. With 37 slots, addresses 64 and 656 both start at 27, and the later one moves on to
// 28. Keys must not be NULL, which marks an empty slot, and the size must not be 0.
size_t ggml_v3_hash_find(const struct ggml_v3_hash_set hash_set, struct ggml_v3_tensor * key) {
    const size_t h = (size_t) (uintptr_t) key % hash_set.size;
    size_t       i = h;
    while (hash_set.keys[i] != NULL && hash_set.keys[i] != key) {
        i = (i + 1) % hash_set.size;
        // Back at the start: each slot holds some other key. Without this test a full table would
        // loop forever.
        if (i == h) {
            return GGML_V3_HASHTABLE_FULL;
        }
    }
    return i;
}

bool ggml_v3_hash_contains(struct ggml_v3_hash_set hash_set, struct ggml_v3_tensor * key) {
    const size_t i = ggml_v3_hash_find(hash_set, key);
    // Both tests are needed: an absent key yields the sentinel in a full table and an empty slot
    // in any other.
    return i != GGML_V3_HASHTABLE_FULL && hash_set.keys[i] == key;
}

// The set is passed by value, but its keys pointer refers to the shared array, so the caller's set
// changes. A return of GGML_V3_HASHTABLE_ALREADY_EXISTS is what visit_parents uses to stop at
// tensors it has met.
size_t ggml_v3_hash_insert(struct ggml_v3_hash_set hash_set, struct ggml_v3_tensor * key) {
    const size_t i = ggml_v3_hash_find(hash_set, key);
    GGML_V3_ASSERT(i != GGML_V3_HASHTABLE_FULL);
    if (hash_set.keys[i] == key) {
        return GGML_V3_HASHTABLE_ALREADY_EXISTS;
    }
    GGML_V3_ASSERT(hash_set.keys[i] == NULL);
    hash_set.keys[i] = key;
    return i;
}

// Gives the slot index whether or not the key was there; storing the same pointer again changes
// nothing. The caller cannot tell the two cases apart from the result.
size_t ggml_v3_hash_find_or_insert(struct ggml_v3_hash_set hash_set, struct ggml_v3_tensor * key) {
    const size_t i = ggml_v3_hash_find(hash_set, key);
    GGML_V3_ASSERT(i != GGML_V3_HASHTABLE_FULL);
    hash_set.keys[i] = key;
    return i;
}

// Payload of a graph object: the record, then nodes, leafs, hash keys and (with gradients) grads.
static size_t graph_nbytes(size_t size, bool grads) {
    // This sum has to match the layout that ggml_v3_new_graph_custom carves out. For size 4 with
    // gradients it counts 4 nodes, 4 leafs, 11 hash slots and 4 grads, that is 23 pointers after
    // the record.
    size_t nbytes = sizeof(struct ggml_v3_cgraph);
    nbytes += size * sizeof(struct ggml_v3_tensor *) * 2;
    // Nodes and leafs may each reach size, and both kinds go into the one set, hence twice the
    // size.
    nbytes += ggml_v3_hash_size(size * 2) * sizeof(struct ggml_v3_tensor *);
    if (grads) {
        nbytes += size * sizeof(struct ggml_v3_tensor *);
    }
    return nbytes;
}

// Arena space one graph takes, object header and alignment padding included, for sizing a context
// before the graph is created in it.
size_t ggml_v3_graph_overhead_custom(size_t size, bool grads) {
    return GGML_V3_OBJECT_SIZE + GGML_V3_PAD(graph_nbytes(size, grads), GGML_V3_MEM_ALIGN);
}

size_t ggml_v3_graph_overhead(void) {
    return ggml_v3_graph_overhead_custom(GGML_V3_DEFAULT_GRAPH_SIZE, false);
}

struct ggml_v3_cgraph * ggml_v3_new_graph_custom(struct ggml_v3_context * ctx, size_t size, bool grads) {
    struct ggml_v3_object * obj = ggml_v3_new_object(ctx, GGML_V3_OBJECT_GRAPH, graph_nbytes(size, grads));
    GGML_V3_ASSERT(obj != NULL);
    // The object stores an offset from the start of the arena, not a pointer.
    struct ggml_v3_cgraph * cgraph = (struct ggml_v3_cgraph *) ((char *) ctx->mem_buffer + obj->offs);

    struct ggml_v3_tensor ** data_start = (struct ggml_v3_tensor **) (cgraph + 1);
    const size_t             hash_size  = ggml_v3_hash_size(size * 2);
    struct ggml_v3_tensor ** nodes_ptr  = data_start;
    struct ggml_v3_tensor ** leafs_ptr  = nodes_ptr + size;
    struct ggml_v3_tensor ** hash_keys  = leafs_ptr + size;
    // Grads come last, so leaving them out moves none of the other arrays.
    struct ggml_v3_tensor ** grads_ptr  = grads ? hash_keys + hash_size : NULL;

    // Empty slots are recognised by NULL, so the keys must be cleared before the first lookup.
    // Nodes and leafs stay unset because their counts start at 0.
    memset(hash_keys, 0, hash_size * sizeof(struct ggml_v3_tensor *));

    *cgraph = ggml_v3_cgraph{
        /*.size         =*/(int) size,
        /*.n_nodes      =*/0,
        /*.n_leafs      =*/0,
        /*.nodes        =*/nodes_ptr,
        /*.grads        =*/grads_ptr,
        /*.leafs        =*/leafs_ptr,
        /*.hash_table   =*/{ hash_size, hash_keys },
        /*.order        =*/GGML_V3_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT,
        /*.perf_runs    =*/0,
        /*.perf_cycles  =*/0,
        /*.perf_time_us =*/0,
    };
    return cgraph;
}

// The graph has no grads array, so ggml_v3_graph_reset stops on its assertion if given one.
struct ggml_v3_cgraph * ggml_v3_new_graph(struct ggml_v3_context * ctx) {
    return ggml_v3_new_graph_custom(ctx, GGML_V3_DEFAULT_GRAPH_SIZE, false);
}

// Recursion gives the recorded order: sources (in the graph's order) before the tensor itself.
static void visit_parents(struct ggml_v3_cgraph * cgraph, struct ggml_v3_tensor * node) {
    // Marked before its sources are visited, so a tensor reached along several paths is recorded
    // once and the recursion ends there.
    if (ggml_v3_hash_insert(cgraph->visited_hash_table, node) == GGML_V3_HASHTABLE_ALREADY_EXISTS) {
        return;
    }
    for (int i = 0; i < GGML_V3_MAX_SRC; ++i) {
        // Right to left visits the last source slot first; empty slots are skipped in either
        // direction.
        const int k = cgraph->order == GGML_V3_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT ? i : GGML_V3_MAX_SRC - 1 - i;
        if (node->src[k] != NULL) {
            visit_parents(cgraph, node->src[k]);
        }
    }
    // A tensor without an operation but with a gradient goes to the nodes, so that its gradient
    // gets an entry in grads.
    if (node->op == GGML_V3_OP_NONE && node->grad == NULL) {
        // a constant input, not computed
        GGML_V3_ASSERT(cgraph->n_leafs < cgraph->size);
        if (strlen(node->name) == 0) {
            ggml_v3_format_name(node, "leaf_%d", cgraph->n_leafs);
        }
        cgraph->leafs[cgraph->n_leafs++] = node;
    } else {
        GGML_V3_ASSERT(cgraph->n_nodes < cgraph->size);
        // Names are written into the tensor itself and given just to unnamed ones. The number is
        // the position the tensor is about to take in this graph.
        if (strlen(node->name) == 0) {
            ggml_v3_format_name(node, "node_%d", cgraph->n_nodes);
        }
        cgraph->nodes[cgraph->n_nodes] = node;
        if (cgraph->grads != NULL) {
            // grads[i] belongs to nodes[i], and NULL is stored for a node without a gradient. The
            // count therefore goes up after both entries are written.
            cgraph->grads[cgraph->n_nodes] = node->grad;
        }
        cgraph->n_nodes++;
    }
}

// Can be called repeatedly on one graph: tensors recorded earlier are skipped and new ones are
// appended. For c computed from constants a and b, leafs become a, b and nodes become c. If the
// tensor is a constant or was already visited, no node is added and the check below does not
// apply.
void ggml_v3_build_forward_expand(struct ggml_v3_cgraph * cgraph, struct ggml_v3_tensor * tensor) {
    const int n0 = cgraph->n_nodes;
    visit_parents(cgraph, tensor);
    if (cgraph->n_nodes > n0) {
        // the requested tensor is the last one recorded
        GGML_V3_ASSERT(cgraph->nodes[cgraph->n_nodes - 1] == tensor);
    }
}

// Covers nodes i0 up to but not including i1: 2 and 5 give three nodes starting at nodes[2]. The
// arrays are shared with cgraph0 and must outlive the view, and the range is not checked. With
// size 0 and no hash slots, a view cannot be expanded.
struct ggml_v3_cgraph ggml_v3_graph_view(struct ggml_v3_cgraph * cgraph0, int i0, int i1) {
    struct ggml_v3_cgraph cgraph = {
        /*.size         =*/0,
        /*.n_nodes      =*/i1 - i0,
        /*.n_leafs      =*/0,
        /*.nodes        =*/cgraph0->nodes + i0,
        /*.grads        =*/cgraph0->grads ? cgraph0->grads + i0 : NULL,
        /*.leafs        =*/NULL,
        /*.hash_table   =*/{ 0, NULL },
        /*.order        =*/cgraph0->order,
        /*.perf_runs    =*/0,
        /*.perf_cycles  =*/0,
        /*.perf_time_us =*/0,
    };
    return cgraph;
}

// Copies pointers, so both graphs refer to the same tensors. Capacities are checked before
// anything is written to dst.
void ggml_v3_graph_cpy(struct ggml_v3_cgraph * src, struct ggml_v3_cgraph * dst) {
    GGML_V3_ASSERT(dst->size >= src->n_leafs);
    GGML_V3_ASSERT(dst->size >= src->n_nodes);
    GGML_V3_ASSERT(dst->visited_hash_table.size >= src->visited_hash_table.size);

    dst->n_leafs = src->n_leafs;
    dst->n_nodes = src->n_nodes;
    dst->order   = src->order;
    for (int i = 0; i < src->n_leafs; ++i) {
        dst->leafs[i] = src->leafs[i];
    }
    for (int i = 0; i < src->n_nodes; ++i) {
        dst->nodes[i] = src->nodes[i];
    }
    if (src->grads != NULL) {
        GGML_V3_ASSERT(dst->grads != NULL);
        for (int i = 0; i < src->n_nodes; ++i) {
            dst->grads[i] = src->grads[i];
        }
    }
    // Keys are inserted anew rather than copied slot by slot, since dst may have more slots:
    // address 64 starts at slot 9 of 11 but at slot 13 of 17.
    for (size_t i = 0; i < src->visited_hash_table.size; ++i) {
        if (src->visited_hash_table.keys[i] != NULL) {
            ggml_v3_hash_insert(dst->visited_hash_table, src->visited_hash_table.keys[i]);
        }
    }
}

// The capacity comes from the source's size field, which is 0 in a view, so duplicating a view
// that has nodes fails the assertions in ggml_v3_graph_cpy.
struct ggml_v3_cgraph * ggml_v3_graph_dup(struct ggml_v3_context * ctx, struct ggml_v3_cgraph * cgraph) {
    struct ggml_v3_cgraph * result = ggml_v3_new_graph_custom(ctx, cgraph->size, cgraph->grads != NULL);
    ggml_v3_graph_cpy(cgraph, result);
    return result;
}

// Zeroes the data of the gradient tensors and leaves the nodes' own data alone.
void ggml_v3_graph_reset(struct ggml_v3_cgraph * cgraph) {
    GGML_V3_ASSERT(cgraph->grads != NULL);
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        struct ggml_v3_tensor * grad = cgraph->grads[i];
        if (grad != NULL) {
            ggml_v3_set_zero(grad);
        }
    }
}

void ggml_v3_graph_clear(struct ggml_v3_cgraph * cgraph) {
    cgraph->n_leafs = 0;
    cgraph->n_nodes = 0;
    // Stale keys would make visit_parents take tensors for already visited and leave them out of
    // the next build.
    memset(cgraph->visited_hash_table.keys, 0, cgraph->visited_hash_table.size * sizeof(struct ggml_v3_tensor *));
}
