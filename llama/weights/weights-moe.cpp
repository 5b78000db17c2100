// Weights of the mixture-of-experts architectures grok and qwen2moe: a router per block and the
// gate, down and up projections of all experts as 3-d tensors. grok also reads older files with
// one matrix per expert (merged here); qwen2moe adds a shared expert of full width n_ff.
#include "weights/weight-rows.h"

#include "llama-impl.h"

#include <stdexcept>

namespace {

using namespace wrow;

// clang-format off
// after the attention rows, before the experts
constexpr layer_row grok_norms[] = {
    { LLM_TENSOR_ATTN_OUT_NORM, "weight", { embd },             P::layer,        0, &L::attn_output_norm },
    { LLM_TENSOR_FFN_NORM,      "weight", { embd },             P::layer,        0, &L::ffn_norm },
    { LLM_TENSOR_FFN_GATE_INP,  "weight", { embd, expert },     P::layer,        0, &L::ffn_gate_inp },
};

constexpr layer_row grok_tail[] = {
    { LLM_TENSOR_LAYER_OUT_NORM, "weight", { embd }, P::layer, 0, &L::layer_output_norm },
};

// after the attention rows, up to the router
constexpr layer_row qwen2moe_router[] = {
    { LLM_TENSOR_ATTN_Q,       "bias",   { embd },             P::layer,        0, &L::attn_q_b },
    { LLM_TENSOR_ATTN_K,       "bias",   { embd_v_gqa },       P::layer,        0, &L::attn_k_b },
    { LLM_TENSOR_ATTN_V,       "bias",   { embd_v_gqa },       P::layer,        0, &L::attn_v_b },
    { LLM_TENSOR_FFN_NORM,     "weight", { embd },             P::layer,        0, &L::ffn_norm },
    { LLM_TENSOR_FFN_GATE_INP, "weight", { embd, expert },     P::layer,        0, &L::ffn_gate_inp },
};

// routed experts share n_ff among the used ones; the shared expert has the full width
constexpr layer_row qwen2moe_experts[] = {
    { LLM_TENSOR_FFN_GATE_EXPS,      "weight", { embd, ff_exp_used, expert }, P::layer_experts, 0, &L::ffn_gate_exps },
    { LLM_TENSOR_FFN_DOWN_EXPS,      "weight", { ff_exp_used, embd, expert }, P::layer_experts, 0, &L::ffn_down_exps },
    { LLM_TENSOR_FFN_UP_EXPS,        "weight", { embd, ff_exp_used, expert }, P::layer_experts, 0, &L::ffn_up_exps },
    { LLM_TENSOR_FFN_GATE_INP_SHEXP, "weight", { embd },                      P::layer,        0, &L::ffn_gate_inp_shexp },
    { LLM_TENSOR_FFN_GATE_SHEXP,     "weight", { embd, ff },                  P::layer_matrix, 0, &L::ffn_gate_shexp },
    { LLM_TENSOR_FFN_DOWN_SHEXP,     "weight", { ff, embd },                  P::layer_matrix, 0, &L::ffn_down_shexp },
    { LLM_TENSOR_FFN_UP_SHEXP,       "weight", { embd, ff },                  P::layer_matrix, 0, &L::ffn_up_shexp },
};
// clang-format on

void require(bool holds, const char * condition) {
    if (!holds) {
        throw std::runtime_error(llama_format("%s: condition '%s' does not hold", "qwen2moe", condition));
    }
}

} // namespace

void llama_create_weights_grok(llama_weight_builder & b) {
    const llama_hparams & hp = b.model.hparams;
    if (hp.n_expert == 0) {
        throw std::runtime_error("Grok model cannot have zero experts");
    }
    llama_create_weight_rows(b, tied_model_rows);
    for (int i = 0; i < (int) hp.n_layer; ++i) {
        llama_create_weight_rows(b, norm_attention_rows, i);
        llama_create_weight_rows(b, grok_norms, i);
        // layers of one file may mix the merged and the per-expert form
        llama_create_expert_weights(b, i, hp.n_ff);
        llama_create_weight_rows(b, grok_tail, i);
    }
}

void llama_create_weights_qwen2moe(llama_weight_builder & b) {
    const llama_hparams & hp = b.model.hparams;
    llama_create_weight_rows(b, untied_model_rows);
    for (int i = 0; i < (int) hp.n_layer; ++i) {
        llama_create_weight_rows(b, norm_attention_rows, i);
        llama_create_weight_rows(b, qwen2moe_router, i);
        require(hp.n_expert > 0, "hparams.n_expert > 0");
        require(hp.n_expert_used > 0, "hparams.n_expert_used > 0");
        llama_create_weight_rows(b, qwen2moe_experts, i);
    }
}
