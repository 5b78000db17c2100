// The evaluation frame of the GPT-family engines on the v3 tensor library: the process-wide work
// and scratch buffers of each evaluation function, the context over the work buffer, the scratch
// switches, the final logits copy, the shared graph work area, and the loaders' GPU offload loop.
// One evaluation runs at a time (the adapter's request thread); nothing here is locked.
#pragma once

#include "gpt-file.h"

#include "ggml_v3.h"

#include <cstdint>
#include <string>
#include <vector>

// Node (and leaf) capacity of every evaluation graph.
constexpr int k_gpt_v3_graph_size = 8192;

// Plans and computes a v3 graph with n_threads threads. Every v3 computation of the older engines
// shares one process-wide work area, resized to each plan's need.
void qlfn_graph_compute_helper(struct ggml_v3_cgraph * graph, int n_threads);

// The buffers one evaluation function keeps for the life of the process: the work buffer that
// holds each call's context, and two scratch areas for the per-layer intermediates, sized on the
// first call from that call's model.
struct gpt_v3_eval_memory {
    void * buf      = nullptr;
    size_t buf_size = 0;
    void * scratch[2]      = { nullptr, nullptr };
    size_t scratch_size[2] = { 0, 0 };
};

// The per-call frame: sets up the buffers (first call), grows the work buffer as mem_per_token and
// N ask (extra_bytes: the family's fixed allowance), and creates the context and the graph.
// is_ready() false when the buffer could not grow (the message is printed).
class gpt_v3_eval_frame {
  public:
    gpt_v3_eval_frame(gpt_v3_eval_memory & mem, const char * fn, uint64_t mem_per_token, int n_tokens,
                      size_t extra_bytes, size_t scratch0_bytes, size_t scratch1_bytes);
    ~gpt_v3_eval_frame();
    gpt_v3_eval_frame(const gpt_v3_eval_frame &) = delete;
    gpt_v3_eval_frame & operator=(const gpt_v3_eval_frame &) = delete;

    bool                    is_ready() const { return ctx_ != nullptr; }
    struct ggml_v3_context * ctx() const { return ctx_; }
    struct ggml_v3_cgraph *  graph() const { return graph_; }

    // New tensor data goes to scratch 0 or 1 from its start (when use_scratch), or, with -1, to
    // the work buffer again.
    void use_scratch(bool use_scratch, int which);

    // Expands the graph from `logits` ([n_vocab, N] or more), computes it, copies the rows asked
    // for into embd_w (the last row, or all of them) and learns mem_per_token on the first call.
    void compute(struct ggml_v3_tensor * logits, int n_threads, int n_vocab, bool all_rows, std::vector<float> & embd_w,
                 uint64_t & mem_per_token);

  private:
    gpt_v3_eval_memory &     mem_;
    int                      n_tokens_;
    struct ggml_v3_context * ctx_   = nullptr;
    struct ggml_v3_cgraph *  graph_ = nullptr;
};

// Whether one graph over n ids at n_past fits the scratch areas (of the sizes given until the first
// call sets them up). Scratch 0 holds one layer's attention at a time: `score_tensors` tensors of
// (n_past + n) x n x n_head scores (1 when computed in place), the values copied out of the cache
// (n_past + n) x n_embd, and
// fewer than 48 rows of n_embd floats per id; scratch 1 one layer's feed-forward, fewer than 8 rows
// of 4 n_embd and 16 of n_embd floats per id. Without scratch areas every tensor goes to the work
// buffer, which grows by the learned memory per id (mem_per_token, extra_bytes as for the frame);
// the scores and value copies of all n_layer layers must then fit it on top of that.
bool gpt_v3_batch_fits(const gpt_v3_eval_memory & mem, uint64_t mem_per_token, size_t extra_bytes,
                       size_t scratch0_bytes, size_t scratch1_bytes, bool use_scratch, int n_layer, int n_embd,
                       int n_head, int score_tensors, int n, int n_past);

// A new I32 vector holding `values`, and one holding the positions n_past .. n_past + N - 1, both in
// the work buffer (never in a scratch area, which later layers reuse before the graph runs).
struct ggml_v3_tensor * gpt_v3_ids(struct ggml_v3_context * ctx, const std::vector<int32_t> & values);
struct ggml_v3_tensor * gpt_v3_positions(struct ggml_v3_context * ctx, int n_past, int N);

