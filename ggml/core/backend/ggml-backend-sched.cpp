// The multi-backend scheduler: assigns every node of a graph to a backend, cuts the node sequence
// into splits, creates a copy in each split's backend of every tensor it reads from elsewhere,
// allocates everything with one graph allocator (one buffer per backend), and computes the splits
// in order, optionally pipelining evaluations over several copies of the inputs.
#include "ggml-backend-impl.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct ggml_backend_sched_split {
    int backend_id;
    int i_start;
    int i_end;
    struct ggml_tensor * inputs[GGML_SCHED_MAX_SPLIT_INPUTS];
    int n_inputs;
    struct ggml_cgraph graph; // view of the caller's graph over the split's nodes
};

typedef struct ggml_tensor * tensor_copies_t[GGML_SCHED_MAX_BACKENDS][GGML_SCHED_MAX_COPIES];

// A source of the caller's graph that a split pointed at a copy: node->src[j] was src.
struct source_swap {
    struct ggml_tensor * node;
    int                  j;
    struct ggml_tensor * src;
};

bool is_view_op(enum ggml_op op) {
    return op == GGML_OP_VIEW || op == GGML_OP_RESHAPE || op == GGML_OP_PERMUTE || op == GGML_OP_TRANSPOSE;
}

} // namespace

struct ggml_backend_sched {
    bool is_reset;
    bool is_alloc;

    int n_backends;
    ggml_backend_t             backends[GGML_SCHED_MAX_BACKENDS];
    ggml_backend_buffer_type_t bufts[GGML_SCHED_MAX_BACKENDS];
    ggml_gallocr_t             galloc;

    // Per hash slot of every tensor seen.
    struct ggml_hash_set hash_set;
    int *                tensor_backend_id;
    tensor_copies_t *    tensor_copies;
    // The slots whose copies were set since the last reset, so that a reset clears those alone
    // instead of every slot's copies (megabytes for a model's graph, once per token).
    size_t *  copied_slots;
    size_t    n_copied_slots;
    uint8_t * is_copied; // per slot

    // Per node and leaf of the split graph: the backend, which is the allocator's buffer id.
    int *  node_backend_ids;
    int *  leaf_backend_ids;
    size_t n_backend_ids;

    struct ggml_cgraph * graph;

    // The caller's sources the last split replaced by copies: a failed call puts them back, since
    // the copies live in ctx, which the next split remakes (a retry would read dead records).
    source_swap * swaps;
    size_t        n_swaps;
    size_t        swaps_room;

    ggml_backend_sched_split * splits;
    int n_splits;
    int splits_capacity;

    int n_copies;
    int cur_copy;
    // The copy number the split graph's nodes read: the copies to fill when it is computed, also
    // when it is computed again after cur_copy has moved on.
    int split_copy;
    ggml_backend_event_t events[GGML_SCHED_MAX_BACKENDS][GGML_SCHED_MAX_COPIES];
    struct ggml_tensor * graph_inputs[GGML_SCHED_MAX_SPLIT_INPUTS];
    int n_graph_inputs;

    struct ggml_context * ctx;

    ggml_backend_sched_eval_callback callback_eval;
    void * callback_eval_user_data;

    // Memory of ctx, sized for the graph being split (grown on demand).
    void * context_buffer;
    size_t context_buffer_size;

    // The caller's graph that was split and allocated last: computing another one re-splits.
    const struct ggml_cgraph * alloc_graph;
    int alloc_n_nodes;
};

#define hash_id(tensor)         ggml_hash_find_or_insert(sched->hash_set, tensor)
#define tensor_backend_id(t)    sched->tensor_backend_id[hash_id(t)]
#define tensor_copy(t, b, c)    sched->tensor_copies[hash_id(t)][b][c]

static int ggml_backend_sched_backend_id(ggml_backend_sched_t sched, ggml_backend_t backend) {
    for (int i = 0; i < sched->n_backends; i++) {
        if (sched->backends[i] == backend) {
            return i;
        }
    }
    return -1;
}

static int ggml_backend_sched_backend_from_buffer(ggml_backend_sched_t sched, const struct ggml_tensor * tensor) {
    ggml_backend_buffer_t buffer = tensor->buffer;
    if (buffer == NULL) {
        return -1;
    }
    for (int i = 0; i < sched->n_backends; i++) {
        if (ggml_backend_buft_supports_backend(buffer->buft, sched->backends[i])) {
            return i;
        }
    }
    fprintf(stderr, "%s: error: no backend supports buffer type %s used in tensor %s\n",
            "ggml_backend_sched_backend_from_buffer", ggml_backend_buffer_name(buffer), tensor->name);
    GGML_ASSERT(false);
    return -1;
}

