// The graph frame: the names every build gives its tensors (the interface the scheduler's pins
// and evaluation callbacks rely on), the cache window of the worst case, the pins the tensor
// callback sets, fresh inputs on every build, the defragmentation graph's copies, and the
// refusal of models no builder can take.
#include "../runtime/runtime_fixture.h"

#include "graph/arch/llm-builders.h"
#include "graph/llm-build-context.h"
#include "runtime/llama-context.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace runtime_test;

namespace {

bool contains(const std::string & text, const std::string & what) {
    return text.find(what) != std::string::npos;
}

// Names given by the builders, in node order (derived view names and unnamed nodes left out).
std::vector<std::string> given_names(const ggml_cgraph * graph) {
    std::vector<std::string> names;
    for (int i = 0; i < graph->n_nodes; ++i) {
        const char * name = graph->nodes[i]->name;
        if (name[0] != '\0' && !strchr(name, '(') && strncmp(name, "node_", 5) != 0) {
            names.push_back(name);
        }
    }
    return names;
}

ggml_tensor * find_node(const ggml_cgraph * graph, const char * name) {
    for (int i = 0; i < graph->n_nodes; ++i) {
        if (strcmp(graph->nodes[i]->name, name) == 0) {
            return graph->nodes[i];
        }
    }
    return nullptr;
}

class GraphFrame : public testing::Test {
protected:
    void load(uint32_t n_layer) {
        tiny_llama_config cfg = reference_config();
        cfg.n_layer = n_layer;
        write_reference_llama(g_, cfg);
        model_ = load_model(g_.write());
        ASSERT_NE(model_, nullptr);
    }

    context_ptr context(llama_context_params p) {
        log_capture log;
        context_ptr ctx = new_context(model_.get(), p);
        EXPECT_NE(ctx, nullptr) << log.text;
        return ctx;
    }

