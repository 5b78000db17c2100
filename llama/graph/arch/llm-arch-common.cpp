// The steps and checks the architecture builders share (see llm-arch-common.h).
#include "graph/arch/llm-arch-common.h"

#include "llama-impl.h"
#include "model/llama-model.h"
#include "runtime/llama-context.h"

#include <cinttypes>
#include <stdexcept>

// Size checks and graph steps that the architecture builders call while laying out a micro-batch.
// The checks compare hyperparameters or tensor sizes and end in the exception of llm_refuse when
// one does not hold, so a builder runs them before the operations that depend on them. The steps
// only create tensor nodes in b.ctx0; values are computed when the finished graph runs. The
// rotation reads b.lctx.inp_pos, so the builder has to call build_inp_pos first. Batch attention
// and the output head also expand the graph they are given.
void llm_refuse(const llm_build_context & b, const std::string & why) {
    throw std::runtime_error(llama_format("%s model: %s", llm_arch_name(b.model.arch), why.c_str()));
}

// Equality lets later code use either size: llm_check_attention multiplies by the V size even
// where its caller derived q_width from the K size.
void llm_check_head_k(const llm_build_context & b) {
    const llama_hparams & hp = b.hparams;
    if (hp.n_embd_head_v != hp.n_embd_head_k) {
        llm_refuse(b, llama_format("V head size %u differs from K head size %u", hp.n_embd_head_v, hp.n_embd_head_k));
    }
}

// With both equal, a caller may check n_rot and then rotate over the head size, as the LLaMA-style
// builder does.
void llm_check_rot_is_head(const llm_build_context & b) {
    const llama_hparams & hp = b.hparams;
    if (hp.n_embd_head_v != hp.n_rot) {
        llm_refuse(b, llama_format("head size %u differs from the rotation width %u", hp.n_embd_head_v, hp.n_rot));
    }
}

void llm_check_attention(const llm_build_context & b, int64_t q_width) {
    const llama_hparams & hp = b.hparams;
    // Zero heads would pass the remainder test below, since 0 % n is 0, and builders divide by
    // n_head.
    if (hp.n_head == 0) {
        llm_refuse(b, "it has no attention heads");
    }
    // The zero test comes first because it short-circuits the remainder, which would otherwise
    // divide by zero. 32 heads over 8 pass with 4 queries per key head; 32 over 6 leave 2 and are
    // refused.
    if (hp.n_head_kv == 0 || hp.n_head % hp.n_head_kv != 0) {
        llm_refuse(b, llama_format("%u query heads cannot share %u key/value heads evenly", hp.n_head, hp.n_head_kv));
    }
    // The cast makes the product 64-bit, so large header values cannot wrap into a match. 32 heads
    // of 128 fill a 4096-wide row.
    if ((int64_t) hp.n_head * hp.n_embd_head_v != q_width) {
        llm_refuse(b, llama_format("%u heads of %u values do not fill its %" PRId64 "-wide attention rows", hp.n_head,
                                   hp.n_embd_head_v, q_width));
    }
}

void llm_check_rotation(const llm_build_context & b, int64_t n_dims, int64_t head) {
    // the rotation turns pairs of values, and only values of the head
    if (n_dims % 2 != 0 || head % 2 != 0 || n_dims > head) {
        llm_refuse(b, llama_format("a rotation of %" PRId64 " values does not fit heads of %" PRId64
                                   " (both even, the rotation not wider)", n_dims, head));
    }
}

void llm_check_no_gqa(const llm_build_context & b) {
    if (b.hparams.n_head_kv != b.hparams.n_head) {
        llm_refuse(b, llama_format("its graph needs as many key/value heads as heads (%u, %u)", b.hparams.n_head_kv,
                                   b.hparams.n_head));
    }
}

