// The v2 evaluation frame shared by the GPT-J, GPT-2 and GPT-NeoX engines (see gpt-eval-v2.h).
#include "gpt-eval-v2.h"

#include "gpt-eval-parts.h"

#include "ggml_v2-impl.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Evaluates one batch in a work buffer that outlives the call: the constructor sizes the buffer
// and opens a ggml context over it, the graph helpers append tensors to that context, and
// compute() runs the graph and copies out the last row of logits. The batch check repeats the
// constructor's growth formula so that a caller can learn beforehand whether a batch fits; the two
// must change together. The remaining functions serve loading: they pick and check the weight
// type, open the model's context and describe tensors for comparison with file records.
constexpr size_t MiB = 1024 * 1024;
constexpr size_t k_first_work_bytes = 256 * MiB;

} // namespace

// Every failure returns with ctx_ still null, which is what is_ready() reports, so it must be
// tested before ctx() or compute() is used.
gpt_v2_eval_frame::gpt_v2_eval_frame(gpt_v2_eval_memory & mem, const char * fn, uint64_t mem_per_token, int n_tokens,
                                     int n_threads, size_t extra_bytes)
    : n_tokens_(n_tokens) {
    // The graph record first: a host that refuses it leaves the frame unready with nothing taken.
    graph_.reset(new (std::nothrow) ggml_v2_cgraph());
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
            // Pointer and size return to the empty state together, so a later frame tries the
            // first allocation again.
            mem.buf_size = 0;
            return;
        }
    }
    // With 1 MiB learned per id and 512 ids the need is 2 x 512 + 64 = 1088 MiB, above the first
    // 256 MiB, so the buffer grows to 1088 MiB plus extra_bytes. Until a first call has set
    // mem_per_token, the size stays as it is.
    const double need = 2.0 * (double) mem_per_token * n_tokens + 64.0 * MiB;
    if (mem_per_token > 0 && need > (double) mem.buf_size) {
        const size_t new_size = (size_t) need + extra_bytes;
        void * bigger = realloc(mem.buf, new_size);
        if (bigger == nullptr) {
            fprintf(stderr, "%s: failed to allocate %zu bytes\n", fn, new_size);
            return;
        }
        mem.buf = bigger;
        mem.buf_size = new_size;
    }
    // The last field is no_alloc: false gives each tensor its data inside the buffer at creation,
    // which gpt_v2_ids() needs for writing through t->data.
    struct ggml_v2_init_params params = {mem.buf_size, mem.buf, false};
    ctx_ = ggml_v2_init(params);
    if (ctx_ == nullptr) {
        fprintf(stderr, "%s: ggml_v2_init() failed\n", fn);
        return;
    }
}

// Releases the context only; the work buffer stays in the memory record for the next frame.
gpt_v2_eval_frame::~gpt_v2_eval_frame() {
    if (ctx_ != nullptr) {
        ggml_v2_free(ctx_);
    }
}

void gpt_v2_eval_frame::compute(struct ggml_v2_tensor * logits, int n_vocab, std::vector<float> & embd_w,
                                uint64_t & mem_per_token) {
    ggml_v2_build_forward_expand(graph_.get(), logits);
    ggml_v2_graph_compute(ctx_, graph_.get());

    embd_w.resize((size_t) n_vocab);
    // The logits lie in the work buffer, which the next frame overwrites, hence the copy. With
    // n_vocab 50000 and 8 ids it starts at float 350000, so n_tokens must be at least 1.
    memcpy(embd_w.data(), (const float *) ggml_v2_get_data(logits) + (size_t) n_vocab * (n_tokens_ - 1),
           sizeof(float) * n_vocab);
    // Read after the computation so that the library's work area is counted too. The figure is set
    // once, from this call's length, and steers the buffer growth of later calls.
    if (mem_per_token == 0) {
        mem_per_token = ggml_v2_used_mem(ctx_) / n_tokens_;
    }
}

