// Loading an older LLaMA model into a llama_v2_context: header values and what is derived from them
// (size class, feed-forward width), the vocabulary, one tensor per weight, the memory report, the KV
// cache and the evaluation buffers sized by the size class. Every message goes to standard error
// (the compatibility notices to standard output).
#include "ggml_v2-cuda.h"
#include "ggml_v2-impl.h" // the block routines of the layout in force
#include "llama-v2-impl.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <new>
#include <stdexcept>

static const size_t MiB = 1024 * 1024;

namespace {

// Per size class, in MiB: scratch 0, scratch 1, evaluation, KV cache per state (F16). An unknown
// class gets the 7B row.
struct mem_row {
    size_t scratch0, scratch1, eval, kv_self;
};

const mem_row & mem_req(e_model2 type) {
    static const mem_row k_rows[] = {
        { 512, 512, 800, 1026 },   // MODEL_UNKNOWN
        { 512, 512, 800, 1026 },   // MODEL_7B
        { 512, 512, 1024, 1608 },  // MODEL_13B
        { 640, 640, 1280, 3124 },  // MODEL_30B
        { 1024, 1024, 1536, 5120 }, // MODEL_65B
    };
    return k_rows[type];
}

const char * llama_v2_file_version_name(llama_v2_file_version version) {
    switch (version) {
        case LLAMA_V2_FILE_VERSION_GGML:    return "'ggml' (old version with low tokenizer quality and no mmap support)";
        case LLAMA_V2_FILE_VERSION_GGMF_V1: return "ggmf v1 (old version with no mmap support)";
        case LLAMA_V2_FILE_VERSION_GGJT_V1: return "ggjt v1 (pre #1405)";
        case LLAMA_V2_FILE_VERSION_GGJT_V2: return "ggjt v2 (pre #1508)";
        case LLAMA_V2_FILE_VERSION_GGJT_V3: return "ggjt v3 (latest)";
    }
    return "unknown";
}

// The graph splits the embedding into heads and rotates whole heads: a file whose header cannot be
// split so is refused before any tensor is made from it.
void llama_v2_check_hparams(const llama_v2_hparams & hparams) {
    if (hparams.n_mult == 0) {
        throw std::string("llama: n_mult must not be 0");
    }
    if (hparams.n_embd == 0) {
        throw std::string("llama: n_embd must not be 0");
    }
    if (hparams.n_head == 0 || hparams.n_embd % hparams.n_head != 0) {
        throw llama_v3_format("llama: n_embd %u does not split into %u heads", hparams.n_embd, hparams.n_head);
    }
    if (hparams.n_rot != hparams.n_embd / hparams.n_head) {
        throw llama_v3_format("llama: n_rot %u differs from the head size %u", hparams.n_rot,
                              hparams.n_embd / hparams.n_head);
    }
    // the rotation turns pairs of dimensions
    if (hparams.n_rot % 2 != 0) {
        throw llama_v3_format("llama: head size %u is odd", hparams.n_rot);
    }
    // The evaluation graph takes 5 nodes and 6 leafs, and per layer at most 39 nodes and 14 leafs;
    // the library stops the process on the entry past its capacity.
    const uint64_t nodes = 5 + 39 * (uint64_t) hparams.n_layer, leafs = 6 + 14 * (uint64_t) hparams.n_layer;
    if (nodes > GGML_V2_MAX_NODES || leafs > GGML_V2_MAX_NODES) {
        throw llama_v3_format("llama: %u layers need a graph of %llu nodes and %llu leafs, more than the %d it holds",
                              hparams.n_layer, (unsigned long long) nodes, (unsigned long long) leafs,
                              GGML_V2_MAX_NODES);
    }
}

// The norms are broadcast over the rows and multiplied element by element, which the library does
// only in F32.
void llama_v2_check_norm(const struct ggml_v2_tensor * norm) {
    if (norm->type != GGML_V2_TYPE_F32) {
        throw llama_v3_format("llama: tensor '%s' must be f32, not %s", norm->name, ggml_v2_type_name(norm->type));
    }
}

// Quantised weights are read through the block routines of the layout the caller chose for the
// file's format. A type that layout has none for (Q4_2 and Q4_3 under the newer one) could not be
// evaluated: the first product or row gather would stop the process inside the library. A product
// also turns its activations into blocks of the weight's partner type, 32 values for every type:
// the 16-value Q4_2 and Q4_3 rows of a width short of that would lose their last values.
void llama_v2_check_layout_routines(const struct ggml_v2_tensor * t, bool in_products) {
    if (!ggml_v2_is_quantized(t->type)) {
        return;
    }
    const ggml_v2_quantize_fns fns = ggml_v2_get_quantize_fns(t->type);
    if (!fns.dequantize_row_q || !fns.quantize_row_q_dot || !fns.vec_dot_q) {
        const char * layout = GetQuantsUnshuffled() ? "newer" : "legacy";
        throw llama_v3_format("llama: tensor '%s' of type %s cannot be computed in the %s "
                              "block layout",
                              t->name, ggml_v2_type_name(t->type), layout);
    }
    if (in_products && t->ne[0] % ggml_v2_blck_size(fns.vec_dot_type) != 0) {
        throw llama_v3_format("llama: tensor '%s' of type %s has rows of %lld values, no whole "
                              "number of %s blocks",
                              t->name, ggml_v2_type_name(t->type), (long long) t->ne[0],
                              ggml_v2_type_name(fns.vec_dot_type));
    }
}

} // namespace

