// Context creation and release, the process-wide set-up entry points and the context setters.
// Creation checks the options, derives the computation parameters, starts the backends, makes
// the KV cache, the output buffer and the scheduler, and reserves the compute buffers for the
// worst-case graph; any refusal returns null with the reason on the log and releases whatever
// was made through the context's destructor.
#include "llama.h"

#include "graph/llm-build-context.h"
#include "llama-impl.h"
#include "model/llama-model.h"
#include "runtime/llama-context-params.h"
#include "runtime/llama-context.h"
#include "runtime/llama-outputs.h"

#include "ggml-cpu.h"
#include "ggml-cuda.h"

#include <cmath>
#include <ctime>
#include <exception>
#include <memory>

namespace {

constexpr const char * k_new_context = "llama_new_context_with_model";
constexpr uint32_t     k_max_threads = GGML_CPU_MAX_N_THREADS;

ggml_backend_buffer_type_t host_buffer_type() {
    ggml_backend_buffer_type_t buft = ggml_backend_cuda_host_buffer_type();
    return buft ? buft : ggml_backend_cpu_buffer_type();
}

// Whether the cache can hold elements of this type: the graphs copy F32 rows into it, take
// dot products with it and, for a quantised K, dequantise it to re-rotate keys.
bool is_cache_type(int type) {
    if (type < 0 || type >= GGML_TYPE_COUNT) {
        return false;
    }
    if (type == GGML_TYPE_F32 || type == GGML_TYPE_F16) {
        return true;
    }
    const ggml_type_traits_t traits = ggml_internal_get_type_traits((ggml_type) type);
    if (!traits.type_name || traits.blck_size == 0 || !traits.is_quantized) {
        return false;
    }
    return traits.from_float && traits.to_float && traits.vec_dot &&
           ggml_internal_get_type_traits(traits.vec_dot_type).from_float;
}

bool check_cache_type(const char * which, int type, uint32_t head_size) {
    if (type < 0 || type >= GGML_TYPE_COUNT || ggml_internal_get_type_traits((ggml_type) type).blck_size == 0) {
        llama_log_error("%s: invalid %s cache type %d\n", k_new_context, which, type);
        return false;
    }
    if (!is_cache_type(type)) {
        llama_log_error("%s: %s cache type %s is not supported\n", k_new_context, which,
                        ggml_type_name((ggml_type) type));
        return false;
    }
    const int block = ggml_blck_size((ggml_type) type);
    if (head_size % block != 0) {
        llama_log_error("%s: %s head size %u is not a multiple of the %s block size %d\n", k_new_context, which,
                        head_size, ggml_type_name((ggml_type) type), block);
        return false;
    }
    return true;
}

// The K shift turns n_rot values of every cached key head in pairs, whatever the architecture's
// own graph rotates; the rotation kernel stops the process on an odd or a wider rotation. Only a
// causal model keeps its tokens in the cache, so only its keys are ever shifted.
bool check_shift_rotation(const llama_model & model) {
    const llama_hparams & hparams = model.hparams;
    if (!llama_model_rotates_keys(model) || !hparams.causal_attn) {
        return true;
    }
    if (hparams.n_rot % 2 != 0 || hparams.n_rot > hparams.n_embd_head_k) {
        llama_log_error("%s: a cache shift rotates %u values of each %u-wide key head; the rotation must be even "
                        "and not wider than the head\n", k_new_context, hparams.n_rot, hparams.n_embd_head_k);
        return false;
    }
    return true;
}

// Every angle a rotation turns is a position times a power of the base, times the scale, and its
// sine and cosine are multiplied by the attention factor: a base or scale that is not a positive
// number, or a factor that is not finite, gives NaN keys and queries, whose attention the masked
// soft-max then returns as zero weights, so every block's attention would silently drop out. So
// does a YaRN extrapolation factor that is NaN or +inf (a negative one is decided by the scaling
// type before this), which blends every angle with NaN.
bool check_rotation_values(const llama_model & model, const llama_cparams & cparams) {
    if (!llama_model_rotates_keys(model)) {
        return true;
    }
    if (!(cparams.rope_freq_base > 0.0f) || !std::isfinite(cparams.rope_freq_base)) {
        llama_log_error("%s: RoPE frequency base %g must be positive and finite\n", k_new_context,
                        (double) cparams.rope_freq_base);
        return false;
    }
    if (!(cparams.rope_freq_scale > 0.0f) || !std::isfinite(cparams.rope_freq_scale)) {
        llama_log_error("%s: RoPE frequency scale %g (1 / the scaling factor) must be positive and finite\n",
                        k_new_context, (double) cparams.rope_freq_scale);
        return false;
    }
    if (!std::isfinite(cparams.yarn_attn_factor)) {
        llama_log_error("%s: RoPE attention factor %g must be finite\n", k_new_context,
                        (double) cparams.yarn_attn_factor);
        return false;
    }
    if (!std::isfinite(cparams.yarn_ext_factor)) {
        llama_log_error("%s: YaRN extrapolation factor %g must be finite\n", k_new_context,
                        (double) cparams.yarn_ext_factor);
        return false;
    }
    return true;
}

bool start_backends(llama_context & ctx, const llama_model & model) {
    const int n_devices = ggml_backend_cuda_get_device_count();
    if (n_devices > 0) {
        if (model.split_mode == LLAMA_SPLIT_MODE_LAYER) {
            for (int device = 0; device < n_devices; ++device) {
                ggml_backend_t backend = ggml_backend_cuda_init(device);
                if (!backend) {
                    llama_log_error("%s: failed to initialize CUDA%d backend\n", k_new_context, device);
                    return false;
                }
                ctx.backends.push_back(backend);
            }
        } else {
            ggml_backend_t backend = ggml_backend_cuda_init(model.main_gpu);
            if (!backend) {
                llama_log_error("%s: failed to initialize CUDA%d backend\n", k_new_context, model.main_gpu);
                return false;
            }
            ctx.backends.push_back(backend);
        }
    }

    ctx.backend_cpu = ggml_backend_cpu_init();
    if (!ctx.backend_cpu) {
        llama_log_error("%s: failed to initialize CPU backend\n", k_new_context);
        return false;
    }
    ctx.backends.push_back(ctx.backend_cpu);
    return true;
}

void log_cache_size(const llama_kv_cache & kv) {
    size_t k_bytes = 0;
    size_t v_bytes = 0;
    for (ggml_tensor * k : kv.k_l) {
        k_bytes += ggml_nbytes(k);
    }
    for (ggml_tensor * v : kv.v_l) {
        v_bytes += ggml_nbytes(v);
    }
    llama_log_info("%s: KV self size  = %7.2f MiB, K (%s): %7.2f MiB, V (%s): %7.2f MiB\n", k_new_context,
                   (k_bytes + v_bytes) / (1024.0f * 1024.0f), ggml_type_name(kv.type_k),
                   k_bytes / (1024.0f * 1024.0f), ggml_type_name(kv.type_v), v_bytes / (1024.0f * 1024.0f));
}

bool create_scheduler(llama_context & ctx, const llama_model & model) {
    std::vector<ggml_backend_buffer_type_t> bufts;
    for (ggml_backend_t backend : ctx.backends) {
        bufts.push_back(backend == ctx.backend_cpu ? host_buffer_type() : ggml_backend_get_default_buffer_type(backend));
    }

    ctx.graph_meta_buf.resize(ggml_tensor_overhead() * LLAMA_MAX_NODES +
                              ggml_graph_overhead_custom(LLAMA_MAX_NODES, false));

    // consecutive micro-batches overlap on several GPUs only when the whole model, its output
    // layer and its cache are spread over them by layer
    const bool pipeline_parallel = ggml_backend_cuda_get_device_count() > 1 &&
                                   model.n_gpu_layers > (int) model.hparams.n_layer &&
                                   model.split_mode == LLAMA_SPLIT_MODE_LAYER && ctx.cparams.offload_kv;

    ctx.sched = ggml_backend_sched_new(ctx.backends.data(), bufts.data(), (int) ctx.backends.size(), LLAMA_MAX_NODES,
                                       pipeline_parallel);
    if (pipeline_parallel) {
        llama_log_info("%s: pipeline parallelism enabled (n_copies=%d)\n", k_new_context,
                       ggml_backend_sched_get_n_copies(ctx.sched));
    }
    return ctx.sched != nullptr;
}

// Everything of llama_new_context_with_model after the null-model check.
llama_context * new_context(const llama_model & model, llama_context_params params) {
    const llama_hparams & hparams = model.hparams;

    if (params.n_batch == 0 && params.n_ubatch == 0) {
        llama_log_error("%s: n_batch and n_ubatch cannot both be zero\n", k_new_context);
        return nullptr;
    }
    if (params.n_ctx == 0 && hparams.n_ctx_train == 0) {
        llama_log_error("%s: n_ctx and model->hparams.n_ctx_train cannot both be zero\n", k_new_context);
        return nullptr;
    }
    if (params.n_threads == 0 || params.n_threads_batch == 0) {
        llama_log_error("%s: n_threads and n_threads_batch must be at least 1\n", k_new_context);
        return nullptr;
    }
    if (params.n_threads > k_max_threads || params.n_threads_batch > k_max_threads) {
        llama_log_error("%s: n_threads and n_threads_batch must be at most %d\n", k_new_context, GGML_CPU_MAX_N_THREADS);
        return nullptr;
    }

    bool flash_attn = params.flash_attn;
    if (flash_attn && model.arch == LLM_ARCH_GROK) {
        llama_log_warn("%s: flash_attn is not compatible with Grok - forcing off\n", k_new_context);
        flash_attn = false;
    }
    // the fused kernel reads keys and values of one head size
    if (flash_attn && hparams.n_embd_head_k != hparams.n_embd_head_v) {
        llama_log_warn("%s: flash_attn requires n_embd_head_k == n_embd_head_v - forcing off\n", k_new_context);
        flash_attn = false;
    }
    if (!flash_attn && params.type_v != GGML_TYPE_F16) {
        llama_log_error("%s: V cache quantization requires flash_attn\n", k_new_context);
        return nullptr;
    }

    std::unique_ptr<llama_context> ctx(new llama_context());
    ctx->model       = &model;
    ctx->t_start_us  = model.t_start_us;
    ctx->t_load_us   = model.t_load_us;

    bool n_batch_raised = false;
    ctx->cparams = llama_derive_cparams(model, params, flash_attn, &n_batch_raised);
    const llama_cparams & cparams = ctx->cparams;
    // a length within one padding step of 2^32 wraps to 0 when rounded up
    const uint32_t n_ctx_asked = params.n_ctx == 0 ? hparams.n_ctx_train : params.n_ctx;
    if (cparams.n_ctx < n_ctx_asked) {
        llama_log_error("%s: n_ctx = %u cannot be rounded up to a multiple of %u\n", k_new_context, n_ctx_asked,
                        flash_attn ? 256u : 32u);
        return nullptr;
    }
    if (n_batch_raised) {
        llama_log_warn("%s: n_batch is less than GGML_KQ_MASK_PAD - increasing to %d\n", k_new_context,
                       GGML_KQ_MASK_PAD);
    }

    // the decode step reads pooled rows only from graphs that pool: an encoder's
    if (cparams.pooling_type < LLAMA_POOLING_TYPE_NONE || cparams.pooling_type > LLAMA_POOLING_TYPE_CLS) {
        llama_log_error("%s: invalid pooling type %d\n", k_new_context, cparams.pooling_type);
        return nullptr;
    }
    if (hparams.causal_attn && cparams.pooling_type != LLAMA_POOLING_TYPE_NONE) {
        llama_log_error("%s: pooling type %d needs an embedding model; %s models give one row per token\n",
                        k_new_context, cparams.pooling_type, llm_arch_name(model.arch));
        return nullptr;
    }

    const uint32_t seed = params.seed == LLAMA_DEFAULT_SEED ? (uint32_t) time(nullptr) : params.seed;
    ctx->rng                 = std::mt19937(seed);
    ctx->abort_callback      = params.abort_callback;
    ctx->abort_callback_data = params.abort_callback_data;
    ctx->logits_all          = params.logits_all;

    llama_log_info("%s: n_ctx      = %u\n", k_new_context, cparams.n_ctx);
    llama_log_info("%s: n_batch    = %u\n", k_new_context, cparams.n_batch);
    llama_log_info("%s: n_ubatch   = %u\n", k_new_context, cparams.n_ubatch);
    llama_log_info("%s: flash_attn = %d\n", k_new_context, cparams.flash_attn);
    llama_log_info("%s: freq_base  = %.1f\n", k_new_context, cparams.rope_freq_base);
    llama_log_info("%s: freq_scale = %g\n", k_new_context, cparams.rope_freq_scale);
    if (!check_rotation_values(model, cparams)) {
        return nullptr;
    }

    // a recurrent cache holds one F32 state per sequence, whatever the options say
    const bool recurrent = model.arch == LLM_ARCH_MAMBA;
    ggml_type type_k = recurrent ? GGML_TYPE_F32 : params.type_k;
    ggml_type type_v = recurrent ? GGML_TYPE_F32 : params.type_v;
    const uint32_t kv_size = recurrent ? cparams.n_seq_max : cparams.n_ctx;
    if (!check_cache_type("K", type_k, hparams.n_embd_head_k) || !check_cache_type("V", type_v, hparams.n_embd_head_v)) {
        return nullptr;
    }

    if (hparams.vocab_only) {
        return ctx.release();
    }

    if (!start_backends(*ctx, model)) {
        return nullptr;
    }

    if (!llama_kv_cache_init(ctx->kv_self, model, cparams, type_k, type_v, kv_size, cparams.offload_kv)) {
        llama_log_error("%s: llama_kv_cache_init() failed for self-attention cache\n", k_new_context);
        return nullptr;
    }
    log_cache_size(ctx->kv_self);

    if (llama_output_reserve(*ctx, params.n_seq_max) < params.n_seq_max) {
        llama_log_error("%s: failed to reserve initial output buffer\n", k_new_context);
        return nullptr;
    }
    llama_log_info("%s: %10s  output buffer size = %8.2f MiB\n", k_new_context,
                   ggml_backend_buffer_name(ctx->output_buf),
                   ggml_backend_buffer_get_size(ctx->output_buf) / 1024.0 / 1024.0);

    if (!create_scheduler(*ctx, model)) {
        llama_log_error("%s: failed to create the scheduler\n", k_new_context);
        return nullptr;
    }

    ggml_cgraph * graph = nullptr;
    try {
        graph = llama_reserve_worst_case(*ctx);
    } catch (const std::exception & e) {
        llama_log_error("%s: cannot build the graph: %s\n", k_new_context, e.what());
        return nullptr;
    }
    if (!graph) {
        llama_log_error("%s: failed to allocate compute buffers\n", k_new_context);
        return nullptr;
    }
    // after the graph, whose builder names the rotation it cannot take itself
    if (!recurrent && !check_shift_rotation(model)) {
        return nullptr;
    }

    for (size_t i = 0; i < ctx->backends.size(); ++i) {
        ggml_backend_t backend = ctx->backends[i];
        const size_t size = ggml_backend_sched_get_buffer_size(ctx->sched, backend);
        if (size > 1) {
            ggml_backend_buffer_type_t buft = backend == ctx->backend_cpu ? host_buffer_type()
                                                                          : ggml_backend_get_default_buffer_type(backend);
            llama_log_info("%s: %10s compute buffer size = %8.2f MiB\n", k_new_context, ggml_backend_buft_name(buft),
                           size / 1024.0 / 1024.0);
        }
    }
    llama_log_info("%s: graph nodes  = %d\n", k_new_context, graph->n_nodes);
    llama_log_info("%s: graph splits = %d\n", k_new_context, ggml_backend_sched_get_n_splits(ctx->sched));
    return ctx.release();
}

} // namespace

