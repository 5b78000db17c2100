// A tiny GPT-2 model for the engines' and the adapter's tests: fixed-seed weights in the later
// orientation ([e, 3e] attention), the "ggml" file holding them, and the double-precision
// forward pass of the model's definition.
#pragma once

#include "gpt-test-files.h"

namespace gpt_test {

// A head width of 32: the first generation multiplies 16-bit columns in steps of 32.
constexpr int k_vocab = 40, k_ctx = 16, k_embd = 64, k_head = 2, k_layer = 2;

struct gpt2_weights {
    bool    first_generation = false; // 16-bit matrices, attention, projection and fc exchanged
    int32_t ftype;
    int32_t qntvr = 2; // the v2 files' block layout: 0 legacy, 1 newer; 2 in v3 files
    std::vector<float> ln_f_g, ln_f_b;
    weight wte, wpe, lm_head;
    struct layer {
        std::vector<float> ln_1_g, ln_1_b, ln_2_g, ln_2_b, attn_b, proj_b, fc_b, mlp_proj_b;
        weight attn_w, proj_w, fc_w, mlp_proj_w;
    };
    std::vector<layer> layers;
};

gpt2_weights make_gpt2_weights(stored as, uint32_t seed, bool first_generation = false);
// The v2 library's encodings, in the block layout its switch selects now.
gpt2_weights make_gpt2_v2_weights(stored as, uint32_t seed);

struct file_options {
    bool    with_lm_head = true;
    int32_t ftype_word   = -1; // -1: 1000 x qntvr + the weights' ftype
    int32_t vocab_count  = k_vocab;
    std::string last_token = token_text(k_vocab - 1);
};

bytes gpt2_file(const gpt2_weights & m, const file_options & opt = {});

// The last position's logits of a causal pass over all of `ids` from position 0 (the output
// projection is the embedding when tied_output or in the first generation).
vec gpt2_reference_logits(const gpt2_weights & m, const std::vector<int32_t> & ids, bool tied_output);

} // namespace gpt_test
