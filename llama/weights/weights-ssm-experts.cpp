// Weights of four architectures with unusual blocks: mamba (a state-space block, no attention),
// dbrx (fused attention and experts in every block), arctic (a square dense feed-forward block
// beside the experts) and deepseek2 (low-rank compressed attention, leading dense blocks, then
// routed and shared experts). Each checks the hyper-parameters its shapes rely on first; none
// merges per-expert tensors, so mapped buffers stay possible.
#include "weights/weight-rows.h"

#include "llama-impl.h"

#include <stdexcept>

namespace {

using namespace wrow;

// clang-format off
constexpr weight_dim ssm_conv    = [](const llama_hparams & hp) -> int64_t { return hp.ssm_d_conv; };
constexpr weight_dim ssm_inner   = [](const llama_hparams & hp) -> int64_t { return hp.ssm_d_inner; };
constexpr weight_dim ssm_inner_2 = [](const llama_hparams & hp) -> int64_t { return 2 * (int64_t) hp.ssm_d_inner; };
constexpr weight_dim ssm_state   = [](const llama_hparams & hp) -> int64_t { return hp.ssm_d_state; };
constexpr weight_dim ssm_dt_rank = [](const llama_hparams & hp) -> int64_t { return hp.ssm_dt_rank; };
// the input-dependent step, B and C
constexpr weight_dim ssm_x_out   = [](const llama_hparams & hp) -> int64_t {
    return (int64_t) hp.ssm_dt_rank + 2 * (int64_t) hp.ssm_d_state;
};

constexpr weight_dim lora_q     = [](const llama_hparams & hp) -> int64_t { return hp.n_lora_q; };
constexpr weight_dim lora_kv    = [](const llama_hparams & hp) -> int64_t { return hp.n_lora_kv; };
constexpr weight_dim lora_kv_rot = [](const llama_hparams & hp) -> int64_t {
    return (int64_t) hp.n_lora_kv + (int64_t) hp.n_rot;
};
constexpr weight_dim ff_exp     = [](const llama_hparams & hp) -> int64_t { return hp.n_ff_exp; };
// the shared experts together form one feed-forward block
constexpr weight_dim ff_shexp   = [](const llama_hparams & hp) -> int64_t {
    return llama_dim_mul(hp.n_ff_exp, hp.n_expert_shared);
};
// per head: the part of a key head that carries no rotary position (may be negative in a bad
// file: the shape check then refuses it) and the value head
constexpr weight_dim kv_b_out   = [](const llama_hparams & hp) -> int64_t {
    return llama_dim_mul(hp.n_head, (int64_t) hp.n_embd_head_k - (int64_t) hp.n_rot + (int64_t) hp.n_embd_head_v);
};
constexpr weight_dim head_x_head_v = [](const llama_hparams & hp) -> int64_t {
    return llama_dim_mul(hp.n_head, hp.n_embd_head_v);
};

// the duplicated embedding goes to the output matrix context
constexpr model_row mamba_model[] = {
    { LLM_TENSOR_TOKEN_EMBD,  "weight", { embd, vocab }, P::input,         0,    &M::token_embd },
    { LLM_TENSOR_OUTPUT_NORM, "weight", { embd },        P::output,        0,    &M::output_norm },
    { LLM_TENSOR_OUTPUT,      "weight", { embd, vocab }, P::output_matrix, OPT,  &M::output },
    { LLM_TENSOR_TOKEN_EMBD,  "weight", { embd, vocab }, P::output_matrix, TIED, &M::output },
};

// A and D are stored without a suffix; the convolution and the scan read their weights (and A) as f32
constexpr layer_row mamba_layer[] = {
    { LLM_TENSOR_ATTN_NORM,  "weight", { embd },                   P::layer,        0, &L::attn_norm },
    { LLM_TENSOR_SSM_IN,     "weight", { embd, ssm_inner_2 },      P::layer_matrix, 0, &L::ssm_in },
    { LLM_TENSOR_SSM_CONV1D, "weight", { ssm_conv, ssm_inner },    P::layer_matrix, F32, &L::ssm_conv1d },
    { LLM_TENSOR_SSM_CONV1D, "bias",   { ssm_inner },              P::layer,        0, &L::ssm_conv1d_b },
    { LLM_TENSOR_SSM_X,      "weight", { ssm_inner, ssm_x_out },   P::layer_matrix, 0, &L::ssm_x },
    { LLM_TENSOR_SSM_DT,     "weight", { ssm_dt_rank, ssm_inner }, P::layer_matrix, 0, &L::ssm_dt },
    { LLM_TENSOR_SSM_DT,     "bias",   { ssm_inner },              P::layer,        0, &L::ssm_dt_b },
    { LLM_TENSOR_SSM_A,      nullptr,  { ssm_state, ssm_inner },   P::layer_matrix, F32, &L::ssm_a },
    { LLM_TENSOR_SSM_D,      nullptr,  { ssm_inner },              P::layer,        0, &L::ssm_d },
    { LLM_TENSOR_SSM_OUT,    "weight", { ssm_inner, embd },        P::layer_matrix, 0, &L::ssm_out },
};

// only the merged experts: there is no per-expert fall-back
constexpr layer_row dbrx_layer[] = {
    { LLM_TENSOR_ATTN_NORM,      "weight", { embd },             P::layer,        0, &L::attn_norm },
    { LLM_TENSOR_ATTN_QKV,       "weight", { embd, embd_qkv },   P::layer_matrix, 0, &L::attn_qkv },
    { LLM_TENSOR_ATTN_OUT,       "weight", { embd, embd },       P::layer_matrix, 0, &L::attn_output },
    { LLM_TENSOR_ATTN_OUT_NORM,  "weight", { embd },             P::layer,        0, &L::attn_output_norm },
    { LLM_TENSOR_FFN_GATE_INP,   "weight", { embd, expert },     P::layer,        0, &L::ffn_gate_inp },
    { LLM_TENSOR_FFN_GATE_EXPS,  "weight", { embd, ff, expert }, P::layer_experts, 0, &L::ffn_gate_exps },
    { LLM_TENSOR_FFN_DOWN_EXPS,  "weight", { ff, embd, expert }, P::layer_experts, 0, &L::ffn_down_exps },
    { LLM_TENSOR_FFN_UP_EXPS,    "weight", { embd, ff, expert }, P::layer_experts, 0, &L::ffn_up_exps },
};

// the dense block beside the experts is square; n_ff is the width of each expert
constexpr layer_row arctic_ffn[] = {
    { LLM_TENSOR_FFN_NORM,      "weight", { embd },             P::layer,        0, &L::ffn_norm },
    { LLM_TENSOR_FFN_GATE,      "weight", { embd, embd },       P::layer_matrix, 0, &L::ffn_gate },
    { LLM_TENSOR_FFN_DOWN,      "weight", { embd, embd },       P::layer_matrix, 0, &L::ffn_down },
    { LLM_TENSOR_FFN_UP,        "weight", { embd, embd },       P::layer_matrix, 0, &L::ffn_up },
    { LLM_TENSOR_FFN_GATE_INP,  "weight", { embd, expert },     P::layer,        0, &L::ffn_gate_inp },
    { LLM_TENSOR_FFN_NORM_EXPS, "weight", { embd },             P::layer,        0, &L::ffn_norm_exps },
    { LLM_TENSOR_FFN_GATE_EXPS, "weight", { embd, ff, expert }, P::layer_experts, 0, &L::ffn_gate_exps },
    { LLM_TENSOR_FFN_DOWN_EXPS, "weight", { ff, embd, expert }, P::layer_experts, 0, &L::ffn_down_exps },
    { LLM_TENSOR_FFN_UP_EXPS,   "weight", { embd, ff, expert }, P::layer_experts, 0, &L::ffn_up_exps },
};

// the lite model has a full query projection instead of the low-rank pair
constexpr layer_row deepseek2_lite_query[] = {
    { LLM_TENSOR_ATTN_NORM,      "weight", { embd },             P::layer,        0, &L::attn_norm },
    { LLM_TENSOR_ATTN_KV_A_NORM, "weight", { lora_kv },          P::layer,        0, &L::attn_kv_a_norm },
    { LLM_TENSOR_ATTN_Q,         "weight", { embd, embd_k_gqa }, P::layer_matrix, 0, &L::attn_q },
};

constexpr layer_row deepseek2_query[] = {
    { LLM_TENSOR_ATTN_NORM,      "weight", { embd },                  P::layer,        0, &L::attn_norm },
    { LLM_TENSOR_ATTN_Q_A_NORM,  "weight", { lora_q },                P::layer,        0, &L::attn_q_a_norm },
    { LLM_TENSOR_ATTN_KV_A_NORM, "weight", { lora_kv },               P::layer,        0, &L::attn_kv_a_norm },
    { LLM_TENSOR_ATTN_Q_A,       "weight", { embd, lora_q },          P::layer_matrix, 0, &L::attn_q_a },
    { LLM_TENSOR_ATTN_Q_B,       "weight", { lora_q, head_x_head_k }, P::layer_matrix, 0, &L::attn_q_b_proj },
};

constexpr layer_row deepseek2_attention[] = {
    { LLM_TENSOR_ATTN_KV_A_MQA, "weight", { embd, lora_kv_rot },  P::layer_matrix, 0, &L::attn_kv_a_mqa },
    { LLM_TENSOR_ATTN_KV_B,     "weight", { lora_kv, kv_b_out },  P::layer_matrix, 0, &L::attn_kv_b },
    { LLM_TENSOR_ATTN_OUT,      "weight", { head_x_head_v, embd }, P::layer_matrix, 0, &L::attn_output },
    { LLM_TENSOR_FFN_NORM,      "weight", { embd },               P::layer,        0, &L::ffn_norm },
};

constexpr layer_row deepseek2_router[] = {
    { LLM_TENSOR_FFN_GATE_INP, "weight", { embd, expert }, P::layer, 0, &L::ffn_gate_inp },
};

constexpr layer_row deepseek2_experts[] = {
    { LLM_TENSOR_FFN_GATE_EXPS,  "weight", { embd, ff_exp, expert }, P::layer_experts, 0, &L::ffn_gate_exps },
    { LLM_TENSOR_FFN_DOWN_EXPS,  "weight", { ff_exp, embd, expert }, P::layer_experts, 0, &L::ffn_down_exps },
    { LLM_TENSOR_FFN_UP_EXPS,    "weight", { embd, ff_exp, expert }, P::layer_experts, 0, &L::ffn_up_exps },
    { LLM_TENSOR_FFN_GATE_SHEXP, "weight", { embd, ff_shexp },       P::layer_matrix, 0, &L::ffn_gate_shexp },
    { LLM_TENSOR_FFN_DOWN_SHEXP, "weight", { ff_shexp, embd },       P::layer_matrix, 0, &L::ffn_down_shexp },
    { LLM_TENSOR_FFN_UP_SHEXP,   "weight", { embd, ff_shexp },       P::layer_matrix, 0, &L::ffn_up_shexp },
};

const weight_table mamba_table  = { LLM_ARCH_MAMBA, mamba_model, mamba_layer };
const weight_table dbrx_table   = { LLM_ARCH_DBRX, untied_model_rows, dbrx_layer };
const weight_table arctic_table = { LLM_ARCH_ARCTIC, tied_model_rows, norm_attention_rows, arctic_ffn };
// clang-format on

} // namespace