const char * llama_v2_model_type_name(e_model2 type) {
    switch (type) {
        case MODEL_7B:  return "7B";
        case MODEL_13B: return "13B";
        case MODEL_30B: return "30B";
        case MODEL_65B: return "65B";
        default:        return "UNKNOWN";
    }
}

// ---------------------------------------------------------------------------------------------
// Buffers and release

void llama_v2_pinned_buffer::resize(size_t n) {
    if (is_cuda) {
        ggml_v2_cuda_host_free(addr);
    } else {
        delete[] addr;
    }
    addr = nullptr;
    is_cuda = false;
    size = 0;
    addr = (uint8_t *) ggml_v2_cuda_host_malloc(n);
    is_cuda = addr != nullptr;
    if (!is_cuda) {
        addr = new uint8_t[n];
    }
    size = n;
}

llama_v2_pinned_buffer::~llama_v2_pinned_buffer() {
    if (is_cuda) {
        ggml_v2_cuda_host_free(addr);
    } else {
        delete[] addr;
    }
}

llama_v2_kv_cache::~llama_v2_kv_cache() {
    if (ctx) {
        ggml_v2_free(ctx);
    }
}

// The tensor context goes first; names, locks, mapping and the buffer follow as the members are
// destroyed, then the cache and the layer list.
llama_v2_model::~llama_v2_model() {
    if (ctx) {
        ggml_v2_free(ctx);
    }
}

void llama_v2_context::use_buf(struct ggml_v2_context * ctx, int i) {
    if (i == -1) {
        ggml_v2_set_scratch(ctx, { 0, 0, nullptr });
    } else {
        auto & buf = buf_scratch[i];
        ggml_v2_set_scratch(ctx, { 0, buf.size, buf.addr });
    }
}

// ---------------------------------------------------------------------------------------------
// Loading

