// Weights of the fused-projection family (falcon, gpt2, gptneox, mpt, starcoder, bloom): one
// query/key/value matrix per block and an ungated feed-forward block (up, down). gpt2, gptneox,
// starcoder and bloom share the block; mpt has it with every bias optional plus optional norms.
#include "weights/weight-rows.h"

namespace {

using namespace wrow;

// clang-format off
constexpr model_row falcon_model[] = {
    { LLM_TENSOR_TOKEN_EMBD,  "weight", { embd, vocab }, P::input,         0,    &M::token_embd },
    { LLM_TENSOR_OUTPUT_NORM, "weight", { embd },        P::output,        0,    &M::output_norm },
    { LLM_TENSOR_OUTPUT_NORM, "bias",   { embd },        P::output,        0,    &M::output_norm_b },
    { LLM_TENSOR_OUTPUT,      "weight", { embd, vocab }, P::output_matrix, OPT,  &M::output },
    { LLM_TENSOR_TOKEN_EMBD,  "weight", { embd, vocab }, P::output_matrix, TIED, &M::output },
};

// Falcon has rows of its own because gpt2_block would demand too much: here the projections carry
// no biases and the feed-forward block has no norm, so the only biases are those of the attention
// norms. Norms go to P::layer and the projections to P::layer_matrix, the group whose rows may be
// split over devices. Up is { embd, ff } and down is the reverse, { ff, embd }, so the output of
// one fits the input of the other.
constexpr layer_row falcon_layer[] = {
    { LLM_TENSOR_ATTN_NORM,   "weight", { embd },           P::layer,        0,   &L::attn_norm },
    { LLM_TENSOR_ATTN_NORM,   "bias",   { embd },           P::layer,        0,   &L::attn_norm_b },
    // one-norm variants have no second norm
    { LLM_TENSOR_ATTN_NORM_2, "weight", { embd },           P::layer,        OPT, &L::attn_norm_2 },
    { LLM_TENSOR_ATTN_NORM_2, "bias",   { embd },           P::layer,        OPT, &L::attn_norm_2_b },
    { LLM_TENSOR_ATTN_QKV,    "weight", { embd, embd_qkv }, P::layer_matrix, 0,   &L::attn_qkv },
    { LLM_TENSOR_ATTN_OUT,    "weight", { embd, embd },     P::layer_matrix, 0,   &L::attn_output },
    { LLM_TENSOR_FFN_DOWN,    "weight", { ff, embd },       P::layer_matrix, 0,   &L::ffn_down },
    { LLM_TENSOR_FFN_UP,      "weight", { embd, ff },       P::layer_matrix, 0,   &L::ffn_up },
};

// Positions are learned here: the table holds one vector of length embd for each position of the
// training context, so a width of 768 and a context of 1024 give a 768 x 1024 tensor. The output
// matrix is a required row with no TIED row behind it, unlike in falcon, starcoder and mpt.
constexpr model_row gpt2_model[] = {
    { LLM_TENSOR_TOKEN_EMBD,  "weight", { embd, vocab },     P::input,         0, &M::token_embd },
    { LLM_TENSOR_POS_EMBD,    "weight", { embd, ctx_train }, P::input,         0, &M::position_embd },
    { LLM_TENSOR_OUTPUT_NORM, "weight", { embd },            P::output,        0, &M::output_norm },
    { LLM_TENSOR_OUTPUT_NORM, "bias",   { embd },            P::output,        0, &M::output_norm_b },
    { LLM_TENSOR_OUTPUT,      "weight", { embd, vocab },     P::output_matrix, 0, &M::output },
};

// These are gpt2's rows without the position table. The two cannot share one array, because the
// position row in gpt2_model is required and has flag 0, not OPT.
constexpr model_row gptneox_model[] = {
    { LLM_TENSOR_TOKEN_EMBD,  "weight", { embd, vocab }, P::input,         0, &M::token_embd },
    { LLM_TENSOR_OUTPUT_NORM, "weight", { embd },        P::output,        0, &M::output_norm },
    { LLM_TENSOR_OUTPUT_NORM, "bias",   { embd },        P::output,        0, &M::output_norm_b },
    { LLM_TENSOR_OUTPUT,      "weight", { embd, vocab }, P::output_matrix, 0, &M::output },
};

constexpr model_row starcoder_model[] = {
    { LLM_TENSOR_TOKEN_EMBD,  "weight", { embd, vocab },     P::input,         0,    &M::token_embd },
    { LLM_TENSOR_POS_EMBD,    "weight", { embd, ctx_train }, P::input,         0,    &M::position_embd },
    { LLM_TENSOR_OUTPUT_NORM, "weight", { embd },            P::output,        0,    &M::output_norm },
    { LLM_TENSOR_OUTPUT_NORM, "bias",   { embd },            P::output,        0,    &M::output_norm_b },
    { LLM_TENSOR_OUTPUT,      "weight", { embd, vocab },     P::output_matrix, OPT,  &M::output },
    { LLM_TENSOR_TOKEN_EMBD,  "weight", { embd, vocab },     P::output_matrix, TIED, &M::output },
};

// the embedding norm lives with the output layer
constexpr model_row bloom_model[] = {
    { LLM_TENSOR_TOKEN_EMBD,      "weight", { embd, vocab }, P::input,         0, &M::token_embd },
    { LLM_TENSOR_TOKEN_EMBD_NORM, "weight", { embd },        P::output,        0, &M::token_embd_norm },
    { LLM_TENSOR_TOKEN_EMBD_NORM, "bias",   { embd },        P::output,        0, &M::token_embd_norm_b },
    { LLM_TENSOR_OUTPUT_NORM,     "weight", { embd },        P::output,        0, &M::output_norm },
    { LLM_TENSOR_OUTPUT_NORM,     "bias",   { embd },        P::output,        0, &M::output_norm_b },
    { LLM_TENSOR_OUTPUT,          "weight", { embd, vocab }, P::output_matrix, 0, &M::output },
};

// The block of gpt2, gptneox, starcoder and bloom; mpt's is the same with B optional.
template <int B>
constexpr layer_row gpt2_block[] = {
    { LLM_TENSOR_ATTN_NORM, "weight", { embd },           P::layer,        0, &L::attn_norm },
    { LLM_TENSOR_ATTN_NORM, "bias",   { embd },           P::layer,        B, &L::attn_norm_b },
    { LLM_TENSOR_ATTN_QKV,  "weight", { embd, embd_qkv }, P::layer_matrix, 0, &L::attn_qkv },
    { LLM_TENSOR_ATTN_QKV,  "bias",   { embd_qkv },       P::layer,        B, &L::attn_qkv_b },
    { LLM_TENSOR_ATTN_OUT,  "weight", { embd, embd },     P::layer_matrix, 0, &L::attn_output },
    { LLM_TENSOR_ATTN_OUT,  "bias",   { embd },           P::layer,        B, &L::attn_output_b },
    { LLM_TENSOR_FFN_NORM,  "weight", { embd },           P::layer,        0, &L::ffn_norm },
    { LLM_TENSOR_FFN_NORM,  "bias",   { embd },           P::layer,        B, &L::ffn_norm_b },
    { LLM_TENSOR_FFN_DOWN,  "weight", { ff, embd },       P::layer_matrix, 0, &L::ffn_down },
    { LLM_TENSOR_FFN_DOWN,  "bias",   { embd },           P::layer,        B, &L::ffn_down_b },
    { LLM_TENSOR_FFN_UP,    "weight", { embd, ff },       P::layer_matrix, 0, &L::ffn_up },
    { LLM_TENSOR_FFN_UP,    "bias",   { ff },             P::layer,        B, &L::ffn_up_b },
};

// Only the token embedding and the weight of the final norm are required. The position table is
// optional, as is the bias of the final norm, which matches the optional biases of
// gpt2_block<OPT>. The output matrix falls back to the token embedding through the same OPT and
// TIED pair that starcoder uses.
constexpr model_row mpt_model[] = {
    { LLM_TENSOR_TOKEN_EMBD,  "weight", { embd, vocab },     P::input,         0,    &M::token_embd },
    { LLM_TENSOR_POS_EMBD,    "weight", { embd, ctx_train }, P::input,         OPT,  &M::position_embd },
    { LLM_TENSOR_OUTPUT_NORM, "weight", { embd },            P::output,        0,    &M::output_norm },
    { LLM_TENSOR_OUTPUT_NORM, "bias",   { embd },            P::output,        OPT,  &M::output_norm_b },
    { LLM_TENSOR_OUTPUT,      "weight", { embd, vocab },     P::output_matrix, OPT,  &M::output },
    { LLM_TENSOR_TOKEN_EMBD,  "weight", { embd, vocab },     P::output_matrix, TIED, &M::output },
};

// after mpt's block
constexpr layer_row mpt_extra[] = {
    { LLM_TENSOR_ATTN_Q_NORM, "weight", { embd }, P::layer, OPT, &L::attn_q_norm },
    { LLM_TENSOR_ATTN_Q_NORM, "bias",   { embd }, P::layer, OPT, &L::attn_q_norm_b },
    { LLM_TENSOR_ATTN_K_NORM, "weight", { embd }, P::layer, OPT, &L::attn_k_norm },
    { LLM_TENSOR_ATTN_K_NORM, "bias",   { embd }, P::layer, OPT, &L::attn_k_norm_b },
    { LLM_TENSOR_FFN_ACT,     "scales", { ff },   P::layer, OPT, &L::ffn_act },
};

// Each entry gives an architecture, its model rows and then one or more sets of block rows; mpt
// has two, the shared block followed by its extra norms and activation scales. The template
// argument of gpt2_block lands in the flag column of the six bias rows alone, so <0> makes them
// required and <OPT> lets them be absent, while the weights stay required in both. An architecture
// added here also needs an entry in weight_tables in weights-of-arch.cpp, or this function is not
// reached for it.
const weight_table tables[] = {
    { LLM_ARCH_FALCON,    falcon_model,    falcon_layer },
    { LLM_ARCH_GPT2,      gpt2_model,      gpt2_block<0> },
    { LLM_ARCH_GPTNEOX,   gptneox_model,   gpt2_block<0> },
    { LLM_ARCH_MPT,       mpt_model,       gpt2_block<OPT>, mpt_extra },
    { LLM_ARCH_STARCODER, starcoder_model, gpt2_block<0> },
    { LLM_ARCH_BLOOM,     bloom_model,     gpt2_block<0> },
};
// clang-format on

} // namespace

// Six architectures share this entry point, and it takes no architecture argument: the builder's
// model is what tells them apart. There is no loop over blocks and no check of hyper-parameters
// here, unlike in the creation functions that call llama_create_weight_rows themselves.
void llama_create_weights_gpt2_family(llama_weight_builder & b) {
    // The whole array is passed, not one entry, so a further member of the family needs a new row
    // in tables and no branch here.
    llama_create_weight_table(b, tables);
}
