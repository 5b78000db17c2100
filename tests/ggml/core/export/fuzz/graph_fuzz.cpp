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

// t's rows quantised from the first values of x, one row of t's length after another.
void quantise(ggml_tensor * t, const ggml_tensor * x) {
    check(ggml_nelements(t) <= ggml_nelements(x));
    ggml_quantize_chunk(t->type, (const float *) x->data, t->data, 0, ggml_nrows(t), t->ne[0], nullptr);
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
        // The operations whose rules read several sources, indices and parameters, which random
        // edits of the graphs above rarely build.
        { "mul-mat-id", [](ggml_context * ctx) {
              // two tokens routed to two of three experts each
              ggml_tensor * ids = ggml_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 2, 2), "ids");
              const int32_t v[4] = { 0, 1, 2, 0 };
              memcpy(ids->data, v, sizeof(v));
              ggml_tensor * as = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4, 3, 3);
              ggml_tensor * b  = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4, 1, 2);
              fill(as, -1.0f);
              fill(b, 0.5f);
              return ggml_mul_mat_id(ctx, as, b, ids);
          } },
        { "flash-attn-ext", [](ggml_context * ctx) {
              ggml_tensor * q    = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4, 1, 2);
              ggml_tensor * k    = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 4, 3, 2);
              ggml_tensor * v    = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 4, 3, 2);
              ggml_tensor * mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 3, GGML_KQ_MASK_PAD);
              fill(q, 0.25f);
              fill(k, -0.5f);
              fill(v, 1.0f);
              memset(mask->data, 0, ggml_nbytes(mask));
              return ggml_flash_attn_ext(ctx, q, k, v, mask, 0.5f, 0.0f);
          } },
        { "ssm-conv", [](ggml_context * ctx) {
              // 2 channels, a window of 4, one sequence of 2 tokens
              ggml_tensor * s   = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3, 2, 1);
              ggml_tensor * x   = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 2);
              ggml_tensor * c   = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 2);
              ggml_tensor * seq = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, 2);
              fill(s, 0.5f);
              fill(x, -0.25f);
              fill(c, 0.125f);
              memset(seq->data, 0, ggml_nbytes(seq));
              return ggml_ssm_conv(ctx, s, x, c, seq);
          } },
        { "ssm-scan", [](ggml_context * ctx) {
              // a state of 2 x 3 for one sequence of 2 tokens
              ggml_tensor * s   = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 3);
              ggml_tensor * x   = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
              ggml_tensor * dt  = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
              ggml_tensor * A   = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 3);
              ggml_tensor * B   = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 2);
              ggml_tensor * seq = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, 2);
              for (ggml_tensor * t : { s, x, dt, A, B }) {
                  fill(t, -0.5f);
              }
              memset(seq->data, 0, ggml_nbytes(seq));
              return ggml_ssm_scan(ctx, s, x, dt, A, B, B, seq);
          } },
        { "conv-transpose-2d-im2col", [](ggml_context * ctx) {
              ggml_tensor * kernel = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 2, 2, 1, 2);
              ggml_tensor * image  = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3, 3, 2);
              ggml_tensor * window = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 2, 2, 1);
              fill(kernel, 0.25f);
              fill(image, -1.0f);
              fill(window, 0.5f);
              ggml_tensor * up = ggml_conv_transpose_2d_p0(ctx, kernel, image, 2);
              return ggml_im2col(ctx, window, up, 1, 1, 0, 0, 1, 1, true, GGML_TYPE_F32);
          } },
        { "win-part-unpart-rel-pos", [](ggml_context * ctx) {
              ggml_tensor * map = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 2, 3, 3);
              ggml_tensor * pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 3);
              ggml_tensor * pw  = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 2, 2, 1, 2);
              ggml_tensor * ph  = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 2, 2, 1, 2);
              fill(map, 0.5f);
              fill(pos, -0.5f);
              fill(pw, 0.25f);
              fill(ph, -0.25f);
              // scores of 2 x 2 queries over 2 x 2 keys, from 16-bit relative positions
              ggml_tensor * back   = ggml_win_unpart(ctx, ggml_win_part(ctx, map, 2), 3, 3, 2);
              ggml_tensor * scores = ggml_cast(ctx, ggml_get_rel_pos(ctx, pos, 2, 2), GGML_TYPE_F32);
              return ggml_add_rel_pos(ctx, ggml_add(ctx, scores, ggml_sum(ctx, back)), pw, ph);
          } },
        { "timestep-upscale-pad-pool", [](ggml_context * ctx) {
              ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
              fill(t, 1.0f);
              ggml_tensor * e = ggml_upscale(ctx, ggml_timestep_embedding(ctx, t, 3, 100), 2);
              return ggml_pool_2d(ctx, ggml_pad(ctx, e, 0, 1, 0, 0), GGML_OP_POOL_AVG, 2, 2, 2, 2, 1, 0);
          } },
        { "arange-argsort-rope-get-rows-back", [](ggml_context * ctx) {
              ggml_tensor * rows = ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2), "rows");
              const int32_t v[2] = { 2, 0 };
              memcpy(rows->data, v, sizeof(v));
              ggml_tensor * grad  = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 2);
              ggml_tensor * table = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 3);
              ggml_tensor * x     = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4, 1, 3);
              fill(grad, 0.5f);
              fill(table, -1.0f);
              fill(x, 0.25f);
              // computed positions (computed row indices only the kernel checks, so the rows are a leaf)
              ggml_tensor * order = ggml_argsort(ctx, ggml_arange(ctx, 0.0f, 3.0f, 1.0f), GGML_SORT_ORDER_DESC);
              ggml_tensor * turned = ggml_rope(ctx, x, order, 4, 0, 16);
              ggml_tensor * rows2  = ggml_concat(ctx, ggml_get_rows_back(ctx, grad, rows, table), ggml_get_rows(ctx, table, rows), 1);
              return ggml_add1(ctx, rows2, ggml_sum(ctx, turned));
          } },
        // The block formats' rows (dequantised, dotted with quantised activations) and the
        // kernels of the remaining families: normalisations, pooling along rows, a transposed 1-D
        // convolution, the loss and the gradient operations.
        { "quantised-mul-mat-get-rows-cpy", [](ggml_context * ctx) {
              ggml_tensor * w = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, 32, 2);
              ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 32, 3);
              ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 3);
              fill(x, -8.0f);
              quantise(w, x);
              quantise(t, x);
              ggml_tensor * rows = ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2), "rows");
              const int32_t v[2] = { 2, 1 };
              memcpy(rows->data, v, sizeof(v));
              ggml_tensor * copied = ggml_cpy(ctx, ggml_get_rows(ctx, t, rows), ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_1, 32, 2));
              return ggml_add1(ctx, ggml_mul_mat(ctx, copied, x), ggml_sum(ctx, ggml_mul_mat(ctx, w, x)));
          } },
        { "k-quant-mul-mat", [](ggml_context * ctx) {
              ggml_tensor * w = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_K, 256, 1);
              ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 1);
              fill(x, -32.0f);
              quantise(w, x);
              return ggml_mul_mat(ctx, w, x);
          } },
        { "norms-pool-1d-argmax", [](ggml_context * ctx) {
              ggml_tensor * x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 6, 2, 4);
              fill(x, -1.5f);
              ggml_tensor * n = ggml_group_norm(ctx, ggml_leaky_relu(ctx, ggml_norm(ctx, x, 1e-5f), 0.1f, false), 2);
              ggml_tensor * p = ggml_pool_1d(ctx, n, GGML_OP_POOL_MAX, 2, 2, 0);
              return ggml_argmax(ctx, ggml_cont(ctx, ggml_reshape_2d(ctx, ggml_cont(ctx, p), 3, 8)));
          } },
        { "conv-transpose-1d-mean", [](ggml_context * ctx) {
              ggml_tensor * kernel = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 3, 2, 2);
              ggml_tensor * signal = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 5, 2);
              fill(kernel, 0.25f);
              fill(signal, -1.0f);
              return ggml_mean(ctx, ggml_conv_transpose_1d(ctx, kernel, signal, 2, 0, 1));
          } },
        { "loss-and-gradients", [](ggml_context * ctx) {
              ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
              ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
              ggml_tensor * r = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
              fill(a, -0.75f);
              fill(b, 0.125f);
              fill(r, 1.0f);
              ggml_tensor * loss  = ggml_cross_entropy_loss(ctx, a, b);
              ggml_tensor * dloss = ggml_cross_entropy_loss_back(ctx, a, b, loss);
              ggml_tensor * grads = ggml_add(ctx, ggml_rms_norm_back(ctx, a, dloss, 1e-5f), ggml_silu_back(ctx, a, b));
              ggml_tensor * back  = ggml_soft_max_back(ctx, grads, ggml_soft_max(ctx, a));
              return ggml_repeat_back(ctx, back, r);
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
