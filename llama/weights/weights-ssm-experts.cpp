// Weights of four architectures with unusual blocks: mamba (a state-space block, no attention),
// dbrx (fused attention and experts in every block), arctic (a square dense feed-forward block
// beside the experts) and deepseek2 (low-rank compressed attention, leading dense blocks, then
// routed and shared experts). Each checks the hyper-parameters its shapes rely on first; none
// merges per-expert tensors, so mapped buffers stay possible.
#include "weights/shared-rows.h"

#include "llama-impl.h"
#include "loader/llama-model-loader.h"

#include <stdexcept>

namespace {

// ffn_gate_exps {n_embd, n_ff, n_expert}, ffn_down_exps {n_ff, n_embd, n_expert}, ffn_up_exps {n_embd, n_ff, n_expert}
void merged_experts(const llama_layer_rows & r, int64_t n_embd, int64_t n_ff, int64_t n_expert) {
    r.layer.ffn_gate_exps = r.matrix(LLM_TENSOR_FFN_GATE_EXPS, { n_embd, n_ff, n_expert });
    r.layer.ffn_down_exps = r.matrix(LLM_TENSOR_FFN_DOWN_EXPS, { n_ff, n_embd, n_expert });
    r.layer.ffn_up_exps   = r.matrix(LLM_TENSOR_FFN_UP_EXPS, { n_embd, n_ff, n_expert });
}

} // namespace

void llama_create_weights_mamba(llama_weight_builder & b) {
    const llama_hparams & hp = b.model.hparams;

    const int64_t n_embd  = hp.n_embd;
    const int64_t d_conv  = hp.ssm_d_conv;
    const int64_t d_inner = hp.ssm_d_inner;
    const int64_t d_state = hp.ssm_d_state;
    const int64_t dt_rank = hp.ssm_dt_rank;

    // the block's graph is built for an expansion factor of 2
    if (d_inner != 2 * n_embd) {
        throw std::runtime_error(llama_format("mamba model's ssm inner size %u is not twice its embedding length %u",
                                              hp.ssm_d_inner, hp.n_embd));
    }

    llama_create_model_ends(b, llama_output_source::own_or_embd_in_matrix);

    for (int i = 0; i < (int) hp.n_layer; ++i) {
        const llama_layer_rows r(b, i);
        llama_layer & l = r.layer;

        l.attn_norm    = r.weight(LLM_TENSOR_ATTN_NORM, { n_embd });
        l.ssm_in       = r.matrix(LLM_TENSOR_SSM_IN, { n_embd, 2 * d_inner });
        l.ssm_conv1d   = r.matrix(LLM_TENSOR_SSM_CONV1D, { d_conv, d_inner });
        l.ssm_conv1d_b = r.bias(LLM_TENSOR_SSM_CONV1D, { d_inner });
        l.ssm_x        = r.matrix(LLM_TENSOR_SSM_X, { d_inner, dt_rank + 2 * d_state });
        l.ssm_dt       = r.matrix(LLM_TENSOR_SSM_DT, { dt_rank, d_inner });
        l.ssm_dt_b     = r.bias(LLM_TENSOR_SSM_DT, { d_inner });
        // A and D are stored without a suffix
        l.ssm_a   = r.ml.create_tensor(r.ctx_split, r.tn(LLM_TENSOR_SSM_A, i), { d_state, d_inner });
        l.ssm_d   = r.ml.create_tensor(r.ctx, r.tn(LLM_TENSOR_SSM_D, i), { d_inner });
        l.ssm_out = r.matrix(LLM_TENSOR_SSM_OUT, { d_inner, n_embd });
    }
}

void llama_create_weights_dbrx(llama_weight_builder & b) {
    const llama_hparams & hp = b.model.hparams;
    if (hp.n_expert == 0) {
        throw std::runtime_error("DBRX model cannot have zero experts");
    }

    const int64_t n_embd   = hp.n_embd;
    const int64_t n_ff     = hp.n_ff;
    const int64_t n_expert = hp.n_expert;
    const int64_t n_qkv    = n_embd + 2 * (int64_t) hp.n_embd_v_gqa();

    llama_create_model_ends(b, llama_output_source::own);

    for (int i = 0; i < (int) hp.n_layer; ++i) {
        const llama_layer_rows r(b, i);
        llama_layer & l = r.layer;

        l.attn_norm        = r.weight(LLM_TENSOR_ATTN_NORM, { n_embd });
        l.attn_qkv         = r.matrix(LLM_TENSOR_ATTN_QKV, { n_embd, n_qkv });
        l.attn_output      = r.matrix(LLM_TENSOR_ATTN_OUT, { n_embd, n_embd });
        l.attn_output_norm = r.weight(LLM_TENSOR_ATTN_OUT_NORM, { n_embd });
        l.ffn_gate_inp     = r.weight(LLM_TENSOR_FFN_GATE_INP, { n_embd, n_expert });
        // only the merged form: there is no per-expert fall-back
        merged_experts(r, n_embd, n_ff, n_expert);
    }
}

