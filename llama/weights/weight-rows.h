// Weight tables written as data: one row per created tensor (kind, suffix, shape in
// hyper-parameter terms, context, flags, receiving field), read in order by
// llama_create_weight_rows through the loader's create_tensor. Architectures whose layers need a
// step no row can say (experts, conditions) interleave row lists with their own code.
#pragma once

#include "weights/weights-of-arch.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

// a × b for shapes given by metadata: untrusted sizes whose product overflows are refused.
int64_t llama_dim_mul(int64_t a, int64_t b);

// A dimension of an expected shape, computed from the hyper-parameters.
using weight_dim = int64_t (*)(const llama_hparams & hp);

namespace wdim {
constexpr weight_dim embd       = [](const llama_hparams & hp) -> int64_t { return hp.n_embd; };
constexpr weight_dim vocab      = [](const llama_hparams & hp) -> int64_t { return hp.n_vocab; };
constexpr weight_dim ctx_train  = [](const llama_hparams & hp) -> int64_t { return hp.n_ctx_train; };
constexpr weight_dim ff         = [](const llama_hparams & hp) -> int64_t { return hp.n_ff; };
constexpr weight_dim ff_half    = [](const llama_hparams & hp) -> int64_t { return hp.n_ff / 2; };
constexpr weight_dim embd_v_gqa = [](const llama_hparams & hp) -> int64_t { return hp.n_embd_v_gqa(); };
// the fused query/key/value projection's width
constexpr weight_dim embd_qkv   = [](const llama_hparams & hp) -> int64_t {
    return (int64_t) hp.n_embd + 2 * (int64_t) hp.n_embd_v_gqa();
};
constexpr weight_dim embd_x3    = [](const llama_hparams & hp) -> int64_t { return 3 * (int64_t) hp.n_embd; };
constexpr weight_dim head_k     = [](const llama_hparams & hp) -> int64_t { return hp.n_embd_head_k; };
constexpr weight_dim head       = [](const llama_hparams & hp) -> int64_t { return hp.n_head; };
constexpr weight_dim head_kv    = [](const llama_hparams & hp) -> int64_t { return hp.n_head_kv; };
constexpr weight_dim expert     = [](const llama_hparams & hp) -> int64_t { return hp.n_expert; };
// each routed expert's width when the used experts share n_ff (0 when none is used: such
// models are refused before this is read)
constexpr weight_dim ff_exp_used = [](const llama_hparams & hp) -> int64_t {
    return hp.n_expert_used == 0 ? 0 : hp.n_ff / hp.n_expert_used;
};
constexpr weight_dim token_types = [](const llama_hparams & hp) -> int64_t { return hp.n_token_types; };
constexpr weight_dim ff_x2       = [](const llama_hparams & hp) -> int64_t { return 2 * (int64_t) hp.n_ff; };
constexpr weight_dim embd_k_gqa  = [](const llama_hparams & hp) -> int64_t { return hp.n_embd_k_gqa(); };
// the attention width of models whose heads set it: n_head x n_embd_head_k
constexpr weight_dim head_x_head_k = [](const llama_hparams & hp) -> int64_t {
    return llama_dim_mul(hp.n_head, hp.n_embd_head_k);
};
} // namespace wdim

// The weight context a row's tensor goes to.
enum class weight_place { input, output, output_matrix, layer, layer_matrix, layer_experts };

// Beside the creation flags: the row is created only while its field is still null (the token
// embedding standing in for a missing output matrix).
constexpr int TENSOR_IF_ABSENT = 4;
// The row's name carries no block index although its tensor goes to a block's context (one stored
// tensor shared by every block).
constexpr int TENSOR_MODEL_WIDE = 8;

template <class Record>
struct weight_row {
    llm_tensor                kind;
    const char *              suffix; // null: the name has no suffix
    std::array<weight_dim, 3> ne; // first dimension first; trailing nulls are not listed
    weight_place              place;
    int                       flags; // TENSOR_NOT_REQUIRED, TENSOR_DUPLICATED, TENSOR_F32, TENSOR_IF_ABSENT,
                                     // TENSOR_MODEL_WIDE
    ggml_tensor * Record::*   field;
};

using model_row = weight_row<llama_model>;
using layer_row = weight_row<llama_layer>;