void llama_v2_model_load_internal(const std::string & fname, llama_v2_context & lctx, int n_ctx, int n_gpu_layers,
                                  enum ggml_v2_type memory_type, bool use_mmap, bool use_mlock, bool vocab_only,
                                  llama_v2_progress_callback progress_callback, void * progress_callback_user_data) {
    static const char * const func = "llama_v2_model_load_internal";
    lctx.t_start_us = ggml_v2_time_us();

    std::unique_ptr<llama_v2_model_loader> ml(new llama_v2_model_loader(fname, use_mmap, vocab_only));

    lctx.vocab = std::move(ml->file_loaders.at(0)->vocab);
    auto & model = lctx.model;
    model.hparams = ml->file_loaders.at(0)->hparams;
    const llama_v2_file_version file_version = ml->file_loaders.at(0)->file_version;
    auto & hparams = model.hparams;

    // (a zero n_mult is refused below, after the header has been printed)
    const uint32_t n_ff =
        hparams.n_mult ? (((8 * hparams.n_embd) / 3 + hparams.n_mult - 1) / hparams.n_mult) * hparams.n_mult : 0;

    switch (hparams.n_layer) {
        case 32: model.type = MODEL_7B; break;
        case 40: model.type = MODEL_13B; break;
        case 60: model.type = MODEL_30B; break;
        case 80: model.type = MODEL_65B; break;
        default: model.type = MODEL_UNKNOWN; break;
    }
    hparams.n_ctx = n_ctx;

    fprintf(stderr, "%s: format     = %s\n", func, llama_v2_file_version_name(file_version));
    fprintf(stderr, "%s: n_vocab    = %u\n", func, hparams.n_vocab);
    fprintf(stderr, "%s: n_ctx      = %u\n", func, hparams.n_ctx);
    fprintf(stderr, "%s: n_embd     = %u\n", func, hparams.n_embd);
    fprintf(stderr, "%s: n_mult     = %u\n", func, hparams.n_mult);
    fprintf(stderr, "%s: n_head     = %u\n", func, hparams.n_head);
    fprintf(stderr, "%s: n_layer    = %u\n", func, hparams.n_layer);
    fprintf(stderr, "%s: n_rot      = %u\n", func, hparams.n_rot);
    fprintf(stderr, "%s: ftype      = %u (%s)\n", func, (uint32_t) hparams.ftype, llama_v2_ftype_name(hparams.ftype));
    fprintf(stderr, "%s: n_ff       = %u\n", func, n_ff);
    fprintf(stderr, "%s: n_parts    = %zu\n", func, ml->file_loaders.size());
    if (model.type == MODEL_UNKNOWN) {
        printf("\nWARNING: NON-STANDARD LLAMA FILE DETECTED. DEFAULT TO 7B SIZE.\n");
    }
    fprintf(stderr, "%s: model size = %s\n", func, llama_v2_model_type_name(model.type));

    if (file_version <= LLAMA_V2_FILE_VERSION_GGJT_V1 && hparams.ftype != LLAMA_V2_FTYPE_ALL_F32 &&
        hparams.ftype != LLAMA_V2_FTYPE_MOSTLY_F16 && hparams.ftype != LLAMA_V2_FTYPE_MOSTLY_Q8_0) {
        printf("\nLegacy LLAMA GGJT v1 compatability changes triggered.\n");
    }
    if (file_version <= LLAMA_V2_FILE_VERSION_GGJT_V2 &&
        (hparams.ftype == LLAMA_V2_FTYPE_MOSTLY_Q4_0 || hparams.ftype == LLAMA_V2_FTYPE_MOSTLY_Q4_1 ||
         hparams.ftype == LLAMA_V2_FTYPE_MOSTLY_Q8_0)) {
        printf("\nLegacy LLAMA GGJT v2 compatability changes triggered.\n");
    }

    if (vocab_only) {
        return;
    }
    llama_v2_check_hparams(hparams);
    // An n_mult near 2^32 wraps the rounding to a width of 0, whose products the first evaluation
    // stops the process on.
    if (n_ff == 0) {
        throw llama_v3_format("llama: n_mult %u rounds the feed-forward width to 0", hparams.n_mult);
    }

    size_t ctx_size;
    size_t mmapped_size;
    ml->compute_sizes(&ctx_size, &mmapped_size);
    fprintf(stderr, "%s: ggml ctx size = %6.2f MB\n", func, ctx_size / 1024.0 / 1024.0);

    {
        const mem_row & mem = mem_req(model.type);
        const size_t scale = memory_type == GGML_V2_TYPE_F32 ? 2 : 1;
        const size_t mem_required = ctx_size + mmapped_size + (mem.scratch0 + mem.scratch1 + mem.eval) * MiB;
        const size_t mem_required_state = scale * mem.kv_self * MiB;
        fprintf(stderr, "%s: mem required  = %7.2f MB (+ %7.2f MB per state)\n", func,
                mem_required / 1024.0 / 1024.0, mem_required_state / 1024.0 / 1024.0);
    }

    model.buf.resize(ctx_size);
    if (use_mlock) {
        model.mlock_buf.init(model.buf.addr);
        model.mlock_buf.grow_to(model.buf.size);
    }
    {
        struct ggml_v2_init_params params = { model.buf.size, model.buf.addr, ml->use_mmap };
        model.ctx = ggml_v2_init(params);
        if (!model.ctx) {
            throw std::string("ggml_v2_init() failed");
        }
    }

    const uint32_t n_embd = hparams.n_embd;
    const uint32_t n_layer = hparams.n_layer;
    const uint32_t n_vocab = hparams.n_vocab;

    ml->ctx = model.ctx;
    model.tok_embeddings = ml->get_tensor("tok_embeddings.weight", { n_embd, n_vocab });
    model.norm = ml->get_tensor("norm.weight", { n_embd });
    llama_v2_check_norm(model.norm);
    model.output = ml->get_tensor("output.weight", { n_embd, n_vocab });

    // Grown layer by layer: a header with more layers than the file holds fails at the first
    // missing name, before the list grows past what the file backs.
    for (uint32_t i = 0; i < n_layer; ++i) {
        auto & layer = model.layers.emplace_back();
        const std::string layers_i = "layers." + std::to_string(i);

        layer.attention_norm = ml->get_tensor(layers_i + ".attention_norm.weight", { n_embd });
        llama_v2_check_norm(layer.attention_norm);

        layer.wq = ml->get_tensor(layers_i + ".attention.wq.weight", { n_embd, n_embd });
        layer.wk = ml->get_tensor(layers_i + ".attention.wk.weight", { n_embd, n_embd });
        layer.wv = ml->get_tensor(layers_i + ".attention.wv.weight", { n_embd, n_embd });
        layer.wo = ml->get_tensor(layers_i + ".attention.wo.weight", { n_embd, n_embd });

        layer.ffn_norm = ml->get_tensor(layers_i + ".ffn_norm.weight", { n_embd });
        llama_v2_check_norm(layer.ffn_norm);

        layer.w1 = ml->get_tensor(layers_i + ".feed_forward.w1.weight", { n_embd, n_ff });
        layer.w2 = ml->get_tensor(layers_i + ".feed_forward.w2.weight", { n_ff, n_embd });
        layer.w3 = ml->get_tensor(layers_i + ".feed_forward.w3.weight", { n_embd, n_ff });
    }

    ml->done_getting_tensors();

    for (llama_v2_load_tensor & lt : ml->tensors_map.tensors) {
        // every matrix but the embedding table (whose rows are gathered) enters a product
        const bool in_products = lt.ne.size() == 2 && lt.name != "tok_embeddings.weight";
        llama_v2_check_layout_routines(lt.ggml_v2_tensor, in_products);
        model.tensors_by_name.emplace_back(lt.name, lt.ggml_v2_tensor);
    }

    ml->load_all_data(progress_callback, progress_callback_user_data, use_mlock ? &model.mlock_mmap : NULL);

    model.mapping = std::move(ml->mapping);

    // Weights move to the device only where the newer path found one when the first v2 context
    // started it; otherwise every layer stays on the CPU and the lines say so.
    const int n_gpu = std::min(n_gpu_layers, (int) n_layer);
    if (n_gpu > 0) {
        if (GetQuantsUnshuffled()) {
            const bool has_device = ggml_v2_cuda_newer_path_started();
            const int n_offload = has_device ? n_gpu : 0;
            fprintf(stderr, "%s: [old cublas] offloading %d layers to GPU\n", func, n_offload);
            size_t vram_total = 0;
            auto offload = [&vram_total](struct ggml_v2_tensor * t) {
                ggml_v2_cuda_transform_tensor(t);
                vram_total += ggml_v2_nbytes(t);
            };
            for (int il = 0; il < n_offload; ++il) {
                const llama_v2_layer & layer = model.layers[il];
                for (struct ggml_v2_tensor * t : { layer.wq, layer.wk, layer.wv, layer.wo, layer.w1, layer.w2, layer.w3 }) {
                    offload(t);
                }
            }
            if (has_device && n_gpu_layers > (int) n_layer) {
                fprintf(stderr, "%s: [old cublas] offloading output layer to GPU\n", func);
                offload(model.output);
            }
            fprintf(stderr, "%s: [old cublas] total VRAM used: %zu MB\n", func, vram_total / 1024 / 1024);
        } else {
            printf("\n[WARNING: Old format does not support GPU offloading! It will be deactivated!]\n");
        }
    }

    // the first evaluation replaces this with a figure that includes its page faults
    lctx.t_load_us = ggml_v2_time_us() - lctx.t_start_us;
}

