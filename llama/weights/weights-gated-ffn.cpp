// Weights of baichuan, stablelm, qwen and qwen2: a gated feed-forward block (gate, down, up).
// baichuan, stablelm and qwen2 project queries, keys and values separately; qwen uses one fused
// matrix and feed-forward matrices of half n_ff.
#include "weights/weight-rows.h"

namespace {

using namespace wrow;

// clang-format off
// after the attention rows
constexpr layer_row baichuan_ffn[] = {
    { LLM_TENSOR_FFN_NORM,  "weight", { embd },             P::layer,        0, &L::ffn_norm },
    { LLM_TENSOR_FFN_GATE,  "weight", { embd, ff },         P::layer_matrix, 0, &L::ffn_gate },
    { LLM_TENSOR_FFN_DOWN,  "weight", { ff, embd },         P::layer_matrix, 0, &L::ffn_down },
    { LLM_TENSOR_FFN_UP,    "weight", { embd, ff },         P::layer_matrix, 0, &L::ffn_up },
};

// the output norm's bias comes first
constexpr model_row stablelm_model[] = {
    { LLM_TENSOR_TOKEN_EMBD,  "weight", { embd, vocab }, P::input,         0, &M::token_embd },
    { LLM_TENSOR_OUTPUT_NORM, "bias",   { embd },        P::output,        0, &M::output_norm_b },
    { LLM_TENSOR_OUTPUT_NORM, "weight", { embd },        P::output,        0, &M::output_norm },
    { LLM_TENSOR_OUTPUT,      "weight", { embd, vocab }, P::output_matrix, 0, &M::output },
};

// Projection biases, per-head norms and the feed-forward norm are optional, so models with and
// without them load through the same rows and leave the absent fields null. The attention norm
// needs both weight and bias. With 32 query heads, 8 key heads and a head size of 64, the query
// norm is {64, 32} and the key norm {64, 8}. Here the presence of the tensors decides whether
// these norms exist; for command-r the number of blocks decides it.
constexpr layer_row stablelm_layer[] = {
    { LLM_TENSOR_ATTN_NORM,   "weight", { embd },             P::layer,        0,   &L::attn_norm },
    { LLM_TENSOR_ATTN_NORM,   "bias",   { embd },             P::layer,        0,   &L::attn_norm_b },
    { LLM_TENSOR_ATTN_Q,      "weight", { embd, embd },       P::layer_matrix, 0,   &L::attn_q },
    { LLM_TENSOR_ATTN_K,      "weight", { embd, embd_v_gqa }, P::layer_matrix, 0,   &L::attn_k },
    { LLM_TENSOR_ATTN_V,      "weight", { embd, embd_v_gqa }, P::layer_matrix, 0,   &L::attn_v },
    { LLM_TENSOR_ATTN_OUT,    "weight", { embd, embd },       P::layer_matrix, 0,   &L::attn_output },
    { LLM_TENSOR_ATTN_Q,      "bias",   { embd },             P::layer,        OPT, &L::attn_q_b },
    { LLM_TENSOR_ATTN_K,      "bias",   { embd_v_gqa },       P::layer,        OPT, &L::attn_k_b },
    { LLM_TENSOR_ATTN_V,      "bias",   { embd_v_gqa },       P::layer,        OPT, &L::attn_v_b },
    // per head: one row for each query head and each key head
    { LLM_TENSOR_ATTN_Q_NORM, "weight", { head_k, head },     P::layer,        OPT | F32, &L::attn_q_norm },
    { LLM_TENSOR_ATTN_K_NORM, "weight", { head_k, head_kv },  P::layer,        OPT | F32, &L::attn_k_norm },
    { LLM_TENSOR_FFN_NORM,    "weight", { embd },             P::layer,        OPT, &L::ffn_norm },
    { LLM_TENSOR_FFN_NORM,    "bias",   { embd },             P::layer,        OPT, &L::ffn_norm_b },
    { LLM_TENSOR_FFN_GATE,    "weight", { embd, ff },         P::layer_matrix, 0,   &L::ffn_gate },
    { LLM_TENSOR_FFN_DOWN,    "weight", { ff, embd },         P::layer_matrix, 0,   &L::ffn_down },
    { LLM_TENSOR_FFN_UP,      "weight", { embd, ff },         P::layer_matrix, 0,   &L::ffn_up },
};

// The fused matrix is three embedding widths wide, not embd_qkv as in phi2 or nomic-bert. The two
// agree only when embd_v_gqa equals n_embd: for 4096 and 4096 both give 12288, but with an
// embd_v_gqa of 1024 embd_qkv would be 6144. The feed-forward matrices must all use ff_half, since
// down takes in what gate and up put out; an n_ff of 22016 makes each of them 11008 wide on that
// side.
constexpr layer_row qwen_layer[] = {
    { LLM_TENSOR_ATTN_NORM, "weight", { embd },          P::layer,        0, &L::attn_norm },
    { LLM_TENSOR_ATTN_QKV,  "weight", { embd, embd_x3 }, P::layer_matrix, 0, &L::attn_qkv },
    { LLM_TENSOR_ATTN_QKV,  "bias",   { embd_x3 },       P::layer,        0, &L::attn_qkv_b },
    { LLM_TENSOR_ATTN_OUT,  "weight", { embd, embd },    P::layer_matrix, 0, &L::attn_output },
    { LLM_TENSOR_FFN_NORM,  "weight", { embd },          P::layer,        0, &L::ffn_norm },
    { LLM_TENSOR_FFN_GATE,  "weight", { embd, ff_half }, P::layer_matrix, 0, &L::ffn_gate },
    { LLM_TENSOR_FFN_DOWN,  "weight", { ff_half, embd }, P::layer_matrix, 0, &L::ffn_down },
    { LLM_TENSOR_FFN_UP,    "weight", { embd, ff_half }, P::layer_matrix, 0, &L::ffn_up },
};

// after the attention rows
constexpr layer_row qwen2_rest[] = {
    { LLM_TENSOR_ATTN_Q,    "bias",   { embd },             P::layer,        0, &L::attn_q_b },
    { LLM_TENSOR_ATTN_K,    "bias",   { embd_v_gqa },       P::layer,        0, &L::attn_k_b },
    { LLM_TENSOR_ATTN_V,    "bias",   { embd_v_gqa },       P::layer,        0, &L::attn_v_b },
    { LLM_TENSOR_FFN_NORM,  "weight", { embd },             P::layer,        0, &L::ffn_norm },
    { LLM_TENSOR_FFN_GATE,  "weight", { embd, ff },         P::layer_matrix, 0, &L::ffn_gate },
    { LLM_TENSOR_FFN_DOWN,  "weight", { ff, embd },         P::layer_matrix, 0, &L::ffn_down },
    { LLM_TENSOR_FFN_UP,    "weight", { embd, ff },         P::layer_matrix, 0, &L::ffn_up },
};

// baichuan and qwen2 split their block rows into the shared norm_attention_rows and a list of
// their own, so a change to the shared rows reaches both. stablelm and qwen give the whole block
// in one list and leave the last place empty. qwen2_rest differs from baichuan_ffn only by its
// three required biases, and qwen2 is the one entry here with tied_model_rows.
const weight_table tables[] = {
    { LLM_ARCH_BAICHUAN, untied_model_rows, norm_attention_rows, baichuan_ffn },
    { LLM_ARCH_STABLELM, stablelm_model,    stablelm_layer },
    { LLM_ARCH_QWEN,     untied_model_rows, qwen_layer },
    { LLM_ARCH_QWEN2,    tied_model_rows,   norm_attention_rows, qwen2_rest },
};
// clang-format on

} // namespace

// Serves all four architectures without a branch: what sets them apart is held in the rows,
// including which tensors may be absent.
void llama_create_weights_gated_ffn(llama_weight_builder & b) {
    // This table has internal linkage, so it does not clash with the one of the same name used for
    // the encoders.
    llama_create_weight_table(b, tables);
}
