// The v3 evaluation frame shared by the GPT-J, GPT-2, GPT-NeoX and MPT engines (see gpt-eval-v3.h).
#include "gpt-eval-v3.h"

#include "gpt-eval-parts.h"

#include "ggml_v3-cuda.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Runs evaluations over buffers that are kept between calls: the constructor reserves or grows
// them, opens a context and creates the graph, the graph helpers add tensors, and compute() runs
// the graph and copies the logits out. While the graph is being built, use_scratch() steers tensor
// data into one of two scratch areas or back to the work buffer. The constructor and the batch
// check take the work buffer's size from the same function, so they agree on growth. Graph
// computations share one static work vector and therefore must not overlap. The other functions
// help loaders validate types and sizes, open the model context and move layers to the GPU.
constexpr size_t MiB = 1024 * 1024;
constexpr size_t k_first_work_bytes = 256 * MiB;

// The one work area of every v3 graph computation of the older engines.
std::vector<uint8_t> g_graph_work;

// Scratch areas are reserved, not touched: malloc leaves the pages unmapped until a tensor uses them.
void * reserve(size_t n_bytes) {
    // A size of 0 gives null, which the constructor treats as a failed reservation, so both
    // scratch sizes must be above 0.
    return n_bytes > 0 ? malloc(n_bytes) : nullptr;
}

// The size the work buffer of `current` bytes takes for a call of n_tokens: it grows once the
// memory per id is known and twice that (plus 64 MiB) no longer fits.
size_t grown_work_bytes(size_t current, uint64_t mem_per_token, int n_tokens, size_t extra_bytes) {
    // The trigger is wider than the size then chosen, so the second test keeps the buffer from
    // shrinking. With 1 MiB per id, 128 ids and 256 MiB held, the need is 320 MiB but the new size
    // is 153.6 MiB plus extra_bytes; the buffer grows only if extra_bytes exceeds 102.4 MiB.
    const double need = 2.0 * (double) mem_per_token * n_tokens + 64.0 * MiB;
    if (mem_per_token > 0 && need > (double) current) {
        const double grown = 1.2 * (double) mem_per_token * n_tokens + (double) extra_bytes;
        if (grown > (double) current) {
            return (size_t) grown;
        }
    }
    return current;
}

} // namespace

// The v3 library leaves the work area to its caller: the plan states the size, and work_data must
// be set before the computation starts.
void qlfn_graph_compute_helper(struct ggml_v3_cgraph * graph, int n_threads) {
    struct ggml_v3_cplan plan = ggml_v3_graph_plan(graph, n_threads);
    if (plan.work_size > 0) {
        // A smaller plan shortens the vector but keeps its capacity, so calls stop allocating once
        // the largest plan has been met.
        g_graph_work.resize(plan.work_size);
        plan.work_data = g_graph_work.data();
    }
    ggml_v3_graph_compute(graph, &plan);
}

gpt_v3_eval_frame::gpt_v3_eval_frame(gpt_v3_eval_memory & mem, const char * fn, uint64_t mem_per_token, int n_tokens,
                                     size_t extra_bytes, size_t scratch0_bytes, size_t scratch1_bytes)
    : mem_(mem), n_tokens_(n_tokens) {
    // The first frame fixes the scratch sizes; while the buffers are held, the scratch arguments
    // of later frames have no effect.
    if (mem_.buf == nullptr) {
        mem_.buf_size = k_first_work_bytes;
        mem_.buf      = reserve(mem_.buf_size);
        mem_.scratch_size[0] = scratch0_bytes;
        mem_.scratch_size[1] = scratch1_bytes;
        mem_.scratch[0]      = reserve(scratch0_bytes);
        mem_.scratch[1]      = reserve(scratch1_bytes);
        if (mem_.buf == nullptr || mem_.scratch[0] == nullptr || mem_.scratch[1] == nullptr) {
            fprintf(stderr, "%s: failed to allocate %zu bytes. Try reducing batch size.\n", fn,
                    mem_.buf_size + scratch0_bytes + scratch1_bytes);
            // All three areas are held or none is. free() accepts null, so the reservation that
            // failed needs no test, and the emptied record lets the next frame start over.
            free(mem_.buf);
            free(mem_.scratch[0]);
            free(mem_.scratch[1]);
            mem_ = gpt_v3_eval_memory();
            return;
        }
    }
    const size_t new_size = grown_work_bytes(mem_.buf_size, mem_per_token, n_tokens, extra_bytes);
    if (new_size > mem_.buf_size) {
        // The block may move, which would leave tensors of a frame still alive on the same memory
        // dangling, so frames over one record must not overlap. On failure the old block and its
        // size stay valid.
        void * bigger = realloc(mem_.buf, new_size);
        if (bigger == nullptr) {
            fprintf(stderr, "%s: failed to allocate %zu bytes. Try reducing batch size.\n", fn, new_size);
            return;
        }
        mem_.buf      = bigger;
        mem_.buf_size = new_size;
    }
    struct ggml_v3_init_params params = { mem_.buf_size, mem_.buf, false };
    ctx_ = ggml_v3_init(params);
    if (ctx_ == nullptr) {
        fprintf(stderr, "%s: ggml_v3_init() failed\n", fn);
        return;
    }
    // The graph is allocated inside the context: it takes part of the work buffer and goes away
    // with ctx_. The last argument leaves out gradients.
    graph_ = ggml_v3_new_graph_custom(ctx_, k_gpt_v3_graph_size, false);
}