llama_control_vector::~llama_control_vector() {
    for (ggml_context * ctx : ctxs) {
        ggml_free(ctx);
    }
    for (ggml_backend_buffer_t buf : bufs) {
        ggml_backend_buffer_free(buf);
    }
}

llama_context::~llama_context() {
    // the scheduler, the backends and the output buffer first; then the members in reverse
    // order: the control vectors, the pooled embeddings and the KV cache
    ggml_backend_sched_free(sched);
    for (ggml_backend_t backend : backends) {
        ggml_backend_free(backend);
    }
    ggml_backend_buffer_free(output_buf);
}

enum ggml_status llama_run_graph(llama_context & lctx, ggml_cgraph * graph, int n_threads) {
    if (lctx.backend_cpu) {
        ggml_backend_cpu_set_n_threads(lctx.backend_cpu, n_threads);
        ggml_backend_cpu_set_abort_callback(lctx.backend_cpu, lctx.abort_callback, lctx.abort_callback_data);
    }
    return ggml_backend_sched_graph_compute_async(lctx.sched, graph);
}

ggml_cgraph * llama_reserve_worst_case(llama_context & lctx) {
    const uint32_t n_tokens = std::min(lctx.cparams.n_ctx, lctx.cparams.n_ubatch);
    const llama_pos n_past  = (llama_pos) (lctx.cparams.n_ctx - n_tokens);
    // the worst-case build reads only the batch's shape
    llama_token token = lctx.model->vocab.special_bos_id;
    const llama_batch batch = llama_batch_get_one(&token, (int32_t) n_tokens, n_past, 0);

    ggml_backend_sched_reset(lctx.sched);
    ggml_cgraph * graph = llama_build_graph(lctx, batch, true);
    return ggml_backend_sched_reserve(lctx.sched, graph) ? graph : nullptr;
}

