// The evaluation frame of the GPT-J, GPT-2 and GPT-NeoX engines on the v2 tensor library: each
// evaluation function's process-wide work buffer (256 MiB, grown by what the learned per-position
// memory asks for plus the family's allowance), the context over it, the graph record, the
// computation and the logits copy; the graph pieces these engines share and the loaders' checks
// of the v2 weight types. One evaluation runs at a time (the adapter's request thread).
#pragma once

#include "gpt-file.h"

#include "ggml_v2.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct gpt_v2_eval_memory {
    void * buf = nullptr;
    size_t buf_size = 0;
};

// The per-call frame: sets up the buffer (first call), grows it when 2 x mem_per_token x N + 64 MiB
// exceeds it, to that amount plus extra_bytes, and creates the context and the graph record.
// is_ready() false when the buffer could not grow (the message is printed; the former buffer stays).
class gpt_v2_eval_frame {
public:
    gpt_v2_eval_frame(gpt_v2_eval_memory & mem, const char * fn, uint64_t mem_per_token, int n_tokens, int n_threads,
                      size_t extra_bytes);
    ~gpt_v2_eval_frame();
    gpt_v2_eval_frame(const gpt_v2_eval_frame &) = delete;
    gpt_v2_eval_frame & operator=(const gpt_v2_eval_frame &) = delete;

    bool is_ready() const { return ctx_ != nullptr; }
    struct ggml_v2_context * ctx() const {
        return ctx_;
    }
    struct ggml_v2_cgraph * graph() const {
        return graph_.get();
    }

    // Expands the graph from `logits` ([n_vocab, N]), computes it, copies the last row into
    // embd_w and learns mem_per_token on the first call.
    void compute(struct ggml_v2_tensor * logits, int n_vocab, std::vector<float> & embd_w, uint64_t & mem_per_token);

private:
    int n_tokens_;
    struct ggml_v2_context * ctx_ = nullptr;
    std::unique_ptr<struct ggml_v2_cgraph> graph_; // about 96 KiB: kept off the stack
};

// Whether one graph over n ids at n_past fits the work buffer the frame would give it. All layers'
// tensors stay in that one buffer until the computation: per layer the scores, (n_past + n) x n x
// n_head floats computed in place, the values (n_past + n) x n_embd, fewer than 48 rows of n_embd
// and 8 of 4 n_embd floats per id and 96 tensor records; then the logits and the library's work
// area, at most four bytes per element of the largest product input.
bool gpt_v2_batch_fits(const gpt_v2_eval_memory & mem, uint64_t mem_per_token, size_t extra_bytes, int n_threads,
                       int n_layer, int n_embd, int n_head, int n_vocab, int n, int n_past);

// A new I32 vector holding `values`.
struct ggml_v2_tensor * gpt_v2_ids(struct ggml_v2_context * ctx, const std::vector<int32_t> & values);

// x normalised over each row (the v2 norm, epsilon 1e-5 built in), times g, plus b, broadcast over rows.
struct ggml_v2_tensor * gpt_v2_norm(struct ggml_v2_context * ctx, struct ggml_v2_tensor * x, struct ggml_v2_tensor * g,
                                    struct ggml_v2_tensor * b);
// w x, plus b broadcast over the columns (b may be null).
struct ggml_v2_tensor * gpt_v2_project(struct ggml_v2_context * ctx, struct ggml_v2_tensor * w,
                                       struct ggml_v2_tensor * b, struct ggml_v2_tensor * x);

// Attention over the key/value cache of one layer, whose block starts layer_start bytes into the
// cache tensors, for N new positions after n_past (T = n_past + N positions in all).
// The keys of positions 0..T-1 ([d, T, n_head]) of a position-major key cache.
struct ggml_v2_tensor * gpt_v2_cached_keys(struct ggml_v2_context * ctx, struct ggml_v2_tensor * memory_k,
                                           size_t layer_start, int n_embd, int n_head, int T);
// The values of positions 0..T-1 as [T, d, n_head], a view of a channel-major cache of n_ctx
// positions per channel.
struct ggml_v2_tensor * gpt_v2_cached_values_view(struct ggml_v2_context * ctx, struct ggml_v2_tensor * memory_v,
                                                  size_t layer_start, int n_ctx, int n_embd, int n_head, int T);
// Soft-max over the keys of K Q scaled by 1/sqrt(n_embd/n_head) (a one-element tensor) and
// causally masked, all in place.
struct ggml_v2_tensor * gpt_v2_attention(struct ggml_v2_context * ctx, struct ggml_v2_tensor * K,
                                         struct ggml_v2_tensor * Q, int n_embd, int n_head, int n_past);
// The heads' outputs V P, concatenated in head order into a new F32 [n_embd, N].
struct ggml_v2_tensor * gpt_v2_merge_heads(struct ggml_v2_context * ctx, struct ggml_v2_tensor * V,
                                           struct ggml_v2_tensor * P, int n_embd, int N);

// The v2 loaders' tensor context of ctx_size bytes, after printing its size and refusing a header
// whose weights (weight_bytes) the file cannot hold; null, with the message, on failure.
struct ggml_v2_context * gpt_v2_model_context(const char * fn, const std::string & fname, uint64_t ctx_size,
                                              uint64_t weight_bytes, uint64_t file_bytes);

// The weight type of a file's ftype (its remainder by 1000); GGML_V2_TYPE_COUNT, with the loader's
// message, for a code with none.
enum ggml_v2_type gpt_v2_weight_type(const char * fn, const std::string & fname, int32_t ftype);

// The weight type must be computable in the block layout now selected (the newer layout has no
// Q4_2 and Q4_3 kernels), and rows of n_embd values must be whole blocks of it.
bool gpt_v2_check_weight_type(const char * fn, const std::string & fname, int32_t n_embd, enum ggml_v2_type wtype);

// The tensor loop's description of a v2 tensor against a record whose type code `ttype` (already
// translated by the caller where the format numbers its types otherwise) must name a v2 type.
bool gpt_v2_describe(const struct ggml_v2_tensor * tensor, int32_t ttype, int64_t nelements,
                     struct gpt_model_tensor & expected, size_t & file_bytes);

// GPT-2's form: the values of positions 0..T-1 as [T, d, n_head], copied out of a position-major
// cache into a new contiguous tensor of the cache's type.
struct ggml_v2_tensor * gpt_v2_cached_values_copy(struct ggml_v2_context * ctx, struct ggml_v2_tensor * memory_v,
                                                  size_t layer_start, int n_embd, int n_head, int T);
