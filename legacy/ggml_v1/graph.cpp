// v1 graph building: the depth-first collection of a result and its sources into the caller's
// fixed-size graph record, the backward graph built from the gradient rules, and the op tables.
// Repeats are found by linear scans: graphs are at most 4096 nodes and building needs no memory.
#include "ggml_v1-impl.h"

// Indexed directly by ggml_v1_op, so the entries must follow the enum's order. An op added to the
// enum without a string here leaves a null pointer at the end instead of a compile error.
const char * const GGML_V1_OP_LABEL[GGML_V1_OP_COUNT] = {
    "NONE",    "DUP",       "ADD",      "SUB",           "MUL",        "DIV",        "SQR",
    "SQRT",    "SUM",       "MEAN",     "REPEAT",        "ABS",        "SGN",        "NEG",
    "STEP",    "RELU",      "GELU",     "NORM",          "MUL_MAT",    "SCALE",      "CPY",
    "RESHAPE", "VIEW",      "PERMUTE",  "TRANSPOSE",     "GET_ROWS",   "DIAG_MASK_INF",
    "SOFT_MAX", "ROPE",     "CONV_1D_1S", "CONV_1D_2S",  "FLASH_ATTN", "FLASH_FF",
};

// Same indexing as the labels. The CPY entry holds a literal backslash before the > because
// Graphviz record labels treat a bare > as syntax.
const char * const GGML_V1_OP_SYMBOL[GGML_V1_OP_COUNT] = {
    "none",       "x",          "x+y",        "x-y",         "x*y",           "x/y",         "x^2",
    "√x",         "Σx",         "Σx/n",       "repeat(x)",   "abs(x)",        "sgn(x)",      "-x",
    "step(x)",    "relu(x)",    "gelu(x)",    "norm(x)",     "X*Y",           "x*v",         "x-\\>y",
    "reshape(x)", "view(x)",    "permute(x)", "transpose(x)", "get_rows(x)",  "diag_mask_inf(x)",
    "soft_max(x)", "rope(x)",   "conv_1d_1s(x)", "conv_1d_2s(x)", "flash_attn(x)", "flash_ff(x)",
};

