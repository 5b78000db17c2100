// Creating a state for a loaded context: its compute backend, the three key/value caches, the
// alignment-head masks when DTW timestamps are on, the batch and the first decoder's lists, and the
// four graph allocators sized up front with the largest graphs they will meet. Also the init forms
// that load a context together with its default state, and the state's release.
#include "graph/whisper-graph.h"
#include "mel/whisper-fft.h"
#include "model/whisper-loader-source.h"
#include "model/whisper-model-load.h"
#include "state/whisper-aheads.h"
#include "state/whisper-kv-cache.h"

#include <climits>
#include <functional>

// Cells of the self-attention cache: the longest window prompt (previous text of up to half the
// text context, the previous-text token and four task tokens) and then the most tokens every one
// of the eight decoders can add in a window, none of which may be freed before the window ends.
// Counted in 64 bits: a large text context needs more cells than an int holds.
int64_t whisper_kv_self_cells(const whisper_hparams & hparams) {
    const int64_t n_prompt = hparams.n_text_ctx / 2 + 5;
    const int64_t n_step_max = std::max(0, hparams.n_text_ctx / 2 - 4);
    return whisper_pad256(n_prompt + WHISPER_MAX_DECODERS * n_step_max);
}

namespace {

double whisper_cache_mb(const whisper_kv_cache & cache) {
    return (ggml_nbytes(cache.k) + ggml_nbytes(cache.v)) / 1e6;
}

// Builds a graph and allocates it for real, which sizes the allocator's buffer.
bool whisper_allocr_graph_init(whisper_allocr & allocr, ggml_backend_t backend, size_t meta_size,
                               const std::function<ggml_cgraph *()> & get_graph) {
    allocr.alloc.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
    allocr.meta.resize(meta_size);
    ggml_cgraph * graph = allocr.alloc ? get_graph() : nullptr;
    if (graph == nullptr || !ggml_gallocr_alloc_graph(allocr.alloc.get(), graph)) {
        WHISPER_LOG_ERROR("%s: failed to allocate the compute buffer\n", __func__);
        return false;
    }
    return true;
}

double whisper_allocr_mb(const whisper_allocr & allocr) {
    return (allocr.meta.size() + ggml_gallocr_get_buffer_size(allocr.alloc.get(), 0)) / 1e6;
}

void whisper_decoder_reserve(whisper_decoder & decoder, const whisper_context & ctx) {
    decoder.sequence.tokens.reserve(ctx.model.hparams.n_text_ctx);
    decoder.probs.reserve(ctx.vocab.n_vocab);
    decoder.logits.reserve(ctx.vocab.n_vocab);
    decoder.logprobs.reserve(ctx.vocab.n_vocab);
    decoder.logits_id.reserve(ctx.model.hparams.n_vocab);
}

// The state's parts in order; whisper_init_state catches whatever they throw.
whisper_state * whisper_init_state_unguarded(whisper_context * ctx) {
    const char * fn = "whisper_init_state";
    whisper_fill_sin_cos_table();

    std::unique_ptr<whisper_state> state(new whisper_state);
    const whisper_hparams & hparams = ctx->model.hparams;
    ggml_backend_t backend = ctx->backend.get();

    state->backend.reset(whisper_backend_init(ctx->params));
    if (!state->backend) {
        WHISPER_LOG_ERROR("%s: whisper_backend_init() failed\n", fn);
        return nullptr;
    }

    const int64_t n_self_cells = whisper_kv_self_cells(hparams);
    if (n_self_cells > INT_MAX) {
        WHISPER_LOG_ERROR("%s: a text context of %d needs %lld self-attention cache cells, more than %d\n", fn,
                          hparams.n_text_ctx, (long long) n_self_cells, INT_MAX);
        return nullptr;
    }
    if (!kv_cache_init(state->kv_self, backend, ctx->itype, hparams.n_text_state, hparams.n_text_layer,
                       (int) n_self_cells)) {
        WHISPER_LOG_ERROR("%s: kv_cache_init() failed for self-attention cache\n", fn);
        return nullptr;
    }
    WHISPER_LOG_INFO("%s: kv self size  = %7.2f MB\n", fn, whisper_cache_mb(state->kv_self));

    if (!kv_cache_init(state->kv_cross, backend, ctx->itype, hparams.n_text_state, hparams.n_text_layer,
                       whisper_pad256(hparams.n_audio_ctx))) {
        WHISPER_LOG_ERROR("%s: kv_cache_init() failed for cross-attention cache\n", fn);
        return nullptr;
    }
    WHISPER_LOG_INFO("%s: kv cross size = %7.2f MB\n", fn, whisper_cache_mb(state->kv_cross));

    if (!kv_cache_init(state->kv_pad, backend, ctx->itype, hparams.n_audio_state, 1,
                       whisper_pad256(hparams.n_audio_ctx))) {
        return nullptr;
    }
    WHISPER_LOG_INFO("%s: kv pad  size  = %7.2f MB\n", fn, whisper_cache_mb(state->kv_pad));

    if (ctx->params.dtw_token_timestamps) {
        if (!aheads_masks_init(ctx->params, hparams, state->aheads_masks, backend)) {
            WHISPER_LOG_ERROR("%s: aheads_masks_init() failed for alignment heads masks\n", fn);
            return nullptr;
        }
        size_t bytes = 0;
        for (const ggml_tensor * m : state->aheads_masks.m) {
            bytes += m != nullptr ? ggml_nbytes(m) : 0;
        }
        WHISPER_LOG_INFO("%s: alignment heads masks size = %ld B\n", fn, (long) bytes);
    }

    state->logits.reserve((size_t) ctx->vocab.n_vocab * hparams.n_text_ctx);
    state->batch.resize(hparams.n_text_ctx);
    state->batch.n_tokens = 0;

    whisper_decoder_reserve(state->decoders[0], *ctx);
    state->decoders[0].rng = std::mt19937(0);

    const size_t meta_size = whisper_graph_meta_size(hparams);
    whisper_state & s = *state;
    if (!whisper_allocr_graph_init(s.alloc_conv, backend, meta_size, [&] { return whisper_build_conv_graph(*ctx, s); })) {
        WHISPER_LOG_ERROR("%s: failed to init conv allocator\n", fn);
        return nullptr;
    }
    WHISPER_LOG_INFO("%s: compute buffer (conv)   = %7.2f MB\n", fn, whisper_allocr_mb(s.alloc_conv));

    if (!whisper_allocr_graph_init(s.alloc_encode, backend, meta_size,
                                   [&] { return whisper_build_encoder_graph(*ctx, s); })) {
        WHISPER_LOG_ERROR("%s: failed to init encoder allocator\n", fn);
        return nullptr;
    }
    WHISPER_LOG_INFO("%s: compute buffer (encode) = %7.2f MB\n", fn, whisper_allocr_mb(s.alloc_encode));

    if (!whisper_allocr_graph_init(s.alloc_cross, backend, meta_size, [&] { return whisper_build_cross_graph(*ctx, s); })) {
        WHISPER_LOG_ERROR("%s: failed to init cross allocator\n", fn);
        return nullptr;
    }
    WHISPER_LOG_INFO("%s: compute buffer (cross)  = %7.2f MB\n", fn, whisper_allocr_mb(s.alloc_cross));

    if (!whisper_allocr_graph_init(s.alloc_decode, backend, meta_size, [&] {
            const int n_tokens = hparams.n_text_ctx;
            whisper_batch & batch = s.batch;
            batch.n_tokens = n_tokens;
            for (int i = 0; i < n_tokens; ++i) {
                batch.pos[i] = i;
                batch.n_seq_id[i] = 1;
                batch.seq_id[i][0] = 0;
                batch.logits[i] = 0;
            }
            batch.logits[n_tokens - 1] = 1;
            const bool use_dtw = ctx->params.dtw_token_timestamps;
            return whisper_build_decoder_graph(*ctx, s, batch, use_dtw, true);
        })) {
        WHISPER_LOG_ERROR("%s: failed to init decoder allocator\n", fn);
        return nullptr;
    }
    WHISPER_LOG_INFO("%s: compute buffer (decode) = %7.2f MB\n", fn, whisper_allocr_mb(s.alloc_decode));
    s.batch.n_tokens = 0;

    return state.release();
}

} // namespace

