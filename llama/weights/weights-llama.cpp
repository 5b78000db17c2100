// Weights of the llama family (llama, refact, minicpm): dense or mixture-of-experts blocks, the
// experts stored as one tensor per projection or, in older files, one tensor per expert (merged
// here into the three-dimensional form). A missing output matrix reuses the token embedding.
#include "weights/shared-rows.h"
#include "weights/weight-table.h"

#include "loader/llama-model-loader.h"

void llama_create_weights_llama(llama_weight_builder & b) {
    llama_model_loader & ml = b.ml;
    llama_model & model = b.model;
    const LLM_TN & tn = b.tn;
    const llama_hparams & hp = model.hparams;

    const int64_t n_embd       = hp.n_embd;
    const int64_t n_ff         = hp.n_ff;
    const int64_t n_expert     = hp.n_expert;
    // the key projection's width follows the value head size in this family
    const int64_t n_embd_v_gqa = hp.n_embd_v_gqa();

    llama_create_model_ends(b, llama_output_source::own_or_embd);

    for (int i = 0; i < (int) hp.n_layer; ++i) {
        ggml_context * ctx_layer = b.ctx.layer[i];
        ggml_context * ctx_split = b.ctx.layer_split[i];
        llama_layer & layer = model.layers[i];

        layer.attn_norm   = ml.create_tensor(ctx_layer, tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd });
        layer.attn_q      = ml.create_tensor(ctx_split, tn(LLM_TENSOR_ATTN_Q, "weight", i), { n_embd, n_embd });
        layer.attn_k      = ml.create_tensor(ctx_split, tn(LLM_TENSOR_ATTN_K, "weight", i), { n_embd, n_embd_v_gqa });
        layer.attn_v      = ml.create_tensor(ctx_split, tn(LLM_TENSOR_ATTN_V, "weight", i), { n_embd, n_embd_v_gqa });
        layer.attn_output = ml.create_tensor(ctx_split, tn(LLM_TENSOR_ATTN_OUT, "weight", i), { n_embd, n_embd });

        layer.attn_q_b      = ml.create_tensor(ctx_layer, tn(LLM_TENSOR_ATTN_Q, "bias", i), { n_embd }, TENSOR_NOT_REQUIRED);
        layer.attn_k_b      = ml.create_tensor(ctx_layer, tn(LLM_TENSOR_ATTN_K, "bias", i), { n_embd_v_gqa }, TENSOR_NOT_REQUIRED);
        layer.attn_v_b      = ml.create_tensor(ctx_layer, tn(LLM_TENSOR_ATTN_V, "bias", i), { n_embd_v_gqa }, TENSOR_NOT_REQUIRED);
        layer.attn_output_b = ml.create_tensor(ctx_layer, tn(LLM_TENSOR_ATTN_OUT, "bias", i), { n_embd }, TENSOR_NOT_REQUIRED);

        layer.ffn_norm = ml.create_tensor(ctx_layer, tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd });

        if (n_expert == 0) {
            layer.ffn_gate = ml.create_tensor(ctx_split, tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff });
            layer.ffn_down = ml.create_tensor(ctx_split, tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd });
            layer.ffn_up   = ml.create_tensor(ctx_split, tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff });

            // unlike the attention biases, these go with the matrices
            layer.ffn_gate_b = ml.create_tensor(ctx_split, tn(LLM_TENSOR_FFN_GATE, "bias", i), { n_ff }, TENSOR_NOT_REQUIRED);
            layer.ffn_down_b = ml.create_tensor(ctx_split, tn(LLM_TENSOR_FFN_DOWN, "bias", i), { n_embd }, TENSOR_NOT_REQUIRED);
            layer.ffn_up_b   = ml.create_tensor(ctx_split, tn(LLM_TENSOR_FFN_UP, "bias", i), { n_ff }, TENSOR_NOT_REQUIRED);
            continue;
        }

        layer.ffn_gate_inp = ml.create_tensor(ctx_layer, tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, n_expert });
        llama_create_expert_weights(b, i, n_ff);
    }
}