// The backend that pre-allocated data, inputs or weights impose on a tensor, or -1.
static int ggml_backend_sched_backend_id_from_cur(ggml_backend_sched_t sched, struct ggml_tensor * tensor) {
    int cur = ggml_backend_sched_backend_from_buffer(sched, tensor);
    if (cur != -1) {
        return cur;
    }
    if (tensor->view_src != NULL) {
        cur = ggml_backend_sched_backend_from_buffer(sched, tensor->view_src);
        if (cur != -1) {
            return cur;
        }
    }
    if (tensor->flags & GGML_TENSOR_FLAG_INPUT) {
        return sched->n_backends - 1;
    }
    for (int i = 0; i < GGML_MAX_SRC; i++) {
        const struct ggml_tensor * src = tensor->src[i];
        if (src == NULL || src->buffer == NULL || src->buffer->usage != GGML_BACKEND_BUFFER_USAGE_WEIGHTS) {
            continue;
        }
        const int src_backend_id = ggml_backend_sched_backend_from_buffer(sched, src);
        // Weights in host memory: a higher-priority backend may still want to run the node.
        if (src_backend_id == sched->n_backends - 1) {
            for (int b = 0; b < src_backend_id; b++) {
                if (ggml_backend_offload_op(sched->backends[b], tensor) &&
                    ggml_backend_supports_op(sched->backends[b], tensor)) {
                    return b;
                }
            }
        } else if (!ggml_backend_supports_op(sched->backends[src_backend_id], tensor)) {
            // A device that cannot run the node would stop at it: the CPU reads a copy of the
            // weights instead.
            return sched->n_backends - 1;
        }
        return src_backend_id;
    }
    return -1;
}

// A node its neighbour's backend cannot run is left unassigned, and *refused is set.
static void sched_expand(ggml_backend_sched_t sched, struct ggml_cgraph * graph, bool forward, bool skip_cpu,
                         bool * refused) {
    int cur = -1;
    for (int k = 0; k < graph->n_nodes; k++) {
        const int i = forward ? k : graph->n_nodes - 1 - k;
        struct ggml_tensor * node = graph->nodes[i];
        if (is_view_op(node->op)) {
            continue;
        }
        int * node_backend_id = &tensor_backend_id(node);
        if (*node_backend_id != -1) {
            cur = (skip_cpu && *node_backend_id == sched->n_backends - 1) ? -1 : *node_backend_id;
        } else if (cur != -1 && !ggml_backend_supports_op(sched->backends[cur], node)) {
            *refused = true;
        } else {
            *node_backend_id = cur;
        }
    }
}

// The split graph's backend of every node and leaf, for a graph of up to `room` of each.
static void reserve_backend_ids(ggml_backend_sched_t sched, size_t room) {
    if (sched->n_backend_ids >= room) {
        return;
    }
    free(sched->node_backend_ids);
    free(sched->leaf_backend_ids);
    sched->node_backend_ids = static_cast<int *>(calloc(room, sizeof(int)));
    sched->leaf_backend_ids = static_cast<int *>(calloc(room, sizeof(int)));
    GGML_ASSERT(sched->node_backend_ids != NULL && sched->leaf_backend_ids != NULL);
    sched->n_backend_ids = room;
}

// The copies live in ctx: whoever remakes it forgets them first.
static void forget_copies(ggml_backend_sched_t sched) {
    for (size_t i = 0; i < sched->n_copied_slots; ++i) {
        const size_t slot = sched->copied_slots[i];
        memset(sched->tensor_copies[slot], 0, sizeof(sched->tensor_copies[0]));
        sched->is_copied[slot] = 0;
    }
    sched->n_copied_slots = 0;
}

// Gives the caller's graph back the sources the last split replaced by copies.
static void restore_sources(ggml_backend_sched_t sched) {
    for (size_t i = sched->n_swaps; i-- > 0;) {
        const source_swap & swap = sched->swaps[i];
        swap.node->src[swap.j] = swap.src;
    }
    sched->n_swaps = 0;
}

// Called before the copies of t are set.
static void note_copied(ggml_backend_sched_t sched, const struct ggml_tensor * t) {
    const size_t slot = ggml_hash_find(sched->hash_set, t);
    if (!sched->is_copied[slot]) {
        sched->is_copied[slot] = 1;
        sched->copied_slots[sched->n_copied_slots++] = slot;
    }
}

