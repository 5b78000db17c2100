// Weights of phi2, phi3 and codeshell, whose attention stores query, key and value as one fused
// projection {n_embd, n_embd + 2 n_embd_v_gqa}: phi2 accepts three separate ones instead, phi3
// fuses the feed-forward gate into its up projection and shares two RoPE factor vectors between
// all blocks, codeshell has a bias on every norm and projection. None has a gate projection.
#include "weights/shared-rows.h"

#include "loader/llama-model-loader.h"

#include <stdexcept>

namespace {

struct fused_widths {
    int64_t n_embd, n_vocab, n_ff, n_embd_v_gqa, n_qkv;
};

fused_widths widths_of(const llama_hparams & hp) {
    const int64_t n_embd = hp.n_embd, n_embd_v_gqa = hp.n_embd_v_gqa();
    return { n_embd, hp.n_vocab, hp.n_ff, n_embd_v_gqa, n_embd + 2 * n_embd_v_gqa };
}

// attn_norm with its required bias (phi2, codeshell)
void attn_norm_with_bias(const llama_layer_rows & r, int64_t n_embd) {
    r.layer.attn_norm   = r.weight(LLM_TENSOR_ATTN_NORM, { n_embd });
    r.layer.attn_norm_b = r.bias(LLM_TENSOR_ATTN_NORM, { n_embd });
}

// ffn_down and ffn_up, each followed by its required bias (phi2, codeshell)
void ffn_down_up_with_biases(const llama_layer_rows & r, const fused_widths & w) {
    r.layer.ffn_down   = r.matrix(LLM_TENSOR_FFN_DOWN, { w.n_ff, w.n_embd });
    r.layer.ffn_down_b = r.bias(LLM_TENSOR_FFN_DOWN, { w.n_embd });
    r.layer.ffn_up     = r.matrix(LLM_TENSOR_FFN_UP, { w.n_embd, w.n_ff });
    r.layer.ffn_up_b   = r.bias(LLM_TENSOR_FFN_UP, { w.n_ff });
}

} // namespace

void llama_create_weights_phi2(llama_weight_builder & b) {
    const fused_widths w = widths_of(b.model.hparams);

    llama_create_model_ends(b, llama_output_source::own, true);
    // the bias stays beside the norms while the matrix may go to another device
    b.model.output_b = b.ml.create_tensor(b.ctx.output, b.tn(LLM_TENSOR_OUTPUT, "bias"), { w.n_vocab });

    for (int i = 0; i < (int) b.model.hparams.n_layer; ++i) {
        const llama_layer_rows r(b, i);
        llama_layer & l = r.layer;

        attn_norm_with_bias(r, w.n_embd);

        // the choice rests on the fused weight alone, whether or not its bias exists
        l.attn_qkv   = r.matrix(LLM_TENSOR_ATTN_QKV, { w.n_embd, w.n_qkv }, TENSOR_NOT_REQUIRED);
        l.attn_qkv_b = r.bias(LLM_TENSOR_ATTN_QKV, { w.n_qkv }, TENSOR_NOT_REQUIRED);
        if (l.attn_qkv == nullptr) {
            l.attn_q   = r.matrix(LLM_TENSOR_ATTN_Q, { w.n_embd, w.n_embd });
            l.attn_q_b = r.bias(LLM_TENSOR_ATTN_Q, { w.n_embd });
            l.attn_k   = r.matrix(LLM_TENSOR_ATTN_K, { w.n_embd, w.n_embd_v_gqa });
            l.attn_k_b = r.bias(LLM_TENSOR_ATTN_K, { w.n_embd_v_gqa });
            l.attn_v   = r.matrix(LLM_TENSOR_ATTN_V, { w.n_embd, w.n_embd_v_gqa });
            l.attn_v_b = r.bias(LLM_TENSOR_ATTN_V, { w.n_embd_v_gqa });
        }

        l.attn_output   = r.matrix(LLM_TENSOR_ATTN_OUT, { w.n_embd, w.n_embd });
        l.attn_output_b = r.bias(LLM_TENSOR_ATTN_OUT, { w.n_embd });
        ffn_down_up_with_biases(r, w);
    }
}

void llama_create_weights_phi3(llama_weight_builder & b) {
    const llama_hparams & hp = b.model.hparams;
    const fused_widths w = widths_of(hp);

    if (hp.n_head == 0) {
        throw std::runtime_error("phi3 model has no attention heads (its RoPE factor width divides by them)");
    }
    const int64_t n_rope_factors = w.n_embd / (int64_t) hp.n_head / 2;

    llama_create_model_ends(b, llama_output_source::own);

    for (int i = 0; i < (int) hp.n_layer; ++i) {
        const llama_layer_rows r(b, i);
        llama_layer & l = r.layer;

        l.attn_norm = r.weight(LLM_TENSOR_ATTN_NORM, { w.n_embd });
        // required here: this architecture's forward pass has no separate query, key and value
        // projections to fall back on, so a file without the fused one could not be evaluated
        l.attn_qkv    = r.matrix(LLM_TENSOR_ATTN_QKV, { w.n_embd, w.n_qkv });
        l.attn_output = r.matrix(LLM_TENSOR_ATTN_OUT, { w.n_embd, w.n_embd });
        l.ffn_norm    = r.weight(LLM_TENSOR_FFN_NORM, { w.n_embd });
        l.ffn_down    = r.matrix(LLM_TENSOR_FFN_DOWN, { w.n_ff, w.n_embd });
        // the first n_ff output features are the gate projection, the next n_ff the up projection
        l.ffn_up = r.matrix(LLM_TENSOR_FFN_UP, { w.n_embd, 2 * w.n_ff });

        // one stored pair of factor vectors, referenced from every block's own context: block 0's
        // copies are counted once, the later ones are duplicates
        const int flags = i == 0 ? TENSOR_NOT_REQUIRED : TENSOR_NOT_REQUIRED | TENSOR_DUPLICATED;
        l.rope_factors_long  = r.ml.create_tensor(r.ctx, b.tn(LLM_TENSOR_ROPE_FACTORS_LONG, "weight"),
                                                  { n_rope_factors }, flags);
        l.rope_factors_short = r.ml.create_tensor(r.ctx, b.tn(LLM_TENSOR_ROPE_FACTORS_SHORT, "weight"),
                                                  { n_rope_factors }, flags);
    }
}

void llama_create_weights_codeshell(llama_weight_builder & b) {
    const fused_widths w = widths_of(b.model.hparams);

    llama_create_model_ends(b, llama_output_source::own, true);

    for (int i = 0; i < (int) b.model.hparams.n_layer; ++i) {
        const llama_layer_rows r(b, i);
        llama_layer & l = r.layer;

        attn_norm_with_bias(r, w.n_embd);
        l.attn_qkv      = r.matrix(LLM_TENSOR_ATTN_QKV, { w.n_embd, w.n_qkv });
        l.attn_qkv_b    = r.bias(LLM_TENSOR_ATTN_QKV, { w.n_qkv });
        l.attn_output   = r.matrix(LLM_TENSOR_ATTN_OUT, { w.n_embd, w.n_embd });
        l.attn_output_b = r.bias(LLM_TENSOR_ATTN_OUT, { w.n_embd });
        l.ffn_norm      = r.weight(LLM_TENSOR_FFN_NORM, { w.n_embd });
        l.ffn_norm_b    = r.bias(LLM_TENSOR_FFN_NORM, { w.n_embd });
        ffn_down_up_with_biases(r, w);
    }
}
