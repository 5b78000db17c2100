// Debugging views of a graph: the text listing with profiling counters, and the drawing in the
// Graphviz dot language (the optimisers draw their forward and backward graphs with it).
#include "ggml-impl.h"

#include <stdio.h>

// Renders a computation graph for debugging, either as a text listing on stdout or as a Graphviz
// file on disk. The listing walks the nodes, then the leafs, and sums time per operation on the
// way for a closing table. The drawing writes a box for each node and leaf first and the edges
// after them, using tensor addresses as identifiers to tie the two together. A node that is
// another node's gradient gets no box: it appears as a field of its owner's box, and the edge pass
// redirects its edges there by the same owner lookup. Both entry points only read the graph.
void ggml_graph_print(const struct ggml_cgraph * cgraph) {
    int64_t perf_total_per_op_us[GGML_OP_COUNT] = {0};

    printf("=== GRAPH ===\n");
    printf("n_nodes = %d\n", cgraph->n_nodes);
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        const struct ggml_tensor * node = cgraph->nodes[i];
        // A node never computed still counts, so that its op gets a line of its own.
        perf_total_per_op_us[node->op] += node->perf_time_us > 1 ? node->perf_time_us : 1;

        // The parameter flag wins over a gradient: a parameter that also has a gradient prints
        // "x", not "g".
        const char * mark = (node->flags & GGML_TENSOR_FLAG_PARAM) ? "x" : node->grad ? "g" : " ";
        // Each pair of times is the total over all runs, then the average per run. The fourth
        // extent is not printed.
        printf(" - %3d: [ %5ld, %5ld, %5ld] %16s %s (%3d) cpu = %7.3f / %7.3f ms, wall = %7.3f / %7.3f ms\n", i,
               node->ne[0], node->ne[1], node->ne[2], ggml_op_name(node->op), mark, node->perf_runs,
               (double) node->perf_cycles / (double) ggml_cycles_per_ms(),
               (double) node->perf_cycles / (double) ggml_cycles_per_ms() / (double) node->perf_runs,
               (double) node->perf_time_us / 1000.0, (double) node->perf_time_us / 1000.0 / (double) node->perf_runs);
    }

    printf("n_leafs = %d\n", cgraph->n_leafs);
    for (int i = 0; i < cgraph->n_leafs; ++i) {
        const struct ggml_tensor * leaf = cgraph->leafs[i];
        printf(" - %3d: [ %5ld, %5ld] %8s %16s\n", i, leaf->ne[0], leaf->ne[1], ggml_op_name(leaf->op),
               ggml_get_name(leaf));
    }

    // Since every node adds at least 1 us, an op missing here has no node in the graph. Three
    // nodes never computed give their op 3 us, printed as 0.003 ms.
    for (int op = 0; op < GGML_OP_COUNT; ++op) {
        if (perf_total_per_op_us[op] != 0) {
            printf("perf_total_per_op_us[%16s] = %7.3f ms\n", ggml_op_name((enum ggml_op) op),
                   (double) perf_total_per_op_us[op] / 1000.0);
        }
    }
    printf("========================================\n");
}

namespace {

// The node of gb whose gradient node is, or NULL. A linear scan: the drawing is a debugging aid.
const struct ggml_tensor * gradient_owner(const struct ggml_cgraph * gb, const struct ggml_tensor * node) {
    // node must not be NULL, or the first node without a gradient would match. If several nodes
    // share a gradient, the first in graph order owns it.
    for (int i = 0; i < gb->n_nodes; ++i) {
        if (gb->nodes[i]->grad == node) {
            return gb->nodes[i];
        }
    }
    return NULL;
}

bool graph_has_node(const struct ggml_cgraph * g, const struct ggml_tensor * node) {
    for (int i = 0; i < g->n_nodes; ++i) {
        if (g->nodes[i] == node) {
            return true;
        }
    }
    return false;
}

void write_name_part(FILE * fp, const struct ggml_tensor * t) {
    // Both forms end in "|", the field separator of a record label, so the caller writes the next
    // field straight after.
    if (t->name[0] != '\0') {
        fprintf(fp, "%s (%s)|", t->name, ggml_type_name(t->type));
    } else {
        fprintf(fp, "(%s)|", ggml_type_name(t->type));
    }
}

// The values of a small leaf, as far as its type can be read element by element.
void write_leaf_values(FILE * fp, const struct ggml_tensor * leaf) {
    const int64_t n = ggml_nelements(leaf);
    fprintf(fp, " | (");
    for (int64_t j = 0; j < n; ++j) {
        if (j > 0) {
            fprintf(fp, ", ");
        }
        // A type with no case here still prints one "#" per element, so the count stays readable.
        // An F32 leaf holding 1 and 2 gives " | (1.0e+00, 2.0e+00)".
        switch (leaf->type) {
            case GGML_TYPE_I8:
            case GGML_TYPE_I16:
            case GGML_TYPE_I32: fprintf(fp, "%d", ggml_get_i32_1d(leaf, j)); break;
            case GGML_TYPE_F32:
            case GGML_TYPE_F16:
            case GGML_TYPE_BF16: fprintf(fp, "%.1e", (double) ggml_get_f32_1d(leaf, j)); break;
            default: fprintf(fp, "#"); break;
        }
    }
    fprintf(fp, ")");
}

} // namespace

