// The state-copy graph of a recurrent cache: every cell takes the convolution and scan states
// of its copy source. Built on a context assembled by hand, since no recurrent architecture has
// a decoding graph yet (context creation refuses them at the worst-case build).
#include "../runtime/runtime_fixture.h"

#include "graph/llm-build-context.h"
#include "model/llama-model.h"
#include "runtime/llama-context-params.h"
#include "runtime/llama-context.h"

#include <gtest/gtest.h>

namespace {

// Gives every cell a recognisable state, marks two cells as copies of cell 0 through the sequence
// copy, then runs the graph and reads all states back. The order matters: the cache and scheduler
// exist before the build, and the graph is allocated before its input is filled.
TEST(StateCopyGraph, EveryCellTakesItsSourcesStates) {
    llama_model model;
    model.arch = LLM_ARCH_MAMBA;
    model.hparams.n_layer     = 2;
    model.hparams.n_ctx_train = 64;
    model.hparams.ssm_d_conv  = 4;
    model.hparams.ssm_d_inner = 8;
    model.hparams.ssm_d_state = 4;
    model.hparams.rope_scaling_attn_factor = 1.0f;
    // One entry per block, matching n_layer; no loader runs here to fill it.
    model.buft_layer.assign(2, { ggml_backend_cpu_buffer_type(), ggml_backend_cpu_buffer_type() });

    llama_context ctx;
    ctx.model = &model;
    bool raised = false;
    llama_context_params p = llama_context_default_params();
    p.n_seq_max = 4;
    ctx.cparams = llama_derive_cparams(model, p, false, &raised);
    ctx.backend_cpu = ggml_backend_cpu_init();
    ctx.backends.push_back(ctx.backend_cpu);
    log_capture log;
    ASSERT_TRUE(llama_kv_cache_init(ctx.kv_self, model, ctx.cparams, GGML_TYPE_F32, GGML_TYPE_F32, 4, true));
    // Room for the headers of a full graph's tensors and for the graph itself, needed before
    // anything is built.
    ctx.graph_meta_buf.resize(ggml_tensor_overhead() * LLAMA_MAX_NODES + ggml_graph_overhead_custom(LLAMA_MAX_NODES, false));
    ggml_backend_buffer_type_t buft = ggml_backend_cpu_buffer_type();
    ctx.sched = ggml_backend_sched_new(ctx.backends.data(), &buft, 1, LLAMA_MAX_NODES, false);

    // cell c of layer il holds the value 100 il + c in every state element
    const int64_t k_row = 3 * 8, v_row = 4 * 8;
    for (int il = 0; il < 2; ++il) {
        for (int c = 0; c < 4; ++c) {
            // The row sizes follow from the hyperparameters: (4 - 1) * 8 = 24 convolution values
            // and 4 * 8 = 32 scan values. Block 1, cell 2 holds 102 in K and 102.5 in V, so a
            // mix-up of block, cell or tensor shows.
            std::vector<float> k(k_row, 100.0f * il + c), v(v_row, 100.0f * il + c + 0.5f);
            ggml_backend_tensor_set(ctx.kv_self.k_l[il], k.data(), c * k_row * sizeof(float), k_row * sizeof(float));
            ggml_backend_tensor_set(ctx.kv_self.v_l[il], v.data(), c * v_row * sizeof(float), v_row * sizeof(float));
        }
    }
    // Cell 0 must hold sequence 0 at a position, or the copies below would have no source.
    ctx.kv_self.cells[0].pos = 3;
    ctx.kv_self.cells[0].seq_id.insert(0);
    llama_kv_cache_seq_cp_cells(ctx.kv_self, 0, 2, -1, -1);
    llama_kv_cache_seq_cp_cells(ctx.kv_self, 0, 3, -1, -1);
    ASSERT_TRUE(ctx.kv_self.copy_pending);

    ggml_cgraph * graph = llama_build_graph_s_copy(ctx);
    // The input tensor has no memory to write to until this allocation.
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(ctx.sched, graph));
    std::vector<int32_t> src;
    for (const llama_kv_cell & cell : ctx.kv_self.cells) {
        src.push_back(cell.src);
    }
    // Cells 2 and 3 point at cell 0; cells 0 and 1 name themselves, so the graph leaves their
    // states as they were.
    EXPECT_EQ(src, (std::vector<int32_t>{ 0, 1, 0, 0 }));
    ggml_backend_tensor_set(ctx.inp_s_copy, src.data(), 0, src.size() * sizeof(int32_t));
    ASSERT_EQ(llama_run_graph(ctx, graph, 1), GGML_STATUS_SUCCESS);
    ggml_backend_sched_synchronize(ctx.sched);

    // Block 1, cell 3 must now read 100 and 100.5. Exact equality is right, since a copy of F32
    // values does not round.
    const int want[4] = { 0, 1, 0, 0 };
    for (int il = 0; il < 2; ++il) {
        for (int c = 0; c < 4; ++c) {
            std::vector<float> k(k_row), v(v_row);
            ggml_backend_tensor_get(ctx.kv_self.k_l[il], k.data(), c * k_row * sizeof(float), k_row * sizeof(float));
            ggml_backend_tensor_get(ctx.kv_self.v_l[il], v.data(), c * v_row * sizeof(float), v_row * sizeof(float));
            EXPECT_EQ(k, std::vector<float>(k_row, 100.0f * il + want[c])) << il << " " << c;
            EXPECT_EQ(v, std::vector<float>(v_row, 100.0f * il + want[c] + 0.5f)) << il << " " << c;
        }
    }
}

} // namespace