gpt_v3_eval_frame::~gpt_v3_eval_frame() {
    if (ctx_ != nullptr) {
        ggml_v3_free(ctx_);
    }
}

// A negative `which` returns to the work buffer through an empty scratch; otherwise it must be 0
// or 1, as it indexes the arrays unchecked. With use_scratch false, tensor data stays in the work
// buffer throughout.
void gpt_v3_eval_frame::use_scratch(bool use_scratch, int which) {
    if (!use_scratch) {
        return;
    }
    struct ggml_v3_scratch scratch = { 0, 0, nullptr };
    if (which >= 0) {
        // Offset 0 starts the area afresh at every switch, so tensors created afterwards share
        // memory with earlier ones there. A result still needed later must lie in the other area
        // or in the work buffer.
        scratch = { 0, mem_.scratch_size[which], mem_.scratch[which] };
    }
    ggml_v3_set_scratch(ctx_, scratch);
}

void gpt_v3_eval_frame::compute(struct ggml_v3_tensor * logits, int n_threads, int n_vocab, bool all_rows,
                                std::vector<float> & embd_w, uint64_t & mem_per_token) {
    ggml_v3_build_forward_expand(graph_, logits);
    qlfn_graph_compute_helper(graph_, n_threads);

    // Rows follow the order of the ids. For n_vocab 50000 and 4 ids, all_rows yields 200000
    // floats; otherwise the copy starts at float 150000 and takes 50000.
    const float * rows = (const float *) ggml_v3_get_data(logits);
    if (all_rows) {
        embd_w.resize((size_t) n_vocab * n_tokens_);
        memcpy(embd_w.data(), rows, sizeof(float) * n_vocab * n_tokens_);
    } else {
        embd_w.resize((size_t) n_vocab);
        memcpy(embd_w.data(), rows + (size_t) n_vocab * (n_tokens_ - 1), sizeof(float) * n_vocab);
    }
    // Counts what lies in the context's own buffer, not data placed in scratch. The graph's fixed
    // size is included, so a first call with few ids yields a higher figure per id.
    if (mem_per_token == 0) {
        mem_per_token = ggml_v3_used_mem(ctx_) / n_tokens_;
    }
}

