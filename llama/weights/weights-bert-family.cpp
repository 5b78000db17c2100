// Weights of the encoders bert, nomic-bert and jina-bert-v2: token-type embeddings, a norm right
// after the embeddings (placed with the output layer), norms after the attention output and at
// the end of each block, and no output head (output_norm and output stay null).
#include "weights/weight-rows.h"

namespace {

using namespace wrow;

// clang-format off
constexpr model_row bert_model[] = {
    { LLM_TENSOR_TOKEN_EMBD,      "weight", { embd, vocab },       P::input,  0, &M::token_embd },
    { LLM_TENSOR_TOKEN_TYPES,     "weight", { embd, token_types }, P::input,  F32, &M::token_types },
    { LLM_TENSOR_POS_EMBD,        "weight", { embd, ctx_train },   P::input,  0, &M::position_embd },
    { LLM_TENSOR_TOKEN_EMBD_NORM, "weight", { embd },              P::output, 0, &M::token_embd_norm },
    { LLM_TENSOR_TOKEN_EMBD_NORM, "bias",   { embd },              P::output, 0, &M::token_embd_norm_b },
};

// A matrix lists its input width first and its output width second, and its bias is as long as the
// output. With n_embd 768 and n_ff 3072, the up projection is {768, 3072} with a bias of 3072, and
// the down projection is {3072, 768} with a bias of 768. Keys take the value width embd_v_gqa, as
// the values do. Each row names its own tensor and target field, so a bias need not stand next to
// its matrix: the output projection's bias follows the feed-forward matrices. No row is optional,
// and there is no gate and no norm ahead of the attention.
constexpr layer_row bert_layer[] = {
    { LLM_TENSOR_ATTN_Q,          "weight", { embd, embd },       P::layer_matrix, 0, &L::attn_q },
    { LLM_TENSOR_ATTN_Q,          "bias",   { embd },             P::layer,        0, &L::attn_q_b },
    { LLM_TENSOR_ATTN_K,          "weight", { embd, embd_v_gqa }, P::layer_matrix, 0, &L::attn_k },
    { LLM_TENSOR_ATTN_K,          "bias",   { embd_v_gqa },       P::layer,        0, &L::attn_k_b },
    { LLM_TENSOR_ATTN_V,          "weight", { embd, embd_v_gqa }, P::layer_matrix, 0, &L::attn_v },
    { LLM_TENSOR_ATTN_V,          "bias",   { embd_v_gqa },       P::layer,        0, &L::attn_v_b },
    { LLM_TENSOR_ATTN_OUT,        "weight", { embd, embd },       P::layer_matrix, 0, &L::attn_output },
    { LLM_TENSOR_ATTN_OUT_NORM,   "weight", { embd },             P::layer,        0, &L::attn_output_norm },
    { LLM_TENSOR_ATTN_OUT_NORM,   "bias",   { embd },             P::layer,        0, &L::attn_output_norm_b },
    { LLM_TENSOR_FFN_UP,          "weight", { embd, ff },         P::layer_matrix, 0, &L::ffn_up },
    { LLM_TENSOR_FFN_DOWN,        "weight", { ff, embd },         P::layer_matrix, 0, &L::ffn_down },
    { LLM_TENSOR_ATTN_OUT,        "bias",   { embd },             P::layer,        0, &L::attn_output_b },
    { LLM_TENSOR_FFN_UP,          "bias",   { ff },               P::layer,        0, &L::ffn_up_b },
    { LLM_TENSOR_FFN_DOWN,        "bias",   { embd },             P::layer,        0, &L::ffn_down_b },
    { LLM_TENSOR_LAYER_OUT_NORM,  "weight", { embd },             P::layer,        0, &L::layer_output_norm },
    { LLM_TENSOR_LAYER_OUT_NORM,  "bias",   { embd },             P::layer,        0, &L::layer_output_norm_b },
};

// nomic-bert and jina-bert-v2 learn no positions
constexpr model_row nomic_bert_model[] = {
    { LLM_TENSOR_TOKEN_EMBD,      "weight", { embd, vocab },       P::input,  0, &M::token_embd },
    { LLM_TENSOR_TOKEN_TYPES,     "weight", { embd, token_types }, P::input,  F32, &M::token_types },
    { LLM_TENSOR_TOKEN_EMBD_NORM, "weight", { embd },              P::output, 0, &M::token_embd_norm },
    { LLM_TENSOR_TOKEN_EMBD_NORM, "bias",   { embd },              P::output, 0, &M::token_embd_norm_b },
};

// nomic-bert: a fused projection and a gated feed-forward block
constexpr layer_row nomic_bert_layer[] = {
    { LLM_TENSOR_ATTN_QKV,        "weight", { embd, embd_qkv }, P::layer_matrix, 0, &L::attn_qkv },
    { LLM_TENSOR_ATTN_OUT,        "weight", { embd, embd },     P::layer_matrix, 0, &L::attn_output },
    { LLM_TENSOR_ATTN_OUT_NORM,   "weight", { embd },           P::layer,        0, &L::attn_output_norm },
    { LLM_TENSOR_ATTN_OUT_NORM,   "bias",   { embd },           P::layer,        0, &L::attn_output_norm_b },
    { LLM_TENSOR_FFN_UP,          "weight", { embd, ff },       P::layer_matrix, 0, &L::ffn_up },
    { LLM_TENSOR_FFN_DOWN,        "weight", { ff, embd },       P::layer_matrix, 0, &L::ffn_down },
    { LLM_TENSOR_FFN_GATE,        "weight", { embd, ff },       P::layer_matrix, 0, &L::ffn_gate },
    { LLM_TENSOR_LAYER_OUT_NORM,  "weight", { embd },           P::layer,        0, &L::layer_output_norm },
    { LLM_TENSOR_LAYER_OUT_NORM,  "bias",   { embd },           P::layer,        0, &L::layer_output_norm_b },
};

// Separate projections as in bert, with a feed-forward gate added. Only the down projection has a
// bias in the feed-forward block; up and gate have none. The query and key norms are the only
// optional rows, and weight and bias are separate rows, so code that uses them has to test each
// pointer for null. These norms are one vector over the full embedding width, unlike the per-head
// {head_k, head} norms of stablelm and command-r, so the two kinds of row cannot be exchanged.
constexpr layer_row jina_bert_v2_layer[] = {
    { LLM_TENSOR_ATTN_Q,         "weight", { embd, embd },       P::layer_matrix, 0,   &L::attn_q },
    { LLM_TENSOR_ATTN_Q,         "bias",   { embd },             P::layer,        0,   &L::attn_q_b },
    { LLM_TENSOR_ATTN_Q_NORM,    "weight", { embd },             P::layer,        OPT, &L::attn_q_norm },
    { LLM_TENSOR_ATTN_Q_NORM,    "bias",   { embd },             P::layer,        OPT, &L::attn_q_norm_b },
    { LLM_TENSOR_ATTN_K,         "weight", { embd, embd_v_gqa }, P::layer_matrix, 0,   &L::attn_k },
    { LLM_TENSOR_ATTN_K,         "bias",   { embd_v_gqa },       P::layer,        0,   &L::attn_k_b },
    { LLM_TENSOR_ATTN_K_NORM,    "weight", { embd },             P::layer,        OPT, &L::attn_k_norm },
    { LLM_TENSOR_ATTN_K_NORM,    "bias",   { embd },             P::layer,        OPT, &L::attn_k_norm_b },
    { LLM_TENSOR_ATTN_V,         "weight", { embd, embd_v_gqa }, P::layer_matrix, 0,   &L::attn_v },
    { LLM_TENSOR_ATTN_V,         "bias",   { embd_v_gqa },       P::layer,        0,   &L::attn_v_b },
    { LLM_TENSOR_ATTN_OUT,       "weight", { embd, embd },       P::layer_matrix, 0,   &L::attn_output },
    // this bias and the final norm's weight go with the matrices (they differ in row split mode)
    { LLM_TENSOR_ATTN_OUT,       "bias",   { embd },             P::layer_matrix, 0,   &L::attn_output_b },
    { LLM_TENSOR_ATTN_OUT_NORM,  "weight", { embd },             P::layer,        0,   &L::attn_output_norm },
    { LLM_TENSOR_ATTN_OUT_NORM,  "bias",   { embd },             P::layer,        0,   &L::attn_output_norm_b },
    { LLM_TENSOR_FFN_UP,         "weight", { embd, ff },         P::layer_matrix, 0,   &L::ffn_up },
    { LLM_TENSOR_FFN_GATE,       "weight", { embd, ff },         P::layer_matrix, 0,   &L::ffn_gate },
    { LLM_TENSOR_FFN_DOWN,       "weight", { ff, embd },         P::layer_matrix, 0,   &L::ffn_down },
    { LLM_TENSOR_FFN_DOWN,       "bias",   { embd },             P::layer,        0,   &L::ffn_down_b },
    { LLM_TENSOR_LAYER_OUT_NORM, "weight", { embd },             P::layer_matrix, 0,   &L::layer_output_norm },
    { LLM_TENSOR_LAYER_OUT_NORM, "bias",   { embd },             P::layer,        0,   &L::layer_output_norm_b },
};

// One entry for each architecture: its code, the rows created once for the model, and the rows
// repeated for each block. jina-bert-v2 borrows nomic-bert's model rows, so an edit to
// nomic_bert_model changes both, while bert keeps its own list because of the position embeddings.
// The block rows are not shared: nomic-bert's fused matrix has n_embd + 2 n_embd_v_gqa outputs,
// which gives 768 + 2 * 768 = 2304 when both widths are 768, and its projections have no biases.
const weight_table tables[] = {
    { LLM_ARCH_BERT,         bert_model,       bert_layer },
    { LLM_ARCH_NOMIC_BERT,   nomic_bert_model, nomic_bert_layer },
    { LLM_ARCH_JINA_BERT_V2, nomic_bert_model, jina_bert_v2_layer },
};
// clang-format on

} // namespace

// The plain table is enough here because no row depends on the block index or on whether another
// tensor was found. An encoder that needs such a choice would need a loop of its own, as phi2 has
// for its fused or separate projections.
void llama_create_weights_bert_family(llama_weight_builder & b) {
    // The builder brings the model along, and with it the architecture code and the
    // hyperparameters. The widths in the rows are functions of those hyperparameters rather than
    // fixed numbers, so one table serves models of different sizes.
    llama_create_weight_table(b, tables);
}
