// The flat functions of the v3 engine around loading, contexts and evaluation: default parameters,
// start-up, the combined load-and-create call, evaluation with its load-time rule, sizes, outputs,
// timings and the system-information text. Failures come back as null or 1 with a log line.
#include "llama-v3-impl.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <string>

// Each call here is a thin checked step in front of the loader and the evaluator. A combined start
// loads a model, builds a context on it and marks that context as the model's owner; the separate
// load call leaves the model to its caller. Token and embedding evaluation meet in one helper that
// tests batch and thread count, runs the evaluator and, on the first success, fixes the load time.
// The size and output getters read straight from the context or its model. Timings are kept in the
// context as microsecond totals and counts, which the report turns into milliseconds and rates.
struct llama_v3_context_params llama_v3_context_default_params(void) {
    // The initialisers are positional and the names beside them are only comments, so the order
    // must follow the struct's declaration. Inserting or moving a field there without doing the
    // same here would shift values into the wrong fields, often with no error where the types
    // convert.
    struct llama_v3_context_params result = {
        /*.seed                        =*/ 0xFFFFFFFF,
        /*.n_ctx                       =*/ 512,
        /*.n_batch                     =*/ 512,
        /*.n_gqa                       =*/ 1,
        /*.rms_norm_eps                =*/ 5e-6f,
        /*.gpu_layers                  =*/ 0,
        /*.main_gpu                    =*/ 0,
        /*.tensor_split                =*/ nullptr,
        /*.rope_freq_base              =*/ 10000.0f,
        /*.rope_freq_scale             =*/ 1.0f,
        /*.progress_callback           =*/ nullptr,
        /*.progress_callback_user_data =*/ nullptr,
        /*.low_vram                    =*/ false,
        /*.mul_mat_q                   =*/ false,
        /*.f16_kv                      =*/ true,
        /*.logits_all                  =*/ false,
        /*.vocab_only                  =*/ false,
        /*.use_mmap                    =*/ true,
        /*.use_mlock                   =*/ false,
        /*.embedding                   =*/ false,
    };
    return result;
}

int llama_v3_max_devices(void) { return LLAMA_V3_MAX_DEVICES; }

// A constant answer: the running system is not probed, and a mapping can still fail when a model
// is loaded.
bool llama_v3_mmap_supported(void) { return true; }

bool llama_v3_mlock_supported(void) { return true; }

void llama_v3_backend_init(bool numa) {
    ggml_v3_time_init();

    // the first context of the process builds the library's tables and starts its GPU layer
    {
        // Zero bytes of memory and no caller buffer: the context is wanted only for the side
        // effects of creating it and is freed at once.
        struct ggml_v3_init_params params = { 0, NULL, false };
        struct ggml_v3_context * ctx = ggml_v3_init(params);
        ggml_v3_free(ctx);
    }

    if (numa) {
        ggml_v3_numa_init();
    }
}

// The body is empty, so whatever llama_v3_backend_init set up stays in place after this call.
void llama_v3_backend_free(void) {}

int64_t llama_v3_time_us(void) { return ggml_v3_time_us(); }

struct llama_v3_model * llama_v3_load_model_from_file(const char * path_model,
                                                      struct llama_v3_context_params params) {
    // A null path returns before the model object exists, so there is nothing to release on this
    // way out.
    if (path_model == nullptr) {
        return nullptr;
    }
    // Repeated here so that a caller who loads without llama_v3_backend_init still has the clock
    // set up before any time is taken.
    ggml_v3_time_init();

    llama_v3_model * model = new llama_v3_model;
    // The element type handed to the loader for the key/value cache: F16 takes two bytes per value
    // where F32 takes four, so f16_kv halves that memory.
    const enum ggml_v3_type memory_type = params.f16_kv ? GGML_V3_TYPE_F16 : GGML_V3_TYPE_F32;
    try {
        llama_v3_model_load_internal(path_model, *model, model->vocab, params.n_ctx, params.n_batch, params.n_gqa,
                                     params.rms_norm_eps, params.n_gpu_layers, params.main_gpu,
                                     params.tensor_split, params.mul_mat_q, params.rope_freq_base,
                                     params.rope_freq_scale, params.low_vram, memory_type, params.use_mmap,
                                     params.use_mlock, params.vocab_only, params.progress_callback,
                                     params.progress_callback_user_data);
    } catch (const std::exception & err) {
        LLAMA_V3_LOG_ERROR("error loading model: %s\n", err.what());
        LLAMA_V3_LOG_ERROR("%s: failed to load model\n", __func__);
        // The loader fills an object that already exists, so a throw can leave it half built. It
        // is deleted here and the exception ends here: callers of this flat function see only
        // null.
        delete model;
        return nullptr;
    }
    return model;
}

