// The expert feed-forward against its dense twin: a llama model whose experts are all copies of
// one dense feed-forward gives, whatever its router says, the logits of the dense model (the
// chosen experts' weights are normalised to a sum of 1), with F32 and with Q4_0 weights. Within
// 1e-5 of the largest logit: the two paths differ only in the rounding of that sum and of the
// weighted additions.
#include "../runtime/runtime_fixture.h"
#include "test-names.h"

#include <gtest/gtest.h>

using namespace runtime_test;

namespace {

constexpr uint32_t k_n_expert = 4;

// The reference llama model; with experts, each of k_n_expert experts of a block is a copy of
// the dense model's feed-forward, and the router's values come from router_seed.
model_ptr write_model(tiny_gguf & g, ggml_type type, bool experts, uint32_t router_seed) {
    tiny_llama_config cfg = reference_config(type);
    if (experts) {
        cfg.n_expert      = k_n_expert;
        cfg.n_expert_used = 2;
    }
    tiny_llama(g, cfg);
    set_reference_values(g, cfg.arch);
    for (tiny_tensor & t : g.tensors) {
        const size_t at = t.name.find("_exps.weight");
        if (at != std::string::npos) {
            const std::string dense = t.name.substr(0, at) + ".weight";
            const int64_t slab = t.ne[0] * t.ne[1];
            const uint32_t hash = tiny_name_hash(dense);
            for (uint32_t e = 0; e < k_n_expert; ++e) {
                for (int64_t i = 0; i < slab; ++i) {
                    t.values.push_back(tiny_value(hash, i));
                }
            }
        } else if (t.name.find("ffn_gate_inp") != std::string::npos) {
            t.seed = router_seed;
        }
    }
    return load_model(g.write());
}

std::vector<std::vector<float>> logits(llama_model * model, const std::vector<llama_token> & tokens) {
    context_ptr ctx = new_context(model, small_params());
    EXPECT_NE(ctx, nullptr);
    if (!ctx) {
        return {};
    }
    token_batch batch = sequence_batch(tokens, 0, 0, true);
    EXPECT_EQ(llama_decode(ctx.get(), batch.view()), 0);
    std::vector<std::vector<float>> rows;
    for (size_t i = 0; i < tokens.size(); ++i) {
        rows.push_back(logits_row(ctx.get(), (int32_t) i));
    }
    return rows;
}

struct weight_type {
    const char * name;
    ggml_type    type;
};

TEST_ROW_NAME(weight_type, name)

class Experts : public testing::TestWithParam<weight_type> {};

TEST_P(Experts, IdenticalExpertsGiveTheDenseLogitsWhateverTheRouter) {
    const ggml_type type = GetParam().type;
    tiny_gguf dense_file, first_file, second_file;
    model_ptr dense  = write_model(dense_file, type, false, 0);
    model_ptr first  = write_model(first_file, type, true, 0);
    model_ptr second = write_model(second_file, type, true, 9);
    ASSERT_NE(dense, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    const std::vector<llama_token> tokens = prompt_tokens(16, 16);
    const auto want = logits(dense.get(), tokens);
    ASSERT_EQ(want.size(), tokens.size());
    for (llama_model * model : { first.get(), second.get() }) {
        const auto got = logits(model, tokens);
        ASSERT_EQ(got.size(), want.size());
        double worst = 0.0, scale = 0.0;
        for (size_t i = 0; i < want.size(); ++i) {
            worst = std::max(worst, max_abs_diff(got[i], want[i]));
            scale = std::max(scale, max_abs(want[i]));
        }
        ASSERT_GT(scale, 0.1);
        EXPECT_LE(worst, 1e-5 * scale) << "largest logit " << scale;
    }
}

// quantised experts take the expert product's quantised kernels
const weight_type k_types[] = {
    { "f32", GGML_TYPE_F32 },
    { "q4_0", GGML_TYPE_Q4_0 },
};

INSTANTIATE_TEST_SUITE_P(Weights, Experts, testing::ValuesIn(k_types), test_names::param_name);

} // namespace
