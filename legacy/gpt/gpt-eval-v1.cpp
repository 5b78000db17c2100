// The first-generation evaluation frame (see gpt-eval-v1.h).
#include "gpt-eval-v1.h"

#include "gpt-eval-parts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Size of the work buffer on first use. gpt_v1_batch_fits assumes the same size while no buffer
// exists, so both must keep using this constant.
constexpr size_t k_first_work_bytes = 256u * 1024 * 1024;

} // namespace

// Readies the graph record, the work buffer and then the context, which is set only in the last
// step, so any early return leaves it unset. The buffer belongs to mem and is reused by later
// frames; because it may be moved or overwritten here, no other frame on the same mem may still be
// in use.
gpt_v1_eval_frame::gpt_v1_eval_frame(gpt_v1_eval_memory & mem, const char * fn, uint64_t mem_per_token, int n_tokens,
                                     int n_threads)
    : n_tokens_(n_tokens) {
    // The graph record first: a host that refuses it leaves the frame unready with nothing taken.
    graph_.reset(new (std::nothrow) ggml_v1_cgraph());
    if (!graph_) {
        fprintf(stderr, "%s: failed to allocate the graph record\n", fn);
        return;
    }
    graph_->n_threads = n_threads;
    if (mem.buf == nullptr) {
        mem.buf_size = k_first_work_bytes;
        // Reserved, not touched: the pages appear as the arena fills.
        mem.buf = malloc(mem.buf_size);
        if (mem.buf == nullptr) {
            fprintf(stderr, "%s: failed to allocate %zu bytes\n", fn, mem.buf_size);
            // Keeps size and pointer in step, so the next frame starts again from the first size.
            mem.buf_size = 0;
            return;
        }
    }
    // mem_per_token is 0 until a first compute has measured it. At 1,000,000 bytes per token, 512
    // tokens need 512,000,000 bytes, more than the initial 268,435,456, so the buffer grows to
    // about 563,200,000. gpt_v1_batch_fits repeats this rule and must change with it.
    if (mem_per_token > 0 && (double) mem_per_token * n_tokens > (double) mem.buf_size) {
        const size_t new_size = (size_t) (1.1 * (double) mem_per_token * n_tokens);
        // Kept in a separate pointer because a failed realloc leaves the old block valid, and mem
        // must go on owning it.
        void * bigger = realloc(mem.buf, new_size);
        if (bigger == nullptr) {
            fprintf(stderr, "%s: failed to allocate %zu bytes\n", fn, new_size);
            return;
        }
        mem.buf      = bigger;
        mem.buf_size = new_size;
    }
    struct ggml_v1_init_params params = { mem.buf_size, mem.buf };
    ctx_ = ggml_v1_init(params);
    if (ctx_ == nullptr) {
        fprintf(stderr, "%s: ggml_v1_init() failed\n", fn);
        return;
    }
}

// Releases the context only; the work buffer stays with mem for the next evaluation.
gpt_v1_eval_frame::~gpt_v1_eval_frame() {
    if (ctx_ != nullptr) {
        ggml_v1_free(ctx_);
    }
}

// Needs a frame whose context was created and at least one token. The order matters: logits hold
// values only after the graph has run, and the memory use is read last so that it includes what
// the run itself took from the context.
void gpt_v1_eval_frame::compute(struct ggml_v1_tensor * logits, int n_vocab, std::vector<float> & embd_w,
                                uint64_t & mem_per_token) {
    ggml_v1_build_forward_expand(graph_.get(), logits);
    ggml_v1_graph_compute(ctx_, graph_.get());

    embd_w.resize((size_t) n_vocab);
    // Copies the last token's row only: with 4 tokens and 1000 vocabulary entries it starts at
    // float 3000.
    memcpy(embd_w.data(), (const float *) ggml_v1_get_data(logits) + (size_t) n_vocab * (n_tokens_ - 1),
           sizeof(float) * n_vocab);
    if (mem_per_token == 0) {
        mem_per_token = ggml_v1_used_mem(ctx_) / n_tokens_;
    }
}