// The v3 loaders' tensor context of ctx_size bytes, after printing its size and refusing a header
// whose weights (weight_bytes) the file cannot hold; null, with the message, on failure.
struct ggml_v3_context * gpt_v3_model_context(const char * fn, const std::string & fname, uint64_t ctx_size,
                                              uint64_t weight_bytes, uint64_t file_bytes);

// The scratch sizes of the GPT-2 and GPT-NeoX evaluations, by width and cached length.
size_t gpt_v3_scratch0_bytes(int n_embd, int n_ctx);
size_t gpt_v3_scratch1_bytes(int n_embd);

// x normalised over each row (epsilon 1e-5), times g, plus b (b may be null), broadcast over rows.
struct ggml_v3_tensor * gpt_v3_norm(struct ggml_v3_context * ctx, struct ggml_v3_tensor * x,
                                    struct ggml_v3_tensor * g, struct ggml_v3_tensor * b);
// w x, plus b broadcast over the columns (b may be null).
struct ggml_v3_tensor * gpt_v3_project(struct ggml_v3_context * ctx, struct ggml_v3_tensor * w,
                                       struct ggml_v3_tensor * b, struct ggml_v3_tensor * x);

// The tensor loop's description of a v3 tensor against a record whose type code must name a v3
// type with a block layout (the record's bytes are its element count in that type).
bool gpt_v3_describe(const struct ggml_v3_tensor * tensor, const struct gpt_tensor_record & rec,
                     struct gpt_model_tensor & expected, size_t & file_bytes);

// Attention over the key/value cache of one layer, whose block starts layer_start bytes into the
// cache tensors, for N new positions after n_past (T = n_past + N positions in all).
// The keys of positions 0..T-1 ([d, T, n_head]) of a position-major key cache.
struct ggml_v3_tensor * gpt_v3_cached_keys(struct ggml_v3_context * ctx, struct ggml_v3_tensor * memory_k,
                                           size_t layer_start, int n_embd, int n_head, int T);
// The values of positions 0..T-1 as [T, d, n_head]: copied out of a position-major cache, or a view
// of a channel-major one of n_ctx positions per channel.
struct ggml_v3_tensor * gpt_v3_cached_values_copy(struct ggml_v3_context * ctx, struct ggml_v3_tensor * memory_v,
                                                  size_t layer_start, int n_embd, int n_head, int T);
struct ggml_v3_tensor * gpt_v3_cached_values_view(struct ggml_v3_context * ctx, struct ggml_v3_tensor * memory_v,
                                                  size_t layer_start, int n_ctx, int n_embd, int n_head, int T);
// Soft-max over the keys of K Q scaled by 1/sqrt(n_embd/n_head) and causally masked, all in place.
struct ggml_v3_tensor * gpt_v3_attention(struct ggml_v3_context * ctx, struct ggml_v3_tensor * K,
                                         struct ggml_v3_tensor * Q, int n_embd, int n_head, int n_past);
// The heads' outputs V P, concatenated in head order into a new F32 [n_embd, N].
struct ggml_v3_tensor * gpt_v3_merge_heads(struct ggml_v3_context * ctx, struct ggml_v3_tensor * V,
                                           struct ggml_v3_tensor * P, int n_embd, int N);

// The weight type of a file's ftype (its remainder by 1000); GGML_V3_TYPE_COUNT, with the loader's
// message, for a code with none. The library's own mapping stops the process on such a code; a
// file's is outside input.
enum ggml_v3_type gpt_v3_weight_type(const char * fn, const std::string & fname, int32_t ftype);

// Rows of n_embd values must be whole blocks of the weight type (the library cannot store others).
bool gpt_check_blocks(const char * fn, const std::string & fname, int32_t n_embd, enum ggml_v3_type wtype);

// The v3 loaders' GPU offload: the listed matrices of the first min(gpulayers, n_layer) layers
// (matrices[l] for layer l) are placed on the GPU and uploaded. Without a device every weight stays
// on the CPU, and the loader says so.
void gpt_v3_offload(const char * fn, int gpulayers, const std::vector<std::vector<struct ggml_v3_tensor *>> & matrices);
