// The context's option defaults and the derivation of its computation parameters from the
// options and the model: padded context length, batch sizes, RoPE and YaRN values, pooling.
#include "runtime/llama-context-params.h"

#include "model/llama-model.h"

#include <algorithm>

struct llama_context_params llama_context_default_params(void) {
    llama_context_params params = {};
    // Several defaults are markers rather than values. A RoPE base or scale of 0, a negative
    // yarn_ext_factor, a yarn_orig_ctx of 0 and the UNSPECIFIED enums are replaced from the model
    // in llama_derive_cparams.
    params.seed              = LLAMA_DEFAULT_SEED;
    params.n_ctx             = 512;
    params.n_batch           = 2048;
    params.n_ubatch          = 512;
    params.n_seq_max         = 1;
    params.n_threads         = GGML_DEFAULT_N_THREADS;
    params.n_threads_batch   = GGML_DEFAULT_N_THREADS;
    params.rope_scaling_type = LLAMA_ROPE_SCALING_TYPE_UNSPECIFIED;
    params.pooling_type      = LLAMA_POOLING_TYPE_UNSPECIFIED;
    params.rope_freq_base    = 0.0f;
    params.rope_freq_scale   = 0.0f;
    params.yarn_ext_factor   = -1.0f;
    params.yarn_attn_factor  = 1.0f;
    params.yarn_beta_fast    = 32.0f;
    params.yarn_beta_slow    = 1.0f;
    params.yarn_orig_ctx     = 0;
    params.defrag_thold      = -1.0f;
    params.eval_callback     = nullptr;
    params.eval_callback_data = nullptr;
    params.type_k            = GGML_TYPE_F16;
    params.type_v            = GGML_TYPE_F16;
    params.logits_all        = false;
    params.embeddings        = false;
    params.offload_kv        = true;
    params.flash_attn        = false;
    params.abort_callback    = nullptr;
    params.abort_callback_data = nullptr;
    return params;
}

// Not all options are carried over: seed, type_k, type_v and logits_all, for example, do not reach
// the result. n_batch_raised is written unconditionally and must not be null.
llama_cparams llama_derive_cparams(const llama_model & model, const llama_context_params & params, bool flash_attn,
                                   bool * n_batch_raised) {
    const llama_hparams & hparams = model.hparams;
    llama_cparams cparams = {};

    cparams.n_seq_max        = std::max(1u, params.n_seq_max);
    cparams.n_threads        = params.n_threads;
    cparams.n_threads_batch  = params.n_threads_batch;
    cparams.yarn_ext_factor  = params.yarn_ext_factor;
    cparams.yarn_attn_factor = params.yarn_attn_factor;
    cparams.yarn_beta_fast   = params.yarn_beta_fast;
    cparams.yarn_beta_slow   = params.yarn_beta_slow;
    cparams.defrag_thold     = params.defrag_thold;
    cparams.embeddings       = params.embeddings;
    cparams.offload_kv       = params.offload_kv;
    cparams.flash_attn       = flash_attn;

    // the mask's rows are padded to GGML_KQ_MASK_PAD tokens and the flash kernels read keys in
    // blocks of 256: the cache length is a multiple of what the attention reads at once
    cparams.n_ctx = params.n_ctx == 0 ? hparams.n_ctx_train : params.n_ctx;
    // Rounds up, so the context can be longer than requested: 600 becomes 608, or 768 with flash
    // attention. It must precede the batch limit below, which uses the padded length.
    cparams.n_ctx = GGML_PAD(cparams.n_ctx, flash_attn ? 256u : 32u);

    cparams.rope_freq_base  = params.rope_freq_base == 0.0f ? hparams.freq_base_train : params.rope_freq_base;
    cparams.rope_freq_scale = params.rope_freq_scale == 0.0f ? hparams.freq_scale_train : params.rope_freq_scale;

    // With causal attention the default n_batch of 2048 shrinks to 512 in a 512-token context.
    // Other models keep the requested size.
    cparams.n_batch = hparams.causal_attn ? std::min(cparams.n_ctx, params.n_batch) : params.n_batch;
    *n_batch_raised = cparams.n_batch < GGML_KQ_MASK_PAD;
    if (*n_batch_raised) {
        cparams.n_batch = GGML_KQ_MASK_PAD;
    }
    // A zero n_ubatch means the requested n_batch, but the final n_batch still limits it. This
    // must therefore follow the raise above.
    cparams.n_ubatch = std::min(cparams.n_batch, params.n_ubatch == 0 ? params.n_batch : params.n_ubatch);

    // The first nonzero value wins: the caller's option, the model's original context length, then
    // its training length.
    cparams.n_yarn_orig_ctx = params.yarn_orig_ctx != 0     ? params.yarn_orig_ctx
                            : hparams.n_yarn_orig_ctx != 0 ? hparams.n_yarn_orig_ctx
                                                           : hparams.n_ctx_train;

    int32_t rope_scaling_type = params.rope_scaling_type;
    if (rope_scaling_type == LLAMA_ROPE_SCALING_TYPE_UNSPECIFIED) {
        rope_scaling_type = hparams.rope_scaling_type_train;
    }
    // This overrides even a rope_freq_scale set by the caller, so it has to come after that field
    // is assigned.
    if (rope_scaling_type == LLAMA_ROPE_SCALING_TYPE_NONE) {
        cparams.rope_freq_scale = 1.0f;
    }
    // A negative factor means automatic: 1 for YaRN and 0 otherwise. The test needs the scaling
    // type already resolved from the model.
    if (cparams.yarn_ext_factor < 0.0f) {
        cparams.yarn_ext_factor = rope_scaling_type == LLAMA_ROPE_SCALING_TYPE_YARN ? 1.0f : 0.0f;
    }

    // The caller's factor scales the model's own instead of replacing it, so the default of 1
    // leaves the model's value.
    cparams.yarn_attn_factor *= hparams.rope_scaling_attn_factor;
    cparams.causal_attn = hparams.causal_attn;

    cparams.pooling_type = params.pooling_type;
    if (cparams.pooling_type == LLAMA_POOLING_TYPE_UNSPECIFIED) {
        cparams.pooling_type = hparams.pooling_type;
        // When neither the options nor the model name a pooling type, NONE is stored, so
        // UNSPECIFIED does not leave this function.
        if (cparams.pooling_type == LLAMA_POOLING_TYPE_UNSPECIFIED) {
            cparams.pooling_type = LLAMA_POOLING_TYPE_NONE;
        }
    }

    cparams.eval_callback      = params.eval_callback;
    cparams.eval_callback_data = params.eval_callback_data;
    return cparams;
}
