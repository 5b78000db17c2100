// Evaluating an RWKV v2 context: the token and the state are written into the graph's input tensors,
// the fixed graph runs, and the new state parts and the logits are copied out. The inputs are filled
// before the graph runs and the outputs copied after, so the state buffers may be one. An evaluation
// creates nothing in the arena (the graph's work buffer is made by the first one and reused).
// Also the size queries, the release and the feature text.
#include "rwkv-v2-context.h"

#include <algorithm>
#include <cstring>
#include <string>

extern "C" bool rwkv_v2_eval(struct rwkv_v2_context * ctx, int32_t token, const float * state_in, float * state_out,
                             float * logits_out) {
    RWKV_V2_ENSURE(state_out != NULL, "state_out is NULL");
    RWKV_V2_ENSURE(logits_out != NULL, "logits_out is NULL");
    const rwkv_v2_model & model   = *ctx->model;
    const int32_t         n_vocab = model.n_vocab;
    RWKV_V2_ENSURE(token >= 0 && token < n_vocab, "Token is out of range 0..%d", n_vocab - 1);

    const rwkv_v2_graph & graph   = ctx->graph;
    const size_t          n_embed = size_t(model.n_embed);
    const size_t          n_state = size_t(model.n_layer) * k_rwkv_v2_state_parts * n_embed;

    ggml_v2_set_i32_1d(graph.token_index, 0, token);
    float * state = ggml_v2_get_data_f32(graph.state);
    if (state_in != nullptr) {
        memcpy(state, state_in, n_state * sizeof(float));
    } else {
        std::fill(state, state + n_state, 0.0F);
        for (int32_t i = 0; i < model.n_layer; ++i) {
            float * max = state + (size_t(k_rwkv_v2_state_parts) * size_t(i) + ATT_MAX) * n_embed;
            std::fill(max, max + n_embed, k_rwkv_v2_fresh_max);
        }
    }

    ggml_v2_graph_compute(ctx->ctx.get(), graph.cgraph.get());

    for (size_t i = 0; i < graph.state_parts.size(); ++i) {
        memcpy(state_out + i * n_embed, ggml_v2_get_data(graph.state_parts[i]), n_embed * sizeof(float));
    }
    memcpy(logits_out, ggml_v2_get_data(graph.logits), size_t(n_vocab) * sizeof(float));
    return true;
}

extern "C" uint32_t rwkv_v2_get_state_buffer_element_count(const struct rwkv_v2_context * ctx) {
    return uint32_t(ctx->model->n_layer) * uint32_t(ctx->model->n_embed) * k_rwkv_v2_state_parts;
}

extern "C" uint32_t rwkv_v2_get_logits_buffer_element_count(const struct rwkv_v2_context * ctx) {
    return uint32_t(ctx->model->n_vocab);
}

extern "C" void rwkv_v2_free(struct rwkv_v2_context * ctx) {
    delete ctx;
}

extern "C" const char * rwkv_v2_get_system_info_string(void) {
    static std::string text;
    text.clear();
    const struct {
        const char * label;
        int          value;
    } features[] = {
        { "AVX = ", ggml_v2_cpu_has_avx() },         { "AVX2 = ", ggml_v2_cpu_has_avx2() },
        { "AVX512 = ", ggml_v2_cpu_has_avx512() },   { "FMA = ", ggml_v2_cpu_has_fma() },
        { "NEON = ", ggml_v2_cpu_has_neon() },       { "ARM_FMA = ", ggml_v2_cpu_has_arm_fma() },
        { "F16C = ", ggml_v2_cpu_has_f16c() },       { "FP16_VA = ", ggml_v2_cpu_has_fp16_va() },
        { "WASM_SIMD = ", ggml_v2_cpu_has_wasm_simd() }, { "BLAS = ", ggml_v2_cpu_has_blas() },
        { "SSE3 = ", ggml_v2_cpu_has_sse3() },       { "VSX = ", ggml_v2_cpu_has_vsx() },
    };
    for (const auto & feature : features) {
        text += feature.label;
        text += std::to_string(feature.value);
        text += " | ";
    }
    return text.c_str();
}
