// The engine's log state: one callback and its user data, constant-initialised to the default
// sink so that messages before any llama_log_set (even from static initialisers) reach stderr.
// The pair is swapped and read under one lock, so that a worker thread logging while the
// caller installs a new sink never calls one callback with the other's user data.
// Also llama_format, the formatter behind every error text.
#include "llama-impl.h"
#include "ggml-cuda.h"

#include <climits>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

struct engine_log_state_t {
    ggml_log_callback log_callback;
    void *            log_callback_user_data;
};

// Plain aggregate of constants: constant-initialised, so no load-time code has to set it.
engine_log_state_t engine_log_state = { llama_log_default_sink, nullptr };
std::mutex         engine_log_mutex; // constexpr-constructed: usable from static initialisers

engine_log_state_t current_log_state() {
    std::lock_guard<std::mutex> lock(engine_log_mutex);
    return engine_log_state;
}

// The CUDA backend's sink starts as its own default; the engine's sink replaces it at load.
const bool cuda_log_installed = (ggml_backend_cuda_log_set_callback(llama_log_default_sink, nullptr), true);

} // namespace

void llama_log_set(ggml_log_callback log_callback, void * user_data) {
    const engine_log_state_t state = { log_callback ? log_callback : llama_log_default_sink, user_data };
    {
        std::lock_guard<std::mutex> lock(engine_log_mutex);
        engine_log_state = state;
    }
    ggml_backend_cuda_log_set_callback(state.log_callback, state.log_callback_user_data);
}

void llama_log_default_sink(enum ggml_log_level level, const char * text, void * user_data) {
    (void) level;
    (void) user_data;
    fputs(text, stderr);
    fflush(stderr);
}

void llama_log_internal_v(enum ggml_log_level level, const char * format, va_list args) {
    va_list args_copy;
    va_copy(args_copy, args);
    char buffer[128];
    const int len = vsnprintf(buffer, sizeof(buffer), format, args);
    if (len < 0) {
        va_end(args_copy);
        return;
    }
    const engine_log_state_t state = current_log_state();
    if (len < (int) sizeof(buffer)) {
        state.log_callback(level, buffer, state.log_callback_user_data);
    } else {
        std::vector<char> long_buffer((size_t) len + 1);
        vsnprintf(long_buffer.data(), long_buffer.size(), format, args_copy);
        state.log_callback(level, long_buffer.data(), state.log_callback_user_data);
    }
    va_end(args_copy);
}

void llama_log_internal(enum ggml_log_level level, const char * format, ...) {
    va_list args;
    va_start(args, format);
    llama_log_internal_v(level, format, args);
    va_end(args);
}

void llama_log_info(const char * format, ...) {
    va_list args;
    va_start(args, format);
    llama_log_internal_v(GGML_LOG_LEVEL_INFO, format, args);
    va_end(args);
}

void llama_log_warn(const char * format, ...) {
    va_list args;
    va_start(args, format);
    llama_log_internal_v(GGML_LOG_LEVEL_WARN, format, args);
    va_end(args);
}

void llama_log_error(const char * format, ...) {
    va_list args;
    va_start(args, format);
    llama_log_internal_v(GGML_LOG_LEVEL_ERROR, format, args);
    va_end(args);
}

std::string llama_format(const char * fmt, ...) {
    va_list ap;
    va_list ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    const int size = vsnprintf(nullptr, 0, fmt, ap);
    LLAMA_ASSERT(size >= 0 && size < INT_MAX);
    std::vector<char> buf((size_t) size + 1);
    const int size2 = vsnprintf(buf.data(), (size_t) size + 1, fmt, ap2);
    LLAMA_ASSERT(size2 == size);
    va_end(ap2);
    va_end(ap);
    return std::string(buf.data(), (size_t) size);
}