namespace {

// Compares addresses, not contents: two tensors with equal data are still two entries. An empty
// list gives false.
bool holds(struct ggml_v1_tensor * const * list, int n, const struct ggml_v1_tensor * t) {
    for (int i = 0; i < n; ++i) {
        if (list[i] == t) {
            return true;
        }
    }
    return false;
}

// Post-order walk: a tensor is appended only after its sources, which makes the node list a valid
// execution order. For c = a * b with a tracked and b constant, a goes to nodes, b to leafs, then
// c to nodes. The check on entry keeps a shared source from being listed twice. Recursion goes as
// deep as the longest chain of sources.
void visit_sources(struct ggml_v1_cgraph * cgraph, struct ggml_v1_tensor * node) {
    if (holds(cgraph->nodes, cgraph->n_nodes, node) || holds(cgraph->leafs, cgraph->n_leafs, node)) {
        return;
    }
    if (node->src0 != nullptr) {
        visit_sources(cgraph, node->src0);
    }
    if (node->src1 != nullptr) {
        visit_sources(cgraph, node->src1);
    }
    for (struct ggml_v1_tensor * opt : node->opt) {
        if (opt != nullptr) {
            visit_sources(cgraph, opt);
        }
    }
    // A tensor without an op still counts as a node when it has a gradient. Parameters thus land
    // in nodes, where ggml_v1_build_backward looks for is_param.
    if (node->op == GGML_V1_OP_NONE && node->grad == nullptr) {
        GGML_V1_ASSERT(cgraph->n_leafs < GGML_V1_MAX_NODES);
        cgraph->leafs[cgraph->n_leafs++] = node;
    } else {
        GGML_V1_ASSERT(cgraph->n_nodes < GGML_V1_MAX_NODES);
        cgraph->nodes[cgraph->n_nodes] = node;
        // Stores the pointer as it is now; accumulate later replaces node->grad without touching
        // this entry.
        cgraph->grads[cgraph->n_nodes] = node->grad;
        cgraph->n_nodes++;
    }
}

// src.grad += t (or -= t), when src has a gradient.
void accumulate(struct ggml_v1_context * ctx, struct ggml_v1_tensor * src, struct ggml_v1_tensor * t, bool inplace,
                bool subtract = false) {
    // Sources without a gradient are skipped here, so simple rules such as ADD can call this
    // unconditionally.
    if (src == nullptr || src->grad == nullptr) {
        return;
    }
    // Nothing is computed yet: src->grad now points to a new add or sub node that has the previous
    // gradient as its source. With inplace the node is a view that writes into the previous
    // gradient's data.
    src->grad = subtract ? ggml_v1_sub_impl(ctx, src->grad, t, inplace) : ggml_v1_add_impl(ctx, src->grad, t, inplace);
}

// Tested before a rule builds its products, so that no arena space goes to terms accumulate would
// drop.
bool tracked(const struct ggml_v1_tensor * t) { return t != nullptr && t->grad != nullptr; }

// Applies the chain rule for one node by adding its share to the gradients of its sources. It
// reads tensor->grad as final, so each node that uses this tensor must have been handled before
// it.
void compute_backward(struct ggml_v1_context * ctx, struct ggml_v1_tensor * tensor, bool inplace) {
    struct ggml_v1_tensor * a = tensor->src0;
    struct ggml_v1_tensor * b = tensor->src1;
    struct ggml_v1_tensor * g = tensor->grad;
    switch (tensor->op) {
        // SGN and STEP are flat wherever they are differentiable, so they pass nothing on to their
        // source.
        case GGML_V1_OP_NONE:
        case GGML_V1_OP_SGN:
        case GGML_V1_OP_STEP: break;
        case GGML_V1_OP_DUP: accumulate(ctx, a, g, inplace); break;
        case GGML_V1_OP_ADD:
            accumulate(ctx, a, g, inplace);
            accumulate(ctx, b, g, inplace);
            break;
        case GGML_V1_OP_SUB:
            accumulate(ctx, a, g, inplace);
            accumulate(ctx, b, g, inplace, true);
            break;
        case GGML_V1_OP_MUL:
            if (tracked(a)) {
                accumulate(ctx, a, ggml_v1_mul(ctx, b, g), inplace);
            }
            if (tracked(b)) {
                accumulate(ctx, b, ggml_v1_mul(ctx, a, g), inplace);
            }
            break;
        case GGML_V1_OP_DIV:
            if (tracked(a)) {
                accumulate(ctx, a, ggml_v1_div(ctx, g, b), inplace);
            }
            if (tracked(b)) {
                // Reuses the quotient t = a / b, as the derivative by b is -t / b. With a = 6, b =
                // 3 and g = 1, t is 2 and 2/3 is subtracted, which equals a / b².
                accumulate(ctx, b, ggml_v1_mul(ctx, g, ggml_v1_div(ctx, tensor, b)), inplace, true);
            }
            break;
        case GGML_V1_OP_SQR:
            if (tracked(a)) {
                // The derivative is 2 * a * g; the one-element constant 2 is repeated to a's shape
                // for the element-wise product. For a = 3 and g = 1 this adds 6.
                accumulate(ctx, a,
                           ggml_v1_mul(ctx, ggml_v1_mul(ctx, a, g), ggml_v1_repeat(ctx, ggml_v1_new_f32(ctx, 2.0f), a)),
                           inplace);
            }
            break;
        case GGML_V1_OP_SQRT:
            if (tracked(a)) {
                // Uses the result itself: 0.5 / sqrt(a). For a = 9 the node holds 3 and the factor
                // is 1/6.
                accumulate(ctx, a,
                           ggml_v1_mul(ctx, ggml_v1_div(ctx, ggml_v1_repeat(ctx, ggml_v1_new_f32(ctx, 0.5f), tensor), tensor), g),
                           inplace);
            }
            break;
        case GGML_V1_OP_SUM:
            if (tracked(a)) {
                // Each element contributes to the sum with weight 1, so the one-element gradient
                // is spread over a's shape.
                accumulate(ctx, a, ggml_v1_repeat(ctx, g, a->grad), inplace);
            }
            break;
        case GGML_V1_OP_REPEAT:
            if (tracked(a)) {
                accumulate(ctx, a, ggml_v1_sum(ctx, g), inplace);
            }
            break;
        case GGML_V1_OP_ABS:
            if (tracked(a)) {
                accumulate(ctx, a, ggml_v1_mul(ctx, ggml_v1_sgn(ctx, a), g), inplace);
            }
            break;
        case GGML_V1_OP_NEG: accumulate(ctx, a, g, inplace, true); break;
        case GGML_V1_OP_RELU:
            if (tracked(a)) {
                accumulate(ctx, a, ggml_v1_mul(ctx, ggml_v1_step(ctx, a), g), inplace);
            }
            break;
        case GGML_V1_OP_MUL_MAT:
            // Only the second factor can be differentiated; a first factor with a gradient aborts
            // here, while the backward graph is being built.
            if (tracked(a)) {
                GGML_V1_ASSERT(false);
            }
            if (tracked(b)) {
                accumulate(ctx, b, ggml_v1_mul_mat(ctx, ggml_v1_transpose(ctx, a), g), inplace);
            }
            break;
        // Ops without a rule abort as soon as a node that carries a gradient uses them. Listing
        // them instead of using a default lets the compiler warn when a new op is left out.
        case GGML_V1_OP_MEAN:
        case GGML_V1_OP_GELU:
        case GGML_V1_OP_NORM:
        case GGML_V1_OP_SCALE:
        case GGML_V1_OP_CPY:
        case GGML_V1_OP_RESHAPE:
        case GGML_V1_OP_VIEW:
        case GGML_V1_OP_PERMUTE:
        case GGML_V1_OP_TRANSPOSE:
        case GGML_V1_OP_GET_ROWS:
        case GGML_V1_OP_DIAG_MASK_INF:
        case GGML_V1_OP_SOFT_MAX:
        case GGML_V1_OP_ROPE:
        case GGML_V1_OP_CONV_1D_1S:
        case GGML_V1_OP_CONV_1D_2S:
        case GGML_V1_OP_FLASH_ATTN:
        case GGML_V1_OP_FLASH_FF:
        case GGML_V1_OP_COUNT: GGML_V1_ASSERT(false);
    }
}

} // namespace

