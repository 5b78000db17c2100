// Files and batches no graph can be built from are refused with a message and the failure value (a
// model that does not load, a context that is not created, a decode that returns -1), never an
// abort: a fused projection without its bias, grouped key/value heads where the graph needs one per
// head (also mpt's Q/K norms, sized for every head), a mamba whose inner size is not twice its
// width, head sizes and rotation widths the operations cannot take (the cache shift's rotation of
// every key head too, where the block rotates another width), a model without blocks or deeper than
// a graph holds, rotation values that make every angle NaN (a frequency base or scale that is not
// positive, an infinite attention factor), a factor of activations or scores that is not finite
// (mpt's ALiBi bias, command-r's logit scale, deepseek2's expert weight scale and YaRN multiplier),
// a dbrx projection clamp that is not positive, a weight of two or more dimensions that the graph
// reads element by element (mamba's convolution and state decay, stablelm's per-head norms, the
// token-type rows) stored in another type than f32; pooled embeddings of sequence ids beyond the
// batch, causal attention asked of an encoder (by the caller or by the file), positions past a
// model's learned position rows. A CLS-pooled sequence whose first token is not in the batch gets
// no embedding rather than another sequence's row.
#include "arch_support.h"
#include "graph/arch/llm-builders.h"
#include "graph/llm-build-context.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace arch_test;
using namespace runtime_test;