void llama_v3_free_model(struct llama_v3_model * model) { delete model; }

// Passes the same params to both steps, so the model and its context agree on sizes. The caller
// gets only the context and never sees the model pointer.
struct llama_v3_context * llama_v3_init_from_file(const char * path_model, struct llama_v3_context_params params) {
    struct llama_v3_model * model = llama_v3_load_model_from_file(path_model, params);
    if (!model) {
        return nullptr;
    }
    struct llama_v3_context * ctx = llama_v3_new_context_with_model(model, params);
    if (!ctx) {
        // Ownership has not been handed over yet at this point, so the model has to be freed by
        // hand or it would leak.
        llama_v3_free_model(model);
        return nullptr;
    }
    // Set only once both steps have succeeded. It records that the model belongs to this context,
    // since nobody else holds a pointer with which to free it.
    ctx->model_owner = true;
    return ctx;
}

// ---------------------------------------------------------------------------------------------
// Evaluation

// The batch must fit the buffers the context was sized for and the cache behind n_past.
static bool llama_v3_batch_fits(const llama_v3_context * ctx, int n_tokens, int n_past) {
    // The sum is taken in 64 bits, so a huge n_past cannot overflow int and slip through. With
    // n_ctx 512, n_past 510 and 2 tokens give 512 and pass, while 3 tokens give 513 and are
    // refused. An empty batch, a negative n_past and a context without a cache are refused too.
    return ctx->kv_self.ctx != nullptr && n_tokens > 0 && n_past >= 0 && n_tokens <= ctx->n_batch &&
           (int64_t) n_past + n_tokens <= (int64_t) ctx->model.hparams.n_ctx;
}

// Shared tail of the two public evaluation calls, each of which passes either tokens or embd and
// null for the other. func carries the public caller's name into the log line.
static int llama_v3_eval_checked(const char * func, struct llama_v3_context * ctx, const llama_v3_token * tokens,
                                 const float * embd, int n_tokens, int n_past, int n_threads) {
    // The order matters: the evaluator runs last, and only when the batch and thread checks have
    // passed.
    if (!llama_v3_batch_fits(ctx, n_tokens, n_past) || n_threads <= 0 ||
        !llama_v3_eval_internal(*ctx, tokens, embd, n_tokens, n_past, n_threads, nullptr)) {
        LLAMA_V3_LOG_ERROR("%s: failed to eval\n", func);
        return 1;
    }
    // the first evaluation's page faults of a mapped file count as loading
    if (!ctx->has_evaluated_once) {
        // Replaces the load time with the whole span from t_start_us to the end of this
        // evaluation. With a start at 1,000,000 and an end at 4,500,000 it becomes 3,500,000 us,
        // reported as 3500.00 ms. A failed evaluation returns earlier, so the next successful one
        // counts as the first.
        ctx->t_load_us = ggml_v3_time_us() - ctx->t_start_us;
        ctx->has_evaluated_once = true;
    }
    return 0;
}

// The ids pick rows of the token embedding, whose gather stops the process on one outside it.
static bool llama_v3_tokens_in_vocab(const char * func, const llama_v3_context * ctx, const llama_v3_token * tokens,
                                     int n_tokens) {
    // A zero or negative n_tokens skips the loop and yields true; llama_v3_batch_fits is what
    // refuses such a batch.
    for (int i = 0; i < n_tokens; ++i) {
        // The sign is tested before the cast, which is there to compare with the unsigned
        // vocabulary size.
        if (tokens[i] < 0 || (uint32_t) tokens[i] >= ctx->model.hparams.n_vocab) {
            LLAMA_V3_LOG_ERROR("%s: token id %d is outside the vocabulary of %u\n", func, tokens[i],
                               ctx->model.hparams.n_vocab);
            return false;
        }
    }
    return true;
}

int llama_v3_eval(struct llama_v3_context * ctx, const llama_v3_token * tokens, int n_tokens, int n_past,
                  int n_threads) {
    if (tokens == nullptr) {
        LLAMA_V3_LOG_ERROR("%s: failed to eval\n", __func__);
        return 1;
    }
    // Ids are checked before the batch size is, so tokens must really hold n_tokens entries even
    // for a batch that will then be refused.
    if (!llama_v3_tokens_in_vocab(__func__, ctx, tokens, n_tokens)) {
        return 1;
    }
    return llama_v3_eval_checked(__func__, ctx, tokens, nullptr, n_tokens, n_past, n_threads);
}