bool gpt_v2_batch_fits(const gpt_v2_eval_memory & mem, uint64_t mem_per_token, size_t extra_bytes, int n_threads,
                       int n_layer, int n_embd, int n_head, int n_vocab, int n, int n_past) {
    // Follows the constructor: the present size, or the first size while no buffer exists, then
    // the same growth rule.
    size_t avail = mem.buf != nullptr ? mem.buf_size : k_first_work_bytes;
    const double grown = 2.0 * (double) mem_per_token * n + 64.0 * MiB;
    if (mem_per_token > 0 && grown > (double) avail) {
        avail = (size_t) grown + extra_bytes;
    }
    const size_t e = (size_t) n_embd, N = (size_t) n, T = (size_t) n_past + N, h = (size_t) n_head;
    // The fixed cost of one tensor in the arena besides its data: object header, tensor struct and
    // alignment slack.
    const size_t record = GGML_V2_OBJECT_SIZE + GGML_V2_TENSOR_SIZE + GGML_V2_MEM_ALIGN;
    // The scores dominate at long contexts: n_past 1536, n 512 and 16 heads give 2048 x 512 x 16 =
    // 16777216 floats, 64 MiB per layer before padding. The factors are size_t, so such products
    // do not overflow int.
    const size_t layer = gpt_padded_floats(T * N * h) + gpt_padded_floats(T * e) + 48 * gpt_padded_floats(e * N) +
                         8 * gpt_padded_floats(4 * e * N) + 96 * record;
    // The larger input counts, not the sum, because the nodes share one work area. A thread count
    // below 1 is taken as 1.
    const size_t work = 4 * std::max(T * N * h, 4 * e * N) + GGML_V2_CACHE_LINE_SIZE * (size_t) std::max(n_threads, 1);
    const size_t need = (size_t) n_layer * layer + 2 * gpt_padded_floats((size_t) n_vocab * N) +
                        16 * gpt_padded_floats(e * N) + 64 * record + work;
    return need <= avail;
}

struct ggml_v2_tensor * gpt_v2_ids(struct ggml_v2_context * ctx, const std::vector<int32_t> & values) {
    struct ggml_v2_tensor * t = ggml_v2_new_tensor_1d(ctx, GGML_V2_TYPE_I32, (int64_t) values.size());
    memcpy(t->data, values.data(), values.size() * sizeof(int32_t));
    return t;
}

struct ggml_v2_tensor * gpt_v2_norm(struct ggml_v2_context * ctx, struct ggml_v2_tensor * x, struct ggml_v2_tensor * g,
                                    struct ggml_v2_tensor * b) {
    struct ggml_v2_tensor * cur = ggml_v2_norm(ctx, x);
    cur = ggml_v2_mul(ctx, ggml_v2_repeat(ctx, g, cur), cur);
    return ggml_v2_add(ctx, cur, ggml_v2_repeat(ctx, b, cur));
}

// The product pairs rows of w with rows of x, so w is laid out as [inputs, outputs] and y comes
// out as [outputs, N].
struct ggml_v2_tensor * gpt_v2_project(struct ggml_v2_context * ctx, struct ggml_v2_tensor * w,
                                       struct ggml_v2_tensor * b, struct ggml_v2_tensor * x) {
    struct ggml_v2_tensor * y = ggml_v2_mul_mat(ctx, w, x);
    return b != nullptr ? ggml_v2_add(ctx, ggml_v2_repeat(ctx, b, y), y) : y;
}

struct ggml_v2_tensor * gpt_v2_cached_keys(struct ggml_v2_context * ctx, struct ggml_v2_tensor * memory_k,
                                           size_t layer_start, int n_embd, int n_head, int T) {
    struct ggml_v2_tensor * keys = ggml_v2_view_1d(ctx, memory_k, (int64_t) T * n_embd, layer_start);
    // Swapping the last two axes turns [d, n_head, T] into [d, T, n_head] by changing strides
    // only; no data moves.
    return ggml_v2_permute(ctx, ggml_v2_reshape_3d(ctx, keys, n_embd / n_head, n_head, T), 0, 2, 1, 3);
}

struct ggml_v2_tensor * gpt_v2_cached_values_view(struct ggml_v2_context * ctx, struct ggml_v2_tensor * memory_v,
                                                  size_t layer_start, int n_ctx, int n_embd, int n_head, int T) {
    const size_t es = ggml_v2_element_size(memory_v);
    const int d = n_embd / n_head;
    // A row holds n_ctx positions of one channel, of which the first T are seen. With n_ctx 2048,
    // d 64 and 2-byte elements, channels are 4096 bytes apart and heads 262144.
    return ggml_v2_view_3d(ctx, memory_v, T, d, n_head, es * n_ctx, es * n_ctx * d, layer_start);
}

struct ggml_v2_tensor * gpt_v2_attention(struct ggml_v2_context * ctx, struct ggml_v2_tensor * K,
                                         struct ggml_v2_tensor * Q, int n_embd, int n_head, int n_past) {
    struct ggml_v2_tensor * KQ = ggml_v2_mul_mat(ctx, K, Q);
    KQ = ggml_v2_scale_inplace(ctx, KQ, ggml_v2_new_f32(ctx, 1.0f / sqrtf(float(n_embd) / n_head)));
    // Masking has to precede the soft-max: row i keeps keys 0 to n_past + i, and the later ones,
    // now minus infinity, get weight zero.
    KQ = ggml_v2_diag_mask_inf_inplace(ctx, KQ, n_past);
    return ggml_v2_soft_max_inplace(ctx, KQ);
}

