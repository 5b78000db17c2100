// libFuzzer target for the v3 library's graph file reader. Each input is imported as an exported
// graph; an imported graph is walked (every leaf's data in the file image, every node's sources,
// names and sizes). Refusals are expected; a crash, an out-of-bounds read or a leak is not.
#include "fuzz-input-file.h"
#include "ggml_v3.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

fuzz_input_file g_input;
volatile uint8_t g_sink;

void check(bool cond) {
    if (!cond) {
        __builtin_trap();
    }
}

void touch(const void * p, size_t n) {
    if (n > 0) {
        g_sink = static_cast<const uint8_t *>(p)[0];
        g_sink = static_cast<const uint8_t *>(p)[n - 1];
    }
}

// x (4 values) -> sqr -> view of 2 values at byte 8 -> sum, and x -> reshape -> transpose -> add.
void write_seed(const std::string & path) {
    ggml_v3_init_params params = { 1 << 20, nullptr, false };
    ggml_v3_context * ctx = ggml_v3_init(params);
    check(ctx != nullptr);
    ggml_v3_tensor * x = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 4);
    ggml_v3_set_name(x, "x");
    for (int i = 0; i < 4; ++i) {
        ggml_v3_set_f32_1d(x, i, 1.5f + i);
    }
    ggml_v3_tensor * s = ggml_v3_sum(ctx, ggml_v3_view_1d(ctx, ggml_v3_sqr(ctx, x), 2, 8));
    ggml_v3_tensor * r = ggml_v3_reshape_2d(ctx, x, 2, 2);
    ggml_v3_tensor * a = ggml_v3_add(ctx, ggml_v3_cont(ctx, ggml_v3_transpose(ctx, r)), r);
    ggml_v3_cgraph * g = ggml_v3_new_graph(ctx);
    ggml_v3_build_forward_expand(g, s);
    ggml_v3_build_forward_expand(g, a);
    ggml_v3_graph_export(g, path.c_str());
    ggml_v3_free(ctx);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_input.open("graph-v3-in");
    // QLFN_WRITE_SEEDS=<dir>: write the seed graph.
    if (const char * dir = getenv("QLFN_WRITE_SEEDS")) {
        write_seed(std::string(dir) + "/small-graph.bin");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const char * path = g_input.write(data, size);
    ggml_v3_context * ctx_data = nullptr;
    ggml_v3_context * ctx_eval = nullptr;
    ggml_v3_cgraph * graph = ggml_v3_graph_import(path, &ctx_data, &ctx_eval);
    if (graph != nullptr) {
        for (int i = 0; i < graph->n_leafs; ++i) {
            const ggml_v3_tensor * leaf = graph->leafs[i];
            touch(leaf->data, ggml_v3_nbytes(leaf));
            check(ggml_v3_graph_get_tensor(graph, leaf->name) != nullptr);
        }
        for (int i = 0; i < graph->n_nodes; ++i) {
            const ggml_v3_tensor * node = graph->nodes[i];
            check(node->op < GGML_V3_OP_COUNT);
            for (const ggml_v3_tensor * src : node->src) {
                check(src == nullptr || src->name[GGML_V3_MAX_NAME - 1] == '\0');
            }
            touch(ggml_v3_get_name(node), 1);
        }
    }
    ggml_v3_free(ctx_data);
    ggml_v3_free(ctx_eval);
    return 0;
}
