// v2 graphs: the depth-first listing of nodes after their sources, parameters, gradient reset,
// the printout and the Graphviz dump. The gradient rules are in autodiff.cpp.
#include "ggml_v2-impl.h"

#include <cstdio>

namespace {

// Membership goes by pointer, not by contents, and covers nodes and leafs alike. Both lists are
// scanned from the start for every tensor visited, so build time grows with the square of the
// graph size.
bool graph_holds(const struct ggml_v2_cgraph * cgraph, const struct ggml_v2_tensor * t) {
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        if (cgraph->nodes[i] == t) {
            return true;
        }
    }
    for (int i = 0; i < cgraph->n_leafs; ++i) {
        if (cgraph->leafs[i] == t) {
            return true;
        }
    }
    return false;
}

// Recursion depth is bounded by the 4096-node capacity; the engines' graphs are a few thousand deep at most.
void visit_sources(struct ggml_v2_cgraph * cgraph, struct ggml_v2_tensor * node) {
    // A tensor reached by several paths is listed once, at its first visit. It enters a list only
    // after its sources have been visited, so this check does not stop a cycle: the sources must
    // form an acyclic graph.
    if (graph_holds(cgraph, node)) {
        return;
    }
    if (node->src0 != NULL) {
        visit_sources(cgraph, node->src0);
    }
    if (node->src1 != NULL) {
        visit_sources(cgraph, node->src1);
    }
    // The opt slots may have gaps, so each one is tested instead of stopping at the first NULL.
    for (int i = 0; i < GGML_V2_MAX_OPT; ++i) {
        if (node->opt[i] != NULL) {
            visit_sources(cgraph, node->opt[i]);
        }
    }
    // A leaf has neither an operation nor a gradient. A parameter also has no operation, but its
    // gradient puts it among the nodes. For c = a * b with a as parameter and b constant, nodes
    // becomes [a, c] and leafs [b].
    if (node->op == GGML_V2_OP_NONE && node->grad == NULL) {
        GGML_V2_ASSERT(cgraph->n_leafs < GGML_V2_MAX_NODES);
        cgraph->leafs[cgraph->n_leafs++] = node;
    } else {
        GGML_V2_ASSERT(cgraph->n_nodes < GGML_V2_MAX_NODES);
        // Appending after the recursion places every source before its user, so running the nodes
        // by rising index finds the inputs ready. grads runs parallel to nodes and keeps the
        // gradient pointer as it is at this moment.
        cgraph->nodes[cgraph->n_nodes] = node;
        cgraph->grads[cgraph->n_nodes] = node->grad;
        cgraph->n_nodes++;
    }
}

} // namespace

// Can be called repeatedly on one graph: tensors already held are skipped and new ones are added
// at the end, which leaves earlier indexes unchanged.
void ggml_v2_build_forward_expand(struct ggml_v2_cgraph * cgraph, struct ggml_v2_tensor * tensor) {
    const int n0 = cgraph->n_nodes;
    visit_sources(cgraph, tensor);
    // The count stays the same if the tensor was already held or is itself a leaf. If it grew, the
    // root must be last, because it is appended after all its sources.
    if (cgraph->n_nodes > n0) {
        GGML_V2_ASSERT(cgraph->nodes[cgraph->n_nodes - 1] == tensor);
    }
}

struct ggml_v2_cgraph ggml_v2_build_forward(struct ggml_v2_tensor * tensor) {
    // The zeroed struct matters: both counts must start at 0 before the first visit reads them.
    struct ggml_v2_cgraph result = {};
    result.n_threads             = GGML_V2_DEFAULT_N_THREADS;
    ggml_v2_build_forward_expand(&result, tensor);
    return result;
}

// Call this before building the graph, since the gradient decides whether the tensor is listed as
// node or leaf and is copied into grads then. A second call on the same tensor fails the
// assertion, as its gradient is already set.
void ggml_v2_set_param(struct ggml_v2_context * ctx, struct ggml_v2_tensor * tensor) {
    tensor->is_param = true;
    GGML_V2_ASSERT(tensor->grad == NULL);
    tensor->grad = ggml_v2_dup_tensor(ctx, tensor);
    GGML_V2_ASSERT(tensor->grad != NULL);
}

// Clears the gradients recorded at build time and leaves the nodes' own data alone. Nodes without
// a gradient have NULL in grads and are passed over.
void ggml_v2_graph_reset(struct ggml_v2_cgraph * cgraph) {
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        if (cgraph->grads[i] != NULL) {
            ggml_v2_set_zero(cgraph->grads[i]);
        }
    }
}