static struct ggml_tensor * sched_new_copy(ggml_backend_sched_t sched, struct ggml_tensor * src, int backend_id, int c) {
    struct ggml_tensor * copy = ggml_dup_tensor(sched->ctx, src);
    GGML_ASSERT(copy != NULL && "scheduler context exhausted");
    ggml_format_name(copy, "%s#%s#%d", ggml_backend_name(sched->backends[backend_id]), src->name, c);
    for (int d = 0; d < GGML_MAX_DIMS; d++) {
        copy->nb[d] = src->nb[d];
    }
    if (sched->n_copies > 1) {
        ggml_set_input(copy);
        ggml_set_output(copy);
    }
    return copy;
}

// Room for every tensor and the graph that one split can create: each source of a node may become
// an input with n_copies copies and one view. Sized from the graph rather than a fixed arena, so
// heavy splitting cannot exhaust it. One split on one backend creates no input: it needs room for
// the graph's own nodes and leaves only.
static void sched_prepare_context(ggml_backend_sched_t sched, struct ggml_cgraph * graph, size_t * graph_room,
                                  bool is_one_split) {
    size_t n_src_pairs = 0;
    for (int i = 0; i < graph->n_nodes && !is_one_split; i++) {
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            n_src_pairs += graph->nodes[i]->src[j] != NULL;
        }
    }
    const size_t max_inputs = std::min(n_src_pairs, (size_t) GGML_SCHED_MAX_SPLITS * GGML_SCHED_MAX_SPLIT_INPUTS);
    const size_t n_copies = (size_t) sched->n_copies;
    const size_t max_tensors = (1 + n_copies) * max_inputs + n_copies * GGML_SCHED_MAX_SPLIT_INPUTS;
    const size_t node_room = (size_t) graph->n_nodes + 2 * max_inputs;
    const size_t leaf_room = (size_t) graph->n_leafs + n_copies * (max_inputs + GGML_SCHED_MAX_SPLIT_INPUTS);
    *graph_room = std::max(node_room, leaf_room);

    const size_t mem_size = max_tensors * ggml_tensor_overhead() + ggml_graph_overhead_custom(*graph_room, false);

    // each source of a node is replaced at most once
    sched->n_swaps = 0;
    if (sched->swaps_room < n_src_pairs) {
        free(sched->swaps);
        sched->swaps = static_cast<source_swap *>(malloc(n_src_pairs * sizeof(source_swap)));
        GGML_ASSERT(sched->swaps != NULL);
        sched->swaps_room = n_src_pairs;
    }

    forget_copies(sched);
    ggml_free(sched->ctx);
    sched->ctx = NULL;
    if (sched->context_buffer_size < mem_size) {
        free(sched->context_buffer);
        sched->context_buffer = NULL;
        if (posix_memalign(&sched->context_buffer, GGML_MEM_ALIGN, mem_size) != 0) {
            sched->context_buffer = NULL;
        }
        sched->context_buffer_size = sched->context_buffer ? mem_size : 0;
    }
    if (sched->context_buffer != NULL) {
        struct ggml_init_params params = {sched->context_buffer_size, sched->context_buffer, true};
        sched->ctx = ggml_init(params);
    }
    if (sched->ctx == NULL) {
        fprintf(stderr, "%s: failed to initialize context\n", "ggml_backend_sched_split_graph");
        GGML_ASSERT(false);
    }
}

// One backend without pipeline copies: every tensor is that backend's, and the graph is one split
// with no inputs. The general passes find the same at several hash look-ups per source, which
// costs a decoding step a tenth of a millisecond per token.
static void split_on_one_backend(ggml_backend_sched_t sched, struct ggml_cgraph * graph, size_t graph_room) {
    for (int i = 0; i < graph->n_leafs; i++) {
        struct ggml_tensor * leaf = graph->leafs[i];
        ggml_backend_sched_backend_from_buffer(sched, leaf); // a buffer the backend cannot use stops here
        tensor_backend_id(leaf) = 0;
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        struct ggml_tensor * node = graph->nodes[i];
        ggml_backend_sched_backend_from_buffer(sched, node);
        tensor_backend_id(node) = 0;
    }
    ggml_backend_sched_split * split = &sched->splits[0];
    split->backend_id = 0;
    split->i_start = 0;
    split->i_end = graph->n_nodes;
    split->n_inputs = 0;
    split->graph = ggml_graph_view(graph, 0, graph->n_nodes);
    sched->n_splits = 1;

    struct ggml_cgraph * graph_copy = ggml_new_graph_custom(sched->ctx, graph_room, false);
    GGML_ASSERT(graph_copy != NULL && "scheduler context exhausted");
    for (int i = 0; i < graph->n_nodes; i++) {
        sched->node_backend_ids[i] = 0;
        graph_copy->nodes[i] = graph->nodes[i];
    }
    for (int i = 0; i < graph->n_leafs; i++) {
        sched->leaf_backend_ids[i] = 0;
        graph_copy->leafs[i] = graph->leafs[i];
    }
    graph_copy->n_nodes = graph->n_nodes;
    graph_copy->n_leafs = graph->n_leafs;
    sched->graph = graph_copy;
}