// Estimates the bytes that evaluating n tokens after n_past would take and compares them with the
// buffer the frame constructor would provide for that n. Nothing is allocated or changed.
bool gpt_v1_batch_fits(const gpt_v1_eval_memory & mem, uint64_t mem_per_token, int n_threads, int n_layer, int n_embd,
                       int n_head, int n_vocab, int by_columns_rows, int n, int n_past) {
    size_t avail = mem.buf != nullptr ? mem.buf_size : k_first_work_bytes;
    if (mem_per_token > 0 && (double) mem_per_token * n > (double) avail) {
        avail = (size_t) (1.1 * (double) mem_per_token * n);
    }
    const size_t e = (size_t) n_embd, N = (size_t) n, T = (size_t) n_past + N, h = (size_t) n_head;
    const size_t record = sizeof(struct ggml_v1_object) + sizeof(struct ggml_v1_tensor) + GGML_V1_MEM_ALIGN;
    // The first term, the attention scores, grows faster than the batch because T includes N. With
    // n_past 1000, N 24 and 16 heads it is 1024 * 24 * 16 = 393,216 floats, or 1,572,880 bytes
    // with padding.
    const size_t layer = gpt_padded_floats(T * N * h) + gpt_padded_floats(T * e) + 48 * gpt_padded_floats(e * N) +
                         8 * gpt_padded_floats(4 * e * N) + 96 * record;
    // The library runs a graph of no threads on its default eight.
    const size_t threads = n_threads > 0 ? (size_t) n_threads : 8;
    const size_t copies  = 4 * (size_t) by_columns_rows * N * threads;
    // The larger of the two demands is taken, not their sum; a by_columns_rows of 0 drops the
    // per-thread copies.
    const size_t work    = std::max(4 * std::max(T * N * h, 4 * e * N), copies) + 64 * threads;
    const size_t need = (size_t) n_layer * layer + 2 * gpt_padded_floats((size_t) n_vocab * N) +
                        16 * gpt_padded_floats(e * N) + 64 * record + work;
    return need <= avail;
}

// layer_start is a byte offset, while T * n_embd counts elements. The result is a view into the
// cache, not a copy, and n_embd must divide evenly by n_head: 4096 over 16 heads gives 256 x 16 x
// T.
struct ggml_v1_tensor * gpt_v1_cache_heads(struct ggml_v1_context * ctx, struct ggml_v1_tensor * memory,
                                           size_t layer_start, int n_embd, int n_head, int T) {
    return ggml_v1_reshape_3d(ctx, ggml_v1_view_1d(ctx, memory, T * n_embd, layer_start), n_embd / n_head, n_head, T);
}

// Scales by one over the root of the head width, 1 / 16 for 4096 / 16 = 256. The mask must come
// before the soft-max: it sets later positions to minus infinity, which the soft-max turns into
// weight 0.
struct ggml_v1_tensor * gpt_v1_attention(struct ggml_v1_context * ctx, struct ggml_v1_tensor * K,
                                         struct ggml_v1_tensor * Q, int n_embd, int n_head, int n_past) {
    struct ggml_v1_tensor * KQ = ggml_v1_mul_mat(ctx, K, Q);
    KQ = ggml_v1_scale(ctx, KQ, ggml_v1_new_f32(ctx, 1.0f / sqrtf(float(n_embd) / n_head)));
    KQ = ggml_v1_diag_mask_inf(ctx, KQ, n_past);
    return ggml_v1_soft_max(ctx, KQ);
}

// The values are copied while the graph is being built, so the vector need not outlive this call.
struct ggml_v1_tensor * gpt_v1_ids(struct ggml_v1_context * ctx, const std::vector<int32_t> & values) {
    struct ggml_v1_tensor * t = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I32, (int32_t) values.size());
    memcpy(t->data, values.data(), values.size() * sizeof(int32_t));
    return t;
}

// The permutation puts the heads of one token next to each other, but it changes only strides; the
// copy into a new n_embd x N tensor is what joins them in memory.
struct ggml_v1_tensor * gpt_v1_merge_heads(struct ggml_v1_context * ctx, struct ggml_v1_tensor * V,
                                           struct ggml_v1_tensor * P, int n_embd, int N) {
    struct ggml_v1_tensor * KQV = ggml_v1_permute(ctx, ggml_v1_mul_mat(ctx, V, P), 0, 2, 1, 3);
    return ggml_v1_cpy(ctx, KQV, ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, n_embd, N));
}

// The gain g and bias b are repeated to the shape of the normalised input, so both element-wise
// steps work on equal shapes.
struct ggml_v1_tensor * gpt_v1_norm(struct ggml_v1_context * ctx, struct ggml_v1_tensor * x,
                                    struct ggml_v1_tensor * g, struct ggml_v1_tensor * b) {
    struct ggml_v1_tensor * cur = ggml_v1_norm(ctx, x);
    return ggml_v1_add(ctx, ggml_v1_mul(ctx, ggml_v1_repeat(ctx, g, cur), cur), ggml_v1_repeat(ctx, b, cur));
}

// Multiplies x by w, or by its transpose for weights stored the other way round; a null b means a
// projection without bias.
struct ggml_v1_tensor * gpt_v1_project(struct ggml_v1_context * ctx, struct ggml_v1_tensor * w, bool transposed,
                                       struct ggml_v1_tensor * b, struct ggml_v1_tensor * x) {
    struct ggml_v1_tensor * y = ggml_v1_mul_mat(ctx, transposed ? ggml_v1_transpose(ctx, w) : w, x);
    return b != nullptr ? ggml_v1_add(ctx, ggml_v1_repeat(ctx, b, y), y) : y;
}
