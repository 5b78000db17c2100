// The most end-to-end thing the library does so far: it builds a small normalisation block
// (RMS norm, scale by a weight, add a bias, GELU) as a graph, lists its leaves and nodes, and
// computes it on two CPU threads.
#include "ggml.h"
#include "ggml-cpu.h"

#include <stdio.h>

int main(void) {
    enum { N = 8 };
    struct ggml_context * ctx = ggml_init((struct ggml_init_params) {1 << 20, NULL, false});
    if (ctx == NULL) {
        fprintf(stderr, "qlfn-demo: no context\n");
        return 1;
    }

    struct ggml_tensor * x = ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, N), "x");
    struct ggml_tensor * w = ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, N), "w");
    struct ggml_tensor * b = ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, N), "b");
    for (int i = 0; i < N; ++i) {
        ggml_set_f32_1d(x, i, (float) (i - 3));
        ggml_set_f32_1d(w, i, 0.5f);
        ggml_set_f32_1d(b, i, 0.25f);
    }

    struct ggml_tensor * y = ggml_gelu(ctx, ggml_add(ctx, ggml_mul(ctx, ggml_rms_norm(ctx, x, 1e-6f), w), b));
    ggml_set_name(y, "y");

    struct ggml_cgraph * graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, y);
    for (int i = 0; i < graph->n_leafs; ++i) {
        printf("leaf %d: %-8s %s [%lld]\n", i, graph->leafs[i]->name, ggml_type_name(graph->leafs[i]->type),
               (long long) graph->leafs[i]->ne[0]);
    }
    for (int i = 0; i < graph->n_nodes; ++i) {
        const struct ggml_tensor * t = graph->nodes[i];
        printf("node %d: %-8s %-8s = %s\n", i, t->name, ggml_op_desc(t), ggml_op_symbol(t->op));
    }

    const enum ggml_status status = ggml_graph_compute_with_ctx(ctx, graph, 2);
    printf("%s\ny =", ggml_status_to_string(status));
    for (int i = 0; i < N; ++i) {
        printf(" %.4f", ggml_get_f32_1d(y, i));
    }
    printf("\n");

    ggml_free(ctx);
    return status == GGML_STATUS_SUCCESS ? 0 : 1;
}