static void ggml_backend_sched_split_graph(ggml_backend_sched_t sched, struct ggml_cgraph * graph) {
    sched->is_reset = false;
    sched->n_splits = 0;
    sched->n_graph_inputs = 0;
    sched->split_copy = sched->cur_copy;

    const bool is_one_split = sched->n_backends == 1 && sched->n_copies == 1;
    size_t graph_room = 0;
    sched_prepare_context(sched, graph, &graph_room, is_one_split);
    reserve_backend_ids(sched, graph_room);
    if (is_one_split) {
        split_on_one_backend(sched, graph, graph_room);
        return;
    }

    // Pass 1: tensors whose data, inputs or weights impose a backend.
    for (int i = 0; i < graph->n_leafs; i++) {
        struct ggml_tensor * leaf = graph->leafs[i];
        int * leaf_backend_id = &tensor_backend_id(leaf);
        if (*leaf_backend_id == -1) {
            *leaf_backend_id = ggml_backend_sched_backend_id_from_cur(sched, leaf);
        }
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        struct ggml_tensor * node = graph->nodes[i];
        int * node_backend_id = &tensor_backend_id(node);
        if (*node_backend_id != -1) {
            continue; // pinned by the caller, together with its sources
        }
        *node_backend_id = ggml_backend_sched_backend_id_from_cur(sched, node);
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            struct ggml_tensor * src = node->src[j];
            if (src == NULL) {
                continue;
            }
            int * src_backend_id = &tensor_backend_id(src);
            if (*src_backend_id == -1) {
                *src_backend_id = ggml_backend_sched_backend_id_from_cur(sched, src);
            }
        }
    }

    // Pass 2: unassigned nodes follow their nearest assigned neighbours, GPUs first.
    bool refused = false;
    sched_expand(sched, graph, /*forward=*/true,  /*skip_cpu=*/true,  &refused);
    sched_expand(sched, graph, /*forward=*/false, /*skip_cpu=*/true,  &refused);
    sched_expand(sched, graph, /*forward=*/true,  /*skip_cpu=*/false, &refused);
    sched_expand(sched, graph, /*forward=*/false, /*skip_cpu=*/false, &refused);
    // Nodes that no neighbour's device can run go to the CPU.
    for (int i = 0; refused && i < graph->n_nodes; i++) {
        struct ggml_tensor * node = graph->nodes[i];
        int * id = &tensor_backend_id(node);
        if (*id == -1 && !is_view_op(node->op)) {
            *id = sched->n_backends - 1;
        }
    }

    // Pass 3: remaining sources and views.
    for (int i = 0; i < graph->n_nodes; i++) {
        struct ggml_tensor * node = graph->nodes[i];
        int * cur_backend_id = &tensor_backend_id(node);
        if (node->view_src != NULL && *cur_backend_id == -1) {
            *cur_backend_id = tensor_backend_id(node->view_src);
        }
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            struct ggml_tensor * src = node->src[j];
            if (src == NULL) {
                continue;
            }
            int * src_backend_id = &tensor_backend_id(src);
            if (*src_backend_id == -1) {
                *src_backend_id = src->view_src != NULL ? tensor_backend_id(src->view_src) : *cur_backend_id;
            }
        }
    }
    // What is still unassigned (a leaf read only through views, and those views) stays on the CPU.
    for (int i = 0; i < graph->n_leafs; i++) {
        int * id = &tensor_backend_id(graph->leafs[i]);
        if (*id == -1) {
            *id = sched->n_backends - 1;
        }
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        struct ggml_tensor * node = graph->nodes[i];
        int * id = &tensor_backend_id(node);
        if (*id == -1 && is_view_op(node->op)) {
            *id = node->view_src != NULL ? tensor_backend_id(node->view_src) : sched->n_backends - 1;
            if (*id == -1) {
                *id = sched->n_backends - 1;
            }
        }
    }

    // Pass 4: cut into splits and create the input copies.
    {
        int i_split = 0;
        ggml_backend_sched_split * split = &sched->splits[0];
        int i = 0;
        for (; i < graph->n_nodes; i++) {
            if (!is_view_op(graph->nodes[i]->op)) {
                break;
            }
        }
        split->backend_id = i < graph->n_nodes ? tensor_backend_id(graph->nodes[i]) : sched->n_backends - 1;
        split->i_start = 0;
        split->n_inputs = 0;
        memset(split->inputs, 0, sizeof(split->inputs));
        int cur_backend_id = split->backend_id;

        for (; i < graph->n_nodes; i++) {
            struct ggml_tensor * node = graph->nodes[i];
            if (is_view_op(node->op)) {
                continue;
            }
            const int node_backend_id = tensor_backend_id(node);
            GGML_ASSERT(node_backend_id != -1);

            bool need_new_split = false;
            if (node_backend_id == cur_backend_id && split->n_inputs > 0) {
                int n_new_inputs = 0;
                for (int j = 0; j < GGML_MAX_SRC; j++) {
                    struct ggml_tensor * src = node->src[j];
                    if (src == NULL) {
                        continue;
                    }
                    const int src_backend_id = tensor_backend_id(src);
                    // Weights of another backend: start a new split so the copy is made once.
                    if (src->buffer != NULL && src->buffer->usage == GGML_BACKEND_BUFFER_USAGE_WEIGHTS &&
                        src_backend_id != -1 && src_backend_id != cur_backend_id) {
                        need_new_split = true;
                        break;
                    }
                    if (src_backend_id != cur_backend_id && tensor_copy(src, cur_backend_id, 0) == NULL) {
                        n_new_inputs++;
                    }
                }
                // Counting every new input of the node keeps each split within its input limit.
                if (split->n_inputs + n_new_inputs > GGML_SCHED_MAX_SPLIT_INPUTS) {
                    need_new_split = true;
                }
            }

            if (node_backend_id != cur_backend_id || need_new_split) {
                split->i_end = i;
                i_split++;
                GGML_ASSERT(i_split < GGML_SCHED_MAX_SPLITS);
                if (i_split >= sched->splits_capacity) {
                    sched->splits_capacity *= 2;
                    sched->splits = static_cast<ggml_backend_sched_split *>(
                        realloc(sched->splits, sched->splits_capacity * sizeof(ggml_backend_sched_split)));
                    GGML_ASSERT(sched->splits != NULL);
                }
                split = &sched->splits[i_split];
                split->backend_id = node_backend_id;
                split->i_start = i;
                split->n_inputs = 0;
                memset(split->inputs, 0, sizeof(split->inputs));
                cur_backend_id = node_backend_id;
            }

            for (int j = 0; j < GGML_MAX_SRC; j++) {
                struct ggml_tensor * src = node->src[j];
                if (src == NULL) {
                    continue;
                }
                const int src_backend_id = tensor_backend_id(src);
                GGML_ASSERT(src_backend_id != -1);

                if ((src->flags & GGML_TENSOR_FLAG_INPUT) && sched->n_copies > 1 &&
                    tensor_copy(src, src_backend_id, 0) == NULL) {
                    note_copied(sched, src);
                    for (int c = 0; c < sched->n_copies; c++) {
                        struct ggml_tensor * copy;
                        if (c == sched->cur_copy) {
                            copy = src;
                        } else {
                            copy = sched_new_copy(sched, src, src_backend_id, c);
                        }
                        ggml_set_input(copy);
                        ggml_set_output(copy);
                        tensor_copy(src, src_backend_id, c) = copy;
                    }
                    const int n_graph_inputs = sched->n_graph_inputs++;
                    GGML_ASSERT(n_graph_inputs < GGML_SCHED_MAX_SPLIT_INPUTS);
                    sched->graph_inputs[n_graph_inputs] = src;
                }

                if (src_backend_id != node_backend_id) {
                    if (tensor_copy(src, cur_backend_id, 0) == NULL) {
                        note_copied(sched, src);
                        for (int c = 0; c < sched->n_copies; c++) {
                            tensor_copy(src, cur_backend_id, c) = sched_new_copy(sched, src, cur_backend_id, c);
                        }
                        const int n_inputs = split->n_inputs++;
                        GGML_ASSERT(n_inputs < GGML_SCHED_MAX_SPLIT_INPUTS);
                        split->inputs[n_inputs] = src;
                    }
                    GGML_ASSERT(sched->n_swaps < sched->swaps_room);
                    sched->swaps[sched->n_swaps++] = source_swap{node, j, src};
                    node->src[j] = tensor_copy(src, cur_backend_id, sched->cur_copy);
                }
            }
        }
        split->i_end = graph->n_nodes;
        sched->n_splits = i_split + 1;
    }

    // The split graph: per split, a view of each input (keeps it alive until the split), the
    // input's copy, then the split's nodes; then the pipeline copies and the caller's leaves.
    struct ggml_cgraph * graph_copy = ggml_new_graph_custom(sched->ctx, graph_room, false);
    GGML_ASSERT(graph_copy != NULL && "scheduler context exhausted");
    for (int i = 0; i < sched->n_splits; i++) {
        ggml_backend_sched_split * split = &sched->splits[i];
        split->graph = ggml_graph_view(graph, split->i_start, split->i_end);

        for (int j = 0; j < split->n_inputs; j++) {
            struct ggml_tensor * input = split->inputs[j];
            struct ggml_tensor * input_cpy = tensor_copy(input, split->backend_id, sched->cur_copy);

            struct ggml_tensor * input_dep = ggml_view_tensor(sched->ctx, input);
            GGML_ASSERT(input_dep != NULL && "scheduler context exhausted");
            input_dep->src[0] = input;
            sched->node_backend_ids[graph_copy->n_nodes] = sched->tensor_backend_id[hash_id(input)];
            graph_copy->nodes[graph_copy->n_nodes++] = input_dep;

            sched->node_backend_ids[graph_copy->n_nodes] = split->backend_id;
            graph_copy->nodes[graph_copy->n_nodes++] = input_cpy;
        }
        for (int j = split->i_start; j < split->i_end; j++) {
            sched->node_backend_ids[graph_copy->n_nodes] = tensor_backend_id(graph->nodes[j]);
            graph_copy->nodes[graph_copy->n_nodes++] = graph->nodes[j];
        }
    }

    if (sched->n_copies > 1) {
        for (int i = 0; i < sched->n_graph_inputs; i++) {
            struct ggml_tensor * input = sched->graph_inputs[i];
            const int backend_id = tensor_backend_id(input);
            for (int c = 0; c < sched->n_copies; c++) {
                sched->leaf_backend_ids[graph_copy->n_leafs] = backend_id;
                graph_copy->leafs[graph_copy->n_leafs++] = tensor_copy(input, backend_id, c);
            }
        }
        for (int i = 0; i < sched->n_splits; i++) {
            ggml_backend_sched_split * split = &sched->splits[i];
            for (int j = 0; j < split->n_inputs; j++) {
                struct ggml_tensor * input = split->inputs[j];
                for (int c = 0; c < sched->n_copies; c++) {
                    sched->leaf_backend_ids[graph_copy->n_leafs] = split->backend_id;
                    graph_copy->leafs[graph_copy->n_leafs++] = tensor_copy(input, split->backend_id, c);
                }
            }
        }
    }
    for (int i = 0; i < graph->n_leafs; i++) {
        struct ggml_tensor * leaf = graph->leafs[i];
        sched->leaf_backend_ids[graph_copy->n_leafs] = tensor_backend_id(leaf);
        graph_copy->leafs[graph_copy->n_leafs++] = leaf;
    }
    sched->graph = graph_copy;
}