void ggml_graph_dump_dot(const struct ggml_cgraph * gb, const struct ggml_cgraph * gf, const char * filename) {
    FILE * fp = ggml_fopen(filename, "w");
    if (fp == NULL) {
        // The optimisers draw into fixed names in the working directory, which may be read-only.
        fprintf(stderr, "%s: cannot open %s for writing; the graph is not drawn\n", "ggml_graph_dump_dot", filename);
        return;
    }

    fprintf(fp, "digraph G {\n");
    fprintf(fp, "  newrank = true;\n");
    fprintf(fp, "  rankdir = LR;\n");

    for (int i = 0; i < gb->n_nodes; ++i) {
        const struct ggml_tensor * node = gb->nodes[i];
        if (gradient_owner(gb, node) != NULL) {
            continue; // drawn in its owner's box
        }

        const char * color;
        if (node->flags & GGML_TENSOR_FLAG_PARAM) {
            color = "yellow";
        } else if (node->grad) {
            // The || binds tighter than the ?:, so green means either no forward graph was given
            // or the node is in it. Light blue marks a node with a gradient that exists only in
            // gb.
            color = gf == NULL || graph_has_node(gf, node) ? "green" : "lightblue";
        } else {
            color = "white";
        }

        // The address is the box's identifier and has to be printed the same way in the edge
        // loops, or Graphviz would create a new, empty box.
        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"", (const void *) node, color);
        write_name_part(fp, node);
        if (ggml_is_matrix(node)) {
            fprintf(fp, "%d [%ld, %ld] | <x>%s", i, node->ne[0], node->ne[1], ggml_op_symbol(node->op));
        } else {
            fprintf(fp, "%d [%ld, %ld, %ld] | <x>%s", i, node->ne[0], node->ne[1], node->ne[2],
                    ggml_op_symbol(node->op));
        }
        // The g port exists only in boxes of nodes with a gradient. Edges name it only for a
        // gradient's owner, which has one by definition.
        if (node->grad) {
            fprintf(fp, " | <g>%s\"; ]\n", ggml_op_symbol(node->grad->op));
        } else {
            fprintf(fp, "\"; ]\n");
        }
    }

    for (int i = 0; i < gb->n_leafs; ++i) {
        const struct ggml_tensor * leaf = gb->leafs[i];
        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"<x>", (const void *) leaf,
                "pink");
        write_name_part(fp, leaf);
        fprintf(fp, "CONST %d [%ld, %ld]", i, leaf->ne[0], leaf->ne[1]);
        // At most four values are shown, to keep the box small. The data check covers tensors
        // created without memory, whose values cannot be read.
        if (ggml_nelements(leaf) < 5 && leaf->data != NULL) {
            write_leaf_values(fp, leaf);
        }
        fprintf(fp, "\"; ]\n");
    }

    for (int i = 0; i < gb->n_nodes; ++i) {
        const struct ggml_tensor * node = gb->nodes[i];
        // Either end of an edge may be a gradient without a box. If src is the gradient of A and
        // node that of B, the line runs from A's g port to B's g port. The style depends on the
        // receiving end alone: dashed with an empty arrowhead when node is a gradient, solid
        // otherwise.
        const struct ggml_tensor * q    = gradient_owner(gb, node);
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            const struct ggml_tensor * src = node->src[j];
            if (src == NULL) {
                continue;
            }
            const struct ggml_tensor * pown = gradient_owner(gb, src);
            // Sixteen bytes hold "src " plus the longest int (11 characters) and the terminating
            // zero.
            char label[16];
            snprintf(label, sizeof(label), "src %d", j);
            fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ arrowhead = %s; style = %s; label = \"%s\"; ]\n",
                    pown ? (const void *) pown : (const void *) src, pown ? "g" : "x",
                    q ? (const void *) q : (const void *) node, q ? "g" : "x", q ? "empty" : "vee",
                    q ? "dashed" : "solid", label);
        }
    }

    // A leaf may have sources too. These edges join the x ports directly, with no owner lookup.
    for (int i = 0; i < gb->n_leafs; ++i) {
        const struct ggml_tensor * leaf = gb->leafs[i];
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            if (leaf->src[j] == NULL) {
                continue;
            }
            char label[16];
            snprintf(label, sizeof(label), "src %d", j);
            fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ label = \"%s\"; ]\n", (const void *) leaf->src[j], "x",
                    (const void *) leaf, "x", label);
        }
    }

    fprintf(fp, "}\n");
    fclose(fp);

    // The command is only printed, not run. It comes after fclose, so the file is complete by
    // then; "a.dot" would give "a.dot.png".
    printf("%s: dot -Tpng %s -o %s.png && open %s.png\n", "ggml_graph_dump_dot", filename, filename, filename);
}
