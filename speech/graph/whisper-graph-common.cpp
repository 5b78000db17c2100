// What the speech graphs share: the window's encoder size, graph capacity, and computing a graph on
// the state's backend with a thread count.
#include "graph/whisper-graph-common.h"

#include "backend/ggml-backend-impl.h"

#include <algorithm>
#include <limits>

int whisper_n_audio_ctx_of(const whisper_context & ctx, const whisper_state & state) {
    // The positional embedding and the caches hold n_audio_ctx rows: a larger override is the model's.
    const int n_audio_ctx = ctx.model.hparams.n_audio_ctx;
    return state.audio_ctx_override > 0 ? std::min(state.audio_ctx_override, n_audio_ctx) : n_audio_ctx;
}

size_t whisper_graph_capacity(const whisper_hparams & hparams) {
    // A decoder layer with alignment heads adds about 60 nodes, an encoder layer about 30.
    const size_t n_layer = (size_t) std::max(hparams.n_audio_layer, hparams.n_text_layer);
    return std::max<size_t>(4096, 64 * n_layer + 256);
}

size_t whisper_graph_meta_size(const whisper_hparams & hparams) {
    const size_t n_nodes = whisper_graph_capacity(hparams);
    return n_nodes * ggml_tensor_overhead() + ggml_graph_overhead_custom(n_nodes, false);
}

ggml_context * whisper_graph_context(whisper_allocr & allocr) {
    ggml_init_params params = { allocr.meta.size(), allocr.meta.data(), true };
    return ggml_init(params);
}

bool whisper_graph_compute(ggml_backend_t backend, ggml_cgraph * graph, int n_threads) {
    if (ggml_backend_is_cpu(backend)) {
        ggml_backend_cpu_set_n_threads(backend, std::max(1, n_threads));
    }
    // The whole graph runs on one backend: a node it refuses would stop the process there.
    const ggml_tensor * refused = ggml_backend_graph_refused_node(backend, graph);
    if (refused != nullptr) {
        WHISPER_LOG_ERROR("%s: the %s backend cannot compute node '%s' (%s)\n", __func__, ggml_backend_name(backend),
                          refused->name, ggml_op_desc(refused));
        return false;
    }
    return ggml_backend_graph_compute(backend, graph) == GGML_STATUS_SUCCESS;
}

ggml_tensor * whisper_layer_norm(ggml_context * ctx0, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias,
                                 float eps) {
    return ggml_add(ctx0, ggml_mul(ctx0, ggml_norm(ctx0, x, eps), weight), bias);
}

ggml_tensor * whisper_mask_input(ggml_context * ctx0, const char * name, int64_t n_kv, int64_t n_q) {
    ggml_tensor * mask = ggml_new_tensor_2d(ctx0, GGML_TYPE_F32, n_kv, GGML_PAD(n_q, GGML_KQ_MASK_PAD));
    ggml_set_name(mask, name);
    ggml_set_input(mask);
    return mask;
}

void whisper_set_padding_mask(ggml_tensor * mask, int64_t n_valid, std::vector<float> & staging) {
    const int64_t n_kv = mask->ne[0];
    staging.assign((size_t) ggml_nelements(mask), 0.0f);
    for (int64_t j = 0; j < mask->ne[1]; ++j) {
        for (int64_t i = n_valid; i < n_kv; ++i) {
            staging[(size_t) (j * n_kv + i)] = -std::numeric_limits<float>::infinity();
        }
    }
    ggml_backend_tensor_set(mask, staging.data(), 0, ggml_nbytes(mask));
}