namespace {

bool contains(const std::string & text, const std::string & what) {
    return text.find(what) != std::string::npos;
}

void set_u32(tiny_gguf & g, const std::string & key, uint32_t v) {
    gguf_set_val_u32(g.meta, key.c_str(), v);
}

void set_f32(tiny_gguf & g, const std::string & key, float v) {
    gguf_set_val_f32(g.meta, key.c_str(), v);
}

void set_type(tiny_gguf & g, const char * name, ggml_type type) {
    tiny_tensor * t = g.find(name);
    ASSERT_NE(t, nullptr) << name;
    t->type = type;
}

// n_head_kv key/value heads of 8 values: the head count and the K and V projections (and biases)
void group_kv_heads(tiny_gguf & g, const std::string & arch, uint32_t n_head_kv) {
    set_u32(g, arch + ".attention.head_count_kv", n_head_kv);
    for (tiny_tensor & t : g.tensors) {
        const bool k_or_v = t.name.find(".attn_k.") != std::string::npos || t.name.find(".attn_v.") != std::string::npos;
        if (k_or_v) {
            t.ne.back() = 8 * n_head_kv;
        }
    }
}

struct refusal_case {
    const char *                             name;
    const char *                             arch;
    std::function<void(tiny_arch_config &)>  config;
    std::function<void(tiny_gguf &)>         edit;
    const char *                             message;
};

TEST_ROW_NAME(refusal_case, name)

class ArchRefusal : public testing::TestWithParam<refusal_case> {};

TEST_P(ArchRefusal, TheFileIsRefusedWithAMessage) {
    const refusal_case & c = GetParam();
    const tiny_arch_config cfg = config_for(c.arch, c.config);
    auto m = load(cfg, c.edit);
    if (m->model) {
        log_capture log;
        context_ptr ctx = new_context(m->model.get(), params_for(cfg.arch));
        EXPECT_EQ(ctx, nullptr);
        EXPECT_TRUE(contains(log.text, c.message)) << log.text;
    } else {
        EXPECT_TRUE(contains(m->log.text, c.message)) << m->log.text;
    }
}

const refusal_case k_refusals[] = {
    { "phi2_fused_projection_without_bias", "phi2", nullptr,
      [](tiny_gguf & g) { g.remove("blk.1.attn_qkv.bias"); },
      "block 1 has a fused Q/K/V projection without its bias" },
    { "qwen_grouped_kv", "qwen", nullptr, [](tiny_gguf & g) { set_u32(g, "qwen.attention.head_count_kv", 2); },
      "as many key/value heads as heads (2, 4)" },
    { "deepseek2_grouped_kv", "deepseek2", [](tiny_arch_config & c) { c.n_layer = 3; },
      [](tiny_gguf & g) { set_u32(g, "deepseek2.attention.head_count_kv", 2); },
      "as many key/value heads as heads (2, 4)" },
    { "bert_grouped_kv", "bert", nullptr, [](tiny_gguf & g) { group_kv_heads(g, "bert", 2); },
      "as many key/value heads as heads (2, 4)" },
    { "bert_causal_attention_in_the_file", "bert", nullptr,
      [](tiny_gguf & g) {
          gguf_set_val_bool(g.meta, "bert.attention.causal", true);
          set_u32(g, "bert.pooling_type", LLAMA_POOLING_TYPE_NONE); // a pooled one is refused before the graph
      },
      "an encoder attends over its batch, but the file asks for causal attention" },
    { "mpt_qk_norms_with_grouped_kv", "mpt", nullptr, nullptr, "block 0's K norm has 32 values for 16-wide rows" },
    { "mamba_inner_not_twice_the_width", "mamba", [](tiny_arch_config & c) { c.d_inner = 48; }, nullptr,
      "inner size 48 is not twice its embedding length 32" },
    { "starcoder2_value_head_not_key_head", "starcoder2", [](tiny_arch_config & c) { c.head_v = 4; }, nullptr,
      "V head size 4 differs from K head size 8" },
    { "phi3_rotation_wider_than_the_head", "phi3", [](tiny_arch_config & c) { c.n_rot = 16; }, nullptr,
      "a rotation of 16 values does not fit heads of 8" },
    { "codeshell_partial_rotation", "codeshell", [](tiny_arch_config & c) { c.n_rot = 4; }, nullptr,
      "head size 8 differs from the rotation width 4" },
    { "stablelm_odd_rotation", "stablelm", [](tiny_arch_config & c) { c.n_rot = 3; }, nullptr,
      "a rotation of 3 values does not fit heads of 8" },
    // a cache shift rotates n_rot values of every key head, whatever the block itself rotates
    { "gemma_shift_rotation_wider_than_the_key_head", "gemma", [](tiny_arch_config & c) { c.n_rot = 16; }, nullptr,
      "a cache shift rotates 16 values of each 8-wide key head" },
    { "gemma_odd_shift_rotation", "gemma", [](tiny_arch_config & c) { c.n_rot = 5; }, nullptr,
      "a cache shift rotates 5 values of each 8-wide key head" },
    // rotation values whose angles are NaN: every attention weight would be dropped
    { "llama_zero_frequency_base", "llama", nullptr, [](tiny_gguf & g) { set_f32(g, "llama.rope.freq_base", 0.0f); },
      "RoPE frequency base 0 must be positive and finite" },
    { "qwen2_nan_frequency_base", "qwen2", nullptr, [](tiny_gguf & g) { set_f32(g, "qwen2.rope.freq_base", NAN); },
      "RoPE frequency base nan must be positive and finite" },
    { "orion_negative_frequency_base", "orion", nullptr,
      [](tiny_gguf & g) { set_f32(g, "orion.rope.freq_base", -1.0f); }, "RoPE frequency base -1 must be" },
    { "phi2_nan_scaling_factor", "phi2", nullptr, [](tiny_gguf & g) { set_f32(g, "phi2.rope.scaling.factor", NAN); },
      "RoPE frequency scale nan (1 / the scaling factor) must be positive and finite" },
    { "gptneox_subnormal_scaling_factor", "gptneox", nullptr,
      [](tiny_gguf & g) { set_f32(g, "gptneox.rope.scale_linear", 1e-40f); }, "RoPE frequency scale inf" },
    { "deepseek2_infinite_scaling_factor", "deepseek2", nullptr, [](tiny_gguf & g) { set_f32(g, "deepseek2.rope.scaling.factor", INFINITY); }, "RoPE frequency scale 0" },
    { "falcon_infinite_attention_factor", "falcon", nullptr,
      [](tiny_gguf & g) { set_f32(g, "falcon.rope.scaling.attn_factor", INFINITY); },
      "RoPE attention factor inf must be finite" },
    { "stablelm_deeper_than_a_graph_holds", "stablelm", [](tiny_arch_config & c) { c.n_layer = 128; }, nullptr,
      "model of 128 blocks needs up to" },
    // no block to select the output rows the decode step fills
    { "gpt2_without_blocks", "gpt2", [](tiny_arch_config & c) { c.n_layer = 0; }, nullptr, "gpt2 model has no blocks" },
    { "mamba_without_blocks", "mamba", [](tiny_arch_config & c) { c.n_layer = 0; }, nullptr, "mamba model has no blocks" },
    { "baichuan_unknown_size_class", "baichuan", nullptr, nullptr, "has no graph (7B or 13B)" },
    { "dbrx_nan_projection_clamp", "dbrx", nullptr,
      [](tiny_gguf & g) { gguf_set_val_f32(g.meta, "dbrx.attention.clamp_kqv", NAN); },
      "invalid dbrx.attention.clamp_kqv: nan: the projection clamp must be positive" },
    { "dbrx_zero_projection_clamp", "dbrx", [](tiny_arch_config & c) { c.clamp_kqv = 0.0f; },
      [](tiny_gguf & g) { gguf_set_val_f32(g.meta, "dbrx.attention.clamp_kqv", 0.0f); },
      "invalid dbrx.attention.clamp_kqv: 0" },
    // factors of activations or scores that make every logit NaN
    { "mpt_nan_alibi_bias", "mpt", [](tiny_arch_config & c) { c.max_alibi_bias = NAN; }, nullptr,
      "invalid mpt.attention.max_alibi_bias: nan: the value must be finite" },
    { "mpt_infinite_alibi_bias", "mpt", [](tiny_arch_config & c) { c.max_alibi_bias = INFINITY; }, nullptr,
      "invalid mpt.attention.max_alibi_bias: inf" },
    { "command_r_nan_logit_scale", "command-r", [](tiny_arch_config & c) { c.logit_scale = NAN; }, nullptr,
      "invalid command-r.logit_scale: nan: the value must be finite" },
    { "deepseek2_nan_expert_weights_scale", "deepseek2", [](tiny_arch_config & c) { c.expert_weights_scale = NAN; },
      nullptr, "invalid deepseek2.expert_weights_scale: nan" },
    { "deepseek2_infinite_yarn_log_multiplier", "deepseek2", [](tiny_arch_config & c) { c.yarn_log_mul = INFINITY; },
      nullptr, "invalid deepseek2.rope.scaling.yarn_log_multiplier: inf" },
    // weights wider than one row that the graph adds, multiplies or convolves element by element
    { "mamba_f16_convolution", "mamba", nullptr, [](tiny_gguf & g) { set_type(g, "blk.1.ssm_conv1d.weight", GGML_TYPE_F16); },
      "tensor 'blk.1.ssm_conv1d.weight' has type f16; the graph reads it element by element, so it must be f32" },
    { "mamba_f16_state_decay", "mamba", nullptr, [](tiny_gguf & g) { set_type(g, "blk.0.ssm_a", GGML_TYPE_F16); },
      "tensor 'blk.0.ssm_a' has type f16" },
    { "stablelm_f16_head_norms", "stablelm", nullptr, [](tiny_gguf & g) { set_type(g, "blk.0.attn_k_norm.weight", GGML_TYPE_F16); },
      "tensor 'blk.0.attn_k_norm.weight' has type f16" },
    { "bert_q8_token_types", "bert", [](tiny_arch_config & c) { c.n_embd = 64; },
      [](tiny_gguf & g) { set_type(g, "token_types.weight", GGML_TYPE_Q8_0); }, "tensor 'token_types.weight' has type q8_0" },
};

INSTANTIATE_TEST_SUITE_P(Files, ArchRefusal, testing::ValuesIn(k_refusals), test_names::param_name);

// The rotation values checked are the context's: a caller's frequency base stands in for a file's
// unusable one.
TEST(ArchRotation, ACallersFrequencyBaseReplacesTheFilesNaN) {
    tiny_arch_config cfg;
    auto m = load(cfg, [](tiny_gguf & g) { set_f32(g, "llama.rope.freq_base", NAN); });
    ASSERT_NE(m->model, nullptr) << m->log.text;
    llama_context_params p = params_for(cfg.arch);
    p.rope_freq_base = 5000.0f;
    context_ptr ctx = new_context(m->model.get(), p);
    ASSERT_NE(ctx, nullptr) << m->log.text;
    token_batch batch = sequence_batch(prompt_tokens(4, cfg.n_vocab), 0, 0, true);
    ASSERT_EQ(llama_decode(ctx.get(), batch.view()), 0) << m->log.text;
    EXPECT_TRUE(all_finite(output_rows(ctx.get(), 4, false)));
}

// The depth checked before the first build covers what the worst-case graph really holds, nodes
// and leaves (the scheduler keeps a slot for each), for every architecture with its optional
// tensors and a control vector where it adds one.
TEST(ArchDepth, TheCheckedBoundCoversEveryWorstCaseGraph) {
    for (int i = 0; i < k_tiny_arch_count; ++i) {
        const std::string arch = k_tiny_archs[i];
        const tiny_arch_config cfg = config_for(arch, [&](tiny_arch_config & c) {
            c.n_layer = 32; // a size class baichuan has a graph for
            if (arch == "mpt") {
                c.n_head_kv = c.n_head; // its Q/K norms take no grouped heads
            }
        });
        auto m = load(cfg);
        ASSERT_NE(m->model, nullptr) << arch << m->log.text;
        context_ptr ctx = new_context(m->model.get(), params_for(arch));
        ASSERT_NE(ctx, nullptr) << arch << m->log.text;
        const std::vector<float> directions((size_t) cfg.n_embd * cfg.n_layer, 0.25f);
        ASSERT_EQ(llama_control_vector_apply(ctx.get(), directions.data(), directions.size(), (int32_t) cfg.n_embd, 1,
                                             (int32_t) cfg.n_layer),
                  0)
            << arch;
        llama_token t = 1;
        const ggml_cgraph * graph = llama_build_graph(*ctx, llama_batch_get_one(&t, 8, 0, 0), true);
        EXPECT_LE(graph->n_nodes + graph->n_leafs, llm_graph_nodes_bound(*m->model)) << arch;
    }
}

// Past the 2048 nodes its graph was once limited to: sized like every other graph.
TEST(ArchDepth, AStablelmOfNinetySixBlocksDecodes) {
    tiny_arch_config cfg;
    cfg.arch    = "stablelm";
    cfg.n_layer = 96;
    auto m = load(cfg);
    ASSERT_NE(m->model, nullptr) << m->log.text;
    context_ptr ctx = new_context(m->model.get(), params_for(cfg.arch));
    ASSERT_NE(ctx, nullptr) << m->log.text;
    token_batch batch = sequence_batch(prompt_tokens(4, cfg.n_vocab), 0, 0, true);
    ASSERT_EQ(llama_decode(ctx.get(), batch.view()), 0) << m->log.text;
    EXPECT_TRUE(all_finite(output_rows(ctx.get(), 4, false)));
}

// A context may hold more cells than a model has learned position rows (its trained context); a
// batch that reaches past the rows is refused, with positions given per token or as a start and
// a step, and the positions within them still decode.
TEST(ArchLearnedPositions, BatchesPastTheTrainedContextAreRefused) {
    for (const char * arch : { "gpt2", "starcoder", "mpt", "bert" }) {
        tiny_arch_config cfg;
        cfg.arch      = arch;
        cfg.n_ctx     = 16;
        cfg.n_head_kv = cfg.n_head; // mpt's Q/K norms take no grouped heads
        auto m = load(cfg);
        ASSERT_NE(m->model, nullptr) << arch << m->log.text;
        context_ptr ctx = new_context(m->model.get(), params_for(arch, 64));
        ASSERT_NE(ctx, nullptr) << arch << m->log.text;
        std::vector<llama_token> tokens = prompt_tokens(4, cfg.n_vocab);
        {
            token_batch batch = sequence_batch(tokens, 14, 0, true);
            log_capture log;
            EXPECT_EQ(llama_decode(ctx.get(), batch.view()), -1) << arch;
            EXPECT_TRUE(contains(log.text, "position 16 at batch position 2 is past the model's 16 learned positions"))
                << log.text;
        }
        {
            log_capture log;
            EXPECT_EQ(llama_decode(ctx.get(), llama_batch_get_one(tokens.data(), 4, 13, 0)), -1) << arch;
            EXPECT_TRUE(contains(log.text, "position 16 at batch position 3 is past")) << log.text;
        }
        token_batch batch = sequence_batch(tokens, 12, 0, true);
        EXPECT_EQ(llama_decode(ctx.get(), batch.view()), 0) << arch << m->log.text;
    }
}

class EncoderBatch : public testing::Test {
protected:
    void SetUp() override {
        tiny_arch_config cfg;
        cfg.arch = "bert";
        model_ = load(cfg);
        ASSERT_NE(model_->model, nullptr) << model_->log.text;
    }

