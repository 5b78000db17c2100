// Weights of the llama family (llama, refact, minicpm): dense or mixture-of-experts blocks, the
// experts stored as one tensor per projection or, in older files, one tensor per expert (merged
// here into the three-dimensional form). A missing output matrix reuses the token embedding.
#include "weights/weight-rows.h"

namespace {

using namespace wrow;

// clang-format off
// after the attention projections (the key projection's width follows the value head size)
constexpr layer_row llama_biases_norm[] = {
    { LLM_TENSOR_ATTN_Q,   "bias",   { embd },       P::layer, OPT, &L::attn_q_b },
    { LLM_TENSOR_ATTN_K,   "bias",   { embd_v_gqa }, P::layer, OPT, &L::attn_k_b },
    { LLM_TENSOR_ATTN_V,   "bias",   { embd_v_gqa }, P::layer, OPT, &L::attn_v_b },
    { LLM_TENSOR_ATTN_OUT, "bias",   { embd },       P::layer, OPT, &L::attn_output_b },
    { LLM_TENSOR_FFN_NORM, "weight", { embd },       P::layer, 0,   &L::ffn_norm },
};

// unlike the attention biases, these go with the matrices
constexpr layer_row llama_ffn_biases[] = {
    { LLM_TENSOR_FFN_GATE, "bias", { ff },   P::layer_matrix, OPT, &L::ffn_gate_b },
    { LLM_TENSOR_FFN_DOWN, "bias", { embd }, P::layer_matrix, OPT, &L::ffn_down_b },
    { LLM_TENSOR_FFN_UP,   "bias", { ff },   P::layer_matrix, OPT, &L::ffn_up_b },
};

constexpr layer_row llama_router[] = {
    { LLM_TENSOR_FFN_GATE_INP, "weight", { embd, expert }, P::layer, 0, &L::ffn_gate_inp },
};
// clang-format on

} // namespace

void llama_create_weights_llama(llama_weight_builder & b) {
    const llama_hparams & hp = b.model.hparams;

    llama_create_weight_rows(b, tied_model_rows);
    for (int i = 0; i < (int) hp.n_layer; ++i) {
        llama_create_weight_rows(b, norm_attention_rows, i);
        llama_create_weight_rows(b, llama_biases_norm, i);
        if (hp.n_expert == 0) {
            llama_create_weight_rows(b, gate_down_up_rows, i);
            llama_create_weight_rows(b, llama_ffn_biases, i);
            continue;
        }
        llama_create_weight_rows(b, llama_router, i);
        llama_create_expert_weights(b, i, hp.n_ff);
    }
}
