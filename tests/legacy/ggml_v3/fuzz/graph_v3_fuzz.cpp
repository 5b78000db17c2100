// libFuzzer target for the v3 library's graph file reader. Each input is imported as an exported
// graph; an imported graph is walked (every leaf's data in the file image, every node's sources,
// names and sizes) and, when it is small, computed on one thread. Refusals are expected; a crash,
// an out-of-bounds read, a failed assertion or a leak is not.
#include "fuzz-input-file.h"
#include "fuzz-touch.h"
#include "ggml_v3.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

fuzz_input_file g_input;
constexpr auto check = fuzz_check;
constexpr auto touch = fuzz_touch;

// The node data a file declares (each node's bytes as its strides address them): the importer makes
// room for up to that much, which no bytes of the file back. The walk stops at the first record it
// cannot read, as the importer does.
double declared_node_bytes(const uint8_t * data, size_t size) {
    constexpr size_t record_bytes = 8 + 8 * 8 + GGML_V3_MAX_NAME + GGML_V3_MAX_OP_PARAMS;
    uint32_t header[4] = { 0, 0, 0, 0 };
    if (size < 24) {
        return 0;
    }
    memcpy(header, data, sizeof(header));
    double total = 0;
    size_t pos = 24;
    for (uint64_t i = 0; i < (uint64_t) header[2] + header[3] && size - pos >= record_bytes; ++i) {
        uint32_t type = 0;
        uint64_t ne_nb[8];
        memcpy(&type, data + pos, sizeof(type));
        memcpy(ne_nb, data + pos + 8, sizeof(ne_nb));
        if (type >= GGML_V3_TYPE_COUNT || ggml_v3_blck_size((enum ggml_v3_type) type) <= 0) {
            break;
        }
        const double blck = ggml_v3_blck_size((enum ggml_v3_type) type);
        double nbytes = blck == 1 ? (double) ggml_v3_type_size((enum ggml_v3_type) type) : 0;
        bool is_sized = true;
        for (int j = 0; j < GGML_V3_MAX_DIMS; ++j) {
            const double ne = (double) (int64_t) ne_nb[2 * j], nb = (double) ne_nb[2 * j + 1];
            is_sized = is_sized && ne > 0;
            nbytes += j == 0 && blck > 1 ? ne / blck * nb : (ne - 1) * nb;
        }
        if (!is_sized) {
            break; // extents below 1: the importer stops here
        }
        pos += record_bytes;
        if (i < header[2]) {
            if (!(nbytes >= 0 && nbytes <= (double) (size - pos))) {
                break;
            }
            pos += (size_t) nbytes; // a leaf's data follows its record
        } else {
            total += nbytes;
            if (size - pos < GGML_V3_MAX_SRC * sizeof(int32_t)) {
                break;
            }
            pos += GGML_V3_MAX_SRC * sizeof(int32_t);
        }
    }
    return total;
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

// A zeroed leaf of ne0 x ne1 values.
ggml_v3_tensor * zero_leaf(ggml_v3_context * ctx, ggml_v3_type type, int64_t ne0, int64_t ne1) {
    ggml_v3_tensor * t = ggml_v3_new_tensor_2d(ctx, type, ne0, ne1);
    memset(t->data, 0, ggml_v3_nbytes(t));
    return t;
}

// A zeroed F32 leaf of 3 or 4 dimensions (4: of the type given).
ggml_v3_tensor * x3z(ggml_v3_context * ctx, int64_t ne0, int64_t ne1, int64_t ne2) {
    ggml_v3_tensor * t = ggml_v3_new_tensor_3d(ctx, GGML_V3_TYPE_F32, ne0, ne1, ne2);
    ggml_v3_set_zero(t);
    return t;
}

ggml_v3_tensor * x4z(ggml_v3_context * ctx, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                     ggml_v3_type type = GGML_V3_TYPE_F32) {
    ggml_v3_tensor * t = ggml_v3_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    ggml_v3_set_zero(t);
    return t;
}

// A leaf of ne0 x ne1 values of a block type, quantised from -4, -3.75, ...
ggml_v3_tensor * quantised_leaf(ggml_v3_context * ctx, ggml_v3_type type, int64_t ne0, int64_t ne1) {
    ggml_v3_tensor *   t = ggml_v3_new_tensor_2d(ctx, type, ne0, ne1);
    std::vector<float> values((size_t) (ne0 * ne1));
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = -4.0f + 0.25f * (float) i;
    }
    ggml_v3_internal_get_type_traits(type).from_float(values.data(), t->data, (int) values.size());
    return t;
}