// ---------------------------------------------------------------------------------------------
// Context

static bool kv_cache_init(const llama_v2_hparams & hparams, llama_v2_kv_cache & cache, enum ggml_v2_type wtype,
                          int n_ctx) {
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_layer = hparams.n_layer;
    const int64_t n_mem = n_layer * n_ctx;
    const int64_t n_elements = n_embd * n_mem;

    // a context length the host cannot hold fails here, like a cache context that cannot be made
    try {
        cache.buf.resize(2u * n_elements * ggml_v2_type_size(wtype) + 2u * MiB);
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "%s: failed to allocate memory for kv cache\n", "kv_cache_init");
        return false;
    }
    cache.n = 0;

    struct ggml_v2_init_params params = { cache.buf.size, cache.buf.addr, false };
    cache.ctx = ggml_v2_init(params);
    if (!cache.ctx) {
        fprintf(stderr, "%s: failed to allocate memory for kv cache\n", "kv_cache_init");
        return false;
    }
    cache.k = ggml_v2_new_tensor_1d(cache.ctx, wtype, n_elements);
    cache.v = ggml_v2_new_tensor_1d(cache.ctx, wtype, n_elements);
    if (!cache.k || !cache.v) {
        return false;
    }
    ggml_v2_set_name(cache.k, "cache_k");
    ggml_v2_set_name(cache.v, "cache_v");
    return true;
}

