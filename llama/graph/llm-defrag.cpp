// The defragmentation graph: for every run of cells that move together (consecutive sources to
// consecutive destinations), one K copy and one V copy per layer. ids[i] is the new index of
// cell i, i when it stays, ids.size() when it is not moved. The moves only fill holes below
// their source, so copying in list order never overwrites a cell still to be read.
#include "graph/llm-build-context.h"

#include "runtime/llama-kv-cache.h"

ggml_cgraph * llm_build_defrag(llm_build_context & b, const std::vector<uint32_t> & ids) {
    ggml_context * ctx0 = b.ctx0;
    const llama_kv_cache & kv = b.kv_self;
    ggml_cgraph * graph = ggml_new_graph_custom(ctx0, LLAMA_MAX_NODES, false);

    const uint32_t n = (uint32_t) ids.size();
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t id = ids[i];
        if (id == i || id == n) {
            continue;
        }
        uint32_t nm = 1;
        while (i + nm < n && ids[i + nm] == id + nm) {
            ++nm;
        }

        for (int il = 0; il < b.n_layer; ++il) {
            ggml_tensor * k_l = kv.k_l[il];
            ggml_tensor * v_l = kv.v_l[il];
            const size_t k_row = ggml_row_size(k_l->type, b.n_embd_k_gqa);

            ggml_tensor * k_src = ggml_view_2d(ctx0, k_l, b.n_embd_k_gqa, nm, k_row, k_row * i);
            ggml_tensor * k_dst = ggml_view_2d(ctx0, k_l, b.n_embd_k_gqa, nm, k_row, k_row * id);

            ggml_tensor * v_src;
            ggml_tensor * v_dst;
            if (b.flash_attn) {
                const size_t v_row = ggml_row_size(v_l->type, b.n_embd_v_gqa);
                v_src = ggml_view_2d(ctx0, v_l, b.n_embd_v_gqa, nm, v_row, v_row * i);
                v_dst = ggml_view_2d(ctx0, v_l, b.n_embd_v_gqa, nm, v_row, v_row * id);
            } else {
                // transposed V: nm cells in each channel row
                const size_t v_row = ggml_row_size(v_l->type, kv.size);
                v_src = ggml_view_2d(ctx0, v_l, nm, b.n_embd_v_gqa, v_row, ggml_row_size(v_l->type, i));
                v_dst = ggml_view_2d(ctx0, v_l, nm, b.n_embd_v_gqa, v_row, ggml_row_size(v_l->type, id));
            }

            ggml_build_forward_expand(graph, ggml_cpy(ctx0, k_src, k_dst));
            ggml_build_forward_expand(graph, ggml_cpy(ctx0, v_src, v_dst));
        }
        i += nm - 1;
    }
    return graph;
}