void llm_check_norm_width(const llm_build_context & b, const ggml_tensor * w, const ggml_tensor * bias, int64_t width,
                          const char * what, int il) {
    for (const ggml_tensor * t : { w, bias }) {
        // Absent tensors are skipped, and only the element count is compared, not the shape.
        if (t && ggml_nelements(t) != width) {
            llm_refuse(b, llama_format("block %d's %s norm has %" PRId64 " values for %" PRId64 "-wide rows", il, what,
                                       ggml_nelements(t), width));
        }
    }
}

ggml_tensor * llm_project(llm_build_context & b, ggml_tensor * w, ggml_tensor * bias, ggml_tensor * cur,
                          const char * name, int il) {
    cur = ggml_mul_mat(b.ctx0, w, cur);
    b.cb(cur, name, il);
    if (bias) {
        // The bias is a single row, which ggml_add repeats for every token.
        cur = ggml_add(b.ctx0, cur, bias);
        b.cb(cur, name, il);
    }
    return cur;
}

ggml_tensor * llm_rope(llm_build_context & b, ggml_tensor * cur, int64_t n_dims, ggml_tensor * factors) {
    return ggml_rope_ext(b.ctx0, cur, b.lctx.inp_pos, factors, (int) n_dims, b.rope_type, 0, b.n_orig_ctx,
                         b.freq_base, b.freq_scale, b.ext_factor, b.attn_factor, b.beta_fast, b.beta_slow);
}

llm_qkv llm_split_qkv(llm_build_context & b, ggml_tensor * fused, int il, const char * q_name, const char * k_name) {
    ggml_context * ctx = b.ctx0;
    const size_t es = sizeof(float);
    const int64_t n_embd = b.n_embd, n_embd_gqa = b.n_embd_v_gqa;
    llm_qkv r;
    // The views step by the whole fused row, so they have gaps between tokens; ggml_cont packs
    // them for later reshapes. With n_embd 4096 and n_embd_gqa 512, K starts at value 4096 and V
    // at value 4608 of each row.
    r.q = ggml_cont(ctx, ggml_view_2d(ctx, fused, n_embd, b.n_tokens, fused->nb[1], 0));
    b.cb(r.q, q_name, il);
    r.k = ggml_cont(ctx, ggml_view_2d(ctx, fused, n_embd_gqa, b.n_tokens, fused->nb[1], es * n_embd));
    b.cb(r.k, k_name, il);
    r.v = ggml_cont(ctx, ggml_view_2d(ctx, fused, n_embd_gqa, b.n_tokens, fused->nb[1], es * (n_embd + n_embd_gqa)));
    b.cb(r.v, "Vcur", il);
    return r;
}

ggml_tensor * llm_build_batch_attention(llm_build_context & b, ggml_cgraph * graph, ggml_tensor * q,
                                        ggml_tensor * k, ggml_tensor * v, ggml_tensor * kq_mask, float kq_scale,
                                        int il) {
    ggml_context * ctx = b.ctx0;
    const int64_t head = b.n_embd_head_v, n_embd_gqa = b.n_embd_v_gqa;

    q = ggml_permute(ctx, q, 0, 2, 1, 3);                // [head, n_tokens, n_head]
    k = ggml_cont(ctx, ggml_permute(ctx, k, 0, 2, 1, 3)); // [head, n_tokens, n_head_kv]

    // Heads sit in the third dimension, so each is multiplied separately, and every row holds one
    // query's scores over all keys.
    ggml_tensor * kq = ggml_mul_mat(ctx, k, q); // [n_tokens (keys), n_tokens, n_head]
    b.cb(kq, "kq", il);
    // Scores are scaled before the mask is added, so a mask value of minus infinity still yields
    // weight zero.
    kq = ggml_soft_max_ext(ctx, kq, kq_mask, kq_scale, b.hparams.f_max_alibi_bias);
    b.cb(kq, "kq_soft_max_ext", il);

    // Reshaping needs contiguous data, hence the copy after the transpose. Channels of one head
    // stay adjacent: 768 channels with 12 heads become 12 groups of 64 rows.
    v = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, v, n_embd_gqa, b.n_tokens)));
    b.cb(v, "v", il);
    v = ggml_reshape_3d(ctx, v, b.n_tokens, head, b.n_head_kv); // one row per value channel

    ggml_tensor * kqv = ggml_mul_mat(ctx, v, kq); // [head, n_tokens, n_head]
    b.cb(kqv, "kqv", il);
    ggml_tensor * merged = ggml_permute(ctx, kqv, 0, 2, 1, 3);
    b.cb(merged, "kqv_merged", il);
    // The permutation puts a token's heads side by side again, and the copy flattens them. The
    // element counts agree only when n_head_kv equals n_head, the condition llm_check_no_gqa
    // tests.
    ggml_tensor * cur = ggml_cont_2d(ctx, merged, n_embd_gqa, b.n_tokens);
    b.cb(cur, "kqv_merged_cont", il);
    ggml_build_forward_expand(graph, cur);
    return cur;
}

