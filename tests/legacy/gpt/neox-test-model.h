// A tiny GPT-NeoX model for the engine's and the adapter's tests: fixed-seed weights, the "ggml"
// file holding them, and the double-precision forward pass of the model's definition in either
// residual form.
#pragma once

#include "gpt-test-files.h"

#include <functional>
#include <map>

namespace gpt_test {

namespace neox_dims {
constexpr int k_vocab = 40, k_ctx = 16, k_embd = 32, k_head = 4, k_layer = 2, k_rot = 4;
} // namespace neox_dims

struct neox_weights {
    int32_t ftype   = 0;
    int32_t par_res = 1;
    std::vector<float> ln_f_w, ln_f_b;
    weight embed_in, embed_out;
    struct layer {
        std::vector<float> in_w, in_b, qkv_b, dense_b, post_w, post_b, up_b, down_b;
        weight qkv, dense, up, down;
    };
    std::vector<layer> layers;
};

// Encodes a matrix of `rows` rows of `cols` values in the file's weight type.
using neox_encoder = std::function<weight(const std::vector<float> & x, int32_t cols, int32_t rows)>;

// Weights of the v3 encodings, or of any encoding with its ftype code.
neox_weights make_neox_weights(stored as, uint32_t seed, int32_t par_res);
neox_weights make_neox_weights(const neox_encoder & encode, int32_t ftype, uint32_t seed, int32_t par_res);
// F32 weights in the v2 library's encoding (seed 5, parallel residuals), shared by the engines' tables.
neox_weights make_neox_v2_f32_weights();

struct neox_file_options {
    bool has_par_res_word = true; // formats 400 to 402 have none
    // Replaces the vocabulary texts of some ids (the rest are token_text(id)).
    std::map<int, std::string> texts;
};

bytes neox_file(const neox_weights & m, const neox_file_options & opt = {});

// The last position's logits of a causal pass over all of `ids` from position 0.
vec neox_reference_logits(const neox_weights & m, const std::vector<int32_t> & ids, int32_t par_res);

} // namespace gpt_test