static bool ggml_backend_sched_alloc_splits(ggml_backend_sched_t sched) {
    if (!ggml_gallocr_alloc_graph(sched->galloc, sched->graph)) {
        // The graph does not fit the reserved layout: tensors may move, so wait for the backends.
        ggml_backend_sched_synchronize(sched);
        ggml_gallocr_reserve_n(sched->galloc, sched->graph, sched->node_backend_ids, sched->leaf_backend_ids);
        if (!ggml_gallocr_alloc_graph(sched->galloc, sched->graph)) {
            fprintf(stderr, "%s: failed to allocate graph\n", "ggml_backend_sched_alloc_splits");
            return false;
        }
    }
    return true;
}

static enum ggml_status ggml_backend_sched_compute_splits(ggml_backend_sched_t sched) {
    for (int i = 0; i < sched->n_splits; i++) {
        ggml_backend_sched_split * split = &sched->splits[i];
        const int split_backend_id = split->backend_id;
        ggml_backend_t split_backend = sched->backends[split_backend_id];
        ggml_backend_event_t event = sched->events[split_backend_id][sched->split_copy];

        for (int j = 0; j < split->n_inputs; j++) {
            ggml_backend_t input_backend = ggml_backend_sched_get_tensor_backend(sched, split->inputs[j]);
            struct ggml_tensor * input = split->inputs[j];
            struct ggml_tensor * input_cpy = tensor_copy(input, split_backend_id, sched->split_copy);

            if (input->flags & GGML_TENSOR_FLAG_INPUT) {
                // Copied synchronously, so the caller may overwrite its input once we return.
                if (event != NULL) {
                    ggml_backend_event_synchronize(event);
                } else {
                    ggml_backend_synchronize(split_backend);
                }
                ggml_backend_tensor_copy(input, input_cpy);
            } else {
                if (event != NULL) {
                    ggml_backend_event_wait(split_backend, event);
                } else {
                    ggml_backend_synchronize(split_backend);
                }
                ggml_backend_tensor_copy_async(input_backend, split_backend, input, input_cpy);
            }
        }

        if (sched->callback_eval == NULL) {
            const enum ggml_status status = ggml_backend_graph_compute_async(split_backend, &split->graph);
            if (status != GGML_STATUS_SUCCESS) {
                return status;
            }
        } else {
            // Compute up to each node the caller wants to see, then hand it over.
            for (int j0 = 0; j0 < split->graph.n_nodes; j0++) {
                struct ggml_tensor * t = split->graph.nodes[j0];
                bool need = sched->callback_eval(t, true, sched->callback_eval_user_data);
                int j1 = j0;
                while (!need && j1 < split->graph.n_nodes - 1) {
                    t = split->graph.nodes[++j1];
                    need = sched->callback_eval(t, true, sched->callback_eval_user_data);
                }
                struct ggml_cgraph gv = ggml_graph_view(&split->graph, j0, j1 + 1);
                const enum ggml_status status = ggml_backend_graph_compute_async(split_backend, &gv);
                if (status != GGML_STATUS_SUCCESS) {
                    return status;
                }
                ggml_backend_synchronize(split_backend);
                if (need && !sched->callback_eval(t, false, sched->callback_eval_user_data)) {
                    break;
                }
                j0 = j1;
            }
        }

        if (split->n_inputs > 0 && event != NULL) {
            ggml_backend_event_record(event);
        }
    }
    return GGML_STATUS_SUCCESS;
}