// Nothing thrown inside (sizes from the file too large to allocate) leaves the C interface.
whisper_state * whisper_init_state(whisper_context * ctx) {
    if (ctx == nullptr || !ctx->backend) {
        WHISPER_LOG_ERROR("%s: no loaded context\n", __func__);
        return nullptr;
    }
    try {
        return whisper_init_state_unguarded(ctx);
    } catch (const std::exception & e) {
        WHISPER_LOG_ERROR("%s: failed to create the state: %s\n", __func__, e.what());
    } catch (...) {
        WHISPER_LOG_ERROR("%s: failed to create the state\n", __func__);
    }
    return nullptr;
}

void whisper_free_state(whisper_state * state) {
    delete state;
}

namespace {

// The default state of a freshly loaded context; the context goes when the state cannot be made.
whisper_context * whisper_with_default_state(whisper_context * ctx) {
    if (ctx == nullptr) {
        return nullptr;
    }
    ctx->state = whisper_init_state(ctx);
    if (ctx->state == nullptr) {
        whisper_free(ctx);
        return nullptr;
    }
    return ctx;
}

} // namespace

whisper_context * whisper_init_from_file_with_params(const char * path_model, whisper_context_params params) {
    return whisper_with_default_state(whisper_init_from_file_with_params_no_state(path_model, params));
}

whisper_context * whisper_init_from_buffer_with_params(void * buffer, size_t buffer_size, whisper_context_params params) {
    return whisper_with_default_state(whisper_init_from_buffer_with_params_no_state(buffer, buffer_size, params));
}

whisper_context * whisper_init_with_params(whisper_loader_source * loader, whisper_context_params params) {
    return whisper_with_default_state(whisper_init_with_params_no_state(loader, params));
}

whisper_context * whisper_init_from_file(const char * path_model) {
    return whisper_init_from_file_with_params(path_model, whisper_context_default_params());
}

whisper_context * whisper_init_from_buffer(void * buffer, size_t buffer_size) {
    return whisper_init_from_buffer_with_params(buffer, buffer_size, whisper_context_default_params());
}

whisper_context * whisper_init(whisper_loader_source * loader) {
    return whisper_init_with_params(loader, whisper_context_default_params());
}