// Small graphs of the operations whose node rules read parameters and index sources (experts, a
// rotation, written regions, scattered rows), and of those whose kernels take several operands of
// set types and shapes (attention, convolution columns, a masked soft-max, a converting copy), so
// the rules are explored past their first refusal.
void write_op_seeds(const std::string & dir) {
    ggml_v3_init_params params = { 4 << 20, nullptr, false };
    ggml_v3_context * ctx = ggml_v3_init(params);
    check(ctx != nullptr);
    ggml_v3_tensor * a   = zero_leaf(ctx, GGML_V3_TYPE_F32, 8, 4);
    ggml_v3_tensor * b   = zero_leaf(ctx, GGML_V3_TYPE_F32, 8, 4);
    ggml_v3_tensor * ids = zero_leaf(ctx, GGML_V3_TYPE_I32, 2, 4);
    ggml_v3_tensor * row = zero_leaf(ctx, GGML_V3_TYPE_I32, 3, 1);
    ggml_v3_tensor * h   = zero_leaf(ctx, GGML_V3_TYPE_F16, 8, 4);
    ggml_v3_tensor * x3  = ggml_v3_new_tensor_3d(ctx, GGML_V3_TYPE_F32, 8, 4, 3);
    ggml_v3_set_zero(x3);
    ggml_v3_tensor * w4  = quantised_leaf(ctx, GGML_V3_TYPE_Q4_0, 32, 2);
    ggml_v3_tensor * const experts[] = { a, b };
    const struct {
        const char *     name;
        ggml_v3_tensor * out;
    } graphs[] = {
        { "mul-mat-id.bin", ggml_v3_mul_mat_id(ctx, experts, 2, ids, 1, b) },
        { "rope.bin", ggml_v3_rope(ctx, x3, row, 8, 0, 16) },
        { "set-acc.bin", ggml_v3_acc(ctx, ggml_v3_set_2d(ctx, a, zero_leaf(ctx, GGML_V3_TYPE_F32, 4, 2), a->nb[1], 8),
                                     zero_leaf(ctx, GGML_V3_TYPE_F32, 3, 2), a->nb[1], a->nb[2], a->nb[3], 4) },
        { "get-rows-back.bin", ggml_v3_get_rows_back(ctx, ggml_v3_get_rows(ctx, a, row), row, a) },
        { "flash-attn.bin", ggml_v3_flash_attn(ctx, h, zero_leaf(ctx, GGML_V3_TYPE_F16, 8, 6),
                                               zero_leaf(ctx, GGML_V3_TYPE_F16, 6, 8), true) },
        { "flash-ff.bin", ggml_v3_flash_ff(ctx, h, zero_leaf(ctx, GGML_V3_TYPE_F16, 8, 6), zero_leaf(ctx, GGML_V3_TYPE_F32, 6, 1),
                                           zero_leaf(ctx, GGML_V3_TYPE_F16, 6, 8), zero_leaf(ctx, GGML_V3_TYPE_F32, 8, 1)) },
        { "im2col.bin", ggml_v3_im2col(ctx, zero_leaf(ctx, GGML_V3_TYPE_F16, 3, 2), zero_leaf(ctx, GGML_V3_TYPE_F32, 8, 2), 1, 0, 0,
                                       0, 1, 0, false) },
        { "soft-max-mask.bin", ggml_v3_soft_max_ext(ctx, a, zero_leaf(ctx, GGML_V3_TYPE_F32, 8, 2), 0.5f) },
        { "out-prod-cpy.bin", ggml_v3_cpy(ctx, ggml_v3_out_prod(ctx, a, b), zero_leaf(ctx, GGML_V3_TYPE_F16, 8, 8)) },
        // windows of a map and back, and scores of 2 x 2 queries over 2 x 2 keys given their
        // relative positions
        { "windows-rel-pos.bin",
          ggml_v3_add_rel_pos(ctx,
                              ggml_v3_add1(ctx, ggml_v3_cpy(ctx, ggml_v3_get_rel_pos(ctx, zero_leaf(ctx, GGML_V3_TYPE_F16, 4, 3), 2, 2),
                                                            x3z(ctx, 4, 2, 2)),
                                           ggml_v3_sum(ctx, ggml_v3_win_unpart(ctx, ggml_v3_win_part(ctx, x3, 3), 4, 3, 3))),
                              x4z(ctx, 2, 2, 1, 2), x4z(ctx, 2, 2, 1, 2)) },
        { "conv-transpose-pool.bin",
          ggml_v3_pool_2d(ctx,
                          ggml_v3_conv_transpose_2d_p0(ctx, x4z(ctx, 2, 2, 1, 4, GGML_V3_TYPE_F16), x3z(ctx, 3, 3, 4), 2),
                          GGML_V3_OP_POOL_MAX, 2, 2, 2, 2, 1, 0) },
        { "alibi-argsort-concat.bin",
          ggml_v3_concat(ctx, ggml_v3_argsort(ctx, ggml_v3_alibi(ctx, x3, 2, 3, 8.0f), GGML_V3_SORT_DESC),
                         x4z(ctx, 8, 4, 1, 1, GGML_V3_TYPE_I32)) },
        { "upscale-pad-group-norm.bin",
          ggml_v3_cross_entropy_loss(ctx,
                                     ggml_v3_group_norm(ctx, ggml_v3_pad(ctx, ggml_v3_upscale(ctx, x3z(ctx, 2, 2, 1), 2), 0, 1, 1, 0), 2),
                                     x3z(ctx, 4, 5, 2)) },
        // the block formats' rows (dequantised, dotted with quantised activations), and the
        // kernels of the remaining families: normalisations, a 1-D convolution with pooling along
        // rows, the loss and the gradient operations
        { "quantised-mul-mat-get-rows.bin",
          ggml_v3_add(ctx, ggml_v3_mul_mat(ctx, w4, zero_leaf(ctx, GGML_V3_TYPE_F32, 32, 3)),
                      ggml_v3_mul_mat(ctx, w4, ggml_v3_get_rows(ctx, quantised_leaf(ctx, GGML_V3_TYPE_Q8_0, 32, 3), ggml_v3_reshape_1d(ctx, row, 3)))) },
        { "k-quant-mul-mat.bin", ggml_v3_mul_mat(ctx, quantised_leaf(ctx, GGML_V3_TYPE_Q4_K, 256, 1), zero_leaf(ctx, GGML_V3_TYPE_F32, 256, 1)) },
        { "norms-conv-1d-pool.bin",
          ggml_v3_argmax(ctx, ggml_v3_pool_1d(ctx,
                                              ggml_v3_leaky_relu(ctx, ggml_v3_norm(ctx, ggml_v3_conv_1d(ctx, zero_leaf(ctx, GGML_V3_TYPE_F16, 3, 4), b, 1, 1, 1), 1e-5f),
                                                                 0.1f, false),
                                              GGML_V3_OP_POOL_AVG, 2, 2, 0)) },
        { "loss-and-gradients.bin",
          ggml_v3_repeat_back(ctx,
                              ggml_v3_soft_max_back(ctx,
                                                    ggml_v3_add(ctx, ggml_v3_rms_norm_back(ctx, a, ggml_v3_cross_entropy_loss_back(ctx, a, b, ggml_v3_cross_entropy_loss(ctx, a, b)), 1e-5f),
                                                                ggml_v3_silu_back(ctx, a, b)),
                                                    ggml_v3_soft_max(ctx, a)),
                              zero_leaf(ctx, GGML_V3_TYPE_F32, 8, 1)) },
    };
    for (const auto & g : graphs) {
        ggml_v3_cgraph * graph = ggml_v3_new_graph(ctx);
        ggml_v3_build_forward_expand(graph, g.out);
        ggml_v3_graph_export(graph, (dir + "/" + g.name).c_str());
    }
    ggml_v3_free(ctx);
}

// Small graphs are cheap to compute; the node checks stand for the kernels' assertions.
void compute_if_small(ggml_v3_cgraph * graph, double node_bytes) {
    if (node_bytes > double(256 << 10) || graph->n_nodes == 0 || fuzz_graph_elements(graph) > (1 << 16)) {
        return;
    }
    ggml_v3_cplan plan = ggml_v3_graph_plan(graph, 1);
    if (plan.work_size <= (64u << 20)) {
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.data();
        ggml_v3_graph_compute(graph, &plan);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_input.open("graph-v3-in");
    // QLFN_WRITE_SEEDS=<dir>: write the seed graphs.
    if (const char * dir = getenv("QLFN_WRITE_SEEDS")) {
        write_seed(std::string(dir) + "/small-graph.bin");
        write_op_seeds(dir);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    // Nodes of gigabytes are valid, but past the fuzzer's memory limit.
    const double node_bytes = declared_node_bytes(data, size);
    if (node_bytes > double(64 << 20)) {
        return 0;
    }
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
        compute_if_small(graph, node_bytes);
    }
    ggml_v3_free(ctx_data);
    ggml_v3_free(ctx_eval);
    return 0;
}
