// Graphs at the largest counts a model file may set and a context accepts. The cache update's
// graphs (the K shift, the defragmentation copies, a recurrent cache's state copy) at the deepest
// model: they share the decode graph's node capacity, and only the decode graph's depth is
// checked at creation, so each must fit wherever that one does. The decode graph of the most
// experts a file may have, every one of them used: its checked bound must still cover it.
#include "arch_support.h"
#include "graph/arch/llm-builders.h"
#include "graph/llm-build-context.h"
#include "model/llama-hparams.h"
#include "model/llama-model.h"
#include "runtime/llama-context.h"
#include "runtime/llama-kv-cache-update.h"
#include "test-names.h"

#include <gtest/gtest.h>

using namespace arch_test;
using namespace runtime_test;

namespace {

// The most blocks whose decode graph bound stays within a graph: the first block may differ
// from the others (deepseek2's dense lead), every further one adds the same count.
uint32_t deepest(tiny_arch_config cfg) {
    int64_t bound[2] = {};
    for (uint32_t n_layer : { 1u, 2u }) {
        cfg.n_layer = n_layer;
        auto m = load(cfg);
        EXPECT_NE(m->model, nullptr) << m->log.text;
        if (!m->model) {
            return 0;
        }
        bound[n_layer - 1] = llm_graph_nodes_bound(*m->model);
    }
    const int64_t per_block = bound[1] - bound[0];
    return (uint32_t) (1 + (LLAMA_MAX_NODES - bound[0]) / per_block);
}

struct shift_case {
    const char * name;
    const char * arch;
    uint32_t     n_embd; // 0: the tiny default
    ggml_type    type_k;
};

TEST_ROW_NAME(shift_case, name)

class DeepUpdate : public testing::TestWithParam<shift_case> {};

// Every other cell of a long prompt removed, the rest shifted, then compacted in one update: the
// shift rotates every block's keys (through F32 for a quantised cache) and the compaction makes
// as many moves as its limit for this depth allows.
TEST_P(DeepUpdate, ShiftAndDefragmentationOfTheDeepestModelFitTheirGraphs) {
    const shift_case & c = GetParam();
    tiny_arch_config cfg = config_for(c.arch, [&](tiny_arch_config & t) {
        if (c.n_embd) {
            t.n_embd = c.n_embd; // key heads of 32, whole blocks of a quantised cache
        }
    });
    cfg.n_layer = deepest(cfg);
    ASSERT_GT(cfg.n_layer, 32u);
    auto m = load(cfg);
    ASSERT_NE(m->model, nullptr) << m->log.text;
    llama_context_params p = params_for(c.arch, 256);
    p.type_k = c.type_k;
    log_capture log;
    context_ptr ctx = new_context(m->model.get(), p);
    ASSERT_NE(ctx, nullptr) << cfg.n_layer << " blocks\n" << log.text;

    const std::vector<llama_token> tokens = prompt_tokens(129, cfg.n_vocab);
    token_batch prompt = sequence_batch(std::vector<llama_token>(tokens.begin(), tokens.end() - 1), 0, 0, false);
    ASSERT_EQ(llama_decode(ctx.get(), prompt.view()), 0) << log.text;
    for (llama_pos pos = 0; pos < 120; pos += 2) {
        ASSERT_TRUE(llama_kv_cache_seq_rm(ctx.get(), 0, pos, pos + 1));
    }
    llama_kv_cache_seq_add(ctx.get(), 0, 0, -1, 1);
    llama_kv_cache_defrag(ctx.get());
    ASSERT_EQ(llama_kv_cache_update_internal(*ctx), 0) << cfg.n_layer << " blocks\n" << log.text;
    EXPECT_GE(ctx->kv_self.cells[0].pos, 1); // the first hole filled with a shifted cell
    EXPECT_EQ(ctx->kv_self.used, 68u);

    token_batch next = sequence_batch({ tokens.back() }, 129, 0, true);
    ASSERT_EQ(llama_decode(ctx.get(), next.view()), 0) << log.text;
    EXPECT_TRUE(all_finite(output_rows(ctx.get(), 1, false)));
}

const shift_case k_shift_cases[] = {
    { "llama_f16",  "llama",     0,   GGML_TYPE_F16 },
    { "llama_q8_0", "llama",     128, GGML_TYPE_Q8_0 },
    // keys of an unrotated part and a rotated one, joined again after the rotation
    { "deepseek2",  "deepseek2", 0,   GGML_TYPE_F16 },
};

INSTANTIATE_TEST_SUITE_P(Depth, DeepUpdate, testing::ValuesIn(k_shift_cases), test_names::param_name);

// Sequences copied from one another in the deepest mamba: every block's states are gathered and
// written back in one graph.
TEST(DeepUpdate, TheStateCopyOfTheDeepestMambaFitsItsGraph) {
    tiny_arch_config cfg = config_for("mamba", nullptr);
    cfg.n_layer = deepest(cfg);
    ASSERT_GT(cfg.n_layer, 32u);
    auto m = load(cfg);
    ASSERT_NE(m->model, nullptr) << m->log.text;
    log_capture log;
    context_ptr ctx = new_context(m->model.get(), params_for("mamba", 128, 4));
    ASSERT_NE(ctx, nullptr) << cfg.n_layer << " blocks\n" << log.text;

    const std::vector<llama_token> tokens = prompt_tokens(9, cfg.n_vocab);
    token_batch prompt = sequence_batch(std::vector<llama_token>(tokens.begin(), tokens.end() - 1), 0, 0, false);
    ASSERT_EQ(llama_decode(ctx.get(), prompt.view()), 0) << log.text;
    for (llama_seq_id seq = 1; seq < 4; ++seq) {
        llama_kv_cache_seq_cp(ctx.get(), 0, seq, -1, -1);
    }
    ASSERT_EQ(llama_kv_cache_update_internal(*ctx), 0) << cfg.n_layer << " blocks\n" << log.text;

    token_batch next = sequence_batch({ tokens.back() }, 8, 3, true);
    ASSERT_EQ(llama_decode(ctx.get(), next.view()), 0) << log.text;
    EXPECT_TRUE(all_finite(output_rows(ctx.get(), 1, false)));
}

// The expert architectures (and llama, which may have experts) with LLAMA_MAX_EXPERTS experts,
// all of them used: the weighted sum takes two entries per used expert.
class MostExperts : public testing::TestWithParam<const char *> {};

TEST_P(MostExperts, TheBoundCoversTheGraphAndItDecodes) {
    const std::string arch = GetParam();
    tiny_arch_config cfg = config_for(arch, [](tiny_arch_config & t) {
        t.n_layer       = 4;
        t.n_expert      = LLAMA_MAX_EXPERTS;
        t.n_expert_used = LLAMA_MAX_EXPERTS;
        t.n_ff          = 2 * LLAMA_MAX_EXPERTS; // the experts' widths some files derive from it stay whole
    });
    auto m = load(cfg);
    ASSERT_NE(m->model, nullptr) << m->log.text;
    ASSERT_EQ(m->model->hparams.n_expert_used, (uint32_t) LLAMA_MAX_EXPERTS);
    log_capture log;
    context_ptr ctx = new_context(m->model.get(), params_for(arch));
    ASSERT_NE(ctx, nullptr) << log.text;

    llama_token t = 1;
    const ggml_cgraph * graph = llama_build_graph(*ctx, llama_batch_get_one(&t, 8, 0, 0), true);
    EXPECT_LE(graph->n_nodes + graph->n_leafs, llm_graph_nodes_bound(*m->model));

    token_batch batch = sequence_batch(prompt_tokens(8, cfg.n_vocab), 0, 0, true);
    ASSERT_EQ(llama_decode(ctx.get(), batch.view()), 0) << log.text;
    EXPECT_TRUE(all_finite(output_rows(ctx.get(), 8, false)));
}

INSTANTIATE_TEST_SUITE_P(Experts, MostExperts,
                         testing::Values("llama", "grok", "qwen2moe", "dbrx", "arctic", "deepseek2"),
                         test_names::param_name);

} // namespace
