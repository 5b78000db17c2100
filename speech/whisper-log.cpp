// The speech engine's log state: one process-wide callback and its user data, constant-initialised
// to the standard-error sink so that messages before any whisper_log_set reach it. No lock: the
// callback is installed before use and must itself tolerate calls from several threads at once.
// Also the engine's assertion report.
#include "whisper-impl.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

void whisper_log_default(enum ggml_log_level level, const char * text, void * user_data) {
    (void) level;
    (void) user_data;
    fputs(text, stderr);
    fflush(stderr);
}

struct whisper_log_state_t {
    ggml_log_callback log_callback;
    void *            log_callback_user_data;
};

whisper_log_state_t whisper_log_state = { whisper_log_default, nullptr };

} // namespace

void whisper_log_set(ggml_log_callback log_callback, void * user_data) {
    whisper_log_state.log_callback = log_callback ? log_callback : whisper_log_default;
    whisper_log_state.log_callback_user_data = user_data;
}

void cb_log_disable(enum ggml_log_level level, const char * text, void * user_data) {
    (void) level;
    (void) text;
    (void) user_data;
}

void whisper_log_message(enum ggml_log_level level, const char * format, ...) {
    va_list args;
    va_start(args, format);
    va_list args_copy;
    va_copy(args_copy, args);
    char buffer[1024];
    const int len = vsnprintf(buffer, sizeof(buffer), format, args);
    if (len >= 0 && len < (int) sizeof(buffer)) {
        whisper_log_state.log_callback(level, buffer, whisper_log_state.log_callback_user_data);
    } else if (len >= 0) {
        // Too long for the local buffer: format again, whole, from the fresh copy of the arguments.
        std::vector<char> long_buffer((size_t) len + 1);
        vsnprintf(long_buffer.data(), long_buffer.size(), format, args_copy);
        whisper_log_state.log_callback(level, long_buffer.data(), whisper_log_state.log_callback_user_data);
    }
    va_end(args_copy);
    va_end(args);
}

void whisper_abort_assert(const char * file, int line, const char * cond) {
    fflush(stdout);
    fprintf(stderr, "WHISPER_ASSERT: %s:%d: %s\n", file, line, cond);
    fflush(stderr);
    ggml_print_backtrace();
    abort();
}
