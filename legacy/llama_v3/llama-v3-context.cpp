// An evaluation context on a loaded model: the KV cache, the compute and scratch buffers sized by
// the model's size class, the output vectors, the random generator and the timing counters.
#include "ggml_v3-cuda.h"
#include "llama-v3-impl.h"

#include <cstring>
#include <ctime>
#include <new>

llama_v3_kv_cache::~llama_v3_kv_cache() {
    if (ctx) {
        ggml_v3_free(ctx);
    }
    ggml_v3_cuda_free_data(k);
    ggml_v3_cuda_free_data(v);
}

// An owned model goes first; the buffers, vectors and the cache follow as the members are destroyed.
llama_v3_context::~llama_v3_context() {
    if (model_owner) {
        delete &model;
    }
}

void llama_v3_context::use_buf(struct ggml_v3_context * ctx, int i) {
    if (i == -1) {
        ggml_v3_set_scratch(ctx, { 0, 0, nullptr });
    } else {
        auto & buf = buf_scratch[i];
        ggml_v3_set_scratch(ctx, { 0, buf.size, buf.addr });
    }
}

static bool kv_cache_init(const llama_v3_hparams & hparams, llama_v3_kv_cache & cache, enum ggml_v3_type wtype,
                          int n_ctx, int n_gpu_layers) {
    const int n_embd = hparams.n_embd_gqa();
    const int n_layer = hparams.n_layer;

    const int64_t n_mem = (int64_t) n_layer * n_ctx;
    const int64_t n_elements = n_embd * n_mem;

    // a context length the host cannot hold fails here, like a context that cannot be made
    try {
        cache.buf.resize(2u * n_elements * ggml_v3_type_size(wtype) + 2u * 1024 * 1024);
    } catch (const std::bad_alloc &) {
        LLAMA_V3_LOG_ERROR("%s: failed to allocate memory for kv cache\n", __func__);
        return false;
    }
    // Positions no evaluation has written are still read by the graph export, which evaluates at
    // the last position and writes the cache into its file.
    memset(cache.buf.addr, 0, cache.buf.size);
    cache.n = 0;

    struct ggml_v3_init_params params;
    params.mem_size = cache.buf.size;
    params.mem_buffer = cache.buf.addr;
    params.no_alloc = false;

    cache.ctx = ggml_v3_init(params);
    if (!cache.ctx) {
        LLAMA_V3_LOG_ERROR("%s: failed to allocate memory for kv cache\n", __func__);
        return false;
    }

    cache.k = ggml_v3_new_tensor_1d(cache.ctx, wtype, n_elements);
    cache.v = ggml_v3_new_tensor_1d(cache.ctx, wtype, n_elements);
    ggml_v3_set_name(cache.k, "cache_k");
    ggml_v3_set_name(cache.v, "cache_v");

    if (n_gpu_layers > n_layer + 1) {
        ggml_v3_cuda_assign_buffers_no_scratch(cache.v);
    }
    if (n_gpu_layers > n_layer + 2) {
        ggml_v3_cuda_assign_buffers_no_scratch(cache.k);
    }
    return true;
}

struct llama_v3_context * llama_v3_new_context_with_model(struct llama_v3_model * model,
                                                          struct llama_v3_context_params params) {
    if (!model) {
        return nullptr;
    }

    llama_v3_context * ctx = new llama_v3_context(*model);

    if (params.seed == 0xFFFFFFFF) {
        params.seed = (uint32_t) time(NULL);
    }
    ctx->rng = std::mt19937(params.seed);
    const int blas_mul = get_blas_batch_mul3(params.n_batch);
    ctx->logits_all = params.logits_all;
    ctx->n_batch = params.n_batch;

    if (!params.vocab_only) {
        const auto & hparams = ctx->model.hparams;
        const enum ggml_v3_type memory_type = params.f16_kv ? GGML_V3_TYPE_F16 : GGML_V3_TYPE_F32;

        // the cache holds the model's context length, not this call's; and it goes to the GPU only
        // as far as the loader offloaded (nothing when it found no device)
        if (!kv_cache_init(hparams, ctx->kv_self, memory_type, hparams.n_ctx, ctx->model.n_gpu_layers)) {
            LLAMA_V3_LOG_ERROR("%s: kv_cache_init() failed for self-attention cache\n", __func__);
            llama_v3_free(ctx);
            return nullptr;
        }
        {
            const size_t memory_size = ggml_v3_nbytes(ctx->kv_self.k) + ggml_v3_nbytes(ctx->kv_self.v);
            LLAMA_V3_LOG_INFO("%s: kv self size  = %7.2f MB\n", __func__, memory_size / 1024.0 / 1024.0);
        }

        // the outputs and work areas grow with the context length too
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

            ctx->buf_compute.resize(blas_mul * llama_v3_mem_req_eval(ctx->model.type) + ggml_v3_graph_overhead());
            ctx->buf_scratch[0].resize(blas_mul * llama_v3_mem_req_scratch0(ctx->model.type, hparams.n_ctx));
            ctx->buf_scratch[1].resize(blas_mul * llama_v3_mem_req_scratch1(ctx->model.type));
        } catch (const std::exception & err) {
            LLAMA_V3_LOG_ERROR("%s: failed to allocate the context's buffers: %s\n", __func__, err.what());
            llama_v3_free(ctx);
            return nullptr;
        }
    }
    return ctx;
}

void llama_v3_free(struct llama_v3_context * ctx) { delete ctx; }
