// The deepseek2 decoder: attention through low-rank projections. The query comes from one
// projection (27-block models) or a rank-n_lora_q bottleneck with its own norm; keys and values
// are expanded per head from one n_lora_kv-wide latent per token, plus one rotated key part
// shared by every head. Each head's query and key join a non-rotated part and an n_rot-wide
// rotated part; the cache stores the joined keys. The attention scale and the rotation's
// magnitude are corrected for the context's frequency scale. The first n_layer_dense_lead blocks
// have a dense feed-forward, the others scaled experts beside a shared expert.
//   q [head_k, n_head, n_tokens] = [nope | rope]; kv_pe [n_lora_kv + n_rot, n_tokens];
//   kv [n_head x (nope + head_v), n_tokens]
#include "graph/arch/llm-arch-common.h"
#include "graph/arch/llm-builders.h"

#include "llama-impl.h"
#include "model/llama-model.h"

#include <cmath>

namespace {

// The corrections of a frequency scale below 1 (YaRN): the query-key product and the rotation's
// magnitude, which cancel each other when rope_yarn_log_mul is 0.1.
struct deepseek2_scales {
    float kq_scale;
    float rot_attn_factor;
};

deepseek2_scales scales_of(const llm_build_context & b) {
    const float mscale = b.attn_factor * (1.0f + b.hparams.rope_yarn_log_mul * logf(1.0f / b.freq_scale));
    return {
        mscale * mscale / sqrtf((float) b.hparams.n_embd_head_k),
        1.0f / (1.0f + 0.1f * logf(1.0f / b.freq_scale)),
    };
}

void check_sizes(const llm_build_context & b) {
    const llama_hparams & hp = b.hparams;
    llm_check_no_gqa(b); // the cache rows hold n_head_kv heads of the n_head-headed keys
    if (hp.n_head == 0) {
        llm_refuse(b, "it has no attention heads");
    }
    if (hp.n_rot % 2 != 0 || hp.n_rot >= hp.n_embd_head_k) {
        llm_refuse(b, llama_format("its rotated key part of %u values leaves no even split of the %u-wide key heads",
                                   hp.n_rot, hp.n_embd_head_k));
    }
    if (hp.n_lora_kv == 0) {
        llm_refuse(b, "its key/value latent has no width");
    }
    if (hp.n_expert_used == 0 && hp.n_layer_dense_lead < hp.n_layer) {
        llm_refuse(b, "its expert blocks route to no expert");
    }
}

} // namespace

