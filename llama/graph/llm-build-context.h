// The record of one graph build: the sizes and settings gathered from the model, the context,
// the batch and the cache, the tensor callback that names (and pins) intermediate tensors, and
// the per-build tensor context whose records live in the context's graph_meta_buf. Every
// builder reads only this record; the input tensors it creates (the context's inp_* fields)
// are what the decode step fills after the scheduler has allocated the graph.
//
// Builders refuse models they cannot build (a head size that differs from the rotation width,
// an unknown size class) by throwing std::runtime_error; context creation reports that, since
// it builds the worst-case graph once before any decode.
#pragma once

#include "llama.h"
#include "model/llama-hparams.h"
#include "runtime/llama-cparams.h"

#include <cstdint>
#include <functional>
#include <vector>

struct llama_model;
struct llama_context;
struct llama_kv_cache;

// Node capacity of every graph of a context (and of its scheduler).
constexpr int LLAMA_MAX_NODES = 8192;

// (tensor, step name, block index or -1 outside the blocks)
using llm_build_cb = std::function<void(ggml_tensor * cur, const char * name, int il)>;

struct llm_build_context {
    const llama_model &    model;
    llama_context &        lctx;
    const llama_hparams &  hparams;
    const llama_cparams &  cparams;
    const llama_batch &    batch;
    const llama_kv_cache & kv_self;

    const int64_t n_embd;
    const int64_t n_layer;
    const int64_t n_rot;
    const int64_t n_ctx; // cells of the cache
    const int64_t n_head;
    const int64_t n_head_kv;
    const int64_t n_embd_head_k;
    const int64_t n_embd_k_gqa;
    const int64_t n_embd_head_v;
    const int64_t n_embd_v_gqa;
    const int64_t n_expert;
    const int64_t n_expert_used;

    const float freq_base;
    const float freq_scale;
    const float ext_factor;
    const float attn_factor;
    const float beta_fast;
    const float beta_slow;
    const float norm_eps;
    const float norm_rms_eps;

    const int32_t n_tokens;
    const int32_t n_kv;      // cache cells the micro-batch attends to
    const int32_t n_outputs; // rows kept after the last block
    const int32_t kv_head;   // first cell the micro-batch writes
    const int32_t n_orig_ctx;

    const bool    flash_attn;
    const int32_t pooling_type; // llama_pooling_type
    const int32_t rope_type;    // llama_rope_type

    const llm_build_cb &   cb;
    std::vector<uint8_t> & graph_meta_buf;

    ggml_context * ctx0 = nullptr;

    // worst_case: the largest window (the whole cache, every row an output, the batch placed at
    // the end of the cache), for reserving the scheduler's buffers.
    llm_build_context(llama_context & lctx, const llama_batch & batch, const llm_build_cb & cb, bool worst_case);

    // Opens ctx0 over graph_meta_buf and clears the context's inputs; free() closes ctx0 (the
    // records stay in the buffer until the next build).
    void init();
    void free();

    // The inputs shared by most builders (named, marked as inputs, stored in the context).
    ggml_tensor * build_inp_pos();     // I32 [n_tokens]
    // F32 [n_kv, n_tokens padded], or [n_tokens, n_tokens padded] for attention over the batch
    // alone (the encoders); returns its F16 cast under flash attention
    ggml_tensor * build_inp_KQ_mask(bool over_cache = true);
    ggml_tensor * build_inp_out_ids(); // I32 [n_outputs]
};

// Builds the micro-batch's forward graph for the context's architecture. The graph and its
// records live in lctx.graph_meta_buf until the next build. Throws std::runtime_error for an
// architecture without a builder or a model its builder refuses.
ggml_cgraph * llama_build_graph(llama_context & lctx, const llama_batch & batch, bool worst_case);

// The small graphs of the cache update, built with a callback that does nothing.
ggml_cgraph * llama_build_graph_k_shift(llama_context & lctx);
ggml_cgraph * llama_build_graph_s_copy(llama_context & lctx);
ggml_cgraph * llama_build_graph_defrag(llama_context & lctx, const std::vector<uint32_t> & ids);

// Builder of the defragmentation graph: one copy per run of moved cells, per layer, for K and V.
ggml_cgraph * llm_build_defrag(llm_build_context & b, const std::vector<uint32_t> & ids);