void ggml_v2_graph_print(const struct ggml_v2_cgraph * cgraph) {
    double perf_total_per_op_us[GGML_V2_OP_COUNT] = { 0 };
    printf("=== GRAPH ===\n");
    printf("n_nodes = %d\n", cgraph->n_nodes);
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        const struct ggml_v2_tensor * node   = cgraph->nodes[i];
        const double                  cpu_ms = static_cast<double>(node->perf_cycles) / static_cast<double>(ggml_v2_cycles_per_ms());
        const double                  wall_ms = static_cast<double>(node->perf_time_us) / 1000.0;
        // A node with no measured time counts as 1 us, so its operation still shows up in the
        // totals, where 0.0 means that the operation does not occur. Three nodes of one operation
        // with 0, 0 and 500 us add up to 502 us, printed as 0.502 ms.
        perf_total_per_op_us[node->op] += node->perf_time_us > 0 ? static_cast<double>(node->perf_time_us) : 1.0;
        // The mark is x for a parameter, g for another node with a gradient, and blank otherwise.
        // In each time pair the second value is the first divided by perf_runs.
        printf(" - %3d: [ %5ld, %5ld, %5ld] %16s %s (%3d) cpu = %7.3f / %7.3f ms, wall = %7.3f / %7.3f ms\n", i,
               static_cast<long>(node->ne[0]), static_cast<long>(node->ne[1]), static_cast<long>(node->ne[2]),
               GGML_V2_OP_LABEL[node->op], node->is_param ? "x" : node->grad != NULL ? "g" : " ", node->perf_runs,
               cpu_ms, cpu_ms / static_cast<double>(node->perf_runs), wall_ms,
               wall_ms / static_cast<double>(node->perf_runs));
    }
    printf("n_leafs = %d\n", cgraph->n_leafs);
    for (int i = 0; i < cgraph->n_leafs; ++i) {
        const struct ggml_v2_tensor * node = cgraph->leafs[i];
        printf(" - %3d: [ %5ld, %5ld] %8s\n", i, static_cast<long>(node->ne[0]), static_cast<long>(node->ne[1]),
               GGML_V2_OP_LABEL[node->op]);
    }
    for (int i = 0; i < GGML_V2_OP_COUNT; ++i) {
        if (perf_total_per_op_us[i] != 0.0) {
            printf("perf_total_per_op_us[%16s] = %7.3f ms\n", GGML_V2_OP_LABEL[i], perf_total_per_op_us[i] / 1000.0);
        }
    }
    printf("========================================\n");
}

namespace {

// The first node of gb whose gradient is node: its drawing goes to the gradient port of the parent.
const struct ggml_v2_tensor * graph_parent(const struct ggml_v2_cgraph * cgraph, const struct ggml_v2_tensor * node) {
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        // The node passed in must not be NULL, or the first node without a gradient would match.
        if (cgraph->nodes[i]->grad == node) {
            return cgraph->nodes[i];
        }
    }
    return NULL;
}

// Unlike graph_holds, this ignores the leafs.
bool graph_has_node(const struct ggml_v2_cgraph * cgraph, const struct ggml_v2_tensor * node) {
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        if (cgraph->nodes[i] == node) {
            return true;
        }
    }
    return false;
}

// Draws from source to user. An end that is some node's gradient has no record of its own, so the
// edge goes to port g of that node instead. Only the user's end selects the style: dashed with an
// empty arrow if it is a gradient, else solid.
void dump_edge(FILE * fp, const struct ggml_v2_cgraph * gb, const struct ggml_v2_tensor * node,
               const struct ggml_v2_tensor * parent, const struct ggml_v2_tensor * src, const char * label) {
    const struct ggml_v2_tensor * src_parent = graph_parent(gb, src);
    fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ arrowhead = %s; style = %s; label = \"%s\"; ]\n",
            static_cast<const void *>(src_parent != NULL ? src_parent : src), src_parent != NULL ? "g" : "x",
            static_cast<const void *>(parent != NULL ? parent : node), parent != NULL ? "g" : "x",
            parent != NULL ? "empty" : "vee", parent != NULL ? "dashed" : "solid", label);
}

} // namespace

