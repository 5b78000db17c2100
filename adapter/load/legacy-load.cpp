// The older formats' engines behind the adapter (see legacy-load.h). Each family has a load
// function with its retry tests; each engine has one case in load, evaluate and release. Formats
// whose engine this library does not have are refused in one place, with a message naming them.
#include "load/legacy-load.h"

#include "adapter-state.h"
#include "format/by-file-format.h"
#include "generate/context-reuse.h"

#include "load/rwkv-vocab.h"
#include "util/threads.h"

#include "gpt2.h"
#include "gpt-neox.h"
#include "gptj.h"
#include "llama_v2.h"
#include "llama_v3.h"
#include "mpt.h"
#include "rwkv-instance.h"
#include "rwkv-v2-context.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

// One record per engine for the life of the process; a load fills the one of its format.
gpt2_v1_model gpt2_model_v1;
gpt2_v2_model gpt2_model_v2;
gpt2_model    gpt2_model_v3;
gptj_v1_model gptj_model_v1;
gptj_v2_model gptj_model_v2;
gptj_model    gptj_model_v3;
gpt_neox_v2_model neox_model_v2;
gpt_neox_model neox_model_v3;
mpt_model      mpt_model_v3;

// RWKV v3 (301) or v2 (300): the context, the state and logits buffers the adapter keeps in it
// (one RWKV model is loaded at a time, so the two generations share them), and the state before
// the last one-id evaluation (see start_legacy_request). Freed by the next load.
rwkv_context *     rwkv_ctx_v3 = nullptr;
rwkv_v2_context *  rwkv_ctx_v2 = nullptr;
std::vector<float> rwkv_state_buffer;
std::vector<float> rwkv_logits_buffer;
std::vector<float> rwkv_state_before;
bool               rwkv_has_state_before   = false;
bool               rwkv_state_before_fresh = false;

struct legacy_request {
    std::string path;
    int32_t     gpu_layers;
};

// The v3 engines keep their intermediates in scratch areas when the library has a GPU matrix path.
bool warmup_scratch() {
    return ggml_v3_cpu_has_gpublas() != 0;
}

LoadResult refuse(FileFormat format) {
    fprintf(stderr, "%s: error: %s model files (format %d) cannot be loaded by this build\n", "gpttype_load_model",
            file_format_name(format), (int) format);
    return LOAD_FAIL;
}

LoadResult loader_failed(const legacy_request & rq) {
    fprintf(stderr, "%s: failed to load model from '%s'\n", "gpttype_load_model", rq.path.c_str());
    return LOAD_FAIL;
}

// A family loader's result as the load reports it: a failure with the path, a retry with the
// reason the family gives for trying its next format.
LoadResult report_loader_result(LoadResult result, const legacy_request & rq, const char * retry_line) {
    if (result == LOAD_FAIL) {
        return loader_failed(rq);
    }
    if (result == LOAD_RETRY) {
        printf("%s", retry_line);
    }
    return result;
}

// The vocabulary's share of the logits buffer, into the adapter's logits.
void copy_rwkv_logits() {
    std::copy_n(rwkv_logits_buffer.begin(), std::min(logits.size(), rwkv_logits_buffer.size()), logits.begin());
}

// Keeps the input state of a one-id evaluation, for a later request that evaluates that id again.
void remember_rwkv_state_before(const float * state_in, size_t state_len) {
    rwkv_has_state_before   = true;
    rwkv_state_before_fresh = state_in == nullptr;
    if (!rwkv_state_before_fresh) {
        rwkv_state_before.assign(state_in, state_in + state_len);
    }
}

// One RWKV evaluation from the context's input state into its output state; the vocabulary's
// share of the logits buffer then goes to `logits` and the output becomes the next input.
bool evaluate_rwkv(const std::vector<int32_t> & ids, bool needs_logits, int32_t n_threads) {
    rwkv_context * ctx = rwkv_ctx_v3;
    if (ctx == nullptr || ids.empty()) {
        return false;
    }
    bool ok = false;
    if (ids.size() == 1) {
        remember_rwkv_state_before(ctx->state_in, rwkv_get_state_len(ctx));
        ok = rwkv_eval(ctx, n_threads, uint32_t(ids[0]), ctx->state_in, ctx->state_out,
                       needs_logits ? ctx->logits_out : nullptr);
    } else {
        rwkv_has_state_before = false;
        const std::vector<uint32_t> tokens(ids.begin(), ids.end());
        ok = rwkv_eval_sequence(ctx, n_threads, tokens.data(), tokens.size(), ctx->state_in, ctx->state_out,
                                ctx->logits_out);
    }
    if (!ok) {
        return false;
    }
    copy_rwkv_logits();
    ctx->state_in = ctx->state_out;
    return true;
}