void llama_v2_default_progress_callback(float progress, void * ctx) {
    unsigned * cur_percentage_p = (unsigned *) ctx;
    const int percentage = (int) (100 * progress);
    while (percentage > (int) *cur_percentage_p) {
        ++*cur_percentage_p;
        fprintf(stderr, ".");
        fflush(stderr);
        if (percentage >= 100) {
            fprintf(stderr, "\n");
        }
    }
}

struct llama_v2_context_params llama_v2_context_default_params(void) {
    struct llama_v2_context_params result = {
        /*.n_ctx                       =*/ 512,
        /*.n_gpu_layers                =*/ 0,
        /*.seed                        =*/ -1,
        /*.f16_kv                      =*/ true,
        /*.logits_all                  =*/ false,
        /*.vocab_only                  =*/ false,
        /*.use_mmap                    =*/ true,
        /*.use_mlock                   =*/ false,
        /*.embedding                   =*/ false,
        /*.progress_callback           =*/ nullptr,
        /*.progress_callback_user_data =*/ nullptr,
    };
    return result;
}

bool llama_v2_mmap_supported(void) { return true; }
bool llama_v2_mlock_supported(void) { return true; }

struct llama_v2_context * llama_v2_init_from_file(const char * path_model, struct llama_v2_context_params params) {
    ggml_v2_time_init();

    llama_v2_context * ctx = new llama_v2_context;

    if (params.seed < 0) {
        params.seed = (int) time(NULL);
    }
    ctx->rng = std::mt19937(params.seed);

    unsigned cur_percentage = 0;
    if (params.progress_callback == NULL) {
        params.progress_callback_user_data = &cur_percentage;
        params.progress_callback = llama_v2_default_progress_callback;
    }
    ctx->logits_all = params.logits_all;

    const ggml_v2_type memory_type = params.f16_kv ? GGML_V2_TYPE_F16 : GGML_V2_TYPE_F32;
    try {
        llama_v2_model_load_internal(path_model, *ctx, params.n_ctx, params.n_gpu_layers, memory_type,
                                     params.use_mmap, params.use_mlock, params.vocab_only, params.progress_callback,
                                     params.progress_callback_user_data);
    } catch (const std::string & err) {
        fprintf(stderr, "error loading model: %s\n", err.c_str());
        fprintf(stderr, "%s: failed to load model\n", "llama_v2_init_from_file");
        llama_v2_free(ctx);
        return nullptr;
    } catch (const std::exception & err) {
        fprintf(stderr, "error loading model: %s\n", err.what());
        fprintf(stderr, "%s: failed to load model\n", "llama_v2_init_from_file");
        llama_v2_free(ctx);
        return nullptr;
    }

    if (!params.vocab_only) {
        const auto & hparams = ctx->model.hparams;
        if (!kv_cache_init(hparams, ctx->model.kv_self, memory_type, hparams.n_ctx)) {
            fprintf(stderr, "%s: kv_cache_init() failed for self-attention cache\n", "llama_v2_init_from_file");
            llama_v2_free(ctx);
            return nullptr;
        }
        {
            const size_t memory_size = ggml_v2_nbytes(ctx->model.kv_self.k) + ggml_v2_nbytes(ctx->model.kv_self.v);
            fprintf(stderr, "%s: kv self size  = %7.2f MB\n", "llama_v2_init_from_file",
                    memory_size / 1024.0 / 1024.0);
        }

        // the logits of every position grow with the context length too
        try {
            const size_t n_vocab = hparams.n_vocab;
            if (params.logits_all) {
                ctx->logits.reserve(hparams.n_ctx * n_vocab);
            } else {
                ctx->logits.reserve(n_vocab);
            }
            if (params.embedding) {
                ctx->embedding.resize(hparams.n_embd);
            }

            const mem_row & mem = mem_req(ctx->model.type);
            ctx->buf_compute.resize(mem.eval * MiB);
            ctx->buf_scratch[0].resize(mem.scratch0 * MiB);
            ctx->buf_scratch[1].resize(mem.scratch1 * MiB);
        } catch (const std::exception & err) {
            fprintf(stderr, "%s: failed to allocate the context's buffers: %s\n", "llama_v2_init_from_file",
                    err.what());
            llama_v2_free(ctx);
            return nullptr;
        }
    }
    return ctx;
}

void llama_v2_free(struct llama_v2_context * ctx) { delete ctx; }