ggml_backend_sched_t ggml_backend_sched_new(ggml_backend_t * backends, ggml_backend_buffer_type_t * bufts,
                                            int n_backends, size_t graph_size, bool parallel) {
    GGML_ASSERT(n_backends > 0);
    GGML_ASSERT(n_backends <= GGML_SCHED_MAX_BACKENDS);
    GGML_ASSERT(ggml_backend_is_cpu(backends[n_backends - 1]));

    auto * sched = static_cast<ggml_backend_sched *>(calloc(1, sizeof(ggml_backend_sched)));
    GGML_ASSERT(sched != NULL);

    sched->hash_set = ggml_hash_set_new(graph_size);
    sched->tensor_backend_id = static_cast<int *>(calloc(sched->hash_set.size, sizeof(int)));
    sched->tensor_copies = static_cast<tensor_copies_t *>(calloc(sched->hash_set.size, sizeof(tensor_copies_t)));
    sched->copied_slots = static_cast<size_t *>(calloc(sched->hash_set.size, sizeof(size_t)));
    sched->is_copied = static_cast<uint8_t *>(calloc(sched->hash_set.size, 1));
    GGML_ASSERT(sched->tensor_backend_id != NULL && sched->tensor_copies != NULL);
    GGML_ASSERT(sched->copied_slots != NULL && sched->is_copied != NULL);

    const size_t n_ids = graph_size + (size_t) GGML_SCHED_MAX_SPLITS * GGML_SCHED_MAX_SPLIT_INPUTS * 2;
    sched->node_backend_ids = static_cast<int *>(calloc(n_ids, sizeof(int)));
    sched->leaf_backend_ids = static_cast<int *>(calloc(n_ids, sizeof(int)));
    GGML_ASSERT(sched->node_backend_ids != NULL && sched->leaf_backend_ids != NULL);
    sched->n_backend_ids = n_ids;

    sched->n_backends = n_backends;
    sched->n_copies = parallel ? GGML_SCHED_MAX_COPIES : 1;

    sched->splits_capacity = 16;
    sched->splits = static_cast<ggml_backend_sched_split *>(calloc(sched->splits_capacity, sizeof(ggml_backend_sched_split)));
    GGML_ASSERT(sched->splits != NULL);

    for (int b = 0; b < n_backends; b++) {
        sched->backends[b] = backends[b];
        sched->bufts[b] = bufts ? bufts[b] : ggml_backend_get_default_buffer_type(backends[b]);
        GGML_ASSERT(ggml_backend_buft_supports_backend(sched->bufts[b], backends[b]));
        if (sched->n_copies > 1) {
            for (int c = 0; c < sched->n_copies; c++) {
                sched->events[b][c] = ggml_backend_event_new(backends[b]);
            }
        }
    }

    sched->galloc = ggml_gallocr_new_n(sched->bufts, n_backends);
    ggml_backend_sched_reset(sched);
    return sched;
}