// The v2 engine takes one id per call (the loader's batch size for RWKV is 1); a longer batch is
// evaluated id by id, each from the state the last one left.
bool evaluate_rwkv_v2(const std::vector<int32_t> & ids) {
    rwkv_v2_context * ctx = rwkv_ctx_v2;
    if (ctx == nullptr || ids.empty()) {
        return false;
    }
    for (int32_t id : ids) {
        remember_rwkv_state_before(ctx->state_in, rwkv_v2_get_state_buffer_element_count(ctx));
        if (!rwkv_v2_eval(ctx, id, ctx->state_in, ctx->state_out, ctx->logits_out)) {
            return false;
        }
        ctx->state_in = ctx->state_out;
    }
    rwkv_has_state_before = ids.size() == 1;
    copy_rwkv_logits();
    return true;
}

// The loaded engine's evaluation of ids at position `at`, into `logits`. Engines that can skip
// the output layer do so when `needs_logits` is off.
bool evaluate_engine(const std::vector<int32_t> & ids, int32_t at, bool use_scratch,
                     bool needs_logits = true, int32_t n_threads = GetThreadsToUse(false)) {
    switch (file_format) {
        case FF_RWKV_1:
            return evaluate_rwkv_v2(ids);
        case FF_RWKV_2:
            return evaluate_rwkv(ids, needs_logits, n_threads);
        case FF_GPT2_1:
            return legacy_gpt2_eval(gpt2_model_v1, n_threads, at, ids, logits, legacy_mem_per_token, FF_GPT2_1);
        case FF_GPT2_2:
        case FF_GPT2_3:
            return gpt2_v2_eval(gpt2_model_v2, n_threads, at, ids, logits, legacy_mem_per_token, file_format);
        case FF_GPT2_4:
            return gpt2_eval(gpt2_model_v3, n_threads, at, ids, logits, legacy_mem_per_token, use_scratch);
        case FF_GPTJ_1:
        case FF_GPTJ_2:
            return legacy_gptj_eval(gptj_model_v1, n_threads, at, ids, logits, legacy_mem_per_token, file_format);
        case FF_GPTJ_3:
        case FF_GPTJ_4:
            return gptj_v2_eval(gptj_model_v2, n_threads, at, ids, logits, legacy_mem_per_token);
        case FF_GPTJ_5:
            return gptj_eval(gptj_model_v3, n_threads, at, ids, logits, legacy_mem_per_token, use_scratch);
        case FF_LLAMA_GGML:
        case FF_LLAMA_GGMF:
        case FF_LLAMA_GGJT_V1:
        case FF_LLAMA_GGJT_V2: {
            if (llama_ctx_v2 == nullptr ||
                llama_v2_eval(llama_ctx_v2, ids.data(), (int) ids.size(), at, n_threads) != 0) {
                return false;
            }
            const float * last = llama_v2_get_logits(llama_ctx_v2);
            logits.assign(last, last + n_vocab);
            return true;
        }
        case FF_LLAMA_GGJT_V3: {
            if (llama_ctx_v3 == nullptr ||
                llama_v3_eval(llama_ctx_v3, ids.data(), (int) ids.size(), at, n_threads) != 0) {
                return false;
            }
            const float * last = llama_v3_get_logits(llama_ctx_v3);
            logits.assign(last, last + n_vocab);
            return true;
        }
        case FF_NEOX_1:
        case FF_NEOX_2:
        case FF_NEOX_3:
        case FF_NEOX_4:
        case FF_NEOX_5:
            return gpt_neox_v2_eval(neox_model_v2, n_threads, at, ids, logits, legacy_mem_per_token);
        case FF_NEOX_6:
        case FF_NEOX_7:
            return gpt_neox_eval(neox_model_v3, n_threads, at, ids, logits, legacy_mem_per_token, use_scratch);
        case FF_MPT_1:
            return mpt_eval(mpt_model_v3, n_threads, at, ids, logits, false, legacy_mem_per_token, use_scratch);
        default:
            printf("\nCannot find eval function\n");
            return false;
    }
}