struct ggml_v2_tensor * gpt_v2_merge_heads(struct ggml_v2_context * ctx, struct ggml_v2_tensor * V,
                                           struct ggml_v2_tensor * P, int n_embd, int N) {
    // V P is [d, N, n_head]; the permute brings the heads of one position next to each other, and
    // the copy below makes them one contiguous row of n_embd.
    struct ggml_v2_tensor * KQV = ggml_v2_permute(ctx, ggml_v2_mul_mat(ctx, V, P), 0, 2, 1, 3);
    return ggml_v2_cpy(ctx, KQV, ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, n_embd, N));
}

struct ggml_v2_context * gpt_v2_model_context(const char * fn, const std::string & fname, uint64_t ctx_size,
                                              uint64_t weight_bytes, uint64_t file_bytes) {
    printf("%s: ggml ctx size = %6.2f MB\n", fn, ctx_size / (1024.0 * 1024.0));
    // Checked before ggml_v2_init() so that a header claiming more weights than the file holds
    // costs no allocation.
    if (!gpt_check_estimate(fn, fname, (double) weight_bytes, file_bytes)) {
        return nullptr;
    }
    struct ggml_v2_init_params params = {(size_t) ctx_size, nullptr, false};
    struct ggml_v2_context * ctx = ggml_v2_init(params);
    if (ctx == nullptr) {
        fprintf(stderr, "%s: ggml_v2_init() failed\n", fn);
    }
    return ctx;
}

enum ggml_v2_type gpt_v2_weight_type(const char * fn, const std::string & fname, int32_t ftype) {
    const enum ggml_v2_type wtype = ggml_v2_ftype_to_ggml_v2_type(ftype);
    if (wtype == GGML_V2_TYPE_COUNT) {
        fprintf(stderr, "%s: invalid model file '%s' (bad ftype value %d)\n", fn, fname.c_str(), ftype);
    }
    return wtype;
}

bool gpt_v2_check_weight_type(const char * fn, const std::string & fname, int32_t n_embd, enum ggml_v2_type wtype) {
    if (ggml_v2_is_quantized(wtype) && ggml_v2_get_quantize_fns(wtype).vec_dot_q == nullptr) {
        fprintf(stderr, "%s: invalid model file '%s' (%s weights cannot be computed in the %s block layout)\n", fn,
                fname.c_str(), ggml_v2_type_name(wtype), GetQuantsUnshuffled() ? "newer" : "older");
        return false;
    }
    // Blocks must not straddle rows: with 32 values per block, n_embd 4096 is 128 blocks, while
    // 4100 leaves 4 values over and is refused.
    if (n_embd % ggml_v2_blck_size(wtype) != 0) {
        fprintf(stderr, "%s: invalid model file '%s' (n_embd %d is no whole number of %s blocks)\n", fn, fname.c_str(),
                n_embd, ggml_v2_type_name(wtype));
        return false;
    }
    return true;
}

bool gpt_v2_describe(const struct ggml_v2_tensor * tensor, int32_t ttype, int64_t nelements,
                     struct gpt_model_tensor & expected, size_t & file_bytes) {
    expected = {ggml_v2_nelements(tensor), tensor->ne[0], tensor->ne[1], ggml_v2_nbytes(tensor)};
    // The code comes from the file and is range-checked before it is used as a type. On false,
    // expected is already filled but file_bytes is untouched.
    if (ttype < 0 || ttype >= GGML_V2_TYPE_COUNT) {
        return false;
    }
    file_bytes = (size_t) nelements * ggml_v2_type_size((enum ggml_v2_type) ttype) / ggml_v2_blck_size(tensor->type);
    return true;
}

struct ggml_v2_tensor * gpt_v2_cached_values_copy(struct ggml_v2_context * ctx, struct ggml_v2_tensor * memory_v,
                                                  size_t layer_start, int n_embd, int n_head, int T) {
    const int d = n_embd / n_head;
    struct ggml_v2_tensor * values = ggml_v2_view_1d(ctx, memory_v, (int64_t) T * n_embd, layer_start);
    // The permute makes positions the innermost axis, but they remain scattered in memory; the
    // copy packs them into the contiguous rows that the product with the attention weights reads.
    return ggml_v2_cpy(ctx, ggml_v2_permute(ctx, ggml_v2_reshape_3d(ctx, values, d, n_head, T), 1, 2, 0, 3),
                       ggml_v2_new_tensor_3d(ctx, memory_v->type, T, d, n_head));
}