bool gpt_v3_batch_fits(const gpt_v3_eval_memory & mem, uint64_t mem_per_token, size_t extra_bytes,
                       size_t scratch0_bytes, size_t scratch1_bytes, bool use_scratch, int n_layer, int n_embd,
                       int n_head, int score_tensors, int n, int n_past) {
    const size_t e = (size_t) n_embd, N = (size_t) n, T = (size_t) n_past + N;
    if (!use_scratch) {
        // Every layer's tensors stay in the work buffer. It grows with the memory per id learned
        // on a short first call, which cannot see the scores and value copies growing with the
        // context as well: those are counted on top, for every layer.
        const size_t avail =
            grown_work_bytes(mem.buf != nullptr ? mem.buf_size : k_first_work_bytes, mem_per_token, n, extra_bytes);
        // With n_past 768, n 256 and 32 heads, one score tensor holds 1024 x 256 x 32 = 8388608
        // floats, 32 MiB before padding, and score_tensors says how many of them a layer creates.
        const size_t per_layer =
            (size_t) score_tensors * gpt_padded_floats(T * N * (size_t) n_head) + gpt_padded_floats(T * e);
        const double need = (double) mem_per_token * n + (double) per_layer * n_layer;
        return need <= (double) avail;
    }
    // Areas already reserved count with their real size; the arguments matter only before the
    // first frame.
    const size_t scratch0 = mem.scratch[0] != nullptr ? mem.scratch_size[0] : scratch0_bytes;
    const size_t scratch1 = mem.scratch[1] != nullptr ? mem.scratch_size[1] : scratch1_bytes;
    // There is no layer factor here: the estimate covers a single layer and relies on the areas
    // being started afresh for the next one.
    const size_t need0 = (size_t) score_tensors * gpt_padded_floats(T * N * (size_t) n_head) +
                         gpt_padded_floats(T * e) + 48 * gpt_padded_floats(e * N);
    const size_t need1 = 8 * gpt_padded_floats(4 * e * N) + 16 * gpt_padded_floats(e * N);
    // Both must hold, since one area cannot borrow room from the other.
    return need0 <= scratch0 && need1 <= scratch1;
}

// The values are copied at once, so the vector need not outlive the call; the context must have
// been created with no_alloc false.
struct ggml_v3_tensor * gpt_v3_ids(struct ggml_v3_context * ctx, const std::vector<int32_t> & values) {
    struct ggml_v3_tensor * t = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I32, (int64_t) values.size());
    memcpy(t->data, values.data(), values.size() * sizeof(int32_t));
    return t;
}

// Numbers the new ids onward from the cached ones: n_past 10 and N 3 give 10, 11, 12.
struct ggml_v3_tensor * gpt_v3_positions(struct ggml_v3_context * ctx, int n_past, int N) {
    struct ggml_v3_tensor * t = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I32, N);
    for (int i = 0; i < N; ++i) {
        ((int32_t *) t->data)[i] = n_past + i;
    }
    return t;
}

struct ggml_v3_context * gpt_v3_model_context(const char * fn, const std::string & fname, uint64_t ctx_size,
                                              uint64_t weight_bytes, uint64_t file_bytes) {
    printf("%s: ggml ctx size = %6.2f MB\n", fn, ctx_size / (1024.0 * 1024.0));
    if (!gpt_check_estimate(fn, fname, (double) weight_bytes, file_bytes)) {
        return nullptr;
    }
    // The null buffer makes the library allocate the memory itself, so it is released with the
    // returned context, which the caller must free.
    struct ggml_v3_init_params params = { (size_t) ctx_size, nullptr, false };
    struct ggml_v3_context * ctx = ggml_v3_init(params);
    if (ctx == nullptr) {
        fprintf(stderr, "%s: ggml_v3_init() failed\n", fn);
    }
    return ctx;
}

// Both limits belong to the smaller size: n_embd 2048 at n_ctx 8192 gets 256 MiB, n_embd 4096 at
// n_ctx 16384 gets 1024 MiB.
size_t gpt_v3_scratch0_bytes(int n_embd, int n_ctx) {
    const size_t base = n_embd <= 2400 ? 256 * MiB : 512 * MiB;
    // Area 0 is the one the batch check charges with scores and value copies, which grow with the
    // context, so it doubles for long ones.
    return n_ctx > 8192 ? 2 * base : base;
}

// The batch check's estimate for area 1 depends on the batch and n_embd but not on the past, so
// n_ctx plays no part.
size_t gpt_v3_scratch1_bytes(int n_embd) {
    return n_embd <= 2400 ? 256 * MiB : 512 * MiB;
}