    context_ptr context(enum llama_pooling_type pooling, bool embeddings = true) {
        llama_context_params p = params_for("bert", 64, 8);
        p.pooling_type = pooling;
        p.embeddings   = embeddings;
        context_ptr ctx = new_context(model_->model.get(), p);
        EXPECT_NE(ctx, nullptr) << model_->log.text;
        return ctx;
    }

    std::unique_ptr<loaded_model> model_;
};

// The graph pools whether or not the embeddings flag is on (the pooled rows are kept by
// sequence, outside the output buffer), so the limit holds for both.
TEST_F(EncoderBatch, PooledSequenceIdsBeyondTheBatchAreRefused) {
    for (enum llama_pooling_type pooling : { LLAMA_POOLING_TYPE_MEAN, LLAMA_POOLING_TYPE_CLS }) {
        for (const bool embeddings : { true, false }) {
            context_ptr ctx = context(pooling, embeddings);
            ASSERT_NE(ctx, nullptr);
            token_batch batch;
            batch.add(1, 0, { 0 }, true);
            batch.add(2, 1, { 0 }, true);
            batch.add(3, 0, { 5 }, true); // a sequence id the context takes, but not this batch's rows
            log_capture log;
            EXPECT_EQ(llama_decode(ctx.get(), batch.view()), -1) << pooling << " embeddings " << embeddings;
            EXPECT_TRUE(contains(log.text, "seq_id 5 at batch position 2 is outside [0, 3)")) << log.text;
        }
    }
}

TEST_F(EncoderBatch, CausalAttentionIsRefused) {
    context_ptr ctx = context(LLAMA_POOLING_TYPE_MEAN);
    ASSERT_NE(ctx, nullptr);
    llama_set_causal_attn(ctx.get(), true);
    token_batch batch = sequence_batch(prompt_tokens(4, 32), 0, 0, true);
    log_capture log;
    EXPECT_EQ(llama_decode(ctx.get(), batch.view()), -1);
    EXPECT_TRUE(contains(log.text, "causal attention with embedding models is not supported")) << log.text;
}

TEST_F(EncoderBatch, ACLSPooledSequenceWithoutItsFirstTokenHasNoEmbedding) {
    context_ptr ctx = context(LLAMA_POOLING_TYPE_CLS);
    ASSERT_NE(ctx, nullptr);
    token_batch batch;
    for (int i = 0; i < 3; ++i) {
        batch.add(1 + i, i, { 0 }, true);
    }
    for (int i = 3; i < 5; ++i) {
        batch.add(1 + i, i, { 1 }, true); // sequence 1 continues: its position 0 is not here
    }
    ASSERT_EQ(llama_decode(ctx.get(), batch.view()), 0) << model_->log.text;
    EXPECT_NE(llama_get_embeddings_seq(ctx.get(), 0), nullptr);
    EXPECT_EQ(llama_get_embeddings_seq(ctx.get(), 1), nullptr);
}

} // namespace
