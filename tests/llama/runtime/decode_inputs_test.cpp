// What the decode step writes into a micro-batch graph's inputs: the causal mask with its padding
// rows and ALiBi distances, the non-causal masks (over the cells, and an encoder's over the
// batch), and the kept output rows. The graph is built and
// allocated as the decode step does, then the filler runs and the inputs are read back.
#include "runtime_fixture.h"

#include "../graph/arch_support.h"

#include "graph/llm-build-context.h"
#include "model/llama-model.h"
#include "runtime/llama-context.h"
#include "runtime/llama-decode-inputs.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace runtime_test;

namespace {

class DecodeInputs : public testing::Test {
protected:
    void SetUp() override {
        tiny_llama_config cfg = reference_config();
        cfg.n_layer = 1;
        write_reference_llama(g_, cfg);
        model_ = load_model(g_.write());
        ASSERT_NE(model_, nullptr);
        llama_context_params p = small_params(64);
        p.n_seq_max = 2;
        ctx_ = new_context(model_.get(), p);
        ASSERT_NE(ctx_, nullptr);
    }

    // Places the batch as the decode step does, builds, allocates and fills its graph.
    void fill(token_batch & tb, int32_t n_outputs) {
        llama_context & lctx = *ctx_;
        llama_batch b = tb.view();
        ASSERT_TRUE(llama_kv_cache_find_slot(lctx.kv_self, b));
        lctx.kv_self.n_kv = 32;
        lctx.n_outputs = n_outputs;
        ggml_backend_sched_reset(lctx.sched);
        ggml_cgraph * graph = llama_build_graph(lctx, b, false);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(lctx.sched, graph));
        llama_fill_inputs(lctx, b);
    }

    float mask(int32_t row, int32_t cell) const {
        const ggml_tensor * m = ctx_->inp_KQ_mask;
        return ((const float *) m->data)[row * m->ne[0] + cell];
    }

    std::vector<int32_t> out_ids() const {
        const ggml_tensor * t = ctx_->inp_out_ids;
        const int32_t * d = (const int32_t *) t->data;
        return std::vector<int32_t>(d, d + t->ne[0]);
    }

    tiny_gguf   g_;
    model_ptr   model_{ nullptr, llama_free_model };
    context_ptr ctx_{ nullptr, llama_free };
};

TEST_F(DecodeInputs, TheCausalMaskFollowsSequencesAndPositionsAndPadsWithMinusInfinity) {
    // tokens 0-2 in sequence 0 at positions 0-2, token 3 in sequence 1 at position 0, token 4 in
    // both at position 5
    token_batch tb;
    tb.add(1, 0, { 0 }, false);
    tb.add(2, 1, { 0 }, false);
    tb.add(3, 2, { 0 }, true);
    tb.add(4, 0, { 1 }, true);
    tb.add(5, 5, { 1, 0 }, true);
    fill(tb, 3);
    ASSERT_EQ(ctx_->inp_KQ_mask->ne[1], 32); // 5 rows padded to 32

    const float inf = INFINITY;
    const std::vector<std::vector<float>> want = {
        { 0, -inf, -inf, -inf, -inf },
        { 0, 0, -inf, -inf, -inf },
        { 0, 0, 0, -inf, -inf },
        { -inf, -inf, -inf, 0, -inf }, // sequence 1 at position 0: cell 4 is at position 5
        { -inf, -inf, -inf, 0, 0 },    // its first sequence is 1
    };
    for (int32_t j = 0; j < 5; ++j) {
        for (int32_t i = 0; i < 5; ++i) {
            EXPECT_EQ(mask(j, i), want[j][i]) << j << " " << i;
        }
        for (int32_t i = 5; i < 32; ++i) {
            EXPECT_EQ(mask(j, i), -inf) << "empty cell " << i;
        }
    }
    for (int32_t j = 5; j < 32; ++j) {
        for (int32_t i = 0; i < 32; ++i) {
            ASSERT_EQ(mask(j, i), -inf) << "padding row " << j;
        }
    }
    EXPECT_EQ(out_ids(), (std::vector<int32_t>{ 2, 3, 4 }));
}

TEST_F(DecodeInputs, AlibiMasksHoldMinusTheDistance) {
    model_->hparams.alibi_enabled = true; // the filler reads the flag only
    token_batch tb = sequence_batch({ 1, 2, 3, 4 }, 10, 0, true);
    fill(tb, 4);
    EXPECT_EQ(mask(3, 0), -3.0f);
    EXPECT_EQ(mask(3, 3), 0.0f);
    EXPECT_EQ(mask(2, 1), -1.0f);
    EXPECT_EQ(mask(1, 2), -INFINITY);
    EXPECT_EQ(out_ids(), (std::vector<int32_t>{ 0, 1, 2, 3 }));
    model_->hparams.alibi_enabled = false;
}