void ggml_backend_sched_free(ggml_backend_sched_t sched) {
    if (sched == NULL) {
        return;
    }
    for (int b = 0; b < sched->n_backends; b++) {
        for (int c = 0; c < sched->n_copies; c++) {
            ggml_backend_event_free(sched->events[b][c]);
        }
    }
    ggml_gallocr_free(sched->galloc);
    ggml_free(sched->ctx);
    free(sched->context_buffer);
    free(sched->splits);
    free(sched->swaps);
    free(sched->hash_set.keys);
    free(sched->tensor_backend_id);
    free(sched->tensor_copies);
    free(sched->copied_slots);
    free(sched->is_copied);
    free(sched->node_backend_ids);
    free(sched->leaf_backend_ids);
    free(sched);
}

void ggml_backend_sched_reset(ggml_backend_sched_t sched) {
    if (!sched->is_reset) {
        memset(sched->hash_set.keys, 0, sizeof(sched->hash_set.keys[0]) * sched->hash_set.size);
        memset(sched->tensor_backend_id, -1, sizeof(sched->tensor_backend_id[0]) * sched->hash_set.size);
        forget_copies(sched);
        sched->is_reset = true;
    }
    sched->is_alloc = false;
    sched->alloc_graph = NULL;
}

bool ggml_backend_sched_reserve(ggml_backend_sched_t sched, struct ggml_cgraph * measure_graph) {
    GGML_ASSERT((int)sched->hash_set.size >= measure_graph->n_nodes);
    ggml_backend_sched_split_graph(sched, measure_graph);
    if (!ggml_gallocr_reserve_n(sched->galloc, sched->graph, sched->node_backend_ids, sched->leaf_backend_ids)) {
        restore_sources(sched);
        return false;
    }
    ggml_backend_sched_reset(sched);
    ggml_backend_sched_synchronize(sched);
    return true;
}