// The first evaluation after a load: it also teaches the engine its memory per token.
void warmup() {
    evaluate_engine({ 0, 1, 2, 3 }, 0, warmup_scratch());
}

LoadResult load_gpt2(const legacy_request & rq, FileFormat format) {
    LoadResult result = LOAD_FAIL;
    switch (format) {
        case FF_GPT2_1:
            result = legacy_gpt2_model_load(rq.path, gpt2_model_v1, legacy_vocab, format);
            n_vocab = gpt2_model_v1.hparams.n_vocab;
            break;
        case FF_GPT2_2:
        case FF_GPT2_3:
            SetQuantsUnshuffled(format == FF_GPT2_3);
            result = gpt2_v2_model_load(rq.path, gpt2_model_v2, legacy_vocab, format, rq.gpu_layers);
            n_vocab = gpt2_model_v2.hparams.n_vocab;
            break;
        case FF_GPT2_4:
            result = gpt2_model_load(rq.path, gpt2_model_v3, legacy_vocab, format, rq.gpu_layers);
            n_vocab = gpt2_model_v3.hparams.n_vocab;
            break;
        default:
            return refuse(format);
    }
    result = report_loader_result(result, rq, "\nTensor Transposition Detected! Retrying GPT-2 model loading...");
    if (result != LOAD_SUCCESS) {
        return result;
    }
    warmup();
    return LOAD_SUCCESS;
}

// GPT-J files of the wrong layout can load and still compute nonsense: a NaN first logit, or two
// different inputs giving the same logits, sends the load on to the family's next format.
LoadResult check_gptj_logits(FileFormat format) {
    const bool is_first_generation = format == FF_GPTJ_1 || format == FF_GPTJ_2;
    evaluate_engine({ 0, 1, 2, 3 }, 0, warmup_scratch());
    bool is_bad = !logits.empty() && std::isnan(logits[0]);
    // A NaN from the first evaluation decides alone: the second one must not clear it.
    if (!is_bad && !is_first_generation) {
        const std::vector<float> first = logits;
        // A refused evaluation (ids past a small vocabulary) leaves the first logits in place:
        // compared with themselves they would always look bad. No second logits, no test.
        if (!evaluate_engine({ 4, 5, 6, 7 }, 0, warmup_scratch()) || logits.empty()) {
            return LOAD_SUCCESS;
        }
        is_bad = std::isnan(logits[0]);
        if (!is_bad) {
            if (first.size() <= 4 || first.size() != logits.size()) {
                printf("\nError: Logit array sizes are bad!\n");
                return LOAD_SUCCESS;
            }
            is_bad = std::equal(first.begin(), first.begin() + 5, logits.begin());
        }
    }
    if (!is_bad) {
        return LOAD_SUCCESS;
    }
    printf("\nBad Logits detected! Retrying GPT-J model loading...");
    release_legacy_models();
    return LOAD_RETRY;
}

LoadResult load_gptj(const legacy_request & rq, FileFormat format) {
    LoadResult result = LOAD_FAIL;
    switch (format) {
        case FF_GPTJ_1:
        case FF_GPTJ_2:
            result = legacy_gptj_model_load(rq.path, gptj_model_v1, legacy_vocab, format);
            n_vocab = gptj_model_v1.hparams.n_vocab;
            break;
        case FF_GPTJ_3:
        case FF_GPTJ_4:
            SetQuantsUnshuffled(format == FF_GPTJ_4);
            result = gptj_v2_model_load(rq.path, gptj_model_v2, legacy_vocab, rq.gpu_layers);
            n_vocab = gptj_model_v2.hparams.n_vocab;
            break;
        case FF_GPTJ_5:
            result = gptj_model_load(rq.path, gptj_model_v3, legacy_vocab, rq.gpu_layers);
            n_vocab = gptj_model_v3.hparams.n_vocab;
            break;
        default:
            return refuse(format);
    }
    result = report_loader_result(result, rq, "\nTensor Transposition Detected! Retrying GPT-J model loading...");
    if (result != LOAD_SUCCESS) {
        return result;
    }
    return check_gptj_logits(format);
}