TEST_F(DecodeInputs, WithoutCausalAttentionEveryTokenOfTheSequenceIsVisible) {
    llama_set_causal_attn(ctx_.get(), false);
    token_batch tb;
    tb.add(1, 0, { 0 }, true);
    tb.add(2, 1, { 1 }, true);
    tb.add(3, 2, { 0 }, true);
    fill(tb, 3);
    EXPECT_EQ(mask(0, 2), 0.0f); // a later token of the same sequence
    EXPECT_EQ(mask(0, 1), -INFINITY);
    EXPECT_EQ(mask(1, 1), 0.0f);
    EXPECT_EQ(mask(2, 0), 0.0f);
    EXPECT_EQ(mask(2, 5), -INFINITY); // past the batch
}

TEST_F(DecodeInputs, WithoutCausalAttentionTheMaskFollowsTheCellsTheBatchWasPlacedIn) {
    // cells 0 to 2 hold another sequence; the batch lands in cells 3 to 5
    token_batch before;
    for (llama_pos p = 0; p < 3; ++p) {
        before.add(4, p, { 1 }, false);
    }
    llama_batch b = before.view();
    ASSERT_TRUE(llama_kv_cache_find_slot(ctx_->kv_self, b));
    ctx_->kv_self.head += 3;

    llama_set_causal_attn(ctx_.get(), false);
    token_batch tb;
    tb.add(1, 0, { 0 }, true);
    tb.add(2, 1, { 0 }, true);
    tb.add(3, 2, { 0 }, true);
    fill(tb, 3);
    for (int32_t row = 0; row < 3; ++row) {
        for (int32_t cell = 0; cell < 3; ++cell) {
            EXPECT_EQ(mask(row, cell), -INFINITY) << "row " << row << ", cell " << cell;
        }
        for (int32_t cell = 3; cell < 6; ++cell) {
            EXPECT_EQ(mask(row, cell), 0.0f) << "row " << row << ", cell " << cell;
        }
        EXPECT_EQ(mask(row, 6), -INFINITY) << "row " << row;
    }
}

TEST_F(DecodeInputs, OneOutputIsTheLastToken) {
    token_batch tb = sequence_batch({ 1, 2, 3 }, 0, 0, false);
    llama_batch b = tb.view();
    b.logits = nullptr;
    llama_context & lctx = *ctx_;
    ASSERT_TRUE(llama_kv_cache_find_slot(lctx.kv_self, b));
    lctx.kv_self.n_kv = 32;
    lctx.n_outputs = 1;
    ggml_backend_sched_reset(lctx.sched);
    ggml_cgraph * graph = llama_build_graph(lctx, b, false);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(lctx.sched, graph));
    llama_fill_inputs(lctx, b);
    EXPECT_EQ(out_ids(), (std::vector<int32_t>{ 2 }));
}

// An encoder keeps no cache: its mask is over the batch's own tokens, and a token sees every
// token that has the viewer's first sequence among its sequences, not only as its first.
TEST(DecodeInputsEncoder, TheMaskOverTheBatchFollowsEverySequenceOfTheSeenToken) {
    tiny_arch_config cfg;
    cfg.arch = "bert";
    const std::unique_ptr<arch_test::loaded_model> m = arch_test::load(cfg);
    ASSERT_NE(m->model, nullptr) << m->log.text;
    llama_context_params p = arch_test::params_for("bert", 64, 2);
    p.pooling_type = LLAMA_POOLING_TYPE_NONE;
    context_ptr ctx = new_context(m->model.get(), p);
    ASSERT_NE(ctx, nullptr) << m->log.text;

    token_batch tb;
    tb.add(1, 0, { 0 }, true);
    tb.add(2, 0, { 1 }, true);
    tb.add(3, 1, { 1, 0 }, true); // first in sequence 1, also in sequence 0
    tb.add(4, 2, { 0 }, true);
    llama_context & lctx = *ctx;
    const llama_batch b = tb.view();
    lctx.n_outputs = 4;
    ggml_backend_sched_reset(lctx.sched);
    ggml_cgraph * graph = llama_build_graph(lctx, b, false);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(lctx.sched, graph));
    llama_fill_inputs(lctx, b);

    const ggml_tensor * mask = lctx.inp_KQ_mask;
    ASSERT_NE(mask, nullptr);
    ASSERT_EQ(mask->ne[0], 4);
    const float inf = INFINITY;
    const std::vector<std::vector<float>> want = {
        { 0, -inf, 0, 0 },    // sequence 0 sees token 2 through its second sequence
        { -inf, 0, 0, -inf },
        { -inf, 0, 0, -inf }, // token 2 looks from its first sequence, 1
        { 0, -inf, 0, 0 },
    };
    for (int32_t j = 0; j < 4; ++j) {
        for (int32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(((const float *) mask->data)[j * mask->ne[0] + i], want[j][i]) << j << " " << i;
        }
    }
}

} // namespace
