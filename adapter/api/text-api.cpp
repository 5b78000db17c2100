// The exported text functions. Each is a thin C entry that lets no exception out: loading and
// generating run on the caller's thread; the polling entries read the atomics and, under
// output_mutex, the streamed texts, so they may run on another thread during a request.
#include "qlfn-text.h"

#include "adapter-state.h"
#include "format/by-file-format.h"
#include "generate/request.h"
#include "load/load-model.h"
#include "util/exclusive-call.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <shared_mutex>

namespace {

const char * const k_not_initialized = "\nWarning: QLFN text generation not initialized!\n";

// Held while generate or load_model runs: a request also shares every list of the request before it.
std::atomic<bool> is_engine_busy{ false };

// A load replaces the tokenizer a token count reads: a count asked for during a load is refused,
// and one that started just before the load holds the load back until it has read its ids.
std::atomic<bool> is_loading{ false };
std::shared_mutex tokenizer_lock;
// Counts hold the tokenizer lock shared, so two may run at once; the id list they replace is one.
std::mutex token_count_ids_mutex;

struct loading_mark {
    std::unique_lock<std::shared_mutex> lock;
    loading_mark() {
        is_loading = true;
        lock       = std::unique_lock<std::shared_mutex>(tokenizer_lock);
    }
    ~loading_mark() { is_loading = false; }
};

bool is_model_loaded() {
    return adapter_params != nullptr;
}

// The same for the polling entries, which may run while a load replaces the record.
bool is_model_loaded_for_poller() {
    return has_adapter_params.load(std::memory_order_relaxed);
}

std::vector<int32_t> gpttype_get_token_arr(const std::string & input) {
    std::vector<int32_t> ids;
    if (!is_model_loaded()) {
        printf("%s", k_not_initialized);
        return ids;
    }
    if (debug_mode == 1) {
        printf("\nFileFormat: %d, Tokenizing: %s", (int) file_format, input.c_str());
    }
    tokenize_by_file_format(input, ids, file_format, true);
    if (debug_mode == 1) {
        printf("\nTokens Counted: %d\n", (int) ids.size());
    }
    return ids;
}

const std::string & gpttype_get_pending_output() {
    if (!is_model_loaded_for_poller()) {
        printf("%s", k_not_initialized);
        return pending_output;
    }
    std::lock_guard<std::mutex> lock(output_mutex);
    pending_output = stream_output;
    return pending_output;
}

bool gpttype_generate_abort() {
    if (!is_model_loaded_for_poller()) {
        printf("%s", k_not_initialized);
    }
    abort_requested = true;
    unused_tokens = tokens_left.exchange(0);
    return true;
}

} // namespace

extern "C" {

bool load_model(const struct load_model_inputs inputs) {
    const exclusive_call call(is_engine_busy);
    if (!call.is_held()) {
        fprintf(stderr, "load_model: refused: a request or another load is still running; the loaded model stays\n");
        return false;
    }
    const loading_mark loading;
    try {
        return load_text_model(inputs, gpttype_load_model);
    } catch (const std::exception & e) {
        fprintf(stderr, "load_model: failed to load the model: %s\n", e.what());
    } catch (...) {
        fprintf(stderr, "load_model: failed to load the model\n");
    }
    try {
        release_text_model();
    } catch (...) {
    }
    return false;
}

struct generation_outputs generate(const struct generation_inputs inputs) {
    const exclusive_call call(is_engine_busy);
    if (!call.is_held()) {
        // The running call's state and the finished flag stay as they are.
        fprintf(stderr, "generate: refused: another request or a model load is still running\n");
        return { 0, STOP_NONE, nullptr };
    }
    try {
        return gpttype_generate(inputs);
    } catch (...) {
        fprintf(stderr, "generate: failed to run the request\n");
    }
    generation_finished = true;
    return { 0, STOP_NONE, nullptr };
}

struct token_count_outputs token_count(const char * input) {
    if (is_loading.load()) {
        fprintf(stderr, "token_count: refused: a model load is still running\n");
        return { 0, nullptr };
    }
    const std::shared_lock<std::shared_mutex> lock(tokenizer_lock);
    try {
        std::vector<int32_t> ids = gpttype_get_token_arr(input ? input : "");
        const std::lock_guard<std::mutex> ids_lock(token_count_ids_mutex);
        token_count_ids = std::move(ids);
        if (!is_model_loaded()) {
            return { 0, nullptr };
        }
        return { (int32_t) token_count_ids.size(), token_count_ids.data() };
    } catch (const std::exception & e) {
        fprintf(stderr, "token_count: failed to tokenize the text: %s\n", e.what());
    } catch (...) {
        fprintf(stderr, "token_count: failed to tokenize the text\n");
    }
    const std::lock_guard<std::mutex> ids_lock(token_count_ids_mutex);
    token_count_ids.clear();
    return { 0, nullptr };
}

const char * new_token(int32_t idx) {
    std::lock_guard<std::mutex> lock(output_mutex);
    if (idx < 0 || (size_t) idx >= generated_tokens.size()) {
        return nullptr;
    }
    return generated_tokens[(size_t) idx].c_str();
}

int32_t get_stream_count(void) {
    std::lock_guard<std::mutex> lock(output_mutex);
    return (int32_t) generated_tokens.size();
}

const char * get_pending_output(void) {
    try {
        return gpttype_get_pending_output().c_str();
    } catch (...) {
        return "";
    }
}

bool has_finished(void) {
    return generation_finished.load();
}

bool abort_generate(void) {
    return gpttype_generate_abort();
}

float get_last_eval_time(void) {
    return last_eval_time.load();
}

float get_last_process_time(void) {
    return last_process_time.load();
}

int32_t get_last_token_count(void) {
    return last_token_count.load();
}

int32_t get_last_seed(void) {
    return last_seed.load();
}

int32_t get_last_stop_reason(void) {
    return last_stop_reason.load();
}

int32_t get_total_gens(void) {
    return total_gens.load();
}

int32_t get_total_img_gens(void) {
    return total_img_gens.load();
}

} // extern "C"