// Old RedPajama files say 401 (parallel residuals) but were trained with sequential ones: counting
// on from "1 2 3 4 5 6 7" with the residual form switched off must give an 8 for such a file, which
// is then loaded again as 402.
LoadResult check_redpajama() {
    if (logits.empty() || std::isnan(logits[0])) {
        return LOAD_SUCCESS;
    }
    const std::vector<int32_t> ids = gpt_tokenize(legacy_vocab, "1 2 3 4 5 6 7");
    if (ids.empty()) {
        return LOAD_SUCCESS; // nothing to evaluate: the vocabulary cannot spell the test
    }
    const int32_t par_res = neox_model_v2.hparams.par_res;
    neox_model_v2.hparams.par_res = 0;
    const bool evaluated = evaluate_engine(ids, 0, warmup_scratch());
    neox_model_v2.hparams.par_res = par_res;
    if (!evaluated || logits.empty()) {
        return LOAD_SUCCESS;
    }
    const int32_t top = int32_t(std::max_element(logits.begin(), logits.end()) - logits.begin());
    const auto text = legacy_vocab.id_to_token.find(top);
    const std::string top_text = text != legacy_vocab.id_to_token.end() ? text->second : std::string();
    const bool says_eight = (top_text.size() > 0 && top_text[0] == '8') || (top_text.size() > 1 && top_text[1] == '8');
    if (!says_eight) {
        return LOAD_SUCCESS;
    }
    printf("\n---\nOld RedPajama NeoX Detected! Switching to new format! (use_parallel_residual=False)\n");
    ggml_v2_free(neox_model_v2.ctx);
    neox_model_v2.ctx = nullptr;
    return LOAD_RETRY;
}

LoadResult load_neox(const legacy_request & rq, FileFormat format) {
    LoadResult result = LOAD_FAIL;
    switch (format) {
        case FF_NEOX_1:
        case FF_NEOX_2:
        case FF_NEOX_3:
        case FF_NEOX_4:
        case FF_NEOX_5:
            SetQuantsUnshuffled(format == FF_NEOX_4 || format == FF_NEOX_5);
            result = gpt_neox_v2_model_load(rq.path, neox_model_v2, legacy_vocab, format);
            n_vocab = neox_model_v2.hparams.n_vocab;
            break;
        case FF_NEOX_6:
        case FF_NEOX_7:
            result = gpt_neox_model_load(rq.path, neox_model_v3, legacy_vocab, format, rq.gpu_layers);
            n_vocab = neox_model_v3.hparams.n_vocab;
            break;
        default:
            return refuse(format);
    }
    result = report_loader_result(result, rq, "\nIncorrect Tensor Size Detected! Retrying GPT-NeoX model loading...");
    if (result != LOAD_SUCCESS) {
        return result;
    }
    warmup();
    return format == FF_NEOX_2 ? check_redpajama() : LOAD_SUCCESS;
}

LoadResult load_mpt(const legacy_request & rq) {
    if (!mpt_model_load(rq.path, mpt_model_v3, legacy_vocab, rq.gpu_layers)) {
        return loader_failed(rq);
    }
    n_vocab = mpt_model_v3.hparams.n_vocab;
    warmup();
    return LOAD_SUCCESS;
}

size_t rwkv_buffer_bytes(size_t elements) {
    return elements * sizeof(float) + 512;
}

// Fills the shared vocabulary from the RWKV list just read; the entry's position is its id.
void fill_rwkv_vocab() {
    for (size_t i = 0; i < rwkv_vocab.size(); ++i) {
        legacy_vocab.token_to_id[rwkv_vocab[i]] = int32_t(i);
        legacy_vocab.id_to_token[int32_t(i)]    = rwkv_vocab[i];
    }
    printf("\nRWKV Vocab: %u\n", unsigned(rwkv_vocab.size()));
    logits.resize(rwkv_vocab.size());
    n_vocab = int32_t(legacy_vocab.id_to_token.size());
}

// The state and logits buffers of either generation, kept in its context's slots; state_in none.
template <typename Context>
void attach_rwkv_buffers(Context * ctx, size_t state_elements, size_t logits_elements, const char * init_line) {
    // Only ids the model has a logit for can be drawn: a vocabulary list longer than the model's
    // head (a file that ends with a newline has an empty last entry) would hand the sampler values
    // the model never computed, and the next evaluation would refuse the id drawn from them.
    n_vocab = (int32_t) std::min<size_t>((size_t) n_vocab, logits_elements);
    const size_t state_bytes  = rwkv_buffer_bytes(state_elements);
    const size_t logits_bytes = rwkv_buffer_bytes(logits_elements);
    printf(init_line, (unsigned long) state_bytes, (unsigned long) logits_bytes);
    rwkv_state_buffer.assign(state_bytes / sizeof(float), 0.0f);
    rwkv_logits_buffer.assign(logits_bytes / sizeof(float), 0.0f);
    ctx->state_in   = nullptr;
    ctx->state_out  = rwkv_state_buffer.data();
    ctx->logits_out = rwkv_logits_buffer.data();
    rwkv_has_state_before = false;
}