struct ggml_v3_tensor * gpt_v3_norm(struct ggml_v3_context * ctx, struct ggml_v3_tensor * x,
                                    struct ggml_v3_tensor * g, struct ggml_v3_tensor * b) {
    struct ggml_v3_tensor * cur = ggml_v3_norm(ctx, x, 1e-5f);
    cur = ggml_v3_mul(ctx, ggml_v3_repeat(ctx, g, cur), cur);
    // A null b means a norm without bias: the scaled result is returned as it is.
    if (b != nullptr) {
        cur = ggml_v3_add(ctx, cur, ggml_v3_repeat(ctx, b, cur));
    }
    return cur;
}

struct ggml_v3_tensor * gpt_v3_project(struct ggml_v3_context * ctx, struct ggml_v3_tensor * w,
                                       struct ggml_v3_tensor * b, struct ggml_v3_tensor * x) {
    struct ggml_v3_tensor * y = ggml_v3_mul_mat(ctx, w, x);
    if (b != nullptr) {
        y = ggml_v3_add(ctx, ggml_v3_repeat(ctx, b, y), y);
    }
    return y;
}

struct ggml_v3_tensor * gpt_v3_cached_keys(struct ggml_v3_context * ctx, struct ggml_v3_tensor * memory_k,
                                           size_t layer_start, int n_embd, int n_head, int T) {
    struct ggml_v3_tensor * keys = ggml_v3_view_1d(ctx, memory_k, (int64_t) T * n_embd, layer_start);
    // Only the strides change: each head then sees its keys as T rows of d values, the layout
    // gpt_v3_attention() multiplies with Q.
    return ggml_v3_permute(ctx, ggml_v3_reshape_3d(ctx, keys, n_embd / n_head, n_head, T), 0, 2, 1, 3);
}

struct ggml_v3_tensor * gpt_v3_cached_values_copy(struct ggml_v3_context * ctx, struct ggml_v3_tensor * memory_v,
                                                  size_t layer_start, int n_embd, int n_head, int T) {
    const int d = n_embd / n_head;
    struct ggml_v3_tensor * values = ggml_v3_view_1d(ctx, memory_v, (int64_t) T * n_embd, layer_start);
    // The permute sends d to axis 1, n_head to axis 2 and T to axis 0. The result is no longer
    // contiguous, so it is copied into a fresh tensor, which costs T x n_embd elements per layer.
    return ggml_v3_cpy(ctx, ggml_v3_permute(ctx, ggml_v3_reshape_3d(ctx, values, d, n_head, T), 1, 2, 0, 3),
                       ggml_v3_new_tensor_3d(ctx, memory_v->type, T, d, n_head));
}

struct ggml_v3_tensor * gpt_v3_cached_values_view(struct ggml_v3_context * ctx, struct ggml_v3_tensor * memory_v,
                                                  size_t layer_start, int n_ctx, int n_embd, int n_head, int T) {
    const size_t es = ggml_v3_element_size(memory_v);
    const int    d  = n_embd / n_head;
    // Strides use n_ctx rather than T because each channel's row has room for the whole context;
    // the unused tail of a row is skipped, not copied.
    return ggml_v3_view_3d(ctx, memory_v, T, d, n_head, es * n_ctx, es * n_ctx * d, layer_start);
}

struct ggml_v3_tensor * gpt_v3_attention(struct ggml_v3_context * ctx, struct ggml_v3_tensor * K,
                                         struct ggml_v3_tensor * Q, int n_embd, int n_head, int n_past) {
    // K as [d, T, n_head] and Q as [d, N, n_head] give one row of T scores for each new position
    // and head. The steps below overwrite this tensor, so their order cannot change.
    struct ggml_v3_tensor * KQ = ggml_v3_mul_mat(ctx, K, Q);
    KQ = ggml_v3_scale_inplace(ctx, KQ, 1.0f / sqrtf(float(n_embd) / n_head));
    // With n_past 4, row 0 keeps keys 0 to 4 and row 1 keeps 0 to 5; the rest become minus
    // infinity and get no weight in the soft-max.
    KQ = ggml_v3_diag_mask_inf_inplace(ctx, KQ, n_past);
    return ggml_v3_soft_max_inplace(ctx, KQ);
}