ggml_cgraph * llm_build_deepseek2(llm_build_context & b) {
    const llama_model & model = b.model;
    const llama_hparams & hp = b.hparams;
    ggml_context * ctx0 = b.ctx0;

    ggml_cgraph * graph = ggml_new_graph_custom(ctx0, LLAMA_MAX_NODES, false);
    check_sizes(b);

    const bool    lite          = hp.n_layer == 27; // one query projection, no bottleneck
    const int64_t n_rot         = hp.n_rot;
    const int64_t n_embd_head_k = hp.n_embd_head_k;
    const int64_t n_embd_head_v = hp.n_embd_head_v;
    const int64_t n_embd_nope   = n_embd_head_k - n_rot;
    const int64_t n_lora_kv     = hp.n_lora_kv;
    const int64_t n_head        = b.n_head;
    const int64_t n_tokens      = b.n_tokens;
    const deepseek2_scales scales = scales_of(b);

    ggml_tensor * inpL = llm_build_inp_embd(b, model.token_embd);
    ggml_tensor * inp_pos = b.build_inp_pos();
    ggml_tensor * kq_mask = b.build_inp_KQ_mask();

    auto rope = [&](ggml_tensor * cur) {
        return ggml_rope_ext(ctx0, cur, inp_pos, nullptr, (int) n_rot, b.rope_type, 0, b.n_orig_ctx, b.freq_base,
                             b.freq_scale, b.ext_factor, scales.rot_attn_factor, b.beta_fast, b.beta_slow);
    };

    for (int il = 0; il < b.n_layer; ++il) {
        const llama_layer & layer = model.layers[il];
        ggml_tensor * block_in = inpL;

        ggml_tensor * cur = llm_build_norm(b, inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        b.cb(cur, "attn_norm", il);

        ggml_tensor * q;
        if (lite) {
            q = ggml_mul_mat(ctx0, layer.attn_q, cur);
            b.cb(q, "q", il);
        } else {
            q = ggml_mul_mat(ctx0, layer.attn_q_a, cur);
            b.cb(q, "q", il);
            q = llm_build_norm(b, q, layer.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
            b.cb(q, "q", il);
            q = ggml_mul_mat(ctx0, layer.attn_q_b_proj, q);
            b.cb(q, "q", il);
        }

        const size_t q_head = ggml_row_size(q->type, n_embd_head_k);
        ggml_tensor * q_nope = ggml_view_3d(ctx0, q, n_embd_nope, n_head, n_tokens, q_head, q_head * n_head, 0);
        b.cb(q_nope, "q_nope", il);
        ggml_tensor * q_pe = ggml_view_3d(ctx0, q, n_rot, n_head, n_tokens, q_head, q_head * n_head,
                                          ggml_row_size(q->type, n_embd_nope));
        b.cb(q_pe, "q_pe", il);

        ggml_tensor * kv_pe = ggml_mul_mat(ctx0, layer.attn_kv_a_mqa, cur);
        b.cb(kv_pe, "kv_pe_compresseed", il);
        ggml_tensor * latent = ggml_view_2d(ctx0, kv_pe, n_lora_kv, n_tokens, kv_pe->nb[1], 0);
        b.cb(latent, "kv_compressed", il);
        ggml_tensor * k_pe = ggml_view_3d(ctx0, kv_pe, n_rot, 1, n_tokens, kv_pe->nb[1], kv_pe->nb[1],
                                          ggml_row_size(kv_pe->type, n_lora_kv));
        b.cb(k_pe, "k_pe", il);

        latent = llm_build_norm(b, ggml_cont(ctx0, latent), layer.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
        b.cb(latent, "kv_compressed", il);

        ggml_tensor * kv = ggml_mul_mat(ctx0, layer.attn_kv_b, latent);
        b.cb(kv, "kv", il);
        const size_t kv_head = ggml_row_size(kv->type, n_embd_nope + n_embd_head_v);
        ggml_tensor * k_nope = ggml_view_3d(ctx0, kv, n_embd_nope, n_head, n_tokens, kv_head, kv_head * n_head, 0);
        b.cb(k_nope, "k_nope", il);
        ggml_tensor * v_states = ggml_view_3d(ctx0, kv, n_embd_head_v, n_head, n_tokens, kv_head, kv_head * n_head,
                                              ggml_row_size(kv->type, n_embd_nope));
        b.cb(v_states, "v_states", il);
        v_states = ggml_cont(ctx0, v_states);
        b.cb(v_states, "v_states", il);
        v_states = ggml_view_2d(ctx0, v_states, n_embd_head_v * n_head, n_tokens,
                                ggml_row_size(v_states->type, n_embd_head_v * n_head), 0);
        b.cb(v_states, "v_states", il);

        q_pe = rope(ggml_cont(ctx0, q_pe));
        b.cb(q_pe, "q_pe", il);
        k_pe = rope(ggml_cont(ctx0, k_pe));
        b.cb(k_pe, "k_pe", il);

        ggml_tensor * q_states = ggml_concat(ctx0, q_nope, q_pe, 0);
        b.cb(q_states, "q_states", il);
        // the one rotated key part serves every head
        ggml_tensor * k_states = ggml_concat(ctx0, k_nope, ggml_repeat(ctx0, k_pe, q_pe), 0);
        b.cb(k_states, "k_states", il);

        cur = llm_build_kv(b, graph, layer.attn_output, nullptr, k_states, v_states, q_states, kq_mask, b.n_tokens,
                           b.kv_head, b.n_kv, scales.kq_scale, il);

        if (il == b.n_layer - 1) {
            llm_keep_output_rows(b, { &cur, &block_in });
        }

        ggml_tensor * ffn_inp = ggml_add(ctx0, cur, block_in);
        b.cb(ffn_inp, "ffn_inp", il);

        cur = llm_build_norm(b, ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        b.cb(cur, "ffn_norm", il);

        if ((uint32_t) il < hp.n_layer_dense_lead) {
            cur = llm_build_ffn(b, cur, layer.ffn_up, nullptr, layer.ffn_gate, nullptr, layer.ffn_down, nullptr,
                                nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            b.cb(cur, "ffn_out", il);
        } else {
            ggml_tensor * moe = llm_build_moe_ffn(b, cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps,
                                                  layer.ffn_down_exps, b.n_expert, b.n_expert_used, LLM_FFN_SILU,
                                                  false, true, hp.expert_weights_scale, il);
            b.cb(moe, "ffn_moe_out", il);
            ggml_tensor * shared = llm_build_ffn(b, cur, layer.ffn_up_shexp, nullptr, layer.ffn_gate_shexp, nullptr,
                                                 layer.ffn_down_shexp, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR,
                                                 il);
            b.cb(shared, "ffn_shexp", il);
            cur = ggml_add(ctx0, moe, shared);
            b.cb(cur, "ffn_out", il);
        }

        cur = ggml_add(ctx0, cur, ffn_inp);
        b.cb(cur, "l_out", il);
        inpL = cur;
    }

    return llm_build_output_head(b, graph, inpL, LLM_NORM_RMS);
}