int llama_v3_eval_embd(struct llama_v3_context * ctx, const float * embd, int n_tokens, int n_past, int n_threads) {
    if (embd == nullptr) {
        LLAMA_V3_LOG_ERROR("%s: failed to eval\n", __func__);
        return 1;
    }
    return llama_v3_eval_checked(__func__, ctx, nullptr, embd, n_tokens, n_past, n_threads);
}

// Runs the evaluator on one token with a file name as its last argument, where the ordinary calls
// pass null. It bypasses llama_v3_eval_checked, so it does not touch the load time or
// has_evaluated_once.
int llama_v3_eval_export(struct llama_v3_context * ctx, const char * fname) {
    const int n_batch = 1;
    // The token is placed at position 511, the last of a 512 window. As 511 + 1 = 512 must fit, a
    // context smaller than 512 is refused, and the default size is just enough.
    const int n_ctx = 512 - n_batch;
    const llama_v3_token tmp[n_batch] = { 1 }; // beginning of sequence
    if (!llama_v3_batch_fits(ctx, n_batch, n_ctx) || !llama_v3_tokens_in_vocab(__func__, ctx, tmp, n_batch) ||
        !llama_v3_eval_internal(*ctx, tmp, nullptr, n_batch, n_ctx, 1, fname)) {
        LLAMA_V3_LOG_ERROR("%s: failed to eval\n", __func__);
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Sizes and outputs

void llama_v3_set_rng_seed(struct llama_v3_context * ctx, uint32_t seed) {
    // This value is reserved to mean the current time, so it cannot serve as a seed itself. The
    // clock counts whole seconds: two such calls within one second start the same sequence.
    if (seed == 0xFFFFFFFF) {
        seed = (uint32_t) time(NULL);
    }
    ctx->rng.seed(seed);
}

int llama_v3_get_kv_cache_token_count(const struct llama_v3_context * ctx) { return ctx->kv_self.n; }

// Counts the loaded vocabulary entries, whereas the id check before evaluation uses
// hparams.n_vocab.
int llama_v3_n_vocab_from_model(const struct llama_v3_model * model) { return (int) model->vocab.id_to_token.size(); }
int llama_v3_n_ctx_from_model(const struct llama_v3_model * model) { return (int) model->hparams.n_ctx; }
int llama_v3_n_embd_from_model(const struct llama_v3_model * model) { return (int) model->hparams.n_embd; }

int llama_v3_n_vocab(const struct llama_v3_context * ctx) { return llama_v3_n_vocab_from_model(&ctx->model); }
int llama_v3_n_ctx(const struct llama_v3_context * ctx) { return llama_v3_n_ctx_from_model(&ctx->model); }
int llama_v3_n_embd(const struct llama_v3_context * ctx) { return llama_v3_n_embd_from_model(&ctx->model); }

int llama_v3_model_type(const struct llama_v3_model * model, char * buf, size_t buf_size) {
    // Returns what snprintf does: the full length without the terminator, even if the text was
    // cut. A result of buf_size or more therefore means truncation; a buf_size of 6 keeps only
    // "LLaMA" and the terminator.
    return snprintf(buf, buf_size, "LLaMA %s %s", llama_v3_model_type_name(model->type),
                    llama_v3_ftype_name(model->hparams.ftype));
}

// Points into the context's own vector and is not a copy: the caller must not free it, nor use it
// after the context is gone.
float * llama_v3_get_logits(struct llama_v3_context * ctx) { return ctx->logits.data(); }

float * llama_v3_get_embeddings(struct llama_v3_context * ctx) { return ctx->embedding.data(); }

const std::vector<std::pair<std::string, struct ggml_v3_tensor *>> &
llama_v3_internal_get_tensor_map(struct llama_v3_context * ctx) {
    // A reference to the model's own list, so it must not outlive the model.
    return ctx->model.tensors_by_name;
}

// ---------------------------------------------------------------------------------------------
// Timings and system information

struct llama_v3_timings llama_v3_get_timings(struct llama_v3_context * ctx) {
    // Stored times are microseconds, hence the factor 1e-3 (2,500 us gives 2.5 ms), while the end
    // time is already in milliseconds and is the moment of this call. Counts are raised to at
    // least 1 so the per-token divisions never divide by zero; a context that has sampled nothing
    // thus reports 1 run.
    struct llama_v3_timings result = {
        /*.t_start_ms  =*/ 1e-3 * ctx->t_start_us,
        /*.t_end_ms    =*/ 1.00 * ggml_v3_time_ms(),
        /*.t_load_ms   =*/ 1e-3 * ctx->t_load_us,
        /*.t_sample_ms =*/ 1e-3 * ctx->t_sample_us,
        /*.t_p_eval_ms =*/ 1e-3 * ctx->t_p_eval_us,
        /*.t_eval_ms   =*/ 1e-3 * ctx->t_eval_us,

        /*.n_sample =*/ std::max(1, ctx->n_sample),
        /*.n_p_eval =*/ std::max(1, ctx->n_p_eval),
        /*.n_eval   =*/ std::max(1, ctx->n_eval),
    };
    return result;
}

void llama_v3_print_timings(struct llama_v3_context * ctx) {
    // One snapshot feeds every line below, so the figures printed belong together.
    const llama_v3_timings timings = llama_v3_get_timings(ctx);

    LLAMA_V3_LOG_INFO("\n");
    LLAMA_V3_LOG_INFO("%s:        load time = %8.2f ms\n", __func__, timings.t_load_ms);
    LLAMA_V3_LOG_INFO("%s:      sample time = %8.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n",
                      __func__, timings.t_sample_ms, timings.n_sample, timings.t_sample_ms / timings.n_sample,
                      1e3 / timings.t_sample_ms * timings.n_sample);
    // For 8 tokens in 400 ms this prints 400 / 8 = 50.00 ms per token and 1e3 / 400 * 8 = 20.00
    // tokens per second.
    LLAMA_V3_LOG_INFO("%s: prompt eval time = %8.2f ms / %5d tokens (%8.2f ms per token, %8.2f tokens per second)\n",
                      __func__, timings.t_p_eval_ms, timings.n_p_eval, timings.t_p_eval_ms / timings.n_p_eval,
                      1e3 / timings.t_p_eval_ms * timings.n_p_eval);
    LLAMA_V3_LOG_INFO("%s:        eval time = %8.2f ms / %5d runs   (%8.2f ms per token, %8.2f tokens per second)\n",
                      __func__, timings.t_eval_ms, timings.n_eval, timings.t_eval_ms / timings.n_eval,
                      1e3 / timings.t_eval_ms * timings.n_eval);
    LLAMA_V3_LOG_INFO("%s:       total time = %8.2f ms\n", __func__, (timings.t_end_ms - timings.t_start_ms));
}

void llama_v3_reset_timings(struct llama_v3_context * ctx) {
    // Moves the origin of the total time to now. The load time is left as it is, while the three
    // time totals and their counts restart together, which keeps the averages consistent.
    ctx->t_start_us = ggml_v3_time_us();
    ctx->t_sample_us = ctx->n_sample = 0;
    ctx->t_eval_us = ctx->n_eval = 0;
    ctx->t_p_eval_us = ctx->n_p_eval = 0;
}

const char * llama_v3_print_system_info(void) {
    // Static so that the returned pointer outlives the call. The next call rewrites the same
    // string, so a caller who needs the text for longer should copy it.
    static std::string s;

    // Clears the text of an earlier call; without this the list would be appended again each time.
    s = "";
    s += "AVX = " + std::to_string(ggml_v3_cpu_has_avx()) + " | ";
    s += "AVX2 = " + std::to_string(ggml_v3_cpu_has_avx2()) + " | ";
    s += "AVX512 = " + std::to_string(ggml_v3_cpu_has_avx512()) + " | ";
    s += "AVX512_VBMI = " + std::to_string(ggml_v3_cpu_has_avx512_vbmi()) + " | ";
    s += "AVX512_VNNI = " + std::to_string(ggml_v3_cpu_has_avx512_vnni()) + " | ";
    s += "FMA = " + std::to_string(ggml_v3_cpu_has_fma()) + " | ";
    s += "NEON = " + std::to_string(ggml_v3_cpu_has_neon()) + " | ";
    s += "ARM_FMA = " + std::to_string(ggml_v3_cpu_has_arm_fma()) + " | ";
    s += "F16C = " + std::to_string(ggml_v3_cpu_has_f16c()) + " | ";
    s += "FP16_VA = " + std::to_string(ggml_v3_cpu_has_fp16_va()) + " | ";
    s += "WASM_SIMD = " + std::to_string(ggml_v3_cpu_has_wasm_simd()) + " | ";
    s += "BLAS = " + std::to_string(ggml_v3_cpu_has_blas()) + " | ";
    s += "SSE3 = " + std::to_string(ggml_v3_cpu_has_sse3()) + " | ";
    s += "VSX = " + std::to_string(ggml_v3_cpu_has_vsx()) + " | ";

    return s.c_str();
}
