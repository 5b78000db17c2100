// Graph export: the lookup of a graph tensor by name, and the writer of the export file (leaf data
// included) with the table of its tensors it prints. The format is in graph-file.h.
#include "export/graph-file.h"

#include <stdio.h>
#include <string.h>

struct ggml_tensor * ggml_graph_get_tensor(const struct ggml_cgraph * cgraph, const char * name) {
    for (int i = 0; i < cgraph->n_leafs; ++i) {
        if (strcmp(cgraph->leafs[i]->name, name) == 0) {
            return cgraph->leafs[i];
        }
    }
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        if (strcmp(cgraph->nodes[i]->name, name) == 0) {
            return cgraph->nodes[i];
        }
    }
    return NULL;
}

namespace {

// One row of the printed table; prefix is empty for a leaf, "DST " / "SRC " for a node's rows.
void print_tensor_row(const char * prefix, const struct ggml_tensor * t) {
    if (prefix[0] == '\0') {
        printf("%-6s %-12s %8d %ld %ld %ld %ld %16zu %16zu %16zu %16zu %16p %32s\n", ggml_type_name(t->type),
               ggml_op_name(t->op), ggml_n_dims(t), t->ne[0], t->ne[1], t->ne[2], t->ne[3], t->nb[0], t->nb[1],
               t->nb[2], t->nb[3], t->data, t->name);
    } else {
        printf("%-6s %-6s %-12s %8d %ld %ld %ld %ld %16zu %16zu %16zu %16zu %16p %32s\n", prefix,
               ggml_type_name(t->type), ggml_op_name(t->op), ggml_n_dims(t), t->ne[0], t->ne[1], t->ne[2],
               t->ne[3], t->nb[0], t->nb[1], t->nb[2], t->nb[3], t->data, t->name);
    }
}

void print_tables(const struct ggml_cgraph * cgraph, uint64_t size_eval) {
    printf("\n");
    printf("%-16s %8x\n", "magic", GGML_FILE_MAGIC);
    printf("%-16s %8d\n", "version", (int) GGML_GRAPH_FILE_VERSION);
    printf("%-16s %8d\n", "leafs", cgraph->n_leafs);
    printf("%-16s %8d\n", "nodes", cgraph->n_nodes);
    printf("%-16s %lu\n", "eval", (unsigned long) size_eval);
    printf("\n");

    printf("%-6s %-12s %8s %8s %8s %8s %8s %16s %16s %16s %16s %16s %16s\n", "TYPE", "OP", "NDIMS", "NE0", "NE1",
           "NE2", "NE3", "NB0", "NB1", "NB2", "NB3", "DATA", "NAME");
    for (int i = 0; i < cgraph->n_leafs; ++i) {
        print_tensor_row("", cgraph->leafs[i]);
        // A leaf is a plain constant: that is what ggml_build_forward_expand collects as one.
        GGML_ASSERT(cgraph->leafs[i]->op == GGML_OP_NONE);
        GGML_ASSERT(cgraph->leafs[i]->src[0] == NULL);
        GGML_ASSERT(cgraph->leafs[i]->src[1] == NULL);
    }
    printf("\n");

    for (int i = 0; i < cgraph->n_nodes; ++i) {
        const struct ggml_tensor * node = cgraph->nodes[i];
        print_tensor_row("DST", node);
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            if (node->src[j]) {
                print_tensor_row("SRC", node->src[j]);
            }
        }
        printf("\n");
    }
    printf("\n");
}

bool write_bytes(FILE * f, const void * p, size_t n) {
    return n == 0 || fwrite(p, 1, n, f) == n;
}

bool write_u32(FILE * f, uint32_t v) {
    return write_bytes(f, &v, sizeof(v));
}

bool write_u64(FILE * f, uint64_t v) {
    return write_bytes(f, &v, sizeof(v));
}

// The fields a leaf and a node record share.
bool write_tensor_fields(FILE * f, const struct ggml_tensor * t) {
    bool ok = write_u32(f, (uint32_t) t->type) && write_u32(f, (uint32_t) t->op);
    for (int j = 0; ok && j < GGML_MAX_DIMS; ++j) {
        ok = write_u64(f, (uint64_t) t->ne[j]) && write_u64(f, (uint64_t) t->nb[j]);
    }
    return ok && write_bytes(f, t->name, GGML_MAX_NAME) && write_bytes(f, t->op_params, GGML_MAX_OP_PARAMS);
}

// The record index of t: leaf k is k, node k is n_leafs + k; -1 when t is in neither list.
int32_t source_index(const struct ggml_cgraph * cgraph, const struct ggml_tensor * t) {
    for (int k = 0; k < cgraph->n_leafs; ++k) {
        if (cgraph->leafs[k] == t) {
            return k;
        }
    }
    for (int k = 0; k < cgraph->n_nodes; ++k) {
        if (cgraph->nodes[k] == t) {
            return cgraph->n_leafs + k;
        }
    }
    return -1;
}

} // namespace

void ggml_graph_export(const struct ggml_cgraph * cgraph, const char * fname) {
    uint64_t size_eval = 0;
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        size_eval += ggml_nbytes_pad(cgraph->nodes[i]);
    }

    print_tables(cgraph, size_eval);

    FILE * f = ggml_fopen(fname, "wb");
    if (f == NULL) {
        fprintf(stderr, "%s: failed to open %s\n", "ggml_graph_export", fname);
        return;
    }

    bool ok = write_u32(f, GGML_FILE_MAGIC) && write_u32(f, GGML_GRAPH_FILE_VERSION) &&
              write_u32(f, (uint32_t) cgraph->n_leafs) && write_u32(f, (uint32_t) cgraph->n_nodes) &&
              write_u64(f, size_eval);

    for (int i = 0; ok && i < cgraph->n_leafs; ++i) {
        const struct ggml_tensor * leaf = cgraph->leafs[i];
        GGML_ASSERT(leaf->data != NULL || ggml_nbytes(leaf) == 0);
        ok = write_tensor_fields(f, leaf) && write_bytes(f, leaf->data, ggml_nbytes(leaf));
    }

    for (int i = 0; ok && i < cgraph->n_nodes; ++i) {
        const struct ggml_tensor * node = cgraph->nodes[i];
        ok = write_tensor_fields(f, node);
        for (int j = 0; ok && j < GGML_MAX_SRC; ++j) {
            int32_t idx = -1;
            if (node->src[j]) {
                idx = source_index(cgraph, node->src[j]);
                if (idx < 0) {
                    fprintf(stderr, "%s: failed to find tensor, arg = %d, node = %d\n", "ggml_graph_export", j, i);
                    fclose(f);
                    return;
                }
            }
            ok = write_bytes(f, &idx, sizeof(idx));
        }
    }

    // A full disk shows only here for buffered writes: report it rather than leave a short file unnoticed.
    if (fclose(f) != 0 || !ok) {
        fprintf(stderr, "%s: failed to write %s\n", "ggml_graph_export", fname);
    }
}
