// Evaluating an RWKV v3 context: the state comes in by copy and goes out by copy, so one context can
// serve several sequences and a caller can pass one buffer as both; the graphs are prepared once
// (one token) or once per run length (sequence). Also the size queries, flags and print switches.
#include "rwkv-errors.h"
#include "rwkv-graph.h"
#include "rwkv-instance.h"

#include "gpt-eval-v3.h"

#include <cstring>
#include <new>
#include <string>

namespace {

// The float with bits 0xf149f2ca: below any exponent a real weight reaches.
constexpr float k_fresh_max = -1e30f;

void rwkv_set_inputs(const struct rwkv_context * ctx, const float * state_in) {
    if (state_in == nullptr) {
        rwkv_init_state(ctx, ggml_v3_get_data_f32(ctx->input_state));
    } else {
        memcpy(ctx->input_state->data, state_in, rwkv_nbytes_old(ctx->input_state));
    }
}

void rwkv_get_outputs(const struct rwkv_context * ctx, float * state_out, float * logits_out) {
    if (state_out != nullptr) {
        memcpy(state_out, ctx->output_state->data, rwkv_nbytes_old(ctx->output_state));
    }
    if (logits_out != nullptr) {
        memcpy(logits_out, ctx->logits->data, rwkv_nbytes_old(ctx->logits));
    }
}

// Runs the graph up to the state, or on through the head when logits are wanted.
// A thread count below 1 runs on the calling thread alone. The shared work area grows with the
// largest plan; failing to grow it fails the evaluation (nothing here throws past the interface).
bool rwkv_compute(rwkv_graph & graph, int n_threads, bool has_logits) {
    graph.cgraph->n_nodes = int(has_logits ? graph.post_logits_nodes : graph.pre_logits_nodes);
    graph.cgraph->n_leafs = int(has_logits ? graph.post_logits_leafs : graph.pre_logits_leafs);
    try {
        qlfn_graph_compute_helper(graph.cgraph, n_threads < 1 ? 1 : n_threads);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Builds the graph of `sequence_len` tokens; replaces the context's only when all of it succeeded.
bool rwkv_measure_and_build_sequence(struct rwkv_context * ctx, size_t sequence_len) {
    const rwkv_instance & instance = *ctx->instance;
    const size_t          n_layer  = instance.model.header.n_layer;

    rwkv_future_ctx          future;
    const rwkv_future_tensor future_tokens = future.alloc(GGML_V3_TYPE_I32, sequence_len);
    const rwkv_future_model  future_model  = rwkv_future_declare_model(future, instance);
    const rwkv_future_state  future_state  = rwkv_future_declare_state(future, ctx->input_layers[0]);
    rwkv_future_sequence_graph(future, future_tokens, 1, n_layer, future_model, future_state);
    const size_t room = rwkv_graph_room(n_layer, sequence_len);
    future.memory += ggml_v3_graph_overhead_custom(room, false);

    rwkv_graph sequence_graph;
    sequence_graph.ctx = rwkv_ggml_v3_context(future);
    RWKV_ENSURE(RWKV_ERR_CTX | RWKV_ERR_ALLOC, sequence_graph.ctx.ctx, "Failed to allocate sequence graph context");
    sequence_graph.tokens = ggml_v3_new_tensor_1d(sequence_graph.ctx.ctx, GGML_V3_TYPE_I32, int64_t(sequence_len));
    sequence_graph.cgraph = ggml_v3_new_graph_custom(sequence_graph.ctx.ctx, room, false);
    RWKV_ENSURE(RWKV_ERR_ALLOC, sequence_graph.cgraph, "Failed to allocate sequence graph");

    RWKV_ENSURE(RWKV_ERR_GRAPH,
                rwkv_build_sequence_graph(sequence_graph.ctx.ctx, instance.model, sequence_graph.tokens,
                                          ctx->input_layers.get(), ctx->output_layers.get(), ctx->logits,
                                          sequence_graph.cgraph, &sequence_graph.pre_logits_nodes,
                                          &sequence_graph.pre_logits_leafs, &sequence_graph.post_logits_nodes,
                                          &sequence_graph.post_logits_leafs));

    ctx->sequence_graph = std::move(sequence_graph);
    ctx->sequence_len   = sequence_len;
    return true;
}

}  // namespace

extern "C" bool rwkv_eval(struct rwkv_context * ctx, int n_threads, uint32_t token, const float * state_in,
                          float * state_out, float * logits_out) {
    ctx->last_error = RWKV_ERR_NONE;

    const size_t n_vocab = ctx->instance->model.header.n_vocab;
    RWKV_CTX_ENSURE(ctx, RWKV_ERR_ARGS, token < n_vocab, "Token (%d) is out of range (0 .. %zu)", int(token),
                    n_vocab - 1);

    rwkv_set_inputs(ctx, state_in);
    ggml_v3_set_i32(ctx->serial_graph.tokens, int32_t(token));
    // The only failure left is a work area that cannot grow; the outputs then stay as they were.
    RWKV_CTX_ENSURE(ctx, RWKV_ERR_ALLOC, rwkv_compute(ctx->serial_graph, n_threads, logits_out != nullptr),
                    "Failed to compute the graph");
    rwkv_get_outputs(ctx, state_out, logits_out);
    return true;
}

extern "C" bool rwkv_eval_sequence(struct rwkv_context * ctx, int n_threads, const uint32_t * sequence,
                                   size_t sequence_len, const float * state_in, float * state_out,
                                   float * logits_out) {
    ctx->last_error = RWKV_ERR_NONE;

    const size_t n_vocab = ctx->instance->model.header.n_vocab;
    if (sequence != nullptr) {
        for (size_t i = 0; i < sequence_len; ++i) {
            const uint32_t token = sequence[i];
            RWKV_CTX_ENSURE(ctx, RWKV_ERR_ARGS, token < n_vocab, "Token at index %zu (%d) is out of range (0 .. %zu)",
                            i, int(token), n_vocab - 1);
        }
    }
    // No graph exists for zero tokens (the token shift has no previous row to view).
    RWKV_CTX_ENSURE(ctx, RWKV_ERR_ARGS, sequence_len > 0, "Sequence length must be at least 1");
    // No graph holds such a run (it counts its nodes in an int); refused before the estimate,
    // which walks every token and would spend hours on a huge length before failing.
    RWKV_CTX_ENSURE(ctx, RWKV_ERR_ARGS, rwkv_graph_room(ctx->instance->model.header.n_layer, sequence_len) > 0,
                    "Sequence length %zu needs more graph nodes than a graph can hold", sequence_len);

    if (ctx->sequence_len != sequence_len && !rwkv_measure_and_build_sequence(ctx, sequence_len)) {
        return false;
    }
    if (sequence == nullptr) {
        return true;
    }

    rwkv_set_inputs(ctx, state_in);
    memcpy(ctx->sequence_graph.tokens->data, sequence, sequence_len * sizeof(uint32_t));
    RWKV_CTX_ENSURE(ctx, RWKV_ERR_ALLOC, rwkv_compute(ctx->sequence_graph, n_threads, logits_out != nullptr),
                    "Failed to compute the graph");
    rwkv_get_outputs(ctx, state_out, logits_out);
    return true;
}

extern "C" void rwkv_init_state(const struct rwkv_context * ctx, float * state) {
    const rwkv_file_header & header  = ctx->instance->model.header;
    const size_t             n_embed = header.n_embed;
    for (size_t i = 0; i < header.n_layer; ++i) {
        float * block = state + i * 5 * n_embed;
        memset(block, 0, 4 * n_embed * sizeof(float));
        for (size_t j = 0; j < n_embed; ++j) {
            block[4 * n_embed + j] = k_fresh_max;
        }
    }
}

extern "C" uint32_t rwkv_get_n_vocab(const struct rwkv_context * ctx) {
    return ctx->instance->model.header.n_vocab;
}

extern "C" uint32_t rwkv_get_n_embed(const struct rwkv_context * ctx) {
    return ctx->instance->model.header.n_embed;
}

extern "C" uint32_t rwkv_get_n_layer(const struct rwkv_context * ctx) {
    return ctx->instance->model.header.n_layer;
}

extern "C" size_t rwkv_get_state_len(const struct rwkv_context * ctx) {
    const rwkv_file_header & header = ctx->instance->model.header;
    return size_t(header.n_embed) * size_t(header.n_layer) * 5;
}

extern "C" size_t rwkv_get_logits_len(const struct rwkv_context * ctx) {
    return ctx->instance->model.header.n_vocab;
}

extern "C" size_t rwkv_get_state_buffer_element_count(const struct rwkv_context * ctx) {
    return rwkv_get_state_len(ctx);
}

extern "C" size_t rwkv_get_logits_buffer_element_count(const struct rwkv_context * ctx) {
    return rwkv_get_logits_len(ctx);
}

extern "C" void rwkv_set_print_errors(struct rwkv_context * ctx, bool print_errors) {
    (ctx != nullptr ? ctx->print_errors : global_print_errors) = print_errors;
}

extern "C" bool rwkv_get_print_errors(const struct rwkv_context * ctx) {
    return ctx != nullptr ? ctx->print_errors : global_print_errors;
}

extern "C" uint32_t rwkv_get_last_error(struct rwkv_context * ctx) {
    uint32_t & flags = ctx != nullptr ? ctx->last_error : global_last_error;
    const uint32_t value = flags;
    flags                = RWKV_ERR_NONE;
    return value;
}

extern "C" const char * rwkv_get_system_info_string(void) {
    static std::string text;
    text.clear();
    const struct {
        const char * name;
        int          value;
    } features[] = {
        { "AVX", ggml_v3_cpu_has_avx() },         { "AVX2", ggml_v3_cpu_has_avx2() },
        { "AVX512", ggml_v3_cpu_has_avx512() },   { "FMA", ggml_v3_cpu_has_fma() },
        { "NEON", ggml_v3_cpu_has_neon() },       { "ARM_FMA", ggml_v3_cpu_has_arm_fma() },
        { "F16C", ggml_v3_cpu_has_f16c() },       { "FP16_VA", ggml_v3_cpu_has_fp16_va() },
        { "WASM_SIMD", ggml_v3_cpu_has_wasm_simd() }, { "BLAS", ggml_v3_cpu_has_blas() },
        { "SSE3", ggml_v3_cpu_has_sse3() },       { "VSX", ggml_v3_cpu_has_vsx() },
    };
    for (const auto & feature : features) {
        if (!text.empty()) {
            text += ' ';
        }
        text += feature.name;
        text += '=';
        text += std::to_string(feature.value);
    }
    return text.c_str();
}
