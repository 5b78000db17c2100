// A tiny MPT model for the engine's and the adapter's tests: fixed-seed weights, the "ggml" file
// holding them, and the double-precision forward pass of the model's definition (ALiBi, clamp).
#pragma once

#include "gpt-test-files.h"

namespace gpt_test {

namespace mpt_dims {
// Six heads: the ALiBi slopes of heads 4 and 5 come from the second rule.
constexpr int k_vocab = 40, k_seq = 16, k_model = 96, k_heads = 6, k_layers = 2;
constexpr float k_bias_max = 8.0f;

} // namespace mpt_dims

struct mpt_weights {
    int32_t ftype = 0;
    float   clip  = 0.0f;
    std::vector<float> norm_f;
    weight wte;
    struct layer {
        std::vector<float> norm_1, norm_2;
        weight wqkv, out, up, down;
    };
    std::vector<layer> layers;
};

mpt_weights make_mpt_weights(stored as, uint32_t seed, float clip);

bytes mpt_file(const mpt_weights & m);

// Every position's logits of a causal pass over `ids` from position 0.
std::vector<vec> mpt_reference_logits(const mpt_weights & m, const std::vector<int32_t> & ids);

} // namespace gpt_test