LoadResult load_rwkv_v2(const legacy_request & rq) {
    // The v2 library's shuffled block layout, which the v2 quantiser writes: a GPT-family model
    // loaded before may have left the switch on the newer one.
    SetQuantsUnshuffled(false);
    rwkv_ctx_v2 = rwkv_v2_init_from_file(rq.path.c_str(), std::max(GetThreadsToUse(false), 1));
    if (rwkv_ctx_v2 == nullptr) {
        fprintf(stderr, "%s: error: failed to load model '%s'\n", "gpttype_load_model", rq.path.c_str());
        return LOAD_FAIL;
    }
    rwkv_v2_context * ctx = rwkv_ctx_v2;
    // The readers append: a model loaded before this one must not leave its tokens in front.
    rwkv_vocab.clear();
    read_rwkv_vocab();
    fill_rwkv_vocab();
    attach_rwkv_buffers(ctx, rwkv_v2_get_state_buffer_element_count(ctx), rwkv_v2_get_logits_buffer_element_count(ctx),
                        "\nRWKV old Init: State Buffer:%lu, Logit Buffer:%lu\n");
    if (!rwkv_v2_eval(ctx, 0, ctx->state_in, ctx->state_out, ctx->logits_out)) {
        printf("\nError: RWKV old Init Eval Failed!\n");
    }
    copy_rwkv_logits();
    return LOAD_SUCCESS;
}

LoadResult load_rwkv(const legacy_request & rq, FileFormat format) {
    if (format == FF_RWKV_1) {
        return load_rwkv_v2(rq);
    }
    rwkv_ctx_v3 = rwkv_init_from_file(rq.path.c_str(), uint32_t(std::max(GetThreadsToUse(false), 1)));
    if (rwkv_ctx_v3 == nullptr) {
        fprintf(stderr, "%s: error: failed to load model '%s'\n", "gpttype_load_model", rq.path.c_str());
        return LOAD_FAIL;
    }
    rwkv_context * ctx = rwkv_ctx_v3;
    if (rq.gpu_layers > 0) {
        rwkv_gpu_offload_layers(ctx, uint32_t(rq.gpu_layers));
    }
    const size_t header_vocab = rwkv_get_n_vocab(ctx);
    printf("\nDetected Vocab: %zu", header_vocab);
    rwkv_vocab.clear();
    if (header_vocab > 60000) {
        printf("\nUsing WORLD TOKENIZER");
        read_rwkv_world_vocab();
    } else {
        read_rwkv_vocab();
    }
    fill_rwkv_vocab();
    attach_rwkv_buffers(ctx, rwkv_get_state_buffer_element_count(ctx), rwkv_get_logits_buffer_element_count(ctx),
                        "\nRWKV Init: State Buffer:%lu, Logit Buffer:%lu\n");
    if (!rwkv_eval(ctx, GetThreadsToUse(false), 0, ctx->state_in, ctx->state_out, ctx->logits_out)) {
        printf("\nError: RWKV Init Eval Failed!\n");
    }
    copy_rwkv_logits();
    return LOAD_SUCCESS;
}

// The positions the loaded GPT-family model can evaluate: its record's context length after the
// load (the file's, or the longer requested one where the cache was sized for it). 0 for the
// formats whose engines take the requested context as it is (RWKV, LLaMA).
int32_t model_positions(FileFormat format) {
    switch (format) {
        case FF_GPT2_1: return gpt2_model_v1.hparams.n_ctx;
        case FF_GPT2_2:
        case FF_GPT2_3: return gpt2_model_v2.hparams.n_ctx;
        case FF_GPT2_4: return gpt2_model_v3.hparams.n_ctx;
        case FF_GPTJ_1:
        case FF_GPTJ_2: return gptj_model_v1.hparams.n_ctx;
        case FF_GPTJ_3:
        case FF_GPTJ_4: return gptj_model_v2.hparams.n_ctx;
        case FF_GPTJ_5: return gptj_model_v3.hparams.n_ctx;
        case FF_NEOX_1:
        case FF_NEOX_2:
        case FF_NEOX_3:
        case FF_NEOX_4:
        case FF_NEOX_5: return neox_model_v2.hparams.n_ctx;
        case FF_NEOX_6:
        case FF_NEOX_7: return neox_model_v3.hparams.n_ctx;
        case FF_MPT_1:  return mpt_model_v3.hparams.n_ctx;
        default:        return 0;
    }
}

} // namespace