void llama_create_weights_mamba(llama_weight_builder & b) {
    const llama_hparams & hp = b.model.hparams;
    // the block's graph is built for an expansion factor of 2
    if ((int64_t) hp.ssm_d_inner != 2 * (int64_t) hp.n_embd) {
        throw std::runtime_error(llama_format("mamba model's ssm inner size %u is not twice its embedding length %u",
                                              hp.ssm_d_inner, hp.n_embd));
    }
    llama_create_weight_table(b, mamba_table);
}

void llama_create_weights_dbrx(llama_weight_builder & b) {
    if (b.model.hparams.n_expert == 0) {
        throw std::runtime_error("DBRX model cannot have zero experts");
    }
    llama_create_weight_table(b, dbrx_table);
}

void llama_create_weights_arctic(llama_weight_builder & b) {
    llama_create_weight_table(b, arctic_table);
}

void llama_create_weights_deepseek2(llama_weight_builder & b) {
    const llama_hparams & hp = b.model.hparams;
    const bool is_lite = hp.n_layer == 27;

    // widths that overflow are refused before any tensor is created
    ff_shexp(hp);
    head_x_head_k(hp);
    kv_b_out(hp);
    head_x_head_v(hp);

    llama_create_weight_rows(b, untied_model_rows);
    for (int i = 0; i < (int) hp.n_layer; ++i) {
        llama_create_weight_rows(b, is_lite ? weight_rows<llama_layer>(deepseek2_lite_query) : deepseek2_query, i);
        llama_create_weight_rows(b, deepseek2_attention, i);
        if ((uint32_t) i < hp.n_layer_dense_lead) {
            llama_create_weight_rows(b, gate_down_up_rows, i);
            continue;
        }
        llama_create_weight_rows(b, deepseek2_router, i);
        // a router of no experts matches no stored tensor today; this keeps the expert shapes
        // from being sized by a model without experts should a file ever hold one
        if (hp.n_expert == 0 || hp.n_expert_used == 0) {
            throw std::runtime_error(llama_format("deepseek2 model has expert blocks from block %u on but %u experts, "
                                                  "%u of them used", hp.n_layer_dense_lead, hp.n_expert,
                                                  hp.n_expert_used));
        }
        llama_create_weight_rows(b, deepseek2_experts, i);
    }
}