// Can be called repeatedly on one graph: tensors already listed are skipped and new ones go behind
// them.
void ggml_v1_build_forward_expand(struct ggml_v1_cgraph * cgraph, struct ggml_v1_tensor * tensor) {
    const int n0 = cgraph->n_nodes;
    visit_sources(cgraph, tensor);
    // When nodes were added, the walk's root must be the last. A tensor already present, or one
    // that is a leaf, adds no node and skips the check.
    if (cgraph->n_nodes > n0) {
        GGML_V1_ASSERT(cgraph->nodes[cgraph->n_nodes - 1] == tensor);
    }
}

struct ggml_v1_cgraph ggml_v1_build_forward(struct ggml_v1_tensor * tensor) {
    // Zeroed counts are what the walk relies on. The record is returned by value and is large:
    // three arrays of 4096 pointers, about 96 KiB with 8-byte pointers.
    struct ggml_v1_cgraph result = {};
    ggml_v1_build_forward_expand(&result, tensor);
    return result;
}

// The result starts as a copy of gf, so computing it runs the forward nodes first and then the
// gradient nodes appended behind them. The tensors are shared with gf, and their grad fields are
// changed.
struct ggml_v1_cgraph ggml_v1_build_backward(struct ggml_v1_context * ctx, struct ggml_v1_cgraph * gf, bool keep) {
    struct ggml_v1_cgraph result = *gf;
    GGML_V1_ASSERT(gf->n_nodes > 0);
    // Detached gradients can be accumulated in place.
    if (keep) {
        for (int i = 0; i < gf->n_nodes; ++i) {
            struct ggml_v1_tensor * node = gf->nodes[i];
            if (node->grad != nullptr) {
                node->grad   = ggml_v1_dup_tensor(ctx, node);
                // gf keeps the base gradient tensor here, because node->grad moves on to the
                // accumulated expression in the next loop.
                gf->grads[i] = node->grad;
            }
        }
    }
    // Reverse execution order visits users before their sources, so a node's gradient is complete
    // when it is passed on. The new operations go into ctx, not into gf, so the loop bounds stay
    // valid.
    for (int i = gf->n_nodes - 1; i >= 0; --i) {
        struct ggml_v1_tensor * node = gf->nodes[i];
        if (node->grad != nullptr) {
            compute_backward(ctx, node, keep);
        }
    }
    // Runs only after all gradients are final, since expanding earlier would capture a partial
    // sum. Starting from the parameters alone pulls in just the intermediate gradients they depend
    // on.
    for (int i = gf->n_nodes - 1; i >= 0; --i) {
        struct ggml_v1_tensor * node = gf->nodes[i];
        if (node->is_param) {
            ggml_v1_build_forward_expand(&result, node->grad);
        }
    }
    return result;
}