// Short names that keep the row tables in columns: `using namespace wrow;` inside a table file.
namespace wrow {
using namespace wdim;
using P = weight_place;
using M = llama_model;
using L = llama_layer;
constexpr int OPT  = TENSOR_NOT_REQUIRED;
constexpr int TIED = TENSOR_DUPLICATED | TENSOR_IF_ABSENT;
constexpr int F32  = TENSOR_F32;

// the embedding, the final norm and a required output matrix
inline constexpr model_row untied_model_rows[] = {
    { LLM_TENSOR_TOKEN_EMBD,  "weight", { embd, vocab }, P::input,         0, &M::token_embd },
    { LLM_TENSOR_OUTPUT_NORM, "weight", { embd },        P::output,        0, &M::output_norm },
    { LLM_TENSOR_OUTPUT,      "weight", { embd, vocab }, P::output_matrix, 0, &M::output },
};

// the same with the embedding duplicated in the output context when the output matrix is absent
inline constexpr model_row tied_model_rows[] = {
    { LLM_TENSOR_TOKEN_EMBD,  "weight", { embd, vocab }, P::input,         0,    &M::token_embd },
    { LLM_TENSOR_OUTPUT_NORM, "weight", { embd },        P::output,        0,    &M::output_norm },
    { LLM_TENSOR_OUTPUT,      "weight", { embd, vocab }, P::output_matrix, OPT,  &M::output },
    { LLM_TENSOR_TOKEN_EMBD,  "weight", { embd, vocab }, P::output,        TIED, &M::output },
};

// attn_norm, then the separate query, key, value and output projections: the start of the block
// of baichuan, qwen2, grok, qwen2moe, arctic and the llama family
// clang-format off
inline constexpr layer_row norm_attention_rows[] = {
    { LLM_TENSOR_ATTN_NORM, "weight", { embd },             P::layer,        0, &L::attn_norm },
    { LLM_TENSOR_ATTN_Q,    "weight", { embd, embd },       P::layer_matrix, 0, &L::attn_q },
    { LLM_TENSOR_ATTN_K,    "weight", { embd, embd_v_gqa }, P::layer_matrix, 0, &L::attn_k },
    { LLM_TENSOR_ATTN_V,    "weight", { embd, embd_v_gqa }, P::layer_matrix, 0, &L::attn_v },
    { LLM_TENSOR_ATTN_OUT,  "weight", { embd, embd },       P::layer_matrix, 0, &L::attn_output },
};

// the gated feed-forward block: gate, down, up
inline constexpr layer_row gate_down_up_rows[] = {
    { LLM_TENSOR_FFN_GATE, "weight", { embd, ff }, P::layer_matrix, 0, &L::ffn_gate },
    { LLM_TENSOR_FFN_DOWN, "weight", { ff, embd }, P::layer_matrix, 0, &L::ffn_down },
    { LLM_TENSOR_FFN_UP,   "weight", { embd, ff }, P::layer_matrix, 0, &L::ffn_up },
};
// clang-format on
} // namespace wrow

// A view of a constant row array.
template <class Record>
struct weight_rows {
    const weight_row<Record> * first = nullptr;
    size_t                     count = 0;

    weight_rows() = default;
    template <size_t N>
    constexpr weight_rows(const weight_row<Record> (&rows)[N]) : first(rows), count(N) {}

    const weight_row<Record> * begin() const { return first; }
    const weight_row<Record> * end() const { return first + count; }
};

// Model-wide rows, in order.
void llama_create_weight_rows(llama_weight_builder & b, weight_rows<llama_model> rows);
// Rows of layer il, in order.
void llama_create_weight_rows(llama_weight_builder & b, weight_rows<llama_layer> rows, int il);

// The whole model of an architecture whose layers are rows only: the model rows, then per layer
// the layer rows and the further rows (a shared block followed by an architecture's own rows).
struct weight_table {
    llm_arch                 arch;
    weight_rows<llama_model> model;
    weight_rows<llama_layer> layer;
    weight_rows<llama_layer> layer_more = {};
};
void llama_create_weight_table(llama_weight_builder & b, const weight_table & table);

// The table of b's architecture among tables; throws std::logic_error when it has none (a
// registration fault: the creation function is registered for architectures it has no table of).
template <size_t N>
void llama_create_weight_table(llama_weight_builder & b, const weight_table (&tables)[N]) {
    for (const weight_table & t : tables) {
        if (t.arch == b.model.arch) {
            llama_create_weight_table(b, t);
            return;
        }
    }
    throw std::logic_error(std::string("no weight table for architecture ") + llm_arch_name(b.model.arch));
}

// Expert projections of layer il: merged 3-d tensors {n_embd, n_ff_exp, n_expert} (gate, up) and
// {n_ff_exp, n_embd, n_expert} (down) when the file has blk.il.ffn_gate_exps, otherwise built from
// one stored matrix per expert (which turns the mapped buffers off).
void llama_create_expert_weights(llama_weight_builder & b, int il, int64_t n_ff_exp);
