// A tiny GPT-J model for the engines' and the adapter's tests: fixed-seed weights of any
// generation (format 100's transposed matrices too), the "ggml" file holding them, and the
// double-precision forward pass of the model's definition.
#pragma once

#include "gpt-test-files.h"

namespace gpt_test {

namespace gptj_dims {
// A head width of 32: the first generation multiplies 16-bit columns in steps of 32.
constexpr int k_vocab = 40, k_ctx = 16, k_embd = 64, k_head = 2, k_layer = 2, k_rot = 16;
} // namespace gptj_dims

struct gptj_weights {
    bool    first_generation = false;
    bool    fc_swapped       = false; // format 100: fc_in stored 4e x e, five matrices transposed
    int32_t ftype            = 0;
    int32_t qntvr            = 2; // the v2 files' block layout: 0 legacy, 1 newer; 2 in v3 files
    std::vector<float> ln_f_g, ln_f_b, lmh_b;
    weight wte, lmh_g;
    struct layer {
        std::vector<float> ln_1_g, ln_1_b, fc_b, proj_b;
        weight q, k, v, out, fc, proj;
    };
    std::vector<layer> layers;
};

gptj_weights make_gptj_weights(stored as, uint32_t seed, bool first_generation = false, bool fc_swapped = false);
// The v2 library's encodings, in the block layout its switch selects now.
gptj_weights make_gptj_v2_weights(stored as, uint32_t seed, bool fc_swapped = false);

bytes gptj_file(const gptj_weights & m, int32_t vocab_count = gptj_dims::k_vocab);

// The last position's logits of a causal pass over all of `ids` from position 0.
vec gptj_reference_logits(const gptj_weights & m, const std::vector<int32_t> & ids);

} // namespace gpt_test