void llama_backend_init(void) {
    ggml_time_init();
    // the first context builds the tensor library's one-time tables
    ggml_init_params params = { 0, nullptr, false };
    ggml_free(ggml_init(params));
}

void llama_backend_free(void) {
    ggml_quantize_free();
}

void llama_numa_init(enum ggml_numa_strategy numa) {
    if (numa != GGML_NUMA_STRATEGY_DISABLED) {
        ggml_numa_init(numa);
    }
}

size_t llama_max_devices(void) {
    return 16;
}

struct llama_context * llama_new_context_with_model(struct llama_model * model, struct llama_context_params params) {
    if (!model) {
        llama_log_error("%s: model cannot be NULL\n", k_new_context);
        return nullptr;
    }
    try {
        return new_context(*model, params);
    } catch (const std::exception & e) {
        llama_log_error("%s: failed to create the context: %s\n", k_new_context, e.what());
        return nullptr;
    }
}

void llama_free(struct llama_context * ctx) {
    delete ctx;
}

void llama_set_n_threads(struct llama_context * ctx, uint32_t n_threads, uint32_t n_threads_batch) {
    if (n_threads == 0 || n_threads_batch == 0 || n_threads > k_max_threads || n_threads_batch > k_max_threads) {
        llama_log_error("%s: thread counts must be 1 to %d (got %u and %u)\n", "llama_set_n_threads",
                        GGML_CPU_MAX_N_THREADS, n_threads, n_threads_batch);
        return;
    }
    ctx->cparams.n_threads       = n_threads;
    ctx->cparams.n_threads_batch = n_threads_batch;
}

uint32_t llama_n_threads(struct llama_context * ctx) {
    return ctx->cparams.n_threads;
}

uint32_t llama_n_threads_batch(struct llama_context * ctx) {
    return ctx->cparams.n_threads_batch;
}

void llama_set_abort_callback(struct llama_context * ctx, ggml_abort_callback abort_callback, void * abort_callback_data) {
    ctx->abort_callback      = abort_callback;
    ctx->abort_callback_data = abort_callback_data;
}

void llama_set_causal_attn(struct llama_context * ctx, bool causal_attn) {
    ctx->cparams.causal_attn = causal_attn;
}