void llm_keep_output_rows(llm_build_context & b, std::initializer_list<ggml_tensor **> tensors) {
    // One id tensor serves the whole list, so the kept rows stay aligned. Every tensor combined
    // later with a listed one must be listed too, or their row counts differ.
    ggml_tensor * ids = b.build_inp_out_ids();
    for (ggml_tensor ** t : tensors) {
        *t = ggml_get_rows(b.ctx0, *t, ids);
    }
}

ggml_cgraph * llm_build_output_head(llm_build_context & b, ggml_cgraph * graph, ggml_tensor * inpL, llm_norm_type norm,
                                    float logit_scale) {
    const llama_model & model = b.model;
    ggml_tensor * cur = llm_build_norm(b, inpL, model.output_norm, model.output_norm_b, norm, -1);
    b.cb(cur, "result_norm", -1);
    cur = ggml_mul_mat(b.ctx0, model.output, cur);
    if (model.output_b) {
        b.cb(cur, "result_output_no_bias", -1);
        cur = ggml_add(b.ctx0, cur, model.output_b);
    }
    if (!(logit_scale == 0.0f)) {
        // Scaling follows the bias, so the bias is scaled as well.
        cur = ggml_scale(b.ctx0, cur, logit_scale);
    }
    b.cb(cur, "result_output", -1);
    ggml_build_forward_expand(graph, cur);
    return graph;
}

ggml_tensor * llm_build_sequential_ffn(llm_build_context & b, const llama_layer & layer, ggml_tensor * attn,
                                       ggml_tensor * inpL, llm_norm_type norm, bool gated, ggml_tensor * act, int il) {
    // This sum is used twice: normalised as the feed-forward input, and unnormalised as the
    // residual added at the end.
    ggml_tensor * ffn_inp = ggml_add(b.ctx0, attn, inpL);
    b.cb(ffn_inp, "ffn_inp", il);

    ggml_tensor * cur = llm_build_norm(b, ffn_inp, layer.ffn_norm, layer.ffn_norm_b, norm, il);
    b.cb(cur, "ffn_norm", il);
    // The gated branch ignores act and the layer's biases; the other passes no gate.
    if (gated) {
        cur = llm_build_ffn(b, cur, layer.ffn_up, nullptr, layer.ffn_gate, nullptr, layer.ffn_down, nullptr, nullptr,
                            LLM_FFN_SILU, LLM_FFN_PAR, il);
    } else {
        cur = llm_build_ffn(b, cur, layer.ffn_up, layer.ffn_up_b, nullptr, nullptr, layer.ffn_down, layer.ffn_down_b,
                            act, LLM_FFN_GELU, LLM_FFN_SEQ, il);
    }
    b.cb(cur, "ffn_out", il);

    return ggml_add(b.ctx0, cur, ffn_inp);
}

ggml_tensor * llm_add_control_vector(llm_build_context & b, ggml_tensor * cur, int il) {
    // A null direction leaves cur unchanged and adds no node.
    if (ggml_tensor * layer_dir = b.lctx.cvec.tensor_for(il)) {
        cur = ggml_add(b.ctx0, cur, layer_dir);
    }
    return cur;
}