void llama_create_weights_arctic(llama_weight_builder & b) {
    const llama_hparams & hp = b.model.hparams;

    const int64_t n_embd       = hp.n_embd;
    const int64_t n_ff         = hp.n_ff; // the width of each expert
    const int64_t n_expert     = hp.n_expert;
    const int64_t n_embd_v_gqa = hp.n_embd_v_gqa();

    llama_create_model_ends(b, llama_output_source::own_or_embd);

    for (int i = 0; i < (int) hp.n_layer; ++i) {
        const llama_layer_rows r(b, i);
        llama_layer & l = r.layer;

        l.attn_norm = r.weight(LLM_TENSOR_ATTN_NORM, { n_embd });
        r.attention(n_embd, n_embd, n_embd_v_gqa, n_embd_v_gqa);

        // the dense block beside the experts is square
        l.ffn_norm = r.weight(LLM_TENSOR_FFN_NORM, { n_embd });
        l.ffn_gate = r.matrix(LLM_TENSOR_FFN_GATE, { n_embd, n_embd });
        l.ffn_down = r.matrix(LLM_TENSOR_FFN_DOWN, { n_embd, n_embd });
        l.ffn_up   = r.matrix(LLM_TENSOR_FFN_UP, { n_embd, n_embd });

        l.ffn_gate_inp  = r.weight(LLM_TENSOR_FFN_GATE_INP, { n_embd, n_expert });
        l.ffn_norm_exps = r.weight(LLM_TENSOR_FFN_NORM_EXPS, { n_embd });
        merged_experts(r, n_embd, n_ff, n_expert);
    }
}

void llama_create_weights_deepseek2(llama_weight_builder & b) {
    const llama_hparams & hp = b.model.hparams;

    // the lite model has a full query projection instead of the low-rank pair
    const bool is_lite = hp.n_layer == 27;

    const int64_t n_embd        = hp.n_embd;
    const int64_t n_ff          = hp.n_ff;
    const int64_t n_head        = hp.n_head;
    const int64_t n_expert      = hp.n_expert;
    const int64_t n_embd_head_k = hp.n_embd_head_k;
    const int64_t n_embd_head_v = hp.n_embd_head_v;
    const int64_t n_rot         = hp.n_rot;
    const int64_t n_lora_q      = hp.n_lora_q;
    const int64_t n_lora_kv     = hp.n_lora_kv;
    const int64_t n_ff_exp      = hp.n_ff_exp;
    const int64_t n_ff_shexp    = llama_dim_mul(n_ff_exp, hp.n_expert_shared);
    // the part of a key head that carries no rotary position (may be negative in a bad file:
    // the shape check then refuses it)
    const int64_t n_embd_head_qk_nope = n_embd_head_k - n_rot;

    const int64_t n_q        = llama_dim_mul(n_head, n_embd_head_k);
    const int64_t n_kv_b     = llama_dim_mul(n_head, n_embd_head_qk_nope + n_embd_head_v);
    const int64_t n_attn_out = llama_dim_mul(n_head, n_embd_head_v);

    llama_create_model_ends(b, llama_output_source::own);

    for (int i = 0; i < (int) hp.n_layer; ++i) {
        const llama_layer_rows r(b, i);
        llama_layer & l = r.layer;

        l.attn_norm = r.weight(LLM_TENSOR_ATTN_NORM, { n_embd });
        if (!is_lite) {
            l.attn_q_a_norm = r.weight(LLM_TENSOR_ATTN_Q_A_NORM, { n_lora_q });
        }
        l.attn_kv_a_norm = r.weight(LLM_TENSOR_ATTN_KV_A_NORM, { n_lora_kv });

        if (is_lite) {
            l.attn_q = r.matrix(LLM_TENSOR_ATTN_Q, { n_embd, (int64_t) hp.n_embd_k_gqa() });
        } else {
            l.attn_q_a      = r.matrix(LLM_TENSOR_ATTN_Q_A, { n_embd, n_lora_q });
            l.attn_q_b_proj = r.matrix(LLM_TENSOR_ATTN_Q_B, { n_lora_q, n_q });
        }

        l.attn_kv_a_mqa = r.matrix(LLM_TENSOR_ATTN_KV_A_MQA, { n_embd, n_lora_kv + n_rot });
        l.attn_kv_b     = r.matrix(LLM_TENSOR_ATTN_KV_B, { n_lora_kv, n_kv_b });
        l.attn_output   = r.matrix(LLM_TENSOR_ATTN_OUT, { n_attn_out, n_embd });
        l.ffn_norm      = r.weight(LLM_TENSOR_FFN_NORM, { n_embd });

        if ((uint32_t) i < hp.n_layer_dense_lead) {
            l.ffn_gate = r.matrix(LLM_TENSOR_FFN_GATE, { n_embd, n_ff });
            l.ffn_down = r.matrix(LLM_TENSOR_FFN_DOWN, { n_ff, n_embd });
            l.ffn_up   = r.matrix(LLM_TENSOR_FFN_UP, { n_embd, n_ff });
            continue;
        }

        l.ffn_gate_inp = r.weight(LLM_TENSOR_FFN_GATE_INP, { n_embd, n_expert });
        // a router of no experts matches no stored tensor today; this keeps the expert shapes
        // from being sized by a model without experts should a file ever hold one
        if (hp.n_expert == 0 || hp.n_expert_used == 0) {
            throw std::runtime_error(llama_format("deepseek2 model has expert blocks from block %u on but %u experts, "
                                                  "%u of them used", hp.n_layer_dense_lead, hp.n_expert,
                                                  hp.n_expert_used));
        }
        merged_experts(r, n_embd, n_ff_exp, n_expert);

        // the shared experts together form one feed-forward block
        l.ffn_gate_shexp = r.matrix(LLM_TENSOR_FFN_GATE_SHEXP, { n_embd, n_ff_shexp });
        l.ffn_down_shexp = r.matrix(LLM_TENSOR_FFN_DOWN_SHEXP, { n_ff_shexp, n_embd });
        l.ffn_up_shexp   = r.matrix(LLM_TENSOR_FFN_UP_SHEXP, { n_embd, n_ff_shexp });
    }
}
