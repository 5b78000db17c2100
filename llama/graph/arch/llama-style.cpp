// The LLaMA-style decoders: pre-normalised blocks of rotary (or ALiBi) self-attention and a
// gated feed-forward, each around a residual sum, then a final norm and the output head. The
// eight architectures differ in a few steps only, so one builder walks the common shape and a
// row per architecture says where it departs: the norm kind, the Q/K/V biases, the scalings of
// MiniCPM and Gemma, Baichuan's two size classes. Only llama itself has expert blocks, biases
// on the feed-forward and control vectors.
//   inpL, cur [n_embd, n_tokens]; Qcur [head, n_head, n_tokens]; Kcur [head, n_head_kv, n_tokens]
#include "graph/arch/llm-arch-common.h"
#include "graph/arch/llm-builders.h"
#include "graph/blocks/llm-blocks.h"

#include "llama-impl.h"
#include "model/llama-model.h"
#include "runtime/llama-context.h"

#include <cmath>

namespace {

enum class qkv_bias_rule { none, if_present, required };
enum class input_scale { none, times_12, sqrt_n_embd };

struct llama_style {
    llm_arch        arch;
    llm_norm_type   norm;            // every norm of the model; LLM_NORM ones carry a bias
    qkv_bias_rule   qkv_bias;
    bool            wo_bias;         // the attention output projection adds bo
    input_scale     scale_input;     // "inp_scaled"
    bool            gemma_heads;     // rotation over n_embd_head_k, Q pre-scaled, kq_scale 1
    bool            minicpm_scaling; // residual branches and the head input scaled
    const char *    sa_name;         // the attention residual sum
    llm_ffn_op_type ffn_op;
    bool            is_llama;        // experts, feed-forward biases, control vectors, "ffn_out" sum
};

constexpr llama_style k_llama     = { LLM_ARCH_LLAMA,     LLM_NORM_RMS, qkv_bias_rule::if_present, true,  input_scale::none,        false, false, "ffn_inp", LLM_FFN_SILU, true  };
constexpr llama_style k_baichuan  = { LLM_ARCH_BAICHUAN,  LLM_NORM_RMS, qkv_bias_rule::none,       false, input_scale::none,        false, false, "ffn_inp", LLM_FFN_SILU, false };
constexpr llama_style k_xverse    = { LLM_ARCH_XVERSE,    LLM_NORM_RMS, qkv_bias_rule::none,       false, input_scale::none,        false, false, "ffn_inp", LLM_FFN_SILU, false };
constexpr llama_style k_qwen2     = { LLM_ARCH_QWEN2,     LLM_NORM_RMS, qkv_bias_rule::required,   true,  input_scale::none,        false, false, "ffn_inp", LLM_FFN_SILU, false };
constexpr llama_style k_orion     = { LLM_ARCH_ORION,     LLM_NORM,     qkv_bias_rule::none,       false, input_scale::none,        false, false, "ffn_inp", LLM_FFN_SILU, false };
constexpr llama_style k_internlm2 = { LLM_ARCH_INTERNLM2, LLM_NORM_RMS, qkv_bias_rule::if_present, true,  input_scale::none,        false, false, "ffn_inp", LLM_FFN_SILU, false };
constexpr llama_style k_minicpm   = { LLM_ARCH_MINICPM,   LLM_NORM_RMS, qkv_bias_rule::if_present, true,  input_scale::times_12,    false, true,  "ffn_inp", LLM_FFN_SILU, false };
constexpr llama_style k_gemma     = { LLM_ARCH_GEMMA,     LLM_NORM_RMS, qkv_bias_rule::none,       false, input_scale::sqrt_n_embd, true,  false, "sa_out",  LLM_FFN_GELU, false };

// Baichuan's two size classes differ in how they encode positions.
enum class positions_kind { rope, alibi };

positions_kind positions_of(const llm_build_context & b, const llama_style & style) {
    if (style.arch != LLM_ARCH_BAICHUAN || b.model.type == MODEL_7B) {
        return positions_kind::rope;
    }
    if (b.model.type == MODEL_13B) {
        // K is viewed with n_head heads, so the model must not group its KV heads
        if (b.hparams.n_head_kv != b.hparams.n_head) {
            llm_refuse(b, llama_format("the 13B size class needs as many KV heads as heads (%u, %u)",
                                   b.hparams.n_head_kv, b.hparams.n_head));
        }
        return positions_kind::alibi;
    }
    llm_refuse(b, llama_format("size class %s has no graph (7B or 13B)", llama_model_type_name(b.model.type)));
}

// The sizes the graph's operations rely on. Gemma's rotation covers its K heads, whatever n_rot
// says, and its attention widths follow the heads.
void check_head_sizes(const llm_build_context & b, const llama_style & style) {
    llm_check_head_k(b);
    if (style.gemma_heads) {
        llm_check_attention(b, (int64_t) b.n_head * b.n_embd_head_k);
        llm_check_rotation(b, b.n_embd_head_k, b.n_embd_head_k);
        return;
    }
    llm_check_rot_is_head(b);
    llm_check_attention(b, b.n_embd);
    llm_check_rotation(b, b.n_rot, b.n_embd_head_v);
}

ggml_cgraph * build_llama_style(llm_build_context & b, const llama_style & style) {
    const llama_model & model = b.model;
    ggml_context * ctx0 = b.ctx0;

    ggml_cgraph * graph = ggml_new_graph_custom(ctx0, LLAMA_MAX_NODES, false);

    check_head_sizes(b, style);
    const positions_kind positions = positions_of(b, style);
    const int64_t n_embd_head = style.gemma_heads ? b.n_embd_head_k : b.hparams.n_embd_head_v;
    const llm_norm_type norm = style.norm;
    const bool norm_bias = norm == LLM_NORM;

    ggml_tensor * inpL = llm_build_inp_embd(b, model.token_embd);
    if (style.scale_input != input_scale::none) {
        const float scale = style.scale_input == input_scale::times_12 ? 12.0f : sqrtf((float) b.n_embd);
        inpL = ggml_scale(ctx0, inpL, scale);
        b.cb(inpL, "inp_scaled", -1);
    }

    if (positions == positions_kind::rope) {
        b.build_inp_pos();
    }
    ggml_tensor * kq_mask = b.build_inp_KQ_mask();

    const float kq_scale       = style.gemma_heads ? 1.0f : 1.0f / sqrtf((float) n_embd_head);
    const float residual_scale = 1.4f / sqrtf((float) b.n_layer);

    for (int il = 0; il < b.n_layer; ++il) {
        const llama_layer & layer = model.layers[il];
        ggml_tensor * inpSA = inpL;

        ggml_tensor * cur = llm_build_norm(b, inpL, layer.attn_norm, norm_bias ? layer.attn_norm_b : nullptr, norm, il);
        b.cb(cur, "attn_norm", il);

        ggml_tensor * bq = nullptr;
        ggml_tensor * bk = nullptr;
        ggml_tensor * bv = nullptr;
        if (style.qkv_bias != qkv_bias_rule::none) {
            bq = layer.attn_q_b;
            bk = layer.attn_k_b;
            bv = layer.attn_v_b;
            if (style.qkv_bias == qkv_bias_rule::required && (!bq || !bk || !bv)) {
                llm_refuse(b, llama_format("block %d lacks a Q, K or V bias", il));
            }
        }
        ggml_tensor * Qcur = llm_project(b, layer.attn_q, bq, cur, "Qcur", il);
        ggml_tensor * Kcur = llm_project(b, layer.attn_k, bk, cur, "Kcur", il);
        ggml_tensor * Vcur = llm_project(b, layer.attn_v, bv, cur, "Vcur", il);

        if (positions == positions_kind::rope) {
            Qcur = llm_rope(b, ggml_reshape_3d(ctx0, Qcur, n_embd_head, b.n_head, b.n_tokens), n_embd_head);
            b.cb(Qcur, "Qcur", il);
            if (style.gemma_heads) {
                Qcur = ggml_scale(ctx0, Qcur, 1.0f / sqrtf((float) b.n_embd_head_k));
                b.cb(Qcur, "Qcur_scaled", il);
            }
            Kcur = llm_rope(b, ggml_reshape_3d(ctx0, Kcur, n_embd_head, b.n_head_kv, b.n_tokens), n_embd_head);
            b.cb(Kcur, "Kcur", il);
        } else {
            const int64_t head = b.n_embd / b.n_head;
            Qcur = ggml_reshape_3d(ctx0, Qcur, head, b.n_head, b.n_tokens);
            Kcur = ggml_reshape_3d(ctx0, Kcur, head, b.n_head, b.n_tokens);
        }

        cur = llm_build_kv(b, graph, layer.attn_output, style.wo_bias ? layer.attn_output_b : nullptr, Kcur, Vcur,
                           Qcur, kq_mask, b.n_tokens, b.kv_head, b.n_kv, kq_scale, il);

        if (il == b.n_layer - 1) {
            // only the kept rows go on through the rest of the graph
            ggml_tensor * inp_out_ids = b.build_inp_out_ids();
            cur   = ggml_get_rows(ctx0, cur, inp_out_ids);
            inpSA = ggml_get_rows(ctx0, inpSA, inp_out_ids);
        }

        if (style.minicpm_scaling) {
            cur = ggml_scale(ctx0, cur, residual_scale);
            b.cb(cur, "hidden_scaled", il);
        }

        ggml_tensor * ffn_inp = ggml_add(ctx0, cur, inpSA);
        b.cb(ffn_inp, style.sa_name, il);

        cur = llm_build_norm(b, ffn_inp, layer.ffn_norm, norm_bias ? layer.ffn_norm_b : nullptr, norm, il);
        b.cb(cur, "ffn_norm", il);
        if (style.is_llama && layer.ffn_gate_inp) {
            cur = llm_build_moe_ffn(b, cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps,
                                    layer.ffn_down_exps, b.n_expert, b.n_expert_used, LLM_FFN_SILU, true, false, 0.0f,
                                    il);
            b.cb(cur, "ffn_moe_out", il);
        } else if (style.is_llama) {
            cur = llm_build_ffn(b, cur, layer.ffn_up, layer.ffn_up_b, layer.ffn_gate, layer.ffn_gate_b,
                                layer.ffn_down, layer.ffn_down_b, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            b.cb(cur, "ffn_out", il);
        } else {
            cur = llm_build_ffn(b, cur, layer.ffn_up, nullptr, layer.ffn_gate, nullptr, layer.ffn_down, nullptr,
                                nullptr, style.ffn_op, LLM_FFN_PAR, il);
            b.cb(cur, "ffn_out", il);
        }

        if (style.minicpm_scaling) {
            cur = ggml_scale(ctx0, cur, residual_scale);
            b.cb(cur, "hidden_scaled_ffn", il);
        }

        cur = ggml_add(ctx0, cur, ffn_inp);
        if (style.is_llama) {
            b.cb(cur, "ffn_out", il);
            cur = llm_add_control_vector(b, cur, il);
        }
        b.cb(cur, "l_out", il);
        inpL = cur;
    }

    ggml_tensor * cur = llm_build_norm(b, inpL, model.output_norm, norm_bias ? model.output_norm_b : nullptr, norm, -1);
    b.cb(cur, "result_norm", -1);

    if (style.minicpm_scaling) {
        cur = ggml_scale(ctx0, cur, 256.0f / (float) b.n_embd);
        b.cb(cur, "lmhead_scaling", -1);
    }

    cur = ggml_mul_mat(ctx0, model.output, cur);
    b.cb(cur, "result_output", -1);

    ggml_build_forward_expand(graph, cur);
    return graph;
}

} // namespace

ggml_cgraph * llm_build_llama(llm_build_context & b)     { return build_llama_style(b, k_llama); }
ggml_cgraph * llm_build_baichuan(llm_build_context & b)  { return build_llama_style(b, k_baichuan); }
ggml_cgraph * llm_build_xverse(llm_build_context & b)    { return build_llama_style(b, k_xverse); }
ggml_cgraph * llm_build_qwen2(llm_build_context & b)     { return build_llama_style(b, k_qwen2); }
ggml_cgraph * llm_build_orion(llm_build_context & b)     { return build_llama_style(b, k_orion); }
ggml_cgraph * llm_build_internlm2(llm_build_context & b) { return build_llama_style(b, k_internlm2); }
ggml_cgraph * llm_build_minicpm(llm_build_context & b)   { return build_llama_style(b, k_minicpm); }
ggml_cgraph * llm_build_gemma(llm_build_context & b)     { return build_llama_style(b, k_gemma); }