struct ggml_v3_tensor * gpt_v3_merge_heads(struct ggml_v3_context * ctx, struct ggml_v3_tensor * V,
                                           struct ggml_v3_tensor * P, int n_embd, int N) {
    struct ggml_v3_tensor * KQV = ggml_v3_permute(ctx, ggml_v3_mul_mat(ctx, V, P), 0, 2, 1, 3);
    // The permuted product is [d, n_head, N]; copying it into a two-dimensional tensor joins
    // n_head pieces of d values into each row of n_embd.
    return ggml_v3_cpy(ctx, KQV, ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, n_embd, N));
}

bool gpt_v3_describe(const struct ggml_v3_tensor * tensor, const struct gpt_tensor_record & rec,
                     struct gpt_model_tensor & expected, size_t & file_bytes) {
    expected = { ggml_v3_nelements(tensor), tensor->ne[0], tensor->ne[1], ggml_v3_nbytes(tensor) };
    // A code can lie within the enum's range and still have no usable block size; such a code is
    // refused as well.
    if (rec.ttype < 0 || rec.ttype >= GGML_V3_TYPE_COUNT || ggml_v3_blck_size((enum ggml_v3_type) rec.ttype) <= 0) {
        return false;
    }
    file_bytes = (size_t) rec.nelements * ggml_v3_type_size((enum ggml_v3_type) rec.ttype) /
                 ggml_v3_blck_size(tensor->type);
    return true;
}

enum ggml_v3_type gpt_v3_weight_type(const char * fn, const std::string & fname, int32_t ftype) {
    // Codes in the gap between the two ranges are refused before the cast, so the library's
    // conversion sees only ftypes listed here.
    const bool has_type = (ftype >= GGML_V3_FTYPE_ALL_F32 && ftype <= GGML_V3_FTYPE_MOSTLY_Q4_1) ||
                          (ftype >= GGML_V3_FTYPE_MOSTLY_Q8_0 && ftype <= GGML_V3_FTYPE_MOSTLY_IQ2_XS);
    if (!has_type) {
        fprintf(stderr, "%s: invalid model file '%s' (bad ftype value %d)\n", fn, fname.c_str(), ftype);
        return GGML_V3_TYPE_COUNT;
    }
    return ggml_v3_ftype_to_ggml_v3_type((enum ggml_v3_ftype) ftype);
}

bool gpt_check_blocks(const char * fn, const std::string & fname, int32_t n_embd, enum ggml_v3_type wtype) {
    // With blocks of 256 values, n_embd 4096 is 16 blocks, while 4544 would be 17.75 and is
    // refused.
    if (n_embd % ggml_v3_blck_size(wtype) != 0) {
        fprintf(stderr, "%s: invalid model file '%s' (n_embd %d is no whole number of %s blocks)\n", fn, fname.c_str(),
                n_embd, ggml_v3_type_name(wtype));
        return false;
    }
    return true;
}

void gpt_v3_offload(const char * fn, int gpulayers, const std::vector<std::vector<struct ggml_v3_tensor *>> & matrices) {
    if (gpulayers <= 0) {
        return;
    }
    // A request beyond the model is capped: 99 layers asked of a model with 28 offloads 28.
    const int n = std::min<int>(gpulayers, (int) matrices.size());
    if (ggml_v3_cuda_get_device_count() == 0) {
        // No device (or no GPU path in this build): the executor computes every node on the CPU.
        fprintf(stderr, "%s: [CUDA] no GPU device: %d layers stay on the CPU\n", fn, n);
        return;
    }
    fprintf(stderr, "%s: [CUDA] offloading %d layers to GPU\n", fn, n);
    size_t vram_total = 0;
    for (int l = 0; l < n; ++l) {
        // The marks come first because ggml_v3_cuda_transform_tensor() places the data according
        // to t->backend.
        for (struct ggml_v3_tensor * t : matrices[l]) {
            t->backend = GGML_V3_BACKEND_GPU;
        }
        for (struct ggml_v3_tensor * t : matrices[l]) {
            // Uploads from t->data, so the weights must have been read from the file before this
            // function is called.
            ggml_v3_cuda_transform_tensor(t->data, t);
            vram_total += ggml_v3_nbytes(t);
        }
    }
    // The sum covers the offloaded weights only, not buffers the GPU code may take while
    // computing; the shift rounds down to whole MiB.
    fprintf(stderr, "%s: [CUDA] total VRAM used: %zu MB\n", fn, vram_total >> 20);
}
