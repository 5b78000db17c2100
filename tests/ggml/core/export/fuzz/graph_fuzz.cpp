// libFuzzer target for the graph file importer and the per-node rules it checks. Each input is
// imported as an exported graph; an imported graph is walked (every leaf's data, every node's
// sources and name), printed, exported and imported again, and, when it is small, computed on one
// thread. Refusals are expected; a crash, an out-of-bounds read, a failed assertion or a leak is not.
#include "fuzz-input-file.h"
#include "fuzz-touch.h"
#include "ggml-cpu.h"
#include "ggml-impl.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

fuzz_input_file g_input;
fuzz_input_file g_output;
constexpr auto check = fuzz_check;
constexpr auto touch = fuzz_touch;

// The eval size the header declares: the importer makes room for that much, which no bytes of the
// file back.
uint64_t declared_eval_size(const uint8_t * data, size_t size) {
    uint64_t v = 0;
    if (size >= 24) {
        memcpy(&v, data + 16, sizeof(v));
    }
    return v;
}

void fill(ggml_tensor * t, float first) {
    for (int64_t i = 0; i < ggml_nelements(t); ++i) {
        ggml_set_f32_1d(t, (int) i, first + 0.25f * (float) i);
    }
}

// Small graphs of different operations, each exported through the library's writer.
void write_seeds(const std::string & dir) {
    struct seed {
        const char * name;
        ggml_tensor * (*build)(ggml_context *);
    };
    const seed seeds[] = {
        { "sqr-sum", [](ggml_context * ctx) {
              ggml_tensor * x = ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4), "x");
              fill(x, 1.5f);
              return ggml_sum(ctx, ggml_sqr(ctx, x));
          } },
        { "mul-mat-soft-max", [](ggml_context * ctx) {
              ggml_tensor * a = ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 2), "a");
              fill(a, -1.0f);
              return ggml_soft_max(ctx, ggml_mul_mat(ctx, a, a));
          } },
        { "transpose-cont-add", [](ggml_context * ctx) {
              ggml_tensor * x = ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 2), "x");
              fill(x, 0.5f);
              return ggml_add(ctx, ggml_cont(ctx, ggml_transpose(ctx, x)), x);
          } },
        { "view-gelu-scale", [](ggml_context * ctx) {
              ggml_tensor * x = ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4), "x");
              fill(x, -0.5f);
              return ggml_scale(ctx, ggml_gelu(ctx, ggml_view_1d(ctx, x, 2, 8)), 0.5f);
          } },
        { "rms-norm-mul", [](ggml_context * ctx) {
              ggml_tensor * x = ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 2), "x");
              fill(x, 0.75f);
              return ggml_mul(ctx, ggml_rms_norm(ctx, x, 1e-5f), x);
          } },
        { "reshape-permute-cpy", [](ggml_context * ctx) {
              ggml_tensor * x = ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4), "x");
              fill(x, 2.0f);
              ggml_tensor * p = ggml_permute(ctx, ggml_reshape_3d(ctx, x, 2, 1, 2), 2, 1, 0, 3);
              return ggml_cpy(ctx, p, ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 2, 1, 2));
          } },
    };
    for (const seed & s : seeds) {
        ggml_context * ctx = ggml_init({ 1 << 20, nullptr, false });
        check(ctx != nullptr);
        ggml_cgraph * g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, s.build(ctx));
        ggml_graph_export(g, (dir + "/" + s.name + ".bin").c_str());
        ggml_free(ctx);
    }
}

// The elements of every leaf and node (a leaf's extents are bounded by its strides, not by its
// bytes: with a stride of 0 it can claim any number), an empty extent counted as one, since the
// kernels still walk the others (an empty tensor's extents are bounded by nothing at all);
// saturates rather than overflows.
double total_elements(const ggml_cgraph * graph) {
    double n = 0;
    for (int i = 0; i < graph->n_leafs + graph->n_nodes; ++i) {
        const ggml_tensor * t = i < graph->n_leafs ? graph->leafs[i] : graph->nodes[i - graph->n_leafs];
        double m = 1;
        for (int j = 0; j < GGML_MAX_DIMS; ++j) {
            m *= t->ne[j] > 0 ? (double) t->ne[j] : 1.0;
        }
        n += m;
    }
    return n;
}

ggml_cgraph * import(const char * path, ggml_context ** ctx_data, ggml_context ** ctx_eval) {
    *ctx_data = nullptr;
    *ctx_eval = nullptr;
    return ggml_graph_import(path, ctx_data, ctx_eval);
}

void free_contexts(ggml_context * ctx_data, ggml_context * ctx_eval) {
    ggml_free(ctx_data);
    ggml_free(ctx_eval);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_input.open("graph-in");
    g_output.open("graph-out");
    // QLFN_WRITE_SEEDS=<dir>: write the seed graphs.
    if (const char * dir = getenv("QLFN_WRITE_SEEDS")) {
        write_seeds(dir);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    // Eval sizes of gigabytes are valid, but past the fuzzer's memory limit.
    const uint64_t eval_size = declared_eval_size(data, size);
    if (eval_size > (64u << 20)) {
        return 0;
    }
    ggml_context * ctx_data = nullptr;
    ggml_context * ctx_eval = nullptr;
    ggml_cgraph *  graph    = import(g_input.write(data, size), &ctx_data, &ctx_eval);
    if (graph == nullptr) {
        free_contexts(ctx_data, ctx_eval);
        return 0;
    }
    for (int i = 0; i < graph->n_leafs; ++i) {
        const ggml_tensor * leaf = graph->leafs[i];
        touch(leaf->data, ggml_nbytes(leaf));
        check(ggml_graph_get_tensor(graph, leaf->name) != nullptr);
    }
    for (int i = 0; i < graph->n_nodes; ++i) {
        const ggml_tensor * node = graph->nodes[i];
        check(node->op < GGML_OP_COUNT);
        touch(node->data, ggml_nbytes(node));
        for (const ggml_tensor * src : node->src) {
            check(src == nullptr || src->name[GGML_MAX_NAME - 1] == '\0');
        }
        touch(ggml_get_name(node), 1);
    }
    ggml_graph_print(graph);

    // What it was imported as is what it exports as.
    ggml_graph_export(graph, g_output.path());
    ggml_context * again_data = nullptr;
    ggml_context * again_eval = nullptr;
    const ggml_cgraph * again = import(g_output.path(), &again_data, &again_eval);
    check(again != nullptr && again->n_leafs == graph->n_leafs && again->n_nodes == graph->n_nodes);
    free_contexts(again_data, again_eval);

    // Small graphs are cheap to compute; the node checks stand for the kernels' assertions.
    if (eval_size <= (256u << 10) && graph->n_nodes > 0 && total_elements(graph) <= (1 << 16)) {
        ggml_cplan plan = ggml_graph_plan(graph, 1);
        if (plan.work_size <= (64u << 20)) {
            std::vector<uint8_t> work(plan.work_size);
            plan.work_data = work.data();
            ggml_graph_compute(graph, &plan);
        }
    }
    free_contexts(ctx_data, ctx_eval);
    return 0;
}
