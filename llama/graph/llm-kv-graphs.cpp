// The small graphs of the cache update: the K shift, which re-rotates every cell's keys by its
// pending position change, and the state copy of a recurrent cache. Both are built on an empty
// batch with a callback that does nothing; their inputs are filled by the update.
#include "graph/llm-build-context.h"

#include "llama-impl.h"
#include "model/llama-model.h"
#include "runtime/llama-context.h"

#include <cmath>

namespace {

const llm_build_cb k_no_names = [](ggml_tensor *, const char *, int) {};

struct maintenance_build {
    llama_batch       no_batch = {};
    llm_build_context b;

    explicit maintenance_build(llama_context & lctx) : b(lctx, no_batch, k_no_names, false) { b.init(); }
    ~maintenance_build() { b.free(); }
};

} // namespace

ggml_cgraph * llama_build_graph_k_shift(llama_context & lctx) {
    maintenance_build mb(lctx);
    llm_build_context & b = mb.b;
    const llama_kv_cache & kv_self = b.kv_self;
    const int64_t          n_ctx   = b.n_ctx;
    ggml_context * ctx0 = b.ctx0;

    ggml_cgraph * graph = ggml_new_graph_custom(ctx0, LLAMA_MAX_NODES, false);

    LLAMA_ASSERT(kv_self.size == n_ctx);

    lctx.inp_K_shift = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, b.n_ctx);
    ggml_set_name(lctx.inp_K_shift, "K_shift");
    ggml_set_input(lctx.inp_K_shift);

    // The keys carry their rotation's magnitude factor (the attention factor, times YaRN's
    // correction when it extrapolates) from their decode: the shift only turns them further, so
    // it cancels that factor instead of applying it again.
    const float shift_attn_factor = b.ext_factor != 0.0f ? 1.0f / (1.0f + 0.1f * logf(1.0f / b.freq_scale)) : 1.0f;

    // deepseek2 keeps each key head as its unrotated part followed by the n_rot rotated values:
    // only those turn
    const int64_t n_unrotated = b.model.arch == LLM_ARCH_DEEPSEEK2 ? b.n_embd_head_k - b.n_rot : 0;

    // the factors the decode rotated the keys with (the model's original length decides)
    const bool long_context = b.cparams.n_ctx / b.cparams.n_seq_max > b.hparams.n_yarn_orig_ctx;
    for (int il = 0; il < b.n_layer; ++il) {
        const llama_layer & layer = b.model.layers[il];
        ggml_tensor * factors = long_context ? layer.rope_factors_long : layer.rope_factors_short;

        ggml_tensor * k_cache = kv_self.k_l[il];
        const size_t head_row = ggml_row_size(k_cache->type, b.n_embd_head_k);
        const size_t cell_row = ggml_row_size(k_cache->type, b.n_embd_k_gqa);

        ggml_tensor * shifted;
        if (ggml_is_quantized(k_cache->type)) {
            // RoPE needs plain values: rotate an F32 copy (gathered row by row, which dequantises)
            // and quantise it back into the cache
            if (!lctx.inp_K_rows) {
                lctx.inp_K_rows = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, b.n_ctx);
                ggml_set_name(lctx.inp_K_rows, "K_rows");
                ggml_set_input(lctx.inp_K_rows);
            }
            ggml_tensor * rows  = ggml_reshape_2d(ctx0, k_cache, b.n_embd_k_gqa, b.n_ctx);
            ggml_tensor * k_f32 = ggml_get_rows(ctx0, rows, lctx.inp_K_rows);
            k_f32 = ggml_reshape_3d(ctx0, k_f32, b.n_embd_head_k, b.n_head_kv, b.n_ctx);
            ggml_tensor * rotated = k_f32;
            if (n_unrotated > 0) {
                rotated = ggml_view_3d(ctx0, k_f32, b.n_embd_head_k - n_unrotated, b.n_head_kv, b.n_ctx, k_f32->nb[1],
                                       k_f32->nb[2], ggml_row_size(GGML_TYPE_F32, n_unrotated));
            }
            rotated = ggml_rope_ext(ctx0, rotated, lctx.inp_K_shift, factors, (int) b.n_rot, b.rope_type, 0,
                                    b.n_orig_ctx, b.freq_base, b.freq_scale, b.ext_factor, shift_attn_factor,
                                    b.beta_fast, b.beta_slow);
            if (n_unrotated > 0) {
                ggml_tensor * kept = ggml_view_3d(ctx0, k_f32, n_unrotated, b.n_head_kv, b.n_ctx, k_f32->nb[1],
                                                  k_f32->nb[2], 0);
                rotated = ggml_concat(ctx0, ggml_cont(ctx0, kept), rotated, 0);
            }
            ggml_tensor * k = ggml_view_3d(ctx0, k_cache, b.n_embd_head_k, b.n_head_kv, b.n_ctx, head_row, cell_row, 0);
            shifted = ggml_cpy(ctx0, rotated, k);
        } else {
            ggml_tensor * k = ggml_view_3d(ctx0, k_cache, b.n_embd_head_k - n_unrotated, b.n_head_kv, b.n_ctx,
                                           head_row, cell_row, ggml_row_size(k_cache->type, n_unrotated));
            shifted = ggml_rope_ext_inplace(ctx0, k, lctx.inp_K_shift, factors, (int) b.n_rot, b.rope_type, 0,
                                            b.n_orig_ctx, b.freq_base, b.freq_scale, b.ext_factor, shift_attn_factor,
                                            b.beta_fast, b.beta_slow);
        }
        ggml_format_name(shifted, "K_shifted-%d", il);
        ggml_build_forward_expand(graph, shifted);
    }
    return graph;
}

ggml_cgraph * llama_build_graph_s_copy(llama_context & lctx) {
    maintenance_build mb(lctx);
    llm_build_context & b = mb.b;
    const llama_kv_cache & kv = b.kv_self;
    ggml_context * ctx0 = b.ctx0;

    ggml_cgraph * graph = ggml_new_graph_custom(ctx0, LLAMA_MAX_NODES, false);

    LLAMA_ASSERT(kv.recurrent);

    lctx.inp_s_copy = ggml_new_tensor_1d(ctx0, GGML_TYPE_I32, kv.size);
    ggml_set_name(lctx.inp_s_copy, "inp_s_copy");
    ggml_set_input(lctx.inp_s_copy);

    const int64_t n_embd_k_s = b.hparams.n_embd_k_s();
    const int64_t n_embd_v_s = b.hparams.n_embd_v_s();
    for (int il = 0; il < b.n_layer; ++il) {
        ggml_tensor * conv_states = ggml_reshape_2d(ctx0, kv.k_l[il], n_embd_k_s, kv.size);
        ggml_tensor * ssm_states  = ggml_reshape_2d(ctx0, kv.v_l[il], n_embd_v_s, kv.size);

        // every cell takes the state of its copy source (itself when nothing is pending)
        conv_states = ggml_get_rows(ctx0, conv_states, lctx.inp_s_copy);
        ssm_states  = ggml_get_rows(ctx0, ssm_states, lctx.inp_s_copy);

        ggml_build_forward_expand(graph, ggml_cpy(ctx0, conv_states, kv.k_l[il]));
        ggml_build_forward_expand(graph, ggml_cpy(ctx0, ssm_states, kv.v_l[il]));
    }
    return graph;
}

ggml_cgraph * llama_build_graph_defrag(llama_context & lctx, const std::vector<uint32_t> & ids) {
    maintenance_build mb(lctx);
    return llm_build_defrag(mb.b, ids);
}
