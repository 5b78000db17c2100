// The constants some builders put into their graphs, read from the built graph's operation
// parameters: grok's embedding and logit multipliers and its soft-capped attention scores,
// deepseek2's YaRN corrections of the rotation and the attention scale, the rotation factors phi3
// picks by the context length per sequence, and command-r's logit scale (also end to end: the
// logits are exactly 1/16 of the unscaled model's).
#include "abs-diff.h"
#include "arch_support.h"
#include "test-names.h"

#include "graph/llm-build-context.h"
#include "runtime/llama-context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace arch_test;
using namespace runtime_test;

namespace {

// Reads one 4-byte slot of op_params as a float. The array holds 32-bit integers, so slot counts
// in units of 4 bytes (slot 6 starts at byte 24), and memcpy takes the bits over unchanged where a
// cast of the integer would convert its value.
float float_param(const ggml_tensor * t, int slot) {
    float f;
    memcpy(&f, (const char *) t->op_params + slot * sizeof(int32_t), sizeof(f));
    return f;
}

// The name and the operation must both match. A null result is also an answer: the command-r test
// uses it to show that no scale node carries the name result_output.
ggml_tensor * find_node(const ggml_cgraph * graph, const char * name, ggml_op op) {
    for (int i = 0; i < graph->n_nodes; ++i) {
        if (strcmp(graph->nodes[i]->name, name) == 0 && graph->nodes[i]->op == op) {
            return graph->nodes[i];
        }
    }
    return nullptr;
}

// The first node of the operation that reads src as its first operand.
ggml_tensor * consumer(const ggml_cgraph * graph, const ggml_tensor * src, ggml_op op) {
    // Operands are compared by address, so a chain of these calls proves that each step reads the
    // direct result of the one before. A view or reshape placed in between would end the chain
    // with null.
    for (int i = 0; i < graph->n_nodes; ++i) {
        if (graph->nodes[i]->op == op && graph->nodes[i]->src[0] == src) {
            return graph->nodes[i];
        }
    }
    return nullptr;
}

// Builds the graph without running it. The batch claims 8 tokens over storage for one, so it may
// only give the graph its shape and must not be decoded; the token is static so that the pointer
// stays valid after the return.
ggml_cgraph * worst_case_graph(llama_context * ctx) {
    static llama_token token = 1;
    return llama_build_graph(*ctx, llama_batch_get_one(&token, 8, 0, 0), true);
}

// Members are destroyed in reverse order, so the context is freed before the model it was created
// from. Keep model declared first.
struct built {
    std::unique_ptr<loaded_model> model;
    context_ptr                   ctx{ nullptr, llama_free };
};

// Loads the tiny model and opens a context on it, with params applied last so that it can override
// the defaults. ASSERT macros cannot be used in a function that returns a value, so a failure is
// recorded and ctx stays null: callers must check ctx before using it.
built context_of(const tiny_arch_config & cfg, const std::function<void(llama_context_params &)> & params = nullptr) {
    built b;
    b.model = load(cfg);
    EXPECT_NE(b.model->model, nullptr) << b.model->log.text;
    if (b.model->model) {
        llama_context_params p = params_for(cfg.arch);
        if (params) {
            params(p);
        }
        b.ctx = new_context(b.model->model.get(), p);
        EXPECT_NE(b.ctx, nullptr) << b.model->log.text;
    }
    return b;
}

TEST(ArchConstants, GrokScalesEmbeddingsAndLogitsAndCapsItsScores) {
    tiny_arch_config cfg;
    cfg.arch = "grok";
    // Flash attention is requested on purpose, so that the next check shows the context turning it
    // off.
    built b = context_of(cfg, [](llama_context_params & p) { p.flash_attn = true; });
    ASSERT_NE(b.ctx, nullptr);
    EXPECT_FALSE(b.ctx->cparams.flash_attn); // the soft cap needs the soft-max path
    ggml_cgraph * graph = worst_case_graph(b.ctx.get());

    const ggml_tensor * embd = ggml_graph_get_tensor(graph, "inp_embd");
    ASSERT_NE(embd, nullptr);
    const ggml_tensor * scaled = consumer(graph, embd, GGML_OP_SCALE);
    ASSERT_NE(scaled, nullptr);
    EXPECT_EQ(float_param(scaled, 0), sqrtf(6144.0f)); // the float nearest sqrt(6144), 78.383675

    const ggml_tensor * logits = find_node(graph, "result_output", GGML_OP_SCALE);
    ASSERT_NE(logits, nullptr);
    EXPECT_EQ(float_param(logits, 0), 0.57735026f);

    // 30 tanh(kq / (30 sqrt(128)))
    const ggml_tensor * kq = find_node(graph, "kq-0", GGML_OP_MUL_MAT);
    ASSERT_NE(kq, nullptr);
    const ggml_tensor * down = consumer(graph, kq, GGML_OP_SCALE);
    ASSERT_NE(down, nullptr);
    // 30 x sqrt(128) is 30 x 11.3137085 = 339.41125, and its inverse is 0.0029462783: both
    // divisions are folded into one scale node.
    EXPECT_EQ(float_param(down, 0), 0.0029462783f);
    const ggml_tensor * tanh = consumer(graph, down, GGML_OP_UNARY);
    ASSERT_NE(tanh, nullptr);
    // GGML_OP_UNARY covers many functions, so the operation alone does not prove that this node is
    // a tanh.
    EXPECT_EQ(ggml_get_unary_op(tanh), GGML_UNARY_OP_TANH);
    const ggml_tensor * up = consumer(graph, tanh, GGML_OP_SCALE);
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(float_param(up, 0), 30.0f);
}

TEST(ArchConstants, Deepseek2CorrectsRotationAndScaleForTheFrequencyScale) {
    tiny_arch_config cfg;
    cfg.arch = "deepseek2";
    cfg.n_layer = 3;
    cfg.yarn_log_mul = 0.1f;
    built b = context_of(cfg, [](llama_context_params & p) { p.rope_freq_scale = 0.25f; });
    ASSERT_NE(b.ctx, nullptr);
    ggml_cgraph * graph = worst_case_graph(b.ctx.get());

    // The frequency scale of 0.25 stretches the context by 1 / 0.25 = 4, and ln 4 = 1.386294. With
    // the log multiplier of 0.1 the correction is 1.1386294; its inverse is the 0.87825 expected
    // of the rotation below.
    const double attn_factor = b.ctx->cparams.yarn_attn_factor;
    const double mscale = attn_factor * (1.0 + 0.1 * std::log(4.0));
    for (const char * name : { "q_pe-0", "k_pe-0" }) {
        const ggml_tensor * rope = find_node(graph, name, GGML_OP_ROPE);
        ASSERT_NE(rope, nullptr) << name;
        EXPECT_EQ(float_param(rope, 6), 0.25f) << name; // the frequency scale itself
        // Slot 8 of a rotation holds its attention factor. The literal pins the number
        // independently of the formula, which the next line then checks more tightly.
        EXPECT_NEAR(float_param(rope, 8), 0.87825, 1e-5) << name;
        EXPECT_NEAR(float_param(rope, 8), 1.0 / (1.0 + 0.1 * std::log(4.0)), 1e-6) << name;
    }
    const ggml_tensor * soft_max = find_node(graph, "kq_soft_max_ext-0", GGML_OP_SOFT_MAX);
    ASSERT_NE(soft_max, nullptr);
    // Slot 0 of the soft-max is the factor on the scores. For an attention factor of 1 it is
    // 1.1386294 squared over 4, about 0.32412.
    EXPECT_NEAR(float_param(soft_max, 0), mscale * mscale / std::sqrt(16.0), 1e-6); // 16-wide key heads
}

struct phi3_case {
    const char * name;
    uint32_t     n_seq;
    const char * factors;
};

TEST_ROW_NAME(phi3_case, name)

class Phi3Factors : public testing::TestWithParam<phi3_case> {};

// 256 cells over a trained (and original) context of 128
TEST_P(Phi3Factors, TheContextPerSequencePicksTheSet) {
    tiny_arch_config cfg;
    cfg.arch = "phi3";
    const uint32_t n_seq = GetParam().n_seq;
    built b = context_of(cfg, [&](llama_context_params & p) {
        p.n_ctx = p.n_batch = p.n_ubatch = 256;
        p.n_seq_max = n_seq;
    });
    ASSERT_NE(b.ctx, nullptr);
    // 128 is the threshold the two rows are built around; with another value they would no longer
    // fall on either side of it.
    ASSERT_EQ(b.ctx->cparams.n_yarn_orig_ctx, 128u);
    ggml_cgraph * graph = worst_case_graph(b.ctx.get());
    int n_rope = 0;
    for (int i = 0; i < graph->n_nodes; ++i) {
        const ggml_tensor * node = graph->nodes[i];
        if (node->op == GGML_OP_ROPE) {
            // The third operand of a rotation is its optional tensor of frequency factors, null
            // for a plain rotation.
            ASSERT_NE(node->src[2], nullptr) << node->name;
            EXPECT_STREQ(node->src[2]->name, GetParam().factors) << node->name;
            ++n_rope;
        }
    }
    // One rotation for the queries and one for the keys of each block. The count also keeps the
    // loop from passing without having met a rotation.
    EXPECT_EQ(n_rope, 2 * (int) cfg.n_layer);
}

// One sequence gets 256 / 1 = 256 cells, more than 128, and takes the long factors. Two get 256 /
// 2 = 128 each, which does not exceed 128, so the second row also pins the boundary to the short
// set.
const phi3_case k_phi3[] = {
    { "one_sequence_long", 1, "rope_factors_long.weight" },
    { "two_sequences_short", 2, "rope_factors_short.weight" },
};

INSTANTIATE_TEST_SUITE_P(Contexts, Phi3Factors, testing::ValuesIn(k_phi3), test_names::param_name);

TEST(ArchConstants, CommandRLogitsAreScaledByTheModelsLogitScale) {
    // rows[0] comes from the model with the scale, rows[1] from the one without. The
    // configurations differ in nothing else, and the comparison needs both models to carry the
    // same weights.
    std::vector<std::vector<float>> rows[2];
    const float scales[2] = { 0.0625f, 0.0f };
    const std::vector<llama_token> tokens = prompt_tokens(12, 32, 3);
    for (int i = 0; i < 2; ++i) {
        tiny_arch_config cfg;
        cfg.arch = "command-r";
        cfg.logit_scale = scales[i];
        built b = context_of(cfg);
        ASSERT_NE(b.ctx, nullptr);
        ggml_cgraph * graph = worst_case_graph(b.ctx.get());
        const ggml_tensor * scaled = find_node(graph, "result_output", GGML_OP_SCALE);
        if (scales[i] != 0.0f) {
            ASSERT_NE(scaled, nullptr);
            EXPECT_EQ(float_param(scaled, 0), 0.0625f);
        } else {
            EXPECT_EQ(scaled, nullptr) << "a logit scale of 0 leaves the logits alone";
        }
        token_batch batch = sequence_batch(tokens, 0, 0, true);
        ASSERT_EQ(llama_decode(b.ctx.get(), batch.view()), 0) << b.model->log.text;
        rows[i] = output_rows(b.ctx.get(), (int32_t) tokens.size(), false);
    }
    double worst = 0.0, scale = 0.0;
    for (size_t r = 0; r < tokens.size(); ++r) {
        for (size_t v = 0; v < rows[1][r].size(); ++v) {
            // Dividing by 16 is the same as multiplying by 0.0625: an unscaled logit of 8 must
            // come out as 0.5.
            worst = std::max(worst, abs_diff(rows[0][r][v], rows[1][r][v] / 16.0f));
            scale = std::max(scale, (double) std::fabs(rows[1][r][v]));
        }
    }
    // Logits near zero would agree under any scale, so the reference has to be of a useful size
    // first.
    ASSERT_GT(scale, 0.1);
    EXPECT_LE(worst, 1e-6 * scale); // a power of two scales without rounding
}

} // namespace