const char * file_format_name(FileFormat format) {
    switch (format) {
        case FF_LLAMA_GGML:    return "GGML LLaMA";
        case FF_LLAMA_GGMF:    return "GGMF LLaMA";
        case FF_LLAMA_GGJT_V1: return "GGJT v1 LLaMA";
        case FF_LLAMA_GGJT_V2: return "GGJT v2 LLaMA";
        case FF_LLAMA_GGJT_V3: return "GGJT v3 LLaMA";
        case FF_GGUF:          return "GGUF";
        case FF_RWKV_1:
        case FF_RWKV_2:        return "RWKV";
        case FF_MPT_1:         return "MPT";
        default:               break;
    }
    if (format >= FF_GPTJ_1 && format <= FF_GPTJ_5) {
        return "GPT-J";
    }
    if (format >= FF_GPT2_1 && format <= FF_GPT2_4) {
        return "GPT-2";
    }
    if (format >= FF_NEOX_1 && format <= FF_NEOX_7) {
        return "GPT-NeoX";
    }
    return "unknown";
}

bool uses_legacy_vocab(FileFormat format) {
    return (format >= FF_GPTJ_1 && format <= FF_GPTJ_5) || (format >= FF_GPT2_1 && format <= FF_GPT2_4) ||
           format == FF_RWKV_1 || format == FF_RWKV_2 || (format >= FF_NEOX_1 && format <= FF_NEOX_7) ||
           format == FF_MPT_1;
}

LoadResult load_legacy_model(const load_model_inputs & inputs, FileFormat format, int32_t context_size,
                             const rope_values & rope) {
    if (std::string(file_format_name(format)) == "unknown") {
        printf("\nUnknown Model, cannot load.\n");
        return LOAD_FAIL;
    }
    // Every record learns the context the caller asked for; loaders keep it or the file's.
    gpt2_model_v1.hparams.n_ctx = context_size;
    gpt2_model_v2.hparams.n_ctx = context_size;
    gpt2_model_v3.hparams.n_ctx = context_size;
    gptj_model_v1.hparams.n_ctx = context_size;
    gptj_model_v2.hparams.n_ctx = context_size;
    gptj_model_v3.hparams.n_ctx = context_size;
    gptj_model_v3.hparams.rope_freq_base  = rope.freq_base;
    gptj_model_v3.hparams.rope_freq_scale = rope.freq_scale;
    neox_model_v2.hparams.n_ctx    = context_size;
    neox_model_v3.hparams.n_ctx    = context_size;
    neox_model_v3.rope_freq_base   = rope.freq_base;
    neox_model_v3.rope_freq_scale  = rope.freq_scale;
    mpt_model_v3.hparams.n_ctx     = context_size;

    const legacy_request rq = { record_text(inputs.model_file), inputs.gpu_layers };
    LoadResult result = LOAD_FAIL;
    if (format >= FF_GPT2_1 && format <= FF_GPT2_4) {
        result = load_gpt2(rq, format);
    } else if (format >= FF_GPTJ_1 && format <= FF_GPTJ_5) {
        result = load_gptj(rq, format);
    } else if (format == FF_LLAMA_GGJT_V3) {
        result = load_llama_v3_model(inputs, rope);
    } else if (format >= FF_LLAMA_GGML && format <= FF_LLAMA_GGJT_V2) {
        result = load_llama_v2_model(inputs, format);
    } else if (format >= FF_NEOX_1 && format <= FF_NEOX_7) {
        result = load_neox(rq, format);
    } else if (format == FF_MPT_1) {
        result = load_mpt(rq);
    } else if (format == FF_RWKV_1 || format == FF_RWKV_2) {
        result = load_rwkv(rq, format);
    } else {
        result = refuse(format);
    }
    if (result == LOAD_SUCCESS) {
        // Requests work within the positions the model holds: a longer prompt is cut to them, as
        // to any context, rather than refused by the evaluation once it passes the last one.
        const int32_t positions = model_positions(format);
        if (positions > 0 && positions < loaded_context_size) {
            printf("\nThis model holds %d positions: requests use a context of %d, not %d\n", positions, positions,
                   loaded_context_size);
            loaded_context_size = positions;
            if (adapter_params != nullptr) {
                adapter_params->ctx_size = positions;
            }
        }
        cache_legacy_token_texts();
    }
    return result;
}

