// The evaluation frame of the first-generation GPT-J and GPT-2 engines: each evaluation function's
// process-wide work buffer (256 MiB, grown to 1.1 x what the learned per-position memory asks for),
// the context over it, the graph record, the computation and the logits copy.
#pragma once

#include "ggml_v1.h"

#include <cstdint>
#include <memory>
#include <vector>

struct gpt_v1_eval_memory {
    void * buf      = nullptr;
    size_t buf_size = 0;
};

class gpt_v1_eval_frame {
  public:
    gpt_v1_eval_frame(gpt_v1_eval_memory & mem, const char * fn, uint64_t mem_per_token, int n_tokens, int n_threads);
    ~gpt_v1_eval_frame();
    gpt_v1_eval_frame(const gpt_v1_eval_frame &) = delete;
    gpt_v1_eval_frame & operator=(const gpt_v1_eval_frame &) = delete;

    bool                     is_ready() const { return ctx_ != nullptr; }
    struct ggml_v1_context * ctx() const { return ctx_; }
    struct ggml_v1_cgraph *  graph() const { return graph_.get(); }

    // Expands the graph from `logits` ([n_vocab, N]), computes it, copies the last row into
    // embd_w and learns mem_per_token on the first call.
    void compute(struct ggml_v1_tensor * logits, int n_vocab, std::vector<float> & embd_w, uint64_t & mem_per_token);

  private:
    int                                    n_tokens_;
    struct ggml_v1_context *               ctx_ = nullptr;
    std::unique_ptr<struct ggml_v1_cgraph> graph_; // 100 KB: kept off the stack
};

// Whether one graph over n ids at n_past fits the work buffer the frame would give it. All layers'
// tensors stay in that one buffer until the computation: per layer the scores, (n_past + n) x n x
// n_head floats (scaled, masked and soft-maxed in place), the values (n_past + n) x n_embd, fewer
// than 48 rows of n_embd and 8 of 4 n_embd floats per id and 96 tensor records; then the logits and
// the library's work area: four bytes per element of the largest product input, or, for a product
// whose first operand is a transposed view, a copy of its result for every thread.
// `by_columns_rows` is the widest such result, in floats per id.
bool gpt_v1_batch_fits(const gpt_v1_eval_memory & mem, uint64_t mem_per_token, int n_threads, int n_layer, int n_embd,
                       int n_head, int n_vocab, int by_columns_rows, int n, int n_past);

// The token ids as a new I32 vector.
struct ggml_v1_tensor * gpt_v1_ids(struct ggml_v1_context * ctx, const std::vector<int32_t> & values);

// Positions 0..T-1 of one layer's block of a position-major cache (layer_start bytes in), as
// [d, n_head, T].
struct ggml_v1_tensor * gpt_v1_cache_heads(struct ggml_v1_context * ctx, struct ggml_v1_tensor * memory,
                                           size_t layer_start, int n_embd, int n_head, int T);
// Soft-max over the keys of K Q scaled by 1/sqrt(n_embd/n_head) and causally masked, each step a
// new tensor, the scale a one-element tensor.
struct ggml_v1_tensor * gpt_v1_attention(struct ggml_v1_context * ctx, struct ggml_v1_tensor * K,
                                         struct ggml_v1_tensor * Q, int n_embd, int n_head, int n_past);
// The heads' outputs V P, concatenated in head order into a new F32 [n_embd, N].
struct ggml_v1_tensor * gpt_v1_merge_heads(struct ggml_v1_context * ctx, struct ggml_v1_tensor * V,
                                           struct ggml_v1_tensor * P, int n_embd, int N);

// x normalised over each row, times g, plus b, broadcast over rows.
struct ggml_v1_tensor * gpt_v1_norm(struct ggml_v1_context * ctx, struct ggml_v1_tensor * x,
                                    struct ggml_v1_tensor * g, struct ggml_v1_tensor * b);
// w x plus b broadcast over the columns (b may be null); with `transposed` the weight enters as its transpose.
struct ggml_v1_tensor * gpt_v1_project(struct ggml_v1_context * ctx, struct ggml_v1_tensor * w, bool transposed,
                                       struct ggml_v1_tensor * b, struct ggml_v1_tensor * x);