bool ggml_backend_sched_alloc_graph(ggml_backend_sched_t sched, struct ggml_cgraph * graph) {
    GGML_ASSERT((int)sched->hash_set.size >= graph->n_nodes);
    ggml_backend_sched_split_graph(sched, graph);
    if (!ggml_backend_sched_alloc_splits(sched)) {
        restore_sources(sched);
        return false;
    }
    sched->is_alloc = true;
    sched->alloc_graph = graph;
    sched->alloc_n_nodes = graph->n_nodes;
    return true;
}

enum ggml_status ggml_backend_sched_graph_compute_async(ggml_backend_sched_t sched, struct ggml_cgraph * graph) {
    // Computing a graph other than the one allocated would run the old splits: split it anew.
    if (sched->is_alloc && (graph != sched->alloc_graph || graph->n_nodes != sched->alloc_n_nodes)) {
        ggml_backend_sched_reset(sched);
    }
    if (!sched->is_reset && !sched->is_alloc) {
        ggml_backend_sched_reset(sched);
    }
    if (!sched->is_alloc && !ggml_backend_sched_alloc_graph(sched, graph)) {
        return GGML_STATUS_ALLOC_FAILED;
    }
    const enum ggml_status status = ggml_backend_sched_compute_splits(sched);
    if (status != GGML_STATUS_SUCCESS) {
        return status;
    }
    sched->cur_copy = (sched->cur_copy + 1) % sched->n_copies;
    return GGML_STATUS_SUCCESS;
}

enum ggml_status ggml_backend_sched_graph_compute(ggml_backend_sched_t sched, struct ggml_cgraph * graph) {
    const enum ggml_status status = ggml_backend_sched_graph_compute_async(sched, graph);
    ggml_backend_sched_synchronize(sched);
    return status;
}

void ggml_backend_sched_synchronize(ggml_backend_sched_t sched) {
    for (int i = 0; i < sched->n_backends; i++) {
        ggml_backend_synchronize(sched->backends[i]);
    }
}

void ggml_backend_sched_set_eval_callback(ggml_backend_sched_t sched, ggml_backend_sched_eval_callback callback, void * user_data) {
    sched->callback_eval = callback;
    sched->callback_eval_user_data = user_data;
}

int ggml_backend_sched_get_n_splits(ggml_backend_sched_t sched) {
    return sched->n_splits;
}

int ggml_backend_sched_get_n_copies(ggml_backend_sched_t sched) {
    return sched->n_copies;
}

size_t ggml_backend_sched_get_buffer_size(ggml_backend_sched_t sched, ggml_backend_t backend) {
    const int backend_index = ggml_backend_sched_backend_id(sched, backend);
    GGML_ASSERT(backend_index >= 0 && backend_index < sched->n_backends);
    return ggml_gallocr_get_buffer_size(sched->galloc, backend_index);
}

void ggml_backend_sched_set_tensor_backend(ggml_backend_sched_t sched, struct ggml_tensor * node, ggml_backend_t backend) {
    const int backend_index = ggml_backend_sched_backend_id(sched, backend);
    GGML_ASSERT(backend_index >= 0 && backend_index < sched->n_backends);
    tensor_backend_id(node) = backend_index;
}

ggml_backend_t ggml_backend_sched_get_tensor_backend(ggml_backend_sched_t sched, struct ggml_tensor * node) {
    const int backend_index = tensor_backend_id(node);
    return backend_index == -1 ? NULL : sched->backends[backend_index];
}
