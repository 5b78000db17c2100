// Gradient checkpointing: the plain backward expansion, rewritten so that the backward nodes read
// recomputed copies ("clones") of the forward values instead of the forward nodes themselves; only
// the checkpoints, parameters and leaves are read as they are. Relies on backward.cpp for the
// expansion and on the tensor hash set for the replacement map.
#include "ggml-impl.h"

#include <stdlib.h>

#include <vector>

namespace {

// Forward tensor -> its replacement: a hash set of keys with a parallel array of values.
struct ggml_tensor_map {
    struct ggml_hash_set  set;
    struct ggml_tensor ** vals;
};

ggml_tensor_map ggml_new_tensor_map(size_t size) {
    ggml_tensor_map map;
    map.set  = ggml_hash_set_new(size);
    map.vals = (struct ggml_tensor **) ggml_malloc(sizeof(struct ggml_tensor *) * map.set.size);
    memset(map.vals, 0, sizeof(struct ggml_tensor *) * map.set.size);
    return map;
}

void ggml_tensor_map_free(ggml_tensor_map & map) {
    free(map.set.keys);
    free(map.vals);
}

bool has_sources(const struct ggml_tensor * node) {
    for (int i = 0; i < GGML_MAX_SRC; ++i) {
        if (node->src[i]) {
            return true;
        }
    }
    return false;
}

// A forward tensor that is read as it stands: no tensor, a parameter, not part of gf (a backward
// node), or a leaf-like tensor without sources.
bool is_kept(const struct ggml_cgraph * gf, const struct ggml_tensor * node) {
    return node == NULL || (node->flags & GGML_TENSOR_FLAG_PARAM) ||
           !ggml_hash_contains(gf->visited_hash_table, node) || !has_sources(node);
}

// The clone of node recorded in the map, or a new one (recorded before its sources are cloned, as
// each forward node is cloned at most once). *is_new tells which.
struct ggml_tensor * clone_slot(struct ggml_context * ctx, ggml_tensor_map * replacements,
                                struct ggml_tensor * node, bool * is_new) {
    const size_t i = ggml_hash_find(replacements->set, node);
    GGML_ASSERT(i != GGML_HASHTABLE_FULL);
    if (replacements->set.keys[i] == node) {
        *is_new = false;
        return replacements->vals[i];
    }

    struct ggml_tensor * clone = ggml_new_tensor(ctx, node->type, GGML_MAX_DIMS, node->ne);
    GGML_ASSERT(clone != NULL);

    GGML_ASSERT(replacements->set.keys[i] == NULL);
    replacements->set.keys[i] = node;
    replacements->vals[i]     = clone;

    clone->op    = node->op;
    clone->grad  = node->grad;
    clone->flags = node->flags;
    clone->extra = node->extra;
    memcpy(clone->nb, node->nb, sizeof(node->nb));
    memcpy(clone->op_params, node->op_params, sizeof(node->op_params));
    *is_new = true;
    return clone;
}

// What is left once a clone's sources are set: its view and its name.
void finish_clone(struct ggml_tensor * clone, const struct ggml_tensor * node) {
    if (node->view_src != NULL) {
        clone->view_src  = node->view_src;
        clone->view_offs = node->view_offs;
        clone->data      = node->view_src->data ? (char *) node->view_src->data + node->view_offs : NULL;
    }
    ggml_format_name(clone, "%s (clone)", node->name);
}

// The tensor that recomputes node from the nearest checkpoints, parameters and leaves. Depth-first
// over the sources with an explicit stack: the distance to the nearest checkpoint can be the
// length of the whole graph.
struct ggml_tensor * ggml_checkpoint_clone(struct ggml_context * ctx, const struct ggml_cgraph * gf,
                                           ggml_tensor_map * replacements,
                                           struct ggml_tensor * node) {
    if (is_kept(gf, node)) {
        return node;
    }
    bool is_new = false;
    struct ggml_tensor * root = clone_slot(ctx, replacements, node, &is_new);
    if (!is_new) {
        return root;
    }

    struct frame {
        struct ggml_tensor * node;
        struct ggml_tensor * clone;
        int                  k; // next source slot
    };
    std::vector<frame> stack;
    stack.push_back({node, root, 0});
    while (!stack.empty()) {
        frame & top = stack.back();
        if (top.k == GGML_MAX_SRC) {
            finish_clone(top.clone, top.node);
            stack.pop_back();
            continue;
        }
        const int            k   = top.k++;
        struct ggml_tensor * src = top.node->src[k];
        if (is_kept(gf, src)) {
            top.clone->src[k] = src;
            continue;
        }
        struct ggml_tensor * src_clone = clone_slot(ctx, replacements, src, &is_new);
        top.clone->src[k] = src_clone; // complete once its own frame is popped
        if (is_new) {
            stack.push_back({src, src_clone, 0}); // invalidates top
        }
    }
    return root;
}

} // namespace

void ggml_build_backward_gradient_checkpointing(struct ggml_context * ctx, struct ggml_cgraph * gf,
                                                struct ggml_cgraph * gb, struct ggml_cgraph * gb_tmp,
                                                struct ggml_tensor ** checkpoints, int n_checkpoints) {
    ggml_graph_cpy(gf, gb_tmp);
    ggml_build_backward_expand(ctx, gf, gb_tmp, true);

    if (n_checkpoints <= 0) {
        ggml_graph_cpy(gb_tmp, gb);
        return;
    }

    ggml_tensor_map map = ggml_new_tensor_map((size_t) gf->n_nodes + gf->n_leafs + n_checkpoints);
    ggml_tensor_map * replacements = &map;

    // A checkpoint stands for itself: its stored value is reused.
    for (int i = 0; i < n_checkpoints; ++i) {
        const size_t k = ggml_hash_find(replacements->set, checkpoints[i]);
        GGML_ASSERT(k != GGML_HASHTABLE_FULL);
        GGML_ASSERT(replacements->set.keys[k] == NULL);
        replacements->set.keys[k] = checkpoints[i];
        replacements->vals[k]     = checkpoints[i];
    }

    ggml_graph_cpy(gf, gb);
    // The nodes the backward pass appended after gf's own.
    for (int i = gf->n_nodes; i < gb_tmp->n_nodes; ++i) {
        struct ggml_tensor * node = gb_tmp->nodes[i];
        for (int k = 0; k < GGML_MAX_SRC; ++k) {
            node->src[k] = ggml_checkpoint_clone(ctx, gf, replacements, node->src[k]);
        }
        ggml_build_forward_expand(gb, node);
    }

    ggml_tensor_map_free(map);
}
