// Weights of phi2, phi3 and codeshell, whose attention stores query, key and value as one fused
// projection {n_embd, n_embd + 2 n_embd_v_gqa}: phi2 accepts three separate ones instead, phi3
// fuses the feed-forward gate into its up projection and shares two RoPE factor vectors between
// all blocks, codeshell has a bias on every norm and projection. None has a gate projection.
#include "weights/weight-rows.h"

#include <stdexcept>

namespace {

using namespace wrow;

// each of phi3's two RoPE factor vectors: half a head wide (the model is checked to have heads)
constexpr weight_dim rope_factors = [](const llama_hparams & hp) -> int64_t {
    return (int64_t) hp.n_embd / (int64_t) hp.n_head / 2;
};

// clang-format off
// the output bias stays beside the norms while the matrix may go to another device
constexpr model_row phi2_model[] = {
    { LLM_TENSOR_TOKEN_EMBD,  "weight", { embd, vocab }, P::input,         0, &M::token_embd },
    { LLM_TENSOR_OUTPUT_NORM, "weight", { embd },        P::output,        0, &M::output_norm },
    { LLM_TENSOR_OUTPUT_NORM, "bias",   { embd },        P::output,        0, &M::output_norm_b },
    { LLM_TENSOR_OUTPUT,      "weight", { embd, vocab }, P::output_matrix, 0, &M::output },
    { LLM_TENSOR_OUTPUT,      "bias",   { vocab },       P::output,        0, &M::output_b },
};

constexpr model_row codeshell_model[] = {
    { LLM_TENSOR_TOKEN_EMBD,  "weight", { embd, vocab }, P::input,         0, &M::token_embd },
    { LLM_TENSOR_OUTPUT_NORM, "weight", { embd },        P::output,        0, &M::output_norm },
    { LLM_TENSOR_OUTPUT_NORM, "bias",   { embd },        P::output,        0, &M::output_norm_b },
    { LLM_TENSOR_OUTPUT,      "weight", { embd, vocab }, P::output_matrix, 0, &M::output },
};

// the choice rests on the fused weight alone, whether or not its bias exists
constexpr layer_row phi2_head[] = {
    { LLM_TENSOR_ATTN_NORM, "weight", { embd },           P::layer,        0,   &L::attn_norm },
    { LLM_TENSOR_ATTN_NORM, "bias",   { embd },           P::layer,        0,   &L::attn_norm_b },
    { LLM_TENSOR_ATTN_QKV,  "weight", { embd, embd_qkv }, P::layer_matrix, OPT, &L::attn_qkv },
    { LLM_TENSOR_ATTN_QKV,  "bias",   { embd_qkv },       P::layer,        OPT, &L::attn_qkv_b },
};

constexpr layer_row phi2_separate_qkv[] = {
    { LLM_TENSOR_ATTN_Q, "weight", { embd, embd },       P::layer_matrix, 0, &L::attn_q },
    { LLM_TENSOR_ATTN_Q, "bias",   { embd },             P::layer,        0, &L::attn_q_b },
    { LLM_TENSOR_ATTN_K, "weight", { embd, embd_v_gqa }, P::layer_matrix, 0, &L::attn_k },
    { LLM_TENSOR_ATTN_K, "bias",   { embd_v_gqa },       P::layer,        0, &L::attn_k_b },
    { LLM_TENSOR_ATTN_V, "weight", { embd, embd_v_gqa }, P::layer_matrix, 0, &L::attn_v },
    { LLM_TENSOR_ATTN_V, "bias",   { embd_v_gqa },       P::layer,        0, &L::attn_v_b },
};

constexpr layer_row phi2_tail[] = {
    { LLM_TENSOR_ATTN_OUT, "weight", { embd, embd }, P::layer_matrix, 0, &L::attn_output },
    { LLM_TENSOR_ATTN_OUT, "bias",   { embd },       P::layer,        0, &L::attn_output_b },
    { LLM_TENSOR_FFN_DOWN, "weight", { ff, embd },   P::layer_matrix, 0, &L::ffn_down },
    { LLM_TENSOR_FFN_DOWN, "bias",   { embd },       P::layer,        0, &L::ffn_down_b },
    { LLM_TENSOR_FFN_UP,   "weight", { embd, ff },   P::layer_matrix, 0, &L::ffn_up },
    { LLM_TENSOR_FFN_UP,   "bias",   { ff },         P::layer,        0, &L::ffn_up_b },
};

constexpr layer_row codeshell_layer[] = {
    { LLM_TENSOR_ATTN_NORM, "weight", { embd },           P::layer,        0, &L::attn_norm },
    { LLM_TENSOR_ATTN_NORM, "bias",   { embd },           P::layer,        0, &L::attn_norm_b },
    { LLM_TENSOR_ATTN_QKV,  "weight", { embd, embd_qkv }, P::layer_matrix, 0, &L::attn_qkv },
    { LLM_TENSOR_ATTN_QKV,  "bias",   { embd_qkv },       P::layer,        0, &L::attn_qkv_b },
    { LLM_TENSOR_ATTN_OUT,  "weight", { embd, embd },     P::layer_matrix, 0, &L::attn_output },
    { LLM_TENSOR_ATTN_OUT,  "bias",   { embd },           P::layer,        0, &L::attn_output_b },
    { LLM_TENSOR_FFN_NORM,  "weight", { embd },           P::layer,        0, &L::ffn_norm },
    { LLM_TENSOR_FFN_NORM,  "bias",   { embd },           P::layer,        0, &L::ffn_norm_b },
    { LLM_TENSOR_FFN_DOWN,  "weight", { ff, embd },       P::layer_matrix, 0, &L::ffn_down },
    { LLM_TENSOR_FFN_DOWN,  "bias",   { embd },           P::layer,        0, &L::ffn_down_b },
    { LLM_TENSOR_FFN_UP,    "weight", { embd, ff },       P::layer_matrix, 0, &L::ffn_up },
    { LLM_TENSOR_FFN_UP,    "bias",   { ff },             P::layer,        0, &L::ffn_up_b },
};

// the fused projection is required here: this architecture's forward pass has no separate query,
// key and value projections to fall back on, so a file without it could not be evaluated; the
// first n_ff output features of the up projection are the gate, the next n_ff the up projection
constexpr layer_row phi3_layer[] = {
    { LLM_TENSOR_ATTN_NORM, "weight", { embd },           P::layer,        0, &L::attn_norm },
    { LLM_TENSOR_ATTN_QKV,  "weight", { embd, embd_qkv }, P::layer_matrix, 0, &L::attn_qkv },
    { LLM_TENSOR_ATTN_OUT,  "weight", { embd, embd },     P::layer_matrix, 0, &L::attn_output },
    { LLM_TENSOR_FFN_NORM,  "weight", { embd },           P::layer,        0, &L::ffn_norm },
    { LLM_TENSOR_FFN_DOWN,  "weight", { ff, embd },       P::layer_matrix, 0, &L::ffn_down },
    { LLM_TENSOR_FFN_UP,    "weight", { embd, ff_x2 },    P::layer_matrix, 0, &L::ffn_up },
};

// one stored pair of factor vectors, referenced from every block's own context: block 0's copies
// are counted once, the later ones are duplicates
constexpr int SHARED = OPT | TENSOR_MODEL_WIDE;
constexpr layer_row phi3_factors_first[] = {
    { LLM_TENSOR_ROPE_FACTORS_LONG,  "weight", { rope_factors }, P::layer, SHARED, &L::rope_factors_long },
    { LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", { rope_factors }, P::layer, SHARED, &L::rope_factors_short },
};
constexpr layer_row phi3_factors_later[] = {
    { LLM_TENSOR_ROPE_FACTORS_LONG,  "weight", { rope_factors }, P::layer, SHARED | TENSOR_DUPLICATED, &L::rope_factors_long },
    { LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", { rope_factors }, P::layer, SHARED | TENSOR_DUPLICATED, &L::rope_factors_short },
};

const weight_table codeshell_table = { LLM_ARCH_CODESHELL, codeshell_model, codeshell_layer };
// clang-format on

} // namespace

void llama_create_weights_phi2(llama_weight_builder & b) {
    llama_create_weight_rows(b, phi2_model);
    for (int i = 0; i < (int) b.model.hparams.n_layer; ++i) {
        llama_create_weight_rows(b, phi2_head, i);
        if (b.model.layers[i].attn_qkv == nullptr) {
            llama_create_weight_rows(b, phi2_separate_qkv, i);
        }
        llama_create_weight_rows(b, phi2_tail, i);
    }
}

void llama_create_weights_phi3(llama_weight_builder & b) {
    if (b.model.hparams.n_head == 0) {
        throw std::runtime_error("phi3 model has no attention heads (its RoPE factor width divides by them)");
    }

    llama_create_weight_rows(b, untied_model_rows);
    for (int i = 0; i < (int) b.model.hparams.n_layer; ++i) {
        llama_create_weight_rows(b, phi3_layer, i);
        llama_create_weight_rows(b, i == 0 ? weight_rows<llama_layer>(phi3_factors_first) : phi3_factors_later, i);
    }
}

void llama_create_weights_codeshell(llama_weight_builder & b) {
    llama_create_weight_table(b, codeshell_table);
}