bool evaluate_legacy(const std::vector<int32_t> & ids, int32_t at, bool needs_logits, bool batch_mode) {
    return evaluate_engine(ids, at, true, needs_logits, GetThreadsToUse(batch_mode));
}

void start_legacy_request(std::vector<int32_t> & prompt_tokens) {
    // The loaded RWKV context's input slot and output buffer, whichever generation it is.
    float ** state_in  = nullptr;
    float *  state_out = nullptr;
    if (file_format == FF_RWKV_2 && rwkv_ctx_v3 != nullptr) {
        state_in  = &rwkv_ctx_v3->state_in;
        state_out = rwkv_ctx_v3->state_out;
    } else if (file_format == FF_RWKV_1 && rwkv_ctx_v2 != nullptr) {
        state_in  = &rwkv_ctx_v2->state_in;
        state_out = rwkv_ctx_v2->state_out;
    } else {
        return;
    }
    *state_in = n_past == 0 ? nullptr : state_out;
    if (!prompt_tokens.empty() || context_tokens.empty()) {
        return;
    }
    if (!rwkv_has_state_before) {
        // The state before the context's last id is not known (a request that evaluated nothing
        // has moved that id back already): the whole context is evaluated again from a fresh state.
        prompt_tokens.swap(context_tokens);
        n_past    = 0;
        *state_in = nullptr;
        std::fill(last_n_tokens.begin(), last_n_tokens.end(), 0);
        return;
    }
    // The prompt ends where the context does: its last id is evaluated again for the first draw's
    // logits, from the state before it (the state after it would count it twice). n_past steps
    // back with it, so that it keeps counting the evaluated ids: the request's end keeps only
    // those as context, and its last draw, never evaluated, must not stay.
    prompt_tokens.push_back(context_tokens.back());
    n_past--;
    ForgetLastReused(last_n_tokens, context_tokens, n_past);
    context_tokens.pop_back();
    if (rwkv_state_before_fresh) {
        *state_in = nullptr;
    } else {
        std::copy(rwkv_state_before.begin(), rwkv_state_before.end(), rwkv_state_buffer.begin());
    }
    // That is now the state of the shorter context; the one before its last id is not known.
    rwkv_has_state_before = false;
}

void release_legacy_models() {
    for (struct ggml_v1_context ** ctx : { &gpt2_model_v1.ctx, &gptj_model_v1.ctx }) {
        if (*ctx != nullptr) {
            ggml_v1_free(*ctx);
            *ctx = nullptr;
        }
    }
    for (struct ggml_v2_context ** ctx : { &gpt2_model_v2.ctx, &gptj_model_v2.ctx, &neox_model_v2.ctx }) {
        if (*ctx != nullptr) {
            ggml_v2_free(*ctx);
            *ctx = nullptr;
        }
    }
    for (struct ggml_v3_context ** ctx : { &gpt2_model_v3.ctx, &gptj_model_v3.ctx, &neox_model_v3.ctx, &mpt_model_v3.ctx }) {
        if (*ctx != nullptr) {
            ggml_v3_free(*ctx);
            *ctx = nullptr;
        }
    }
    llama_v3_free(llama_ctx_v3);
    llama_ctx_v3 = nullptr;
    llama_v2_free(llama_ctx_v2);
    llama_ctx_v2 = nullptr;
    rwkv_free(rwkv_ctx_v3);
    rwkv_ctx_v3 = nullptr;
    rwkv_v2_free(rwkv_ctx_v2);
    rwkv_ctx_v2 = nullptr;
    rwkv_state_buffer     = {};
    rwkv_logits_buffer    = {};
    rwkv_state_before     = {};
    rwkv_has_state_before = false;
    legacy_vocab          = gpt_vocab();
    legacy_mem_per_token  = 0;
    logits.clear();
}