// Everything drawn comes from gb; gf only affects the colour and may be NULL.
void ggml_v2_graph_dump_dot(const struct ggml_v2_cgraph * gb, const struct ggml_v2_cgraph * gf, const char * filename) {
    FILE * fp = fopen(filename, "w");
    if (fp == NULL) {
        fprintf(stderr, "%s: cannot open %s for writing\n", "ggml_v2_graph_dump_dot", filename);
        return;
    }
    fprintf(fp, "digraph G {\n");
    fprintf(fp, "  newrank = true;\n");
    fprintf(fp, "  rankdir = LR;\n");

    for (int i = 0; i < gb->n_nodes; ++i) {
        const struct ggml_v2_tensor * node = gb->nodes[i];
        // Gradients appear as the g port inside their parent's record, so drawing them here would
        // show them twice.
        if (graph_parent(gb, node) != NULL) {
            continue;
        }
        const char * color = "white";
        // Tested before the gradient, because a parameter has one too and would otherwise never be
        // yellow.
        if (node->is_param) {
            color = "yellow";
        } else if (node->grad != NULL) {
            color = (gf == NULL || graph_has_node(gf, node)) ? "green" : "lightblue";
        }
        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"", static_cast<const void *>(node),
                color);
        if (node->name[0] != '\0') {
            fprintf(fp, "%s |", node->name);
        }
        // The number is the index in gb->nodes, so it jumps wherever a gradient was skipped.
        fprintf(fp, "%d [%ld, %ld] | <x>%s", i, static_cast<long>(node->ne[0]), static_cast<long>(node->ne[1]),
                GGML_V2_OP_SYMBOL[node->op]);
        // The g port is written exactly for nodes with a gradient, and those are the only ones
        // dump_edge addresses by it.
        if (node->grad != NULL) {
            fprintf(fp, " | <g>%s\"; ]\n", GGML_V2_OP_SYMBOL[node->grad->op]);
        } else {
            fprintf(fp, "\"; ]\n");
        }
    }

    for (int i = 0; i < gb->n_leafs; ++i) {
        const struct ggml_v2_tensor * node = gb->leafs[i];
        fprintf(fp, "  \"%p\" [ style = filled; fillcolor = %s; shape = record; label=\"<x>", static_cast<const void *>(node),
                "pink");
        if (node->name[0] != '\0') {
            fprintf(fp, "%s | ", node->name);
        }
        // A single value is printed itself, for example 0.05 as 5.0e-02; larger leafs show only
        // index and shape.
        if (ggml_v2_nelements(node) == 1) {
            if (node->type == GGML_V2_TYPE_I8 || node->type == GGML_V2_TYPE_I16 || node->type == GGML_V2_TYPE_I32) {
                fprintf(fp, "%d", ggml_v2_get_i32_1d(node, 0));
            } else {
                fprintf(fp, "%.1e", static_cast<double>(ggml_v2_get_f32_1d(node, 0)));
            }
        } else {
            fprintf(fp, "CONST %d [%ld, %ld]", i, static_cast<long>(node->ne[0]), static_cast<long>(node->ne[1]));
        }
        fprintf(fp, "\"; ]\n");
    }

    // This pass includes the gradients skipped above, as their edges end at the parent's record.
    // Only src0 and src1 are drawn, not the opt sources.
    for (int i = 0; i < gb->n_nodes; ++i) {
        const struct ggml_v2_tensor * node   = gb->nodes[i];
        const struct ggml_v2_tensor * parent = graph_parent(gb, node);
        if (node->src0 != NULL) {
            dump_edge(fp, gb, node, parent, node->src0, "x");
        }
        if (node->src1 != NULL) {
            dump_edge(fp, gb, node, parent, node->src1, "y");
        }
    }

    for (int i = 0; i < gb->n_leafs; ++i) {
        const struct ggml_v2_tensor * node = gb->leafs[i];
        if (node->src0 != NULL) {
            fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ label = \"x\"; ]\n", static_cast<const void *>(node->src0), "x",
                    static_cast<const void *>(node), "x");
        }
        if (node->src1 != NULL) {
            fprintf(fp, "  \"%p\":%s -> \"%p\":%s [ label = \"y\"; ]\n", static_cast<const void *>(node->src1), "x",
                    static_cast<const void *>(node), "x");
        }
    }

    fprintf(fp, "}\n");
    fclose(fp);
    // The command is only printed, not run. For g.dot it names g.dot.png as the image.
    printf("%s: dot -Tpng %s -o %s.png && open %s.png\n", "ggml_v2_graph_dump_dot", filename, filename, filename);
}