    tiny_gguf g_;
    model_ptr model_{ nullptr, llama_free_model };
};

TEST_F(GraphFrame, TheWorstCaseLlamaGraphNamesItsSteps) {
    load(1);
    context_ptr ctx = context(small_params());
    llama_token t = 1;
    ggml_cgraph * graph = llama_build_graph(*ctx, llama_batch_get_one(&t, 40, 0, 0), true);
    const std::vector<std::string> want = {
        "inp_embd", "norm-0", "attn_norm-0", "Qcur-0", "Qcur-0", "Kcur-0", "Kcur-0", "Vcur-0", "k_cache_view-0",
        "v_cache_view-0", "v-0", "k-0", "q-0", "kq-0", "kq_soft_max_ext-0", "kqv-0", "kqv_merged-0",
        "kqv_merged_cont-0", "kqv_out-0", "ffn_inp-0", "norm-0", "ffn_norm-0", "ffn_gate-0", "ffn_silu-0", "ffn_up-0",
        "ffn_gate_par-0", "ffn_out-0", "l_out-0", "norm", "result_norm", "result_output",
    };
    EXPECT_EQ(given_names(graph), want);
    for (const char * input : { "inp_tokens", "inp_pos", "KQ_mask", "inp_out_ids" }) {
        EXPECT_NE(ggml_graph_get_tensor(graph, input), nullptr) << input;
    }
    // the worst case: every cell attended, every row kept, the batch at the end of the cache
    EXPECT_EQ(ctx->inp_KQ_mask->ne[0], 256);
    EXPECT_EQ(ctx->inp_KQ_mask->ne[1], 64); // 40 rows padded to 64
    EXPECT_EQ(ctx->inp_out_ids->ne[0], 40);
    const ggml_tensor * k_view = find_node(graph, "k_cache_view-0");
    ASSERT_NE(k_view, nullptr);
    EXPECT_EQ(k_view->view_offs, (size_t) (256 - 40) * 64 * sizeof(ggml_fp16_t));
}

TEST_F(GraphFrame, FlashAttentionFusesTheAttentionAndCastsTheMask) {
    load(1);
    llama_context_params p = small_params();
    p.flash_attn = true;
    context_ptr ctx = context(p);
    llama_token t = 1;
    ggml_cgraph * graph = llama_build_graph(*ctx, llama_batch_get_one(&t, 8, 0, 0), true);
    for (const char * gone : { "kq-0", "kq_soft_max_ext-0", "kqv-0", "kqv_merged-0", "kqv_merged_cont-0" }) {
        EXPECT_EQ(find_node(graph, gone), nullptr) << gone;
    }
    EXPECT_EQ(ctx->inp_KQ_mask->type, GGML_TYPE_F32);
    bool has_flash = false;
    for (int i = 0; i < graph->n_nodes; ++i) {
        if (graph->nodes[i]->op == GGML_OP_FLASH_ATTN_EXT) {
            has_flash = true;
            EXPECT_EQ(graph->nodes[i]->src[3]->type, GGML_TYPE_F16);
        }
    }
    EXPECT_TRUE(has_flash);
}

TEST_F(GraphFrame, SmallBatchesPinTheBlockNormsAndAHostCachePinsTheAttention) {
    load(2);
    llama_context_params p = small_params();
    p.offload_kv = false;
    llama_token t = 1;
    struct row {
        int32_t n_tokens;
        bool    norms_pinned;
    };
    for (const row r : { row{ 31, true }, row{ 40, false } }) {
        context_ptr ctx = context(p); // a fresh scheduler: no pins of an earlier build
        ggml_backend_sched_reset(ctx->sched);
        ggml_cgraph * graph = llama_build_graph(*ctx, llama_batch_get_one(&t, r.n_tokens, 0, 0), true);
        ggml_tensor * norm = find_node(graph, "norm-1");
        ASSERT_NE(norm, nullptr);
        EXPECT_EQ(ggml_backend_sched_get_tensor_backend(ctx->sched, norm) != nullptr, r.norms_pinned) << r.n_tokens;
        EXPECT_EQ(ggml_backend_sched_get_tensor_backend(ctx->sched, find_node(graph, "attn_norm-1")), nullptr);
        EXPECT_EQ(ggml_backend_sched_get_tensor_backend(ctx->sched, find_node(graph, "norm")), nullptr);
        EXPECT_EQ(ggml_backend_sched_get_tensor_backend(ctx->sched, find_node(graph, "kqv_merged_cont-1")),
                  ctx->backend_cpu);
    }

    context_ptr offloaded = context(small_params());
    ggml_backend_sched_reset(offloaded->sched);
    ggml_cgraph * graph = llama_build_graph(*offloaded, llama_batch_get_one(&t, 40, 0, 0), true);
    EXPECT_EQ(ggml_backend_sched_get_tensor_backend(offloaded->sched, find_node(graph, "kqv_merged_cont-1")), nullptr);
}

TEST_F(GraphFrame, EveryBuildStartsWithNoInputs) {
    load(1);
    context_ptr ctx = context(small_params());
    llama_token t = 1;
    llama_build_graph(*ctx, llama_batch_get_one(&t, 8, 0, 0), true);
    EXPECT_NE(ctx->inp_pos, nullptr);
    llama_kv_cache_seq_add(ctx.get(), 0, -1, -1, 1); // nothing to shift, but builds nothing either
    llama_build_graph_k_shift(*ctx);
    EXPECT_EQ(ctx->inp_pos, nullptr);
    EXPECT_EQ(ctx->inp_tokens, nullptr);
    EXPECT_NE(ctx->inp_K_shift, nullptr);
}

TEST_F(GraphFrame, TheDefragmentationGraphCopiesOneRunPerLayerAndTensor) {
    load(2);
    struct row {
        const char *          name;
        std::vector<uint32_t> ids;
        int                   runs;
    };
    const row rows[] = {
        { "empty",            {},                             0 },
        { "nothing_moves",    { 0, 1, 4, 4 },                 0 },
        { "one_cell",         { 0, 4, 2, 1 },                 1 },
        { "one_run",          { 0, 7, 7, 7, 1, 2, 3 },        1 },
        { "gap_in_sources",   { 0, 8, 8, 8, 1, 8, 2, 8 },     2 },
        { "gap_in_targets",   { 0, 9, 9, 9, 9, 9, 9, 1, 3 },  2 },
    };
    for (bool flash : { false, true }) {
        llama_context_params p = small_params();
        p.flash_attn = flash;
        context_ptr ctx = context(p);
        for (const row & r : rows) {
            ggml_cgraph * graph = llama_build_graph_defrag(*ctx, r.ids);
            // per run and layer: a source and a destination view and a copy, for K and for V
            EXPECT_EQ(graph->n_nodes, r.runs * 2 * 6) << r.name << " flash " << flash;
            int copies = 0;
            for (int i = 0; i < graph->n_nodes; ++i) {
                const ggml_tensor * node = graph->nodes[i];
                if (node->op != GGML_OP_CPY || strncmp(node->src[1]->view_src->name, "cache_v", 7) != 0) {
                    continue;
                }
                ++copies;
                // a transposed V moves the run's cells in each of the 64 channel rows
                EXPECT_EQ(node->src[1]->ne[flash ? 0 : 1], 64) << r.name;
            }
            EXPECT_EQ(copies, r.runs * 2) << r.name;
        }
    }
}

TEST_F(GraphFrame, ADefragmentedCacheKeepsItsContents) {
    load(1);
    context_ptr ctx = context(small_params(64));
    const auto ts = prompt_tokens(33, 64);
    token_batch b = sequence_batch(std::vector<llama_token>(ts.begin(), ts.begin() + 32), 0, 0, false);
    ASSERT_EQ(llama_decode(ctx.get(), b.view()), 0);
    // remember cell 20's K row, remove everything before it, compact: it lands in cell 0
    ggml_tensor * k = ctx->kv_self.k_l[0];
    const size_t row = ggml_row_size(k->type, 64);
    std::vector<uint8_t> before(row), after(row);
    ggml_backend_tensor_get(k, before.data(), 20 * row, row);
    ASSERT_TRUE(llama_kv_cache_seq_rm(ctx.get(), 0, 0, 20));
    llama_kv_cache_defrag(ctx.get());
    llama_kv_cache_update(ctx.get());
    EXPECT_EQ(ctx->kv_self.cells[0].pos, 20);
    ggml_backend_tensor_get(k, after.data(), 0, row);
    EXPECT_EQ(before, after);
}

TEST(GraphRefusal, ModelsTheBuilderCannotTakeAreRefusedAtCreationByName) {
    struct row {
        const char * name;
        const char * arch;
        uint32_t     n_layer;
        uint32_t     n_head_kv;
        uint32_t     n_rot; // 0: the default
        const char * message;
    };
    const row rows[] = {
        { "baichuan_size",     "baichuan", 2,  2, 0,  "baichuan model: size class ?B has no graph (7B or 13B)" },
        { "baichuan_13b_gqa",  "baichuan", 40, 2, 0,
          "baichuan model: the 13B size class needs as many KV heads as heads (2, 4)" },
        { "rotation_width",    "xverse",   2,  2, 16, "xverse model: head size 32 differs from the rotation width 16" },
    };
    for (const row & r : rows) {
        tiny_gguf g;
        tiny_llama_config cfg = reference_config();
        cfg.arch = r.arch;
        cfg.n_layer = r.n_layer;
        cfg.n_head_kv = r.n_head_kv;
        tiny_llama(g, cfg);
        if (r.n_rot) {
            gguf_set_val_u32(g.meta, (std::string(r.arch) + ".rope.dimension_count").c_str(), r.n_rot);
        }
        log_capture log;
        model_ptr model = load_model(g.write());
        ASSERT_NE(model, nullptr) << r.name << log.text;
        EXPECT_EQ(new_context(model.get(), small_params()), nullptr) << r.name;
        EXPECT_TRUE(contains(log.text, std::string("llama_new_context_with_model: cannot build the graph: ") + r.message))
            << r.name << "\n" << log.text;
    }
}

// The depth a context checks before its first build must stay an upper bound of the nodes and
// leaves a llama graph takes, with every bias, experts and a control vector, or the build would
// overflow the graph or the scheduler's slots.
struct depth_case {
    const char * name;
    uint32_t     n_expert;
    uint32_t     n_expert_used;
};

TEST_ROW_NAME(depth_case, name)

class GraphDepth : public testing::TestWithParam<depth_case> {
protected:
    // A context of cfg's tiny llama (written to g_, loaded into model_).
    context_ptr context_of(const tiny_llama_config & cfg) {
        tiny_llama(g_, cfg);
        model_ = load_model(g_.write());
        EXPECT_NE(model_, nullptr);
        if (!model_) {
            return context_ptr(nullptr, llama_free);
        }
        log_capture log;
        context_ptr ctx = new_context(model_.get(), small_params());
        EXPECT_NE(ctx, nullptr) << log.text;
        return ctx;
    }

