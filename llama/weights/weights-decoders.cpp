// Weights of eight dense decoders with separate query, key, value and output projections: plamo,
// orion, internlm2, gemma, starcoder2, xverse, command-r and olmo. They share one row order and
// differ only in the rows a layout row below lists: norms and their biases, projection biases,
// the source of the output projection, head-based attention widths, per-head query/key norms of
// deep models and the feed-forward matrices.
#include "weights/weight-rows.h"

#include <stdexcept>

namespace {

using namespace wrow;

// clang-format off
constexpr model_row orion_model[] = {
    { LLM_TENSOR_TOKEN_EMBD,  "weight", { embd, vocab }, P::input,         0, &M::token_embd },
    { LLM_TENSOR_OUTPUT_NORM, "weight", { embd },        P::output,        0, &M::output_norm },
    { LLM_TENSOR_OUTPUT_NORM, "bias",   { embd },        P::output,        0, &M::output_norm_b },
    { LLM_TENSOR_OUTPUT,      "weight", { embd, vocab }, P::output_matrix, 0, &M::output },
};

// the output projection is always the embedding
constexpr model_row embd_output[] = {
    { LLM_TENSOR_TOKEN_EMBD,  "weight", { embd, vocab }, P::input,  0,    &M::token_embd },
    { LLM_TENSOR_OUTPUT_NORM, "weight", { embd },        P::output, 0,    &M::output_norm },
    { LLM_TENSOR_TOKEN_EMBD,  "weight", { embd, vocab }, P::output, TIED, &M::output },
};

constexpr model_row starcoder2_model[] = {
    { LLM_TENSOR_TOKEN_EMBD,  "weight", { embd, vocab }, P::input,         0,    &M::token_embd },
    { LLM_TENSOR_OUTPUT_NORM, "weight", { embd },        P::output,        0,    &M::output_norm },
    { LLM_TENSOR_OUTPUT_NORM, "bias",   { embd },        P::output,        0,    &M::output_norm_b },
    { LLM_TENSOR_OUTPUT,      "weight", { embd, vocab }, P::output_matrix, OPT,  &M::output },
    { LLM_TENSOR_TOKEN_EMBD,  "weight", { embd, vocab }, P::output,        TIED, &M::output },
};

// olmo has no norm at all
constexpr model_row olmo_model[] = {
    { LLM_TENSOR_TOKEN_EMBD, "weight", { embd, vocab }, P::input,         0,    &M::token_embd },
    { LLM_TENSOR_OUTPUT,     "weight", { embd, vocab }, P::output_matrix, OPT,  &M::output },
    { LLM_TENSOR_TOKEN_EMBD, "weight", { embd, vocab }, P::output,        TIED, &M::output },
};

constexpr layer_row attn_norm[] = {
    { LLM_TENSOR_ATTN_NORM, "weight", { embd }, P::layer, 0, &L::attn_norm },
};

constexpr layer_row attn_norm_with_bias[] = {
    { LLM_TENSOR_ATTN_NORM, "weight", { embd }, P::layer, 0, &L::attn_norm },
    { LLM_TENSOR_ATTN_NORM, "bias",   { embd }, P::layer, 0, &L::attn_norm_b },
};

// per-head query and key norms (command-r at 64 blocks or more)
constexpr layer_row deep_qk_norms[] = {
    { LLM_TENSOR_ATTN_Q_NORM, "weight", { head_k, head },    P::layer, F32, &L::attn_q_norm },
    { LLM_TENSOR_ATTN_K_NORM, "weight", { head_k, head_kv }, P::layer, F32, &L::attn_k_norm },
};

// the keys follow the value head size
constexpr layer_row attention[] = {
    { LLM_TENSOR_ATTN_Q,   "weight", { embd, embd },       P::layer_matrix, 0, &L::attn_q },
    { LLM_TENSOR_ATTN_K,   "weight", { embd, embd_v_gqa }, P::layer_matrix, 0, &L::attn_k },
    { LLM_TENSOR_ATTN_V,   "weight", { embd, embd_v_gqa }, P::layer_matrix, 0, &L::attn_v },
    { LLM_TENSOR_ATTN_OUT, "weight", { embd, embd },       P::layer_matrix, 0, &L::attn_output },
};

// gemma's attention widths follow its heads
constexpr layer_row gemma_attention[] = {
    { LLM_TENSOR_ATTN_Q,   "weight", { embd, head_x_head_k }, P::layer_matrix, 0, &L::attn_q },
    { LLM_TENSOR_ATTN_K,   "weight", { embd, embd_k_gqa },    P::layer_matrix, 0, &L::attn_k },
    { LLM_TENSOR_ATTN_V,   "weight", { embd, embd_v_gqa },    P::layer_matrix, 0, &L::attn_v },
    { LLM_TENSOR_ATTN_OUT, "weight", { head_x_head_k, embd }, P::layer_matrix, 0, &L::attn_output },
};

constexpr layer_row ffn_norm[] = {
    { LLM_TENSOR_FFN_NORM, "weight", { embd }, P::layer, 0, &L::ffn_norm },
};

constexpr layer_row ffn_norm_with_bias[] = {
    { LLM_TENSOR_FFN_NORM, "weight", { embd }, P::layer, 0, &L::ffn_norm },
    { LLM_TENSOR_FFN_NORM, "bias",   { embd }, P::layer, 0, &L::ffn_norm_b },
};

constexpr layer_row gemma_ffn[] = {
    { LLM_TENSOR_FFN_GATE, "weight", { embd, ff }, P::layer_matrix, 0, &L::ffn_gate },
    { LLM_TENSOR_FFN_UP,   "weight", { embd, ff }, P::layer_matrix, 0, &L::ffn_up },
    { LLM_TENSOR_FFN_DOWN, "weight", { ff, embd }, P::layer_matrix, 0, &L::ffn_down },
};

// every projection has a required bias, the biases after their matrices
constexpr layer_row starcoder2_biases_norm[] = {
    { LLM_TENSOR_ATTN_Q,   "bias",   { embd },       P::layer, 0, &L::attn_q_b },
    { LLM_TENSOR_ATTN_K,   "bias",   { embd_v_gqa }, P::layer, 0, &L::attn_k_b },
    { LLM_TENSOR_ATTN_V,   "bias",   { embd_v_gqa }, P::layer, 0, &L::attn_v_b },
    { LLM_TENSOR_ATTN_OUT, "bias",   { embd },       P::layer, 0, &L::attn_output_b },
    { LLM_TENSOR_FFN_NORM, "weight", { embd },       P::layer, 0, &L::ffn_norm },
    { LLM_TENSOR_FFN_NORM, "bias",   { embd },       P::layer, 0, &L::ffn_norm_b },
};

// no gate projection
constexpr layer_row starcoder2_ffn[] = {
    { LLM_TENSOR_FFN_DOWN, "weight", { ff, embd }, P::layer_matrix, 0, &L::ffn_down },
    { LLM_TENSOR_FFN_UP,   "weight", { embd, ff }, P::layer_matrix, 0, &L::ffn_up },
    { LLM_TENSOR_FFN_DOWN, "bias",   { embd },     P::layer,        0, &L::ffn_down_b },
    { LLM_TENSOR_FFN_UP,   "bias",   { ff },       P::layer,        0, &L::ffn_up_b },
};
// clang-format on

// Block rows: the head, the deep query/key norms (only in models of 64 blocks or more), the rest.
struct decoder_layout {
    llm_arch                 arch;
    weight_rows<llama_model> model;
    weight_rows<llama_layer> head;
    weight_rows<llama_layer> qk_norms;
    weight_rows<llama_layer> attention;
    weight_rows<llama_layer> middle;
    weight_rows<llama_layer> ffn;
};

const weight_rows<llama_layer> none;

// clang-format off
const decoder_layout decoder_layouts[] = {
    // arch                 model              head                 qk_norms       attention        middle                  ffn
    { LLM_ARCH_PLAMO,      untied_model_rows, attn_norm,           none,          attention,       none,                   gate_down_up_rows },
    { LLM_ARCH_ORION,      orion_model,       attn_norm_with_bias, none,          attention,       ffn_norm_with_bias,     gate_down_up_rows },
    { LLM_ARCH_INTERNLM2,  untied_model_rows, attn_norm,           none,          attention,       ffn_norm,               gate_down_up_rows },
    { LLM_ARCH_GEMMA,      embd_output,       attn_norm,           none,          gemma_attention, ffn_norm,               gemma_ffn },
    { LLM_ARCH_STARCODER2, starcoder2_model,  attn_norm_with_bias, none,          attention,       starcoder2_biases_norm, starcoder2_ffn },
    { LLM_ARCH_XVERSE,     untied_model_rows, attn_norm,           none,          attention,       ffn_norm,               gate_down_up_rows },
    { LLM_ARCH_COMMAND_R,  embd_output,       attn_norm,           deep_qk_norms, attention,       none,                   gate_down_up_rows },
    { LLM_ARCH_OLMO,       olmo_model,        none,                none,          attention,       none,                   gate_down_up_rows },
};
// clang-format on

const decoder_layout & layout_of(llm_arch arch) {
    for (const decoder_layout & d : decoder_layouts) {
        if (d.arch == arch) {
            return d;
        }
    }
    throw std::logic_error("no dense decoder layout for this architecture");
}

} // namespace

void llama_create_weights_decoder(llama_weight_builder & b) {
    const decoder_layout & d = layout_of(b.model.arch);
    const llama_hparams & hp = b.model.hparams;

    // a head-based width that overflows is refused before any tensor is created
    if (d.attention.begin() == gemma_attention) {
        head_x_head_k(hp);
    }

    llama_create_weight_rows(b, d.model);

    // the test is on the model's depth, not on the block index
    const bool qk_norms = hp.n_layer >= 64;

    for (int i = 0; i < (int) hp.n_layer; ++i) {
        llama_create_weight_rows(b, d.head, i);
        if (qk_norms) {
            llama_create_weight_rows(b, d.qk_norms, i);
        }
        llama_create_weight_rows(b, d.attention, i);
        llama_create_weight_rows(b, d.middle, i);
        llama_create_weight_rows(b, d.ffn, i);
    }
}
