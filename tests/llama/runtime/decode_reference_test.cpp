// The llama decoder end to end against a double-precision forward pass written from the file's
// dequantised weights: every logits row of a 40-token prompt, for each weight type, with flash
// attention on and off and an F16 or Q8_0 K cache.
//
// Tolerances are relative to the largest reference logit. F32 weights differ from the oracle
// by single-precision rounding and the F16 V cache (values rounded to 11 bits); a Q8_0 K cache
// rounds keys to 8 bits per block; F16 weights multiply half-precision activations; Q8_0 and
// Q4_0 weights multiply activations quantised to 8 bits per block of 32.
#include "runtime_fixture.h"
#include "test-names.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace runtime_test;

namespace {

struct reference_case {
    const char * name;
    ggml_type    weights;
    bool         flash_attn;
    ggml_type    type_k;
    double       tolerance; // of the largest |logit|
};

TEST_ROW_NAME(reference_case, name)

class DecodeReference : public testing::TestWithParam<reference_case> {};

TEST_P(DecodeReference, EveryRowOfA40TokenPromptMatchesTheDoublePrecisionPass) {
    const reference_case & c = GetParam();
    tiny_gguf g;
    write_reference_llama(g, reference_config(c.weights));
    log_capture log;
    model_ptr model = load_model(g.write());
    ASSERT_NE(model, nullptr) << log.text;

    llama_context_params p = small_params();
    p.flash_attn = c.flash_attn;
    p.type_k     = c.type_k;
    context_ptr ctx = new_context(model.get(), p);
    ASSERT_NE(ctx, nullptr) << log.text;

    const std::vector<llama_token> tokens = prompt_tokens(40, llama_n_vocab(model.get()));
    std::vector<llama_pos> positions(tokens.size());
    for (size_t i = 0; i < positions.size(); ++i) {
        positions[i] = (llama_pos) i;
    }
    token_batch batch = sequence_batch(tokens, 0, 0, true);
    ASSERT_EQ(llama_decode(ctx.get(), batch.view()), 0) << log.text;

    const reference_llama ref(model.get());
    const auto expected = ref.forward(tokens, positions);

    double scale = 0.0;
    const double worst = worst_logit_error(ctx.get(), expected, &scale);
    ASSERT_GT(scale, 0.1);
    EXPECT_LE(worst, c.tolerance * scale) << "largest logit " << scale;
}

const reference_case k_cases[] = {
    { "f32_weights_f32_k",      GGML_TYPE_F32,  false, GGML_TYPE_F32,  5e-4 },
    { "f32_weights",            GGML_TYPE_F32,  false, GGML_TYPE_F16,  5e-4 },
    { "f32_weights_flash",      GGML_TYPE_F32,  true,  GGML_TYPE_F16,  5e-4 },
    { "f32_weights_q8_k",       GGML_TYPE_F32,  false, GGML_TYPE_Q8_0, 2e-3 },
    { "f32_weights_q8_k_flash", GGML_TYPE_F32,  true,  GGML_TYPE_Q8_0, 2e-3 },
    { "f16_weights",            GGML_TYPE_F16,  false, GGML_TYPE_F16,  5e-4 },
    { "f16_weights_flash",      GGML_TYPE_F16,  true,  GGML_TYPE_F16,  5e-4 },
    { "q8_0_weights",           GGML_TYPE_Q8_0, false, GGML_TYPE_F16,  2e-2 },
    { "q8_0_weights_q8_k_flash", GGML_TYPE_Q8_0, true, GGML_TYPE_Q8_0, 2e-2 },
    { "q4_0_weights",           GGML_TYPE_Q4_0, false, GGML_TYPE_F16,  2e-2 },
    { "q4_0_weights_q8_k_flash", GGML_TYPE_Q4_0, true, GGML_TYPE_Q8_0, 2e-2 },
};

INSTANTIATE_TEST_SUITE_P(Weights, DecodeReference, testing::ValuesIn(k_cases),
                         test_names::param_name);

} // namespace