    tiny_gguf g_;
    model_ptr model_{ nullptr, llama_free_model };
};

TEST_P(GraphDepth, TheCheckedBoundCoversTheWorstCaseGraph) {
    tiny_llama_config cfg;
    cfg.n_layer       = 24; // deep enough that the bound of the inputs and head adds little
    cfg.n_expert      = GetParam().n_expert;
    cfg.n_expert_used = GetParam().n_expert_used;
    cfg.attn_biases   = true;
    cfg.ffn_biases    = cfg.n_expert == 0;
    context_ptr ctx = context_of(cfg);
    ASSERT_NE(ctx, nullptr);
    const std::vector<float> directions((size_t) cfg.n_embd * cfg.n_layer, 0.25f);
    ASSERT_EQ(llama_control_vector_apply(ctx.get(), directions.data(), directions.size(), (int32_t) cfg.n_embd, 1,
                                         (int32_t) cfg.n_layer),
              0);
    llama_token t = 1;
    const ggml_cgraph * graph = llama_build_graph(*ctx, llama_batch_get_one(&t, 8, 0, 0), true);
    EXPECT_LE(graph->n_nodes + graph->n_leafs, llm_graph_nodes_bound(*model_));
}

const depth_case k_depths[] = {
    { "dense", 0, 0 },
    { "one_expert_used", 8, 1 },
    { "two_experts_used", 8, 2 },
    { "eight_experts_used", 8, 8 },
};

INSTANTIATE_TEST_SUITE_P(Llama, GraphDepth, testing::ValuesIn(k_depths), test_names::param_name);

// Merged llama models of 140 blocks are in use; their graph takes about 45 nodes and leaves a
// block, within the graph, and must not be refused.
TEST_F(GraphDepth, ALlamaOf140BlocksDecodes) {
    tiny_llama_config cfg;
    cfg.n_layer = 140;
    context_ptr ctx = context_of(cfg);
    ASSERT_NE(ctx, nullptr);
    token_batch batch = sequence_batch(prompt_tokens(4, cfg.n_vocab), 0, 0, true);
    ASSERT_EQ(llama_decode(ctx.get(), batch.view()), 0);
    const float * logits = llama_get_logits_ith(ctx.get(), 3);
    ASSERT_NE(logits, nullptr);
    for (uint32_t i = 0; i < cfg.n_vocab; ++i) {
        EXPECT_TRUE(std::isfinite(logits[i])) << i;
    }
}

} // namespace
